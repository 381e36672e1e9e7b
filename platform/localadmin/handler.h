// The local administrator's routes under "/api/auth/" (status, first-run
// setup, login, password change, terms acceptance, logout) and the two guards
// it lends to the protected chain of the local listener.
#pragma once

#include <functional>
#include <string>

#include <string_view>
#include <vector>

#include "internal/platform/httpjson/area.h"
#include "internal/platform/httpserver/handler.h"
#include "internal/platform/httpserver/router.h"
#include "platform/localadmin/limiter.h"
#include "platform/localadmin/session.h"
#include "platform/localadmin/store.h"

namespace localadmin {

// Request bodies of the routes are read up to this size.
inline constexpr size_t kMaxBodyBytes = 4096;

class Handler {
 public:
  // The company connector's cloud state ("ACTIVE", "AWAITING_CONNECTION" or
  // empty).
  using CloudStateReader = std::function<std::string()>;

  // All three are shared with the caller and must outlive the handler.
  Handler(LocalAdminStore& store, const SessionManager& sessions,
          FailureLimiter& limiter, CloudStateReader cloud_state = nullptr);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // "METHOD /api/auth/..." of every route the handler serves.
  static std::vector<std::string> Patterns();

  // Sets the cloud state reader (until the company connector exists there
  // is none, and the status answers a null cloud state).
  void WithCloudState(CloudStateReader read) { cloud_state_ = std::move(read); }

  // Serves every request whose path begins "/api/auth/".
  void ServeHTTP(httpserver::Response& w, httpserver::Request& r) const;
  // The same as a handler value (the Handler must outlive it).
  httpserver::Handler AsHandler() const;
  // Mounts the handler at "/api/auth/" (every method).
  void Register(httpserver::Router& router) const;

  // Local session guard: loopback, session, CSRF on state changes; puts the
  // administrator's id into the request context as the acting user id.
  httpserver::Handler Middleware(httpserver::Handler next) const;
  // Terms guard; runs inside Middleware.
  httpserver::Handler TermsMiddleware(httpserver::Handler next) const;

 private:
  struct Route {
    std::string_view method;
    std::string_view path;  // below "/api/auth/"
    httpjson::Reply (Handler::*serve)(httpjson::Call&) const;
  };
  static const std::vector<Route>& Routes();

  httpjson::Reply Status(httpjson::Call& c) const;
  httpjson::Reply Setup(httpjson::Call& c) const;
  httpjson::Reply Login(httpjson::Call& c) const;
  httpjson::Reply ChangePassword(httpjson::Call& c) const;
  httpjson::Reply AcceptTerms(httpjson::Call& c) const;
  httpjson::Reply Logout(httpjson::Call& c) const;
  // Issues the session cookie and answers 204.
  httpjson::Reply SignedInAs(const Principal& p) const;

  LocalAdminStore& store_;
  const SessionManager& sessions_;
  FailureLimiter& limiter_;
  CloudStateReader cloud_state_;
  // Code-only errors; unexpected failures are logged as "localadmin: <cause>".
  httpjson::Area area_;
};

// The local request check: the connection comes from 127.0.0.1 (or its
// IPv4-mapped IPv6 form) and the Host, without its port, is "127.0.0.1" or
// "localhost" in any letter case.
bool IsLocalRequest(const httpserver::Request& r);

}  // namespace localadmin
