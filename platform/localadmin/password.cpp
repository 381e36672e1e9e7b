/*
 * Turns a password into a stored Argon2id text and checks a password against such a text.
 * HashPassword and VerifyPassword both go through DeriveKey, so the same parameters apply on each
 * side, and ParsePasswordHash refuses a text made with others. A semaphore shared by the whole
 * process lets two derivations run at a time; further callers block until one ends.
 */
#include "platform/localadmin/password.h"

#include <argon2.h>

#include <semaphore>
#include <vector>

#include "internal/platform/core/text.h"
#include "internal/platform/crypto/encoding.h"
#include "internal/platform/crypto/random.h"

namespace localadmin {
namespace {

// These values are repeated as text in kPasswordHashPrefix and in ParsePasswordHash. Change them
// together, or the written text will no longer describe the derivation.
constexpr uint32_t kMemoryKiB = 65536;
constexpr uint32_t kPasses = 3;
constexpr uint32_t kLanes = 4;
constexpr size_t kSaltLen = 16;
constexpr size_t kKeyLen = 32;

// Each derivation holds 64 MiB; a burst of logins must not multiply that
// without bound.
std::counting_semaphore<> derivations(2);

struct DerivationSlot {
  DerivationSlot() { derivations.acquire(); }
  ~DerivationSlot() { derivations.release(); }
};

}  // namespace

bool ValidPassword(std::string_view password) {
  if (!core::ValidUTF8(password)) return false;
  size_t n = core::RuneCount(password);
  return n >= 8 && n <= 64;
}

std::string DeriveKey(std::string_view password, std::string_view salt) {
  std::string key(kKeyLen, '\0');
  int rc;
  {
    // The inner block gives the slot back as soon as the derivation ends, before any error text is
    // built.
    DerivationSlot slot;
    rc = argon2id_hash_raw(kPasses, kMemoryKiB, kLanes, password.data(),
                           password.size(), salt.data(), salt.size(),
                           key.data(), key.size());
  }
  if (rc != ARGON2_OK) {
    throw core::Error(std::string("argon2id: ") + argon2_error_message(rc));
  }
  return key;
}

std::string HashPassword(std::string_view password) {
  if (!ValidPassword(password)) throw core::Error(ErrInvalidPassword);
  std::string salt = crypto::RandomBytes(kSaltLen);
  std::string key = DeriveKey(password, salt);
  std::string out(kPasswordHashPrefix);
  out += crypto::Base64Encode(crypto::Base64::kRawStd, salt);
  out += '$';
  out += crypto::Base64Encode(crypto::Base64::kRawStd, key);
  return out;
}

ParsedPasswordHash ParsePasswordHash(std::string_view text) {
  // The leading '$' yields an empty first field, so a good text has six: empty, algorithm,
  // version, parameters, salt and key. A trailing '$' makes seven and is refused.
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (true) {
    size_t pos = text.find('$', start);
    if (pos == std::string_view::npos) {
      fields.push_back(text.substr(start));
      break;
    }
    fields.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
  if (fields.size() != 6 || !fields[0].empty() || fields[1] != "argon2id" ||
      fields[2] != "v=19" || fields[3] != "m=65536,t=3,p=4") {
    throw core::Error(ErrInvalidPasswordHash);
  }
  ParsedPasswordHash out;
  try {
    out.salt = crypto::Base64Decode(crypto::Base64::kRawStd, fields[4]);
    out.key = crypto::Base64Decode(crypto::Base64::kRawStd, fields[5]);
  } catch (const core::Error&) {
    throw core::Error(ErrInvalidPasswordHash);
  }
  if (out.salt.size() != kSaltLen || out.key.size() != kKeyLen) {
    throw core::Error(ErrInvalidPasswordHash);
  }
  return out;
}

bool VerifyPassword(std::string_view password, std::string_view stored_hash) {
  // Parsing comes first so that a damaged stored text throws even when the password itself breaks
  // the rules.
  ParsedPasswordHash parsed = ParsePasswordHash(stored_hash);
  if (!ValidPassword(password)) return false;
  return crypto::ConstantTimeEqual(DeriveKey(password, parsed.salt), parsed.key);
}

}  // namespace localadmin
