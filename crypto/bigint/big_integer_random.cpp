// TBigInteger: random values of a given bit length, probable primes, and the
// primality tests (trial division by the primes below 2000, Miller-Rabin,
// and a strong Lucas test that makes IsProbablePrime a Baillie-PSW test).
//
// The Miller-Rabin witnesses are drawn uniformly from [2, n - 2] by the
// operating system's source, never by a predictable generator, because the
// tests also judge numbers a peer supplies (group-exchange primes, DSA and DH
// parameters). The operations lock nothing; the generators are thread-safe.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "crypto/bigint/big_integer.h"
#include "crypto/kq_utils.h"
#include "crypto/random/kq_random.h"
#include "crypto/sys_random.h"

namespace tavrin {

using Word = uint32_t;

namespace {

// The 303 primes below 2000.
constexpr int32_t kSmallPrimes[] = {
    2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61, 67, 71, 73, 79, 83, 89, 97,
    101, 103, 107, 109, 113, 127, 131, 137, 139, 149, 151, 157, 163, 167, 173, 179, 181, 191, 193,
    197, 199, 211, 223, 227, 229, 233, 239, 241, 251, 257, 263, 269, 271, 277, 281, 283, 293, 307,
    311, 313, 317, 331, 337, 347, 349, 353, 359, 367, 373, 379, 383, 389, 397, 401, 409, 419, 421,
    431, 433, 439, 443, 449, 457, 461, 463, 467, 479, 487, 491, 499, 503, 509, 521, 523, 541, 547,
    557, 563, 569, 571, 577, 587, 593, 599, 601, 607, 613, 617, 619, 631, 641, 643, 647, 653, 659,
    661, 673, 677, 683, 691, 701, 709, 719, 727, 733, 739, 743, 751, 757, 761, 769, 773, 787, 797,
    809, 811, 821, 823, 827, 829, 839, 853, 857, 859, 863, 877, 881, 883, 887, 907, 911, 919, 929,
    937, 941, 947, 953, 967, 971, 977, 983, 991, 997, 1009, 1013, 1019, 1021, 1031, 1033, 1039,
    1049, 1051, 1061, 1063, 1069, 1087, 1091, 1093, 1097, 1103, 1109, 1117, 1123, 1129, 1151, 1153,
    1163, 1171, 1181, 1187, 1193, 1201, 1213, 1217, 1223, 1229, 1231, 1237, 1249, 1259, 1277, 1279,
    1283, 1289, 1291, 1297, 1301, 1303, 1307, 1319, 1321, 1327, 1361, 1367, 1373, 1381, 1399, 1409,
    1423, 1427, 1429, 1433, 1439, 1447, 1451, 1453, 1459, 1471, 1481, 1483, 1487, 1489, 1493, 1499,
    1511, 1523, 1531, 1543, 1549, 1553, 1559, 1567, 1571, 1579, 1583, 1597, 1601, 1607, 1609, 1613,
    1619, 1621, 1627, 1637, 1657, 1663, 1667, 1669, 1693, 1697, 1699, 1709, 1721, 1723, 1733, 1741,
    1747, 1753, 1759, 1777, 1783, 1787, 1789, 1801, 1811, 1823, 1831, 1847, 1861, 1867, 1871, 1873,
    1877, 1879, 1889, 1901, 1907, 1913, 1931, 1933, 1949, 1951, 1973, 1979, 1987, 1993, 1997, 1999,
};
static_assert(std::size(kSmallPrimes) == 303);

// Every composite below this has a factor in the table.
constexpr uint64_t kTrialBound = 2003ull * 2003ull;

uint32_t ModWord(const TBigInteger& n, uint32_t d) {
  uint64_t r = 0;
  const uint32_t* w = n.Data();
  for (int i = n.DataLength(); i-- > 0;) r = ((r << 32) | w[i]) % d;
  return static_cast<uint32_t>(r);
}

bool IsOneWordValue(const TBigInteger& n, uint32_t v) { return n.DataLength() == 1 && n.Data()[0] == v; }

// A value uniform in [0, range) for range > 0, by rejection from the
// system source.
std::unique_ptr<TBigInteger> UniformBelow(const TBigInteger& range) {
  auto top = range.SubtractInt(1);
  const int bits = std::max(top->BitCount(), 1);
  const size_t bytes = static_cast<size_t>(bits + 7) / 8;
  TBytes buf(bytes);
  for (;;) {
    SystemRandomBytes(buf.data(), bytes);
    if (bits % 8 != 0) buf[0] &= static_cast<uint8_t>((1u << (bits % 8)) - 1);
    auto x = TBigInteger::CreateFromBytes(buf);
    if (x->LessThan(range)) {
      SecureZero(buf.data(), buf.size());
      return x;
    }
  }
}

// Jacobi symbol (a / n) for word-sized values, n odd.
int JacobiSmall(uint64_t a, uint64_t n) {
  int result = 1;
  a %= n;
  while (a != 0) {
    while ((a & 1) == 0) {
      a >>= 1;
      const uint64_t r = n & 7;
      if (r == 3 || r == 5) result = -result;
    }
    std::swap(a, n);
    if ((a & 3) == 3 && (n & 3) == 3) result = -result;
    a %= n;
  }
  return n == 1 ? result : 0;
}

// Jacobi symbol (d / n) for a small signed d and an odd n > |d|.
int Jacobi(int64_t d, const TBigInteger& n) {
  int result = 1;
  uint64_t a = static_cast<uint64_t>(d < 0 ? -d : d);
  if (d < 0 && (n.Data()[0] & 3) == 3) result = -result;  // (-1 / n)
  while ((a & 1) == 0) {
    a >>= 1;
    const uint32_t r = n.Data()[0] & 7;
    if (r == 3 || r == 5) result = -result;  // (2 / n)
  }
  if (a == 1) return result;
  // Reciprocity for odd a: (a / n) = (n / a) · (-1)^((a-1)/2 · (n-1)/2).
  if ((a & 3) == 3 && (n.Data()[0] & 3) == 3) result = -result;
  return result * JacobiSmall(ModWord(n, static_cast<uint32_t>(a)), a);
}

bool IsPerfectSquare(const TBigInteger& n) {
  if (n.IsZero()) return true;
  // Newton's iteration from above.
  auto x = TBigInteger::CreateFromInt(1)->ShiftLeft((n.BitCount() + 1) / 2);
  for (;;) {
    auto y = x->Add(*n.Divide(*x))->ShiftRight(1);
    if (!y->LessThan(*x)) break;
    x = std::move(y);
  }
  return x->Multiply(*x)->IsEqual(n);
}

// Strong Lucas probable-prime test with Selfridge's parameters (P = 1,
// Q = (1 - D) / 4), for an odd n > 3 that is not a perfect square.
bool StrongLucasTest(const TBigInteger& n) {
  int64_t d = 5;
  for (int tries = 0;; ++tries) {
    const int j = Jacobi(d, n);
    if (j == -1) break;
    if (j == 0 && !(d < 0 ? n.IsEqual(*TBigInteger::CreateFromInt(-d)) : n.IsEqual(*TBigInteger::CreateFromInt(d))))
      return false;  // a factor of n
    if (tries == 8 && IsPerfectSquare(n)) return false;
    d = d > 0 ? -(d + 2) : -d + 2;
  }
  const int64_t q = (1 - d) / 4;
  n.PrepareBarrett();
  auto D = TBigInteger::CreateFromInt(d)->Modulo(n);
  auto Q = TBigInteger::CreateFromInt(q)->Modulo(n);
  auto half = [&n](std::unique_ptr<TBigInteger> x) {
    if (x->IsOdd()) x = x->Add(n);
    return x->ShiftRight(1);
  };
  // n + 1 = 2^s · k with k odd.
  auto k = n.AddInt(1);
  int s = 0;
  while (!k->IsOdd()) {
    k = k->ShiftRight(1);
    ++s;
  }
  auto U = TBigInteger::CreateFromInt(1);
  auto V = TBigInteger::CreateFromInt(1);  // P
  auto Qk = TBigInteger::CreateCopy(*Q);
  for (int bit = k->BitCount() - 2; bit >= 0; --bit) {
    U = U->MulMod(*V, n);
    V = V->Multiply(*V)->Subtract(*Qk->ShiftLeft(1))->Modulo(n);
    Qk = Qk->MulMod(*Qk, n);
    if (k->TestBit(bit)) {
      auto u2 = half(U->Add(*V)->Modulo(n));
      auto v2 = half(D->Multiply(*U)->Add(*V)->Modulo(n));
      U = std::move(u2);
      V = std::move(v2);
      Qk = Qk->MulMod(*Q, n);
    }
  }
  if (U->IsZero() || V->IsZero()) return true;
  for (int r = 1; r < s; ++r) {
    V = V->Multiply(*V)->Subtract(*Qk->ShiftLeft(1))->Modulo(n);
    if (V->IsZero()) return true;
    Qk = Qk->MulMod(*Qk, n);
  }
  return false;
}

}  // namespace

void TBigInteger::GenRandomBits(int Bits, IKqRandom* Generator) {
  if (Generator == nullptr) RaiseMissingRandomGenerator();
  if (Bits < 1) throw EKqError(seInvalidInputArgs);
  ClearBarrett();
  const size_t words = (static_cast<size_t>(Bits) + 31) / 32;
  TBytes bytes(words * 4);
  Generator->Random(bytes.data(), static_cast<int>(bytes.size()));
  TZeroingWordBuffer w(words);
  for (size_t i = 0; i < words; ++i) w[i] = GetUInt32LE(bytes.data(), 4 * i);
  SecureZero(bytes.data(), bytes.size());
  const int r = Bits % 32;
  Word& top = w[words - 1];
  if (r != 0) {
    top &= (Word{1} << r) - 1;
    top |= Word{1} << (r - 1);
  } else {
    top |= 0xC0000000u;
  }
  SetWords(w.Words(), words, false);
}

std::unique_ptr<TBigInteger> TBigInteger::GeneratePrime(int Bits, int Confidence, IKqRandom* Generator) {
  if (Generator == nullptr) RaiseMissingRandomGenerator();
  if (Bits < 2) throw EKqError(seInvalidInputArgs);
  auto p = Create();
  do {
    p->GenRandomBits(Bits, Generator);
    p->SetBit(0);
  } while (!p->IsProbablePrime(Confidence));
  return p;
}

bool TBigInteger::IsProbablePrime(int Confidence) const {
  auto n = Abs();
  for (int32_t p : kSmallPrimes) {
    if (n->DataLength() == 1 && static_cast<uint64_t>(n->Data()[0]) <= static_cast<uint32_t>(p)) break;
    if (ModWord(*n, static_cast<uint32_t>(p)) == 0) return false;
  }
  if (n->DataLength() <= 2 && n->ToInt64() >= 2 && n->ToInt64() < kTrialBound) return true;
  if (!n->RabinMillerTest(Confidence)) return false;
  if (Confidence <= 0 || n->BitCount() <= 2) return true;
  return StrongLucasTest(*n);
}

bool TBigInteger::RabinMillerTest(int Confidence) const {
  auto n = Abs();
  if (n->DataLength() == 1) {
    const uint32_t v = n->Data()[0];
    if (v < 2) return false;
    if (v < 4) return true;
  }
  if (!n->IsOdd()) return false;
  if (Confidence <= 0) return true;
  auto nm1 = n->SubtractInt(1);
  auto t = TBigInteger::CreateCopy(*nm1);
  int s = 0;
  while (!t->IsOdd()) {
    t = t->ShiftRight(1);
    ++s;
  }
  n->PrepareBarrett();
  auto range = n->SubtractInt(3);  // witnesses 2 .. n - 2
  for (int round = 0; round < Confidence; ++round) {
    auto a = UniformBelow(*range)->AddInt(2);
    auto b = a->ModPow(*t, *n);
    if (IsOneWordValue(*b, 1) || b->IsEqual(*nm1)) continue;
    bool passed = false;
    for (int i = 1; i < s && !passed; ++i) {
      b = b->MulMod(*b, *n);
      if (b->IsEqual(*nm1)) passed = true;
      else if (IsOneWordValue(*b, 1)) break;  // a non-trivial root of 1
    }
    if (!passed) return false;
  }
  return true;
}

}  // namespace tavrin
