/*
 * Pins the byte form of a transfer document, since both the stored content and its digest depend
 * on every byte. Sample builds a document whose values exercise escaping, time fractions and the
 * optional reference, and the tests compare it with text and a digest made outside the encoder.
 * Further tests cover a document without lines, the sum of line sizes and the hash alone.
 */
#include "internal/transfer/transfer.h"

#include <gtest/gtest.h>

namespace transfer {
namespace {

using namespace std::chrono;

// Counts from midnight UTC in nanoseconds, so a test can choose exactly which fraction digits
// appear.
core::Time At(int y, unsigned mo, unsigned d, long long ns_after_midnight) {
  return core::Time(sys_days(year(y) / month(mo) / day(d)) +
                    nanoseconds(ns_after_midnight));
}

Transfer Sample() {
  Transfer t;
  t.transfer_id = core::Uuid::Parse("11111111-2222-4333-8444-555555555555");
  t.source_sheet_id = core::Uuid::Parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  t.source_sheet_title = "Tower <B> & \u2028 \xFF";
  t.source_sheet_revision = 3;
  // 18367 seconds after midnight is 05:06:07, and the 120 ms must come out as ".12", without
  // trailing zeros.
  t.initiated_at = At(2026, 3, 4, (5 * 3600 + 6 * 60 + 7) * 1000000000LL +
                                      120000000);  // 120 ms
  // This line has no scope and no work item reference: the first must appear as an empty string,
  // the second not at all.
  Line a;
  a.source_line_id = core::Uuid::Parse("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  a.source_line_revision = 2;
  a.level = "WORK_ITEM";
  a.name = "Rebar \"D13\"";
  a.specification = "SD420";
  a.unit = "t";
  a.confirmed_quantity = "12.500";
  a.requested_quantity = "12.5";
  a.confirmed_by = "Chen";
  a.confirmed_at = At(2026, 3, 1, 0);
  Line b;
  b.source_line_id = core::Uuid::Parse("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
  b.source_line_revision = 1;
  b.level = "RESOURCE";
  // Non-ASCII text given as UTF-8 bytes; the expected document holds it unescaped.
  b.name = "\xE6\xB7\xB7\xE5\x87\x9D\xE5\x9C\x9F";
  b.unit = "m3";
  b.confirmed_quantity = "0";
  b.requested_quantity = "0";
  b.scope = "B1\tarea";
  b.confirmed_by = "Lin";
  // One nanosecond past midnight forces all nine fraction digits, while the first line's exact
  // midnight has no fraction.
  b.confirmed_at = At(2026, 3, 1, 1);
  b.work_item_ref = core::Uuid::Parse("cccccccc-cccc-4ccc-8ccc-cccccccccccc");
  t.lines = {a, b};
  return t;
}

// Written by hand; the digest was taken with sha256sum over these bytes.
constexpr std::string_view kSampleBytes =
    R"({"transferId":"11111111-2222-4333-8444-555555555555",)"
    R"("sourceSheetId":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
    R"("sourceSheetTitle":"Tower \u003cB\u003e \u0026 \u2028 \ufffd",)"
    R"("sourceRevision":3,"initiatedAt":"2026-03-04T05:06:07.12Z","lines":[)"
    R"({"sourceLineId":"aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa",)"
    R"("sourceLineRevision":2,"level":"WORK_ITEM","name":"Rebar \"D13\"",)"
    R"("specification":"SD420","unit":"t","confirmedQuantity":"12.500",)"
    R"("requestedQuantity":"12.5","scope":"","confirmedBy":"Chen",)"
    R"("confirmedAt":"2026-03-01T00:00:00Z"},)"
    R"({"sourceLineId":"bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb",)"
    R"("sourceLineRevision":1,"level":"RESOURCE","name":"混凝土",)"
    R"("specification":"","unit":"m3","confirmedQuantity":"0",)"
    R"("requestedQuantity":"0","scope":"B1\tarea","confirmedBy":"Lin",)"
    R"("confirmedAt":"2026-03-01T00:00:00.000000001Z",)"
    R"("workItemRef":"cccccccc-cccc-4ccc-8ccc-cccccccccccc"}]})";
constexpr std::string_view kSampleDigest =
    "f776e05b35ffc5090dd50e96d6ad1178d1320e42fbc67905ee4973b3e36260a6";

// Compares whole strings and not parsed JSON, so a changed member order or escape also fails.
TEST(TransferTest, EncodeGivesCanonicalBytesAndDigest) {
  Encoded enc = Encode(Sample());
  EXPECT_EQ(enc.bytes, kSampleBytes);
  EXPECT_EQ(enc.digest, kSampleDigest);
  // Same document, same bytes.
  EXPECT_EQ(Encode(Sample()).bytes, enc.bytes);
}

// Default values are written out and not skipped, and no lines give an empty array.
TEST(TransferTest, EncodeEmptyDocument) {
  Transfer t;
  t.initiated_at = core::Time();
  EXPECT_EQ(Encode(t).bytes,
            R"({"transferId":"00000000-0000-0000-0000-000000000000",)"
            R"("sourceSheetId":"00000000-0000-0000-0000-000000000000",)"
            R"("sourceSheetTitle":"","sourceRevision":0,)"
            R"("initiatedAt":"1970-01-01T00:00:00Z","lines":[]})");
}

TEST(TransferTest, LineSizesAddUpToTheDocument) {
  Transfer t = Sample();
  t.lines[0].name = "<&> \x01 \xff";  // escapes and a replaced byte
  // The same header fields with no lines, which gives the size of everything around them.
  size_t size = Encode(Transfer{t.transfer_id, t.source_sheet_id, t.source_sheet_title,
                                t.source_sheet_revision, t.initiated_at, {}})
                    .bytes.size();
  // The comparison adds 1 for the comma before each line but the first, so two lines add one
  // comma.
  for (size_t i = 0; i < t.lines.size(); ++i) size += EncodedLineSize(t.lines[i]) + (i > 0);
  EXPECT_EQ(size, Encode(t).bytes.size());
}

TEST(TransferTest, HashIsLowerCaseHexSha256) {
  EXPECT_EQ(Hash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hash(kSampleBytes), kSampleDigest);
  // One changed character changes the digest.
  std::string changed(kSampleBytes);
  // The closing quote in the search text skips "12.500" and finds the requested quantity, which
  // turns from 12.5 into 22.5.
  changed[changed.find("12.5\"")] = '2';
  EXPECT_NE(Hash(changed), kSampleDigest);
}

}  // namespace
}  // namespace transfer
