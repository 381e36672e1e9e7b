/*
 * Drives the gateway routes over HTTP on a loopback server with a migrated database, while the
 * gateway and the user lookup are in-memory fakes. A test names a user to Do, which stores the id
 * in actor_; the server's handler puts that id into the request context in place of a sign-in, and
 * the routes resolve it through FakeUsers. Replies come back as short strings, so one comparison
 * covers status and body. Tests steer the fake gateway by changing its fields between requests and
 * then read what it recorded. Steps within a test build on the state that earlier ones left.
 */
#include "internal/rfq/gateway.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/core/actor.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/httpserver/server.h"
#include "internal/platform/json/value.h"
#include "internal/rfq/store.h"
#include "internal/rfq/test_support.h"
#include "tests/dbtest/dbtest.h"

namespace rfq {
namespace {

using testing::FakeBindings;

// Has no lock although the server's thread calls it: Do waits for the reply, so the test touches
// these fields only between requests.
class FakeGateway final : public Gateway {
 public:
  std::string DeliveryState(const core::Context&,
                            std::string_view id) override {
    state_asked = std::string(id);
    return "DELIVERED";
  }
  b2bgateway::Recipient FindByTaxID(const core::Context&,
                                    std::string_view tax_id,
                                    std::string_view product) override {
    // Joined so that one comparison shows both the tax id the route passed on and the product it
    // asked for.
    asked = std::string(tax_id) + "/" + std::string(product);
    // Thrown as an APIError, so its status and code reach the caller. It stays set until the test
    // resets it and fails each lookup in between.
    if (find_failure) throw *find_failure;
    return recipient;
  }
  b2bgateway::Delivery Send(const core::Context&, std::string_view type,
                            std::string_view id, std::string_view document,
                            std::string_view installation) override {
    // Comes before the recording, so a failed attempt leaves nothing in sent.
    if (send_failure) throw *send_failure;
    sent.push_back(std::string(type) + "|" + std::string(id) + "|" +
                   std::string(document) + "|" + std::string(installation));
    return {"d-1", "QUEUED", false};
  }
  b2bgateway::Status Status(const core::Context&) override {
    // The own installation id is not part of the status route's expected answer, which carries
    // stage, stopReason and taxId.
    return {"ACTIVE", "12345678", "inst-own", ""};
  }

  b2bgateway::Recipient recipient{"org-s", "Supplier", "inst-s", "QUOTATION",
                                  "ACTIVE"};
  std::optional<b2bgateway::APIError> find_failure;
  std::optional<core::Error> send_failure;
  std::vector<std::string> sent;
  std::string asked, state_asked;
};

class FakeUsers final : public members::CurrentUserReader {
 public:
  members::CurrentUser CurrentUser(const core::Context&,
                                   const core::Uuid& id) override {
    for (const auto& u : users) {
      if (u.ID == id) return u;
    }
    // An id that is missing from the list counts as not signed in; this is how the user "Gone"
    // gets a 401 despite carrying an id.
    throw core::Error(members::ErrUnauthenticated);
  }
  std::vector<members::CurrentUser> users;
};

// The defaults describe an ordinary member of an active company. The id is new on each call, so a
// user made here is unknown to the routes until it is put into users_.
members::CurrentUser User(std::string name, bool admin = false,
                          bool system = false, std::string stage = "ACTIVE") {
  members::CurrentUser u;
  u.ID = core::Uuid::New();
  u.DisplayName = std::move(name);
  u.IsAdmin = admin;
  u.IsSystemAdministrator = system;
  u.CompanyAccessStage = std::move(stage);
  return u;
}

class GatewayRoutesTest : public dbtest::MigratedSuite {
 protected:
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // before the database is used.
    if (IsSkipped()) return;
    rfq_ = std::make_unique<Store>(DbPool(), clock_, bindings_);
    store_ = std::make_unique<GatewayStore>(DbPool(), clock_);
    creator_ = User("Cai");
    member_ = User("Mo");
    admin_ = User("Ada", true);
    // The order matters: GateAndLookups picks the system administrator as index 3 and the user of
    // the pending company as index 4.
    users_.users = {creator_, member_, admin_, User("Sys", false, true),
                    User("Pen", false, false, "PENDING")};
    RegisterGateway(router_, *store_, users_, gateway_);
    server_ = std::make_unique<httpserver::Server>(
        [this](httpserver::Response& w, httpserver::Request& r) {
          // Without an actor the context stays as it came, which the routes answer with 401.
          if (actor_) r.SetContext(core::WithActorID(r.Context(), *actor_));
          router_(w, r);
        });
    // Port 0 lets the system choose a free port, so Addr is of use only after Listen. Serve
    // occupies its own thread until TearDown shuts the server down.
    server_->Listen("127.0.0.1:0");
    base_ = "http://" + server_->Addr() + "/api/v1/";
    serving_ = std::thread([this] { server_->Serve(); });

    PackageInput in;
    in.title = "Pipes";
    in.suppliers = {Party{"Sup", "87654321", "Al", "", ""}};
    // The package belongs to creator_, which is what later lets Cai send and keeps Mo from it.
    core::Uuid package = rfq_->CreatePackage(ctx_, in, creator_.ID);
    doc_ = core::Uuid::New();
    // Inserted directly instead of being issued, so the stored bytes are a short known text that
    // SendAndRecord can compare with what the gateway received.
    DbPool().WithConn(ctx_, [&](database::Conn& c) {
      c.Exec(
          "INSERT INTO rfq.issued_documents (document_id, document_no, "
          "package_id, "
          "supplier_name, supplier_tax_id, content, content_sha256, issued_by, "
          "issued_at) "
          "VALUES ($1::uuid, $1::text, $2::uuid, 'Sup', '87654321', $3, '', "
          "'Cai', now())",
          doc_, package, database::Bytes(std::string_view("{\"rfq\":1}")));
    });
  }
  void TearDown() override {
    // The server is null when SetUp was skipped. Shutdown has to precede join, which would
    // otherwise wait for a Serve that goes on, and a thread left unjoined would end the program on
    // destruction.
    if (server_) {
      server_->Shutdown();
      serving_.join();
    }
  }

  // "STATUS CODE" for errors, "STATUS <data>" for success.
  std::string Do(const members::CurrentUser* as, std::string method,
                 std::string path, std::string body = "") {
    actor_ = as ? std::optional(as->ID) : std::nullopt;
    httpclient::Request req{
        std::move(method), base_ + path, {}, std::move(body)};
    if (!req.body.empty())
      req.headers.push_back({"Content-Type", "application/json"});
    httpclient::Response r = httpclient::Client().Do(ctx_, req);
    json::Value v = json::Parse(r.body);
    if (const json::Value* e = v.Find("error")) {
      return std::to_string(r.status) + " " + e->Find("code")->Text();
    }
    return std::to_string(r.status) + " " + json::Serialize(*v.Find("data"));
  }
  // The default installation is the one the fake directory names, so a plain Send passes the
  // recipient check.
  std::string Send(const members::CurrentUser& as,
                   std::string installation = "inst-s") {
    return Do(&as, "POST", "rfq/issued/" + doc_.String() + "/gateway",
              R"({"recipientInstallationId":")" + installation + "\"}");
  }

  core::Context ctx_;
  // Starts at 2026-01-01T00:00:00Z, as the expected sentAt shows.
  core::FakeClock clock_{testing::T0()};
  FakeBindings bindings_;
  std::unique_ptr<Store> rfq_;
  std::unique_ptr<GatewayStore> store_;
  FakeGateway gateway_;
  FakeUsers users_;
  members::CurrentUser creator_, member_, admin_;
  std::optional<core::Uuid> actor_;
  httpserver::Router router_;
  std::unique_ptr<httpserver::Server> server_;
  std::string base_;
  std::thread serving_;
  core::Uuid doc_;
};

TEST_F(GatewayRoutesTest, GateAndLookups) {
  // No document has this id, yet the gate must answer 401 or 403 first; only a member who passes
  // it gets the 404 checked at the end.
  const std::string issued =
      "rfq/issued/" + core::Uuid::New().String() + "/gateway";
  for (std::string path :
       {std::string("b2b-gateway"),
        std::string("b2b-gateway/recipients/12345678"), issued}) {
    EXPECT_EQ(Do(nullptr, "GET", path), "401 UNAUTHENTICATED") << path;
    EXPECT_EQ(Do(&users_.users[3], "GET", path),
              "403 B2B_GATEWAY_COMPANY_MODE_REQUIRED")
        << path;
    EXPECT_EQ(Do(&users_.users[4], "GET", path),
              "403 B2B_GATEWAY_COMPANY_MODE_REQUIRED")
        << path;
  }
  members::CurrentUser gone = User("Gone");
  EXPECT_EQ(Do(&gone, "GET", "b2b-gateway"), "401 UNAUTHENTICATED");

  EXPECT_EQ(Do(&member_, "GET", "b2b-gateway"),
            R"(200 {"stage":"ACTIVE","stopReason":"","taxId":"12345678"})");
  // Seven digits, nine digits, and seven digits followed by a percent-encoded full-width one:
  // eight characters, but not eight ASCII digits.
  for (std::string bad : {"1234567", "123456789", "1234567%EF%BC%91"}) {
    EXPECT_EQ(Do(&member_, "GET", "b2b-gateway/recipients/" + bad),
              "422 VALIDATION_ERROR");
  }
  EXPECT_EQ(
      Do(&member_, "GET", "b2b-gateway/recipients/12345678"),
      R"(200 {"recipient":{"organizationId":"org-s","organizationName":"Supplier",)"
      R"("installationId":"inst-s","product":"QUOTATION","state":"ACTIVE"}})");
  EXPECT_EQ(gateway_.asked, "12345678/QUOTATION");
  // A directory 404 means no installation and gives a null recipient. The failure stays set for
  // the document view and the first send below.
  gateway_.find_failure = b2bgateway::APIError(404, "NOT_FOUND");
  EXPECT_EQ(Do(&member_, "GET", "b2b-gateway/recipients/12345678"),
            R"(200 {"recipient":null})");
  EXPECT_EQ(
      Do(&member_, "GET", "rfq/issued/" + doc_.String() + "/gateway"),
      R"(200 {"supplierTaxId":"87654321","recipient":null,"sentAt":null,"sentBy":null,"state":""})");
  // In the send route a directory 404 is an error like any other.
  EXPECT_EQ(Send(creator_), "404 B2B_NOT_FOUND");
  // Without a code there is nothing to pass on behind "B2B_", so the same 404 becomes a 503.
  gateway_.find_failure = b2bgateway::APIError(404, "");
  EXPECT_EQ(Send(creator_), "503 B2B_GATEWAY_UNAVAILABLE");
  gateway_.find_failure.reset();
  // A malformed id is a bad request; a well-formed one that is unknown is a 404.
  EXPECT_EQ(Do(&member_, "GET", "rfq/issued/x/gateway"), "400 INVALID_REQUEST");
  EXPECT_EQ(Do(&member_, "GET", issued), "404 NOT_FOUND");
}

TEST_F(GatewayRoutesTest, SendAndRecord) {
  // The refusals come first, so that the check for an empty sent list covers them together.
  EXPECT_EQ(Send(member_), "403 B2B_SEND_FORBIDDEN");
  EXPECT_EQ(Send(creator_, "inst-other"), "409 B2B_RECIPIENT_CHANGED");
  EXPECT_EQ(Do(&creator_, "POST", "rfq/issued/" + doc_.String() + "/gateway",
               R"({"x":1})"),
            "400 INVALID_REQUEST");
  EXPECT_TRUE(gateway_.sent.empty());

  EXPECT_EQ(
      Send(creator_),
      R"(200 {"deliveryId":"d-1","state":"QUEUED","recipientRekeyed":false})");
  EXPECT_EQ(gateway_.sent.at(0),
            "rfq|" + doc_.String() + "|{\"rfq\":1}|inst-s");
  // The administrator sends an hour later, yet the view below still gives the first time and Cai:
  // a repeated sending does not replace the record.
  clock_.Advance(std::chrono::hours(1));
  EXPECT_EQ(Send(admin_).substr(0, 3), "200");
  EXPECT_EQ(
      Do(&member_, "GET", "rfq/issued/" + doc_.String() + "/gateway"),
      R"(200 {"supplierTaxId":"87654321","recipient":null,"sentAt":"2026-01-01T00:00:00Z",)"
      R"("sentBy":"Cai","state":"DELIVERED"})");
  EXPECT_EQ(gateway_.state_asked, doc_.String());

  // Moved to another installation after the first sending.
  gateway_.recipient.InstallationID = "inst-new";
  // The request and the directory agree on inst-new, so the refusal can only come from inst-s
  // recorded at the first sending.
  EXPECT_EQ(Send(admin_, "inst-new"), "409 B2B_RECIPIENT_CHANGED");
  gateway_.recipient.InstallationID = "inst-s";

  // Raised by Send, after the recipient check has passed. An error without a known kind, such as a
  // refused connection, ends as a 503.
  const std::pair<core::Error, std::string> cases[] = {
      {core::Error(b2bgateway::ErrNotEnabled), "409 B2B_GATEWAY_NOT_ENABLED"},
      {core::Error(b2bgateway::ErrCompanyNotActive),
       "409 B2B_GATEWAY_COMPANY_MODE_REQUIRED"},
      {core::Error(b2bgateway::ErrPeerKeyChanged), "409 B2B_PEER_KEY_CHANGED"},
      {core::Error(b2bgateway::ErrPeerNotUsable),
       "409 B2B_RECIPIENT_NOT_ENABLED"},
      {core::Error(b2bgateway::ErrDocumentConflict),
       "409 B2B_DOCUMENT_CONFLICT"},
      {core::Error(b2bgateway::ErrUnexpectedPayload),
       "503 B2B_GATEWAY_UNAVAILABLE"},
      {core::Error("connection refused"), "503 B2B_GATEWAY_UNAVAILABLE"},
  };
  for (const auto& [err, want] : cases) {
    gateway_.send_failure = err;
    EXPECT_EQ(Send(creator_), want) << err.Text();
  }
  // Gateway answers: 4xx with a code pass on behind "B2B_" (401 as 409).
  const std::pair<b2bgateway::APIError, std::string> answers[] = {
      {b2bgateway::APIError(401, "TOKEN_EXPIRED"), "409 B2B_TOKEN_EXPIRED"},
      {b2bgateway::APIError(422, "B2B_TOO_LARGE"), "422 B2B_TOO_LARGE"},
      {b2bgateway::APIError(403, ""), "503 B2B_GATEWAY_UNAVAILABLE"},
      {b2bgateway::APIError(502, "BAD"), "503 B2B_GATEWAY_UNAVAILABLE"},
  };
  // Raised at the directory lookup, which runs ahead of Send. A code that already starts with
  // "B2B_" is not prefixed twice, and a 502 becomes a 503 even though it has a code.
  for (const auto& [err, want] : answers) {
    gateway_.send_failure.reset();
    gateway_.find_failure = err;
    EXPECT_EQ(Send(creator_), want) << err.Text();
  }
}

}  // namespace
}  // namespace rfq
