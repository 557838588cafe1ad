// The constant-time exponentiation: the masked select and lookup helpers,
// both Montgomery kernels against plain multiplication and division on
// moduli made of carry-prone limbs, the operation counts that must not
// depend on the exponent's bits, and the Fermat inverse against extended
// Euclid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "crypto/bigint/big_integer.h"
#include "crypto/bigint/modp_primes.h"
#include "crypto/bigint/montgomery.h"
#include "crypto/kq_utils.h"
#include "tests/crypto/bigint/bigint_test_util.h"
#include "tests/crypto/crypto_test_util.h"

namespace tavrin::testing {
namespace {

using bigint::Limb;
using Value = std::unique_ptr<TBigInteger>;

Value FromLimbs(const std::vector<Limb>& limbs) {
  std::vector<uint32_t> words;  // most significant first
  for (size_t i = limbs.size(); i-- > 0;) {
    words.push_back(static_cast<uint32_t>(limbs[i] >> 32));
    words.push_back(static_cast<uint32_t>(limbs[i]));
  }
  return TBigInteger::CreateFromWords(words);
}

TEST(ConstantTimeHelpers, MasksSelectAndLookup) {
  struct Case {
    uint64_t x;
    uint64_t zeroMask;
  };
  const Case cases[] = {{0, ~0ull}, {1, 0}, {0x8000000000000000ull, 0}, {~0ull, 0}, {0x100000000ull, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(CtIsZeroMask64(c.x), c.zeroMask) << c.x;
    EXPECT_EQ(CtEqMask64(c.x, c.x), ~0ull) << c.x;
    EXPECT_EQ(CtEqMask64(c.x, c.x ^ 0x8000000000000000ull), 0u) << c.x;
    EXPECT_EQ(CtSelect64(~0ull, c.x, 7), c.x);
    EXPECT_EQ(CtSelect64(0, c.x, 7), 7u);
  }
  const uint64_t a[3] = {1, 2, 3}, b[3] = {4, 5, 6};
  uint64_t out[3];
  CtSelectWords64(~0ull, out, a, b, 3);
  EXPECT_EQ(std::vector<uint64_t>(out, out + 3), (std::vector<uint64_t>{1, 2, 3}));
  CtSelectWords64(0, out, a, b, 3);
  EXPECT_EQ(std::vector<uint64_t>(out, out + 3), (std::vector<uint64_t>{4, 5, 6}));

  // Every index of a table of distinct entries, including the first and
  // the last, and entries whose words are all ones (nothing may leak from
  // the entries not chosen).
  constexpr size_t kEntries = 32, kWidth = 5;
  std::vector<uint64_t> table(kEntries * kWidth);
  for (size_t i = 0; i < table.size(); ++i) table[i] = i % 7 == 3 ? ~0ull : i * 0x9E3779B97F4A7C15ull;
  for (size_t index = 0; index < kEntries; ++index) {
    uint64_t got[kWidth];
    CtTableLookup64(got, table.data(), kEntries, kWidth, index);
    EXPECT_EQ(std::vector<uint64_t>(got, got + kWidth),
              std::vector<uint64_t>(table.begin() + index * kWidth, table.begin() + (index + 1) * kWidth))
        << index;
  }
}

// Both kernels give a · b · R^-1 mod m (and a · a · R^-1 mod m from the
// squares), checked as (r · R) mod m = (a · b) mod m with the general
// arithmetic; moduli of all-ones limbs, a
// lone top bit and random limbs drive every carry chain to its end.
TEST(MontgomeryKernels, ProductMatchesPlainArithmetic) {
  std::vector<bigint::MontKernels> kernels = {{bigint::MontMulPortable, bigint::MontSqrPortable}};
  if (bigint::MulxAdxPresent()) kernels.push_back({bigint::MontMulMulxAdx, bigint::MontSqrMulxAdx});
  uint64_t seed = 0x6D0E7;
  for (size_t n : {1, 2, 3, 4, 7, 8, 9, 16, 17, 32, 64}) {
    for (int shape = 0; shape < 4; ++shape) {
      std::vector<Limb> m(n);
      for (size_t i = 0; i < n; ++i) {
        const TBytes r = PseudoRandomBytes(8, ++seed);
        Limb v = 0;
        for (uint8_t byte : r) v = v << 8 | byte;
        m[i] = shape == 0 ? ~0ull : shape == 1 ? (i + 1 == n ? 0x8000000000000000ull : 0) : v;
      }
      if (shape == 3) m[n - 1] >>= 17;  // a modulus well below R
      m[0] |= 1;
      const Value mv = FromLimbs(m);
      const Value rv = TBigInteger::CreateFromInt(1)->ShiftLeft(static_cast<int>(64 * n));
      const Limb n0 = bigint::MontgomeryN0(m[0]);
      EXPECT_EQ(m[0] * n0, ~0ull) << "n0 for n=" << n;

      // Operands: 0, 1, m-1, m-2, random below m; the first operand also
      // R-1 (the conversion into Montgomery form multiplies a value below R
      // by one below m).
      auto below = [&](uint64_t s) { return TBigInteger::CreateFromBytes(PseudoRandomBytes(8 * n + 8, s))->Modulo(*mv); };
      std::vector<Value> ops;
      ops.push_back(TBigInteger::CreateFromInt(0));
      ops.push_back(TBigInteger::CreateFromInt(1));
      ops.push_back(mv->SubtractInt(1));
      ops.push_back(mv->SubtractInt(2)->Max(*TBigInteger::CreateFromInt(0)));
      ops.push_back(below(++seed));
      ops.push_back(below(++seed));
      const Value rMinus1 = rv->SubtractInt(1);
      auto limbs = [&](const TBigInteger& x) {
        std::vector<Limb> out(n);
        const auto w = x.GetWords();
        bigint::WordsToLimbs(out.data(), n, w.data(), x.IsZero() ? 0 : w.size());
        return out;
      };
      for (size_t i = 0; i <= ops.size(); ++i) {
        const TBigInteger& a = i < ops.size() ? *ops[i] : *rMinus1;
        for (size_t j = 0; j < ops.size(); ++j) {
          const TBigInteger& b = *ops[j];
          const auto al = limbs(a), bl = limbs(b);
          const Value expected = a.Multiply(b)->Modulo(*mv);
          for (size_t k = 0; k < kernels.size(); ++k) {
            std::vector<Limb> r(n), t(2 * n + 2);
            kernels[k].mul(r.data(), al.data(), bl.data(), m.data(), n0, n, t.data());
            const Value rvValue = FromLimbs(r);
            EXPECT_TRUE(rvValue->LessThan(*mv)) << "not reduced, kernel " << k << " n=" << n;
            EXPECT_TRUE(rvValue->Multiply(*rv)->Modulo(*mv)->IsEqual(*expected))
                << "kernel " << k << " n=" << n << " shape " << shape << " a " << Hex(a) << " b " << Hex(b);
          }
        }
        // Squares in place, as the exponentiation runs them (a below m).
        if (i == ops.size()) continue;
        const Value expected = a.Multiply(a)->Modulo(*mv);
        for (size_t k = 0; k < kernels.size(); ++k) {
          std::vector<Limb> r = limbs(a), t(2 * n + 2);
          kernels[k].sqr(r.data(), r.data(), m.data(), n0, n, t.data());
          const Value rvValue = FromLimbs(r);
          EXPECT_TRUE(rvValue->LessThan(*mv)) << "square not reduced, kernel " << k << " n=" << n;
          EXPECT_TRUE(rvValue->Multiply(*rv)->Modulo(*mv)->IsEqual(*expected))
              << "square, kernel " << k << " n=" << n << " shape " << shape << " a " << Hex(a);
        }
      }
    }
  }
}

// The exponentiation's products and table scans depend on the exponent's
// bit length only: sparse, dense and random exponents of one length, and
// the edge bases, give the same counts on every window width.
TEST(MontgomeryCounts, DependOnExponentLengthOnly) {
  struct Case {
    int modBits;
    int expBits;
  };
  const Case cases[] = {{64, 1},     {64, 2},     {64, 6},     {64, 7},     {521, 22},  {521, 23},
                        {521, 89},   {521, 90},   {521, 306},  {521, 307},  {1024, 1024}, {2048, 17},
                        {2048, 2048}, {4096, 500}};
  for (const auto& c : cases) {
    TBytes mb = PseudoRandomBytes((c.modBits + 7) / 8, c.modBits * 31 + c.expBits);
    mb[0] = static_cast<uint8_t>(mb[0] | 0x80) >> ((8 - c.modBits % 8) % 8);
    mb.back() |= 1;
    const Value m = TBigInteger::CreateFromBytes(mb);
    const Value top = TBigInteger::CreateFromInt(1)->ShiftLeft(c.expBits - 1);
    std::vector<Value> exps;
    exps.push_back(top->AddInt(c.expBits > 1 ? 1 : 0));                            // 0x8000...0001
    exps.push_back(top->ShiftLeft(1)->SubtractInt(1));                               // 0xFFFF...FFFF
    exps.push_back(TBigInteger::CreateCopy(*top));                                   // 0x8000...0000
    exps.push_back(TBigInteger::CreateFromBytes(PseudoRandomBytes(c.expBits / 8 + 1, c.expBits))
                       ->BitwiseAnd(*top->SubtractInt(1))
                       ->BitwiseOr(*top));                                           // random
    std::vector<Value> bases;
    bases.push_back(TBigInteger::CreateFromInt(0));
    bases.push_back(TBigInteger::CreateFromInt(1));
    bases.push_back(m->SubtractInt(1));
    bases.push_back(m->SubtractInt(12345));
    bigint_testing::TModPowCounts first;
    bool haveFirst = false;
    for (const auto& e : exps) {
      ASSERT_EQ(e->BitCount(), c.expBits);
      for (const auto& b : bases) {
        bigint_testing::TModPowCounts counts;
        const Value r = bigint_testing::ModPowCounted(*b, *e, *m, counts);
        EXPECT_TRUE(r->IsEqual(*b->ModPow(*e, *m)));
        EXPECT_GE(counts.Products, static_cast<uint64_t>(c.expBits));
        if (!haveFirst) {
          first = counts;
          haveFirst = true;
          continue;
        }
        EXPECT_EQ(counts.Products, first.Products) << c.modBits << "/" << c.expBits << " e=" << Hex(*e);
        EXPECT_EQ(counts.TableScans, first.TableScans) << c.modBits << "/" << c.expBits << " e=" << Hex(*e);
        EXPECT_EQ(counts.EntriesRead, first.EntriesRead) << c.modBits << "/" << c.expBits << " e=" << Hex(*e);
      }
    }
  }
  bigint_testing::TModPowCounts counts;
  EXPECT_THROW(bigint_testing::ModPowCounted(*TBigInteger::CreateFromInt(3), *TBigInteger::CreateFromInt(5),
                                             *TBigInteger::CreateFromInt(8), counts),
               EKqError);
}

// The Fermat inverse equals extended Euclid's for random values modulo
// P-256's group order and the 2048-bit MODP prime, values above the
// modulus and negative ones included; multiples of the prime have none.
TEST(ModInverseConstTime, EqualsModInverseModuloPrimes) {
  const Value p256n = Big("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551", 16);
  const TBigInteger* primes[] = {p256n.get(), &ModpPrime2048()};
  uint64_t seed = 0xFE4;
  for (const TBigInteger* p : primes) {
    const size_t bytes = p->GetBytes().size();
    for (int i = 0; i < 24; ++i) {
      Value x = TBigInteger::CreateFromBytes(PseudoRandomBytes(bytes + (i % 3 == 0 ? 9 : 0), ++seed));
      if (i % 3 == 1) x = x->Modulo(*p);
      if (i % 8 == 5) x = x->Negate();
      if (i == 2) x = TBigInteger::CreateFromInt(1);
      if (i == 4) x = p->SubtractInt(1);
      const Value fermat = x->ModInverseConstTime(*p);
      EXPECT_CANONICAL(*fermat);
      EXPECT_TRUE(fermat->IsEqual(*x->ModInverse(*p))) << Hex(*x);
    }
    for (const Value& zero : {TBigInteger::CreateFromInt(0), TBigInteger::CreateCopy(*p), p->MultiplyInt(3)}) {
      try {
        zero->ModInverseConstTime(*p);
        ADD_FAILURE() << "no error for " << Hex(*zero);
      } catch (const EKqError& e) {
        EXPECT_EQ(e.ErrorCode, 150);
      }
    }
  }
}

}  // namespace
}  // namespace tavrin::testing
