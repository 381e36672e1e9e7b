/*
 * Turns the operator's transfer file into a TargetChallenge and builds the byte string that
 * signatures cover. ReadTransferDocument gathers the bytes and leaves the size check and parsing
 * to DecodeTransferDocument, while ProofMessage relies on ProofFields for its framing. No state is
 * kept between calls.
 */
#include "platform/machinetransfer/transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "internal/platform/core/unique_fd.h"
#include "internal/platform/json/value.h"

namespace machinetransfer {
namespace {

// Missing, null and empty members all come back as "", so callers cannot tell them apart.
std::string Member(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.Find(name);
  if (v == nullptr || v->IsNull()) return "";
  if (!v->IsString()) {
    throw core::Error(json::ErrDecode, "json: member \"" + std::string(name) +
                                           "\": want a string");
  }
  return v->Text();
}

// Reads errno, so it must be called directly after the failing system call.
[[noreturn]] void ReadFailure(const std::string& path) {
  throw core::Error("read " + path + ": " + std::strerror(errno));
}

}  // namespace

TargetChallenge DecodeTransferDocument(std::string_view bytes) {
  if (bytes.size() > kMaxTransferDocumentSize) {
    throw core::Error(ErrTransferDocumentTooLarge);
  }
  json::Value doc = json::Parse(bytes);
  if (!doc.IsObject()) {
    throw core::Error(json::ErrDecode, "json: transfer document: want an object");
  }
  TargetChallenge c;
  const json::Value* data = doc.Find("data");
  // A document such as {} thus gives a challenge with empty fields, not an error.
  if (data == nullptr || data->IsNull()) return c;
  if (!data->IsObject()) {
    throw core::Error(json::ErrDecode, "json: member \"data\": want an object");
  }
  c.ID = Member(*data, "id");
  c.InstallationID = Member(*data, "installationId");
  c.Product = Member(*data, "product");
  c.State = Member(*data, "state");
  c.BackupDigest = Member(*data, "backupDigest");
  c.ManifestDigest = Member(*data, "manifestDigest");
  c.TargetProofPublicKey = Member(*data, "targetProofPublicKey");
  c.TargetEncryptionPublicKey = Member(*data, "targetEncryptionPublicKey");
  c.ProofNonce = Member(*data, "proofNonce");
  return c;
}

TargetChallenge ReadTransferDocument(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.open()) ReadFailure(path);
  // One byte past the limit shows an oversized file without reading it all.
  std::string bytes(kMaxTransferDocumentSize + 1, '\0');
  std::size_t used = 0;
  // A read may return fewer bytes than asked for, so it repeats until end of file or a full
  // buffer.
  while (used < bytes.size()) {
    ssize_t got = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ReadFailure(path);
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  // A full buffer holds 1,048,577 bytes, one too many, and the decoder refuses it.
  bytes.resize(used);
  return DecodeTransferDocument(bytes);
}

// The lengths keep field borders distinct: "ab","c" and "a","bc" give different output.
std::string ProofFields(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (std::string_view f : fields) {
    if (f.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw core::Error("proof field too long");
    }
    auto n = static_cast<std::uint32_t>(f.size());
    // A length of 300 is written as 00 00 01 2C.
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    out.append(f);
  }
  return out;
}

std::string ProofMessage(const Transfer& t) {
  // The order is part of what is signed; changing it invalidates signatures and packages made by
  // the other side.
  return ProofFields({kProtocolTag, t.ID, t.InstallationID, t.Product,
                      t.BackupDigest, t.ManifestDigest,
                      t.TargetEncryptionPublicKey, t.ProofNonce, "READY"});
}

}  // namespace machinetransfer
