/*
 * Exercises the static file handlers against a real folder tree built anew for each test. Requests
 * go straight into a Handler or ServeFile and the tests inspect the resulting Response, so no
 * socket is involved. They cover paths and redirects, ranges and conditional requests, file sizes
 * around the read buffer, and lookups below the root.
 */
#include "internal/platform/httpserver/static.h"

#include <gtest/gtest.h>

#include <fstream>

namespace httpserver {
namespace {

namespace fs = std::filesystem;

class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel out of each other's folders;
    // removing the folder first clears what an aborted run may have left.
    root_ = fs::temp_directory_path() /
            ("h6-static-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "bare");
    Write("index.html", "<p>index</p>");
    Write("app.css", "body{}");
    // The explicit length is needed because the first byte is NUL, where a plain literal would
    // end. That byte also makes the sniffed type binary.
    Write("data.bin", std::string("\x00\x01\x02\x03", 4));
    Write("sub/index.html", "<p>sub</p>");
    // "bare" has no index.html, so it yields a listing. The "&" in the name tells the two escapes
    // apart: it stays as it is in the link and becomes "&amp;" in the text.
    Write("bare/a&b.txt", "0123456789");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // a request reads it.
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  Response Get(const Handler& h, const std::string& target, Headers extra = {}) {
    Request r("GET", target);
    for (const auto& [k, v] : extra.Fields()) r.Header().Add(k, v);
    Response w;
    h(w, r);
    return w;
  }
  fs::path root_;
};

TEST_F(StaticTest, FileServer) {
  Handler h = FileServer(root_);
  // An empty location means no redirect is expected. "/../../etc/passwd" cleans to "etc/passwd"
  // below the root, which does not exist there, hence 404 and not 400.
  struct Case {
    std::string target;
    int status;
    std::string body;
    std::string content_type;
    std::string location;
  } cases[] = {
      {"/", 200, "<p>index</p>", "text/html; charset=utf-8", ""},
      {"/app.css", 200, "body{}", "text/css; charset=utf-8", ""},
      {"/data.bin", 200, std::string("\x00\x01\x02\x03", 4), "application/octet-stream", ""},
      {"/sub/", 200, "<p>sub</p>", "text/html; charset=utf-8", ""},
      {"/sub?x=1", 301, "", "", "sub/?x=1"},
      {"/index.html", 301, "", "", "./"},
      {"/app.css/", 301, "", "", "../app.css"},
      {"/missing", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"/../../etc/passwd", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"/bare/", 200,
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"a&b.txt\">a&amp;b.txt</a>\n</pre>\n",
       "text/html; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Response w = Get(h, c.target);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.SentHeader().Get("Content-Type"), c.content_type);
    EXPECT_EQ(w.SentHeader().Get("Location"), c.location);
  }
}

TEST_F(StaticTest, RangesAndConditionals) {
  Handler h = FileServer(root_);
  Response full = Get(h, "/bare/a&b.txt");
  std::string modified = full.SentHeader().Get("Last-Modified");
  ASSERT_FALSE(modified.empty());

  Headers ims;
  // Sending back the server's own date is the equal case of the comparison, which must count as
  // unchanged.
  ims.Set("If-Modified-Since", modified);
  EXPECT_EQ(Get(h, "/bare/a&b.txt", ims).Status(), 304);

  // The file holds ten digits, so each body shows its own offsets. Two ranges fall back to 200
  // with the whole file, and both kinds of 416 report the size.
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=0-0,2-3", 200, "0123456789", ""},
      {"bytes=20-30", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"items=1-2", 416, "invalid range\n", "bytes */10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Headers hd;
    hd.Set("Range", c.range);
    Response w = Get(h, "/bare/a&b.txt", hd);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.SentHeader().Get("Content-Range"), c.content_range);
  }
}

TEST_F(StaticTest, WholeFilesOfAnySize) {
  Handler h = FileServer(root_);
  // Size 0 goes through the read-to-end path, the others through the descriptor. 4096 is the first
  // buffer size of that path, tested with one byte less and one more.
  for (size_t size : {size_t(0), size_t(4095), size_t(4096), size_t(4097),
                      size_t(1 << 20) + 3}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    // i * 131 alone repeats every 256 bytes; adding i / 251 makes neighbouring blocks differ, so a
    // block repeated or out of place shows up.
    for (size_t i = 0; i < size; ++i) content[i] = char(i * 131 + i / 251);
    Write("blob.bin", content);
    Response w = Get(h, "/blob.bin");
    EXPECT_EQ(w.Status(), 200);
    // Compared as a bool so that a mismatch prints the length and not a megabyte of bytes.
    EXPECT_TRUE(w.Body() == content) << "body of " << w.Body().size() << " bytes";
  }
  // A file that reports no size (as those under /proc do) is read to its end.
  Request r("GET", "/status");
  Response w;
  // Needs a Linux /proc. The request path "/status" plays no part in finding the file.
  ServeFile(w, r, "/proc/self/status");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_TRUE(w.Body().starts_with("Name:")) << w.Body().substr(0, 40);
  EXPECT_NE(w.Body().find("\nPid:"), std::string::npos);
}

TEST_F(StaticTest, ServeFileAndLookup) {
  Request dotdot("GET", "/a/../b");
  Response w;
  // The file exists and is valid; the ".." in the request path alone causes the 400.
  ServeFile(w, dotdot, root_ / "index.html");
  EXPECT_EQ(w.Status(), 400);
  EXPECT_EQ(w.Body(), "invalid URL path\n");

  Request route("GET", "/projects/42");
  Response w2;
  ServeFile(w2, route, root_ / "index.html");
  EXPECT_EQ(w2.Status(), 200);
  EXPECT_EQ(w2.Body(), "<p>index</p>");

  Response w3;
  ServeFile(w3, route, root_ / "gone.html");
  EXPECT_EQ(w3.Status(), 404);

  EXPECT_TRUE(ExistsInRoot(root_, "/app.css"));
  // Folders count as existing entries, not just files.
  EXPECT_TRUE(ExistsInRoot(root_, "/sub"));
  EXPECT_FALSE(ExistsInRoot(root_, "/projects/42"));
  EXPECT_FALSE(ExistsInRoot(root_, "/sub/../app.css"));
}

}  // namespace
}  // namespace httpserver
