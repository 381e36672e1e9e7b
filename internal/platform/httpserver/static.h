// Static files: one file, or a folder tree, with content types by extension,
// Last-Modified and If-Modified-Since, and single byte ranges.
#pragma once

#include <filesystem>
#include <string_view>

#include "internal/platform/httpserver/handler.h"

namespace httpserver {

// Serves the file (a folder by its "index.html", or a listing). A request
// path with a ".." segment answers 400 "invalid URL path"; a missing file 404
// "404 page not found"; an unreadable one 403 "403 Forbidden".
void ServeFile(Response& w, const Request& r, const std::filesystem::path& file);

// Serves the tree below `root` by the request's decoded path, cleaned so it
// never leaves the root. "/x/index.html" redirects to "./", a folder named
// without a trailing slash to the name with one.
Handler FileServer(std::filesystem::path root);

// True when the decoded URL path names an existing entry below `root`; a path
// with a ".." segment names nothing.
bool ExistsInRoot(const std::filesystem::path& root, std::string_view url_path);

// Content type by file extension; empty when unknown.
std::string_view ContentTypeByExtension(std::string_view ext);

}  // namespace httpserver
