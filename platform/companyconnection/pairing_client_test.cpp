/*
 * Runs HTTPPairingClient against a fake cloud connector and checks what it returns and which error
 * kind each refusal becomes. The fixture gives every test its own fake; a test either moves a
 * pairing through its states or scripts one answer for a route, then reads the recorded calls to
 * see what was sent. KindOf turns a thrown core::Error into a pointer to its kind, so success and
 * failure compare as plain pointers, and Name makes them readable in a failure message. UUID
 * parsing needs no connector and is tested on its own.
 */
#include "platform/companyconnection/pairing_client.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/rfqproduct/rfqproduct.h"
#include "platform/companyconnection/buildvalues.h"
#include "platform/companyconnection/endpoints.h"
#include "tests/fakes/cloud.h"

namespace companyconnection {
namespace {

using fakes::Cloud;

// A well-formed device secret: the prefix and 43 characters, the length the device secret pattern
// demands.
const std::string kDevice = "ovd_" + std::string(43, 'd');
// A well-formed credential that differs from the one in the sample activation, so the
// whole-pairing test can present it as a wrong one.
const std::string kCredential = "ovi_" + std::string(43, 'c');

// The kind the call fails with, or null when it succeeds.
const core::ErrorKind* KindOf(const std::function<void()>& fn) {
  // A kind that a test expects through KindOf has to be listed here, or KindOf reports it as
  // unexpected. The endpoint and UUID kinds are absent because their tests catch the error
  // themselves.
  static const core::ErrorKind* const kKinds[] = {
      &ErrActivationUnavailable, &ErrPairingExpired,       &ErrPairingConsumed,
      &ErrPairingRejected,       &ErrPairingInvalid,       &ErrInstallationDisabled,
      &ErrInstallationCredentialRejected, &ErrPairingPending, &ErrPairingProvisioning};
  try {
    fn();
  } catch (const core::Error& e) {
    for (const auto* k : kKinds) {
      // Hands back the address of the global kind object, so callers compare with
      // &ErrPairingPending and the like by identity.
      if (e.Is(*k)) return k;
    }
    // An unlisted kind fails the test here; the value returned next only gives the caller
    // something to compare.
    ADD_FAILURE() << "unexpected error: " << e.what();
    return &ErrActivationUnavailable;
  }
  return nullptr;
}

// Null stands for success, so a mismatch prints as words instead of addresses.
std::string Name(const core::ErrorKind* k) { return k ? std::string(k->Text()) : "success"; }

class PairingClientTest : public ::testing::Test {
 protected:
  void SetUp() override { rfqproduct::Configure(); }
  // The fake's origin is passed as the approved test origin, so its endpoint setting is accepted,
  // and its transport options bring the route and the trust root for that host.
  HTTPPairingClient Client() {
    return NewHTTPPairingClient(cloud.ActivationEndpoint(), cloud.Origin(), cloud.Transport());
  }
  // gtest builds a new fixture for each test, so scripted answers and recorded calls belong to one
  // test alone.
  Cloud cloud;
};

// Follows one pairing in order: start, pending, provisioning, connected, activation check,
// disabled. Later steps use the id, secret and credential that earlier ones returned, so the steps
// cannot be reordered freely.
TEST_F(PairingClientTest, WholePairingThroughTheFakeConnector) {
  HTTPPairingClient client = Client();
  EXPECT_EQ(client.Origin(), "https://cloud.test");
  EXPECT_EQ(client.WebsiteBase(), "https://cloud.test");
  core::Context ctx;

  PairingStart start = client.StartPairing(ctx);
  auto calls = cloud.Calls("POST /api/connector/pairings");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body, R"({"product":"RFQ"})");
  EXPECT_EQ(calls[0].Header("Content-Type"), "application/json");
  // A start goes out without a bearer: the device secret only arrives with its answer.
  EXPECT_EQ(calls[0].Header("Authorization"), "");
  EXPECT_EQ(calls[0].Header("Host"), "cloud.test");
  Cloud::Pairing issued = cloud.Pairings().at(0);
  EXPECT_EQ(start.ID, issued.id);
  EXPECT_EQ(start.DeviceSecret, issued.device_secret);
  EXPECT_EQ(start.UserCode, issued.user_code);
  EXPECT_EQ(start.VerificationURL, "https://cloud.test/connect");

  EXPECT_EQ(KindOf([&] { client.PollPairing(ctx, start); }), &ErrPairingPending);
  // Polling authenticates with the device secret from the start answer; the activation check
  // further down uses the installation credential instead.
  EXPECT_EQ(cloud.Calls().back().Header("Authorization"), "Bearer " + start.DeviceSecret);
  cloud.SetPairingState(start.ID, "PROVISIONING");
  EXPECT_EQ(KindOf([&] { client.PollPairing(ctx, start); }), &ErrPairingProvisioning);

  Cloud::Activation sent = Cloud::Activation::Sample();
  // The client trims the account: two spaces before and one after are gone from the value expected
  // below, while the other fields come back as sent.
  sent.account = "  admin@acme.example ";
  cloud.SetPairingState(start.ID, "CONNECTED", sent);
  Activation got = client.PollPairing(ctx, start);
  EXPECT_EQ(got.InstallationID, sent.installation_id);
  // The organization id is held as a parsed UUID, so it is compared through its text form; the
  // installation id stays a string.
  EXPECT_EQ(got.OrganizationID.String(), sent.organization_id);
  EXPECT_EQ(got.Hostname, sent.hostname);
  EXPECT_EQ(got.TunnelToken, sent.tunnel_token);
  EXPECT_EQ(got.InstallationCredential, sent.installation_credential);
  EXPECT_EQ(got.Administrator.Account, "admin@acme.example");
  EXPECT_TRUE(ValidActivationBinding(got, "RFQ"));

  EXPECT_EQ(client.CheckActivation(ctx, got.InstallationID, got.InstallationCredential), "ACTIVE");
  EXPECT_EQ(cloud.Calls().back().Header("Authorization"), "Bearer " + got.InstallationCredential);
  EXPECT_EQ(KindOf([&] { client.CheckActivation(ctx, got.InstallationID, kCredential); }),
            &ErrInstallationCredentialRejected);
  // The credential is the one that was ACTIVE a moment ago, so only the installation's state can
  // change the answer.
  cloud.SetInstallationState(got.InstallationID, "DISABLED");
  EXPECT_EQ(KindOf([&] { client.CheckActivation(ctx, got.InstallationID, got.InstallationCredential); }),
            &ErrInstallationDisabled);

  // These states are set on a pairing that has already connected. Each poll goes by the new
  // answer, so the earlier activation must not linger in the client.
  for (auto [state, kind] : {std::pair{"REJECTED", &ErrPairingRejected},
                             std::pair{"CONSUMED", &ErrPairingConsumed},
                             std::pair{"EXPIRED", &ErrPairingExpired}}) {
    cloud.SetPairingState(start.ID, state);
    EXPECT_EQ(KindOf([&] { client.PollPairing(ctx, start); }), kind) << state;
  }
}

// Keeps the route to the fake but drops the trust root for its certificate. The TLS handshake then
// fails before a request is sent, so the fake records no call and the client reports its general
// kind.
TEST_F(PairingClientTest, TLSVerificationStaysOn) {
  httpclient::Options untrusted = cloud.Transport();
  untrusted.ca_file.clear();
  HTTPPairingClient client =
      NewHTTPPairingClient(cloud.ActivationEndpoint(), cloud.Origin(), untrusted);
  EXPECT_EQ(KindOf([&] { client.StartPairing(core::Context()); }), &ErrActivationUnavailable);
  EXPECT_TRUE(cloud.Calls().empty());
}

TEST_F(PairingClientTest, EndpointSettings) {
  HTTPPairingClient builtin = NewHTTPPairingClient("", cloud.Origin(), {});
  EXPECT_EQ(builtin.Origin(), kConnectorOrigin);
  EXPECT_EQ(builtin.WebsiteBase(), kWebSiteOrigin);
  // The setting must match an accepted endpoint exactly: a trailing slash is refused on the
  // built-in and on the test endpoint alike, and so is a host that is neither.
  for (std::string bad : {std::string(kActivationEndpoint) + "/", cloud.Origin() + "/api/connector/activate/",
                          std::string("https://other.test/api/connector/activate")}) {
    try {
      NewHTTPPairingClient(bad, cloud.Origin(), {});
      // Reached only when the constructor function returned, that is, when the bad setting was
      // accepted.
      ADD_FAILURE() << bad;
    } catch (const core::Error& e) {
      EXPECT_TRUE(e.Is(ErrInvalidActivationEndpoint)) << bad;
    }
  }
}

// Builds the data of a start answer from the parts the cases vary. The values are pasted in
// without JSON escaping, so they must not hold quotes or backslashes. The extra member shows that
// unknown fields do not spoil an answer.
std::string StartData(std::string user_code, std::string url,
                      std::string expires = "2026-12-17T10:00:00.25Z",
                      std::string id = "pair_1") {
  return R"({"pairingId":")" + id + R"(","deviceSecret":")" + kDevice + R"(","userCode":")" +
         user_code + R"(","verificationUrl":")" + url + R"(","expiresAt":")" + expires +
         R"(","extra":1})";
}

TEST_F(PairingClientTest, StartAnswers) {
  const std::string connect = "https://cloud.test/connect";
  // The expected user code is read only when the kind is null, so failing cases leave it out.
  struct Case {
    std::string name;
    Cloud::Answer answer;
    const core::ErrorKind* kind;
    std::string user_code = "";
  };
  // This and the next answers carry the same valid data as the first case, so only the altered
  // property can cause a refusal.
  Cloud::Answer text_plain = Cloud::Data(201, StartData("ABCD1234", connect));
  text_plain.content_type = "text/plain";
  Cloud::Answer charset = Cloud::Data(201, StartData("ABCD1234", connect));
  charset.content_type = "application/json; charset=utf-8";
  Cloud::Answer big = Cloud::Data(201, StartData("ABCD1234", connect));
  // Trailing spaces leave the JSON valid, so size alone decides. A body of 200 bytes would get
  // 7993 spaces and end at 8193, one past kMaxConnectorAnswer. The body must be shorter than that,
  // or the unsigned subtraction would wrap.
  big.body += std::string(8193 - big.body.size(), ' ');
  Cloud::Answer redirect{302, "", "", {{"Location", "https://cloud.test/elsewhere"}}};
  // Both ABCD1234 and ABCD-1234 come back as ABCD-1234, but AB-CD-1234 is refused although it
  // holds the same eight characters. The page must use https, stay on the expected origin, have no
  // query and not contain the code in another spelling: ab-cd-1234 in the path is refused for
  // ABCD1234. Only status 201 counts as a start, so the same data under 200 is refused.
  const Case cases[] = {
      {"code without hyphen", Cloud::Data(201, StartData("ABCD1234", connect)), nullptr, "ABCD-1234"},
      {"code with hyphen", Cloud::Data(201, StartData("ABCD-1234", connect)), nullptr, "ABCD-1234"},
      {"charset content type", charset, nullptr, "ABCD-1234"},
      {"website origin page", Cloud::Data(201, StartData("ABCD1234", "https://cloud.test/c")), nullptr, "ABCD-1234"},
      {"seven characters", Cloud::Data(201, StartData("ABCD123", connect)), &ErrActivationUnavailable},
      {"lower case", Cloud::Data(201, StartData("abcd1234", connect)), &ErrActivationUnavailable},
      {"two hyphens", Cloud::Data(201, StartData("AB-CD-1234", connect)), &ErrActivationUnavailable},
      {"code in page", Cloud::Data(201, StartData("ABCD1234", "https://cloud.test/connect/ab-cd-1234")), &ErrActivationUnavailable},
      {"query", Cloud::Data(201, StartData("ABCD1234", connect + "?x=1")), &ErrActivationUnavailable},
      {"other host", Cloud::Data(201, StartData("ABCD1234", "https://evil.test/connect")), &ErrActivationUnavailable},
      {"plain http page", Cloud::Data(201, StartData("ABCD1234", "http://cloud.test/connect")), &ErrActivationUnavailable},
      {"bad expiry", Cloud::Data(201, StartData("ABCD1234", connect, "tomorrow")), &ErrActivationUnavailable},
      {"bad pairing id", Cloud::Data(201, StartData("ABCD1234", connect, "2026-12-17T10:00:00Z", "a/b")), &ErrActivationUnavailable},
      {"status 200", Cloud::Data(200, StartData("ABCD1234", connect)), &ErrActivationUnavailable},
      {"text/plain", text_plain, &ErrActivationUnavailable},
      {"8193 bytes", big, &ErrActivationUnavailable},
      {"redirect", redirect, &ErrActivationUnavailable},
      {"error answer", Cloud::Error(503, "UNAVAILABLE"), &ErrActivationUnavailable},
  };
  // One client serves all cases, so a refused answer must not affect the next call.
  HTTPPairingClient client = Client();
  for (const auto& c : cases) {
    cloud.Script("POST /api/connector/pairings", c.answer);
    // Declared inside the loop so that a code from an earlier success cannot satisfy a later case.
    PairingStart got;
    EXPECT_EQ(Name(KindOf([&] { got = client.StartPairing(core::Context()); })), Name(c.kind))
        << c.name;
    if (c.kind == nullptr) {
      EXPECT_EQ(got.UserCode, c.user_code) << c.name;
    }
  }
  // The redirect was not followed.
  EXPECT_TRUE(cloud.Calls("GET /elsewhere").empty());
}

TEST_F(PairingClientTest, PollAnswers) {
  // This start was not issued by the fake; the scripted answers make that irrelevant. Its id would
  // fail ValidPairingID because of the slash, yet the poll sends it, which lets the last check see
  // the escaping.
  PairingStart start{"pair/1", kDevice, "ABCD-1234", "https://cloud.test/connect", {}};
  // Applies one change to a valid activation, so a refusal can only come from the changed field.
  // Bad values are refused, not repaired: a seven-digit tax id, a space after the tunnel token or
  // a display name of blanks makes the whole activation unavailable.
  auto connected = [](const std::function<void(Cloud::Activation&)>& change) {
    Cloud::Activation a = Cloud::Activation::Sample();
    change(a);
    return Cloud::Data(200, a.DataJSON());
  };
  Cloud::Answer no_body{410, "", "", {}};
  // The status is judged first. Under 410 the error code picks rejected or consumed, and another
  // code or no body at all means expired; 403 and 404 mean invalid, and 500 is unavailable. Under
  // 200 the state decides and must be a known string, so 7, DONE and null data are unavailable.
  // CONNECTED without the activation's fields is unavailable too.
  const std::pair<Cloud::Answer, const core::ErrorKind*> cases[] = {
      {Cloud::Error(410, "PAIRING_REJECTED"), &ErrPairingRejected},
      {Cloud::Error(410, "PAIRING_CONSUMED"), &ErrPairingConsumed},
      {Cloud::Error(410, "SOMETHING_ELSE"), &ErrPairingExpired},
      {no_body, &ErrPairingExpired},
      {Cloud::Error(404, "NOT_FOUND"), &ErrPairingInvalid},
      {Cloud::Error(403, ""), &ErrPairingInvalid},
      {Cloud::Error(500, "BOOM"), &ErrActivationUnavailable},
      {Cloud::Data(200, R"({"state":"PENDING"})"), &ErrPairingPending},
      {Cloud::Data(200, R"({"state":7})"), &ErrActivationUnavailable},
      {Cloud::Data(200, R"({"state":"DONE"})"), &ErrActivationUnavailable},
      {Cloud::Data(200, "null"), &ErrActivationUnavailable},
      {connected([](auto&) {}), nullptr},
      {connected([](auto& a) { a.tax_id = ""; }), nullptr},
      {connected([](auto& a) {
         // Upper-case hex digits still name the same UUID, so this activation is accepted.
         for (auto& ch : a.organization_id) ch = char(std::toupper(ch));
       }), nullptr},
      {connected([](auto& a) { std::erase(a.installation_id, '-'); }), &ErrActivationUnavailable},
      {connected([](auto& a) { a.installation_id = "00000000-0000-0000-0000-000000000000"; }), &ErrActivationUnavailable},
      {connected([](auto& a) { a.tax_id = "1234567"; }), &ErrActivationUnavailable},
      {connected([](auto& a) { a.tunnel_token += " "; }), &ErrActivationUnavailable},
      {connected([](auto& a) { a.organization_name = ""; }), &ErrActivationUnavailable},
      {connected([](auto& a) { a.product = "QUOTATION"; }), &ErrActivationUnavailable},
      {connected([](auto& a) { a.hostname = "www.orvaling.cloud"; }), &ErrActivationUnavailable},
      {connected([](auto& a) { a.installation_credential = "ovx_" + std::string(43, 'c'); }), &ErrActivationUnavailable},
      {connected([](auto& a) { a.subject = "other:1"; }), &ErrActivationUnavailable},
      {connected([](auto& a) { a.display_name = "  "; }), &ErrActivationUnavailable},
      {Cloud::Data(200, R"({"state":"CONNECTED"})"), &ErrActivationUnavailable},
  };
  HTTPPairingClient client = Client();
  int i = 0;
  for (const auto& [answer, kind] : cases) {
    cloud.Script("GET /api/connector/pairings/{id}", answer);
    EXPECT_EQ(Name(KindOf([&] { client.PollPairing(core::Context(), start); })), Name(kind))
        << "case " << i++ << ": " << answer.body;
  }
  // The pairing id travels as one escaped segment.
  EXPECT_EQ(cloud.Calls().back().target, "/api/connector/pairings/pair%2F1");
}

TEST_F(PairingClientTest, ActivationCheckAnswers) {
  // The disabled code counts under status 200 as well as under 403, so both answers must give the
  // same kind.
  Cloud::Answer disabled_ok = Cloud::Error(200, "INSTALLATION_DISABLED");
  // Without the disabled code, 403 and 404 mean that the credential was rejected. A known state is
  // accepted only under status 200: ACTIVE under 201 is unavailable, as are an unknown state and a
  // redirect.
  const std::pair<Cloud::Answer, const core::ErrorKind*> cases[] = {
      {Cloud::Data(200, R"({"state":"AWAITING_CONNECTION"})"), nullptr},
      {Cloud::Error(403, "INSTALLATION_DISABLED"), &ErrInstallationDisabled},
      {disabled_ok, &ErrInstallationDisabled},
      {Cloud::Error(403, "FORBIDDEN"), &ErrInstallationCredentialRejected},
      {Cloud::Error(404, ""), &ErrInstallationCredentialRejected},
      {Cloud::Data(200, R"({"state":"SLEEPING"})"), &ErrActivationUnavailable},
      {Cloud::Data(201, R"({"state":"ACTIVE"})"), &ErrActivationUnavailable},
      {Cloud::Answer{307, "", "", {{"Location", "/x"}}}, &ErrActivationUnavailable},
  };
  HTTPPairingClient client = Client();
  // No pairing created this installation; each case scripts the answer, so the fake need not know
  // the id.
  const std::string id = "0b7c6a47-3c0e-4b39-9d43-2b2f7d1c0a11";
  for (const auto& [answer, kind] : cases) {
    cloud.Script("POST /api/connector/installations/{id}/activation-check", answer);
    EXPECT_EQ(Name(KindOf([&] { client.CheckActivation(core::Context(), id, kCredential); })),
              Name(kind))
        << answer.status << " " << answer.body;
  }
  // The id and the credential are the same in every case, so the last call can speak for all of
  // them.
  Cloud::Call last = cloud.Calls().back();
  EXPECT_EQ(last.path, "/api/connector/installations/" + id + "/activation-check");
  EXPECT_EQ(last.body, "");
}

TEST(ParseDFormatUUIDTest, Forms) {
  // Upper-case input is accepted and printed in lower case, so both spellings yield one value.
  EXPECT_EQ(ParseDFormatUUID("0B7C6A47-3C0E-4B39-9D43-2B2F7D1C0A11").String(),
            "0b7c6a47-3c0e-4b39-9d43-2b2f7d1c0a11");
  // Forms that lenient UUID parsers take, such as 32 digits without hyphens or the braced form,
  // are refused. The nil UUID has the right shape but is refused for its value.
  for (std::string bad : {"0b7c6a473c0e4b399d432b2f7d1c0a11",
                          "{0b7c6a47-3c0e-4b39-9d43-2b2f7d1c0a11}",
                          "00000000-0000-0000-0000-000000000000", "", "not-a-uuid"}) {
    try {
      ParseDFormatUUID(bad);
      ADD_FAILURE() << bad;
    } catch (const core::Error& e) {
      EXPECT_TRUE(e.Is(ErrInvalidUUIDText)) << bad;
    }
  }
}

}  // namespace
}  // namespace companyconnection
