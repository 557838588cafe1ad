// X25519 and Ed25519 of the library's curve25519 engine against OpenSSL's
// EVP, timed side by side in one run: X25519 key agreement, Ed25519 signing
// and Ed25519 verification of a 64-byte message. Prints operations per second
// of both and the ratio library / OpenSSL. The library's signing includes its
// check that the public key belongs to the seed (a second fixed-base
// multiplication).
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "bench_compare.h"
#include "crypto/ec/ec_x25519.h"

namespace {

using tavrin::TBytes;

// Each timed call ends by writing here; a volatile write must be carried out, so the compiler
// cannot drop the work as unused.
volatile uint8_t g_sink;

// One "byte" per call turns Compare's bytes per second into operations per second. With 7 rounds
// of 0.12 s for each side, a row takes at least 7 * 2 * 0.12 = 1.68 s of CPU time.
void Report(const char* name, const std::function<void()>& mine, const std::function<void()>& openssl) {
  const bench::TPair ops = bench::Compare(1, mine, openssl, 7, 0.12);
  std::printf("%-16s tavrin %10.0f op/s   OpenSSL %10.0f op/s   ratio %.2f   load %.1f\n", name, ops.Mine,
              ops.Theirs, ops.Ratio(), ops.Load);
}

// Repeatable test bytes, reduced modulo 256: with seed 11 they start 11, 48, 85, and index 7 gives
// 259 + 11 = 270, stored as 14.
void Fill(uint8_t* p, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 37 + seed);
}

}  // namespace

int main() {
  using namespace tavrin;
  uint8_t priv[32], peerPriv[32];
  Fill(priv, 32, 11);
  Fill(peerPriv, 32, 99);
  TBytes message(64);
  Fill(message.data(), message.size(), 5);

  // X25519
  TKqECCryptographyX25519 x;
  auto key = T32BytesField::CreateFromBytes(TBytes(priv, priv + 32));
  // The library derives the peer's public key and OpenSSL imports the same bytes below, so both
  // sides multiply one point by one scalar.
  auto peer = x.ComputePublicKey(*T32BytesField::CreateFromBytes(TBytes(peerPriv, peerPriv + 32)));

  EVP_PKEY* sslKey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
  EVP_PKEY* sslPeer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer->Value.data(), 32);
  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(sslKey, nullptr);
  EVP_PKEY_derive_init(dctx);
  EVP_PKEY_derive_set_peer(dctx, sslPeer);
  uint8_t secret[32];
  size_t secretLen = sizeof secret;
  EVP_PKEY_derive(dctx, secret, &secretLen);
  TBytes mine;
  x.EncodePoint(mine, x.MulPoint(peer.get(), key.get()).get());
  if (std::memcmp(secret, mine.data(), 32) != 0) std::printf("X25519 result differs from OpenSSL\n");
  Report(
      "X25519", [&] { g_sink = x.MulPoint(peer.get(), key.get())->IsEqual(peer.get()); },
      [&] {
        // The length is the buffer's capacity on entry and the bytes written on return, so it is
        // set anew for each call.
        size_t len = sizeof secret;
        EVP_PKEY_derive(dctx, secret, &len);
        g_sink = secret[0];
      });
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_free(sslPeer);
  EVP_PKEY_free(sslKey);

  // Ed25519
  TKqECCryptographyX25519 ed;
  // A second object carries the signing mode, leaving x as it was; the 32 bytes of key now serve
  // as the Ed25519 seed.
  ed.Mode = phHash;
  auto pub = ed.ComputePublicKey(*key);
  TBytes sig;
  ed.Sign(sig, message, key.get(), pub.get());

  EVP_PKEY* edKey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv, 32);
  EVP_PKEY* edPub = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub->Value.data(), 32);
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  uint8_t sslSig[64];
  auto sslSign = [&] {
    size_t len = sizeof sslSig;
    // Ed25519 does its own hashing, so no digest is named, and the one-shot call needs a fresh
    // init for each signature.
    EVP_DigestSignInit(mctx, nullptr, nullptr, nullptr, edKey);
    EVP_DigestSign(mctx, sslSig, &len, message.data(), message.size());
    g_sink = sslSig[0];
  };
  // Fills sslSig before the check and the verify row read it. Ed25519 signatures are
  // deterministic, so the two can be compared byte for byte.
  sslSign();
  if (sig.size() != 64 || std::memcmp(sig.data(), sslSig, 64) != 0) std::printf("Ed25519 signature differs from OpenSSL\n");
  Report(
      "Ed25519 sign",
      [&] {
        ed.Sign(sig, message, key.get(), pub.get());
        g_sink = sig[0];
      },
      sslSign);
  Report(
      "Ed25519 verify", [&] { g_sink = ed.Verify(message, sig, pub.get()); },
      [&] {
        EVP_DigestVerifyInit(mctx, nullptr, nullptr, nullptr, edPub);
        g_sink = static_cast<uint8_t>(EVP_DigestVerify(mctx, sslSig, 64, message.data(), message.size()));
      });
  EVP_MD_CTX_free(mctx);
  EVP_PKEY_free(edPub);
  EVP_PKEY_free(edKey);
  return 0;
}
