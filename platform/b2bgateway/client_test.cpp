/*
 * These tests run the gateway client against a real test database and a scripted cloud, from
 * configuration through enrollment, sending, receiving and triggering. The fixtures build on one
 * another: the first wires a client to fakes, the second activates it and serves an inbox, the
 * third adds signed trigger requests. Enrollment comes first in nearly every flow, because the
 * call-back echoes values from the last enrollment request the cloud recorded, and sending and
 * directory lookups need the credential it delivers. Time, sleeping and the receiving call-back
 * are fixture hooks, so retries and failures run without real waiting. Assertions look at return
 * values, at the requests the cloud saw and at the rows left in the database.
 */
#include "platform/b2bgateway/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/platform/core/rfc3339.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"
#include "internal/platform/httpserver/request.h"
#include "internal/platform/httpserver/response.h"
#include "internal/platform/json/value.h"
#include "tests/dbtest/dbtest.h"
#include "tests/fakes/cloud.h"
#include "tests/matchers/zero_time.h"

namespace b2bgateway {
namespace {

using fakes::Cloud;

// The binding carries this hostname, and the enrollment and trigger requests use it as their Host
// header unless a case overrides it.
const std::string kHost = "acme.orvaling.cloud";
const std::string kInstallationCredential = "ovi_" + std::string(43, 'i');
// The 43 characters after the prefix carry 258 bits, two more than 32 bytes need. The final "A"
// encodes six zero bits, so the two spare bits are zero; ending in "B" instead sets one of them,
// which a refusal case below relies on.
const std::string kGatewayCredential = "ovg_" + std::string(42, 'g') + "A";

// URL-safe alphabet without padding, the form in which keys, envelope parts and signatures travel
// in these tests.
std::string B64(std::string_view s) {
  return crypto::Base64Encode(crypto::Base64::kRawURL, s);
}

// Stands in for the stored company binding. Load returns a copy, so a test can change or reset the
// binding between client calls and the next Load sees the change.
class FakeBindings final : public companyconnection::BindingLoader {
 public:
  companyconnection::CompanyBinding Load(const core::Context&) override {
    std::lock_guard lock(mu);
    // An unset binding means that no company was ever bound, which is a different error from a
    // binding whose stage is not active.
    if (!binding)
      throw core::Error(companyconnection::ErrCompanyBindingNotFound);
    return *binding;
  }
  std::mutex mu;
  std::optional<companyconnection::CompanyBinding> binding;
};

// Another installation with its own keys, as the directory shows it.
struct Other {
  std::string organization_id = core::Uuid::New().String();
  std::string installation_id = core::Uuid::New().String();
  // An installation of this product can receive an "rfq" document and send a "quotation", the
  // counterpart of the client under test, which runs as "RFQ".
  std::string product = "QUOTATION";
  std::string state = "ACTIVE";
  // Nine fractional digits on purpose: the database keeps six, so comparing this time with the
  // pinned one works only if the finer digits are dropped.
  std::string enabled_at = "2024-05-01T08:00:00.123456789Z";
  crypto::X25519KeyPair encryption = crypto::X25519Generate();
  crypto::Ed25519KeyPair signing = crypto::Ed25519Generate();

  // Reads the fields at the time of the call. Since the directory handlers hold a reference to the
  // object, a change to a field shows up in the next lookup without registering the handlers
  // again.
  std::string EntryJSON() const {
    std::string out;
    json::Writer w(out);
    w.BeginObject()
        .Key("organizationId")
        .String(organization_id)
        .Key("organizationName")
        .String("Supplier Ltd")
        .Key("installationId")
        .String(installation_id)
        .Key("product")
        .String(product)
        .Key("state")
        .String(state)
        .Key("encryptionPublicKey")
        .String(B64(encryption.public_key))
        .Key("signingPublicKey")
        .String(B64(signing.public_key))
        .Key("enabledAt")
        .String(enabled_at)
        .EndObject();
    return out;
  }
  // Replaces both key pairs but leaves enabled_at alone. The test decides whether the new keys
  // come with a later enrollment, which can be pinned again, or with the same one, which must be
  // refused.
  void Rekey() {
    encryption = crypto::X25519Generate();
    signing = crypto::Ed25519Generate();
  }
};

// Runs fn and turns the outcome into text that can be compared. A known kind yields its fixed
// text, an API error its full text, and another core::Error its text after "other: ". Exceptions
// of other types pass through and fail the test.
std::string KindOf(const std::function<void()>& fn) {
  try {
    fn();
    return "";
  } catch (const core::Error& e) {
    for (const core::ErrorKind* k :
         {&ErrInvalidTaxID, &ErrCompanyNotActive, &ErrAlreadyEnabled,
          &ErrNotEnabled, &ErrPeerKeyChanged, &ErrPeerNotUsable,
          &ErrDocumentConflict, &ErrUnexpectedPayload,
          &companyconnection::ErrCompanyBindingNotFound}) {
      // The text of the kind is returned, not that of the error, so details added to a message
      // don't break the comparison.
      if (e.Is(*k)) return std::string(k->Text());
    }
    if (const APIError* api = AsAPIError(e)) return e.Text();
    return "other: " + e.Text();
  }
}

class ClientTest : public dbtest::MigratedSuite {
 protected:
  // The tables are emptied first because their rows would otherwise carry over from one test to
  // the next. The client is built last, when the binding, the secret and the cloud it points to
  // are ready.
  void SetUp() override {
    dbtest::MigratedSuite::SetUp();
    Exec(
        "TRUNCATE b2b_gateway_state, b2b_gateway_auto_enable, "
        "b2b_gateway_peers, "
        "b2b_gateway_outbox");
    // The stored secret joins two values. The second is the installation credential, which must
    // later appear in the enrollment's X-Installation-Credential header.
    secrets.Replace(ctx, companyconnection::EncodeConnectorSecret(
                             "tok", kInstallationCredential));
    companyconnection::CompanyBinding b;
    b.InstallationID = core::Uuid::New().String();
    b.OrganizationID = core::Uuid::New();
    b.OrganizationName = "Acme";
    b.Hostname = kHost;
    b.Stage = "ACTIVE";
    b.TaxID = "12345678";
    bindings.binding = b;
    Config c;
    c.Pool = &DbPool();
    c.Bindings = &bindings;
    c.ConnectorSecrets = &secrets;
    c.ActivationEndpoint = cloud.ActivationEndpoint();
    // Lets the client accept the fake cloud's address. Without such an approval an endpoint on an
    // unknown host is refused, as the configuration test shows.
    c.ApprovedTestOrigin = cloud.Origin();
    c.HTTPClient = GatewayClientOptions(cloud.Transport());
    c.Product = "RFQ";
    c.Now = &clock;
    // Records the document before throwing, so a refused or failed delivery still counts in
    // received. Tests use that to tell how often a document was offered.
    c.Receive = [this](const core::Context&, const Received& r) {
      received.push_back(r);
      if (receive_failure) throw *receive_failure;
    };
    // Records the wait in whole seconds and returns at once. The result tells the client whether
    // to go on: with max_sleeps at 7, the seventh call computes 7 < 7, returns false and ends the
    // retry loop.
    c.Sleep = [this](const core::Context&, std::chrono::nanoseconds d) {
      sleeps.push_back(
          std::chrono::duration_cast<std::chrono::seconds>(d).count());
      return sleeps.size() < max_sleeps;
    };
    client = Client::New(std::move(c));
  }

  void Exec(const std::string& sql) {
    DbPool().WithConn(ctx, [&](database::Conn& c) { c.Exec(sql); });
  }
  // Returns the first column of the first row as text. SQL NULL and a missing row give different
  // markers, so a test can tell a cleared column from a deleted row.
  std::string One(const std::string& sql) {
    return DbPool().WithConn(ctx, [&](database::Conn& c) {
      auto row = c.QueryRow(sql);
      return row ? row->OptText(0).value_or("<null>") : std::string("<none>");
    });
  }

  // Posts the call-back; the enrollment's body gives what is not overridden.
  int CallBack(const std::map<std::string, std::string>& overrides = {},
               std::string host = kHost, std::string method = "POST") {
    // Takes the most recent enrollment the cloud saw, so Enable must have sent one before this is
    // called. After two enrollments the defaults match the second.
    json::Value sent =
        json::Parse(cloud.Calls("POST /api/b2b/v1/enrollments").back().body);
    std::map<std::string, std::string> m = {
        {"installationId", sent.Find("installationId")->Text()},
        {"nonce", sent.Find("nonce")->Text()},
        {"encryptionPublicKey", sent.Find("encryptionPublicKey")->Text()},
        {"signingPublicKey", sent.Find("signingPublicKey")->Text()},
        {"credential", kGatewayCredential}};
    // An override replaces the echoed value under the same key, so each refusal case differs from
    // a valid call-back in just that member.
    for (const auto& [k, v] : overrides) m[k] = v;
    std::string body;
    json::Writer w(body);
    w.BeginObject();
    for (const auto& [k, v] : m) w.Key(k).String(v);
    w.EndObject();
    httpserver::Request r(method, "/api/v1/b2b-gateway/enrollment");
    r.Header().Set("Host", host);
    r.SetBody(body);
    httpserver::Response res;
    // Calls the handler directly, with no server in between, so the Host header and the method
    // reach it exactly as set here.
    client->EnrollmentHandler()(res, r);
    return res.Status();
  }

  // Enrolled and active; returns the own public keys from the enrollment.
  std::pair<std::string, std::string> Activate() {
    // One scripted answer is enough, as Enable sends a single enrollment. The state stays pending
    // until the call-back below delivers the gateway credential.
    cloud.Script("POST /api/b2b/v1/enrollments",
                 Cloud::Answer{202, "", "", {}});
    client->Enable(ctx, "12345678");
    EXPECT_EQ(CallBack(), 204);
    json::Value sent =
        json::Parse(cloud.Calls("POST /api/b2b/v1/enrollments").back().body);
    // The encryption key comes first and the signing key second; both are decoded to raw bytes, as
    // sealing and key ids need them.
    return {crypto::Base64Decode(crypto::Base64::kRawURL,
                                 sent.Find("encryptionPublicKey")->Text()),
            crypto::Base64Decode(crypto::Base64::kRawURL,
                                 sent.Find("signingPublicKey")->Text())};
  }

  void ServeDirectory(const Other& o) {
    // Both directory routes return this one entry whatever id or tax id is asked for. The handlers
    // keep a reference, so the object must outlive every lookup made while they are registered.
    cloud.Handle(
        "GET /api/b2b/v1/directory/installations/{id}",
        [&o](const Cloud::Call&) { return Cloud::Data(200, o.EntryJSON()); });
    cloud.Handle("GET /api/b2b/v1/directory", [&o](const Cloud::Call&) {
      return Cloud::Data(200, o.EntryJSON());
    });
  }

  core::Context ctx;
  // This instant is 2024-05-01T08:00:00Z. The stop time in the automatic enabling test and the
  // issue times of the signed triggers are both measured from it.
  core::FakeClock clock{core::Time(std::chrono::seconds(1'714'550'400))};
  Cloud cloud;
  companyconnection::MemorySecretStore secrets;
  FakeBindings bindings;
  std::vector<Received> received;
  // While set, each received document fails with this error. It stays in force until the test
  // resets it.
  std::optional<core::Error> receive_failure;
  std::vector<int64_t> sleeps;
  size_t max_sleeps = 100;
  // Declared after the clock, cloud, secrets and bindings it points to, so it is destroyed before
  // them.
  std::unique_ptr<Client> client;
};

TEST_F(ClientTest, NewChecksItsConfiguration) {
  // Starts from a configuration with one bad setting. Each step below repairs the previous fault
  // and brings in a new one, so the error seen can come from that setting alone.
  Config c;
  c.Pool = &DbPool();
  c.Bindings = &bindings;
  c.ConnectorSecrets = &secrets;
  c.Product = "RFQ";
  c.ActivationEndpoint = "https://elsewhere.test/api/connector/activate";
  // Looks for a part of the message, since the full text may hold more than this phrase.
  EXPECT_TRUE(KindOf([&] {
                Client::New(c);
              }).find("invalid activation endpoint") != std::string::npos);
  c.ActivationEndpoint = "";
  // The product is compared with regard to case, so the lower-case spelling is refused.
  c.Product = "rfq";
  EXPECT_EQ(KindOf([&] { Client::New(c); }),
            "other: b2b gateway product must be RFQ or QUOTATION");
  c.Product = "QUOTATION";
  c.ConnectorSecrets = nullptr;
  EXPECT_EQ(KindOf([&] { Client::New(c); }),
            "other: b2b gateway connector secret store is required");
  c.ConnectorSecrets = &secrets;
  EXPECT_EQ(Client::New(c)->BaseURL(), "https://www.orvaling.cloud");
}

TEST_F(ClientTest, EnableAndCallBack) {
  // Before the first enrollment there is no state row, and Status must cope with that instead of
  // throwing.
  b2bgateway::Status s = client->Status(ctx);
  EXPECT_EQ(s.Stage + s.TaxID + s.InstallationID + s.StopReason, "");

  // Seven digits, nine digits, a letter in the last place, and eight characters of which the first
  // is a full-width digit. The last shows that only ASCII digits count.
  for (std::string bad : {"1234567", "123456789", "1234567a", "１2345678"}) {
    EXPECT_EQ(KindOf([&] { client->Enable(ctx, bad); }),
              "tax id must be 8 digits")
        << bad;
  }
  bindings.binding->Stage = "COMPANY_PENDING";
  EXPECT_EQ(KindOf([&] { client->Enable(ctx, "12345678"); }),
            "company connection is not active");
  auto saved = bindings.binding;
  bindings.binding.reset();
  EXPECT_EQ(KindOf([&] { client->Enable(ctx, "12345678"); }),
            "company binding not found");
  bindings.binding = saved;
  bindings.binding->Stage = "ACTIVE";
  // All the refusals so far came before any request left, so a local mistake never reaches the
  // cloud.
  EXPECT_TRUE(cloud.Calls().empty());

  // Two enrollments while pending: the second's keys and nonce replace the
  // first's, so the first call-back no longer matches.
  cloud.Script("POST /api/b2b/v1/enrollments", Cloud::Answer{202, "", "", {}});
  // The second enrollment is answered with 200 where the first got 202; the client takes both as
  // accepted.
  cloud.Script("POST /api/b2b/v1/enrollments", Cloud::Data(200, "{}"));
  client->Enable(ctx, "12345678");
  json::Value first = json::Parse(cloud.Calls().back().body);
  client->Enable(ctx, "87654321");
  Cloud::Call second = cloud.Calls().back();
  // An enrollment is authorised by the installation credential alone, as the gateway credential
  // arrives only with the call-back.
  EXPECT_EQ(second.Header("Authorization"), "");
  EXPECT_EQ(second.Header("X-Installation-Credential"),
            kInstallationCredential);
  EXPECT_EQ(second.Header("Content-Type"), "application/json");
  json::Value body = json::Parse(second.body);
  std::vector<std::string> keys;
  // Compares the names as a whole list, so an additional member in the request fails the test just
  // like a missing one.
  for (const auto& m : body.Members()) keys.push_back(m.key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"encryptionPublicKey", "installationId",
                                      "nonce", "signingPublicKey", "taxId"}));
  EXPECT_EQ(body.Find("taxId")->Text(), "87654321");
  EXPECT_EQ(body.Find("installationId")->Text(),
            bindings.binding->InstallationID);
  EXPECT_EQ(body.Find("nonce")->Text().size(), 32u);
  EXPECT_NE(body.Find("nonce")->Text(), first.Find("nonce")->Text());
  // The second enrollment overwrote the pending row instead of adding another, which is why just
  // one set of keys and one nonce can match.
  EXPECT_EQ(One("SELECT count(*)::text FROM b2b_gateway_state"), "1");
  s = client->Status(ctx);
  EXPECT_EQ(s.Stage + "/" + s.TaxID + "/" + s.InstallationID,
            "PENDING/87654321/" + bindings.binding->InstallationID);

  const std::string other_prefix = "ovx_" + kGatewayCredential.substr(4);
  // Three groups of refusals: 400 for a malformed credential or wrong method, 403 for a host or
  // installation that is not this one, and 409 for well-formed values that differ from the pending
  // enrollment. The bad credentials keep the right length of 47, for example 45 characters plus
  // "\r\n", so a length check alone would not catch them. The host must match exactly, including
  // its case and the absence of a port.
  const struct {
    std::map<std::string, std::string> overrides;
    std::string host = kHost;
    std::string method = "POST";
    int status;
  } cases[] = {
      {{{"credential", other_prefix}}, kHost, "POST", 400},
      {{{"credential", kGatewayCredential.substr(0, 45) + "\r\n"}},
       kHost,
       "POST",
       400},
      {{{"credential", kGatewayCredential.substr(0, 46) + "="}},
       kHost,
       "POST",
       400},
      // 43 characters whose unused trailing bits are not zero.
      {{{"credential", "ovg_" + std::string(42, 'g') + "B"}},
       kHost,
       "POST",
       400},
      {{}, kHost, "GET", 400},
      {{}, kHost + ":443", "POST", 403},
      {{}, "ACME.orvaling.cloud", "POST", 403},
      {{{"installationId", core::Uuid::New().String()}}, kHost, "POST", 403},
      {{{"nonce", first.Find("nonce")->Text()}}, kHost, "POST", 409},
      {{{"signingPublicKey", first.Find("signingPublicKey")->Text()}},
       kHost,
       "POST",
       409},
      {{{"encryptionPublicKey", first.Find("encryptionPublicKey")->Text()}},
       kHost,
       "POST",
       409},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CallBack(c.overrides, c.host, c.method), c.status)
        << c.method << " " << c.host << " "
        << (c.overrides.empty() ? "" : c.overrides.begin()->second);
  }
  // None of the refused call-backs may use up the pending enrollment or store a credential;
  // otherwise the valid one below would fail.
  EXPECT_EQ(client->Status(ctx).Stage, "PENDING");
  EXPECT_EQ(One("SELECT credential FROM b2b_gateway_state"), "<null>");

  EXPECT_EQ(CallBack(), 204);
  EXPECT_EQ(client->Status(ctx).Stage, "ACTIVE");
  EXPECT_EQ(One("SELECT credential FROM b2b_gateway_state"),
            kGatewayCredential);
  EXPECT_EQ(CallBack(), 409);  // no longer pending
  EXPECT_EQ(KindOf([&] { client->Enable(ctx, "12345678"); }),
            "b2b gateway is already enabled");
}

TEST_F(ClientTest, AutomaticEnabling) {
  // Temporary failures: at once, then 30 s doubling up to 300 s.
  cloud.Handle("POST /api/b2b/v1/enrollments",
               [](const Cloud::Call&) { return Cloud::Error(503, "BUSY"); });
  // Ends the otherwise endless retrying after seven attempts, each followed by one recorded sleep.
  max_sleeps = 7;
  client->AutoEnable(ctx);
  EXPECT_EQ(sleeps, (std::vector<int64_t>{30, 60, 120, 240, 300, 300, 300}));
  EXPECT_EQ(cloud.Calls("POST /api/b2b/v1/enrollments").size(), 7u);
  // Running out of sleeps is not a decision to stop, so no reason is recorded.
  EXPECT_EQ(client->Status(ctx).StopReason, "");

  // A row either retries, stops for good with a reason, or succeeds. A 409 stops with the cloud's
  // own code, while a 400 without a readable code gets a general reason. A 403 for an installation
  // that is not eligible and a 429 may pass with time and are retried. A stop recorded by one row
  // does not keep the next call from trying again.
  const struct {
    Cloud::Answer answer;
    bool tax_id;
    std::string reason;  // empty: retried
  } cases[] = {
      {Cloud::Error(403, "INSTALLATION_NOT_ELIGIBLE"), true, ""},
      {Cloud::Error(429, "SLOW_DOWN"), true, ""},
      {Cloud::Error(409, "TAX_ID_TAKEN"), true, "TAX_ID_TAKEN"},
      {Cloud::Answer{400, "text/plain", "no", {}}, true, "ENROLLMENT_REFUSED"},
      {Cloud::Answer{202, "", "", {}}, false, "TAX_ID_MISSING"},
      {Cloud::Answer{202, "", "", {}}, true, ""},
  };
  for (const auto& c : cases) {
    sleeps.clear();
    // A single sleep ends the loop, so a retried row shows up as exactly one recorded wait.
    max_sleeps = 1;
    cloud.Handle("POST /api/b2b/v1/enrollments",
                 [&c](const Cloud::Call&) { return c.answer; });
    bindings.binding->TaxID = c.tax_id ? "12345678" : "";
    client->AutoEnable(ctx);
    // The row without a tax id also carries a 202, but the answer plays no part there, so the
    // status alone would wrongly mark it as a success.
    const bool success = c.answer.status < 300 && c.tax_id;
    EXPECT_EQ(client->Status(ctx).StopReason, c.reason) << c.answer.status;
    EXPECT_EQ(sleeps.size(), c.reason.empty() && !success ? 1u : 0u)
        << c.answer.status;
    if (!c.reason.empty()) {
      // The stop time comes from the injected clock, not from the database's own time.
      EXPECT_EQ(One("SELECT stopped_at = '2024-05-01T08:00:00Z' FROM "
                    "b2b_gateway_auto_enable"),
                "t");
    }
  }
  bindings.binding->Stage = "COMPANY_PENDING";
  client->AutoEnable(ctx);
  EXPECT_EQ(client->ConnectionStatus(ctx).StopReason, "COMPANY_NOT_ACTIVE");
  // The last table row left a pending enrollment behind. The later stop adds its reason but leaves
  // that stage as it is.
  EXPECT_EQ(client->ConnectionStatus(ctx).Stage, "PENDING");
}

// A directory entry enrolled at the zero time has no enrollment time: it is
// refused and pins nothing, whatever the spelling; one second later pins.
TEST_F(ClientTest, ZeroEnrollmentTimePinsNothing) {
  // Directory lookups are refused before the installation is active, so the enrollment has to be
  // complete first.
  Activate();
  auto pins = [&] { return One("SELECT count(*)::text FROM b2b_gateway_peers"); };
  Other supplier;
  for (std::string_view at : bhtest::kZeroTimeSpellings) {
    supplier.enabled_at = at;
    ServeDirectory(supplier);
    EXPECT_EQ(KindOf([&] { client->FindByTaxID(ctx, "87654321", "QUOTATION"); }),
              "unexpected gateway response")
        << at;
    EXPECT_EQ(pins(), "0") << at;
  }
  supplier.enabled_at = bhtest::kJustAfterZeroTime;
  ServeDirectory(supplier);
  EXPECT_EQ(KindOf([&] { client->FindByTaxID(ctx, "87654321", "QUOTATION"); }), "");
  // One pin after all the attempts shows that the valid time was accepted and that the refused
  // spellings left nothing behind.
  EXPECT_EQ(pins(), "1");
}

TEST_F(ClientTest, PinningAndSending) {
  Other supplier;
  ServeDirectory(supplier);
  // Still pending: nothing is looked up.
  cloud.Script("POST /api/b2b/v1/enrollments", Cloud::Answer{202, "", "", {}});
  client->Enable(ctx, "12345678");
  EXPECT_EQ(KindOf([&] {
              client->Send(ctx, "rfq", "doc-1", "{}", supplier.installation_id);
            }),
            "b2b gateway is not enabled");
  EXPECT_TRUE(
      cloud.Calls("GET /api/b2b/v1/directory/installations/{id}").empty());
  EXPECT_EQ(CallBack(), 204);

  // The first successful lookup pins the supplier's organisation, keys and enrollment time; the
  // later steps are measured against that pin.
  Recipient r = client->FindByTaxID(ctx, "87654321", "QUOTATION");
  EXPECT_EQ(cloud.Calls().back().target,
            "/api/b2b/v1/directory?product=QUOTATION&taxId=87654321");
  EXPECT_EQ(cloud.Calls().back().Header("Authorization"),
            "Bearer " + kGatewayCredential);
  EXPECT_EQ(r.InstallationID, supplier.installation_id);
  EXPECT_EQ(r.OrganizationName, "Supplier Ltd");
  // The directory said .123456789 and the row holds .123456. A comparison at full precision would
  // find the unchanged entry different from its own pin.
  EXPECT_EQ(One("SELECT enabled_at = '2024-05-01T08:00:00.123456Z' FROM "
                "b2b_gateway_peers"),
            "t");
  client->FindByTaxID(ctx, "87654321",
                      "QUOTATION");  // microseconds match the pin

  int posts = 0;
  // Each post gets a new delivery id, so a repeated send can be told from a cached result. The
  // answer always claims recipientRekeyed, yet the first send must report false: the flag tells
  // whether the client itself pinned new keys during that send.
  cloud.Handle("POST /api/b2b/v1/documents", [&](const Cloud::Call&) {
    ++posts;
    return Cloud::Data(202,
                       R"({"deliveryId":"d-)" + std::to_string(posts) +
                           R"(","state":"QUEUED","recipientRekeyed":true})");
  });
  const std::string document = R"({"documentId":"doc-1","lines":[]})";
  Delivery d =
      client->Send(ctx, "rfq", "doc-1", document, supplier.installation_id);
  EXPECT_EQ(d.DeliveryID, "d-1");
  EXPECT_FALSE(d.RecipientRekeyed);
  Cloud::Call first = cloud.Calls("POST /api/b2b/v1/documents").back();
  EXPECT_EQ(first.Header("Content-Type"), "application/octet-stream");
  // The supplier opens what was sent.
  b2benvelope::Envelope env{
      crypto::Base64Decode(crypto::Base64::kRawURL,
                           first.Header("X-B2B-Envelope-Header")),
      crypto::Base64Decode(crypto::Base64::kRawURL,
                           first.Header("X-B2B-Envelope-Signature")),
      first.body};
  json::Value sent =
      json::Parse(cloud.Calls("POST /api/b2b/v1/enrollments").back().body);
  const std::string own_signing = crypto::Base64Decode(
      crypto::Base64::kRawURL, sent.Find("signingPublicKey")->Text());
  // Opens the envelope as the supplier would: the sender's signing key comes from the enrollment
  // request, and the recipient is named by organisation, installation and the id of its encryption
  // key.
  b2benvelope::Opened opened =
      b2benvelope::Open(env, own_signing,
                        {supplier.organization_id, supplier.installation_id,
                         b2benvelope::KeyID(supplier.encryption.public_key)},
                        supplier.encryption.private_key.view());
  EXPECT_EQ(opened.Document, document);
  EXPECT_EQ(opened.Header.Sender.OrganizationID,
            bindings.binding->OrganizationID.String());

  // The same bytes again: the stored envelope, byte for byte, whatever the
  // recipient argument says.
  d = client->Send(ctx, "rfq", "doc-1", document, "someone-else");
  Cloud::Call again = cloud.Calls("POST /api/b2b/v1/documents").back();
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.Header("X-B2B-Envelope-Header"),
            first.Header("X-B2B-Envelope-Header"));
  EXPECT_EQ(again.Header("X-B2B-Envelope-Signature"),
            first.Header("X-B2B-Envelope-Signature"));
  // The repeat was posted again and received a new delivery id; only the envelope was reused.
  EXPECT_EQ(d.DeliveryID, "d-2");
  // One trailing space makes the content different under a known document id. The conflict is
  // found before anything is posted, so the count below stays at two.
  EXPECT_EQ(KindOf([&] {
              client->Send(ctx, "rfq", "doc-1", document + " ",
                           supplier.installation_id);
            }),
            "this document id was already sent with different content");
  EXPECT_EQ(posts, 2);

  // Re-paired with a later enrollment: the lookup by tax id accepts without
  // touching the pin; the next send re-pins and says so once.
  supplier.Rekey();
  supplier.enabled_at = "2024-06-01T00:00:00Z";
  client->FindByTaxID(ctx, "87654321", "QUOTATION");
  EXPECT_EQ(One("SELECT enabled_at = '2024-05-01T08:00:00.123456Z' FROM "
                "b2b_gateway_peers"),
            "t");
  // The pin still has the May enrollment and the directory now shows June with new keys, so this
  // send replaces the pin. The one after it finds the keys already pinned and reports false.
  EXPECT_TRUE(
      client->Send(ctx, "rfq", "doc-2", document, supplier.installation_id)
          .RecipientRekeyed);
  EXPECT_FALSE(
      client->Send(ctx, "rfq", "doc-3", document, supplier.installation_id)
          .RecipientRekeyed);

  // New keys that are not newer, or another organisation: refused.
  supplier.Rekey();
  EXPECT_EQ(KindOf([&] {
              client->Send(ctx, "rfq", "doc-4", document,
                           supplier.installation_id);
            }),
            "the other installation's public key changed");
  EXPECT_EQ(KindOf([&] { client->FindByTaxID(ctx, "87654321", "QUOTATION"); }),
            "the other installation's public key changed");
  // Shares installation, enrollment time and both public keys with the pinned supplier, which
  // leaves the organisation as the difference that causes the refusal.
  Other moved;
  moved.installation_id = supplier.installation_id;
  moved.enabled_at = supplier.enabled_at;
  moved.encryption.public_key = supplier.encryption.public_key;
  moved.signing.public_key = supplier.signing.public_key;
  ServeDirectory(moved);
  EXPECT_EQ(KindOf([&] { client->FindByTaxID(ctx, "87654321", "QUOTATION"); }),
            "the other installation's public key changed");

  // Not able to receive this document: nothing is kept.
  Other disabled;
  disabled.state = "DISABLED";
  Other buyer;
  buyer.product = "RFQ";
  // The first is the right product but disabled; the second is active but an "RFQ" installation,
  // which cannot receive an "rfq" document.
  for (const Other* o : {&disabled, &buyer}) {
    ServeDirectory(*o);
    EXPECT_EQ(KindOf([&] {
                client->Send(ctx, "rfq", "doc-9", document, o->installation_id);
              }),
              "the other installation cannot receive this document");
  }
  // No outbox row means the document id stays free and can still be sent once a suitable recipient
  // exists.
  EXPECT_EQ(One("SELECT count(*)::text FROM b2b_gateway_outbox WHERE "
                "document_id = 'doc-9'"),
            "0");

  // A directory entry without usable keys pins nothing.
  Other broken;
  cloud.Handle("GET /api/b2b/v1/directory", [&](const Cloud::Call&) {
    std::string j = broken.EntryJSON();
    // Both names are 11 characters long with their quotes, so the entry stays valid JSON with
    // intact keys and merely lacks its enrollment time.
    j.replace(j.find("\"enabledAt\""), 11, "\"enabledXX\"");
    return Cloud::Data(200, j);
  });
  EXPECT_EQ(KindOf([&] { client->FindByTaxID(ctx, "11111111", "QUOTATION"); }),
            "unexpected gateway response");
  EXPECT_EQ(One("SELECT count(*)::text FROM b2b_gateway_peers WHERE "
                "installation_id = '" +
                broken.installation_id + "'"),
            "0");

  cloud.Script("GET /api/b2b/v1/outbox",
               Cloud::Data(200, R"({"state":"DELIVERED"})"));
  EXPECT_EQ(client->DeliveryState(ctx, "doc 1"), "DELIVERED");
  // The space in the document id becomes "+" in the query string.
  EXPECT_EQ(cloud.Calls().back().target, "/api/b2b/v1/outbox?documentId=doc+1");
}

// An activated client with a cloud inbox that behaves like a queue: listing shows the oldest
// entries up to the limit, and an entry stays until it is acknowledged.
class InboxTest : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    // Must come before any Deliver call, which seals documents to the encryption key returned
    // here.
    own = Activate();
    ServeDirectory(supplier);
    cloud.Handle("GET /api/b2b/v1/inbox", [this](const Cloud::Call& c) {
      std::lock_guard lock(mu);
      // Reads the number after the "=", as in "limit=20". Unacknowledged entries keep their places
      // at the front, so they use up the limit on later polls too.
      const size_t limit = std::stoul(c.query.substr(c.query.find('=') + 1));
      std::string out = "[";
      for (size_t i = 0; i < inbox.size() && i < limit; ++i) {
        const auto& [id, env] = inbox[i];
        if (i) out += ",";
        out += R"({"deliveryId":")" + id + R"(","envelopeHeader":")" +
               B64(env.Header) + R"(","envelopeSignature":")" +
               B64(env.Signature) + "\"}";
      }
      return Cloud::Data(200, out + "]");
    });
    cloud.Handle("GET /api/b2b/v1/inbox/{id}/ciphertext",
                 [this](const Cloud::Call& c) {
                   std::lock_guard lock(mu);
                   for (const auto& [id, env] : inbox) {
                     if (c.path == "/api/b2b/v1/inbox/" + id + "/ciphertext") {
                       return Cloud::Answer{
                           200, "application/octet-stream", env.Ciphertext, {}};
                     }
                   }
                   return Cloud::Error(404, "NOT_FOUND");
                 });
    cloud.Handle(
        "POST /api/b2b/v1/inbox/{id}/ack", [this](const Cloud::Call& c) {
          std::lock_guard lock(mu);
          // Acknowledging is what removes a delivery. An unknown id removes nothing and still gets
          // 204.
          std::erase_if(inbox, [&](const auto& item) {
            return c.path == "/api/b2b/v1/inbox/" + item.first + "/ack";
          });
          return Cloud::Answer{204, "", "", {}};
        });
  }

  // A document the supplier sealed for this installation.
  void Deliver(std::string delivery_id, std::string type,
               std::string document_id, std::string recipient_org = "") {
    b2benvelope::Route route;
    route.DocumentType = type;
    route.DocumentID = document_id;
    // The sender is identified by its signing key and the recipient by its encryption key; mixing
    // up the two would give key ids that don't match when the envelope is opened.
    route.Sender = {supplier.organization_id, supplier.installation_id,
                    b2benvelope::KeyID(supplier.signing.public_key)};
    route.Recipient = {
        recipient_org.empty() ? bindings.binding->OrganizationID.String()
                              : recipient_org,
        bindings.binding->InstallationID, b2benvelope::KeyID(own.first)};
    std::lock_guard lock(mu);
    // The plaintext begins with "quotation" whatever the type argument says, so the type lives in
    // the route alone.
    inbox.emplace_back(
        delivery_id,
        b2benvelope::Seal("quotation " + document_id, own.first,
                          supplier.signing.private_key.view(), route));
  }
  // Counts over the whole test, not per poll, so the expected numbers add up from step to step.
  size_t Acks() {
    return cloud.Calls("POST /api/b2b/v1/inbox/{id}/ack").size();
  }

  std::pair<std::string, std::string> own;
  Other supplier;
  // Guards inbox, which the cloud handlers and the test body both use.
  std::mutex mu;
  std::vector<std::pair<std::string, b2benvelope::Envelope>> inbox;
};

TEST_F(InboxTest, ReceivesOpensAndAcknowledgesAfterTheCallBack) {
  std::string upper = bindings.binding->OrganizationID.String();
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The envelope names this organisation in upper case and must still be accepted, so the
  // recipient's id is compared without regard to case.
  Deliver("d-1", "quotation", "q-1", upper);
  Deliver("d-2", "rfq", "r-1");  // an "rfq" from a supplier installation
  client->PollOnce(ctx);
  // Stops the test here on a mismatch, because the lines below index the first element.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Document, "quotation q-1");
  EXPECT_EQ(received[0].Header.DocumentID, "q-1");
  EXPECT_EQ(received[0].Header.Sender.InstallationID, supplier.installation_id);
  EXPECT_EQ(cloud.Calls("POST /api/b2b/v1/inbox/{id}/ack").back().path,
            "/api/b2b/v1/inbox/d-1/ack");
  // The "rfq" was neither passed on nor acknowledged; it stays in the inbox during the polls
  // below.
  EXPECT_EQ(Acks(), 1u);
  EXPECT_EQ(cloud.Calls("GET /api/b2b/v1/inbox").back().target,
            "/api/b2b/v1/inbox?limit=20");

  // A call-back that fails for now: nothing is acknowledged, and the next
  // poll offers the document again.
  Deliver("d-3", "quotation", "q-3");
  receive_failure = core::Error("database unavailable");
  client->PollOnce(ctx);
  receive_failure.reset();
  EXPECT_EQ(Acks(), 1u);
  // With the failure gone the same delivery is offered again and now acknowledged, raising the
  // count from one to two.
  client->PollOnce(ctx);
  EXPECT_EQ(Acks(), 2u);
  EXPECT_EQ(received.back().Document, "quotation q-3");
}

TEST_F(InboxTest, RefusedDeliveriesDoNotBlockLaterOnes) {
  // Twenty refusals ahead of a good quotation: they stay unacknowledged and
  // are stepped over, so the good one still arrives.
  for (int i = 0; i < 20; ++i)
    Deliver("bad-" + std::to_string(i), "quotation", "b");
  Deliver("good", "quotation", "g");
  // This kind marks a final refusal, unlike the plain error in the test above: the document is not
  // offered to the call-back again.
  receive_failure = core::Error(ErrDocumentRefused, "reconciliation failed");
  client->PollOnce(ctx);  // the refusals, each once
  receive_failure.reset();
  EXPECT_EQ(Acks(), 0u);
  EXPECT_EQ(received.size(), 20u);
  client->PollOnce(ctx);
  // The client widens the limit by the 20 refusals it remembers: 20 + 20 = 40. With the usual 20
  // the list would hold nothing but refusals and the good delivery would never show.
  EXPECT_EQ(cloud.Calls("GET /api/b2b/v1/inbox").back().target,
            "/api/b2b/v1/inbox?limit=40");
  // Twenty refusals plus the good one. The ciphertext count below agrees, so the refused
  // deliveries were not even downloaded a second time.
  EXPECT_EQ(received.size(), 21u);
  EXPECT_EQ(received.back().Header.DocumentID, "g");
  EXPECT_EQ(Acks(), 1u);
  EXPECT_EQ(cloud.Calls("GET /api/b2b/v1/inbox/{id}/ciphertext").size(), 21u);

  // Of 25 waiting good deliveries one poll takes 20.
  for (int i = 0; i < 25; ++i)
    Deliver("n-" + std::to_string(i), "quotation", "n");
  client->PollOnce(ctx);
  // One earlier acknowledgement plus the 20 taken by this poll; five good deliveries are left for
  // later.
  EXPECT_EQ(Acks(), 21u);

  // A sender pinned with other keys is not trusted and the delivery waits.
  {
    std::lock_guard lock(mu);
    inbox.clear();
  }
  supplier.Rekey();  // same enrollment time
  Deliver("k-1", "quotation", "k");
  size_t before = received.size();
  // Polls twice to show that the delivery is tried anew each time. The two additional downloads in
  // the sum below come from here, so a key mismatch is not remembered as a final refusal.
  client->PollOnce(ctx);
  client->PollOnce(ctx);
  EXPECT_EQ(received.size(), before);
  EXPECT_EQ(cloud.Calls("GET /api/b2b/v1/inbox/{id}/ciphertext").size(),
            21u + 20u + 2u);
}

// Waits are in seconds. No error, not being enabled and a disabled installation give the long wait
// of 300, since asking sooner brings nothing; other errors are retried after 30, including a 403
// with another code.
TEST_F(InboxTest, PollWaits) {
  core::Error not_enabled(ErrNotEnabled);
  APIError disabled(403, "INSTALLATION_DISABLED");
  APIError other(403, "NOPE");
  core::Error plain("boom");
  EXPECT_EQ(Client::PollWait(nullptr).count(), 300);
  EXPECT_EQ(Client::PollWait(&not_enabled).count(), 300);
  EXPECT_EQ(Client::PollWait(&disabled).count(), 300);
  EXPECT_EQ(Client::PollWait(&other).count(), 30);
  EXPECT_EQ(Client::PollWait(&plain).count(), 30);
}

class TriggerTest : public InboxTest {
 protected:
  int Trigger(std::map<std::string, std::string> headers,
              std::string target = "/api/v1/b2b-gateway/trigger",
              std::string host = kHost) {
    httpserver::Request r("POST", target);
    r.Header().Set("Host", host);
    for (const auto& [k, v] : headers) {
      // A blank value leaves the header out altogether, which is how a case tests a missing
      // header.
      if (!v.empty()) r.Header().Set(k, v);
    }
    httpserver::Response w;
    client->TriggerHandler()(w, r);
    return w.Status();
  }
  // Builds the headers of a valid trigger issued offset seconds from the fixture's clock. If
  // issued is given, that text is signed as it stands and the offset is ignored, so malformed
  // times can carry a matching signature.
  std::map<std::string, std::string> Signed(int64_t offset,
                                            std::string issued = "") {
    if (issued.empty()) issued = std::to_string(1'714'550'400 + offset);
    std::string installation = bindings.binding->InstallationID;
    // The key is the SHA-256 digest of the gateway credential, not the credential itself. The
    // signed text joins method, path, installation id, dispatch id and issue time with line feeds,
    // so changing any one of them invalidates the signature.
    std::string mac =
        crypto::HmacSha256(crypto::Sha256(kGatewayCredential),
                           "POST\n/api/v1/b2b-gateway/trigger\n" +
                               installation + "\ndispatch-1\n" + issued);
    return {{"X-Orvaling-Installation-Id", installation},
            {"X-Orvaling-Dispatch-Id", "dispatch-1"},
            {"X-Orvaling-Issued-At", issued},
            {"X-Orvaling-Signature", "v1=" + B64(mac)}};
  }
};

TEST_F(TriggerTest, Checks) {
  auto with = [](std::map<std::string, std::string> h, std::string k,
                 std::string v) {
    h[k] = v;
    return h;
  };
  auto good = Signed(0);
  // Drops the "v1=" in front, so the cases can put the bare signature back together in wrong
  // forms.
  std::string mac = good["X-Orvaling-Signature"].substr(3);
  // The same 32 bytes in the standard alphabet with padding. The value is right and only the
  // spelling differs, yet it must be refused.
  std::string std_b64 = crypto::Base64Encode(
      crypto::Base64::kStd, crypto::Base64Decode(crypto::Base64::kRawURL, mac));
  // 400 means a malformed request, 401 a wrong signature or a time out of range, and 403 another
  // host or installation. An offset of 300 seconds either way is still accepted and 301 is not. A
  // leading "+" in the time passes because the text is signed as sent and still parses, while
  // 99999999999999999999 is too large for 64 bits. Even a bare "?" after the path is refused.
  const struct {
    std::map<std::string, std::string> headers;
    std::string target = "/api/v1/b2b-gateway/trigger";
    std::string host = kHost;
    int status;
  } cases[] = {
      {good, "/api/v1/b2b-gateway/trigger", kHost, 202},
      {Signed(300), "/api/v1/b2b-gateway/trigger", kHost, 202},
      {Signed(-300), "/api/v1/b2b-gateway/trigger", kHost, 202},
      {Signed(301), "/api/v1/b2b-gateway/trigger", kHost, 401},
      {Signed(-301), "/api/v1/b2b-gateway/trigger", kHost, 401},
      {Signed(0, "+1714550400"), "/api/v1/b2b-gateway/trigger", kHost, 202},
      {Signed(0, "17145504O0"), "/api/v1/b2b-gateway/trigger", kHost, 400},
      {Signed(0, "99999999999999999999"), "/api/v1/b2b-gateway/trigger", kHost,
       400},
      {with(good, "X-Orvaling-Signature", "v1=" + std_b64),
       "/api/v1/b2b-gateway/trigger", kHost, 401},
      {with(good, "X-Orvaling-Signature", "v1=" + mac + "="),
       "/api/v1/b2b-gateway/trigger", kHost, 401},
      {with(good, "X-Orvaling-Signature", mac), "/api/v1/b2b-gateway/trigger",
       kHost, 401},
      {with(good, "X-Orvaling-Dispatch-Id", "dispatch-2"),
       "/api/v1/b2b-gateway/trigger", kHost, 401},
      {with(good, "X-Orvaling-Dispatch-Id", ""), "/api/v1/b2b-gateway/trigger",
       kHost, 400},
      {good, "/api/v1/b2b-gateway/trigger?", kHost, 400},
      {good, "/api/v1/b2b-gateway/trigger?a=", kHost, 400},
      {good, "/api/v1/b2b-gateway/trigger/", kHost, 400},
      {good, "/api/v1/b2b-gateway/trigger", "other.orvaling.cloud", 403},
      {with(good, "X-Orvaling-Installation-Id", "x"),
       "/api/v1/b2b-gateway/trigger", kHost, 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Trigger(c.headers, c.target, c.host), c.status)
        << c.target << " " << c.headers.at("X-Orvaling-Issued-At") << " "
        << (c.headers.count("X-Orvaling-Signature")
                ? c.headers.at("X-Orvaling-Signature")
                : "");
  }
  // A right signature while the enrollment is pending: no credential yet.
  Exec(
      "UPDATE b2b_gateway_state SET stage = 'PENDING', credential = NULL, "
      "enabled_at = NULL");
  // These very headers were accepted above, so the refusal comes from the changed state alone.
  EXPECT_EQ(Trigger(good), 403);
}

TEST_F(TriggerTest, TriggersDuringAPollCauseOneMorePoll) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> polls{0};
  cloud.Handle("GET /api/b2b/v1/inbox", [&](const Cloud::Call&) {
    // Holds only the first poll open, so that the triggers arrive while it is still running.
    if (++polls == 1) released.wait();
    return Cloud::Data(200, "[]");
  });
  auto [run_ctx, cancel] = ctx.WithCancel();
  std::thread runner([&, run_ctx = run_ctx] { client->Run(run_ctx); });
  // Waits until the first poll has reached the handler. A trigger sent earlier could be absorbed
  // by that poll and would prove nothing.
  while (polls.load() < 1)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Both are answered with 202 while the poll is still blocked, so the handler does not wait for
  // polling to finish.
  EXPECT_EQ(Trigger(Signed(0)), 202);
  EXPECT_EQ(Trigger(Signed(0)), 202);
  release.set_value();
  while (polls.load() < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Leaves time for a third poll to show itself. Two triggers during one poll must merge into a
  // single further poll.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(polls.load(), 2);
  // Cancelling has to come before the join, as Run goes on until its context ends. The join in
  // turn has to come before the locals used by the handler go out of scope.
  cancel();
  runner.join();
}

}  // namespace
}  // namespace b2bgateway
