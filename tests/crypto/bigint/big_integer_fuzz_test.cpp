// Seeded differential test of TBigInteger against Python's int (Debian's
// /usr/bin/python3). Each operation generates its cases here, computes our
// answers, writes the operands to one file and has one Python process
// compute the same expression for every line; the answers must agree line
// by line. Operands are written as hexadecimal made directly from the random
// bytes, so our own text conversion is not used to build the inputs.
// Every result is also checked for the canonical word form.
//
// The seed is fixed (reproducible runs); TAVRIN_BIGINT_SEED overrides it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "crypto/bigint/big_integer.h"
#include "crypto/bigint/montgomery.h"
#include "tests/crypto/bigint/bigint_test_util.h"
#include "tests/crypto/crypto_test_util.h"

namespace tavrin::testing {
namespace {

using Value = std::unique_ptr<TBigInteger>;

uint64_t Seed() {
  if (const char* s = std::getenv("TAVRIN_BIGINT_SEED")) return std::strtoull(s, nullptr, 0);
  return 0x7A5B16E7ull;
}

// A random operand: its hexadecimal text (Python's input) and our value.
struct Operand {
  std::string hex;  // "-" and upper-case digits, "0" for zero
  Value value;
};

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  uint64_t Next() { return rng_(); }
  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }

  // A bit size: the word-boundary sizes, small and large random ones, and
  // the top size.
  int Size(int maxBits) {
    if (maxBits <= 0) return 0;
    static const int kEdges[] = {0, 1, 2, 31, 32, 33, 63, 64, 65, 95, 96, 97, 127, 128, 129};
    const int pick = Below(10);
    int bits;
    if (pick < 5) bits = kEdges[Below(sizeof kEdges / sizeof kEdges[0])];
    else if (pick < 8) bits = 1 + Below(300);
    else if (pick < 9) bits = 1 + Below(maxBits);
    else bits = maxBits;
    return bits > maxBits ? maxBits : bits;
  }

  // Big-endian bytes of a value of exactly `bits` significant bits, with
  // random words, words drawn from carry-prone patterns, or all ones.
  TBytes Magnitude(int bits, int style = -1) {
    if (bits == 0) return {};
    const int words = (bits + 31) / 32;
    std::vector<uint32_t> w(words);
    if (style < 0) style = Below(4);
    static const uint32_t kPatterns[] = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    for (auto& x : w) {
      if (style == 0) x = static_cast<uint32_t>(Next());
      else if (style == 1) x = Below(3) == 0 ? static_cast<uint32_t>(Next()) : kPatterns[Below(6)];
      else if (style == 2) x = 0xFFFFFFFFu;
      else x = Below(4) == 0 ? static_cast<uint32_t>(Next()) : 0;
    }
    const int topBits = bits - 32 * (words - 1);
    uint32_t& top = w[words - 1];
    if (topBits < 32) top &= (1u << topBits) - 1;
    top |= 1u << (topBits - 1);
    TBytes out;
    for (int i = words - 1; i >= 0; --i)
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(w[i] >> s));
    size_t lead = 0;
    while (lead < out.size() && out[lead] == 0) ++lead;
    return TBytes(out.begin() + static_cast<long>(lead), out.end());
  }

  Operand Make(int bits, bool negative, int style = -1) {
    const TBytes mag = Magnitude(bits, style);
    Operand op;
    op.hex = mag.empty() ? "0" : "";
    static const char kHex[] = "0123456789ABCDEF";
    bool leading = true;
    for (uint8_t b : mag) {
      for (int nib : {b >> 4, b & 15}) {
        if (leading && nib == 0) continue;
        leading = false;
        op.hex.push_back(kHex[nib]);
      }
    }
    op.value = TBigInteger::CreateFromBytes(mag);
    if (negative && bits > 0) {
      op.hex = "-" + op.hex;
      op.value = op.value->Negate();
    }
    return op;
  }

  Operand Random(int maxBits, bool allowNegative = true) {
    const int bits = Size(maxBits);
    return Make(bits, allowNegative && Below(2) == 1);
  }

 private:
  std::mt19937_64 rng_;
};

// One batch: lines of operands for Python and our answers.
class Batch {
 public:
  // `expr` is a Python expression over v (the list of operand strings);
  // H(s) reads a hexadecimal operand; the value is printed as F(x).
  explicit Batch(std::string expr) : expr_(std::move(expr)) {}

  void Add(std::vector<std::string> operands, std::string ours) {
    std::string line;
    for (auto& s : operands) line += (line.empty() ? "" : " ") + s;
    lines_.push_back(line);
    ours_.push_back(std::move(ours));
  }

  void Check(const std::string& name) {
    ScratchDir dir;
    std::string cases;
    for (auto& l : lines_) cases += l + "\n";
    const std::string casesPath = dir.Write("cases.txt", cases);
    const std::string script =
        "import sys, math\n"
        "D = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'\n"
        "def H(s): return int(s, 16)\n"
        "def F(x):\n"
        "    if isinstance(x, bool): return str(int(x))\n"
        "    if isinstance(x, int): return ('-' if x < 0 else '') + format(abs(x), 'X')\n"
        "    return str(x)\n"
        "def B(x, r):\n"
        "    if x == 0: return '0'\n"
        "    n, x, d = x < 0, abs(x), []\n"
        "    while x: x, m = divmod(x, r); d.append(D[m])\n"
        "    return ('-' if n else '') + ''.join(reversed(d))\n"
        "def TDIV(a, b):\n"
        "    q = abs(a) // abs(b)\n"
        "    return -q if (a < 0) != (b < 0) else q\n"
        "def MINBYTES(x): return max(1, (x.bit_length() + 7) // 8)\n"
        "out = []\n"
        "for line in open(sys.argv[1]):\n"
        "    v = line.split()\n"
        "    try: out.append(F(" + expr_ + "))\n"
        "    except (ValueError, ZeroDivisionError): out.append('ERR')\n"
        "sys.stdout.write('\\n'.join(out) + '\\n')\n";
    const std::string scriptPath = dir.Write("oracle.py", script);
    const auto theirs = Lines(RunCommand("/usr/bin/python3 " + scriptPath + " " + casesPath));
    ASSERT_EQ(theirs.size(), ours_.size()) << name;
    int mismatches = 0;
    for (size_t i = 0; i < ours_.size(); ++i) {
      if (theirs[i] != ours_[i] && ++mismatches <= 5)
        ADD_FAILURE() << name << " case " << i << ": operands " << lines_[i] << "\n ours:   " << ours_[i]
                      << "\n python: " << theirs[i];
    }
    EXPECT_EQ(mismatches, 0) << name << " (seed " << Seed() << ")";
  }

 private:
  std::string expr_;
  std::vector<std::string> lines_;
  std::vector<std::string> ours_;
};

// Our answer as Python's F prints it, after the canonical-form check.
std::string Ours(const TBigInteger& x) {
  EXPECT_CANONICAL(x);
  return Hex(x);
}

std::string OursOrErr(const std::function<Value()>& f) {
  try {
    return Ours(*f());
  } catch (const EKqError&) {
    return "ERR";
  }
}

constexpr int kMaxBits = 4096;

class BigIntegerFuzz : public ::testing::Test {
 protected:
  Generator gen{Seed()};
};

TEST_F(BigIntegerFuzz, AddSubtractMultiplyCompare) {
  Batch add("H(v[0]) + H(v[1])"), sub("H(v[0]) - H(v[1])"), mul("H(v[0]) * H(v[1])");
  Batch cmp("(H(v[0]) > H(v[1])) - (H(v[0]) < H(v[1]))");
  for (int i = 0; i < 400; ++i) {
    Operand a = gen.Random(kMaxBits), b = gen.Random(kMaxBits);
    if (i % 50 == 0) b = gen.Make(0, false);
    add.Add({a.hex, b.hex}, Ours(*a.value->Add(*b.value)));
    sub.Add({a.hex, b.hex}, Ours(*a.value->Subtract(*b.value)));
    mul.Add({a.hex, b.hex}, Ours(*a.value->Multiply(*b.value)));
    cmp.Add({a.hex, b.hex}, std::to_string(a.value->Compare(*b.value)));
  }
  add.Check("Add");
  sub.Check("Subtract");
  mul.Check("Multiply");
  cmp.Check("Compare");
}

TEST_F(BigIntegerFuzz, DivideAndModulo) {
  Batch div("TDIV(H(v[0]), H(v[1]))"), mod("H(v[0]) % abs(H(v[1]))");
  for (int i = 0; i < 500; ++i) {
    Operand a = gen.Random(kMaxBits), b = gen.Random(i % 3 == 0 ? 200 : kMaxBits);
    if (b.value->IsZero()) b = gen.Make(1 + gen.Below(100), gen.Below(2) == 1);
    div.Add({a.hex, b.hex}, Ours(*a.value->Divide(*b.value)));
    mod.Add({a.hex, b.hex}, Ours(*a.value->Modulo(*b.value)));
  }
  // Short operands made of carry-prone words: these reach the rare
  // corrections of the quotient estimate (the add-back step) a few times
  // per thousand divisions.
  for (int i = 0; i < 3000; ++i) {
    Operand b = gen.Make(33 + gen.Below(4 * 32), gen.Below(2) == 1, 1);
    Operand a = gen.Make(b.value->Abs()->BitCount() + gen.Below(4 * 32), gen.Below(2) == 1, 1);
    div.Add({a.hex, b.hex}, Ours(*a.value->Divide(*b.value)));
    mod.Add({a.hex, b.hex}, Ours(*a.value->Modulo(*b.value)));
  }
  div.Check("Divide");
  mod.Check("Modulo");
}

TEST_F(BigIntegerFuzz, ShiftsAndBitwise) {
  Batch shr("H(v[0]) >> int(v[1])"), shl("H(v[0]) << int(v[1])");
  Batch band("H(v[0]) & H(v[1])"), bor("H(v[0]) | H(v[1])"), bxor("H(v[0]) ^ H(v[1])");
  Batch test("(H(v[0]) >> int(v[1])) & 1");
  for (int i = 0; i < 400; ++i) {
    Operand a = gen.Random(kMaxBits), b = gen.Random(kMaxBits);
    const int n = gen.Below(gen.Below(2) ? 70 : kMaxBits + 70);
    const std::string ns = std::to_string(n);
    shr.Add({a.hex, ns}, Ours(*a.value->ShiftRight(n)));
    shl.Add({a.hex, ns}, Ours(*a.value->ShiftLeft(n)));
    band.Add({a.hex, b.hex}, Ours(*a.value->BitwiseAnd(*b.value)));
    bor.Add({a.hex, b.hex}, Ours(*a.value->BitwiseOr(*b.value)));
    bxor.Add({a.hex, b.hex}, Ours(*a.value->BitwiseXor(*b.value)));
    test.Add({a.hex, ns}, a.value->TestBit(n) ? "1" : "0");
  }
  shr.Check("ShiftRight");
  shl.Check("ShiftLeft");
  band.Check("BitwiseAnd");
  bor.Check("BitwiseOr");
  bxor.Check("BitwiseXor");
  test.Check("TestBit");
}

TEST_F(BigIntegerFuzz, GcdAndModInverse) {
  Batch gcd("math.gcd(H(v[0]), H(v[1]))"), inv("pow(H(v[0]), -1, abs(H(v[1])))");
  for (int i = 0; i < 250; ++i) {
    Operand a = gen.Random(kMaxBits), b = gen.Random(kMaxBits);
    gcd.Add({a.hex, b.hex}, Ours(*a.value->GCD(*b.value)));
    // Moduli of both signs, small and large; half of them odd, so that
    // most of those have inverses.
    auto modulus = [&] { return gen.Make(std::max(1, gen.Size(i % 4 == 0 ? 64 : kMaxBits)), gen.Below(2) == 1); };
    Operand m = modulus();
    for (int tries = 0; i % 2 == 0 && !m.value->IsOdd() && tries < 16; ++tries) m = modulus();
    Operand x = gen.Random(kMaxBits);
    inv.Add({x.hex, m.hex}, OursOrErr([&] { return x.value->ModInverse(*m.value); }));
  }
  gcd.Check("GCD");
  inv.Check("ModInverse");
}

TEST_F(BigIntegerFuzz, ModPowAndMulMod) {
  Batch pw("pow(H(v[0]), H(v[1]), abs(H(v[2])))"), mm("H(v[0]) * H(v[1]) % H(v[2])");
  for (int i = 0; i < 120; ++i) {
    // Full-size exponents only up to 1024-bit moduli, so the run stays short
    // under the sanitizers; 4096-bit moduli get short exponents.
    const int mbits = i < 4 ? kMaxBits : gen.Size(1024);
    Operand m = gen.Make(mbits == 0 ? 1 : mbits, gen.Below(4) == 0);
    Operand base = gen.Random(i % 5 == 0 ? kMaxBits : mbits, false);
    Operand e = gen.Random(mbits > 1024 ? 64 : mbits + 8, false);
    pw.Add({base.hex, e.hex, m.hex}, Ours(*base.value->ModPow(*e.value, *m.value)));

    Operand pm = gen.Make(mbits == 0 ? 1 : mbits, false);
    pm.value->PrepareBarrett();
    Value a = gen.Random(mbits, false).value->Modulo(*pm.value);
    Value b = gen.Random(i % 6 == 0 ? kMaxBits : mbits, false).value;
    if (i % 6 != 0) b = b->Modulo(*pm.value);
    mm.Add({Hex(*a), Hex(*b), pm.hex}, Ours(*a->MulMod(*b, *pm.value)));
  }
  pw.Check("ModPow");
  mm.Check("MulMod");
}

// Both paths of ModPow at the sizes the key types use (Montgomery for odd
// moduli, on the MULX kernel and the portable one, which must agree; Barrett
// for even moduli), with the exponents and bases at which carries, windows
// and reductions meet their edges. ModPowPublic (sliding windows) must give
// the same value on either kernel.
TEST_F(BigIntegerFuzz, ModPowEverySizeBothPaths) {
  Batch pw("pow(H(v[0]), H(v[1]), H(v[2]))");
  int kernelMismatches = 0, publicMismatches = 0;
  auto add = [&](const Value& base, const Value& e, const Value& m) {
    Value fast = base->ModPow(*e, *m);
    if (!base->ModPowPublic(*e, *m)->IsEqual(*fast) && ++publicMismatches <= 5)
      ADD_FAILURE() << "ModPowPublic differs: " << Hex(*base) << " " << Hex(*e) << " " << Hex(*m);
    if (m->IsOdd()) {
      bigint_testing::ForcePortableMontgomery(true);
      Value portable = base->ModPow(*e, *m);
      Value portablePublic = base->ModPowPublic(*e, *m);
      bigint_testing::ForcePortableMontgomery(false);
      if (!portable->IsEqual(*fast) && ++kernelMismatches <= 5)
        ADD_FAILURE() << "kernels differ: " << Hex(*base) << " " << Hex(*e) << " " << Hex(*m);
      if (!portablePublic->IsEqual(*fast) && ++publicMismatches <= 5)
        ADD_FAILURE() << "portable ModPowPublic differs: " << Hex(*base) << " " << Hex(*e) << " " << Hex(*m);
    }
    pw.Add({Hex(*base), Hex(*e), Hex(*m)}, Ours(*fast));
  };
  auto pow2 = [](int k) { return TBigInteger::CreateFromInt(1)->ShiftLeft(k); };

  // The smallest moduli, where R^2 mod m and the base conversion degenerate.
  for (int64_t small : {1, 2, 3, 4}) {
    const Value m = TBigInteger::CreateFromInt(small);
    add(gen.Random(100, false).value, TBigInteger::CreateFromInt(0), m);
    for (int i = 0; i < 6; ++i) add(gen.Random(100, false).value, gen.Random(70, false).value, m);
  }

  static const int kModBits[] = {17, 32, 48, 64, 521, 1024, 2048, 3072, 4096};
  for (const int mbits : kModBits) {
    for (const bool odd : {true, false}) {
      Value m = gen.Make(mbits, false).value;
      if (m->IsOdd() != odd) m = odd ? m->AddInt(1) : m->SubtractInt(1);
      const Value mMinus1 = m->SubtractInt(1);
      // Bases: the edges, values above m (one word longer, and longer than
      // the Montgomery form holds, which is reduced first) and random ones.
      std::vector<Value> bases;
      bases.push_back(TBigInteger::CreateFromInt(0));
      bases.push_back(TBigInteger::CreateFromInt(1));
      bases.push_back(m->SubtractInt(1));
      bases.push_back(TBigInteger::CreateCopy(*m));
      bases.push_back(m->AddInt(1));
      bases.push_back(gen.Make(mbits + 1 + gen.Below(40), false).value);
      bases.push_back(gen.Make(2 * mbits + 64 + gen.Below(64), false).value);
      for (int i = 0; i < 3; ++i) bases.push_back(gen.Make(1 + gen.Below(mbits), false).value);

      // Exponents: 0, 1, 2, 2^k +- 1 and random ones of lengths across the
      // whole range (every length for the one- and two-word moduli).
      std::vector<Value> exps;
      for (int v : {0, 1, 2}) exps.push_back(TBigInteger::CreateFromInt(v));
      for (int k : {2, 5, 6, 7, 22, 23, 31, 32, 33, 63, 64, 65, 89, 90, 306, 307, mbits - 1, mbits, mbits + 1}) {
        if (k < 2 || k > mbits + 1) continue;
        exps.push_back(pow2(k)->SubtractInt(1));
        exps.push_back(pow2(k)->AddInt(1));
      }
      // Python's pow takes a fifth of a second for a full 4096-bit
      // exponent, so the largest moduli get fewer random lengths.
      const bool large = mbits >= 3072;
      const int steps = mbits <= 64 ? mbits : large ? 8 : 24;
      for (int i = 1; i <= steps; ++i) {
        const int len = mbits <= 64 ? i : std::max(1, mbits * i / steps - gen.Below(std::max(1, mbits / steps)));
        exps.push_back(gen.Make(len, false, gen.Below(2) ? 0 : 1).value);
      }
      exps.push_back(TBigInteger::CreateCopy(*mMinus1));

      // Every exponent with one base in turn, and every base with a
      // full-length exponent.
      for (size_t i = 0; i < exps.size(); ++i) add(bases[i % bases.size()], exps[i], m);
      for (size_t i = 0; i < bases.size(); i += large ? 2 : 1) add(bases[i], gen.Make(mbits, false).value, m);
    }
  }
  pw.Check("ModPow");
  EXPECT_EQ(kernelMismatches, 0);
  EXPECT_EQ(publicMismatches, 0);
}

TEST_F(BigIntegerFuzz, RadixTextBothWays) {
  // Python checks that it reads our text as the same value and prints its
  // own text, which we read back (in lower case with blanks around, half of
  // the time).
  std::vector<Operand> values;
  std::vector<int> radixes;
  for (int i = 0; i < 350; ++i) {
    values.push_back(gen.Random(i % 4 == 0 ? kMaxBits : 600));
    radixes.push_back(2 + i % 35);
  }
  {
    ScratchDir dir;
    std::string cases;
    for (size_t i = 0; i < values.size(); ++i)
      cases += values[i].hex + " " + std::to_string(radixes[i]) + " " + values[i].value->ToStringRadix(radixes[i]) + "\n";
    const std::string casesPath = dir.Write("cases.txt", cases);
    const std::string scriptPath = dir.Write(
        "oracle.py",
        "import sys\n"
        "D = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'\n"
        "def B(x, r):\n"
        "    if x == 0: return '0'\n"
        "    n, x, d = x < 0, abs(x), []\n"
        "    while x: x, m = divmod(x, r); d.append(D[m])\n"
        "    return ('-' if n else '') + ''.join(reversed(d))\n"
        "for line in open(sys.argv[1]):\n"
        "    h, r, t = line.split()\n"
        "    r = int(r)\n"
        "    print('OK ' + B(int(h, 16), r) if int(t, r) == int(h, 16) else 'BAD')\n");
    const auto theirs = Lines(RunCommand("/usr/bin/python3 " + scriptPath + " " + casesPath));
    ASSERT_EQ(theirs.size(), values.size());
    int bad = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string ours = values[i].value->ToStringRadix(radixes[i]);
      bool ok = theirs[i].rfind("OK ", 0) == 0 && theirs[i].substr(3) == ours;
      if (ok) {
        std::string back = theirs[i].substr(3);
        if (i % 2 == 1) {
          for (char& c : back) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          back = " \t" + back + "\r\n ";
        }
        Value read = TBigInteger::CreateFromString(back, radixes[i]);
        EXPECT_CANONICAL(*read);
        ok = read->IsEqual(*values[i].value);
      }
      if (!ok && ++bad <= 5)
        ADD_FAILURE() << "radix " << radixes[i] << " value " << values[i].hex << "\n ours: " << ours
                      << "\n python: " << theirs[i];
    }
    EXPECT_EQ(bad, 0) << "seed " << Seed();
  }
}

TEST_F(BigIntegerFuzz, ByteExports) {
  Batch be("H(v[0]).to_bytes(MINBYTES(H(v[0])), 'big').hex()");
  Batch fixed("H(v[0]).to_bytes(int(v[1]), 'big').hex()");
  Batch le("H(v[0]).to_bytes(MINBYTES(H(v[0])), 'little').hex()");
  Batch bits("str(H(v[0]).bit_length())");
  Batch le2be("bytes.fromhex(v[0]).rstrip(b'\\0')[::-1].hex() or '00'");
  Batch from("int.from_bytes(bytes.fromhex(v[0]), 'big')");
  for (int i = 0; i < 300; ++i) {
    Operand a = gen.Random(kMaxBits, false);
    const TBytes mine = a.value->GetBytes();
    be.Add({a.hex}, ToHex(mine));
    const int significant = (a.value->BitCount() + 7) / 8;
    const int len = std::max(1, significant + gen.Below(6));
    fixed.Add({a.hex, std::to_string(len)}, ToHex(a.value->GetBytesFixed(len)));
    const TBytes lebytes = a.value->GetBytesLE();
    le.Add({a.hex}, ToHex(lebytes));
    bits.Add({a.hex}, std::to_string(a.value->BitCount()));
    // GetBytesLEInto at an offset inside a larger array, then back to
    // big-endian with some high zero bytes after it.
    TBytes buf(lebytes.size() + 8, 0);
    const int off = gen.Below(4);
    const int count = a.value->GetBytesLEInto(buf, off);
    EXPECT_EQ(TBytes(buf.begin() + off, buf.begin() + off + count), lebytes);
    const int zeros = gen.Below(3);
    le2be.Add({ToHex(TBytes(buf.begin() + off, buf.begin() + off + count + zeros))},
              ToHex(TBigInteger::BytesLEToBE(buf, off, count + zeros)));
    // And bytes with leading zeros read back through CreateFromBytesRange.
    TBytes padded(static_cast<size_t>(zeros), 0);
    padded.insert(padded.end(), mine.begin(), mine.end());
    from.Add({ToHex(padded)},
             Ours(*TBigInteger::CreateFromBytesRange(padded, 0, static_cast<int>(padded.size()))));
  }
  be.Check("GetBytes");
  fixed.Check("GetBytesFixed");
  le.Check("GetBytesLE");
  bits.Check("BitCount");
  le2be.Check("BytesLEToBE");
  from.Check("CreateFromBytes");
}

TEST_F(BigIntegerFuzz, PackedDecimal) {
  Batch bcd("int(v[0]) if v[0] != '-' else 0");
  for (int i = 0; i < 300; ++i) {
    TBcd b;
    b.Precision = static_cast<uint8_t>(i % 65);
    std::string digits;
    for (int d = 0; d < b.Precision; ++d) {
      const uint8_t digit = static_cast<uint8_t>(gen.Below(3) == 0 ? 9 : gen.Below(10));
      b.SetDigit(d, digit);
      digits.push_back(static_cast<char>('0' + digit));
    }
    if (b.Precision % 2 == 1) b.Fraction[b.Precision / 2] |= 0x0F & static_cast<uint8_t>(gen.Next());
    b.SignSpecialPlaces = static_cast<uint8_t>(gen.Next());  // not read
    bcd.Add({digits.empty() ? "-" : digits}, Ours(*TBigInteger::CreateFromBCD(b)));
  }
  bcd.Check("CreateFromBCD");
}

}  // namespace
}  // namespace tavrin::testing
