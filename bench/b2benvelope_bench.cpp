// Sealing and opening a 26,214,400-byte document as a B2B envelope beside
// libsodium's bare XChaCha20-Poly1305 encryption and decryption of the same
// bytes. The envelope adds the key agreement, the ciphertext hash (run beside
// decryption when opening) and the header signature; it should stay within
// 1.5 times the bare cipher that, like the envelope, writes into fresh
// buffers each round. The run with reused buffers shows what the page faults
// of fresh 25 MiB buffers cost.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include "internal/platform/crypto/curve25519.h"
#include "platform/b2benvelope/envelope.h"

namespace {

constexpr std::size_t kSize = b2benvelope::kMaxDocumentSize;

const std::string& Document() {
  static const std::string doc = [] {
    std::string d(kSize, '\0');
    randombytes_buf(d.data(), d.size());
    return d;
  }();
  return doc;
}

void BM_EnvelopeSealOpen(benchmark::State& state) {
  auto sender = crypto::Ed25519Generate();
  auto recipient = crypto::X25519Generate();
  b2benvelope::Route route{"quotation", "Q-1",
                           {"org-a", "inst-a", b2benvelope::KeyID(sender.public_key)},
                           {"org-b", "inst-b", b2benvelope::KeyID(recipient.public_key)}};
  const std::string& doc = Document();
  for (auto _ : state) {
    b2benvelope::Envelope env = b2benvelope::Seal(
        doc, recipient.public_key, sender.private_key.view(), route);
    b2benvelope::Opened o = b2benvelope::Open(env, sender.public_key,
                                              route.Recipient,
                                              recipient.private_key.view());
    benchmark::DoNotOptimize(o.Document.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_EnvelopeSealOpen)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bare cipher; with `reuse` its buffers are made once, otherwise each
// round gets fresh ones and drops them at its end, as the envelope round
// does with its envelope and opened document.
void BareRounds(benchmark::State& state, bool reuse) {
  constexpr std::size_t kSealed =
      kSize + crypto_aead_xchacha20poly1305_ietf_ABYTES;
  unsigned char key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
  unsigned char nonce[crypto_aead_xchacha20poly1305_ietf_NPUBBYTES];
  randombytes_buf(key, sizeof key);
  randombytes_buf(nonce, sizeof nonce);
  const std::string& doc = Document();
  std::string kept_ct, kept_pt;
  if (reuse) {
    kept_ct.resize(kSealed);
    kept_pt.resize(kSize);
  }
  for (auto _ : state) {
    std::string ct = std::move(kept_ct), pt = std::move(kept_pt);
    ct.resize_and_overwrite(kSealed, [&](char* p, std::size_t) {
      crypto_aead_xchacha20poly1305_ietf_encrypt(
          reinterpret_cast<unsigned char*>(p), nullptr,
          reinterpret_cast<const unsigned char*>(doc.data()), doc.size(),
          nullptr, 0, nullptr, nonce, key);
      return kSealed;
    });
    bool ok = true;
    pt.resize_and_overwrite(kSize, [&](char* p, std::size_t) {
      ok = crypto_aead_xchacha20poly1305_ietf_decrypt(
               reinterpret_cast<unsigned char*>(p), nullptr, nullptr,
               reinterpret_cast<const unsigned char*>(ct.data()), ct.size(),
               nullptr, 0, nonce, key) == 0;
      return kSize;
    });
    if (!ok) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(pt.data());
    if (reuse) {
      kept_ct = std::move(ct);
      kept_pt = std::move(pt);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_BareXChaCha20Poly1305(benchmark::State& state) {
  BareRounds(state, false);
}
BENCHMARK(BM_BareXChaCha20Poly1305)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareXChaCha20Poly1305ReusedBuffers(benchmark::State& state) {
  BareRounds(state, true);
}
BENCHMARK(BM_BareXChaCha20Poly1305ReusedBuffers)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::AddCustomContext("document_bytes", std::to_string(kSize));
  benchmark::AddCustomContext("libsodium", sodium_version_string());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
