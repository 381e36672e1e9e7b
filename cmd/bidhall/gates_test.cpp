/*
 * Checks the request gates and the root dispatcher by calling handlers directly, with no socket.
 * Serve builds a request, runs the handler and returns the status and body; Code then picks the
 * error code out of that body. Most tests wrap a stub that answers 200 or 204, so a 4xx status
 * shows that the gate answered instead of the stub. The freeze tests share a fixture whose
 * temporary folder holds the marker files, and they change those files between requests to one
 * gate.
 */
#include "cmd/bidhall/gates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/platform/core/actor.h"
#include "internal/platform/httpjson/httpjson.h"

namespace bidhall {
namespace {

namespace fs = std::filesystem;

struct Answer {
  int status;
  std::string body;
};

Answer Serve(const httpserver::Handler& h, std::string method, std::string target,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  httpserver::Request r(std::move(method), std::move(target));
  for (auto& [k, v] : headers) r.Header().Add(k, v);
  httpserver::Response w;
  h(w, r);
  return {w.Status(), w.Body()};
}

httpserver::Handler Ok() {
  return [](httpserver::Response& w, httpserver::Request&) { w.WriteHeader(200); };
}

// Takes the text between the 8 characters "code":" and the next quote, so a body holding
// "code":"FORBIDDEN_HOST" gives FORBIDDEN_HOST. A body without a code gives an empty string, which
// the passing rows of the tables expect.
std::string Code(const Answer& a) {
  auto at = a.body.find("\"code\":\"");
  if (at == std::string::npos) return "";
  at += 8;
  return a.body.substr(at, a.body.find('"', at) - at);
}

TEST(LocalOnlyTest, HostAndOriginTable) {
  auto h = LocalOnly(Ok());
  struct Case {
    const char* method;
    const char* host;
    const char* origin;  // nullptr: none
    int status;
    const char* code;
  } cases[] = {
      {"GET", "localhost:18092", nullptr, 200, ""},
      {"GET", "127.0.0.1", nullptr, 200, ""},
      {"GET", "LOCALHOST:18092", nullptr, 403, "FORBIDDEN_HOST"},
      {"GET", "[::1]:18092", nullptr, 403, "FORBIDDEN_HOST"},
      {"GET", "127.0.0.2:18092", nullptr, 403, "FORBIDDEN_HOST"},
      {"GET", "evil.example:18092", nullptr, 403, "FORBIDDEN_HOST"},
      {"POST", "127.0.0.1:18092", "http://127.0.0.1:18092", 200, ""},
      {"POST", "127.0.0.1:18092", "https://127.0.0.1:18092", 200, ""},
      {"POST", "127.0.0.1:18092", nullptr, 200, ""},
      {"POST", "127.0.0.1:18092", "", 200, ""},
      {"POST", "127.0.0.1:18092", "http://localhost:18092", 403, "FORBIDDEN_ORIGIN"},
      {"POST", "127.0.0.1:18092", "null", 403, "FORBIDDEN_ORIGIN"},
      {"POST", "127.0.0.1:18092", "http://127.0.0.1:18093", 403, "FORBIDDEN_ORIGIN"},
      {"POST", "127.0.0.1:18092", "http://127.0.0.1:x", 403, "FORBIDDEN_ORIGIN"},
      {"GET", "127.0.0.1:18092", "http://evil.example", 200, ""},
      {"DELETE", "localhost:18092", "http://evil.example", 403, "FORBIDDEN_ORIGIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.host + " " + (c.origin ? c.origin : "-"));
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", c.host}};
    // A null origin sends no header at all, while "" sends an empty one; the table expects both to
    // pass.
    if (c.origin) headers.emplace_back("Origin", c.origin);
    Answer a = Serve(h, c.method, "/api/v1/x", headers);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(Code(a), c.code);
  }
}

class FreezeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/freeze-test.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    data_ = root_ + "/data";
    fs::create_directory(data_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // The suffix is joined to the folder's name without a slash, so ".source-frozen" becomes the
  // file data.source-frozen beside the data folder, not inside it. TearDown still removes it
  // because both lie under root_. The temporary stream closes at the end of the statement, so the
  // content is on disk before the next request.
  void Write(const std::string& suffix, const std::string& content) {
    std::ofstream(data_ + suffix, std::ios::binary) << content;
  }
  std::string root_, data_;
};

TEST_F(FreezeTest, GateByMarkerMethodAndPath) {
  // One handler serves all the cases, so the gate has to read the markers on each request and not
  // once when it is built.
  auto h = SourceFreezeGate(data_, Ok());
  struct Probe {
    const char* method;
    const char* path;
  };
  const Probe probes[] = {
      {"GET", "/api/v1/precon/projects"},        // 0 read
      {"POST", "/api/v1/precon/projects"},       // 1 write
      {"POST", "/api/auth/local-admin/session"},  // 2 sign-in
      {"GET", "/api/v1/b2b-gateway"},            // 3 online route
      {"GET", "/health/live"},                   // 4
      {"POST", "/other"},                        // 5 not under /api/
  };
  // expect[i] is the status for probes[i], so the two arrays must keep the same order. A freeze or
  // a transfer binding stops writes under /api/, sign-in included, and the online route;
  // retirement alone stops only the online route. Content that cannot be understood blocks just as
  // a valid freeze does.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> markers;
    int expect[6];
  } cases[] = {
      {"none", {}, {200, 200, 200, 200, 200, 200}},
      {"frozen", {{".source-frozen", "rfq-source-frozen-v1\n"}}, {200, 409, 409, 409, 200, 200}},
      {"retired only", {{".source-retired", "rfq-source-retired-v1\n"}},
       {200, 200, 200, 409, 200, 200}},
      {"malformed binding", {{".source-transfer", "{"}}, {200, 409, 409, 409, 200, 200}},
      {"unreadable freeze", {{".source-frozen", "garbage"}}, {200, 409, 409, 409, 200, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case wrote; removing a file that does not exist is not an error
    // here.
    for (const char* s : {".source-frozen", ".source-retired", ".source-transfer"}) {
      fs::remove(data_ + s);
    }
    for (auto& [suffix, content] : c.markers) Write(suffix, content);
    for (int i = 0; i < 6; ++i) {
      Answer a = Serve(h, probes[i].method, probes[i].path);
      EXPECT_EQ(a.status, c.expect[i]) << probes[i].method << " " << probes[i].path;
      if (a.status == 409) EXPECT_EQ(Code(a), "SOURCE_FROZEN");
    }
  }
}

// With an empty data folder name the markers cannot be located, and the gate acts as if frozen:
// plain reads pass, writes and online routes get 409.
TEST(FreezeGateTest, UnlocatableMarkersBlockWrites) {
  auto h = SourceFreezeGate("", Ok());
  EXPECT_EQ(Serve(h, "GET", "/api/v1/precon/projects").status, 200);
  EXPECT_EQ(Serve(h, "POST", "/api/v1/precon/projects").status, 409);
  EXPECT_EQ(Serve(h, "GET", "/api/v1/b2b-gateway").status, 409);
}

TEST_F(FreezeTest, PublicRouterRefusesEverythingWhileAnyMarker) {
  struct Recorder : companyconnection::PublicOriginRouter {
    // Mutable because ServePublicHTTP is const; it records that the public origin state reaches
    // the inner router unchanged.
    mutable std::string host;
    void ServePublicHTTP(httpserver::Response& w, httpserver::Request&,
                         const companyconnection::PublicOriginState& s) const override {
      host = s.Hostname;
      w.WriteHeader(204);
    }
  } next;
  SourceFreezePublicRouter router(data_, next);
  auto serve = [&](const char* method, const char* path) {
    httpserver::Request r(method, path);
    httpserver::Response w;
    router.ServePublicHTTP(w, r, {"acme.example", true});
    return w.Status();
  };
  EXPECT_EQ(serve("GET", "/health"), 204);
  EXPECT_EQ(next.host, "acme.example");
  Write(".source-retired", "rfq-source-retired-v1\n");
  // Stricter than the local gate, which lets /health/live through under the same retirement
  // marker.
  EXPECT_EQ(serve("GET", "/health"), 409);
  EXPECT_EQ(serve("POST", "/api/v1/x"), 409);
  // The pending-transfer marker alone is not read here.
  fs::remove(data_ + ".source-retired");
  Write(".online-quarantine", "rfq-transfer-pending-v1\n");
  EXPECT_EQ(serve("GET", "/health"), 204);
}

TEST(OnlineRouteTest, RoutesAndGate) {
  // The company-connection and software-update rows show that the bare path is not online, and the
  // update check is online for POST only. The b2b-gateway prefix needs no slash after it, so
  // b2b-gatewayx matches too, whereas an issued RFQ's path must end in /gateway.
  struct Case {
    const char* method;
    const char* path;
    bool online;
  } cases[] = {
      {"GET", "/api/v1/company-connection/pairings", true},
      {"GET", "/api/v1/company-connection", false},
      {"POST", "/api/v1/software-update/check", true},
      {"GET", "/api/v1/software-update/check", false},
      {"GET", "/api/v1/software-update", false},
      {"GET", "/api/v1/b2b-gatewayx", true},
      {"POST", "/api/v1/rfq/issued/abc/gateway", true},
      {"POST", "/api/v1/rfq/issued/abc/gateway/x", false},
  };
  auto blocked = OnlineRouteGate(true, Ok());
  auto open = OnlineRouteGate(false, Ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    httpserver::Request r(c.method, c.path);
    EXPECT_EQ(IsOnlineRoute(r), c.online);
    Answer a = Serve(blocked, c.method, c.path);
    EXPECT_EQ(a.status, c.online ? 409 : 200);
    if (c.online) EXPECT_EQ(Code(a), "TRANSFER_PENDING");
    EXPECT_EQ(Serve(open, c.method, c.path).status, 200);
  }
}

// The lookup keeps a pointer to this kind, and it tells an unknown user (401) from any other
// failure (500).
inline const core::ErrorKind ErrTestUnknownUser{"unknown user"};

TEST(SessionActorTest, LookupOutcomes) {
  core::Uuid known = core::Uuid::New(), unknown = core::Uuid::New(), broken = core::Uuid::New();
  ActorLookup lookup{[&](const core::Context&, const core::Uuid& id) -> std::string {
                       if (id == known) return "Ada";
                       if (id == unknown) throw core::Error(ErrTestUnknownUser);
                       throw core::Error("connection refused");
                     },
                     &ErrTestUnknownUser};
  std::string seen;
  auto h = WithSessionActor(lookup, [&](httpserver::Response& w, httpserver::Request& r) {
    seen = httpjson::Actor(r);
    w.WriteHeader(204);
  });
  auto run = [&](std::optional<core::Uuid> id) {
    httpserver::Request r("GET", "/api/v1/x");
    if (id) r.SetContext(core::WithActorID(r.Context(), *id));
    httpserver::Response w;
    h(w, r);
    return w.Status();
  };
  EXPECT_EQ(run(known), 204);
  EXPECT_EQ(seen, "Ada");
  EXPECT_EQ(run(std::nullopt), 401);
  // A default Uuid is neither known nor unknown, so the lookup would throw "connection refused"
  // and give 500; the 401 shows it is refused before the lookup.
  EXPECT_EQ(run(core::Uuid()), 401);
  EXPECT_EQ(run(unknown), 401);
  EXPECT_EQ(run(broken), 500);
}

TEST(RootHandlerTest, DispatchByPrefix) {
  std::string hit;
  auto mark = [&](const char* name) {
    // The name is captured by value because the parameter of mark is gone by the time the handler
    // runs.
    return [&hit, name](httpserver::Response& w, httpserver::Request&) {
      hit = name;
      w.WriteHeader(200);
    };
  };
  auto h = NewRootHandler(mark("auth"), mark("api"), mark("health"), mark("app"));
  // The trailing slash belongs to the prefix: /api/auth falls to the API and /health to the web
  // application.
  for (auto [path, want] : std::vector<std::pair<const char*, const char*>>{
           {"/api/auth/local-admin/status", "auth"},
           {"/api/auth", "api"},
           {"/api/v1/x", "api"},
           {"/health/live", "health"},
           {"/health", "app"},
           {"/projects/42", "app"}}) {
    Serve(h, "GET", path);
    EXPECT_EQ(hit, want) << path;
  }
}

}  // namespace
}  // namespace bidhall
