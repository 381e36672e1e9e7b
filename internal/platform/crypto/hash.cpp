/*
 * Computes SHA-256 digests, HMACs and HKDF output through OpenSSL's EVP interface, and turns a
 * failed library call into a thrown core::Error. The digest and a prepared HMAC context are built
 * on first use and then shared for the life of the process; a MAC works on its own copy of that
 * context. The incremental hasher keeps one digest context that is always ready for more input,
 * while HKDF sets up and frees its context within a single call.
 */
#include "internal/platform/crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "internal/platform/core/error.h"
#include "internal/platform/crypto/encoding.h"

namespace crypto {
namespace {

[[noreturn]] void Fail(std::string_view what) {
  throw core::Error(std::string(what) + " failed");
}

// SHA-256 fetched from the provider once: a digest named by EVP_sha256() is
// looked up again on every use, which costs more than hashing a short text.
const EVP_MD* Sha256Md() {
  // A failed fetch is kept as well: the static is initialised once, so later calls fail again
  // without another attempt.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) Fail("sha256 fetch");
  return md;
}

// An HMAC-SHA-256 context with its digest already set, copied for each MAC
// so the algorithm and the digest are fetched once.
struct HmacTemplate {
  // A failure leaves `ctx` null instead of throwing; HmacSha256 tests for that before it copies
  // the context.
  HmacTemplate() {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return;
    ctx = EVP_MAC_CTX_new(mac);
    // The context holds its own reference to the algorithm, so this one can be dropped even though
    // `ctx` lives on.
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()};
    if (ctx != nullptr && EVP_MAC_CTX_set_params(ctx, params) != 1) {
      EVP_MAC_CTX_free(ctx);
      ctx = nullptr;
    }
  }
  // Kept for the life of the process, like the fetched digest.
  EVP_MAC_CTX* ctx = nullptr;
};

}  // namespace

std::string Sha256(std::string_view data) {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(),
                 reinterpret_cast<unsigned char*>(out.data()), &len,
                 Sha256Md(), nullptr) != 1 ||
      len != kSha256Size) {
    Fail("sha256");
  }
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

// `state_` is complete before the body runs, so a throw from here still frees the digest context.
Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  if (state_->ctx == nullptr ||
      EVP_DigestInit_ex(state_->ctx, Sha256Md(), nullptr) != 1) {
    Fail("sha256 init");
  }
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::string_view data) {
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
    Fail("sha256 update");
  }
}

std::string Sha256Hasher::Finish() {
  std::string out(kSha256Size, '\0');
  unsigned int len = 0;
  // The second call restarts the context straight after the digest is taken, since a finalised
  // context takes no more input until it is initialised again. An Update after Finish therefore
  // begins a new message.
  if (EVP_DigestFinal_ex(state_->ctx,
                         reinterpret_cast<unsigned char*>(out.data()),
                         &len) != 1 ||
      EVP_DigestInit_ex(state_->ctx, Sha256Md(), nullptr) != 1) {
    Fail("sha256 final");
  }
  return out;
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  static const HmacTemplate kTemplate;
  static const unsigned char kEmpty = 0;
  if (kTemplate.ctx == nullptr) Fail("hmac-sha256 fetch");
  // The shared template is only read; key and data go into this copy, which has to be freed on
  // success and failure alike, hence the single `ok` before the free.
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(kTemplate.ctx);
  if (ctx == nullptr) Fail("hmac-sha256");
  std::string out(kSha256Size, '\0');
  size_t len = 0;
  // A null key pointer means "no key" to OpenSSL; an empty key is valid.
  const auto* key_ptr = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  const bool ok =
      EVP_MAC_init(ctx, key_ptr, key.size(), nullptr) == 1 &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
      EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, out.size()) == 1;
  EVP_MAC_CTX_free(ctx);
  if (!ok || len != kSha256Size) Fail("hmac-sha256");
  return out;
}

std::string HkdfSha256(std::string_view secret, std::string_view salt,
                       std::string_view info, std::size_t length) {
  // HKDF numbers its output blocks with one byte, so 255 blocks of 32 bytes, 8160 in all, is the
  // limit.
  if (length == 0 || length > 255 * kSha256Size) {
    throw core::Error("hkdf-sha256: invalid output length");
  }
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) Fail("hkdf fetch");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (ctx == nullptr) Fail("hkdf context");
  char digest[] = "SHA256";
  // Five slots are the most that can be used: digest, key, salt, info and the end marker. Without
  // a salt the later entries move up one, which is why `n` counts them.
  OSSL_PARAM params[5];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest,
                                                 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size());
  if (!salt.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(
        OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  }
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  int rc = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()),
                          out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) Fail("hkdf-sha256");
  return out;
}

}  // namespace crypto
