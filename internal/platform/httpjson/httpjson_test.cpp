/*
 * Checks the envelope writers, the body decoder, path ids and the actor name on requests and
 * responses built in memory. Bodies are mostly compared as whole strings, which fixes member
 * order, escaping and the final line feed. The decoding tests look at both outcomes: a refusal
 * leaves a complete answer, while a success leaves the response unwritten for the caller.
 */
#include "internal/platform/httpjson/httpjson.h"

#include <gtest/gtest.h>

namespace httpjson {
namespace {

TEST(HttpJsonTest, Envelopes) {
  Response data;
  // Set beforehand to show that the writer replaces the type; comparing the whole list of values
  // below would also reveal a second one added beside it.
  data.Header().Set("Content-Type", "text/html; charset=utf-8");
  WriteData(data, 201, [](json::Writer& out) {
    // The input holds U+2028 as one character, while the expected body holds the six ASCII
    // characters of its escape. The characters <, > and & are escaped the same way.
    out.BeginObject().Key("name").String("<a&b>\u2028").EndObject();
  });
  EXPECT_EQ(data.Status(), 201);
  EXPECT_EQ(data.SentHeader().Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(data.Body(), "{\"data\":{\"name\":\"\\u003ca\\u0026b\\u003e\\u2028\"}}\n");

  Response plain;
  WriteError(plain, 400, "INVALID_REQUEST");
  EXPECT_EQ(plain.Status(), 400);
  EXPECT_EQ(plain.SentHeader().Get("Content-Type"), "application/json");
  EXPECT_EQ(plain.Body(), "{\"error\":{\"code\":\"INVALID_REQUEST\",\"status\":400}}\n");

  Response code_only;
  code_only.Header().Set("Content-Type", "text/plain");
  WriteCodeError(code_only, 403, "CSRF_REJECTED");
  EXPECT_EQ(code_only.Status(), 403);
  EXPECT_EQ(code_only.SentHeader().Values("Content-Type"),
            std::vector<std::string>{"application/json"});
  EXPECT_EQ(code_only.Body(), "{\"error\":{\"code\":\"CSRF_REJECTED\"}}\n");

  Response detailed;
  // Details written by a callback pass through the same escaping, and stand between "code" and
  // "status".
  WriteErrorDetails(detailed, 422, "VALIDATION_ERROR", [](json::Writer& out) {
    out.BeginArray().String("x>y").EndArray();
  });
  EXPECT_EQ(detailed.Body(),
            "{\"error\":{\"code\":\"VALIDATION_ERROR\",\"details\":[\"x\\u003ey\"],\"status\":422}}\n");

  Response from_value;
  // The parsed temporary lives until the end of this statement, which is enough for a writer that
  // only refers to it.
  WriteData(from_value, 200, json::Parse("[1,\"&\"]"));
  EXPECT_EQ(from_value.Body(), "{\"data\":[1,\"\\u0026\"]}\n");

  // An encoding failure keeps the status and leaves the body empty.
  Response failed;
  WriteData(failed, 200, [](json::Writer&) { throw core::Error("cannot encode"); });
  EXPECT_EQ(failed.Status(), 200);
  EXPECT_EQ(failed.Body(), "");
}

// A missing header and an empty one are separate cases, hence the "-" marker.
struct DecodeCase {
  std::string name;
  std::string content_type;  // "-": no header
  std::string body;
  int status;  // 0: decoded
};

TEST(HttpJsonTest, Decode) {
  // The two quotes count towards the size: 1,048,574 letters and 2 quotes make exactly 1,048,576
  // bytes.
  std::string exact = "\"" + std::string(kMaxBodyBytes - 2, 'a') + "\"";
  // One letter more pushes the closing quote past the cap, so the part that is read is an
  // unfinished string.
  std::string over = "\"" + std::string(kMaxBodyBytes - 1, 'a') + "\"";
  // The value ends at byte 2 and the body is 1,048,579 bytes long, so only data after the value is
  // cut off.
  std::string fits_then_more = "{}" + std::string(kMaxBodyBytes, ' ') + "x";
  // Its first 1,048,576 digits are a valid number by themselves, so only the decoder's check for
  // cut numbers can refuse it.
  std::string long_number = std::string(kMaxBodyBytes + 5, '1');
  const DecodeCase cases[] = {
      {"mixed case with charset", "Application/JSON; charset=utf-8", "{\"a\":1}", 0},
      {"patch type", "application/json-patch+json", "{}", 415},
      {"text json", "text/json", "{}", 415},
      {"no header", "-", "{}", 415},
      {"empty header", "", "{}", 415},
      {"malformed header", "application/json; =x", "{}", 415},
      {"trailing object", "application/json", "{\"a\":1}{\"b\":2}", 0},
      {"trailing garbage", "application/json", "{\"a\":1} garbage", 0},
      {"empty body", "application/json", "", 400},
      {"malformed", "application/json", "{\"a\":", 400},
      {"exactly the cap", "application/json", exact, 0},
      {"one byte over", "application/json", over, 400},
      {"value within cap, more after", "application/json", fits_then_more, 0},
      {"number cut by the cap", "application/json", long_number, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r("POST", "/x");
    if (c.content_type != "-") r.Header().Set("Content-Type", c.content_type);
    r.SetBody(c.body);
    Response w;
    auto v = Decode(w, r);
    EXPECT_EQ(v.has_value(), c.status == 0);
    if (c.status != 0) {
      EXPECT_EQ(w.Status(), c.status);
      EXPECT_EQ(w.Body(), c.status == 415
                              ? "{\"error\":{\"code\":\"JSON_REQUIRED\",\"status\":415}}\n"
                              : "{\"error\":{\"code\":\"INVALID_REQUEST\",\"status\":400}}\n");
    } else {
      // Nothing may be written on success, since the caller still has to choose the status.
      EXPECT_FALSE(w.HeaderWritten());
    }
  }
}

TEST(HttpJsonTest, DecodeIntoTargetRefusesUnknownMembers) {
  // The first entry names std::pair so that the type of the list can be deduced; the bare braces
  // after it then convert. The two refused bodies fail differently: one has an unlisted member,
  // the other a number where text is expected.
  for (auto [body, ok] : {std::pair{"{\"title\":\"a\"}", true}, {"{\"title\":\"a\",\"x\":1}", false},
                          {"{\"title\":5}", false}}) {
    SCOPED_TRACE(body);
    Request r("POST", "/x");
    r.Header().Set("Content-Type", "application/json");
    r.SetBody(body);
    Response w;
    std::string title;
    bool decoded = Decode(w, r, [&](const json::Value& v) {
      // Errors of the reader are not caught here: they leave the callback as core::Error, and
      // Decode turns them into the 400.
      json::ObjectReader reader(v, {"title"});
      title = reader.String("title").value_or("");
    });
    EXPECT_EQ(decoded, ok);
    if (ok) {
      EXPECT_EQ(title, "a");
    } else {
      EXPECT_EQ(w.Status(), 400);
    }
  }
}

TEST(HttpJsonTest, PathID) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  // Accepted spellings must all come back in the lower-case hyphenated form. The refused ones are
  // 35 characters, 37 characters and empty, against the 36 of the canonical form.
  struct Case {
    std::string value;
    bool ok;
  } cases[] = {
      {canonical, true},
      {"{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}", true},
      {"URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8", true},
      {"6ba7b8109dad11d180b400c04fd430c8", true},
      {canonical.substr(1), false},
      {canonical + "0", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Request r("GET", "/x");
    r.SetPathValue("id", c.value);
    Response w;
    auto id = PathID(w, r, "id");
    // ASSERT and not EXPECT, because the test must stop before an empty optional is dereferenced
    // below.
    ASSERT_EQ(id.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(id->String(), canonical);
    } else {
      EXPECT_EQ(w.Status(), 400);
      EXPECT_EQ(w.Body(), "{\"error\":{\"code\":\"INVALID_REQUEST\",\"status\":400}}\n");
    }
  }
  // No path value is set on this request, so the lookup itself comes up empty.
  Request r("GET", "/x");
  Response w;
  EXPECT_FALSE(PathID(w, r, "unknown").has_value());
}

TEST(HttpJsonTest, Actor) {
  Request r("GET", "/x");
  EXPECT_EQ(Actor(r), "");
  // WithActor returns a new context, which has to be put back on the request to take effect.
  r.SetContext(WithActor(r.Context(), "Ada"));
  EXPECT_EQ(Actor(r), "Ada");
  // A context derived later, here for cancellation, still finds the name set on its parent.
  auto [child, cancel] = r.Context().WithCancel();
  EXPECT_EQ(Actor(child), "Ada");
}

}  // namespace
}  // namespace httpjson
