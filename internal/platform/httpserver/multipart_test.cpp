#include "internal/platform/httpserver/multipart.h"

#include <numeric>

#include <fmt/format.h>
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

// A request whose body arrives in the pieces that `cuts` (ascending offsets)
// make of it.
Request PiecesRequest(std::shared_ptr<const std::string> body, std::vector<size_t> cuts,
                      const std::string& boundary) {
  Request r("POST", "/upload");
  r.Header().Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  r.SetBody(
      [body, cuts = std::move(cuts)](const BodySink& sink) {
        size_t from = 0;
        for (size_t i = 0; i <= cuts.size(); ++i) {
          size_t to = i < cuts.size() ? cuts[i] : body->size();
          if (!sink(std::string_view(*body).substr(from, to - from))) return false;
          from = to;
        }
        return true;
      },
      int64_t(body->size()));
  return r;
}

// Long texts are summed up, so that answers stay cheap to build and compare.
std::string Brief(std::string_view s) {
  if (s.size() <= 64) return std::string(s);
  return fmt::format("<{} bytes {:x}>", s.size(), std::hash<std::string_view>{}(s));
}

// Everything a caller learns from the body: parts with their headers and
// content, the error, and whether the body counts as read.
std::string Answer(std::shared_ptr<const std::string> body, std::vector<size_t> cuts,
                   const std::string& boundary, size_t limit, size_t max_parts) {
  Request r = PiecesRequest(std::move(body), std::move(cuts), boundary);
  std::string out;
  std::string content;
  PartVisitor v;
  v.on_part = [&](const FormPart& p) {
    out += "part";
    for (const auto& [k, val] : p.header.Fields()) out += " " + k + "=" + Brief(val);
    content.clear();
  };
  v.on_data = [&](std::string_view chunk) { content.append(chunk); };
  v.on_part_end = [&] {
    out += " [";
    out += Brief(content);
    out += "]\n";
  };
  try {
    ReadMultipart(r, limit, v, max_parts);
    out += "ok";
  } catch (const core::Error& e) {
    out += "error: " + e.Text();
  }
  return out + (r.BodyDone() ? " read whole" : " read in part");
}

// `count` parts with no header and no content, the smallest there are.
std::string EmptyParts(size_t count) {
  std::string body;
  for (size_t i = 0; i < count; ++i) body += "--b\r\n\r\n\r\n";
  return body + "--b--";
}

// One part whose header block (without its closing blank line) is `size` bytes.
std::string HeaderBlockOf(size_t size) {
  std::string head = "Content-Disposition: form-data; name=\"h\"\r\nX-Pad: ";
  return "--xYzZy\r\n" + head + std::string(size - head.size(), 'p') + "\r\n\r\nv\r\n--xYzZy--\r\n";
}

// Bodies up to this size are cut everywhere, and also fed a byte at a time.
constexpr size_t kSmallBody = 4096;

// Where a body of `size` bytes is cut in two. A small body is cut everywhere;
// a large one everywhere near its ends and near `edge`, elsewhere at every
// 211th byte: a prime stride still meets every offset within a repeated part,
// and a long run of one byte is the same to the parser cut at one place or
// the next. Cutting every byte of the large ones costs minutes in a
// sanitizer build.
std::vector<size_t> CutsOf(size_t size, size_t edge) {
  constexpr size_t kNear = 64;
  std::vector<size_t> cuts;
  for (size_t cut = 1; cut < size; ++cut) {
    bool near = size <= kSmallBody || cut < kNear || size - cut < kNear ||
                (edge != 0 && cut + kNear > edge && cut < edge + kNear);
    if (near || cut % 211 == 0) cuts.push_back(cut);
  }
  return cuts;
}

TEST(MultipartTest, AnswerNeverDependsOnWhereTheBodyIsCut) {
  const std::string part = "Content-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  struct Case {
    std::string name;
    std::string body;
    std::string expect;  // what the whole body's answer holds
    std::string boundary = kBoundary;
    size_t limit = 1 << 20;
    size_t max_parts = kMaxParts;
    size_t edge = 0;  // where a limit is judged, when not near an end
  } cases[] = {
      {"ordinary form", Body(), "ok read whole"},
      {"plain value", "--xYzZy\r\n" + part + "--xYzZy--", "[v]\nok read whole"},
      {"long epilogue", "--xYzZy\r\n" + part + "--xYzZy--\r\n" + std::string(70000, 'e'),
       "ok read in part", kBoundary, 1 << 20, kMaxParts, 9 + part.size() + 9 + 64 * 1024},
      {"epilogue within bounds", "--xYzZy\r\n" + part + "--xYzZy--\r\n" + std::string(60000, 'e'),
       "ok read whole"},
      {"line breaks and dashes in content",
       "--xYzZy\r\n\r\n\r\r\n\r\n-\r\n--\r\n--xYzZ\r\n--xYzZy-\r\n--xYzZy \t x\r\n\r\n--xYzZy--",
       "[\r\r\n\r\n-\r\n--\r\n--xYzZ\r\n--xYzZy-\r\n--xYzZy \t x\r\n]\nok"},
      {"padding at the limit", "--xYzZy" + std::string(1024, ' ') + "\r\n" + part + "--xYzZy--",
       "[v]\nok"},
      {"padding past the limit", "--xYzZy" + std::string(1100, ' ') + "\r\n" + part + "--xYzZy--",
       "error: multipart: malformed boundary line"},
      {"padding past the limit inside content",
       "--xYzZy\r\n" + part + "--xYzZy" + std::string(1025, '\t') + "x\r\n--xYzZy--",
       "error: multipart: malformed boundary line"},
      {"header block at the limit", HeaderBlockOf(64 * 1024), "[v]\nok read whole"},
      {"header block past the limit", HeaderBlockOf(64 * 1024 + 1),
       "error: multipart: part header too large"},
      {"parts at a caller's limit", EmptyParts(3), "ok read whole", "b", 1 << 20, 3},
      {"parts past a caller's limit", EmptyParts(4), "error: multipart: more than 3 parts", "b",
       1 << 20, 3},
      {"parts at the limit", EmptyParts(kMaxParts), "ok read whole", "b"},
      {"parts past the limit", EmptyParts(kMaxParts + 1), "error: multipart: more than 1000 parts", "b"},
      {"other boundary", "--xYzZy\r\n" + part + "--xYzZy--", "error: multipart: unexpected end of body",
       "xYz"},
      {"boundary run on", "--xYzZyZ\r\n" + part + "--xYzZyZ--", "error: multipart: unexpected end of body"},
      {"no closing boundary", "--xYzZy\r\n" + part, "error: multipart: unexpected end of body"},
      {"bad part header", "--xYzZy\r\nno colon\r\n\r\nv\r\n--xYzZy--", "error: multipart: malformed MIME"},
      {"body past its limit", Body(), "error: http: request body too large", kBoundary, 100},
      {"closed within the limit", "--xYzZy\r\n" + part + "--xYzZy--\r\n" + std::string(100, 'e'),
       "[v]\nok read in part", kBoundary, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = std::make_shared<const std::string>(c.body);
    const std::string whole = Answer(body, {}, c.boundary, c.limit, c.max_parts);
    EXPECT_NE(whole.find(c.expect), std::string::npos) << whole;
    for (size_t cut : CutsOf(body->size(), c.edge)) {
      std::string got = Answer(body, {cut}, c.boundary, c.limit, c.max_parts);
      if (got != whole) {
        ADD_FAILURE() << "cut at " << cut << ":\n" << got << "\nwhole:\n" << whole;
        break;
      }
    }
    if (body->size() <= kSmallBody) {
      std::vector<size_t> bytes(body->size() - 1);
      std::iota(bytes.begin(), bytes.end(), size_t(1));
      EXPECT_EQ(Answer(body, bytes, c.boundary, c.limit, c.max_parts), whole) << "one-byte pieces";
    }
  }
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
