/*
 * Builds the checks that stand in front of the server's handlers: each wrapper either writes an
 * error and returns, or calls the handler it was given. The checks cover the loopback host and
 * origin, the source markers on disk, online routes and the signed-in user, and a root dispatcher
 * picks a handler by path. SourceMarkerReader turns three marker files into two flags, which the
 * local freeze gate and the public router both act on, the latter more strictly. The session step
 * needs an actor ID already in the request context, so whatever sets it has to run earlier.
 */
#include "cmd/bidhall/gates.h"

#include "internal/platform/core/actor.h"
#include "internal/platform/core/hostport.h"
#include "internal/platform/httpjson/httpjson.h"
#include "internal/transferquarantine/markers.h"

namespace bidhall {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a string shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The host with port of an Origin value, as a URL parser sees it; nullopt
// when the value does not parse. A value without "//" has no host ("null").
std::optional<std::string> OriginHost(std::string_view origin) {
  for (unsigned char c : origin) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  size_t colon = origin.find(':');
  std::string_view rest = origin;
  if (colon != std::string_view::npos) {
    std::string_view scheme = origin.substr(0, colon);
    bool scheme_ok = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
        scheme_ok = false;
      }
    }
    if (scheme_ok) {
      rest = origin.substr(colon + 1);
    } else if (colon == 0) {
      return std::nullopt;  // "missing protocol scheme"
    }
  }
  if (!StartsWith(rest, "//")) return std::string();
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.find('%') != std::string_view::npos) {
    // Escapes are allowed only as zone identifiers inside brackets.
    if (authority.empty() || authority.front() != '[') return std::nullopt;
  }
  if (!authority.empty() && authority.front() == '[' &&
      authority.find(']') == std::string_view::npos) {
    return std::nullopt;
  }
  // A port must be digits.
  size_t close = authority.rfind(']');
  // A colon inside brackets belongs to an IPv6 address: in "[::1]" the last colon precedes the
  // bracket, so no port is checked.
  size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos &&
      (close == std::string_view::npos || port_colon > close)) {
    for (char c : authority.substr(port_colon + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
  }
  return std::string(authority);
}

// Any other method, OPTIONS included, counts as a write for both the Origin check and the freeze
// gate.
bool SafeMethod(const std::string& m) { return m == "GET" || m == "HEAD"; }

}  // namespace

httpserver::Handler LocalOnly(httpserver::Handler next) {
  return [next = std::move(next)](httpserver::Response& w, httpserver::Request& r) {
    std::string host_header = r.Header().Get("Host");
    // The port stays in host_header because the Origin comparison below needs it; only the
    // loopback test uses the name alone.
    if (host_header.empty()) host_header = r.Host();
    std::string host = core::HostWithoutPort(host_header);
    if (host != "127.0.0.1" && host != "localhost") {
      httpjson::WriteError(w, 403, "FORBIDDEN_HOST");
      return;
    }
    if (!SafeMethod(r.Method())) {
      std::string origin = r.Header().Get("Origin");
      if (!origin.empty()) {
        auto origin_host = OriginHost(origin);
        if (!origin_host || *origin_host != host_header) {
          httpjson::WriteError(w, 403, "FORBIDDEN_ORIGIN");
          return;
        }
      }
    }
    next(w, r);
  };
}

SourceMarkerReader::SourceMarkerReader(const std::string& data_dir) {
  try {
    frozen_ = transferquarantine::MarkerPath(data_dir, transferquarantine::kFrozenSuffix);
    retired_ = transferquarantine::MarkerPath(data_dir, transferquarantine::kRetiredSuffix);
    binding_ = transferquarantine::MarkerPath(data_dir, transferquarantine::kBindingSuffix);
  } catch (const core::Error&) {
    // The failure is kept as a flag instead of thrown, so the gate is still built and Read reports
    // everything as blocked.
    path_failed_ = true;
  }
}

SourceMarkers SourceMarkerReader::Read() const {
  // A marker that cannot even be located counts as unreadable.
  if (path_failed_) return {true, true};
  auto frozen = transferquarantine::ReadMarker(frozen_, transferquarantine::kFrozenContent);
  auto retired = transferquarantine::ReadMarker(retired_, transferquarantine::kRetiredContent);
  auto bound = transferquarantine::SourceBindingPresentAt(binding_);
  SourceMarkers m;
  bool failed = frozen.error || retired.error || bound.error;
  m.any = frozen.present || retired.present || bound.present || failed;
  // A retired marker lifts the block of a binding but not that of a frozen marker. Bound and
  // retired together give any = true and writes_blocked = false: writes pass while online routes
  // stay refused. A read error sets both flags.
  m.writes_blocked = frozen.present || (bound.present && !retired.present) || failed;
  return m;
}

// Both gates share this list, so a new online route belongs here. Only the update check depends on
// the method; the other routes match for reads too.
bool IsOnlineRoute(const httpserver::Request& r) {
  const std::string& path = r.Path();
  return path == "/api/v1/company-connection/pairings" ||
         (r.Method() == "POST" && path == "/api/v1/software-update/check") ||
         StartsWith(path, "/api/v1/b2b-gateway") ||
         (StartsWith(path, "/api/v1/rfq/issued/") && EndsWith(path, "/gateway"));
}

httpserver::Handler SourceFreezeGate(std::string data_dir, httpserver::Handler next) {
  return [markers = SourceMarkerReader(data_dir), next = std::move(next)](
             httpserver::Response& w, httpserver::Request& r) {
    // Only an API write or an online route can be refused; for anything
    // else the markers cannot change the answer, so they are not read.
    bool api_write = StartsWith(r.Path(), "/api/") && !SafeMethod(r.Method());
    bool online = IsOnlineRoute(r);
    if (api_write || online) {
      // Read on each such request, so a marker that appears or goes takes effect without a
      // restart.
      SourceMarkers m = markers.Read();
      if (m.any && ((m.writes_blocked && api_write) || online)) {
        httpjson::WriteError(w, 409, "SOURCE_FROZEN");
        return;
      }
    }
    next(w, r);
  };
}

httpserver::Handler OnlineRouteGate(bool online_blocked, httpserver::Handler next) {
  // The flag is fixed when the chain is built; with nothing blocked, no wrapper is added at all.
  if (!online_blocked) return next;
  return [next = std::move(next)](httpserver::Response& w, httpserver::Request& r) {
    if (IsOnlineRoute(r)) {
      httpjson::WriteError(w, 409, "TRANSFER_PENDING");
      return;
    }
    next(w, r);
  };
}

httpserver::Handler WithSessionActor(ActorLookup lookup, httpserver::Handler next) {
  return [lookup = std::move(lookup), next = std::move(next)](
             httpserver::Response& w, httpserver::Request& r) {
    auto id = core::ActorID(r.Context());
    if (!id) {
      httpjson::WriteError(w, 401, "UNAUTHENTICATED");
      return;
    }
    std::string name;
    try {
      name = lookup.display_name(r.Context(), *id);
    } catch (const core::Error& e) {
      // Without an `unauthenticated` kind to compare with, every lookup error becomes a 500.
      if (lookup.unauthenticated != nullptr && e.Is(*lookup.unauthenticated)) {
        httpjson::WriteError(w, 401, "UNAUTHENTICATED");
      } else {
        httpjson::WriteError(w, 500, "INTERNAL_ERROR");
      }
      return;
    } catch (const std::exception&) {
      httpjson::WriteError(w, 500, "INTERNAL_ERROR");
      return;
    }
    r.SetContext(httpjson::WithActor(r.Context(), name));
    // Called outside the try block, so an exception from the handler itself is not turned into a
    // lookup failure here.
    next(w, r);
  };
}

httpserver::Handler NewRootHandler(httpserver::Handler local_auth,
                                   httpserver::Handler protected_api,
                                   httpserver::Handler health,
                                   httpserver::Handler application) {
  return [=](httpserver::Response& w, httpserver::Request& r) {
    const std::string& path = r.Path();
    // This test must precede the "/api/" one, which would also match and send sign-in requests to
    // the protected handler.
    if (StartsWith(path, "/api/auth/")) {
      local_auth(w, r);
    } else if (StartsWith(path, "/api/")) {
      protected_api(w, r);
    } else if (StartsWith(path, "/health/")) {
      health(w, r);
    } else {
      application(w, r);
    }
  };
}

void SourceFreezePublicRouter::ServePublicHTTP(
    httpserver::Response& w, httpserver::Request& r,
    const companyconnection::PublicOriginState& state) const {
  // Unlike the local gate, this looks at neither path nor method, so a retired marker alone is
  // enough to refuse a plain read.
  if (markers_.Read().any) {
    httpjson::WriteError(w, 409, "SOURCE_FROZEN");
    return;
  }
  // next_ is held by reference, so the wrapped router must outlive this one.
  next_.ServePublicHTTP(w, r, state);
}

}  // namespace bidhall
