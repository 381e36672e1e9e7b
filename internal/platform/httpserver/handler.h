// Handlers and middleware: a handler answers one request; a middleware wraps
// a handler in another.
#pragma once

#include <functional>
#include <initializer_list>

#include "internal/platform/httpserver/request.h"
#include "internal/platform/httpserver/response.h"

namespace httpserver {

using Handler = std::function<void(Response& w, Request& r)>;
using Middleware = std::function<Handler(Handler next)>;

// Wraps `h` so that the first middleware listed is the outermost.
inline Handler Chain(Handler h, std::initializer_list<Middleware> outer_first) {
  for (auto it = std::rbegin(outer_first); it != std::rend(outer_first); ++it) {
    h = (*it)(std::move(h));
  }
  return h;
}

}  // namespace httpserver
