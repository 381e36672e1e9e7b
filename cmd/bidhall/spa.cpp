/*
 * Serves the files of the web folder; a path with no file there gets index.html, so that the page
 * can handle its own routes.
 */
#include "cmd/bidhall/routes.h"
#include "internal/platform/httpserver/static.h"

namespace bidhall {

httpserver::Handler Spa(std::string web_dir) {
  std::filesystem::path root(web_dir);
  auto files = httpserver::FileServer(root);
  return [root, files](httpserver::Response& w, httpserver::Request& r) {
    if (!httpserver::ExistsInRoot(root, r.Path())) {
      httpserver::ServeFile(w, r, root / "index.html");
      return;
    }
    files(w, r);
  };
}

}  // namespace bidhall
