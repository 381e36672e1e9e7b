// The API guide lists every route the local listener registers, and no other.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "cmd/bidhall/routes.h"
#include "internal/rfqproduct/rfqproduct.h"

namespace bidhall {
namespace {

// "### METHOD /path" headings of the guide, and "### /path" for a route that
// takes every method and answers the others itself.
std::set<std::string> GuideRoutes(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("### ")) continue;
    std::string route = line.substr(4);
    size_t space = route.find(' ');
    // A bare path counts only if nothing follows it, so a heading such as "/api/x notes" is left
    // out.
    bool any_method = route.starts_with('/') && space == std::string::npos;
    // "GET /api/x" passes: the space is at 3, a slash follows and no second space comes after.
    // "Error codes" fails, as no slash follows its space, so ordinary headings are ignored.
    bool with_method = space != std::string::npos && route.size() > space + 1 &&
                       route[space + 1] == '/' && route.find(' ', space + 1) == std::string::npos;
    if (any_method || with_method) out.insert(route);
  }
  return out;
}

std::string Lines(const std::set<std::string>& routes) {
  std::string out;
  for (const std::string& r : routes) out += "  ### " + r + "\n";
  return out;
}

TEST(ApiGuideTest, ListsEveryRegisteredRoute) {
  const std::string path = std::string(BH_SOURCE_DIR) + "/docs/api.md";
  std::ifstream file(path);
  ASSERT_TRUE(file) << "cannot read " << path;
  std::stringstream text;
  text << file.rdbuf();
  std::set<std::string> guide = GuideRoutes(text.str());

  // Done before the patterns are read, in the same order as a server start in the benches.
  rfqproduct::Configure();
  std::set<std::string> served;
  // Patterns are compared as plain text, so a heading must match method, path and parameter
  // spelling exactly.
  for (const std::string& p : LocalRoutePatterns()) served.insert(p);

  // Both directions are collected in full before the checks, so one failing run names every route
  // to add or remove.
  std::set<std::string> missing, stale;
  for (const std::string& r : served) {
    if (!guide.contains(r)) missing.insert(r);
  }
  for (const std::string& r : guide) {
    if (!served.contains(r)) stale.insert(r);
  }
  EXPECT_TRUE(missing.empty()) << "routes missing from docs/api.md; add a section for each:\n"
                               << Lines(missing);
  EXPECT_TRUE(stale.empty()) << "docs/api.md describes routes the server does not register:\n"
                             << Lines(stale);
}

}  // namespace
}  // namespace bidhall
