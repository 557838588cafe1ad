// ChaCha20-Poly1305 AEAD throughput of the library against OpenSSL's EVP,
// encrypt (with tag) and decrypt (with tag check) of 64 B, 1 KiB and 16 KiB
// records without AAD. Prints MB/s of both and the ratio library / OpenSSL.
// "--portable" keeps the library on its portable code.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_compare.h"
#include "crypto/cipher/chacha20_poly1305.h"

namespace {

using tavrin::TBytes;

volatile uint8_t g_sink;

void Row(size_t size) {
  TBytes key(32), nonce(12, 3), data(size), tag(16);
  for (size_t i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  TBytes buf(size), sealed(size), sslTag(16);
  int len = 0;

  EVP_CIPHER* evp = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ectx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ectx, evp, nullptr, key.data(), nonce.data());
  EVP_DecryptInit_ex(dctx, evp, nullptr, key.data(), nonce.data());
  auto sslSeal = [&] {
    EVP_EncryptInit_ex(ectx, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(ectx, buf.data(), &len, data.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(ectx, buf.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ectx, EVP_CTRL_AEAD_GET_TAG, 16, sslTag.data());
    g_sink = sslTag[0];
  };
  sslSeal();
  sealed = buf;
  auto sslOpen = [&] {
    EVP_DecryptInit_ex(dctx, nullptr, nullptr, nullptr, nonce.data());
    EVP_DecryptUpdate(dctx, buf.data(), &len, sealed.data(), static_cast<int>(size));
    EVP_CIPHER_CTX_ctrl(dctx, EVP_CTRL_AEAD_SET_TAG, 16, sslTag.data());
    g_sink = static_cast<uint8_t>(EVP_DecryptFinal_ex(dctx, buf.data() + len, &len));
  };

  auto c = tavrin::MakeIntf<tavrin::TCipher_Chacha20Poly1305>();
  c->SetMode(tavrin::cmGCM);
  c->SetKey(key);
  // Sealing runs in place over its own output: the cipher's cost alone, as
  // OpenSSL's out-of-place call has no copy either. (A copy per call would
  // also measure memcpy, which glibc makes slow on this CPU when the two
  // buffers sit a few bytes apart modulo 4 KiB, as consecutive heap blocks
  // do.) Opening needs the ciphertext back each time.
  auto mySeal = [&] {
    c->SetIV(nonce);
    c->Encrypt(buf.data(), static_cast<int32_t>(size));
    c->GetTag(tag);
    g_sink = tag[0];
  };
  auto myOpen = [&] {
    std::memcpy(buf.data(), sealed.data(), size);
    c->SetIV(nonce);
    c->SetExpectedTag(sslTag, 0, 16);
    c->Decrypt(buf.data(), static_cast<int32_t>(size));
    g_sink = buf[0];
  };
  // Same record, or the comparison means nothing.
  buf = data;
  mySeal();
  if (buf != sealed || tag != sslTag) std::printf("sealed record differs from OpenSSL at %zu bytes\n", size);

  bench::TPair enc = bench::Compare(size, mySeal, sslSeal);
  bench::TPair dec = bench::Compare(size, myOpen, sslOpen);
  EVP_CIPHER_CTX_free(ectx);
  EVP_CIPHER_CTX_free(dctx);
  EVP_CIPHER_free(evp);
  std::printf("encrypt %6zu B   tavrin %8.1f MB/s   OpenSSL %8.1f MB/s   ratio %5.2f   load %.1f\n", size,
              enc.Mine / 1e6, enc.Theirs / 1e6, enc.Mine / enc.Theirs, enc.Load);
  std::printf("decrypt %6zu B   tavrin %8.1f MB/s   OpenSSL %8.1f MB/s   ratio %5.2f   load %.1f\n", size,
              dec.Mine / 1e6, dec.Theirs / 1e6, dec.Mine / dec.Theirs, dec.Load);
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
