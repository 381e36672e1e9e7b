/*
 * Tests the request layer against a scripted fake cloud and an in-memory secret store, and the
 * credential source on a migrated database. The request fixture holds the credentials the layer
 * reads, so a test can change them between calls and look at the headers of the next request.
 * Results are flattened into strings, which lets many answers be checked from one table.
 */
#include "platform/b2bgateway/requests.h"

#include <gtest/gtest.h>

#include "tests/dbtest/dbtest.h"
#include "tests/fakes/cloud.h"

namespace b2bgateway {
namespace {

using fakes::Cloud;

// The two credentials differ in prefix and in filler letter, so one sent in the other's header
// would fail the comparison. Each is 4 + 43 = 47 characters long.
const std::string kInstallation = "ovi_" + std::string(43, 'i');
const std::string kGateway = "ovg_" + std::string(43, 'g');

struct Delivery {
  std::string id;
  std::string state;
};

// Writes through a reference, so the target must outlive the call. The id is assigned before the
// state is read: an answer without "state" throws with out.id already filled, which is why tests
// look at the result only after success.
Decoder DeliveryDecoder(Delivery& out) {
  return [&out](const json::Value& data) {
    DataReader r(data);
    out.id = r.Text("deliveryId");
    out.state = r.Text("state");
  };
}

class RequestsTest : public ::testing::Test {
 protected:
  // The credential function reads the fixture's field at call time, not a copy, so clearing or
  // replacing the field affects the next request.
  RequestsTest()
      : requests(cloud.Origin(), secrets,
                 [this](const core::Context&) {
                   if (gateway_credential.empty()) throw core::Error(ErrNotEnabled);
                   return gateway_credential;
                 },
                 GatewayClientOptions(cloud.Transport())) {
    // Stored up front because Request needs an installation credential for every call, even one
    // without a bearer.
    secrets.Replace(ctx, companyconnection::EncodeConnectorSecret("tok", kInstallation));
  }

  // What the call threw: "" for success, the APIError's text, or the name of
  // the kind.
  std::string Outcome(const std::function<void()>& fn) {
    try {
      fn();
      return "";
    } catch (const core::Error& e) {
      // Checked before the kinds, because an APIError carries ErrAPI, which is not in the list
      // below. Text, status and code are joined, as in "b2b gateway 409
      // TAX_ID_TAKEN|409|TAX_ID_TAKEN", so all three are compared at once.
      if (const APIError* api = AsAPIError(e)) return e.Text() + "|" + std::to_string(api->Status()) + "|" + api->Code();
      // Returns the general text of the kind, not the error's own, so the tests do not depend on
      // the detailed reason. An unlisted kind shows up as "other: ".
      for (const core::ErrorKind* k : {&ErrUnexpectedPayload, &ErrNotEnabled,
                                       &companyconnection::ErrConnectorSecretUnavailable}) {
        if (e.Is(*k)) return std::string(k->Text());
      }
      return "other: " + e.Text();
    }
  }

  core::Context ctx;
  Cloud cloud;
  companyconnection::MemorySecretStore secrets;
  std::string gateway_credential = kGateway;
  Requests requests;
};

TEST_F(RequestsTest, Answers) {
  Cloud::Answer not_json{200, "text/html", "<html></html>", {}};
  Cloud::Answer bad_gateway{502, "text/plain", "bad gateway", {}};
  Cloud::Answer redirect{302, "", "", {{"Location", "https://cloud.test/elsewhere"}}};
  // 2 MiB of spaces, twice what Do reads of an answer.
  std::string padding(2 << 20, ' ');
  Cloud::Answer huge = Cloud::Data(200, R"({"deliveryId":"d1","state":"QUEUED"})" + padding);
  // The padding sits inside a string, so the cut at 1 MiB leaves that string open and the JSON
  // invalid. The answer is refused although its "data" came through complete before the cut.
  huge.body = R"({"data":{"deliveryId":"d1","state":"QUEUED"},"pad":")" + padding + "\"}";
  // An empty expectation means success: unknown members are ignored and 201 counts like 200. The
  // answers that follow have a success status but no usable data, and the last three, from 300 on,
  // must become an APIError with or without a code.
  const std::pair<Cloud::Answer, std::string> cases[] = {
      {Cloud::Data(200, R"({"deliveryId":"d1","state":"QUEUED","more":[1]})"), ""},
      {Cloud::Data(201, R"({"deliveryId":"d1","state":"QUEUED"})"), ""},
      {Cloud::Data(200, "{}"), "unexpected gateway response"},
      {Cloud::Data(200, "null"), "unexpected gateway response"},
      {Cloud::Data(200, R"({"deliveryId":"d1"})"), "unexpected gateway response"},
      {Cloud::Data(200, R"({"deliveryId":"","state":"QUEUED"})"), "unexpected gateway response"},
      {Cloud::Data(200, R"({"deliveryId":5,"state":"QUEUED"})"), "unexpected gateway response"},
      {Cloud::Data(200, "[]"), "unexpected gateway response"},
      {Cloud::Answer{200, "application/json", R"({"result":{}})", {}}, "unexpected gateway response"},
      {not_json, "unexpected gateway response"},
      {huge, "unexpected gateway response"},
      {Cloud::Error(409, "TAX_ID_TAKEN"), "b2b gateway 409 TAX_ID_TAKEN|409|TAX_ID_TAKEN"},
      {bad_gateway, "b2b gateway 502 |502|"},
      {redirect, "b2b gateway 302 |302|"},
  };
  for (const auto& [answer, want] : cases) {
    cloud.Script("POST /api/b2b/v1/documents", answer);
    // Fresh for each case, so values from an earlier success cannot satisfy the checks below.
    Delivery d;
    EXPECT_EQ(Outcome([&] {
                requests.Authorized(ctx, "POST", "/api/b2b/v1/documents", R"({"a":1})",
                                    DeliveryDecoder(d));
              }),
              want)
        << answer.status << " " << answer.body.substr(0, 80);
    if (want.empty()) {
      EXPECT_EQ(d.id, "d1");
      EXPECT_EQ(d.state, "QUEUED");
    }
  }
  // The 302 above named this path; no call to it shows that the redirect was not followed.
  EXPECT_TRUE(cloud.Calls("GET /elsewhere").empty());

  // Every case sends the same request, so looking at the last one is enough.
  Cloud::Call last = cloud.Calls().back();
  EXPECT_EQ(last.Header("X-Installation-Credential"), kInstallation);
  EXPECT_EQ(last.Header("Authorization"), "Bearer " + kGateway);
  EXPECT_EQ(last.Header("Content-Type"), "application/json");
  EXPECT_EQ(last.body, R"({"a":1})");
}

TEST_F(RequestsTest, WithoutOutputAnySuccessBodyIsAccepted) {
  // Plain text, an empty body and a null "data" all pass here, while text and null are refused
  // above when a decoder is given.
  for (Cloud::Answer answer : {Cloud::Answer{200, "text/plain", "ok", {}},
                               Cloud::Answer{204, "", "", {}}, Cloud::Data(202, "null")}) {
    cloud.Script("POST /api/b2b/v1/inbox/{id}/ack", answer);
    EXPECT_EQ(Outcome([&] { requests.Authorized(ctx, "POST", "/api/b2b/v1/inbox/d1/ack", std::nullopt); }), "");
  }
  Cloud::Call ack = cloud.Calls().back();
  // No input was passed, so neither a body nor a content type may be sent.
  EXPECT_EQ(ack.Header("Content-Type"), "");
  EXPECT_EQ(ack.body, "");
}

TEST_F(RequestsTest, CredentialsAndTheirOrder) {
  // The enrollment carries no bearer; every other call needs the gateway
  // credential before anything is sent.
  cloud.Script("POST /api/b2b/v1/enrollments", Cloud::Answer{202, "", "", {}});
  // The empty bearer makes Call leave out Authorization, while the installation credential still
  // goes along.
  EXPECT_EQ(Outcome([&] { requests.Call(ctx, "POST", "/api/b2b/v1/enrollments", "", "{}"); }), "");
  EXPECT_EQ(cloud.Calls().back().Header("Authorization"), "");
  EXPECT_EQ(cloud.Calls().back().Header("X-Installation-Credential"), kInstallation);

  // Takes both credentials away, so the error shows which one is asked for first. Authorized and
  // NewRequest stop at the gateway credential; Call with an empty bearer never asks for it and
  // fails on the installation credential instead.
  gateway_credential.clear();
  secrets.Replace(ctx, companyconnection::kIdleConnectorSecret);
  size_t sent = cloud.Calls().size();
  EXPECT_EQ(Outcome([&] { requests.Authorized(ctx, "GET", "/api/b2b/v1/inbox?limit=20", std::nullopt); }),
            "b2b gateway is not enabled");
  EXPECT_EQ(Outcome([&] { requests.NewRequest(ctx, "GET", "/api/b2b/v1/inbox/d1/ciphertext"); }),
            "b2b gateway is not enabled");
  EXPECT_EQ(Outcome([&] { requests.Call(ctx, "POST", "/api/b2b/v1/enrollments", "", "{}"); }),
            "connector secret unavailable");
  // An unchanged count proves that all three calls failed before sending anything.
  EXPECT_EQ(cloud.Calls().size(), sent);

  // Credentials are read anew for every request.
  gateway_credential = "ovg_" + std::string(43, 'n');
  std::string replaced = "ovi_" + std::string(43, 'r');
  secrets.Replace(ctx, companyconnection::EncodeConnectorSecret("tok", replaced));
  // Copies the credentials into its headers now, so a later replacement would not change this
  // request.
  httpclient::Request req = requests.NewRequest(ctx, "GET", "/api/b2b/v1/inbox/d1/ciphertext");
  // The 3 MiB body exceeds the 1 MiB limit of Do. It must arrive whole, since Send uses the larger
  // cap passed to it.
  cloud.Script("GET /api/b2b/v1/inbox/{id}/ciphertext",
               Cloud::Answer{200, "application/octet-stream", std::string(3 << 20, 'x'), {}});
  httpclient::Response raw = requests.Send(ctx, req, 26214464);
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body.size(), size_t(3) << 20);
  Cloud::Call got = cloud.Calls().back();
  EXPECT_EQ(got.target, "/api/b2b/v1/inbox/d1/ciphertext");
  EXPECT_EQ(got.Header("Authorization"), "Bearer " + gateway_credential);
  EXPECT_EQ(got.Header("X-Installation-Credential"), replaced);
}

class StateRowCredentialTest : public dbtest::MigratedSuite {
 protected:
  void Exec(const std::string& sql) {
    DbPool().WithConn(ctx_, [&](database::Conn& c) { c.Exec(sql); });
  }
  core::Context ctx_;
};

TEST_F(StateRowCredentialTest, OnlyAnActiveRowHasOne) {
  // One source serves all the steps below, so the changing results also show that the row is read
  // again on each call.
  CredentialSource credential = StateRowCredential(DbPool());
  Exec("TRUNCATE b2b_gateway_state");
  // Gives the credential itself on success, "not enabled" for ErrNotEnabled, and the error's text
  // for anything else.
  auto kind_of = [&] {
    try {
      return credential(ctx_);
    } catch (const core::Error& e) {
      return std::string(e.Is(ErrNotEnabled) ? "not enabled" : e.Text());
    }
  };
  EXPECT_EQ(kind_of(), "not enabled");
  // The row now exists, but the insert leaves out the credential column; an enrollment still
  // pending must look the same as no row.
  Exec("INSERT INTO b2b_gateway_state (installation_id, tax_id, encryption_private_key,"
       " signing_seed, enrollment_nonce, stage, created_at) VALUES ('x', '12345678',"
       " decode(repeat('00', 32), 'hex'), decode(repeat('00', 32), 'hex'), 'n', 'PENDING', now())");
  EXPECT_EQ(kind_of(), "not enabled");
  Exec("UPDATE b2b_gateway_state SET stage = 'ACTIVE', credential = '" + kGateway +
       "', enabled_at = now()");
  EXPECT_EQ(kind_of(), kGateway);
}

}  // namespace
}  // namespace b2bgateway
