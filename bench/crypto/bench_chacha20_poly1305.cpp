// ChaCha20-Poly1305 AEAD throughput of the library against OpenSSL's EVP,
// encrypt (with tag) and decrypt (with tag check) of 64 B, 1 KiB and 16 KiB
// records without AAD. Prints MB/s of both and the ratio library / OpenSSL.
// "--portable" keeps the library on its portable code.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "crypto/cipher/chacha20_poly1305.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::TBytes;

double Measure(size_t bytesPerCall, const std::function<void()>& fn, double seconds = 0.6) {
  for (int i = 0; i < 100; ++i) fn();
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

void Row(size_t size) {
  TBytes key(32), nonce(12, 3), data(size), tag(16);
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  TBytes buf(size), sealed(size);
  int len = 0;

  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* evp = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_EncryptInit_ex(ctx, evp, nullptr, key.data(), nonce.data());
  double sslEnc = Measure(size, [&] {
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ctx, buf.data(), &len, data.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(ctx, buf.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
    g_sink = tag[0];
  });
  sealed = buf;
  TBytes sslTag = tag;
  EVP_DecryptInit_ex(ctx, evp, nullptr, key.data(), nonce.data());
  double sslDec = Measure(size, [&] {
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_DecryptUpdate(ctx, buf.data(), &len, sealed.data(), static_cast<int>(size));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sslTag.data());
    g_sink = static_cast<uint8_t>(EVP_DecryptFinal_ex(ctx, buf.data() + len, &len));
  });
  EVP_CIPHER_free(evp);
  EVP_CIPHER_CTX_free(ctx);

  auto c = tavrin::MakeIntf<tavrin::TCipher_Chacha20Poly1305>();
  c->SetMode(tavrin::cmGCM);
  c->SetKey(key);
  double myEnc = Measure(size, [&] {
    std::memcpy(buf.data(), data.data(), size);
    c->SetIV(nonce);
    c->Encrypt(buf.data(), static_cast<int32_t>(size));
    c->GetTag(tag);
    g_sink = tag[0];
  });
  if (buf != sealed || tag != sslTag) std::printf("sealed record differs from OpenSSL at %zu bytes\n", size);
  double myDec = Measure(size, [&] {
    std::memcpy(buf.data(), sealed.data(), size);
    c->SetIV(nonce);
    c->SetExpectedTag(sslTag, 0, 16);
    c->Decrypt(buf.data(), static_cast<int32_t>(size));
    g_sink = buf[0];
  });
  std::printf("encrypt %6zu B   tavrin %8.1f MB/s   OpenSSL %8.1f MB/s   ratio %5.2f\n", size, myEnc / 1e6,
              sslEnc / 1e6, myEnc / sslEnc);
  std::printf("decrypt %6zu B   tavrin %8.1f MB/s   OpenSSL %8.1f MB/s   ratio %5.2f\n", size, myDec / 1e6,
              sslDec / 1e6, myDec / sslDec);
}

}  // namespace

int main(int argc, char** argv) {
  bool portable = argc > 1 && std::strcmp(argv[1], "--portable") == 0;
  tavrin::TCipher_Chacha20Poly1305::SetVectorCodeAllowed(!portable);
  std::printf("AVX2: %s, in use: %s\n", tavrin::TCipher_Chacha20Poly1305::VectorCodeAvailable() ? "yes" : "no",
              tavrin::TCipher_Chacha20Poly1305::VectorCodeAvailable() && !portable ? "yes" : "no");
  for (size_t size : {size_t{64}, size_t{1024}, size_t{16384}}) Row(size);
  return 0;
}
