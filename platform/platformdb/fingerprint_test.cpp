/*
 * Checks the business fingerprint against a real database, and the comparison of two fingerprints
 * without one. The first suite creates its tables once and its tests share them; one test commits
 * updates to them, so it takes its baseline fingerprint before changing anything. The second suite
 * rebuilds a digest by hand to pin down row text, sort order and length framing.
 */
#include "platform/platformdb/fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/hash.h"
#include "tests/dbtest/dbtest.h"

namespace platformdb {
namespace {

class FingerprintTest : public dbtest::EmptySuite {
 protected:
  static void SetUpTestSuite() {
    dbtest::EmptySuite::SetUpTestSuite();
    // Without a database there is no pool to fill.
    if (!Unavailable().empty()) return;
    DbPool().InTx(core::Context(), [](database::Tx& tx) {
      // a.t and b.t hold the same two rows with columns and inserts in opposite order; 03:04:05+08
      // and 19:04:05+00 the day before are one instant. goose_db_version and the view must stay
      // out of the fingerprint, while the empty platform_goose_db_version must appear in it.
      tx.Exec(R"sql(
        CREATE SCHEMA a; CREATE SCHEMA b;
        CREATE TABLE a.t (x int, y text, at timestamptz, raw bytea, f float8, span interval);
        CREATE TABLE b.t (span interval, f float8, raw bytea, at timestamptz, y text, x int);
        INSERT INTO a.t VALUES (1, 'one', '2024-01-02 03:04:05+08', '\x00ff', 0.1, '1 day 2 hours'),
                               (2, 'two', NULL, NULL, NULL, NULL);
        INSERT INTO b.t (x, y, at, raw, f, span) VALUES (2, 'two', NULL, NULL, NULL, NULL),
                               (1, 'one', '2024-01-01 19:04:05+00', '\x00ff', 0.1, '1 day 2 hours');
        CREATE TABLE public.goose_db_version (id int);
        INSERT INTO public.goose_db_version VALUES (1);
        CREATE TABLE public.platform_goose_db_version (id int);
        CREATE TABLE public.b2b_gateway_state (id int, credential text, stage text);
        INSERT INTO public.b2b_gateway_state VALUES (1, 'secret-1', 'ACTIVE');
        CREATE VIEW public.v AS SELECT 1 AS one;
      )sql");
    });
  }

  static Fingerprint Take(const std::string& settings = "") {
    // The settings run in the fingerprint's own transaction, since SET LOCAL ends with it.
    // Read-only access makes the test fail should the fingerprint ever write to a table.
    return DbPool().InTx(
        core::Context(),
        [&](database::Tx& tx) {
          if (!settings.empty()) tx.Exec(settings);
          return BusinessFingerprint(tx);
        },
        {.isolation = database::Isolation::kRepeatableRead, .read_only = true});
  }
  static std::string Unavailable() { return dbtest::Unavailable(); }
};

TEST_F(FingerprintTest, ReadCommittedIsRefused) {
  try {
    // No isolation is asked for, so this runs at the default level, which the expected message
    // names.
    DbPool().InTx(core::Context(), [](database::Tx& tx) { BusinessFingerprint(tx); });
    FAIL() << "no error";
  } catch (const core::Error& e) {
    EXPECT_EQ(e.Text(),
              "business fingerprint requires repeatable-read snapshot, got \"read committed\"");
  }
}

TEST_F(FingerprintTest, TablesRowsAndSettings) {
  Fingerprint fp = Take();
  std::vector<std::string> keys;
  for (const auto& [k, _] : fp) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"\"a\".\"t\"", "\"b\".\"t\"",
                                            "\"public\".\"b2b_gateway_state\"",
                                            "\"public\".\"platform_goose_db_version\""}));
  // Same rows in another row order and column order, written in another zone.
  EXPECT_EQ(fp["\"a\".\"t\""], fp["\"b\".\"t\""]);
  EXPECT_EQ(fp["\"a\".\"t\""].Count, 2);
  // A table without rows feeds nothing to the hasher, so this is the SHA-256 of zero bytes.
  EXPECT_EQ(fp["\"public\".\"platform_goose_db_version\""].SHA256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // The session's rendering settings do not reach the digest.
  EXPECT_EQ(Take("SET LOCAL TimeZone = 'Asia/Taipei'; SET LOCAL bytea_output = 'escape'; "
                 "SET LOCAL extra_float_digits = -3; SET LOCAL IntervalStyle = 'iso_8601'"),
            fp);

  // The credential column is left out; any other change shows.
  DbPool().InTx(core::Context(), [](database::Tx& tx) {
    tx.Exec("UPDATE public.b2b_gateway_state SET credential = 'secret-2'");
  });
  EXPECT_EQ(Take(), fp);
  DbPool().InTx(core::Context(), [](database::Tx& tx) {
    tx.Exec("UPDATE public.b2b_gateway_state SET stage = 'PAUSED'");
    tx.Exec("UPDATE b.t SET y = 'uno' WHERE x = 1");
  });
  Fingerprint changed = Take();
  EXPECT_NE(changed["\"public\".\"b2b_gateway_state\""], fp["\"public\".\"b2b_gateway_state\""]);
  EXPECT_NE(changed["\"b\".\"t\""], fp["\"b\".\"t\""]);
  // a.t was not touched, which shows that a change in one table leaves the entries of others
  // alone.
  EXPECT_EQ(changed["\"a\".\"t\""], fp["\"a\".\"t\""]);
}

// Each row is the whole row, also in a table with a column named as the
// query's alias; rows of several MiB and null columns count like any other.
class FingerprintRowsTest : public dbtest::EmptySuite {};

TEST_F(FingerprintRowsTest, WholeRowsInByteOrder) {
  DbPool().InTx(core::Context(), [](database::Tx& tx) {
    // 2 << 20 copies of a two-byte character make a value of 4 MiB.
    tx.Exec("CREATE TABLE public.c (t text, id int);"
            "INSERT INTO public.c VALUES (NULL, 1), ('x', 2), (repeat('\xc3\xa9', 2 << 20), 3)");
  });
  // jsonb puts shorter keys first, hence "t" before "id", and keeps a null column as an explicit
  // null.
  std::vector<std::string> texts = {"{\"t\": null, \"id\": 1}", "{\"t\": \"x\", \"id\": 2}",
                                    "{\"t\": \"" + [] {
                                      std::string s;
                                      for (int i = 0; i < (2 << 20); ++i) s += "\xc3\xa9";
                                      return s;
                                    }() + "\", \"id\": 3}"};
  // std::string compares bytes as unsigned, like COLLATE "C". The order becomes "x", the long row,
  // then null: the quote (0x22) sorts before n (0x6e), and x (0x78) before 0xc3.
  std::sort(texts.begin(), texts.end());
  crypto::Sha256Hasher digest;
  for (const std::string& t : texts) {
    std::string frame;
    // Each row is preceded by its length as eight big-endian bytes, so moving text between
    // neighbouring rows changes the digest. The null row has 20 bytes, giving seven zero bytes and
    // 0x14.
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<char>((t.size() >> (8 * i)) & 0xff));
    digest.Update(frame);
    digest.Update(t);
  }
  Fingerprint fp = DbPool().InTx(
      core::Context(), [](database::Tx& tx) { return BusinessFingerprint(tx); },
      {.isolation = database::Isolation::kRepeatableRead, .read_only = true});
  EXPECT_EQ(fp["\"public\".\"c\""].Count, 3);
  EXPECT_EQ(fp["\"public\".\"c\""].SHA256, crypto::HexEncode(digest.Finish()));
}

TEST(CompareFingerprints, FirstDifferenceInKeyOrder) {
  // The two differ in digest alone; the last case below differs in count alone. Other cases cover
  // a key present on one side only, which must be named ahead of later mismatches, and an absent
  // fingerprint, which is not the same as an empty one.
  const TableFingerprint x{1, std::string(64, 'a')}, y{1, std::string(64, 'b')};
  struct Case {
    std::optional<Fingerprint> expected, actual;
    std::string error;
  } cases[] = {
      {Fingerprint{{"\"a\".\"t\"", x}}, Fingerprint{{"\"a\".\"t\"", x}}, ""},
      {Fingerprint{}, Fingerprint{}, ""},
      {std::nullopt, Fingerprint{}, "business fingerprint is missing"},
      {Fingerprint{{"\"b\".\"t\"", x}, {"\"c\".\"t\"", x}},
       Fingerprint{{"\"b\".\"t\"", y}, {"\"a\".\"t\"", x}, {"\"c\".\"t\"", y}},
       "business fingerprint mismatch for \"a\".\"t\""},
      {Fingerprint{{"\"b\".\"t\"", x}}, Fingerprint{{"\"b\".\"t\"", {2, x.SHA256}}},
       "business fingerprint mismatch for \"b\".\"t\""},
  };
  for (const Case& c : cases) {
    // Stays empty when nothing is thrown, so an empty expected error means the fingerprints match.
    std::string got;
    try {
      CompareBusinessFingerprints(c.expected, c.actual);
    } catch (const core::Error& e) {
      got = e.Text();
    }
    EXPECT_EQ(got, c.error);
  }
}

}  // namespace
}  // namespace platformdb
