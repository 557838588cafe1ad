// AES-128-GCM and AES-256-GCM throughput of the library against OpenSSL's
// EVP, encrypt and decrypt, for messages of 64 B, 1 KiB and 16 KiB, each a
// whole authenticated operation (new nonce, AAD, data, tag), out of place on
// both sides. Prints MB/s of both and the ratio library / OpenSSL, the best
// of alternating rounds (bench_compare.h). "--portable" measures the
// constant-time portable engine instead of AES-NI.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "bench_compare.h"
#include "crypto/cipher/rijndael.h"

namespace {

using tavrin::TBytes;

volatile uint8_t g_sink;

void Row(size_t keyLen, size_t size, bool encrypt) {
  TBytes key(keyLen), nonce(12), aad(13), msg(size), out(size), tag(16);
  for (size_t i = 0; i < keyLen; ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  for (size_t i = 0; i < 12; ++i) nonce[i] = static_cast<uint8_t>(i * 3);
  for (size_t i = 0; i < size; ++i) msg[i] = static_cast<uint8_t>(i * 131 + 7);
  const EVP_CIPHER* cipher = keyLen == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  int tagFailures = 0;

  // Reference ciphertext and tag, used by the decrypt rows and to check ours.
  TBytes ct(size), refTag(16);
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx, ct.data(), &len, msg.data(), static_cast<int>(size));
  EVP_EncryptFinal_ex(ctx, ct.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, refTag.data());

  EVP_CIPHER_CTX* dctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(dctx, cipher, nullptr, key.data(), nonce.data());
  auto theirs = [&] {
    if (encrypt) {
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data());
      EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
      EVP_EncryptUpdate(ctx, out.data(), &len, msg.data(), static_cast<int>(size));
      EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
    } else {
      EVP_DecryptInit_ex(dctx, nullptr, nullptr, nullptr, nonce.data());
      EVP_DecryptUpdate(dctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
      EVP_DecryptUpdate(dctx, out.data(), &len, ct.data(), static_cast<int>(size));
      EVP_CIPHER_CTX_ctrl(dctx, EVP_CTRL_GCM_SET_TAG, 16, refTag.data());
      if (EVP_DecryptFinal_ex(dctx, out.data() + len, &len) <= 0) tagFailures = tagFailures + 1;
    }
    g_sink = out[0] ^ tag[0];
  };

  auto aes = tavrin::MakeIntf<tavrin::TCipher_Rijndael>();
  aes->SetMode(tavrin::cmGCM);
  aes->SetKey(key);
  aes->SetAuthData(aad);
  aes->SetExpectedTag(refTag, 0, 16);
  const int32_t n = static_cast<int32_t>(size);
  auto mine = [&] {
    aes->SetIV(nonce);
    if (encrypt) {
      aes->EncryptBuffer(msg.data(), out.data(), n);
      aes->GetTag(tag);
    } else {
      aes->DecryptBuffer(ct.data(), out.data(), n);
    }
    g_sink = out[0];
  };
  const bench::TPair speed = bench::Compare(size, mine, theirs);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_CTX_free(dctx);
  if (tagFailures != 0) std::printf("OpenSSL tag check failed %d times\n", tagFailures);
  // Same result, or the comparison means nothing.
  aes->SetIV(nonce);
  aes->EncryptBuffer(msg.data(), out.data(), n);
  aes->GetTag(tag);
  if (out != ct || tag != refTag) std::printf("result differs from OpenSSL\n");
  std::printf("AES-%zu-GCM %-7s %6zu B   tavrin %8.1f MB/s   OpenSSL %8.1f MB/s   ratio %5.2f   load %.1f\n",
              keyLen * 8, encrypt ? "encrypt" : "decrypt", size, speed.Mine / 1e6, speed.Theirs / 1e6,
              speed.Mine / speed.Theirs, speed.Load);
}

}  // namespace

int main(int argc, char** argv) {
  bool portable = argc > 1 && std::strcmp(argv[1], "--portable") == 0;
  tavrin::aes_testing::ForcePortableAes(portable);
  std::printf("AES-NI: %s, in use: %s\n", tavrin::aes_testing::AesNiAvailable() ? "yes" : "no",
              tavrin::aes_testing::AesNiAvailable() && !portable ? "yes" : "no");
  for (size_t keyLen : {size_t{16}, size_t{32}})
    for (bool encrypt : {true, false})
      for (size_t size : {size_t{64}, size_t{1024}, size_t{16384}}) Row(keyLen, size, encrypt);
  return 0;
}
