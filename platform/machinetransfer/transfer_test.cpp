/*
 * Checks how a transfer document is decoded, limited in size and read from disk, and how the bytes
 * of a proof message are laid out. The decoder tests feed literal JSON and compare challenge
 * values, while the file steps expect the same limit as for text in memory. The framing test
 * checks ProofFields against literal bytes first and then uses it to build the expected message.
 */
#include "platform/machinetransfer/transfer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "internal/platform/json/value.h"

namespace machinetransfer {
namespace {

// False both when f returns normally and when it throws a core::Error of another kind.
bool Kind(const std::function<void()>& f, const core::ErrorKind& kind) {
  try {
    f();
  } catch (const core::Error& e) {
    return e.Is(kind);
  }
  return false;
}

TEST(TransferDocumentTest, DecodesLeniently) {
  TargetChallenge c = DecodeTransferDocument(
      R"({"data":{"id":"i","installationId":"n","product":"RFQ","state":"PREPARING",)"
      R"("backupDigest":"b","manifestDigest":"m","targetProofPublicKey":"p",)"
      R"("targetEncryptionPublicKey":"e","proofNonce":"o","extra":{"x":[1]}},"meta":1})");
  EXPECT_EQ(c, (TargetChallenge{"i", "n", "RFQ", "PREPARING", "b", "m", "p", "e",
                                "o"}));
  TargetChallenge only_id;
  only_id.ID = "i";
  EXPECT_EQ(DecodeTransferDocument(R"({"data":{"id":"i","state":null}})"),
            only_id);
  EXPECT_EQ(DecodeTransferDocument("{}"), TargetChallenge{});
  for (const char* bad : {"", "[]", R"({"data":[]})", R"({"data":{"id":5}})",
                          R"({"data":{}} {})", "{"}) {
    EXPECT_THROW(DecodeTransferDocument(bad), core::Error) << bad;
  }
}

TEST(TransferDocumentTest, SizeLimitComesBeforeParsing) {
  std::string doc = R"({"data":{"id":"x"}})";
  // Trailing spaces keep the JSON valid, so a document of exactly the limit still decodes and one
  // more space tips it over.
  doc.resize(kMaxTransferDocumentSize, ' ');
  EXPECT_EQ(DecodeTransferDocument(doc).ID, "x");
  doc.push_back(' ');
  EXPECT_TRUE(Kind([&] { DecodeTransferDocument(doc); },
                   ErrTransferDocumentTooLarge));
  // Not JSON at all, yet refused for its size alone.
  EXPECT_TRUE(Kind(
      [&] { DecodeTransferDocument(std::string(kMaxTransferDocumentSize + 1, '!')); },
      ErrTransferDocumentTooLarge));

  char dir[] = "/tmp/transferdocXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/transfer.json";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is read.
  std::ofstream(path) << doc;
  EXPECT_TRUE(Kind([&] { ReadTransferDocument(path); },
                   ErrTransferDocumentTooLarge));
  doc.pop_back();
  std::ofstream(path, std::ios::trunc) << doc;
  EXPECT_EQ(ReadTransferDocument(path).ID, "x");
  std::remove(path.c_str());
  EXPECT_THROW(ReadTransferDocument(path), core::Error);  // missing file
  rmdir(dir);
}

TEST(ProofMessageTest, FramesEveryFieldButTheProofKey) {
  // Each field is a four-byte big-endian length followed by its bytes: (4+2)+(4+0)+(4+1) = 15. The
  // explicit 15 is needed because the literal holds zero bytes, where a plain C string would end.
  EXPECT_EQ(ProofFields({"ab", "", "c"}),
            std::string("\0\0\0\2ab\0\0\0\0\0\0\0\1c", 15));
  Transfer t{"id", "inst", "RFQ", "bd", "md", "proof", "enc", "nonce"};
  std::string want = ProofFields({"orvaling-machine-transfer-v1", "id", "inst",
                                  "RFQ", "bd", "md", "enc", "nonce", "READY"});
  EXPECT_EQ(ProofMessage(t), want);
  EXPECT_EQ(want.substr(0, 4), std::string("\0\0\0\x1c", 4));  // 28-byte tag
  t.TargetProofPublicKey = "another";
  EXPECT_EQ(ProofMessage(t), want);
}

}  // namespace
}  // namespace machinetransfer
