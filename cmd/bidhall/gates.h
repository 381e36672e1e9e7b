// The server's own gates of the local chain and the public source-freeze wrap.
#pragma once

#include <optional>
#include <string>

#include "internal/platform/core/uuid.h"
#include "internal/platform/httpserver/handler.h"
#include "platform/companyconnection/public_origin.h"

namespace bidhall {

// Reads the current user's display name for the acting-user step. Throws
// core::Error; an error of kind `unauthenticated` means unknown or inactive.
struct ActorLookup {
  std::function<std::string(const core::Context&, const core::Uuid&)> display_name;
  const core::ErrorKind* unauthenticated = nullptr;
};

// The loopback check: Host must be 127.0.0.1 or localhost; an unsafe method's
// Origin must name the same host and port.
httpserver::Handler LocalOnly(httpserver::Handler next);

// Refuses writes under "/api/" while the source is frozen, bound or its
// markers cannot be read, and online routes while any source marker is there.
httpserver::Handler SourceFreezeGate(std::string data_dir, httpserver::Handler next);

// Present only while online features are blocked: online routes answer 409.
httpserver::Handler OnlineRouteGate(bool online_blocked, httpserver::Handler next);

// Puts the signed-in user's display name into the request context.
httpserver::Handler WithSessionActor(ActorLookup lookup, httpserver::Handler next);

// Dispatch by path prefix.
httpserver::Handler NewRootHandler(httpserver::Handler local_auth,
                                   httpserver::Handler protected_api,
                                   httpserver::Handler health,
                                   httpserver::Handler application);

bool IsOnlineRoute(const httpserver::Request& r);

// What every source-freeze check reads: any marker present or unreadable,
// and whether writes are blocked.
struct SourceMarkers {
  bool any = false;
  bool writes_blocked = false;
};

// Reads the three source markers. Their paths are formed once: the data
// folder's absolute path does not change while the server runs.
class SourceMarkerReader {
 public:
  explicit SourceMarkerReader(const std::string& data_dir);
  SourceMarkers Read() const;

 private:
  bool path_failed_ = false;  // an empty folder, or one that cannot be made absolute
  std::string frozen_, retired_, binding_;
};

// What the loopback public origin calls for every request from the tunnel:
// while any source marker is present or unreadable everything answers 409
// "SOURCE_FROZEN", health included; otherwise the public router serves it.
class SourceFreezePublicRouter final : public companyconnection::PublicOriginRouter {
 public:
  SourceFreezePublicRouter(const std::string& data_dir,
                           const companyconnection::PublicOriginRouter& next)
      : markers_(data_dir), next_(next) {}
  void ServePublicHTTP(httpserver::Response& w, httpserver::Request& r,
                       const companyconnection::PublicOriginState& state) const override;

 private:
  SourceMarkerReader markers_;
  const companyconnection::PublicOriginRouter& next_;
};

}  // namespace bidhall
