/*
 * Sends requests straight into a router and compares status and body as whole strings, so JSON
 * member order and the final line feed count. The fixture registers the routes of two areas, and
 * the request picks the outcome: a special id or name makes a handler throw, and the expected
 * answer shows how that throw is reported. Other tests cover the registered patterns, errors
 * raised while a request value is read, and the header text of attachments.
 */
#include "internal/platform/httpjson/area.h"

#include <gtest/gtest.h>

#include "internal/platform/httpjson/attachment.h"

namespace httpjson {
namespace {

// The rows of kTable hold its address, so it has to live as long as they do.
inline const core::ErrorKind ErrFrozen{"frozen"};

// Has the same kind as a plain ErrFrozen error and so meets the same table row; only the dynamic
// type tells the two apart.
struct Detailed : core::Error {
  Detailed() : core::Error(ErrFrozen, "frozen with details") {}
};

const ErrorCode kTable[] = {
    {&ErrFrozen, 409, "FROZEN",
     [](json::Writer& out, const core::Error& e) {
       // The pointer form of dynamic_cast gives null for another type instead of throwing.
       // "detailed" can only appear if the error arrives here as the object thrown, not sliced to
       // core::Error.
       out.String(dynamic_cast<const Detailed*>(&e) ? "detailed" : "plain");
     }},
    {&core::ErrNotFound, 404, "NOT_FOUND"},
};

struct Case {
  std::string method, target, content_type, body;
  int status;
  std::string answer;
};

class AreaTest : public ::testing::Test {
 protected:
  AreaTest() {
    // Both areas are locals of the constructor, while Run sends its requests later, so the routes
    // have to work after the Area objects are gone.
    Area a(router_, {"/api/x/", kTable, ErrorStyle::kEnvelope, "x"});
    a.Get("items/{id}", [](Call& c) {
       core::Uuid id = c.Id("id");
       // Runs only for a well-formed id: "nope" already fails in Id with 400, while "01b2c3d4-..."
       // parses and gets 404 here.
       if (id.String().starts_with("0")) throw core::Error(core::ErrNotFound);
       // The id is captured by value, so the writer stays valid after the handler has returned.
       return Reply::Data(200, [id](json::Writer& out) { out.String(id.String()); });
     })
        .Post("items", [](Call& c) {
          std::string name;
          // Lists the only member allowed, so {"other":1} is refused with 400 before the name
          // checks below.
          c.Object({"name"}, [&](const json::ObjectReader& o) {
            name = o.String("name").value_or("");
          });
          // These throws come after the body was read, so the table decides their answer. The same
          // kind thrown while reading would count as a bad request.
          if (name == "frozen") throw core::Error(ErrFrozen);
          if (name == "detailed") throw Detailed();
          // Not a core::Error, so no table row can match it; the expected answer is the general
          // 500.
          if (name == "boom") throw std::runtime_error("boom");
          return Reply::Data(201, [name](json::Writer& out) { out.String(name); });
        })
        .Delete("items/{id}", [](Call& c) {
          // The result is dropped on purpose: the call is there to refuse a malformed id.
          c.Id("id");
          return Reply::Empty();
        })
        .Put("half", [](Call&) {
          // A value that fails half-way must not send a 200.
          return Reply::Data(200, [](json::Writer& out) {
            out.BeginObject();
            // The object is still open at this point. The expected 409 body holds only the error
            // envelope, so nothing written so far may reach the client.
            throw core::Error(ErrFrozen);
          });
        });
    Area code_only(router_, {"/api/y/", kTable, ErrorStyle::kCodeOnly, "y"});
    // The return type is spelled out because a body that only throws would be deduced as void.
    code_only.Post("z", [](Call& c) -> Reply {
      // Separates the two cases of this route: {} passes and reaches the 409 below, [] stops here
      // with 400.
      c.EmptyObject();
      throw core::Error(ErrFrozen);
    });
  }

  Response Run(const Case& tc) {
    Request r(tc.method, tc.target);
    // An empty content_type leaves the header out altogether rather than sending it empty.
    if (!tc.content_type.empty()) r.Header().Set("Content-Type", tc.content_type);
    r.SetBody(tc.body);
    Response w;
    router_(w, r);
    return w;
  }

  httpserver::Router router_;
};

TEST_F(AreaTest, AnswersAndErrors) {
  const std::string id = "a1b2c3d4-0000-4000-8000-000000000001";
  const Case cases[] = {
      {"GET", "/api/x/items/" + id, "", "", 200, "{\"data\":\"" + id + "\"}\n"},
      {"GET", "/api/x/items/0" + id.substr(1), "", "", 404,
       "{\"error\":{\"code\":\"NOT_FOUND\",\"status\":404}}\n"},
      {"GET", "/api/x/items/nope", "", "", 400,
       "{\"error\":{\"code\":\"INVALID_REQUEST\",\"status\":400}}\n"},
      {"POST", "/api/x/items", "application/json", "{\"name\":\"a\"}", 201, "{\"data\":\"a\"}\n"},
      {"POST", "/api/x/items", "text/plain", "{\"name\":\"a\"}", 415,
       "{\"error\":{\"code\":\"JSON_REQUIRED\",\"status\":415}}\n"},
      {"POST", "/api/x/items", "application/json", "{\"other\":1}", 400,
       "{\"error\":{\"code\":\"INVALID_REQUEST\",\"status\":400}}\n"},
      {"POST", "/api/x/items", "application/json", "{", 400,
       "{\"error\":{\"code\":\"INVALID_REQUEST\",\"status\":400}}\n"},
      {"POST", "/api/x/items", "application/json", "{\"name\":\"frozen\"}", 409,
       "{\"error\":{\"code\":\"FROZEN\",\"details\":\"plain\",\"status\":409}}\n"},
      {"POST", "/api/x/items", "application/json", "{\"name\":\"detailed\"}", 409,
       "{\"error\":{\"code\":\"FROZEN\",\"details\":\"detailed\",\"status\":409}}\n"},
      {"POST", "/api/x/items", "application/json", "{\"name\":\"boom\"}", 500,
       "{\"error\":{\"code\":\"INTERNAL_ERROR\",\"status\":500}}\n"},
      {"DELETE", "/api/x/items/" + id, "", "", 204, ""},
      {"PUT", "/api/x/half", "", "", 409,
       "{\"error\":{\"code\":\"FROZEN\",\"details\":\"plain\",\"status\":409}}\n"},
      {"POST", "/api/y/z", "application/json", "{}", 409, "{\"error\":{\"code\":\"FROZEN\"}}\n"},
      {"POST", "/api/y/z", "application/json", "[]", 400,
       "{\"error\":{\"code\":\"INVALID_REQUEST\"}}\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target + " " + tc.body);
    Response w = Run(tc);
    EXPECT_EQ(w.Status(), tc.status);
    EXPECT_EQ(w.Body(), tc.answer);
  }
}

TEST_F(AreaTest, PatternsCarryThePrefix) {
  // The expected list follows the order of registration in the fixture, across both areas; a route
  // added there needs its entry at the same position here.
  EXPECT_EQ(router_.Patterns(),
            (std::vector<std::string>{"GET /api/x/items/{id}", "POST /api/x/items",
                                      "DELETE /api/x/items/{id}", "PUT /api/x/half",
                                      "POST /api/y/z"}));
}

// A malformed body answers 400 even when its cause carries a kind the table
// answers otherwise; a table row for ErrBadRequest answers it instead.
TEST(AreaRequestErrors, AnswerAsRequestErrors) {
  // Static, so the rows outlive both the Area temporaries and the router.
  static const ErrorCode kOwn[] = {{&ErrBadRequest, 422, "VALIDATION_ERROR"}};
  httpserver::Router router;
  auto read = [](Call& c) {
    // The kind is one that kTable maps to 404, so a 400 from /a/x shows that the table was not
    // asked about the cause. The explicit int gives the lambda a value type although it never
    // returns.
    c.Value([](const json::Value&) -> int { throw core::Error(core::ErrNotFound, "no such line"); });
    return Reply::Null();
  };
  Area(router, {"/a/", kTable, ErrorStyle::kEnvelope, "a"}).Post("x", read);
  Area(router, {"/b/", kOwn, ErrorStyle::kCodeOnly, "b"}).Post("x", read);
  const std::pair<std::string, std::string> cases[] = {
      {"/a/x", "{\"error\":{\"code\":\"INVALID_REQUEST\",\"status\":400}}\n"},
      {"/b/x", "{\"error\":{\"code\":\"VALIDATION_ERROR\"}}\n"},
  };
  for (const auto& [target, answer] : cases) {
    Request r("POST", target);
    r.Header().Set("Content-Type", "application/json");
    r.SetBody("{}");
    Response w;
    router(w, r);
    EXPECT_EQ(w.Body(), answer) << target;
  }
}

}  // namespace
}  // namespace httpjson


namespace httpjson {
namespace {

TEST(AttachmentTest, DispositionForms) {
  // In the Set-Cookie case, CR and LF each become "_" in the quoted form and %0D%0A in the
  // extended one, so the name cannot start a header line of its own.
  const std::tuple<std::string, FileName, std::string> cases[] = {
      {"demand-r1.csv", FileName::kQuoted, "attachment; filename=\"demand-r1.csv\""},
      {"a\"b\\c.json", FileName::kQuoted,
       "attachment; filename=\"a_b_c.json\"; filename*=UTF-8''a%22b%5Cc.json"},
      {"報價.pdf", FileName::kQuoted,
       "attachment; filename=\"__.pdf\"; filename*=UTF-8''%E5%A0%B1%E5%83%B9.pdf"},
      {"x\r\nSet-Cookie: a", FileName::kQuoted,
       "attachment; filename=\"x__Set-Cookie: a\"; filename*=UTF-8''x%0D%0ASet-Cookie%3A%20a"},
      {"a b%.png", FileName::kExtended, "attachment; filename*=UTF-8''a%20b%25.png"},
  };
  for (const auto& [name, form, want] : cases) {
    EXPECT_EQ(AttachmentDisposition(name, form), want) << name;
  }
  Response w;
  WriteAttachment(w, "text/csv", "a.csv", "x");
  EXPECT_EQ(w.SentHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Body(), "x");
}

}  // namespace
}  // namespace httpjson
