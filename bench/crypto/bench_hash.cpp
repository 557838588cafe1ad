// SHA-256, SHA-512 and HMAC over both, throughput of the library against
// OpenSSL (EVP digests, an EVP_MAC context keyed once), for messages of
// 64 B, 1 KiB and 16 KiB, each hashed as a whole message (init, update,
// final). Prints MB/s of both (the best of alternating rounds, see
// bench_compare.h) and the ratio library / OpenSSL. "--portable" keeps
// SHA-256 on its portable kernel and SHA-512 on the scalar one.
#include <openssl/evp.h>
#include <openssl/core_names.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_compare.h"
#include "crypto/hash/hmac.h"
#include "crypto/hash/kq_hash.h"

namespace {

volatile uint8_t g_sink;

// theirs(msg, out) computes OpenSSL's value of msg into out and returns its
// length.
using TheirFn = std::function<unsigned(const std::vector<uint8_t>&, uint8_t*)>;

void Row(const char* name, const TheirFn& theirFn, tavrin::THashAlgorithm& ours, size_t size) {
  std::vector<uint8_t> msg(size);
  for (size_t i = 0; i < size; ++i) msg[i] = static_cast<uint8_t>(i * 131 + 7);
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned outLen = 0;
  bench::TPair speed = bench::Compare(
      size,
      [&] {
        ours.TransformFinalBlock(msg.data(), 0, static_cast<int64_t>(msg.size()));
        g_sink = ours.HashValue()[0];
        ours.Initialize();
      },
      [&] {
        outLen = theirFn(msg, out);
        g_sink = out[0];
      });
  // Same value, or the comparison means nothing.
  ours.TransformFinalBlock(msg.data(), 0, static_cast<int64_t>(msg.size()));
  if (ours.HashValue().size() != outLen || std::memcmp(ours.HashValue().data(), out, outLen) != 0) {
    std::printf("%s: value differs from OpenSSL at %zu bytes\n", name, size);
  }
  ours.Initialize();
  std::printf("%-12s %6zu B   tavrin %8.1f MB/s   OpenSSL %8.1f MB/s   ratio %5.2f   load %.1f\n", name,
              size, speed.Mine / 1e6, speed.Theirs / 1e6, speed.Mine / speed.Theirs, speed.Load);
}

TheirFn Digest(EVP_MD_CTX* ctx, const EVP_MD* md) {
  return [ctx, md](const std::vector<uint8_t>& msg, uint8_t* out) {
    unsigned len = 0;
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, msg.data(), msg.size());
    EVP_DigestFinal_ex(ctx, out, &len);
    return len;
  };
}

// The context is keyed once; each message restarts it with the same key,
// as the library's object does.
TheirFn Hmac(EVP_MAC_CTX* ctx, const char* digest, const tavrin::TBytes& key) {
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  return [ctx](const std::vector<uint8_t>& msg, uint8_t* out) {
    size_t len = 0;
    EVP_MAC_init(ctx, nullptr, 0, nullptr);
    EVP_MAC_update(ctx, msg.data(), msg.size());
    EVP_MAC_final(ctx, out, &len, EVP_MAX_MD_SIZE);
    return static_cast<unsigned>(len);
  };
}

}  // namespace

int main(int argc, char** argv) {
  bool portable = argc > 1 && std::strcmp(argv[1], "--portable") == 0;
  tavrin::hash_testing::ForcePortableSha(portable);
  std::printf("SHA extensions: %s, in use: %s\n", tavrin::hash_testing::ShaExtensionsAvailable() ? "yes" : "no",
              tavrin::hash_testing::ShaExtensionsInUse() ? "yes" : "no");
  const size_t sizes[] = {64, 1024, 16384};
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  tavrin::THash_SHA2_256 h256;
  tavrin::THash_SHA2_512 h512;
  for (size_t size : sizes) Row("SHA-256", Digest(ctx, sha256), h256, size);
  for (size_t size : sizes) Row("SHA-512", Digest(ctx, sha512), h512, size);
  // A key of one hash output, as TLS and SSH use.
  tavrin::TBytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 29 + 5);
  tavrin::THMAC m256(&tavrin::THash_SHA2_256::StaticClassType(), key);
  tavrin::THMAC m512(&tavrin::THash_SHA2_512::StaticClassType(), key);
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mac256 = EVP_MAC_CTX_new(hmac);
  EVP_MAC_CTX* mac512 = EVP_MAC_CTX_new(hmac);
  for (size_t size : sizes) Row("HMAC-SHA256", Hmac(mac256, "SHA256", key), m256, size);
  for (size_t size : sizes) Row("HMAC-SHA512", Hmac(mac512, "SHA512", key), m512, size);
  EVP_MAC_CTX_free(mac256);
  EVP_MAC_CTX_free(mac512);
  EVP_MAC_free(hmac);
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(sha256);
  EVP_MD_free(sha512);
  return 0;
}
