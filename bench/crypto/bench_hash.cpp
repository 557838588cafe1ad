// SHA-256 and SHA-512 throughput of the library against OpenSSL's EVP, for
// messages of 64 B, 1 KiB and 16 KiB, each hashed as a whole message (init,
// update, final). Prints MB/s of both and the ratio library / OpenSSL.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/hash/kq_hash.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs fn repeatedly for about `seconds`; returns bytes per second.
double Measure(size_t bytesPerCall, const std::function<void()>& fn, double seconds = 0.6) {
  for (int i = 0; i < 100; ++i) fn();  // warm up
  size_t calls = 0;
  auto start = Clock::now();
  double elapsed = 0;
  do {
    for (int i = 0; i < 64; ++i) fn();
    calls += 64;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds);
  return static_cast<double>(calls * bytesPerCall) / elapsed;
}

volatile uint8_t g_sink;

void Row(const char* name, const EVP_MD* md, tavrin::THashAlgorithm& ours, size_t size) {
  std::vector<uint8_t> msg(size);
  for (size_t i = 0; i < size; ++i) msg[i] = static_cast<uint8_t>(i * 131 + 7);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned outLen = 0;
  double theirs = Measure(size, [&] {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, msg.data(), msg.size());
    EVP_DigestFinal_ex(ctx, out, &outLen);
    g_sink = out[0];
  });
  EVP_MD_CTX_free(ctx);
  double mine = Measure(size, [&] {
    ours.TransformFinalBlock(msg.data(), 0, static_cast<int64_t>(msg.size()));
    g_sink = ours.HashValue()[0];
    ours.Initialize();
  });
  // Same digest, or the comparison means nothing.
  ours.TransformFinalBlock(msg.data(), 0, static_cast<int64_t>(msg.size()));
  if (ours.HashValue().size() != outLen || std::memcmp(ours.HashValue().data(), out, outLen) != 0) {
    std::printf("%s: digest differs from OpenSSL at %zu bytes\n", name, size);
  }
  ours.Initialize();
  std::printf("%-8s %6zu B   tavrin %8.1f MB/s   OpenSSL %8.1f MB/s   ratio %5.2f\n", name, size, mine / 1e6,
              theirs / 1e6, mine / theirs);
}

}  // namespace

int main(int argc, char** argv) {
  bool portable = argc > 1 && std::strcmp(argv[1], "--portable") == 0;
  tavrin::hash_testing::ForcePortableSha(portable);
  std::printf("SHA extensions: %s, in use: %s\n", tavrin::hash_testing::ShaExtensionsAvailable() ? "yes" : "no",
              tavrin::hash_testing::ShaExtensionsInUse() ? "yes" : "no");
  EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD* sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  tavrin::THash_SHA2_256 h256;
  tavrin::THash_SHA2_512 h512;
  for (size_t size : {size_t{64}, size_t{1024}, size_t{16384}}) Row("SHA-256", sha256, h256, size);
  for (size_t size : {size_t{64}, size_t{1024}, size_t{16384}}) Row("SHA-512", sha512, h512, size);
  EVP_MD_free(sha256);
  EVP_MD_free(sha512);
  return 0;
}
