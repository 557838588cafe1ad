// TBigInteger: the edge cases as one table (results and raised errors), the
// word layouts of the canonical form, packed decimals, division by zero,
// the Barrett cache, assignment, the word buffer and the hexadecimal texts
// of the published group primes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "crypto/bigint/big_integer.h"
#include "tests/crypto/bigint/bigint_test_util.h"
#include "tests/crypto/crypto_test_util.h"

namespace tavrin::testing {
namespace {

using Value = std::unique_ptr<TBigInteger>;

// Each call returns a new value owned by the caller, so a temporary such as I(7) in a row lives
// until the end of its full expression. Values outside int64_t have to come from Big,
// CreateFromInt64 with the unsigned flag, or arithmetic.
Value I(int64_t v) { return TBigInteger::CreateFromInt(v); }

// The canonical check comes before the text, so a result with the right digits but a surplus word
// still fails. The check does not throw, and the digits are compared afterwards as well.
std::string Dec(const Value& v) {
  EXPECT_CANONICAL(*v);
  return v->ToString();
}

std::string HexBytes(const TBytes& b) { return ToHex(b); }

// Runs an operation and names its outcome: the result text, or the error.
std::string Outcome(const std::function<std::string()>& op) {
  // Only these two classes become text. Any other exception leaves Outcome and ends the whole
  // table, so a new kind of error needs its own handler here. The order of the handlers does not
  // matter, because EDivByZero does not descend from EKqError; the division test below checks
  // that.
  try {
    return op();
  } catch (const EKqError& e) {
    // The code is part of the text, so a row fixes which error is raised and not just that one
    // was: "EKqError 149" and "EKqError 2" are different outcomes.
    return "EKqError " + std::to_string(e.ErrorCode);
  } catch (const EDivByZero&) {
    return "EDivByZero";
  }
}

// The operation is stored and not run while the table is being built. It has to be deferred, since
// an error raised during initialisation of the array would miss the handlers in Outcome.
struct EdgeCase {
  const char* name;
  std::function<std::string()> op;
  const char* expected;
};

// 2^32 is the smallest positive value that needs a second 32-bit word, so it exercises carries and
// length changes. The one object is built on first use and shared by rows of both tables; they may
// derive new values from it but must not change it in place.
const Value& P32() {
  static const Value v = I(int64_t{1} << 32);
  return v;
}

TEST(BigIntegerEdges, Table) {
  // One row captures this as a raw pointer, because std::function needs a copyable callable and a
  // unique_ptr is not copyable. The value must therefore outlive the loop that runs the rows.
  const Value m7 = I(7);
  // For negative operands the results of Divide and Modulo do not recombine. Divide(-7, 2)
  // truncates to -3, but the remainder is never negative, so Modulo(-7, 2) is 1, and -3 * 2 + 1 is
  // -5. For Modulo(-5, 7) the truncated remainder -5 is raised by 7 to give 2. The sign of the
  // divisor has no effect on the remainder.
  const EdgeCase cases[] = {
      // Text to value.
      {"'-'", [] { return Dec(Big("-")); }, "EKqError 149"},
      {"'-0'", [] { return Dec(Big("-0")); }, "EKqError 149"},
      {"'-000'", [] { return Dec(Big("-000")); }, "EKqError 149"},
      {"'0' radix 10", [] { return Dec(Big("0")); }, "0"},
      {"'000' radix 2", [] { return Dec(Big("000", 2)); }, "0"},
      {"'000' radix 36", [] { return Dec(Big("000", 36)); }, "0"},
      {"'ff' radix 16", [] { return Dec(Big("ff", 16)); }, "255"},
      {"' FF\\t' radix 16", [] { return Dec(Big(" FF\t", 16)); }, "255"},
      {"'0FF' radix 16", [] { return Dec(Big("0FF", 16)); }, "255"},
      {"'-0ff' radix 16", [] { return Dec(Big("-0ff", 16)); }, "-255"},
      {"'G' radix 16", [] { return Dec(Big("G", 16)); }, "EKqError 2"},
      {"'12a' radix 10", [] { return Dec(Big("12a")); }, "EKqError 2"},
      {"'1 2' radix 10", [] { return Dec(Big("1 2")); }, "EKqError 2"},
      {"'+5' radix 10", [] { return Dec(Big("+5")); }, "EKqError 2"},
      {"blank text", [] { return Dec(Big(" \r\n")); }, "EKqError 2"},
      {"'Z' radix 36", [] { return Dec(Big("z", 36)); }, "35"},
      // Division: truncating quotient, non-negative remainder.
      {"Modulo(-5, 7)", [] { return Dec(I(-5)->Modulo(*I(7))); }, "2"},
      {"Modulo(-14, 7)", [] { return Dec(I(-14)->Modulo(*I(7))); }, "0"},
      {"Modulo(5, -7)", [] { return Dec(I(5)->Modulo(*I(-7))); }, "5"},
      {"Modulo(-5, -7)", [] { return Dec(I(-5)->Modulo(*I(-7))); }, "2"},
      {"ModuloInt(-5, 7)", [] { return Dec(I(-5)->ModuloInt(7)); }, "2"},
      {"Divide(-7, 2)", [] { return Dec(I(-7)->Divide(*I(2))); }, "-3"},
      {"Divide(7, -2)", [] { return Dec(I(7)->Divide(*I(-2))); }, "-3"},
      {"Divide(-7, -2)", [] { return Dec(I(-7)->Divide(*I(-2))); }, "3"},
      {"Divide(3, 7)", [] { return Dec(I(3)->Divide(*I(7))); }, "0"},
      {"Divide by zero", [] { return Dec(I(7)->Divide(*I(0))); }, "EDivByZero"},
      {"Modulo by zero", [] { return Dec(I(7)->Modulo(*I(0))); }, "EDivByZero"},
      {"ModuloInt by zero", [] { return Dec(I(7)->ModuloInt(0)); }, "EDivByZero"},
      {"ModPow modulus zero", [] { return Dec(I(7)->ModPow(*I(2), *I(0))); }, "EDivByZero"},
      {"ModInverse modulus zero", [] { return Dec(I(7)->ModInverse(*I(0))); }, "EDivByZero"},
      {"PrepareBarrett of zero", [] { I(0)->PrepareBarrett(); return std::string("prepared"); }, "EDivByZero"},
      // Comparisons across lengths of negative values.
      {"GreaterThan(-1, -(2^32))", [] { return std::to_string(I(-1)->GreaterThan(*P32()->Negate())); }, "1"},
      {"LessThan(-(2^32+1), -(2^32))",
       [] { return std::to_string(I(-(int64_t{1} << 32) - 1)->LessThan(*P32()->Negate())); }, "1"},
      {"LessThan(-(2^64), -(2^64-2^32))",
       [] { return std::to_string(Big("-10000000000000000", 16)->LessThan(*Big("-FFFFFFFF00000000", 16))); }, "1"},
      // Modular exponentiation.
      {"ModPow(5, 0, 7)", [m7 = m7.get()] { return Dec(I(5)->ModPow(*I(0), *m7)); }, "1"},
      {"ModPow(4, 13, 497)", [] { return Dec(I(4)->ModPow(*I(13), *I(497))); }, "445"},
      {"ModPow(4, 13, -497)", [] { return Dec(I(4)->ModPow(*I(13), *I(-497))); }, "445"},
      {"ModPow(5, 0, 1)", [] { return Dec(I(5)->ModPow(*I(0), *I(1))); }, "0"},
      {"ModPow negative exponent", [] { return Dec(I(5)->ModPow(*I(-1), *I(7))); }, "EKqError 154"},
      {"ModPow negative base", [] { return Dec(I(-5)->ModPow(*I(3), *I(7))); }, "EKqError 154"},
      {"ModPow negative exponent, even modulus", [] { return Dec(I(5)->ModPow(*I(-1), *I(8))); }, "EKqError 154"},
      {"ModPow negative base, even modulus", [] { return Dec(I(-5)->ModPow(*I(3), *I(8))); }, "EKqError 154"},
      {"ModPow(5, 0, 8)", [] { return Dec(I(5)->ModPow(*I(0), *I(8))); }, "1"},
      {"ModPow(2^64, 0, 1)", [] { return Dec(Big("10000000000000000", 16)->ModPow(*I(0), *I(1))); }, "0"},
      {"ModPow(0, 0, 7)", [] { return Dec(I(0)->ModPow(*I(0), *I(7))); }, "1"},
      {"ModPow(0, 5, 7)", [] { return Dec(I(0)->ModPow(*I(5), *I(7))); }, "0"},
      // The public-exponent form: the same values and errors.
      {"ModPowPublic(4, 13, 497)", [] { return Dec(I(4)->ModPowPublic(*I(13), *I(497))); }, "445"},
      {"ModPowPublic(4, 13, -497)", [] { return Dec(I(4)->ModPowPublic(*I(13), *I(-497))); }, "445"},
      {"ModPowPublic(5, 0, 1)", [] { return Dec(I(5)->ModPowPublic(*I(0), *I(1))); }, "0"},
      {"ModPowPublic(0, 0, 7)", [] { return Dec(I(0)->ModPowPublic(*I(0), *I(7))); }, "1"},
      {"ModPowPublic(5, 0, 8)", [] { return Dec(I(5)->ModPowPublic(*I(0), *I(8))); }, "1"},
      {"ModPowPublic negative exponent", [] { return Dec(I(5)->ModPowPublic(*I(-1), *I(7))); }, "EKqError 154"},
      {"ModPowPublic negative base", [] { return Dec(I(-5)->ModPowPublic(*I(3), *I(7))); }, "EKqError 154"},
      {"ModPowPublic modulus zero", [] { return Dec(I(7)->ModPowPublic(*I(2), *I(0))); }, "EDivByZero"},
      // Constant-time inverse modulo a prime.
      {"ModInverseConstTime(3, 7)", [] { return Dec(I(3)->ModInverseConstTime(*I(7))); }, "5"},
      {"ModInverseConstTime(3, -7)", [] { return Dec(I(3)->ModInverseConstTime(*I(-7))); }, "5"},
      {"ModInverseConstTime(-3, 7)", [] { return Dec(I(-3)->ModInverseConstTime(*I(7))); }, "2"},
      {"ModInverseConstTime(10, 7)", [] { return Dec(I(10)->ModInverseConstTime(*I(7))); }, "5"},
      {"ModInverseConstTime(2, 3)", [] { return Dec(I(2)->ModInverseConstTime(*I(3))); }, "2"},
      {"ModInverseConstTime(0, 7)", [] { return Dec(I(0)->ModInverseConstTime(*I(7))); }, "EKqError 150"},
      {"ModInverseConstTime(14, 7)", [] { return Dec(I(14)->ModInverseConstTime(*I(7))); }, "EKqError 150"},
      {"ModInverseConstTime(3, 8)", [] { return Dec(I(3)->ModInverseConstTime(*I(8))); }, "EKqError 2"},
      {"ModInverseConstTime(3, 1)", [] { return Dec(I(3)->ModInverseConstTime(*I(1))); }, "EKqError 2"},
      {"ModInverseConstTime(3, 0)", [] { return Dec(I(3)->ModInverseConstTime(*I(0))); }, "EKqError 2"},
      // Modular inverse.
      {"ModInverse(3, 7)", [] { return Dec(I(3)->ModInverse(*I(7))); }, "5"},
      {"ModInverse(0, 7)", [] { return Dec(I(0)->ModInverse(*I(7))); }, "EKqError 150"},
      {"ModInverse(7, 7)", [] { return Dec(I(7)->ModInverse(*I(7))); }, "EKqError 150"},
      {"ModInverse(2, 4)", [] { return Dec(I(2)->ModInverse(*I(4))); }, "EKqError 150"},
      {"ModInverse(1, 2^61-1)", [] { return Dec(I(1)->ModInverse(*I((int64_t{1} << 61) - 1))); }, "1"},
      {"ModInverse(-3, 7)", [] { return Dec(I(-3)->ModInverse(*I(7))); }, "2"},
      // GCD.
      {"GCD(0, 0)", [] { return Dec(I(0)->GCD(*I(0))); }, "0"},
      {"GCD(-12, 0)", [] { return Dec(I(-12)->GCD(*I(0))); }, "12"},
      {"GCD(-12, 18)", [] { return Dec(I(-12)->GCD(*I(18))); }, "6"},
      // Byte exports.
      {"GetBytesFixed(0, 4)", [] { return HexBytes(I(0)->GetBytesFixed(4)); }, "00000000"},
      {"GetBytes(0)", [] { return HexBytes(I(0)->GetBytes()); }, "00"},
      {"GetBytesLE(0)", [] { return HexBytes(I(0)->GetBytesLE()); }, "00"},
      {"GetBytesFixed(256, 1)", [] { return HexBytes(I(256)->GetBytesFixed(1)); }, "EKqError 2"},
      {"GetBytesFixed(256, 0)", [] { return HexBytes(I(256)->GetBytesFixed(0)); }, "EKqError 2"},
      {"GetBytesFixed(256, -2)", [] { return HexBytes(I(256)->GetBytesFixed(-2)); }, "EKqError 2"},
      {"GetBytesFixed(256, 3)", [] { return HexBytes(I(256)->GetBytesFixed(3)); }, "000100"},
      {"GetBytes(-1)", [] { return HexBytes(I(-1)->GetBytes()); }, "EKqError 149"},
      {"GetBytesLE(-1)", [] { return HexBytes(I(-1)->GetBytesLE()); }, "EKqError 149"},
      {"BitCount(-1)", [] { return std::to_string(I(-1)->BitCount()); }, "EKqError 149"},
      {"BitCount(empty)", [] { return std::to_string(TBigInteger::Create()->BitCount()); }, "0"},
      {"GetBytesLEInto too short",
       [] {
         // 0x10000 needs three bytes, but offset 1 in a three-byte array leaves only two. The call
         // must raise an error and not write a shortened number.
         TBytes b(3);
         return std::to_string(I(0x10000)->GetBytesLEInto(b, 1));
       },
       "EKqError 2"},
      {"GetBytesLEInto fits",
       [] {
         TBytes b(4);
         // The bytes 03 02 01 go to positions 1 to 3 and the count 3 is returned. Byte 0 lies
         // before the offset and keeps its 00, which gives 00030201.
         const int n = I(0x10203)->GetBytesLEInto(b, 1);
         return std::to_string(n) + " " + HexBytes(b);
       },
       "3 00030201"},
      {"BytesLEToBE(01 02 00 00)", [] { return HexBytes(TBigInteger::BytesLEToBEAll({1, 2, 0, 0})); }, "0201"},
      {"BytesLEToBE(00 00)", [] { return HexBytes(TBigInteger::BytesLEToBEAll({0, 0})); }, "00"},
      {"BytesLEToBE range", [] { return HexBytes(TBigInteger::BytesLEToBE({9, 1, 2, 0, 9}, 1, 3)); }, "0201"},
      {"BytesLEToBE beyond", [] { return HexBytes(TBigInteger::BytesLEToBE({1, 2}, 1, 2)); }, "EKqError 2"},
      {"CreateFromBytesRange", [] { return Dec(TBigInteger::CreateFromBytesRange({9, 0, 1, 0, 9}, 1, 3)); }, "256"},
      {"CreateFromBytesRange count 0", [] { return Dec(TBigInteger::CreateFromBytesRange({9}, 1, 0)); }, "0"},
      {"CreateFromBytesRange beyond", [] { return Dec(TBigInteger::CreateFromBytesRange({9, 9}, 1, 2)); },
       "EKqError 2"},
      {"CreateFromWords", [] { return Hex(*TBigInteger::CreateFromWords({1, 2})); }, "100000002"},
      {"CreateFromWords empty", [] { return Dec(TBigInteger::CreateFromWords({})); }, "0"},
      // Text out.
      {"ToStringRadix(-255, 16)", [] { return I(-255)->ToStringRadix(16); }, "-FF"},
      {"ToStringRadix(0, 2)", [] { return I(0)->ToStringRadix(2); }, "0"},
      {"ToStringRadix(x, 37)", [] { return I(10)->ToStringRadix(37); }, "EKqError 151"},
      {"ToStringRadix(x, 1)", [] { return I(10)->ToStringRadix(1); }, "EKqError 151"},
      // Shifts and bits.
      {"ShiftRight(-5, 1)", [] { return Dec(I(-5)->ShiftRight(1)); }, "-3"},
      {"ShiftRight(-1, 100)", [] { return Dec(I(-1)->ShiftRight(100)); }, "-1"},
      {"ShiftRight(5, 100)", [] { return Dec(I(5)->ShiftRight(100)); }, "0"},
      {"ShiftLeft(1, 64)", [] { return Dec(I(1)->ShiftLeft(64)); }, "18446744073709551616"},
      {"ShiftLeft(1, -1)", [] { return Dec(I(1)->ShiftLeft(-1)); }, "EKqError 2"},
      {"TestBit(2^32, 32)", [] { return std::to_string(P32()->TestBit(32)); }, "1"},
      {"TestBit(5, 1000)", [] { return std::to_string(I(5)->TestBit(1000)); }, "0"},
      {"SetBit(0, 95)",
       [] {
         auto v = I(0);
         // Bit 95 is bit 31 of word 2, since 95 / 32 = 2, so the one-word zero has to grow to
         // three words. The top bit of the top word is then set, yet the value stays positive,
         // because the sign is kept apart from the used words.
         v->SetBit(95);
         return std::to_string(v->DataLength()) + " " + Hex(*v);
       },
       "3 800000000000000000000000"},
      {"ShiftRightOne(-5)",
       [] {
         auto v = I(-5);
         // This changes the object itself, unlike ShiftRight, which returns a new value. The shift
         // rounds towards minus infinity: -5 / 2 = -2.5 becomes -3, where the truncating Divide
         // would give -2.
         v->ShiftRightOne();
         return Dec(v);
       },
       "-3"},
      {"ToInt64(2^64-1)", [] { return std::to_string(TBigInteger::CreateFromInt64(-1, true)->ToInt64()); },
       "18446744073709551615"},
      {"ToInt64(7)", [] { return std::to_string(I(7)->ToInt64()); }, "7"},
      {"ToInt64(-1)", [] { return std::to_string(I(-1)->ToInt64()); }, "18446744073709551615"},
      {"ToInt32(2^32+5)", [] { return std::to_string(P32()->AddInt(5)->ToInt32()); }, "5"},
      // Barrett cache.
      {"MulMod unprepared", [] { return Dec(I(3)->MulMod(*I(4), *I(7))); }, "EKqError 2"},
      {"BarrettReduce unprepared", [] { return Dec(I(30)->BarrettReduce(*I(7))); }, "EKqError 2"},
      {"MulMod prepared",
       [] {
         auto m = I(7);
         // The prepared constants live in the modulus object, so the modulus needs a name and must
         // be prepared before the product is reduced. The unprepared rows above expect an error
         // for skipping this step. Here 3 * 4 = 12, which leaves 5.
         m->PrepareBarrett();
         return Dec(I(3)->MulMod(*I(4), *m));
       },
       "5"},
      {"MulMod negative factor",
       [] {
         auto m = I(7);
         m->PrepareBarrett();
         // The product is -12. As with Modulo the result must be non-negative, so it is -12 + 14 =
         // 2.
         return Dec(I(-3)->MulMod(*I(4), *m));
       },
       "2"},
      {"BarrettReduce beyond b^(2k)",
       [] {
         auto m = I(7);
         m->PrepareBarrett();
         // With a one-word modulus the bound is 2^64, and this 73-bit input lies above it, so the
         // reduction must still be exact outside its usual range. To check by hand, 16^3 leaves 1
         // modulo 7, so groups of three hexadecimal digits can be added: 1 + 564 + 1383 + 2202 +
         // 3021 + 3824 + 291 = 11286, which leaves 2.
         return Dec(Big("123456789ABCDEF0123", 16)->BarrettReduce(*m));
       },
       "2"},  // 0x123456789ABCDEF0123 mod 7
      // Miscellaneous.
      {"Negate(0)", [] { return Dec(I(0)->Negate()); }, "0"},
      {"Abs(-(2^32))", [] { return Dec(P32()->Negate()->Abs()); }, "4294967296"},
      {"Max(-1, -(2^32))", [] { return Dec(I(-1)->Max(*P32()->Negate())); }, "-1"},
      {"Min(-1, -(2^32))", [] { return Dec(I(-1)->Min(*P32()->Negate())); }, "-4294967296"},
      {"IsEqual(null)", [] { return std::to_string(I(0)->IsEqual(nullptr)); }, "0"},
      {"IsNotPositive(empty)", [] { return std::to_string(TBigInteger::Create()->IsNotPositive()); }, "1"},
      {"IsOdd(-3)", [] { return std::to_string(I(-3)->IsOdd()); }, "1"},
  };
  // A mismatch is recorded under the row's name and the loop goes on, so one run reports every
  // wrong row unless an unexpected exception escapes.
  for (const auto& c : cases) EXPECT_EQ(Outcome(c.op), c.expected) << c.name;
}

// The word form of values, built directly and by arithmetic.
struct Layout {
  const char* name;
  // The route to the value matters as much as the value: rows reach the same number from an
  // integer, from text and through arithmetic, and must end with identical words.
  std::function<Value()> make;
  std::vector<uint32_t> words;  // used words, least significant first
  // This word stands for all the words above the used ones: 0 for zero and positive values,
  // 0xFFFFFFFF for negative ones.
  uint32_t sign;
};

// Negative values are in two's complement, with redundant sign words cut from the top. For -(2^32
// - 1) the words 1, FFFFFFFF shrink to {1}. One sign word stays when the word below it is zero, so
// -(2^32) is {0, FFFFFFFF} and not {0}. In the rows below the top used word is nonzero, except for
// zero itself, which is the single word {0}.
TEST(BigIntegerLayout, CanonicalWords) {
  const Layout layouts[] = {
      {"0", [] { return I(0); }, {0}, 0},
      {"-1", [] { return I(-1); }, {0xFFFFFFFF}, 0xFFFFFFFF},
      {"-(2^32 - 1)", [] { return I(-0xFFFFFFFFll); }, {1}, 0xFFFFFFFF},
      {"-(2^32)", [] { return I(-(int64_t{1} << 32)); }, {0, 0xFFFFFFFF}, 0xFFFFFFFF},
      {"-(2^32 + 1)", [] { return I(-(int64_t{1} << 32) - 1); }, {0xFFFFFFFF, 0xFFFFFFFE}, 0xFFFFFFFF},
      {"-(2^32) by subtraction", [] { return I(0)->Subtract(*P32()); }, {0, 0xFFFFFFFF}, 0xFFFFFFFF},
      {"-(2^32) by negation", [] { return P32()->Negate(); }, {0, 0xFFFFFFFF}, 0xFFFFFFFF},
      {"-(2^32) by product", [] { return I(-65536)->Multiply(*I(65536)); }, {0, 0xFFFFFFFF}, 0xFFFFFFFF},
      {"-(2^64 - 2^32)", [] { return Big("-FFFFFFFF00000000", 16); }, {0, 1}, 0xFFFFFFFF},
      {"-(2^64 - 1)", [] { return Big("-FFFFFFFFFFFFFFFF", 16); }, {1, 0, 0xFFFFFFFF}, 0xFFFFFFFF},
      {"-(2^63)", [] { return I(INT64_MIN); }, {0, 0x80000000}, 0xFFFFFFFF},
      {"2^32 - 1", [] { return I(0xFFFFFFFFll); }, {0xFFFFFFFF}, 0},
      {"2^32", [] { return P32()->Subtract(*I(0)); }, {0, 1}, 0},
      {"2^64 - 1 unsigned", [] { return TBigInteger::CreateFromInt64(-1, true); }, {0xFFFFFFFF, 0xFFFFFFFF}, 0},
      {"2^64 - 1 signed", [] { return TBigInteger::CreateFromInt64(-1, false); }, {0xFFFFFFFF}, 0xFFFFFFFF},
      {"-1 + 1", [] { return I(-1)->AddInt(1); }, {0}, 0},
      {"-(2^32) + 2^32", [] { return P32()->Negate()->Add(*P32()); }, {0}, 0},
  };
  for (const auto& l : layouts) {
    const Value v = l.make();
    // The whole vector is compared, length included. An extra sign word would leave the number
    // unchanged but fails here.
    EXPECT_EQ(v->GetWords(), l.words) << l.name;
    EXPECT_EQ(v->SignWord(), l.sign) << l.name;
    // The sign has to come from the sign word and not from the top bit of the used words: 2^32 - 1
    // and -1 both have the single word FFFFFFFF and differ only in their sign.
    EXPECT_EQ(v->IsNegative(), l.sign != 0) << l.name;
    EXPECT_CANONICAL(*v);
  }
  // A newly created value has no words at all, unlike the canonical zero with one. Other
  // operations must still accept it as zero: the edge table expects BitCount 0, and the division
  // test expects it to be refused as a divisor.
  EXPECT_EQ(TBigInteger::Create()->DataLength(), 0);
}

// Each byte holds two digits, the high nibble first. The precision is given separately from the
// bytes, so a row can supply more than it declares. The bytes must fit in Fraction; the longest
// row passes 32 bytes for 64 digits.
TBcd MakeBcd(uint8_t precision, std::vector<uint8_t> digitBytes) {
  TBcd b;
  b.Precision = precision;
  b.SignSpecialPlaces = 0x82;  // sign and places are the caller's business
  for (size_t i = 0; i < digitBytes.size(); ++i) b.Fraction[i] = digitBytes[i];
  return b;
}

TEST(BigIntegerBcd, PackedDecimals) {
  struct Case {
    const char* name;
    TBcd bcd;
    const char* expected;
  };
  // Only the nibbles within the precision count. With precision 3, the F in 12 3F is the fourth
  // nibble and is ignored, while the A in 1A with precision 2 is a digit and raises an error. The
  // 19-digit row likewise ends in 95 and uses only the 9. A precision of 64 is accepted and 65 is
  // refused.
  const Case cases[] = {
      {"P=3, 12 30", MakeBcd(3, {0x12, 0x30}), "123"},
      {"P=3, low nibble of the last byte ignored", MakeBcd(3, {0x12, 0x3F}), "123"},
      {"P=0", MakeBcd(0, {0x12}), "0"},
      {"P=1", MakeBcd(1, {0x70}), "7"},
      {"38 nines", MakeBcd(38, std::vector<uint8_t>(19, 0x99)), "99999999999999999999999999999999999999"},
      {"19 digits over a group boundary", MakeBcd(19, {0x12, 0x34, 0x56, 0x78, 0x90, 0x12, 0x34, 0x56, 0x78, 0x95}),
       "1234567890123456789"},
      {"64 nines", MakeBcd(64, std::vector<uint8_t>(32, 0x99)),
       "9999999999999999999999999999999999999999999999999999999999999999"},
      {"leading zeros", MakeBcd(6, {0x00, 0x00, 0x42}), "42"},
      {"digit nibble A", MakeBcd(2, {0x1A}), "EKqError 2"},
      {"P=65", MakeBcd(65, {}), "EKqError 2"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Outcome([&] { return Dec(TBigInteger::CreateFromBCD(c.bcd)); }), c.expected) << c.name;

  // The TDS encoder writes the little-endian bytes of the value.
  const Value v = TBigInteger::CreateFromBCD(MakeBcd(38, std::vector<uint8_t>(19, 0x99)));
  // The start can be checked by hand. 10^38 is 5^38 * 2^38, so taking 1 away leaves the low 38
  // bits all set: four ff bytes and six more bits, 3f. Bit 38 is clear because 5^38 - 1 is even.
  EXPECT_EQ(ToHex(v->GetBytesLE()), "ffffffff3f228a097ac4865aa84c3b4b");
}

TEST(BigIntegerDivision, ZeroDivisorRaisesAndLeavesOperands) {
  const Value a = Big("-123456789012345678901234567890");
  const Value zero = I(0);
  const Value empty = TBigInteger::Create();
  // The ModPow entry uses absolute values because a negative base or exponent is an error of its
  // own, EKqError 154, and could hide the one tested here.
  const std::vector<std::function<void()>> ops = {
      [&] { a->Divide(*zero); },          [&] { a->Modulo(*zero); },
      [&] { a->Divide(*empty); },         [&] { a->ModuloInt(0); },
      [&] { a->Abs()->ModPow(*a->Abs(), *zero); },
  };
  for (size_t i = 0; i < ops.size(); ++i) {
    try {
      ops[i]();
      ADD_FAILURE() << "no exception, op " << i;
    } catch (const Exception& e) {
      // The class name is compared exactly, so a class derived from EDivByZero would not pass
      // either.
      EXPECT_STREQ(e.ClassName().c_str(), "EDivByZero") << i;
      // A handler for EKqError must not catch a division by zero; callers that expect both errors
      // need two handlers, as Outcome has.
      EXPECT_FALSE(e.InheritsFrom(EKqError::StaticClassInfo())) << i;
    }
  }
  // All the operations share this one dividend, so a single check after the loop shows that none
  // of them changed it before raising.
  EXPECT_EQ(a->ToString(), "-123456789012345678901234567890");
  EXPECT_CANONICAL(*a);
  EXPECT_TRUE(zero->IsZero());
}

TEST(BigIntegerDivision, NamedDivisionHoldersUseAbsoluteValues) {
  auto q = TBigInteger::Create();
  auto r = TBigInteger::Create();
  // Both signs are dropped: 100 = 14 * 7 + 2 gives 14 and 2, whereas Modulo(-100, 7) would give 5.
  // The caller supplies the two result objects, and the next call overwrites them.
  TBigInteger::DivideSingleWord(*I(-100), *I(7), *q, *r);
  EXPECT_EQ(q->ToString() + " " + r->ToString(), "14 2");
  const Value big = Big("123456789012345678901234567890123");
  const Value div = Big("-98765432109876543210");
  TBigInteger::DivideMultiWord(*big, *div, *q, *r);
  // No quotient is written out here. The identity |big| = q * |div| + r, together with a
  // non-negative r below |div|, has exactly one solution, so the identity and the bound on r
  // determine both results.
  EXPECT_TRUE(q->Multiply(*div->Abs())->Add(*r)->IsEqual(*big));
  EXPECT_TRUE(r->LessThan(*div->Abs()));
  EXPECT_THROW(TBigInteger::DivideMultiWord(*big, *I(0), *q, *r), EDivByZero);
}

TEST(BigIntegerBarrett, CacheLifecycle) {
  const Value m = Big("FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1", 16);
  EXPECT_FALSE(m->Prepared());
  const Value x = Big("123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", 16);
  // The expected value comes from a plain product and Modulo, so it does not rest on the cached
  // constants being tested.
  const Value expected = x->Multiply(*x)->Modulo(*m);
  EXPECT_TRUE(x->ModPow(*I(2), *m)->IsEqual(*expected));
  // The exponentiation stores its constants in the modulus it is given. The modulus keeps its
  // number, but the object does change, which matters to code that shares one modulus. The MulMod
  // below relies on this and makes no PrepareBarrett call of its own.
  EXPECT_TRUE(m->Prepared());  // ModPow prepared it
  EXPECT_TRUE(x->MulMod(*x, *m)->IsEqual(*expected));
  m->ClearBarrett();
  EXPECT_FALSE(m->Prepared());
  EXPECT_THROW(x->MulMod(*x, *m), EKqError);
  // An in-place change drops the cache: the next reduction uses the new value.
  m->PrepareBarrett();
  // The modulus has 192 bits in six words, and bit 200 lies in word 6, so it grows to seven words.
  // Constants made for the old value would have both the wrong length and the wrong contents.
  m->SetBit(200);
  EXPECT_FALSE(m->Prepared());
  m->PrepareBarrett();
  EXPECT_TRUE(x->MulMod(*x, *m)->IsEqual(*x->Multiply(*x)->Modulo(*m)));
  // The Montgomery constants go with the Barrett values: ModPow follows a
  // longer odd modulus, then the same one made even.
  const Value cube = x->Multiply(*x)->Multiply(*x);
  EXPECT_TRUE(x->ModPow(*I(3), *m)->IsEqual(*cube->Modulo(*m)));
  // The modulus is odd, so this flips its lowest bit and makes it even. Montgomery reduction needs
  // an odd modulus, so the next ModPow must neither use the old constants nor take the same path.
  m->XorInPlace(*I(1));
  EXPECT_FALSE(m->Prepared());
  EXPECT_TRUE(x->ModPow(*I(3), *m)->IsEqual(*cube->Modulo(*m)));
}

TEST(BigIntegerAssign, CopiesValuesAndRefusesOtherClasses) {
  auto target = I(7);
  // Preparing the target first gives it constants for 7. The assignment must drop them, or a later
  // reduction would mix them with the new value.
  target->PrepareBarrett();
  const Value source = Big("-98765432109876543210");
  target->Assign(source.get());
  EXPECT_TRUE(target->IsEqual(*source));
  EXPECT_FALSE(target->Prepared());
  EXPECT_CANONICAL(*target);
  TStringList other;
  EXPECT_THROW(target->Assign(&other), Exception);
  EXPECT_THROW(target->Assign(nullptr), Exception);
  // Both refused assignments must leave the target as it was, so it still holds the value copied
  // earlier.
  EXPECT_TRUE(target->IsEqual(*source));
}

TEST(BigIntegerInPlace, XorSetZeroAndNormalize) {
  auto v = Big("F0F0F0F0F0F0F0F0F0", 16);
  // XOR with an equal value clears every word, and the result must then be cut back to the
  // one-word zero.
  v->XorInPlace(*Big("F0F0F0F0F0F0F0F0F0", 16));
  EXPECT_TRUE(v->IsZero());
  EXPECT_CANONICAL(*v);
  v->XorInPlace(*Big("1000000000000000000000001", 16));  // grows to the other's length
  EXPECT_EQ(Hex(*v), "1000000000000000000000001");
  v->SetZero();
  EXPECT_TRUE(v->IsZero());
  // Zero keeps one word here, unlike a value fresh from Create, which has none.
  EXPECT_EQ(v->DataLength(), 1);
  EXPECT_CANONICAL(*v);
}

TEST(BigIntegerWordBuffer, ShrinkAndRegrowGiveZeroWords) {
  TZeroingWordBuffer b(4);
  // A nonzero pattern makes any word left over from before the shrink visible in the checks below.
  for (size_t i = 0; i < 4; ++i) b[i] = 0xA5A5A5A5u;
  b.Resize(1);
  b.Resize(4);  // within the room: the dropped words came back as zeros
  EXPECT_EQ(b[0], 0xA5A5A5A5u);
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(b[i], 0u);
  b.Resize(1000);  // regrowth keeps the words, new ones are zero
  EXPECT_EQ(b[0], 0xA5A5A5A5u);
  // A fatal check stops at the first wrong word and so avoids up to 999 reports of the same
  // failure.
  for (size_t i = 1; i < 1000; ++i) ASSERT_EQ(b[i], 0u);
}

TEST(BigIntegerHexText, ParsesPrimeTextsWithBreaks) {
  // Blanks and line breaks inside the number are skipped and both letter cases are read. The
  // general parser is stricter: the edge table expects an error for '1 2'.
  const Value v = BigIntegerFromHexText("FFFFFFFF FFFFFFFF C90FDAA2\n  2168C234 c4c6628b\r\n");
  EXPECT_TRUE(v->IsEqual(*Big("FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B", 16)));
  EXPECT_THROW(BigIntegerFromHexText("FFFF-0001"), EKqError);
  // A minus sign is refused here at the start as well as in the middle, although Big accepts a
  // negative hexadecimal text such as -0ff.
  EXPECT_THROW(BigIntegerFromHexText("-1"), EKqError);
  // Text without a single digit is an error and does not become zero, so an empty constant cannot
  // pass for a number.
  EXPECT_THROW(BigIntegerFromHexText(" \n"), EKqError);
}

}  // namespace
}  // namespace tavrin::testing
