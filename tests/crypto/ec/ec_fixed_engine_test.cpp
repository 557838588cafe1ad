// The secp256r1, secp384r1 and secp521r1 engines on their fixed-width path:
// MulPoint equals the generic NAF multiplication (MulPointPublic) for the
// edge scalars and random ones, keeps the generic errors, and with signing
// runs one operation sequence whatever the secret; the other prime rows
// stay on the generic ladder. Signatures against python3-cryptography, the
// RFC 6979 vectors and the Wycheproof files run through these same engines
// in ecdsa_test.cpp and ec_cryptography_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "crypto/crypto_test_util.h"
#include "crypto/ec/ec_cryptography.h"
#include "crypto/ec/ec_curve_table.h"
#include "crypto/kq_error_code.h"

namespace tavrin {
namespace {

using Int = std::unique_ptr<TBigInteger>;
using testing::KqCode;
const TKqECName kFixedRows[] = {secp256r1, secp384r1, secp521r1};

std::unique_ptr<TKqECCryptographyBI> Engine(TKqECName name) {
  const TKqECParameters& row = KqECParameters(name);
  std::unique_ptr<TKqCustomECCryptography> e = row.CryptographyClass->CreateWithParams(row);
  return std::unique_ptr<TKqECCryptographyBI>(static_cast<TKqECCryptographyBI*>(e.release()));
}

std::unique_ptr<TKqECPointBI> Mul(const TKqECCryptographyBI& e, const TKqECPointBI& p, const TBigInteger& k) {
  std::unique_ptr<TKqCustomECPoint> r = e.MulPoint(&p, &k);
  auto* bi = dynamic_cast<TKqECPointBI*>(r.get());
  EXPECT_NE(bi, nullptr);
  r.release();
  return std::unique_ptr<TKqECPointBI>(bi);
}

std::string Trace(const std::function<void()>& f) {
  ec_testing::TECOpTrace trace;
  ec_testing::TScopedOpTrace scope(trace);
  f();
  return trace.Ops;
}

TEST(EcFixedEngine, MulPointEqualsGenericMultiplication) {
  for (TKqECName name : kFixedRows) {
    const auto e = Engine(name);
    const TBigInteger& n = *e->N;
    const int bits = n.BitCount();
    SCOPED_TRACE(bits);
    std::vector<Int> ks;
    for (int64_t s : {1, 2, 3}) ks.push_back(TBigInteger::CreateFromInt(s));
    ks.push_back(n.SubtractInt(1));
    ks.push_back(n.SubtractInt(2));
    ks.push_back(n.AddInt(5));  // reduced mod N first
    ks.push_back(TBigInteger::CreateFromInt(1)->ShiftLeft(bits - 1));
    ks.push_back(TBigInteger::CreateFromInt(1)->ShiftLeft(bits - 4)->SubtractInt(1));
    for (uint64_t seed = 1; seed <= 3; ++seed)
      ks.push_back(TBigInteger::CreateFromBytes(testing::PseudoRandomBytes(bits / 8, seed))->Modulo(n));
    const std::unique_ptr<TKqECPointBI> other = e->MulPointPublic(*e->G, *ks.back());
    for (const Int& k : ks) {
      SCOPED_TRACE(k->ToStringRadix(16));
      for (const TKqECPointBI* base : {e->G.get(), other.get()}) {
        const std::unique_ptr<TKqECPointBI> got = Mul(*e, *base, *k);
        EXPECT_TRUE(got->IsAffine());
        EXPECT_TRUE(got->IsEqual(e->MulPointPublic(*base, *k).get()));
      }
    }
    // The generic errors: infinity (0, N) is 221, a negative scalar 149.
    EXPECT_EQ(KqCode([&] { Mul(*e, *e->G, *TBigInteger::CreateFromInt(0)); }), sePointInfinitive);
    EXPECT_EQ(KqCode([&] { Mul(*e, *e->G, n); }), sePointInfinitive);
    EXPECT_EQ(KqCode([&] { Mul(*e, *other, n); }), sePointInfinitive);
    EXPECT_EQ(KqCode([&] { Mul(*e, *e->G, *TBigInteger::CreateFromInt(-1)); }), seNegativeUnderflow);
  }
}

// MulPoint and Sign trace the same field operations and table scans for
// the secrets 1, N-1 and a random one; the rows outside the three keep the
// ladder's swaps ('X') and never scan a table ('L').
TEST(EcFixedEngine, SecretsRunOneSequenceAndOtherRowsStayGeneric) {
  for (TKqECName name : kFixedRows) {
    const auto e = Engine(name);
    const TBigInteger& n = *e->N;
    SCOPED_TRACE(n.BitCount());
    std::vector<Int> ks;
    ks.push_back(TBigInteger::CreateFromInt(1));
    ks.push_back(n.SubtractInt(1));
    ks.push_back(TBigInteger::CreateFromBytes(testing::PseudoRandomBytes(n.BitCount() / 8, 42))->Modulo(n));
    const std::unique_ptr<TKqECPointBI> other = e->MulPointPublic(*e->G, *ks.back());
    const TBytes digest = testing::PseudoRandomBytes(32, 7);
    Mul(*e, *e->G, *ks[0]);  // builds the one-time base table outside the traces
    std::string first[3];
    for (size_t i = 0; i < ks.size(); ++i) {
      const std::string got[3] = {
          Trace([&] { Mul(*e, *e->G, *ks[i]); }),
          Trace([&] { Mul(*e, *other, *ks[i]); }),
          Trace([&] {
            TBytes sig;
            e->Sign(sig, digest, ks[i].get(), nullptr);
          }),
      };
      for (int j = 0; j < 3; ++j) {
        EXPECT_NE(got[j].find('L'), std::string::npos) << j;
        EXPECT_EQ(got[j].find('X'), std::string::npos) << j;
        if (i == 0)
          first[j] = got[j];
        else
          EXPECT_TRUE(got[j] == first[j]) << "secret " << i << " path " << j;
      }
    }
  }
  for (TKqECName name : {secp256k1, secp224r1}) {
    const auto e = Engine(name);
    const std::string ops = Trace([&] { Mul(*e, *e->G, *TBigInteger::CreateFromInt(12345)); });
    EXPECT_NE(ops.find('X'), std::string::npos);
    EXPECT_EQ(ops.find('L'), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrin
