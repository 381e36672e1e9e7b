/*
 * Serves both routes through one wrapper that checks the actor, then the exact request, then calls
 * the connection, and last reads the gateway's stage. Thrown error kinds become status codes
 * through the table given to the area. The answer is written from copies of the two results, and
 * the cache header is set outside the wrapper so that refusals carry it too.
 */
#include "platform/companyconnection/handler.h"

#include <optional>

#include "internal/platform/core/actor.h"
#include "internal/platform/core/log.h"
#include "internal/platform/httpjson/area.h"

namespace companyconnection {
namespace {

const core::ErrorKind ErrUnauthenticated{"unauthenticated"};

constexpr std::string_view kStatusPath = "/api/v1/company-connection";
constexpr std::string_view kPairingsPath = "/api/v1/company-connection/pairings";

// Empty text means "no value" inside the program and is shown to clients as null, so that they
// need not tell the two apart.
void OptText(json::Writer& out, const std::string& s) {
  if (s.empty()) {
    out.Null();
  } else {
    out.String(s);
  }
}

void WriteAnswer(json::Writer& out, const Status& s, const std::optional<B2BStatus>& b2b) {
  out.BeginObject().Key("mode").String(s.Mode).Key("connectorState").String(s.ConnectorState);
  out.Key("hostname");
  OptText(out, s.Hostname);
  out.Key("lastErrorCode");
  OptText(out, s.LastErrorCode);
  out.Key("cloudState");
  OptText(out, s.CloudState);
  out.Key("pairing");
  if (s.Pairing) {
    const PairingPrompt& p = *s.Pairing;
    out.BeginObject().Key("userCode");
    OptText(out, p.UserCode);
    out.Key("verificationUrl").String(p.VerificationURL);
    out.Key("expiresAt").String(core::FormatRFC3339Nano(p.ExpiresAt));
    out.Key("applicationState");
    OptText(out, p.ApplicationState);
    out.Key("provisioningDelayed").Bool(p.ProvisioningDelayed).EndObject();
  } else {
    out.Null();
  }
  out.Key("b2b");
  if (b2b) {
    out.BeginObject().Key("stage").String(b2b->Stage).Key("stopReason");
    OptText(out, b2b->StopReason);
    out.EndObject();
  } else {
    out.Null();
  }
  out.EndObject();
}

}  // namespace

void Handler::Register(httpserver::Router& router) const {
  // A kind that is not listed here answers 500 with INTERNAL_ERROR.
  static const httpjson::ErrorCode kErrors[] = {
      {&ErrUnauthenticated, 401, "UNAUTHENTICATED"},
      {&ErrPairingInProgress, 409, "PAIRING_IN_PROGRESS"},
      {&ErrActivationUnavailable, 503, "PAIRING_UNAVAILABLE"},
      {&ErrConnectorStartFailed, 502, "CONNECTOR_START_FAILED"},
      {&core::ErrNotFound, 404, "NOT_FOUND"},
  };
  httpjson::Area area({"", kErrors, httpjson::ErrorStyle::kCodeOnly, "company connection"});
  // The acting user first, then only the exact method and path without a
  // query string (a HEAD passed on for the GET route answers 404).
  // The routes keep the connection and the reader, not the handler.
  auto route = [&](std::string_view method, std::string_view path, bool pair) {
    // The method and path views point at literals and constants, so they stay valid for as long as
    // the route does. The reader is copied, the connection is only referenced.
    httpserver::Handler h = area.Wrap([&connection = connection_, b2b_read = b2b_, method, path,
                                       pair](httpjson::Call& c) {
      if (!core::ActorID(c.Context())) throw core::Error(ErrUnauthenticated);
      const httpserver::Request& r = c.Req();
      // The raw target is searched because even an empty query, as in
      // "/api/v1/company-connection?", must be refused.
      if (r.Method() != method || r.Target().find('?') != std::string::npos ||
          r.Path() != path) {
        throw core::Error(core::ErrNotFound);
      }
      // When this throws, the gateway is not read and the error alone is answered.
      Status status = pair ? connection.StartPairing(c.Context()) : connection.Status();
      std::optional<B2BStatus> b2b;
      if (b2b_read) {
        try {
          b2b = b2b_read(c.Context());
        } catch (const std::exception& e) {
          core::Logf("company connection: read B2B status: {}", e.what());
        }
      }
      return httpjson::Reply::Data(200, [status, b2b](json::Writer& out) {
        WriteAnswer(out, status, b2b);
      });
    });
    return [h = std::move(h)](httpserver::Response& w, httpserver::Request& r) {
      w.Header().Set("Cache-Control", "no-store");
      h(w, r);
    };
  };
  router.Handle("GET " + std::string(kStatusPath), route("GET", kStatusPath, false));
  router.Handle("POST " + std::string(kPairingsPath), route("POST", kPairingsPath, true));
}

}  // namespace companyconnection
