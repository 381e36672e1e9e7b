/*
 * Answers HTTP requests from the file system with whole files, a single byte range, folder
 * listings, redirects or error pages. FileServer cleans the request path and joins it to a root,
 * while ServeFile is handed its file and uses the request path just for refusals and redirects;
 * both go on to Serve. Serve settles redirects, the folder index and the modification time, then
 * passes to DirList for a listing or to ServeContent for bytes. Headers are set before the status
 * and the status before the body, the order in which an HTTP answer goes out.
 */
#include "internal/platform/httpserver/static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "internal/platform/httpserver/cookie.h"

namespace httpserver {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIndexPage = "/index.html";

// A decoded path holding NUL or another control byte names no file; it is
// refused before the file system sees it.
bool HasControlByte(std::string_view p) {
  return std::any_of(p.begin(), p.end(), [](char c) {
    // Without the cast, a signed char would make UTF-8 bytes negative, so they would fall below
    // 0x20 and be refused.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Looks for ".." as a whole segment between slashes or backslashes: "/a/../b" matches, while
// "/a..b" passes.
bool ContainsDotDot(std::string_view p) {
  if (p.find("..") == std::string_view::npos) return false;
  size_t start = 0;
  // The bound includes p.size() so that an empty last segment is still a valid substr; end + 1
  // then steps past the size and ends the loop.
  while (start <= p.size()) {
    size_t end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    if (p.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Cleans a slash path as a rooted path: no ".", "..", repeated or trailing
// slashes (the root stays "/").
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg == "..") {
      // A ".." with nothing left to drop is ignored, which keeps the result rooted: "/../../etc"
      // becomes "/etc", and "/a/./b//../c/" becomes "/a/c".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = end + 1;
  }
  std::string out;
  for (auto s : parts) {
    out.push_back('/');
    out.append(s);
  }
  return out.empty() ? "/" : out;
}

// Last segment of a path, trailing slashes ignored: "/app.css/" gives "app.css" and "/" stays "/".
// Serve builds relative redirect targets from it.
std::string BaseOf(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Sends a 301 with a relative target and carries the query over, so "/sub?x=1" redirected to
// "sub/" ends up as "sub/?x=1".
void LocalRedirect(Response& w, const Request& r, std::string target) {
  if (!r.RawQuery().empty()) target += "?" + r.RawQuery();
  w.Header().Set("Location", target);
  w.WriteHeader(301);
}

// Turns a file system error into an answer. A path that runs through a plain file, such as
// "/app.css/x", fails with not_a_directory and counts as missing.
void ErrorFor(Response& w, const std::error_code& ec) {
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    Error(w, "404 page not found", 404);
  } else if (ec == std::errc::permission_denied) {
    Error(w, "403 Forbidden", 403);
  } else {
    Error(w, "500 Internal Server Error", 500);
  }
}

// The whole string must match this one date form; trailing text gives nullopt, and callers then go
// on as if no date had been sent. timegm reads the fields as UTC, where mktime would apply the
// local time zone.
std::optional<std::time_t> ParseHttpDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

// Cuts the file time to whole seconds, the resolution of HTTP dates, so that a client returning
// the Last-Modified value it was given compares equal.
std::time_t ModTime(const fs::file_time_type& t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(sys));
}

// Guesses between binary and text from at most 512 bytes. Tab, line feed, form feed, carriage
// return and escape are the control bytes allowed in text; another one below 0x20 means binary.
// Empty input counts as text.
std::string Sniff(std::string_view head) {
  for (unsigned char c : head.substr(0, 512)) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

struct ByteRange {
  uint64_t start, length;
};

// Parses a Range header against the size. nullopt with `invalid` set for a
// malformed header; an empty list when no range overlaps.
std::optional<std::vector<ByteRange>> ParseRange(std::string_view s, uint64_t size, bool* overlap_failed) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return std::nullopt;
  s.remove_prefix(kPrefix.size());
  std::vector<ByteRange> out;
  bool none_overlap = true;
  auto parse_num = [](std::string_view t, uint64_t* v) {
    // Nineteen digits reach at most 9999999999999999999, which fits in uint64_t, so n cannot wrap.
    if (t.empty() || t.size() > 19) return false;
    uint64_t n = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + uint64_t(c - '0');
    }
    *v = n;
    return true;
  };
  auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
  };
  while (true) {
    size_t comma = s.find(',');
    std::string_view spec = trim(s.substr(0, comma));
    if (!spec.empty()) {
      size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      std::string_view a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
      ByteRange r{};
      // Suffix form: "-2" asks for the last two bytes, which for size 10 gives {8, 2}. A suffix
      // longer than the file is cut to the whole file.
      if (a.empty()) {
        uint64_t n;
        if (!parse_num(b, &n)) return std::nullopt;
        if (n == 0) {
          if (comma == std::string_view::npos) break;
          s.remove_prefix(comma + 1);
          continue;
        }
        if (n > size) n = size;
        r = {size - n, n};
      } else {
        uint64_t first;
        if (!parse_num(a, &first)) return std::nullopt;
        if (first >= size) {
          // A range past the end must still be well formed: for size 10, "20-30" is merely
          // skipped, while "20-5" makes the whole header malformed.
          if (!b.empty()) {
            uint64_t last;
            if (!parse_num(b, &last) || last < first) return std::nullopt;
          }
          if (comma == std::string_view::npos) break;
          s.remove_prefix(comma + 1);
          continue;
        }
        // Cannot wrap, because first < size means size is at least 1.
        uint64_t last = size - 1;
        if (!b.empty()) {
          if (!parse_num(b, &last) || last < first) return std::nullopt;
          if (last >= size) last = size - 1;
        }
        // The last position is inclusive, hence the + 1: "2-4" gives {2, 3}. With size 10, "5-100"
        // is first cut to last = 9 and gives {5, 5}.
        r = {first, last - first + 1};
      }
      none_overlap = false;
      out.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  *overlap_failed = none_overlap;
  return out;
}

// Reads the rest of an open file in large reads into an unfilled buffer. A
// file that grows meanwhile is read to its end.
bool ReadToEnd(int fd, size_t size_hint, std::string& out) {
  // The extra byte leaves room for the read that returns 0, so a file that matches the hint can
  // reach its end without a second round.
  size_t capacity = std::max<size_t>(size_hint + 1, 4096);
  bool failed = false, eof = false;
  out.clear();
  while (!failed && !eof) {
    size_t used = out.size();
    // Growing the string keeps the bytes already read, and the callback appends after them. The
    // returned count becomes the string's size, so unfilled space is never exposed. A buffer
    // filled exactly leaves eof unset: after 4096 bytes, another round at 8192 finds the end.
    out.resize_and_overwrite(capacity, [&](char* p, size_t n) {
      while (used < n) {
        ssize_t got = ::read(fd, p + used, n - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          failed = true;
          break;
        }
        if (got == 0) {
          eof = true;
          break;
        }
        used += size_t(got);
      }
      return used;
    });
    capacity *= 2;
  }
  return !failed;
}

// The first bytes of the file, for sniffing its type.
std::string ReadHead(int fd) {
  std::string head(512, '\0');
  size_t done = 0;
  while (done < head.size()) {
    // pread leaves the descriptor's own offset where it was, so sniffing does not consume bytes of
    // the body. Short reads are continued until 512 bytes or the end of the file.
    ssize_t n = ::pread(fd, head.data() + done, head.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  head.resize(done);
  return head;
}

// Sends one file, with conditional and range handling. The caller supplies mtime, which serves for
// Last-Modified, If-Modified-Since and If-Range alike, so the three agree within one answer.
void ServeContent(Response& w, const Request& r, const fs::path& file, std::time_t mtime) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error(w, "403 Forbidden", 403);
    return;
  }
  // Closes the descriptor on every return path unless fd has been set to -1.
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error(w, "500 Internal Server Error", 500);
    return;
  }
  // A regular file with a size is sent from the descriptor; others (those
  // under /proc report no size) are read to their end.
  bool from_fd = S_ISREG(st.st_mode) && st.st_size > 0;
  std::string content;
  uint64_t size = 0;
  if (from_fd) {
    size = uint64_t(st.st_size);
  } else {
    if (!ReadToEnd(fd, 0, content)) {
      Error(w, "500 Internal Server Error", 500);
      return;
    }
    size = content.size();
  }
  // A Content-Type set before the call is kept. Otherwise the extension decides, and the bytes are
  // sniffed just when the extension is unknown.
  if (!w.Header().Has("Content-Type")) {
    std::string ext = file.extension().string();
    std::string_view ct = ContentTypeByExtension(ext);
    w.Header().Set("Content-Type", !ct.empty() ? std::string(ct)
                                   : from_fd   ? Sniff(ReadHead(fd))
                                               : Sniff(content));
  }
  w.Header().Set("Last-Modified", HttpDate(mtime));

  bool get_or_head = r.Method() == "GET" || r.Method() == "HEAD";
  if (get_or_head) {
    // Checked before Range, so an unchanged file answers 304 even when a range was asked for. The
    // type is dropped because a 304 has no body; Last-Modified stays.
    if (auto ims = ParseHttpDate(r.Header().Get("If-Modified-Since")); ims && mtime <= *ims) {
      w.Header().Del("Content-Type");
      w.Header().Del("Content-Length");
      w.WriteHeader(304);
      return;
    }
  }
  uint64_t start = 0, length = size;
  w.Header().Set("Accept-Ranges", "bytes");
  std::string range = r.Header().Get("Range");
  std::string if_range = r.Header().Get("If-Range");
  // If-Range has to equal the Last-Modified text exactly. With another value, such as an entity
  // tag or an older date, the range is ignored and the whole file is sent.
  if (!range.empty() && get_or_head && (if_range.empty() || if_range == HttpDate(mtime))) {
    bool no_overlap = false;
    auto ranges = ParseRange(range, size, &no_overlap);
    if (!ranges) {
      w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
      Error(w, "invalid range", 416);
      return;
    }
    if (no_overlap) {
      w.Header().Set("Content-Range", fmt::format("bytes */{}", size));
      Error(w, "invalid range: failed to overlap", 416);
      return;
    }
    // Several ranges get the whole file, which the standard allows.
    if (ranges->size() == 1) {
      const ByteRange& br = ranges->front();
      start = br.start;
      length = br.length;
      w.Header().Set("Content-Range",
                     fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, size));
      w.WriteHeader(206);
    }
  }
  // After a single range the status is already 206, and this call does not replace it.
  w.WriteHeader(200);
  if (from_fd) {
    w.WriteFile(fd, start, length);
    // The descriptor now belongs to the Response, so the guard must let go of it; closing it here
    // would take it away from the body.
    closer.fd = -1;
  } else if (start == 0 && length == content.size()) {
    w.WriteOwned(std::move(content));
  } else {
    w.Write(std::string_view(content).substr(start, length));
  }
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Escapes a file name for use in a link. "?", "#" and "%" are escaped because they would end or
// alter the path, and a double quote because it would end the href attribute.
std::string PathEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("-_.~/!$&'()*+,;=:@").find(char(c)) != std::string_view::npos) {
      out.push_back(char(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  // A name with a colon before any slash would read as a scheme.
  if (out.find(':') != std::string::npos &&
      out.find(':') < std::min(out.find('/'), out.size())) {
    // For example, "a:b.txt" becomes "./a:b.txt".
    out = "./" + out;
  }
  return out;
}

// Collects the names before writing anything, so a read error partway can still answer 500 instead
// of a cut-off page.
void DirList(Response& w, const fs::path& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code ec2;
    // The slash lets the link reach the folder without a redirect. The separate error code keeps
    // one unreadable entry from ending the listing.
    if (it->is_directory(ec2)) name += "/";
    names.push_back(std::move(name));
  }
  if (ec) {
    Error(w, "Error reading directory", 500);
    return;
  }
  // Directory order is unspecified, so sorting makes the page stable. It goes by bytes with the
  // slash included: "a.txt" comes before "a/".
  std::sort(names.begin(), names.end());
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& n : names) {
    body += fmt::format("<a href=\"{}\">{}</a>\n", PathEscape(n), HtmlEscape(n));
  }
  body += "</pre>\n";
  w.WriteHeader(200);
  w.Write(body);
}

// Shared by ServeFile and FileServer. `redirect` turns on the trailing slash corrections, which
// make sense when the URL mirrors the file tree. The slash is looked for in the raw request path,
// since CleanPath has removed it from target.
void Serve(Response& w, const Request& r, const fs::path& target, bool redirect) {
  const std::string& url = r.Path();
  if (url.ends_with(kIndexPage)) {
    LocalRedirect(w, r, "./");
    return;
  }
  std::error_code ec;
  // A missing path also sets ec, which is how it reaches the 404 in ErrorFor.
  fs::file_status st = fs::status(target, ec);
  if (ec) {
    ErrorFor(w, ec);
    return;
  }
  bool is_dir = fs::is_directory(st);
  if (redirect) {
    if (is_dir && !url.ends_with('/')) {
      LocalRedirect(w, r, BaseOf(url) + "/");
      return;
    }
    if (!is_dir && url.ends_with('/')) {
      // Relative to "/app.css/" the base is that folder itself, so "../app.css" leads back to
      // "/app.css".
      LocalRedirect(w, r, "../" + BaseOf(url));
      return;
    }
  }
  fs::path file = target;
  if (is_dir) {
    // Reached with `redirect` off, as FileServer has already redirected above. Without the final
    // slash, the relative links of the index or listing would resolve against the parent folder.
    if (url.empty() || !url.ends_with('/')) {
      LocalRedirect(w, r, BaseOf(url) + "/");
      return;
    }
    fs::path index = target / "index.html";
    std::error_code iec;
    // Just a regular file replaces the folder; if index.html is absent or is itself a folder,
    // is_dir stays true and the listing is sent.
    if (fs::is_regular_file(index, iec)) {
      file = index;
      is_dir = false;
    }
  }
  auto mtime_raw = fs::last_write_time(file, ec);
  std::time_t mtime = ec ? 0 : ModTime(mtime_raw);
  if (is_dir) {
    if (auto ims = ParseHttpDate(r.Header().Get("If-Modified-Since")); ims && mtime <= *ims) {
      w.WriteHeader(304);
      return;
    }
    w.Header().Set("Last-Modified", HttpDate(mtime));
    DirList(w, file);
    return;
  }
  ServeContent(w, r, file, mtime);
}

}  // namespace

// Expects the extension with its dot and ignores case, so ".CSS" matches ".css". The returned view
// points at a string literal and stays valid for the life of the program.
std::string_view ContentTypeByExtension(std::string_view ext) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::string lower(ext);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [e, t] : kTypes) {
    if (e == lower) return t;
  }
  return {};
}

// The file need not relate to the request path, so one page can answer many routes, such as
// "/projects/42". The path is checked all the same.
void ServeFile(Response& w, const Request& r, const fs::path& file) {
  if (ContainsDotDot(r.Path()) || HasControlByte(r.Path())) {
    Error(w, "invalid URL path", 400);
    return;
  }
  Serve(w, r, file, false);
}

Handler FileServer(fs::path root) {
  return [root = std::move(root)](Response& w, Request& r) {
    if (HasControlByte(r.Path())) {
      Error(w, "invalid URL path", 400);
      return;
    }
    std::string clean = CleanPath(r.Path());
    // relative_path drops the leading slash; joining an absolute path with "/" would discard root
    // and use that path alone.
    Serve(w, r, root / fs::path(clean).relative_path(), true);
  };
}

bool ExistsInRoot(const fs::path& root, std::string_view url_path) {
  // Refuses ".." where FileServer would resolve it: "/sub/../app.css" names nothing here, though
  // it cleans to "/app.css".
  if (ContainsDotDot(url_path) || HasControlByte(url_path)) return false;
  std::error_code ec;
  fs::file_status st = fs::status(root / fs::path(CleanPath(url_path)).relative_path(), ec);
  return !ec && fs::exists(st);
}

}  // namespace httpserver
