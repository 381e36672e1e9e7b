/*
 * Seals and opens messages with two ciphers, one through single libsodium calls and one through an
 * OpenSSL context driven step by step. Each operation checks key and nonce sizes first and throws
 * on a mismatch, while a message that fails to authenticate on opening is reported as false. The
 * caller's nonce is used as given, and keeping it unique per key is left to the caller.
 */
#include "internal/platform/crypto/aead.h"

#include <openssl/evp.h>

#include <climits>

#include "internal/platform/core/error.h"
#include "internal/platform/crypto/sodium_init.h"

namespace crypto {
namespace {

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(char* p) { return reinterpret_cast<unsigned char*>(p); }

void CheckXChaCha(std::string_view key, std::string_view nonce) {
  if (key.size() != kAeadKeySize || nonce.size() != kXChaChaNonceSize) {
    throw core::Error("xchacha20-poly1305: wrong key or nonce size");
  }
}

// Frees the context on every exit, including throws. The pointer may be null after a failed
// allocation, which users test before the first call; freeing null does nothing.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

void CheckGcm(std::string_view key, std::string_view nonce,
              std::size_t data_size) {
  if (key.size() != kAeadKeySize || nonce.size() != kGcmNonceSize) {
    throw core::Error("aes-256-gcm: wrong key or nonce size");
  }
  // The EVP calls take lengths as int, so this bound must hold before the casts that follow.
  if (data_size > INT_MAX) throw core::Error("aes-256-gcm: input too long");
}

}  // namespace

void XChaCha20Poly1305Seal(std::string_view key, std::string_view nonce,
                           std::string_view ad, std::string_view plain,
                           char* out) {
  internal::EnsureSodium();
  CheckXChaCha(key, nonce);
  // The tag is appended to the ciphertext, so 11 bytes of plaintext fill 27 bytes of `out`. The
  // null arguments skip the reported length and a secret nonce this construction does not use.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      U(out), nullptr, U(plain), plain.size(), U(ad), ad.size(), nullptr,
      U(nonce), U(key));
}

std::string XChaCha20Poly1305Seal(std::string_view key, std::string_view nonce,
                                  std::string_view ad, std::string_view plain) {
  std::string out(plain.size() + kAeadTagSize, '\0');
  XChaCha20Poly1305Seal(key, nonce, ad, plain, out.data());
  return out;
}

bool XChaCha20Poly1305Open(std::string_view key, std::string_view nonce,
                           std::string_view ad, std::string_view sealed,
                           char* out) {
  internal::EnsureSodium();
  CheckXChaCha(key, nonce);
  // Too short to hold even a tag. Exactly 16 bytes is still valid and opens to an empty plaintext.
  if (sealed.size() < kAeadTagSize) return false;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(
             U(out), nullptr, nullptr, U(sealed), sealed.size(), U(ad),
             ad.size(), U(nonce), U(key)) == 0;
}

GcmSealed Aes256GcmSeal(std::string_view key, std::string_view nonce,
                        std::string_view ad, std::string_view plain) {
  CheckGcm(key, nonce, plain.size());
  if (ad.size() > INT_MAX) throw core::Error("aes-256-gcm: input too long");
  CipherCtx c;
  GcmSealed out{std::string(plain.size(), '\0'),
                std::string(kAeadTagSize, '\0')};
  int len = 0;
  // The order is fixed: key and nonce, then associated data (null output marks it as such), then
  // text, and the tag only after the final step. GCM adds no padding, so the ciphertext is as long
  // as the plaintext.
  if (c.ctx == nullptr ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, U(key),
                         U(nonce)) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, U(ad),
                        static_cast<int>(ad.size())) != 1 ||
      EVP_EncryptUpdate(c.ctx, U(out.ciphertext.data()), &len, U(plain),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, U(out.ciphertext.data()) + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kAeadTagSize,
                          out.tag.data()) != 1) {
    throw core::Error("aes-256-gcm seal failed");
  }
  return out;
}

bool Aes256GcmOpen(std::string_view key, std::string_view nonce,
                   std::string_view ad, std::string_view ciphertext,
                   std::string_view tag, Secret& plain) {
  CheckGcm(key, nonce, ciphertext.size());
  if (ad.size() > INT_MAX || tag.size() != kAeadTagSize) return false;
  CipherCtx c;
  plain = Secret(ciphertext.size());
  // The control call takes a non-const pointer, hence a writable copy of the tag.
  std::string tag_copy(tag);
  int len = 0, final_len = 0;
  // The update step writes plaintext before anything is verified; the tag is compared only in the
  // final step, so it must be set before that. This is why a failure has to clear `plain`.
  if (c.ctx == nullptr ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, U(key),
                         U(nonce)) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, U(ad),
                        static_cast<int>(ad.size())) != 1 ||
      EVP_DecryptUpdate(c.ctx, U(plain.data()), &len, U(ciphertext),
                        static_cast<int>(ciphertext.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kAeadTagSize,
                          tag_copy.data()) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, U(plain.data()) + len, &final_len) != 1) {
    plain.Clear();
    return false;
  }
  return true;
}

}  // namespace crypto
