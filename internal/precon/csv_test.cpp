/*
 * Checks the CSV writer against exact bytes, the quoting rules one field at a time, and the report
 * of a failing stream. Confirmation times are printed in the process's local zone, so the fixture
 * saves TZ before each test and puts it back afterwards, and tests that compare times choose their
 * zone first. Failure is simulated by a stream buffer that accepts a limited number of bytes.
 */
#include "internal/precon/csv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace precon {
namespace {

core::Uuid U(const char* s) { return core::Uuid::Parse(s); }

core::Time At(int64_t unix_seconds) {
  return core::Time(std::chrono::seconds(unix_seconds));
}

class CSVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied at once, because a later setenv may invalidate the text getenv points to.
    if (tz) saved_ = tz;
    had_ = tz != nullptr;
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  // TZ belongs to the whole process; tzset makes the C library take up the new value.
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(CSVTest, BytesOfARevision) {
  Zone("UTC");
  SnapshotLine a;
  a.line_id = U("11111111-1111-4111-8111-111111111111");
  a.line_revision = 2;
  a.input = {"WORK_ITEM", "Pipe, \"big\"", " lead", "m", "12.50", "supply"};
  a.confirmed_by = "Ann";
  // The extra 750 ms must not show: the expected text ends in 00:00:00Z.
  a.confirmed_at = At(1767225600) + std::chrono::milliseconds(750);  // 2026-01-01
  SnapshotLine b;
  b.line_id = U("22222222-2222-4222-8222-222222222222");
  b.line_revision = 1;
  // The second line covers a line break inside a field, the lone \. field, empty fields that stay
  // unquoted, and a zero quantity with its own status label.
  b.input = {"RESOURCE", "a\nb", "\\.", "", "0.00", ""};
  b.confirmed_by = "Bo";
  b.confirmed_at = At(1767225600);

  std::ostringstream out;
  WriteCSV(out, 3, {a, b}, U("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA"));
  const std::string want =
      "\xEF\xBB\xBF"
      "清單ID,清單版次,列ID,列版次,層級,名稱,規格,單位,數量,數量狀態,工作／供應範圍,確認者,確認時間\n"
      "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa,3,11111111-1111-4111-8111-111111111111,2,工項,"
      "\"Pipe, \"\"big\"\"\",\" lead\",m,12.50,已確認,supply,Ann,2026-01-01T00:00:00Z\n"
      "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa,3,22222222-2222-4222-8222-222222222222,1,資源,"
      "\"a\nb\",\"\\.\",,0.00,已確認（零需求）,,Bo,2026-01-01T00:00:00Z\n";
  EXPECT_EQ(out.str(), want);
}

TEST_F(CSVTest, TimeInLocalZoneWithOffset) {
  Zone("Asia/Taipei");
  SnapshotLine a;
  a.input = {"OTHER", "x", "", "m", "1", "s"};
  a.confirmed_at = At(1767225600);
  std::ostringstream out;
  WriteCSV(out, 1, {a}, core::Uuid());
  const std::string s = out.str();
  // Midnight UTC is 08:00 in Taipei. The two commas before x show that the level OTHER gets an
  // empty label.
  EXPECT_NE(s.find(",,x,,m,1,已確認,s,,2026-01-01T08:00:00+08:00\n"), std::string::npos) << s;
}

TEST_F(CSVTest, EmptyRevisionIsHeaderOnly) {
  std::ostringstream out;
  WriteCSV(out, 1, {}, core::Uuid());
  const std::string s = out.str();
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 1);
  EXPECT_EQ(s.find('\r'), std::string::npos);
}

TEST(CSVFieldQuotes, Rules) {
  struct Case {
    std::string field;
    bool quoted;
  };
  // No-break and ideographic spaces count as leading space too, while the invalid UTF-8 byte \xff
  // does not.
  const Case cases[] = {
      {"", false},       {"plain", false},   {"a,b", true},
      {"say \"hi\"", true}, {"a\rb", true},  {"a\nb", true},
      {" x", true},      {"\tx", true},      {"\u00a0x", true},
      {"\u3000x", true}, {"x ", false},      {"\\.", true},
      {"\\.x", false},   {"\\", false},      {"\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CSVFieldNeedsQuotes(c.field), c.quoted) << "[" << c.field << "]";
  }
}

// A stream that fails after a number of bytes, as a client that went away.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(size_t room) : room_(room) {}
  size_t written = 0;

 protected:
  // A write that would pass the limit is refused whole, which makes the ostream set its error
  // state. Single characters come through overflow and count against the same limit.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    if (written + static_cast<size_t>(n) > room_) return 0;
    written += static_cast<size_t>(n);
    return n;
  }
  int overflow(int c) override { return xsputn(nullptr, 1) == 1 ? c : EOF; }

 private:
  size_t room_;
};

TEST_F(CSVTest, WriteFailureIsReported) {
  std::vector<SnapshotLine> many(200);
  for (auto& l : many) l.input = {"WORK_ITEM", std::string(50, 'x'), "", "m", "1", "s"};
  // Each limit fails at another point: 0 at the 3-byte mark, 100 at the first 4096-byte block, and
  // 5000 at the second block, after 4099 bytes were accepted.
  for (size_t room : {size_t{0}, size_t{100}, size_t{5000}}) {
    FailingBuf buf(room);
    std::ostream out(&buf);
    EXPECT_THROW(WriteCSV(out, 1, many, core::Uuid()), core::Error) << room;
  }
}

}  // namespace
}  // namespace precon
