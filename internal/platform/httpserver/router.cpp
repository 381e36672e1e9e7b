/*
 * Keeps a list of parsed route patterns and sends each request to the handler of the most specific
 * one that fits. Handle parses a pattern into segments and refuses one that equals an earlier
 * route. A request goes through Find, which tries every route against the split path, ranks those
 * that fit by path and then by method, and gathers the methods seen on the way for a 405 answer.
 * Matching works on the raw path, split at "/" before decoding, so "/a%2Fb" is one segment with
 * the text "a/b".
 */
#include "internal/platform/httpserver/router.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

namespace httpserver {

namespace {

// ComparePaths subtracts these numbers, so their order is the precedence: a literal beats a
// wildcard, which beats a rest.
enum class SegKind { kLiteral = 0, kWildcard = 1, kRest = 2 };

struct Segment {
  SegKind kind;
  std::string text;  // decoded literal, or the wildcard's name
};

// "/a/" holds the segment "a" with subtree set, "/a/{$}" holds "a" and an empty literal without
// it, and "/a/{x...}" holds "a" and a rest segment with it.
struct Route {
  std::string pattern;
  std::string method;  // empty: any method
  std::vector<Segment> segments;
  bool subtree = false;  // ends in "/" (or "{name...}")
  Handler handler;
};

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> SplitPath(std::string_view raw_path) {
  // The pieces are views into raw_path, whose text must outlive them. A path that does not begin
  // with "/" gives no pieces.
  std::vector<std::string_view> out;
  if (raw_path.empty() || raw_path.front() != '/') return out;
  raw_path.remove_prefix(1);
  while (true) {
    size_t slash = raw_path.find('/');
    out.push_back(raw_path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    raw_path.remove_prefix(slash + 1);
  }
  return out;
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return !std::isdigit(static_cast<unsigned char>(name.front()));
}

Route ParsePattern(std::string_view pattern) {
  Route route;
  route.pattern = std::string(pattern);
  std::string_view rest = pattern;
  size_t blank = rest.find(' ');
  if (blank != std::string_view::npos) {
    route.method = std::string(rest.substr(0, blank));
    rest = rest.substr(blank + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (route.method.empty()) throw core::Error(fmt::format("bad route pattern {:?}", pattern));
  }
  if (rest.empty() || rest.front() != '/') {
    throw core::Error(fmt::format("bad route pattern {:?}: path must begin with /", pattern));
  }
  auto parts = SplitPath(rest);
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    bool last = i + 1 == parts.size();
    // The empty piece after a final "/" becomes the subtree flag, not a segment. So "/" has no
    // segments and fits any path that begins with "/".
    if (last && p.empty()) {
      route.subtree = true;
      break;
    }
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      std::string_view name = p.substr(1, p.size() - 2);
      if (name == "$") {
        if (!last) throw core::Error(fmt::format("bad route pattern {:?}: {{$}} not at end", pattern));
        // An empty literal matches the empty last piece of "/a/" and nothing longer, which ties
        // the pattern to that exact path.
        route.segments.push_back({SegKind::kLiteral, ""});
        break;
      }
      bool multi = name.size() > 3 && name.ends_with("...");
      if (multi) name.remove_suffix(3);
      if (!ValidName(name) || (multi && !last)) {
        throw core::Error(fmt::format("bad route pattern {:?}: bad wildcard", pattern));
      }
      // SetPathValue replaces a value of the same name, so of two equal names only the last would
      // reach the handler.
      for (const auto& s : route.segments) {
        if (s.kind != SegKind::kLiteral && s.text == name) {
          throw core::Error(fmt::format("bad route pattern {:?}: duplicate wildcard", pattern));
        }
      }
      route.segments.push_back({multi ? SegKind::kRest : SegKind::kWildcard, std::string(name)});
      if (multi) route.subtree = true;
      continue;
    }
    if (p.find('{') != std::string_view::npos || p.find('}') != std::string_view::npos) {
      throw core::Error(fmt::format("bad route pattern {:?}: bad wildcard", pattern));
    }
    // Literals are decoded like the request's segments, so the two compare equal however either
    // was escaped.
    route.segments.push_back({SegKind::kLiteral, PathUnescape(p)});
  }
  return route;
}

struct Match {
  // Points into State::routes, so it holds only until Handle adds a route, which may move the
  // vector's elements.
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> values;
};

// The segments of one request path, each decoded once, when a route first
// looks at it: a bad escape fails only where one is looked at.
class Segments {
 public:
  explicit Segments(std::string_view raw_path) : raw_(SplitPath(raw_path)) {
    decoded_.resize(raw_.size());
  }
  size_t size() const { return raw_.size(); }
  const std::string& operator[](size_t i) {
    // The returned reference stays good while the object lives, as decoded_ gets its full size in
    // the constructor.
    if (!decoded_[i]) decoded_[i] = PathUnescape(raw_[i]);
    return *decoded_[i];
  }

 private:
  std::vector<std::string_view> raw_;
  std::vector<std::optional<std::string>> decoded_;
};

// Matches the path part of a route; fills the wildcard values.
bool MatchPath(const Route& route, Segments& segs,
               std::vector<std::pair<std::string, std::string>>* values) {
  size_t n = route.segments.size();
  for (size_t i = 0; i < n; ++i) {
    const Segment& s = route.segments[i];
    if (s.kind == SegKind::kRest) {
      // "/a/{x...}" takes "b/c" from "/a/b/c" and the empty text from "/a/", but does not fit
      // "/a", which has no piece at this index.
      if (segs.size() <= i) return false;
      std::string restv;
      for (size_t j = i; j < segs.size(); ++j) {
        if (j > i) restv.push_back('/');
        restv += segs[j];
      }
      if (values) values->emplace_back(s.text, std::move(restv));
      return true;
    }
    if (i >= segs.size()) return false;
    const std::string& decoded = segs[i];
    if (s.kind == SegKind::kLiteral) {
      if (decoded != s.text) return false;
    } else {
      if (decoded.empty()) return false;
      if (values) values->emplace_back(s.text, decoded);
    }
  }
  // The path needs at least one piece beyond the segments: "/a/" splits into two and fits the
  // pattern "/a/", while "/a" has one and does not.
  if (route.subtree) return segs.size() > n;
  return segs.size() == n;
}

// Negative when a is more specific than b.
int ComparePaths(const Route& a, const Route& b) {
  // Kinds are enough here: both routes already fit the same path, so literals at the same index
  // have the same text.
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    int ka = int(a.segments[i].kind), kb = int(b.segments[i].kind);
    if (ka != kb) return ka - kb;
  }
  // Past the shared prefix: an exact end beats a subtree; a longer pattern
  // (more literal segments) beats a shorter subtree.
  auto rank = [](const Route& r, size_t i) {
    // "/a/b" against "/a/" shares one segment; the first still has one left and ranks 0, the
    // second ranks 3, so the longer pattern wins.
    if (i < r.segments.size()) return 0;
    return r.subtree ? 3 : 1;
  };
  return rank(a, n) - rank(b, n);
}

// Lower is better and negative rules the route out. For HEAD, a HEAD route comes first, then GET,
// then one without a method.
int MethodRank(const Route& r, std::string_view method) {
  if (r.method.empty()) return 2;
  if (r.method == method) return 0;
  if (method == "HEAD" && r.method == "GET") return 1;
  return -1;
}

}  // namespace

struct Router::State {
  std::vector<Route> routes;

  Match Find(std::string_view method, std::string_view raw_path, bool with_values,
             std::vector<std::string>* allowed) const {
    Match best;
    int best_mrank = 0;
    Segments segs(raw_path);
    std::set<std::string> methods;
    bool any_method = false;
    for (const Route& r : routes) {
      // Fresh for each route, since MatchPath may add values before it finds that a later segment
      // does not fit.
      std::vector<std::pair<std::string, std::string>> values;
      if (!MatchPath(r, segs, with_values ? &values : nullptr)) continue;
      if (r.method.empty()) {
        any_method = true;
      } else {
        methods.insert(r.method);
      }
      int mrank = MethodRank(r, method);
      if (mrank < 0) continue;
      if (best.route != nullptr) {
        int c = ComparePaths(r, *best.route);
        // The path decides before the method: GET on "/a/b" goes to a "/a/b" route without a
        // method rather than to "GET /a/". On a full tie the earlier route stays.
        if (c > 0 || (c == 0 && mrank >= best_mrank)) continue;
      }
      best.route = &r;
      best.values = std::move(values);
      best_mrank = mrank;
    }
    // A fitting route without a method takes every method, so no list is given then. HEAD is added
    // because GET routes serve it; the set keeps the names sorted and single.
    if (allowed && !any_method) {
      if (methods.count("GET")) methods.insert("HEAD");
      allowed->assign(methods.begin(), methods.end());
    }
    return best;
  }
};

Router::Router() : state_(std::make_shared<State>()) {}

void Router::Handle(std::string_view pattern, Handler handler) {
  Route route = ParsePattern(pattern);
  // Wildcard names do not count, so "/a/{x}" and "/a/{y}" conflict. The throw comes before the
  // push, which leaves the table as it was.
  for (const Route& r : state_->routes) {
    if (r.method == route.method && r.subtree == route.subtree &&
        r.segments.size() == route.segments.size() &&
        std::equal(r.segments.begin(), r.segments.end(), route.segments.begin(),
                   [](const Segment& a, const Segment& b) {
                     return a.kind == b.kind && (a.kind != SegKind::kLiteral || a.text == b.text);
                   })) {
      throw core::Error(fmt::format("route pattern {:?} conflicts with {:?}", pattern, r.pattern));
    }
  }
  route.handler = std::move(handler);
  state_->routes.push_back(std::move(route));
}

std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  out.reserve(state_->routes.size());
  for (const Route& r : state_->routes) out.push_back(r.pattern);
  return out;
}

void Router::operator()(Response& w, Request& r) const {
  std::vector<std::string> allowed;
  // The target "*" has no pieces, fits no route and so ends in the 404 below.
  Match m = state_->Find(r.Method(), r.RawPath(), true, &allowed);
  if (m.route != nullptr) {
    for (auto& [k, v] : m.values) r.SetPathValue(k, std::move(v));
    m.route->handler(w, r);
    return;
  }
  if (!allowed.empty()) {
    std::string allow;
    for (const auto& a : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += a;
    }
    w.Header().Set("Allow", allow);
    Error(w, "Method Not Allowed", 405);
    return;
  }
  Error(w, "404 page not found", 404);
}

bool Router::Matches(std::string_view method, std::string_view raw_path) const {
  try {
    return state_->Find(method, raw_path, false, nullptr).route != nullptr;
  } catch (const core::Error&) {
    return false;  // a malformed escape matches nothing
  }
}

std::vector<std::string> Router::AllowedMethods(std::string_view raw_path) const {
  std::vector<std::string> allowed;
  try {
    // The empty method is served only by routes without one, and the match is ignored; only the
    // list counts. An empty result means either that no route fits or that one takes every method.
    state_->Find("", raw_path, false, &allowed);
  } catch (const core::Error&) {
    allowed.clear();
  }
  return allowed;
}

}  // namespace httpserver
