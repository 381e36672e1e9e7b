// Route table: patterns "METHOD /path/{name}" matched segment by segment on
// the raw path, each segment decoded on its own, so an escaped "/" stays
// inside its segment. A GET pattern also answers HEAD; a pattern without a
// method answers every method. A pattern ending in "/" matches the whole
// subtree; "{name...}" as the last segment takes the rest of the path and
// "{$}" as the last segment matches only the trailing slash. Where several
// patterns match, the more specific one wins (a literal segment over a
// wildcard, a wildcard over a subtree, a method over none).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/httpserver/handler.h"

namespace httpserver {

class Router {
 public:
  Router();

  // Throws core::Error for a malformed pattern or one registered twice.
  void Handle(std::string_view pattern, Handler handler);

  // Serves the matching route; otherwise 405 "Method Not Allowed" with Allow
  // when only other methods match the path, else 404 "404 page not found".
  void operator()(Response& w, Request& r) const;

  // True when a route serves this method and raw path.
  bool Matches(std::string_view method, std::string_view raw_path) const;

  // The methods whose routes match the raw path, sorted, HEAD added with GET;
  // empty when any method is served or no route matches.
  std::vector<std::string> AllowedMethods(std::string_view raw_path) const;

  // Every registered pattern, in registration order.
  std::vector<std::string> Patterns() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace httpserver
