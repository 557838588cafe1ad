// ECDSA signing and verification and the ECDH step on P-256 and P-384 of the
// library's prime-field engines against OpenSSL's EVP, timed side by side in
// one run on the same keys and digests (the keys are made by OpenSSL and
// read into the library). Prints operations per second of both and the
// ratio library / OpenSSL; each figure is the best of several short slices
// taken in turn with the other side's (bench_compare.h). An argument runs
// only the rows whose name contains it (bench_ec "P-256 ECDH"), for a
// profiler run on one operation.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_compare.h"
#include "crypto/ec/ec_cryptography.h"
#include "crypto/ec/ec_curve_table.h"

namespace {

using tavrin::TBytes;

const char* g_only = nullptr;  // the row filter, or null for every row

void Compare(const char* name, const std::function<void()>& mine, const std::function<void()>& openssl) {
  if (g_only && !std::strstr(name, g_only)) return;
  const bench::TPair ops = bench::Compare(1, mine, openssl, 7, 0.15);
  std::printf("%-18s tavrin %10.0f op/s   OpenSSL %10.0f op/s   ratio %.2f   load %.1f\n", name, ops.Mine,
              ops.Theirs, ops.Ratio(), ops.Load);
}

volatile size_t g_sink;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

std::unique_ptr<tavrin::TBigInteger> Scalar(EVP_PKEY* k) {
  BIGNUM* bn = nullptr;
  Check(EVP_PKEY_get_bn_param(k, OSSL_PKEY_PARAM_PRIV_KEY, &bn) == 1, "private key");
  TBytes b(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, b.data());
  BN_clear_free(bn);
  return tavrin::TBigInteger::CreateFromBytes(b);
}

TBytes PublicOctets(EVP_PKEY* k) {
  TBytes b(200);
  size_t len = 0;
  Check(EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, b.data(), b.size(), &len) == 1, "public key");
  b.resize(len);
  return b;
}

void Run(tavrin::TKqECName name, const char* group, const char* label, size_t digestLen) {
  using namespace tavrin;
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group));
  PKey peer(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group));
  Check(key && peer, "keygen");
  const TKqECParameters& row = KqECParameters(name);
  std::unique_ptr<TKqCustomECCryptography> e = row.CryptographyClass->CreateWithParams(row);
  const auto d = Scalar(key.get());
  const TBytes pub = PublicOctets(key.get()), peerPub = PublicOctets(peer.get());
  const auto q = e->DecodePoint(pub, 0, static_cast<int>(pub.size()));
  const auto peerQ = e->DecodePoint(peerPub, 0, static_cast<int>(peerPub.size()));
  TBytes digest(digestLen);
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(i * 31 + 7);

  const std::string prefix = label;

  // Sign.
  TBytes sig;
  Ctx sctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  Check(sctx && EVP_PKEY_sign_init(sctx.get()) == 1, "sign init");
  TBytes osig(200);
  Compare((prefix + " sign").c_str(),
          [&] {
            e->Sign(sig, digest, d.get(), q.get());
            g_sink = sig.size();
          },
          [&] {
            size_t len = osig.size();
            Check(EVP_PKEY_sign(sctx.get(), osig.data(), &len, digest.data(), digest.size()) == 1, "sign");
            g_sink = len;
          });

  // Verify, each side its own signature; both must hold.
  size_t olen = osig.size();
  Check(EVP_PKEY_sign(sctx.get(), osig.data(), &olen, digest.data(), digest.size()) == 1, "sign");
  osig.resize(olen);
  Check(e->Verify(digest, osig, q.get()), "cross verify");
  Ctx vctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  Check(vctx && EVP_PKEY_verify_init(vctx.get()) == 1, "verify init");
  Compare((prefix + " verify").c_str(), [&] { g_sink = e->Verify(digest, sig, q.get()); },
          [&] {
            g_sink = static_cast<size_t>(
                EVP_PKEY_verify(vctx.get(), osig.data(), osig.size(), digest.data(), digest.size()));
          });

  // ECDH: d · peer.
  Ctx dctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  Check(dctx && EVP_PKEY_derive_init(dctx.get()) == 1 && EVP_PKEY_derive_set_peer(dctx.get(), peer.get()) == 1,
        "derive init");
  TBytes secret(100);
  Compare((prefix + " ECDH").c_str(), [&] { g_sink = e->MulPoint(peerQ.get(), d.get()) != nullptr; },
          [&] {
            size_t len = secret.size();
            Check(EVP_PKEY_derive(dctx.get(), secret.data(), &len) == 1, "derive");
            g_sink = len;
          });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_only = argv[1];
  Run(tavrin::secp256r1, "P-256", "P-256", 32);
  Run(tavrin::secp384r1, "P-384", "P-384", 48);
  return 0;
}
