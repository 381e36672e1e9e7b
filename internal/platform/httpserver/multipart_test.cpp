#include "internal/platform/httpserver/multipart.h"

#include <gtest/gtest.h>

namespace httpserver {
namespace {

const std::string kBoundary = "xYzZy";

std::string Body() {
  return "preamble to ignore\r\n"
         "--xYzZy\r\n"
         "Content-Disposition: form-data; name=\"provider\"\r\n"
         "\r\n"
         "acme\r\n"
         "--xYzZy  \r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\\\temp\\\\model.ifc\"\r\n"
         "Content-Type: application/octet-stream\r\n"
         "\r\n"
         "line one\r\n--xYzZ not yet\r\n--xYzZyX still content\r\nend\r\n"
         "--xYzZy\r\n"
         "Content-Disposition: form-data; name=\"empty\"\r\n"
         "\r\n"
         "\r\n"
         "--xYzZy--\r\n"
         "epilogue";
}

const std::string kFileContent = "line one\r\n--xYzZ not yet\r\n--xYzZyX still content\r\nend";

// A request whose body arrives in chunks of `chunk` bytes; `fed` tells how
// many bytes the server has handed over so far. With `breaks_off` the
// connection fails after the last byte, as a client that leaves early.
Request ChunkedRequest(std::string body, size_t chunk, size_t* fed,
                       std::string content_type = "multipart/form-data; boundary=" + kBoundary,
                       bool breaks_off = false) {
  Request r("POST", "/upload");
  r.Header().Set("Content-Type", content_type);
  auto shared = std::make_shared<std::string>(std::move(body));
  r.SetBody(
      [shared, chunk, fed, breaks_off](const BodySink& sink) {
        for (size_t i = 0; i < shared->size(); i += chunk) {
          *fed = std::min(shared->size(), i + chunk);
          if (!sink(std::string_view(*shared).substr(i, chunk))) return false;
        }
        return !breaks_off;
      },
      int64_t(shared->size()));
  return r;
}

TEST(MultipartTest, ReadsFormWhateverTheChunking) {
  for (size_t chunk : {1, 2, 3, 7, 64, 4096}) {
    SCOPED_TRACE(chunk);
    size_t fed = 0;
    Request r = ChunkedRequest(Body(), chunk, &fed);
    Form form = ReadForm(r, 1 << 20);
    EXPECT_EQ(form.Value("provider"), "acme");
    EXPECT_EQ(form.Value("empty"), "");
    EXPECT_TRUE(form.values.count("empty"));
    const FormFile* file = form.File("file");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->content, kFileContent);
    EXPECT_EQ(file->part.FileName(), "model.ifc");
    EXPECT_EQ(file->part.raw_filename, "C:\\temp\\model.ifc");
    EXPECT_EQ(file->part.header.Get("content-type"), "application/octet-stream");
    EXPECT_EQ(form.File("provider"), nullptr);
    // A short epilogue is read and dropped, so the body counts as read.
    EXPECT_EQ(fed, Body().size());
    EXPECT_TRUE(r.BodyDone());
  }
}

TEST(MultipartTest, EpilogueDroppedWithinBounds) {
  const std::string form = "--xYzZy\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n--xYzZy--";
  struct Case {
    const char* name;
    size_t epilogue;
    size_t limit;
    bool read_whole;
    bool breaks_off = false;
  } cases[] = {
      {"line break", 2, 1 << 20, true},
      {"epilogue past the body limit", 4000, form.size() + 100, false},
      {"long epilogue", 200 << 10, 1 << 20, false},
      {"connection failing in the epilogue", 2, 1 << 20, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = form + std::string(c.epilogue, 'x');
    size_t fed = 0;
    Request r = ChunkedRequest(body, 1024, &fed, "multipart/form-data; boundary=" + kBoundary,
                               c.breaks_off);
    Form f = ReadForm(r, c.limit);
    EXPECT_EQ(f.Value("a"), "v");
    EXPECT_EQ(r.BodyDone(), c.read_whole);
    if (!c.read_whole && !c.breaks_off) {
      EXPECT_LT(fed, body.size());
    }
  }
}

TEST(MultipartTest, StreamsFilePartBeforeBodyEnds) {
  std::string big(200000, 'a');
  std::string body = "--xYzZy\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n" +
                     big + "\r\n--xYzZy--\r\n";
  size_t fed = 0;
  Request r = ChunkedRequest(body, 1000, &fed);
  size_t received = 0;
  size_t first_data_fed = 0;
  int parts = 0, ends = 0;
  PartVisitor v;
  v.on_part = [&](const FormPart& p) {
    ++parts;
    EXPECT_EQ(p.name, "file");
  };
  v.on_data = [&](std::string_view chunk) {
    if (received == 0) first_data_fed = fed;
    received += chunk.size();
  };
  v.on_part_end = [&] { ++ends; };
  ReadMultipart(r, 1 << 20, v);
  EXPECT_EQ(received, big.size());
  EXPECT_EQ(parts, 1);
  EXPECT_EQ(ends, 1);
  EXPECT_LT(first_data_fed, body.size() / 2);
}

TEST(MultipartTest, Errors) {
  struct ErrCase {
    std::string name;
    std::string content_type;
    std::string body;
    size_t limit;
    const core::ErrorKind* kind;
  } cases[] = {
      {"no content type", "", Body(), 1 << 20, &ErrNotMultipart},
      {"json", "application/json", "{}", 1 << 20, &ErrNotMultipart},
      {"no boundary", "multipart/form-data", Body(), 1 << 20, &ErrNotMultipart},
      {"unterminated", "multipart/form-data; boundary=xYzZy",
       "--xYzZy\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc", 1 << 20,
       &ErrMalformedMultipart},
      {"empty", "multipart/form-data; boundary=xYzZy", "", 1 << 20, &ErrMalformedMultipart},
      {"bad header", "multipart/form-data; boundary=xYzZy",
       "--xYzZy\r\nno colon here\r\n\r\nabc\r\n--xYzZy--", 1 << 20, &ErrMalformedMultipart},
      {"over limit", "multipart/form-data; boundary=xYzZy", Body(), 100, &ErrBodyTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t fed = 0;
    Request r = ChunkedRequest(c.body, 5, &fed, c.content_type);
    if (c.content_type.empty()) r.Header().Del("Content-Type");
    try {
      ReadForm(r, c.limit);
      ADD_FAILURE() << "no error";
    } catch (const core::Error& e) {
      EXPECT_TRUE(e.Is(*c.kind)) << e.Text();
    }
  }
}

// `count` tiny parts named "p", then the closing boundary.
std::string ManyParts(size_t count) {
  std::string body;
  for (size_t i = 0; i < count; ++i) body += "--xYzZy\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nv\r\n";
  return body + "--xYzZy--\r\n";
}

TEST(MultipartTest, PartsBeyondTheLimitAreRefusedAsTheyArrive) {
  struct Case {
    size_t parts;
    size_t max_parts;
    bool ok;
  } cases[] = {{3, 3, true}, {4, 3, false}, {kMaxParts, kMaxParts, true}, {300000, kMaxParts, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts);
    std::string body = ManyParts(c.parts);
    size_t fed = 0;
    Request r = ChunkedRequest(body, 4096, &fed);
    size_t seen = 0;
    PartVisitor v;
    v.on_part = [&](const FormPart&) { ++seen; };
    try {
      ReadMultipart(r, body.size(), v, c.max_parts);
      EXPECT_TRUE(c.ok);
      EXPECT_EQ(seen, c.parts);
    } catch (const core::Error& e) {
      EXPECT_FALSE(c.ok);
      EXPECT_TRUE(e.Is(ErrMalformedMultipart)) << e.Text();
      // The part over the limit is never handed over, and the body is not
      // read on past the chunk that shows it.
      EXPECT_EQ(seen, c.max_parts);
      EXPECT_LE(fed, body.size() / c.parts * (c.max_parts + 1) + 4096);
    }
  }
  // ReadForm keeps no more than its limit either.
  size_t fed = 0;
  Request r = ChunkedRequest(ManyParts(kMaxParts + 1), 4096, &fed);
  EXPECT_THROW(ReadForm(r, 1 << 20), core::Error);
}

TEST(MultipartTest, DispositionForms) {
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"a\"; filename*=UTF-8''%E5%A0%B1.xml\r\n\r\nx\r\n"
      "--b\r\nContent-Disposition: form-data; name=b; filename=\"dir/\"\r\n\r\ny\r\n"
      "--b\r\nContent-Disposition: attachment; name=\"c\"\r\n\r\nz\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"d\"; filename=\"\"\r\n\r\nw\r\n"
      "--b--";
  size_t fed = 0;
  Request r = ChunkedRequest(body, 3, &fed, "Multipart/Form-Data; boundary=\"b\"");
  Form form = ReadForm(r, 1 << 20);
  ASSERT_NE(form.File("a"), nullptr);
  EXPECT_EQ(form.File("a")->part.FileName(), "\xE5\xA0\xB1.xml");
  ASSERT_NE(form.File("b"), nullptr);
  EXPECT_EQ(form.File("b")->part.FileName(), "dir");
  EXPECT_FALSE(form.values.count("c"));  // not form-data: no form name
  EXPECT_EQ(form.Value("d"), "w");       // an empty file name makes a plain value
}

TEST(MediaTypeTest, Parse) {
  MediaType mt = ParseMediaType("Application/JSON; Charset=\"utf-8\"");
  EXPECT_EQ(mt.type, "application/json");
  EXPECT_EQ(mt.params["charset"], "utf-8");
  EXPECT_EQ(ParseMediaType("text/plain;").type, "text/plain");
  for (const char* bad : {"", "/json", "application/", "a/b; x", "a/b; x=1; x=2", "a/b c"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseMediaType(bad), core::Error);
  }
}

}  // namespace
}  // namespace httpserver
