/*
 * Checks route matching, target parsing and body limits on requests built in memory, with no
 * socket. MakeRouter fills one table whose handlers write their own name and captured path values,
 * so a response body shows which route won. The tests send it a table of requests, ask it about
 * methods, and offer it patterns that it must refuse; the last two use Request alone.
 */
#include "internal/platform/httpserver/router.h"

#include <gtest/gtest.h>

namespace httpserver {
namespace {

struct Case {
  std::string method;
  std::string target;
  int status;
  std::string body;   // handler name plus path values, or the plain answer
  std::string allow;  // expected Allow header on 405
};

Router MakeRouter() {
  Router r;
  // The handler holds its own copies of the name and list, since it runs after this call has
  // returned. For GET /api/v1/items/a%2Fb, named("item", {"id"}) writes "item id=a/b".
  auto named = [](std::string name, std::vector<std::string> values = {}) {
    return [name, values](Response& w, Request& req) {
      std::string out = name;
      for (const auto& v : values) out += " " + v + "=" + req.PathValue(v);
      w.Write(out);
    };
  };
  r.Handle("GET /api/v1/items", named("list"));
  r.Handle("POST /api/v1/items", named("create"));
  r.Handle("GET /api/v1/items/{id}", named("item", {"id"}));
  r.Handle("PATCH /api/v1/items/{id}", named("patch", {"id"}));
  r.Handle("GET /api/v1/items/special", named("special"));
  r.Handle("GET /api/v1/items/{id}/parts/{partId}", named("part", {"id", "partId"}));
  r.Handle("GET /files/{rest...}", named("files", {"rest"}));
  r.Handle("/static/", named("static"));
  r.Handle("GET /exact/{$}", named("exact"));
  return r;
}

TEST(RouterTest, Table) {
  // A path is split before its segments are decoded: a%2Fparts%2Fb stays one segment and fills
  // {id}, while a/parts/b is three and reaches the parts route. Literals are compared after
  // decoding, so spec%69al equals special. PATCH on special falls to {id} because the literal
  // route is registered for GET, and an empty segment does not fill {id}.
  const Case cases[] = {
      {"GET", "/api/v1/items", 200, "list", ""},
      {"HEAD", "/api/v1/items", 200, "list", ""},
      {"POST", "/api/v1/items?x=1", 200, "create", ""},
      {"PUT", "/api/v1/items", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
      {"GET", "/api/v1/items/abc", 200, "item id=abc", ""},
      {"GET", "/api/v1/items/a%2Fb", 200, "item id=a/b", ""},
      {"GET", "/api/v1/items/a%20b?q=%2F", 200, "item id=a b", ""},
      {"GET", "/api/v1/items/special", 200, "special", ""},
      {"GET", "/api/v1/items/spec%69al", 200, "special", ""},
      {"PATCH", "/api/v1/items/special", 200, "patch id=special", ""},
      {"DELETE", "/api/v1/items/x", 405, "Method Not Allowed\n", "GET, HEAD, PATCH"},
      {"GET", "/api/v1/items/", 404, "404 page not found\n", ""},
      {"GET", "/api/v1/items//parts/p", 404, "404 page not found\n", ""},
      {"GET", "/api/v1/items/a/b", 404, "404 page not found\n", ""},
      {"GET", "/api/v1/items/a%2Fparts%2Fb", 200, "item id=a/parts/b", ""},
      {"GET", "/api/v1/items/a/parts/b", 200, "part id=a partId=b", ""},
      {"GET", "/API/v1/items", 404, "404 page not found\n", ""},
      {"GET", "/nope", 404, "404 page not found\n", ""},
      {"GET", "/files/a/b%2Fc", 200, "files rest=a/b/c", ""},
      {"GET", "/files", 404, "404 page not found\n", ""},
      {"DELETE", "/static/x/y", 200, "static", ""},
      {"GET", "/static", 404, "404 page not found\n", ""},
      {"GET", "/exact/", 200, "exact", ""},
      {"GET", "/exact/more", 404, "404 page not found\n", ""},
  };
  Router router = MakeRouter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req(c.method, c.target);
    Response w;
    router(w, req);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.SentHeader().Get("Allow"), c.allow);
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(w.SentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(RouterTest, MatchesAndAllowedMethods) {
  Router router = MakeRouter();
  EXPECT_TRUE(router.Matches("GET", "/api/v1/items/x"));
  EXPECT_TRUE(router.Matches("HEAD", "/api/v1/items/x"));
  EXPECT_FALSE(router.Matches("POST", "/api/v1/items/x"));
  EXPECT_FALSE(router.Matches("GET", "/api/v1/other"));
  // %zz is no valid escape; Matches answers false for it instead of throwing.
  EXPECT_FALSE(router.Matches("GET", "/api/v1/items/%zz"));
  EXPECT_EQ(router.AllowedMethods("/api/v1/items/x"),
            (std::vector<std::string>{"GET", "HEAD", "PATCH"}));
}

TEST(RouterTest, RefusesBadAndDuplicatePatterns) {
  Router router = MakeRouter();
  // In order: no leading slash, an unclosed brace, two wildcards in one segment, a rest wildcard
  // before the end, a repeated name, {$} before the end, a name that starts with a digit.
  for (const char* bad : {"GET api", "GET /a/{", "GET /a/{x}{y}", "GET /a/{x...}/b",
                          "GET /a/{x}/{x}", "GET /a/{$}/b", "GET /a/{1x}"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(router.Handle(bad, [](Response&, Request&) {}), core::Error);
  }
  // Wildcard names do not tell patterns apart: {other} matches the same paths as the {id} already
  // registered for GET.
  EXPECT_THROW(router.Handle("GET /api/v1/items/{other}", [](Response&, Request&) {}),
               core::Error);
}

TEST(RequestTest, TargetForms) {
  Request abs("GET", "http://example.test:8080/a%2Fb/c?x=1&x=2&y=a+b&bad=%zz");
  EXPECT_EQ(abs.Host(), "example.test:8080");
  EXPECT_EQ(abs.RawPath(), "/a%2Fb/c");
  EXPECT_EQ(abs.Path(), "/a/b/c");
  EXPECT_EQ(abs.Query().Values("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(abs.Query().Get("y"), "a b");
  // A broken escape in the query drops its pair, whereas one in the path makes the constructor
  // throw.
  EXPECT_FALSE(abs.Query().Has("bad"));
  EXPECT_THROW(Request("GET", "/a%2"), core::Error);
  EXPECT_THROW(Request("GET", "nope"), core::Error);
}

TEST(RequestTest, BodyCap) {
  struct BodyCase {
    std::string body;
    // Inclusive: five bytes pass a limit of 5, six do not, and a limit of 0 admits just the empty
    // body.
    size_t limit;
    bool too_large;
  } cases[] = {{"", 0, false}, {"12345", 5, false}, {"123456", 5, true}, {"1", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Request r("POST", "/");
    r.SetBody(c.body);
    if (c.too_large) {
      // Caught by hand, since EXPECT_THROW would check the type but not which core::Error it is.
      try {
        r.ReadAll(c.limit);
        ADD_FAILURE() << "no error";
      } catch (const core::Error& e) {
        EXPECT_TRUE(e.Is(ErrBodyTooLarge));
      }
    } else {
      EXPECT_EQ(r.ReadAll(c.limit), c.body);
      EXPECT_TRUE(r.BodyDone());
    }
  }
}

}  // namespace
}  // namespace httpserver
