/*
 * Drives the routes through a real router with a scripted connection and a replaceable gateway
 * reader. Each request goes through Serve, which decides whether an actor is present and returns
 * the status, body and cache header. Bodies are compared as whole texts where possible, so member
 * order, nulls and escaping are part of what is fixed here.
 */
#include "platform/companyconnection/handler.h"

#include <gtest/gtest.h>

#include "internal/platform/core/actor.h"
#include "internal/platform/core/log.h"
#include "internal/platform/httpserver/request.h"
#include "internal/platform/httpserver/response.h"

namespace companyconnection {
namespace {

// A stand-in connection: a fixed status, and a pairing that answers as told.
struct StandIn final : Connection {
  companyconnection::Status Status() const override { return status; }
  // Counts the call before it may throw, so failed attempts are included in the count.
  companyconnection::Status StartPairing(const core::Context&) override {
    ++pairings;
    if (pairing_error) throw core::Error(*pairing_error);
    return paired;
  }
  // "status" answers the GET route and "paired" the POST route; different contents show which call
  // an answer came from.
  companyconnection::Status status, paired;
  // Null lets the pairing succeed; otherwise the kind pointed to must live until the request has
  // been served.
  const core::ErrorKind* pairing_error = nullptr;
  int pairings = 0;
};

struct Answer {
  int status;
  std::string body, cache_control;
};

class HandlerTest : public testing::Test {
 protected:
  // The handler is a temporary that is gone after this statement, which also exercises the promise
  // that the routes do not need it.
  void SetUp() override { Handler(conn_).WithB2B(b2b_reader_).Register(router_); }

  // Without a sign-in the context carries no actor, which is what leads to the 401 answers.
  Answer Serve(std::string method, std::string target, bool signed_in = true) {
    httpserver::Request r(std::move(method), std::move(target));
    if (signed_in) r.SetContext(core::WithActorID(r.Context(), core::Uuid::New()));
    httpserver::Response w;
    router_(w, r);
    return {w.Status(), w.Body(), w.SentHeader().Get("Cache-Control")};
  }

  StandIn conn_;
  // Tests assign this member after the routes are registered. The routes hold a copy of the reader
  // below, which looks this member up on each call, so a new answer takes effect at once.
  std::function<B2BStatus(const core::Context&)> b2b_answer_ = [](const core::Context&) {
    return B2BStatus{"ACTIVE", ""};
  };
  B2BStatusReader b2b_reader_ = [this](const core::Context& c) { return b2b_answer_(c); };
  httpserver::Router router_;
};

// The expected error body, including the newline that ends the answer.
std::string Code(const std::string& code) { return "{\"error\":{\"code\":\"" + code + "\"}}\n"; }

TEST_F(HandlerTest, StatusAndPairingAnswers) {
  // A default-made status already reads LOCAL and NOT_CONFIGURED, so nothing is set up for this
  // case.
  const std::string local =
      "{\"data\":{\"mode\":\"LOCAL\",\"connectorState\":\"NOT_CONFIGURED\",\"hostname\":null,"
      "\"lastErrorCode\":null,\"cloudState\":null,\"pairing\":null,"
      "\"b2b\":{\"stage\":\"ACTIVE\",\"stopReason\":null}}}\n";
  // The fraction and the +08:00 offset must come back as given, not converted to UTC; the empty
  // application state must become null.
  conn_.paired.Pairing = PairingPrompt{"ABCD-EFGH", "https://www.orvaling.cloud/connect",
                                       core::ParseRFC3339("2026-03-01T10:00:00.25+08:00"), "",
                                       false};
  const std::string paired =
      "{\"data\":{\"mode\":\"LOCAL\",\"connectorState\":\"NOT_CONFIGURED\",\"hostname\":null,"
      "\"lastErrorCode\":null,\"cloudState\":null,\"pairing\":{\"userCode\":\"ABCD-EFGH\","
      "\"verificationUrl\":\"https://www.orvaling.cloud/connect\","
      "\"expiresAt\":\"2026-03-01T10:00:00.25+08:00\",\"applicationState\":null,"
      "\"provisioningDelayed\":false},\"b2b\":{\"stage\":\"ACTIVE\",\"stopReason\":null}}}\n";
  // A HEAD request without an actor gets 401 but with one gets 404, which pins the order of the
  // checks: actor first, route second.
  struct Case {
    std::string method, target;
    bool signed_in;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/v1/company-connection", true, 200, local},
      {"POST", "/api/v1/company-connection/pairings", true, 200, paired},
      {"GET", "/api/v1/company-connection", false, 401, Code("UNAUTHENTICATED")},
      {"HEAD", "/api/v1/company-connection", false, 401, Code("UNAUTHENTICATED")},
      {"HEAD", "/api/v1/company-connection", true, 404, Code("NOT_FOUND")},
      {"GET", "/api/v1/company-connection?x=1", true, 404, Code("NOT_FOUND")},
      {"GET", "/api/v1/company-connection?", true, 404, Code("NOT_FOUND")},
      {"POST", "/api/v1/company-connection/pairings?x", true, 404, Code("NOT_FOUND")},
  };
  for (const Case& c : cases) {
    Answer a = Serve(c.method, c.target, c.signed_in);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    // A HEAD answer is judged by status and headers alone.
    if (c.method != "HEAD") EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(a.cache_control, "no-store") << c.method << " " << c.target;
  }
  // Two POST requests were made, but the one with a query was refused before it reached the
  // connection.
  EXPECT_EQ(conn_.pairings, 1);
  // Other methods belong to the route table.
  EXPECT_EQ(Serve("DELETE", "/api/v1/company-connection").status, 405);
  EXPECT_EQ(Serve("GET", "/api/v1/company-connection/pairings").status, 405);
}

TEST_F(HandlerTest, PairingFailuresMapToTheirCodes) {
  // A kind outside the handler's table, to reach the fallback answer.
  const core::ErrorKind other{"something else"};
  struct Case {
    const core::ErrorKind* kind;
    int status;
    std::string code;
  } cases[] = {
      {&ErrPairingInProgress, 409, "PAIRING_IN_PROGRESS"},
      {&ErrActivationUnavailable, 503, "PAIRING_UNAVAILABLE"},
      {&ErrConnectorStartFailed, 502, "CONNECTOR_START_FAILED"},
      {&other, 500, "INTERNAL_ERROR"},
  };
  for (const Case& c : cases) {
    // The fixture's connection is shared by the cases, so each one overwrites the previous error.
    conn_.pairing_error = c.kind;
    Answer a = Serve("POST", "/api/v1/company-connection/pairings");
    EXPECT_EQ(a.status, c.status) << c.code;
    EXPECT_EQ(a.body, Code(c.code));
    EXPECT_EQ(a.cache_control, "no-store");
  }
}

TEST_F(HandlerTest, FullStatusAndAnUnreadableGateway) {
  conn_.status.Mode = "COMPANY_PENDING";
  conn_.status.ConnectorState = "RUNNING";
  conn_.status.Hostname = "acme.orvaling.cloud";
  conn_.status.LastErrorCode = "INSTALLATION_CREDENTIAL_REJECTED";
  conn_.status.CloudState = "AWAITING_CONNECTION";
  // Here the user code is empty and the application state is set, the reverse of the earlier
  // pairing, so both null branches are covered.
  conn_.status.Pairing = PairingPrompt{"", "https://www.orvaling.cloud/connect",
                                       core::ParseRFC3339("2026-03-02T11:00:00Z"),
                                       "PROVISIONING", true};
  b2b_answer_ = [](const core::Context&) { return B2BStatus{"STOPPED", "a<b"}; };
  EXPECT_EQ(Serve("GET", "/api/v1/company-connection").body,
            "{\"data\":{\"mode\":\"COMPANY_PENDING\",\"connectorState\":\"RUNNING\","
            "\"hostname\":\"acme.orvaling.cloud\",\"lastErrorCode\":"
            "\"INSTALLATION_CREDENTIAL_REJECTED\",\"cloudState\":\"AWAITING_CONNECTION\","
            "\"pairing\":{\"userCode\":null,\"verificationUrl\":"
            "\"https://www.orvaling.cloud/connect\",\"expiresAt\":\"2026-03-02T11:00:00Z\","
            "\"applicationState\":\"PROVISIONING\",\"provisioningDelayed\":true},"
            "\"b2b\":{\"stage\":\"STOPPED\",\"stopReason\":\"a\\u003cb\"}}}\n");

  // Collects log text in memory so that the gateway failure can be looked for.
  struct Lines final : core::LogSink {
    void Write(std::string_view line) override { text += line; }
    std::string text;
  };
  auto lines = std::make_shared<Lines>();
  auto previous = core::SetLogSink(lines);
  // The explicit return type is needed because the body only throws, which would otherwise make
  // the lambda return void.
  b2b_answer_ = [](const core::Context&) -> B2BStatus { throw core::Error("database down"); };
  Answer a = Serve("GET", "/api/v1/company-connection");
  // The earlier sink goes back before the checks, so that their outcome cannot leave this one
  // installed for later tests.
  core::SetLogSink(previous);
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("\"b2b\":null"), std::string::npos);
  EXPECT_NE(lines->text.find("company connection: read B2B status: database down"),
            std::string::npos);

  // Without a gateway reader "b2b" is null.
  httpserver::Router plain;
  // A second router is used because the fixture's routes already carry a reader.
  Handler(conn_).Register(plain);
  httpserver::Request r("GET", "/api/v1/company-connection");
  r.SetContext(core::WithActorID(r.Context(), core::Uuid::New()));
  httpserver::Response w;
  plain(w, r);
  EXPECT_NE(w.Body().find("\"b2b\":null"), std::string::npos);
}

}  // namespace
}  // namespace companyconnection
