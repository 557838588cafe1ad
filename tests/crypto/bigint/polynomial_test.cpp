// GF(2)[x] arithmetic against a Python reference on ints (shift-and-xor
// products, long division, extended Euclid) over the binary-curve field
// polynomials and fields whose degree is a multiple of 32; the word
// primitives against a bit-by-bit model; the edge cases as a table; and one
// prepared polynomial shared by eight threads.
#include "crypto/bigint/polynomial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "base/kq_errors.h"
#include "bigint_test_util.h"
#include "crypto/crypto_test_util.h"

namespace tavrin {
namespace {

using testing::Big;
using testing::Hex;

// A polynomial from its exponents.
std::unique_ptr<TBigInteger> PolyOf(std::initializer_list<int> exps) {
  auto p = TBigInteger::Create();
  p->SetZero();
  for (int e : exps) p->SetBit(e);
  return p;
}

// Restores the CPU-based product choice after a test.
class ClMulPathGuard {
 public:
  // The destructor switches the forcing off rather than restoring an earlier value, so guards do
  // not nest: when an inner one ends, the outer one's force is gone too.
  explicit ClMulPathGuard(bool forcePortable) { polynomial_testing::ForcePortableClMul(forcePortable); }
  ~ClMulPathGuard() { polynomial_testing::ForcePortableClMul(false); }
};

// Adds a shifted copy of a for each set bit of b, with XOR in place of addition so that nothing
// carries: 3 times 3 is 3 ^ 6 = 5, not 9. The cast comes before the shift because the product
// reaches bit 62.
uint64_t ClMulModel(uint32_t a, uint32_t b) {
  uint64_t r = 0;
  for (int i = 0; i < 32; ++i)
    if ((b >> i) & 1) r ^= static_cast<uint64_t>(a) << i;
  return r;
}

// Answers 0 when f returns normally, so a test that expects an error also fails when none is
// raised. Exceptions of other types pass through and fail the test.
int RaisedCode(const std::function<void()>& f) {
  try {
    f();
  } catch (const EKqError& e) {
    return e.ErrorCode;
  }
  return 0;
}

// The exponents run from the highest down, and exps[0] is read as the degree m. With irreducible
// set, a random operand without an inverse counts as a failure.
struct FieldPoly {
  const char* name;
  std::vector<int> exps;
  bool irreducible;
};

const FieldPoly kFields[] = {
    {"sect163", {163, 7, 6, 3, 0}, true},   {"sect193", {193, 15, 0}, true},
    {"sect233", {233, 74, 0}, true},        {"sect239", {239, 158, 0}, true},
    {"sect283", {283, 12, 7, 5, 0}, true},  {"sect409", {409, 87, 0}, true},
    {"sect571", {571, 10, 5, 2, 0}, true},  {"gf2^64", {64, 4, 3, 1, 0}, true},
    {"gf2^128", {128, 7, 2, 1, 0}, true},   {"deg256", {256, 10, 5, 2, 0}, false},
    {"gap1", {95, 94, 0}, false},           {"small", {7, 6, 0}, true},
};

std::unique_ptr<TBigInteger> PolyFromExps(const std::vector<int>& exps) {
  auto p = TBigInteger::Create();
  p->SetZero();
  for (int e : exps) p->SetBit(e);
  return p;
}

// Takes whole bytes and masks off the excess: 163 bits need 21 bytes, or 168 bits, and the top
// five are cleared. With full the degree is exactly bits - 1; without it the value may be shorter.
// Text is returned so that Python and the code under test read the same digits.
std::string RandomHexBits(int bits, uint64_t seed, bool full) {
  auto bytes = testing::PseudoRandomBytes(static_cast<size_t>(bits + 7) / 8, seed);
  auto v = TBigInteger::CreateFromBytes(bytes);
  // Keep the low `bits` bits; with full, set the top one.
  auto mask = TBigInteger::CreateFromInt(1)->ShiftLeft(bits)->SubtractInt(1);
  v = v->BitwiseAnd(*mask);
  if (full) v->SetBit(bits - 1);
  return Hex(*v);
}

TEST(Polynomial, AgreesWithPythonReference) {
  struct Case {
    size_t field;
    std::string a, b, c;
  };
  std::vector<Case> cases;
  uint64_t seed = 100;
  for (size_t fi = 0; fi < std::size(kFields); ++fi) {
    const int m = kFields[fi].exps[0];
    cases.push_back({fi, "1", "1", "0"});
    // x^(m-1) times x + 1 is the shortest step over the degree. In the field {7, 6, 0} it gives
    // x^7 + x^6 = 0xC0, and XOR with the polynomial 0xC1 leaves 1. The third value, x^m, reduces
    // to the lower terms.
    cases.push_back({fi, Hex(*TBigInteger::CreateFromInt(1)->ShiftLeft(m - 1)), "3", Hex(*TBigInteger::CreateFromInt(1)->ShiftLeft(m))});
    for (int i = 0; i < 12; ++i) {
      // The two periods, 3 and 2, bring up all four pairings of full and short operands within six
      // rounds.
      const bool fullA = i % 3 != 2, fullB = i % 2 == 0;
      const int shortBits = 1 + static_cast<int>(seed % std::max(1, m - 1));
      // Braced initializers are evaluated from left to right, so the order of the seed++ steps is
      // fixed. The third value has 2m + 40 bits, more than the 2m - 1 of a product, so the
      // reduction also meets inputs that no multiplication yields.
      cases.push_back({fi, RandomHexBits(fullA ? m : shortBits, seed++, fullA),
                       RandomHexBits(fullB ? m : 1 + (shortBits * 7) % m, seed++, fullB),
                       RandomHexBits(2 * m + 40, seed++, true)});
    }
  }
  testing::ScratchDir dir;
  std::string cases_text;
  for (const auto& c : cases) {
    std::string f;
    for (int e : kFields[c.field].exps) f += (f.empty() ? "" : ",") + std::to_string(e);
    cases_text += f + " " + c.a + " " + c.b + " " + c.c + "\n";
  }
  // Prints a*b, a*a, c mod f, the inverse of a and b/a for each line, with '-' for the last two
  // when the gcd is not 1. For a = x and f = 0xC1, inv divides once to get q = 0x60 with remainder
  // 1, and once more to reach remainder 0, so the answer is 0x60. The results are compared as
  // text, hence the upper-case format.
  const std::string script =
      "import sys\n"
      "def deg(x): return x.bit_length()-1\n"
      "def mul(a,b):\n"
      "  r=0\n"
      "  while b:\n"
      "    if b&1: r^=a\n"
      "    a<<=1; b>>=1\n"
      "  return r\n"
      "def red(a,f):\n"
      "  while a and deg(a)>=deg(f): a^=f<<(deg(a)-deg(f))\n"
      "  return a\n"
      "def inv(a,f):\n"
      "  r0,r1,s0,s1=f,red(a,f),0,1\n"
      "  while r1:\n"
      "    q,r=0,r0\n"
      "    while r and deg(r)>=deg(r1): q^=1<<(deg(r)-deg(r1)); r^=r1<<(deg(r)-deg(r1))\n"
      "    r0,r1,s0,s1=r1,r,s1,s0^mul(q,s1)\n"
      "  return red(s0,f) if r0==1 else None\n"
      "X=lambda v:format(v,'X')\n"
      "for line in open(sys.argv[1]):\n"
      "  fs,a,b,c=line.split()\n"
      "  f=sum(1<<int(e) for e in fs.split(','))\n"
      "  a,b,c=int(a,16),int(b,16),int(c,16)\n"
      "  ia=inv(a,f)\n"
      "  print(X(red(mul(a,b),f)),X(red(mul(a,a),f)),X(red(c,f)),'-' if ia is None else X(ia),\n"
      "        '-' if ia is None else X(red(mul(b,ia),f)))\n";
  const std::string py = dir.Write("gf2.py", script);
  const auto expect = testing::Lines(testing::RunCommand("/usr/bin/python3 " + py + " " + dir.Write("cases", cases_text)));
  // The loops below index expect by case number, so a script that stopped early has to end the
  // test here.
  ASSERT_EQ(expect.size(), cases.size());

  // With the carry-less multiply instruction (where the CPU has it) and with
  // the portable window code.
  for (bool portable : {false, true}) {
  ClMulPathGuard path(portable);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& field = kFields[c.field];
    auto poly = PolyFromExps(field.exps);
    poly->PreparePolynomial();
    std::istringstream in(expect[i]);
    std::string mulX, sqX, redX, invX, divX;
    in >> mulX >> sqX >> redX >> invX >> divX;
    auto a = Big(c.a, 16), b = Big(c.b, 16), big = Big(c.c, 16);
    const std::string where = std::string(field.name) + " a=" + c.a + " b=" + c.b;
    auto prod = TBigInteger::PolyMultiply(*a, *b, *poly);
    EXPECT_EQ(Hex(*prod), mulX) << where;
    EXPECT_CANONICAL(*prod);
    EXPECT_EQ(Hex(*TBigInteger::PolyMultiply(*b, *a, *poly)), mulX) << where;
    // Squares: one object twice, PolySquare, and an equal copy.
    auto copy = TBigInteger::CreateCopy(*a);
    EXPECT_EQ(Hex(*TBigInteger::PolyMultiply(*a, *a, *poly)), sqX) << where;
    EXPECT_EQ(Hex(*TBigInteger::PolySquare(*a, *poly)), sqX) << where;
    EXPECT_EQ(Hex(*TBigInteger::PolyMultiply(*a, *copy, *poly)), sqX) << where;
    EXPECT_EQ(Hex(*TBigInteger::PolyReduce(*big, *poly)), redX) << where;
    // Without an inverse both routines must raise, and that is accepted only in a field not marked
    // irreducible. The division is skipped, since b/a needs the same inverse.
    if (invX == "-") {
      EXPECT_EQ(RaisedCode([&] { TBigInteger::PolyModInverse(*a, *poly); }), seInvalidInputArgs) << where;
      EXPECT_EQ(RaisedCode([&] { TBigInteger::PolyModInverseConstTime(*a, *poly); }), seInvalidInputArgs) << where;
      EXPECT_FALSE(field.irreducible) << where;
      continue;
    }
    auto inv = TBigInteger::PolyModInverse(*a, *poly);
    EXPECT_EQ(Hex(*inv), invX) << where;
    EXPECT_EQ(Hex(*TBigInteger::PolyMultiply(*a, *inv, *poly)), "1") << where;
    // In the other fields the constant-time inverse is only asked about operands that have no
    // inverse, where it must raise.
    if (field.irreducible) {
      EXPECT_EQ(Hex(*TBigInteger::PolyModInverseConstTime(*a, *poly)), invX) << where;
    }
    EXPECT_EQ(Hex(*TBigInteger::PolyDivideMod(*b, *a, *poly)), divX) << where;
  }
  }
}

TEST(Polynomial, WordPrimitivesMatchTheBitModel) {
  auto words = testing::PseudoRandomBytes(8 * 4000, 7);
  std::vector<uint32_t> w(words.size() / 4);
  std::memcpy(w.data(), words.data(), words.size());
  // The random words are 8000 in number, giving 4000 pairs and then 2000 groups of four. The first
  // group is replaced by patterns that fill or touch the top bits, where a lost high half would
  // show.
  w[0] = 0xFFFFFFFF, w[1] = 0xFFFFFFFF, w[2] = 0xC0000000, w[3] = 0x80000001;
  for (size_t i = 0; i + 1 < w.size(); i += 2) {
    uint32_t hi, lo;
    TBigInteger::ClMul32(w[i], w[i + 1], hi, lo);
    ASSERT_EQ((static_cast<uint64_t>(hi) << 32) | lo, ClMulModel(w[i], w[i + 1])) << w[i] << " " << w[i + 1];
    // Squaring over GF(2) puts a zero between neighbouring bits, so spreading 16 bits equals their
    // carry-less square: binary 11 becomes 101.
    const uint32_t sq = static_cast<uint32_t>(ClMulModel(w[i] & 0xFFFF, w[i] & 0xFFFF));
    EXPECT_EQ(TBigInteger::SpreadBitsLow(w[i]), sq);
    EXPECT_EQ(TBigInteger::SpreadBitsHigh(w[i]), static_cast<uint32_t>(ClMulModel(w[i] >> 16, w[i] >> 16)));
    // The index counts from one. The | 1 keeps __builtin_clz defined for zero, and the last term
    // corrects that case: 32 - 31 - 1 = 0.
    EXPECT_EQ(TBigInteger::HighBitIndex(w[i]), 32 - __builtin_clz(w[i] | 1) - (w[i] == 0 ? 1 : 0));
  }
  for (size_t i = 0; i + 3 < w.size(); i += 4) {
    uint32_t out[4], portableOut[4];
    {
      // The inner block ends the guard before the second call, which then runs with the CPU-based
      // choice.
      ClMulPathGuard path(true);
      TBigInteger::ClMul64(w[i], w[i + 1], w[i + 2], w[i + 3], portableOut);
    }
    TBigInteger::ClMul64(w[i], w[i + 1], w[i + 2], w[i + 3], out);
    // (a1 x^32 + a0)(b1 x^32 + b0) by the model.
    const uint64_t h = ClMulModel(w[i], w[i + 2]), l = ClMulModel(w[i + 1], w[i + 3]);
    const uint64_t mid = ClMulModel(w[i], w[i + 3]) ^ ClMulModel(w[i + 1], w[i + 2]);
    // The arguments come high word first, the result low word first. The middle products belong at
    // x^32, so their halves fall into words 1 and 2. For a = b = x^32 only h is set, and the
    // result is {0, 0, 1, 0}.
    const uint32_t want[4] = {static_cast<uint32_t>(l), static_cast<uint32_t>(l >> 32) ^ static_cast<uint32_t>(mid),
                              static_cast<uint32_t>(h) ^ static_cast<uint32_t>(mid >> 32), static_cast<uint32_t>(h >> 32)};
    ASSERT_EQ(std::vector<uint32_t>(out, out + 4), std::vector<uint32_t>(want, want + 4));
    ASSERT_EQ(std::vector<uint32_t>(portableOut, portableOut + 4), std::vector<uint32_t>(want, want + 4));
  }
  EXPECT_EQ(TBigInteger::HighBitIndex(0), 0);
  EXPECT_EQ(TBigInteger::HighBitIndex(0x80000000u), 32);
  for (int v = 0; v < 256; ++v) EXPECT_EQ(kPolyBitLengthTable[v], v == 0 ? 0 : 32 - __builtin_clz(v));
}

TEST(Polynomial, EdgeCases) {
  struct ExpCase {
    std::vector<int> exps;
  };
  for (const auto& exps : {std::vector<int>{163, 7, 6, 3, 0}, std::vector<int>{233, 74, 0}}) {
    auto p = PolyFromExps(exps);
    EXPECT_FALSE(p->Prepared());
    // Asking for the exponents prepares the polynomial as a side effect, which the checks before
    // and after pin down.
    EXPECT_EQ(p->GetPolynomialExponents(), std::vector<int32_t>(exps.begin(), exps.end()));
    EXPECT_TRUE(p->Prepared());
  }
  // Refused polynomials: not 3 or 5 terms, or no constant term; the object
  // stays unprepared and cannot serve.
  const std::vector<std::vector<int>> kRefused = {{163, 7, 3, 0}, {163, 0}, {163, 9, 7, 6, 3, 0}, {163, 7, 6, 3, 1}};
  for (const auto& exps : kRefused) {
    auto p = PolyFromExps(exps);
    EXPECT_EQ(RaisedCode([&] { p->PreparePolynomial(); }), seInvalidInputArgs);
    EXPECT_FALSE(p->Prepared());
    EXPECT_EQ(RaisedCode([&] { p->GetPolynomialExponents(); }), seInvalidInputArgs);
    EXPECT_EQ(RaisedCode([&] { TBigInteger::PolyReduce(*Big("5"), *p); }), seInvalidInputArgs);
  }
  auto f = PolyOf({163, 7, 6, 3, 0});
  // Unprepared polynomial, negative operand.
  EXPECT_EQ(RaisedCode([&] { TBigInteger::PolyMultiply(*Big("3"), *Big("5"), *f); }), seInvalidInputArgs);
  // The product above was refused for want of this call: multiplying does not prepare the
  // polynomial by itself.
  f->PreparePolynomial();
  EXPECT_EQ(RaisedCode([&] { TBigInteger::PolyMultiply(*Big("-3"), *Big("5"), *f); }), seInvalidInputArgs);
  // Inverses of 0 and 1.
  EXPECT_EQ(RaisedCode([&] { TBigInteger::PolyModInverse(*Big("0"), *f); }), seInvalidInputArgs);
  EXPECT_EQ(RaisedCode([&] { TBigInteger::PolyModInverseConstTime(*Big("0"), *f); }), seInvalidInputArgs);
  // The divisor is f itself, which is 0 modulo f and so has no inverse.
  EXPECT_EQ(RaisedCode([&] { TBigInteger::PolyDivideMod(*Big("1"), *f, *f); }), seInvalidInputArgs);
  EXPECT_EQ(Hex(*TBigInteger::PolyModInverse(*Big("1"), *f)), "1");
  EXPECT_EQ(Hex(*TBigInteger::PolyModInverseConstTime(*Big("1"), *f)), "1");
  // All ones squared: only the even bits.
  uint32_t hi, lo;
  TBigInteger::ClMul32(0xFFFFFFFFu, 0xFFFFFFFFu, hi, lo);
  EXPECT_EQ(hi, 0x55555555u);
  EXPECT_EQ(lo, 0x55555555u);
  // Lower degree: an equal copy; x^m: the polynomial without x^m.
  auto low = Big("7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 16);
  EXPECT_EQ(Hex(*TBigInteger::PolyReduce(*low, *f)), Hex(*low));
  EXPECT_EQ(Hex(*TBigInteger::PolyReduce(*PolyOf({163}), *f)), Hex(*PolyOf({7, 6, 3, 0})));
  EXPECT_EQ(Hex(*TBigInteger::PolyReduce(*Big("0"), *f)), "0");
  // Degree a multiple of 32: x^128 and x^255 reduce through the top word.
  auto g = PolyOf({128, 7, 2, 1, 0});
  g->PreparePolynomial();
  EXPECT_EQ(Hex(*TBigInteger::PolyReduce(*PolyOf({128}), *g)), "87");
  // x^159 is x^31 times x^128, so each exponent of the tail 7, 2, 1, 0 moves up by 31. The result
  // straddles the first two words, with bit 31 in one and the rest in the next.
  EXPECT_EQ(Hex(*TBigInteger::PolyReduce(*PolyOf({159}), *g)), Hex(*PolyOf({38, 33, 32, 31})));
}

TEST(Polynomial, EightThreadsShareOnePolynomial) {
  auto f = PolyOf({571, 10, 5, 2, 0});
  auto a = Big(RandomHexBits(571, 1, true), 16);
  std::vector<std::unique_ptr<TBigInteger>> xs;
  for (int i = 0; i < 8; ++i) xs.push_back(Big(RandomHexBits(571, 50 + i, true), 16));
  // Expected values from a separately prepared copy.
  auto ref = PolyOf({571, 10, 5, 2, 0});
  // Only ref is prepared here. Using f for the expected values would prepare it before the threads
  // start and leave them nothing to race for.
  ref->PreparePolynomial();
  std::vector<std::string> want;
  for (const auto& x : xs)
    want.push_back(Hex(*TBigInteger::PolyMultiply(*TBigInteger::PolyModInverse(*x, *ref), *a, *ref)));
  // Holds the threads back until all eight exist, so that their first calls on f fall close
  // together.
  std::atomic<bool> go{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      f->PreparePolynomial();  // the first users race to prepare it
      for (int round = 0; round < 20; ++round) {
        auto inv = round % 2 ? TBigInteger::PolyModInverse(*xs[t], *f) : TBigInteger::PolyModInverseConstTime(*xs[t], *f);
        // Failures are only counted here and checked on the main thread after the joins. Each
        // thread has its own x, so a result mixed up between threads would differ from want[t].
        if (Hex(*TBigInteger::PolyMultiply(*inv, *a, *f)) != want[t]) bad.fetch_add(1);
        if (f->GetPolynomialExponents().size() != 5) bad.fetch_add(1);
      }
    });
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tavrin
