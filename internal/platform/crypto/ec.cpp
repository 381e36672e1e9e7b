/*
 * Wraps OpenSSL's EVP keys for elliptic-curve work: making, encoding and parsing keys, agreeing on
 * secrets, signing and verifying. Private and public key objects each own a Key, which frees the
 * EVP_PKEY; an object without one counts as absent. Private keys may lie on other curves, so the
 * P-256 operations test the group before doing anything. Signatures enter and leave as 64 raw
 * bytes, r then s, and are converted to and from the DER form that EVP works with.
 */
#include "internal/platform/crypto/ec.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>

#include "internal/platform/core/error.h"

namespace crypto {
namespace {

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* U(char* p) { return reinterpret_cast<unsigned char*>(p); }

// Byte width of a coordinate and of a scalar, from which the 65-byte point and the 64-byte
// signature follow.
constexpr std::size_t kP256FieldSize = 32;

// A null key gives false, so callers need no separate check. The key type is tested first because
// a group name only makes sense for EC keys.
bool OnP256(const EVP_PKEY* pkey) {
  if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_EC) {
    return false;
  }
  char name[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, name,
                                     sizeof name, &len) != 1) {
    return false;
  }
  return std::string_view(name, len) == SN_X9_62_prime256v1;
}

std::string SpkiDer(EVP_PKEY* pkey) {
  // Points go out uncompressed whatever form they came in.
  if (EVP_PKEY_set_utf8_string_param(
          pkey, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
          OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED) != 1) {
    throw core::Error("ec public key encoding failed");
  }
  // The first call only measures. The second writes and moves its pointer past the output, so it
  // gets the separate variable `p`.
  int n = i2d_PUBKEY(pkey, nullptr);
  if (n <= 0) throw core::Error("ec public key encoding failed");
  std::string out(static_cast<std::size_t>(n), '\0');
  unsigned char* p = U(out.data());
  if (i2d_PUBKEY(pkey, &p) != n) {
    throw core::Error("ec public key encoding failed");
  }
  return out;
}

// Takes over a context created by the caller, which may be null and is tested before use.
struct PkeyCtx {
  EVP_PKEY_CTX* ctx;
  ~PkeyCtx() { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

// Sole owner of the EVP_PKEY. Freeing null is harmless, so a Key can exist before its handle is
// set.
struct EcPrivateKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};
struct EcPublicKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

// Key is a complete type only from here on, and destroying a unique_ptr to it needs that, so these
// members are defaulted here.
EcPrivateKey::EcPrivateKey() = default;
EcPrivateKey::~EcPrivateKey() = default;
EcPrivateKey::EcPrivateKey(EcPrivateKey&&) noexcept = default;
EcPrivateKey& EcPrivateKey::operator=(EcPrivateKey&&) noexcept = default;
EcPublicKey::EcPublicKey() = default;
EcPublicKey::~EcPublicKey() = default;
EcPublicKey::EcPublicKey(EcPublicKey&&) noexcept = default;
EcPublicKey& EcPublicKey::operator=(EcPublicKey&&) noexcept = default;

EcPrivateKey EcPrivateKey::Generate(std::string_view curve) {
  // A string_view need not end in a NUL, which the C call requires.
  std::string name(curve);
  EcPrivateKey k;
  // The owner is created before the handle, so a failure further on leaks nothing.
  k.key_ = std::make_unique<Key>();
  k.key_->pkey = EVP_EC_gen(name.c_str());
  if (k.key_->pkey == nullptr) throw core::Error("ec key generation failed");
  return k;
}

// Both levels count: an object with no Key and a Key with no handle are equally absent.
bool EcPrivateKey::present() const { return key_ && key_->pkey; }

bool EcPrivateKey::IsP256() const { return present() && OnP256(key_->pkey); }

std::string EcPrivateKey::PublicKeyDer() const {
  if (!present()) throw core::Error("ec key is absent");
  return SpkiDer(key_->pkey);
}

Secret EcPrivateKey::Sec1Der() const {
  if (!present()) throw core::Error("ec key is absent");
  // The type-specific form of an EC key is the SEC 1 structure with its
  // curve and public key.
  int n = i2d_PrivateKey(key_->pkey, nullptr);
  if (n <= 0) throw core::Error("ec private key encoding failed");
  Secret out(static_cast<std::size_t>(n));
  unsigned char* p = U(out.data());
  if (i2d_PrivateKey(key_->pkey, &p) != n) {
    throw core::Error("ec private key encoding failed");
  }
  return out;
}

EcPrivateKey EcPrivateKey::ParseSec1Der(std::string_view der) {
  EcPrivateKey k;
  // Bad input yields an absent key and no exception, so callers must check present() on the
  // result. The upper bound keeps the length within the cast to long below.
  if (der.empty() || der.size() > INT_MAX) return k;
  const unsigned char* p = U(der);
  EVP_PKEY* pkey =
      d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return k;
  // The decoder moves `p` past what it consumed, so a key followed by one extra byte stops short
  // of the end and is refused. No Key owns the handle yet, so it is freed by hand.
  if (p != U(der) + der.size()) {
    EVP_PKEY_free(pkey);
    return k;
  }
  k.key_ = std::make_unique<Key>();
  k.key_->pkey = pkey;
  return k;
}

Secret EcPrivateKey::P256Scalar() const {
  if (!IsP256()) throw core::Error("p-256 scalar: key absent or on another curve");
  // Starting from null makes OpenSSL allocate the number, which then belongs to this function and
  // is wiped when freed.
  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key_->pkey, OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) {
    throw core::Error("p-256 scalar unavailable");
  }
  Secret out(kP256FieldSize);
  // Pads on the left to the full width, so a scalar of 1 becomes 31 zero bytes and then 01.
  // Without padding, small scalars would come out shorter than 32 bytes.
  int ok = BN_bn2binpad(d, U(out.data()), kP256FieldSize);
  BN_clear_free(d);
  if (ok != static_cast<int>(kP256FieldSize)) {
    throw core::Error("p-256 scalar unavailable");
  }
  return out;
}

EcPrivateKey EcPrivateKey::FromP256Scalar(std::string_view scalar) {
  if (scalar.size() != kP256FieldSize) {
    throw core::Error("invalid p-256 private scalar");
  }
  // Every resource is created up front and may be null. The chain below tests them all, and one
  // block releases them whatever the outcome.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  BIGNUM* d = BN_secure_new();
  EC_POINT* pub = group ? EC_POINT_new(group) : nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* pkey = nullptr;
  unsigned char point[1 + 2 * kP256FieldSize];
  // Stops at the first failing step, so the order matters. The scalar must lie between 1 and the
  // order minus 1 before it is multiplied with the generator to give the public point. The builder
  // holds on to `d` and `point` by address until OSSL_PARAM_BLD_to_param copies them, so neither
  // may be freed or changed before that.
  bool ok = group && d && pub && bld && ctx &&
            BN_bin2bn(U(scalar), kP256FieldSize, d) != nullptr &&
            !BN_is_zero(d) &&
            BN_cmp(d, EC_GROUP_get0_order(group)) < 0 &&
            EC_POINT_mul(group, pub, d, nullptr, nullptr, nullptr) == 1 &&
            EC_POINT_point2oct(group, pub, POINT_CONVERSION_UNCOMPRESSED,
                               point, sizeof point,
                               nullptr) == sizeof point &&
            OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME,
                                            SN_X9_62_prime256v1, 0) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY,
                                             point, sizeof point) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
            EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEYPAIR, params) == 1;
  // Runs on success and failure alike, ahead of the throw. The finished key does not depend on any
  // of these objects.
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX_free(ctx);
  EC_POINT_free(pub);
  BN_clear_free(d);
  EC_GROUP_free(group);
  if (!ok) {
    EVP_PKEY_free(pkey);
    throw core::Error("invalid p-256 private scalar");
  }
  EcPrivateKey k;
  k.key_ = std::make_unique<Key>();
  k.key_->pkey = pkey;
  return k;
}

std::optional<EcPublicKey> EcPublicKey::ParseP256Der(std::string_view der) {
  if (der.empty() || der.size() > INT_MAX) return std::nullopt;
  const unsigned char* p = U(der);
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  EcPublicKey k;
  k.key_ = std::make_unique<Key>();
  k.key_->pkey = pkey;
  // `k` already owns the handle, so each refusal from here on frees it by returning. The middle
  // test rejects trailing bytes after a valid key.
  if (pkey == nullptr || p != U(der) + der.size() || !OnP256(pkey)) {
    return std::nullopt;
  }
  // Decoding already places the point on the curve; the check also refuses
  // the point at infinity.
  PkeyCtx c{EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr)};
  if (c.ctx == nullptr || EVP_PKEY_public_check(c.ctx) != 1) {
    return std::nullopt;
  }
  return k;
}

std::string EcPublicKey::Der() const {
  if (!key_ || !key_->pkey) throw core::Error("ec key is absent");
  return SpkiDer(key_->pkey);
}

Secret P256Ecdh(const EcPrivateKey& priv, const EcPublicKey& pub) {
  // Both keys must be on P-256, which also fixes the size of the result at 32 bytes.
  if (!priv.IsP256() || !pub.key_ || !OnP256(pub.key_->pkey)) {
    throw core::Error("p-256 ecdh: key absent or on another curve");
  }
  PkeyCtx c{EVP_PKEY_CTX_new_from_pkey(nullptr, priv.key_->pkey, nullptr)};
  // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // second comparison at the end of the chain.
  size_t len = kP256FieldSize;
  Secret out(kP256FieldSize);
  if (c.ctx == nullptr || EVP_PKEY_derive_init(c.ctx) != 1 ||
      EVP_PKEY_derive_set_peer(c.ctx, pub.key_->pkey) != 1 ||
      EVP_PKEY_derive(c.ctx, U(out.data()), &len) != 1 ||
      len != kP256FieldSize) {
    throw core::Error("p-256 ecdh failed");
  }
  return out;
}

std::string P256Sign(const EcPrivateKey& key, std::string_view message) {
  if (!key.IsP256()) throw core::Error("p-256 sign: key absent or on another curve");
  MdCtx md;
  size_t der_len = 0;
  // With a null output, EVP_DigestSign reports only the largest size the DER signature can have;
  // nothing is signed yet.
  if (md.ctx == nullptr ||
      EVP_DigestSignInit_ex(md.ctx, nullptr, "SHA256", nullptr, nullptr,
                            key.key_->pkey, nullptr) != 1 ||
      EVP_DigestSign(md.ctx, nullptr, &der_len, U(message), message.size()) !=
          1) {
    throw core::Error("p-256 sign failed");
  }
  std::string der(der_len, '\0');
  // The real signature may be shorter than that maximum, because DER integers drop leading zeros.
  // `der_len` is updated to the true length, so it and not der.size() is used for parsing.
  if (EVP_DigestSign(md.ctx, U(der.data()), &der_len, U(message),
                     message.size()) != 1) {
    throw core::Error("p-256 sign failed");
  }
  const unsigned char* p = U(der);
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len));
  if (sig == nullptr) throw core::Error("p-256 sign failed");
  std::string out(2 * kP256FieldSize, '\0');
  // Both numbers are borrowed from `sig`, so they have to be written out before it is freed.
  const BIGNUM* r = ECDSA_SIG_get0_r(sig);
  const BIGNUM* s = ECDSA_SIG_get0_s(sig);
  // Each half is padded to 32 bytes so that s always starts at offset 32. An r that fits in 31
  // bytes gets one leading zero.
  bool ok = BN_bn2binpad(r, U(out.data()), kP256FieldSize) ==
                static_cast<int>(kP256FieldSize) &&
            BN_bn2binpad(s, U(out.data()) + kP256FieldSize, kP256FieldSize) ==
                static_cast<int>(kP256FieldSize);
  ECDSA_SIG_free(sig);
  if (!ok) throw core::Error("p-256 sign failed");
  return out;
}

bool P256Verify(const EcPublicKey& key, std::string_view message,
                std::string_view signature) {
  if (!key.key_ || !OnP256(key.key_->pkey) ||
      signature.size() != 2 * kP256FieldSize) {
    return false;
  }
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(U(signature), kP256FieldSize, nullptr);
  BIGNUM* s = BN_bin2bn(U(signature) + kP256FieldSize, kP256FieldSize, nullptr);
  // On success ECDSA_SIG_set0 takes over r and s, and freeing `sig` frees them too. On this
  // failure path they are still separate, so all three are released.
  if (sig == nullptr || r == nullptr || s == nullptr ||
      ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  unsigned char* der = nullptr;
  // The null pointer makes OpenSSL allocate the buffer, so it is released with OPENSSL_free
  // further down.
  int der_len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (der_len <= 0) return false;
  MdCtx md;
  // An OpenSSL failure and a signature that does not match both end up as false; the caller cannot
  // tell them apart.
  bool ok = md.ctx != nullptr &&
            EVP_DigestVerifyInit_ex(md.ctx, nullptr, "SHA256", nullptr,
                                    nullptr, key.key_->pkey, nullptr) == 1 &&
            EVP_DigestVerify(md.ctx, der, static_cast<size_t>(der_len),
                             U(message), message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

}  // namespace crypto
