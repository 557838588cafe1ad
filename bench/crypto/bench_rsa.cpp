// Raw RSA-2048 operations of the library against OpenSSL's EVP with
// RSA_NO_PADDING, on one key and the same inputs: the private operation by
// the Chinese remainder theorem (two 1024-bit exponentiations with secret
// exponents, the constant-time path) and the public one (e = 65537, through
// ModPowPublic as the key's public operation does). Each
// result is checked against OpenSSL's before anything is timed. Prints
// operations per second of both (the best of 21 short alternating rounds,
// bench_compare.h) and the ratio library / OpenSSL.
// "--portable" measures the portable Montgomery kernel instead of MULX/ADX.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include "bench_compare.h"
#include "crypto/bigint/big_integer.h"
#include "crypto/bigint/montgomery.h"

namespace {

using tavrin::TBigInteger;
using tavrin::TBytes;
using Value = std::unique_ptr<TBigInteger>;

Value Param(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
    std::fprintf(stderr, "no key parameter %s\n", name);
    std::exit(1);
  }
  TBytes bytes(static_cast<size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, bytes.data());
  BN_clear_free(bn);
  return TBigInteger::CreateFromBytes(bytes);
}

struct Key {
  Value n, e, p, q, dp, dq, qinv;
};

// m = c^d mod n through the primes: m1 = c^dp mod p, m2 = c^dq mod q,
// h = qinv · (m1 - m2) mod p, m = m2 + h · q.
Value PrivateOp(const Key& k, const TBigInteger& c) {
  Value m1 = c.ModPow(*k.dp, *k.p);
  Value m2 = c.ModPow(*k.dq, *k.q);
  Value h = m1->Subtract(*m2)->Modulo(*k.p)->MulMod(*k.qinv, *k.p);
  return m2->Add(*h->Multiply(*k.q));
}

TBytes Run(EVP_PKEY_CTX* ctx, bool decrypt, const TBytes& in) {
  TBytes out(in.size());
  size_t len = out.size();
  const int rc = decrypt ? EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size())
                         : EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size());
  if (rc != 1) {
    std::fprintf(stderr, "OpenSSL operation failed\n");
    std::exit(1);
  }
  out.resize(len);
  return out;
}

volatile uint32_t g_sink;

}  // namespace

int main(int argc, char** argv) {
  const bool portable = argc > 1 && std::strcmp(argv[1], "--portable") == 0;
  tavrin::bigint_testing::ForcePortableMontgomery(portable);
  std::printf("MULX/ADX: %s, in use: %s\n", tavrin::bigint::MulxAdxPresent() ? "yes" : "no",
              tavrin::bigint::MulxAdxPresent() && !portable ? "yes" : "no");

  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  if (pkey == nullptr) return 1;
  Key key{Param(pkey, OSSL_PKEY_PARAM_RSA_N),         Param(pkey, OSSL_PKEY_PARAM_RSA_E),
          Param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1),   Param(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2),
          Param(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1), Param(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2),
          Param(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};

  EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new(pkey, nullptr);
  if (EVP_PKEY_decrypt_init(dctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(dctx, RSA_NO_PADDING) != 1 ||
      EVP_PKEY_encrypt_init(ectx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ectx, RSA_NO_PADDING) != 1)
    return 1;

  // An input below n: a random 2047-bit value.
  TBytes input(256);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(i * 167 + 13);
  input[0] &= 0x7F;
  const Value c = TBigInteger::CreateFromBytes(input);

  // Same results, or the comparison means nothing.
  if (PrivateOp(key, *c)->GetBytesFixed(256) != Run(dctx, true, input))
    std::printf("private result differs from OpenSSL\n");
  if (c->ModPowPublic(*key.e, *key.n)->GetBytesFixed(256) != Run(ectx, false, input))
    std::printf("public result differs from OpenSSL\n");

  struct Row {
    const char* name;
    std::function<void()> mine, theirs;
  };
  const Row rows[] = {
      {"private (CRT)", [&] { g_sink = PrivateOp(key, *c)->ToInt32(); },
       [&] { g_sink = Run(dctx, true, input)[0]; }},
      {"public (e=65537)", [&] { g_sink = c->ModPowPublic(*key.e, *key.n)->ToInt32(); },
       [&] { g_sink = Run(ectx, false, input)[0]; }},
  };
  for (const auto& row : rows) {
    const bench::TPair ops = bench::Compare(1, row.mine, row.theirs, 21, 0.05);
    std::printf("RSA-2048 raw %-17s tavrin %9.1f op/s   OpenSSL %9.1f op/s   ratio %5.2f   load %.1f\n", row.name,
                ops.Mine, ops.Theirs, ops.Ratio(), ops.Load);
  }
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_CTX_free(ectx);
  EVP_PKEY_free(pkey);
  return 0;
}
