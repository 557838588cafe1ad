// Tests of the shared function library: decimal helpers, text, hex and GUID
// text, the class test, variant arrays and the main-thread routines.
#include "base/cr_functions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/rtl_sysutils.h"

namespace tavrin {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Decimals. Values are built digit by digit so the tests do not depend on the
// text parser: "12345" with 3 places is 12.345.

TBcd MakeBcd(const std::string& digits, int places, bool negative = false) {
  TBcd b;
  b.Precision = static_cast<uint8_t>(digits.size());
  // Sign and places share one byte: 0x80 is the sign bit and the low bits hold the places. The
  // digits "15" with 1 place and a minus sign give 0x81, which is -1.5.
  b.SignSpecialPlaces = static_cast<uint8_t>((negative ? 0x80 : 0) | places);
  for (size_t i = 0; i < digits.size(); ++i)
    b.SetDigit(static_cast<int>(i), static_cast<uint8_t>(digits[i] - '0'));
  return b;
}

// The held digits with a "." before the places and "-" for the sign.
std::string BcdText(const TBcd& b) {
  std::string s = b.Negative() ? "-" : "";
  for (int i = 0; i < b.Precision; ++i) {
    // The point goes before index Precision - Places: "12345" with 3 places gets it before index
    // 2. With 0 places that index is never reached and no point is written; with places equal to
    // the precision the text starts with it.
    if (i == b.Precision - b.Places()) s += '.';
    s += static_cast<char>('0' + b.Digit(i));
  }
  return s;
}

TEST(CrFunctionsBcd, PrecisionScaleAndIntegerTest) {
  // Precision and scale are counted after padding zeros are ignored. 12.340 has precision 4 and
  // scale 2; .0012 has precision 2 but scale 4, so the scale can exceed the precision.
  struct Case {
    const char* digits;
    int places;
    int precision, scale;
    bool integer;
  } cases[] = {
      {"1000", 0, 1, 0, true},    // trailing integer zeros do not count
      {"1050", 2, 3, 1, false},   // 10.50
      {"000", 2, 0, 0, true},     // 0.00
      {"55", 1, 2, 1, false},     // 5.5
      {"12340", 3, 4, 2, false},  // 12.340
      {"12300", 2, 3, 0, true},   // 123.00
      {"0012", 4, 2, 4, false},   // .0012
      {"", 0, 0, 0, true},        // precision 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.digits) + " places " + std::to_string(c.places));
    const TBcd b = MakeBcd(c.digits, c.places);
    EXPECT_EQ(BcdPrecision(b), c.precision);
    EXPECT_EQ(BcdScale(b), c.scale);
    EXPECT_EQ(IsBcdInteger(b), c.integer);
  }
  // Places beyond the precision: no scale.
  TBcd odd = MakeBcd("12", 0);
  // Five places on two digits contradict each other, and the field is set directly to get that
  // state. The scale must then be 0 and not a count taken from digits that do not exist.
  odd.SignSpecialPlaces = 5;
  EXPECT_EQ(BcdScale(odd), 0);
}

TEST(CrFunctionsBcd, NormalizeMovesDigitsAroundTheDecimalPoint) {
  // The target shape fixes both sides of the point: precision - toPlaces integer digits and
  // toPlaces decimals. The result is exact only if no nonzero digit falls outside. For 12.345 into
  // 4 and 2 there is room for 12 and 34, so the 5 is lost and the call returns false, although dst
  // is still filled in.
  struct Case {
    const char* digits;
    int places;
    bool negative;
    int precision, toPlaces;
    const char* expected;
    bool exact;
  } cases[] = {
      {"12345", 3, false, 4, 2, "12.34", false},    // decimal 5 cut, not rounded
      {"15", 1, false, 4, 3, "1.500", true},        // decimals padded
      {"123", 0, false, 2, 0, "23", false},         // integer digit 1 lost
      {"00023", 0, false, 2, 0, "23", true},        // only zeros dropped
      {"12340", 3, true, 6, 2, "-0012.34", true},   // sign kept, trailing 0 dropped
      {"5", 0, false, 10, 4, "000005.0000", true},  // widened
      {"1999", 3, true, 3, 0, "-001", false},       // -1.999 -> -1 (cut)
      {"0001", 4, true, 2, 2, ".00", false},        // -0.0001 -> 0.00 carries no sign
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.digits) + " -> " + c.expected);
    const TBcd src = MakeBcd(c.digits, c.places, c.negative);
    TBcd dst;
    // Starting from all ones exposes any digit, sign or flag bit that NormalizeBcd forgets to
    // write.
    std::memset(&dst, 0xFF, sizeof dst);
    EXPECT_EQ(NormalizeBcd(src, dst, c.precision, c.toPlaces), c.exact);
    EXPECT_EQ(BcdText(dst), c.expected);
    EXPECT_EQ(dst.Precision, c.precision);
    EXPECT_EQ(dst.Places(), c.toPlaces);
    EXPECT_EQ(dst.SignSpecialPlaces & 0x40, 0);
    // The digits behind the precision must be cleared too, up to the full 64 that the record
    // holds.
    for (int i = c.precision; i < 64; ++i) ASSERT_EQ(dst.Digit(i), 0) << "digit " << i;
  }
}

TEST(CrFunctionsBcd, NormalizeRefusesImpossibleShapesAndLeavesDestUntouched) {
  const TBcd src = MakeBcd("12345", 3);
  const TBcd marker = MakeBcd("777", 1);
  // The refused shapes are more than 64 digits, no digits at all, more places than digits, and
  // negative places.
  for (auto [precision, places] : {std::pair{65, 0}, std::pair{0, 0}, std::pair{4, 5}, std::pair{4, -1}}) {
    TBcd dst = marker;
    EXPECT_FALSE(NormalizeBcd(src, dst, precision, places)) << precision << "," << places;
    // The whole record is compared, so a refused call may not change even a digit beyond the
    // precision.
    EXPECT_EQ(std::memcmp(&dst, &marker, sizeof dst), 0);
  }
  // 64 digits is the widest shape.
  TBcd dst;
  // 64 digits with 62 places leave two for the integer part, just enough for 12. The padding zeros
  // do not count, so precision and scale stay 5 and 3.
  EXPECT_TRUE(NormalizeBcd(src, dst, 64, 62));
  EXPECT_EQ(BcdPrecision(dst), 5);
  EXPECT_EQ(BcdScale(dst), 3);
}

TEST(CrFunctionsBcd, VarToBcdByKind) {
  struct Case {
    // The type of each constructor argument picks the kind under test. A currency value is an
    // integer in units of 1/10000, so -15000 means -1.5, and the largest one has 19 digits that
    // would not survive a detour through a double. UINT64_MAX shows that the unsigned 64-bit kind
    // is not read as signed.
    Variant value;
    const char* expected;  // BcdToStr of the result
  } cases[] = {
      {Variant(int16_t{-5}), "-5"},
      {Variant(int32_t{INT32_MIN}), "-2147483648"},
      {Variant(int8_t{-128}), "-128"},
      {Variant(uint8_t{200}), "200"},
      {Variant(uint16_t{65535}), "65535"},
      {Variant(uint32_t{4294967295u}), "4294967295"},
      {Variant(static_cast<long long>(INT64_MIN)), "-9223372036854775808"},
      {Variant(static_cast<unsigned long long>(UINT64_MAX)), "18446744073709551615"},
      {Variant(1.5), "1.5"},
      {Variant(0.25f), "0.25"},
      // Currency is exact, beyond the 15 digits of a double.
      {Variant::FromCurrency(INT64_MAX), "922337203685477.5807"},
      {Variant::FromCurrency(-15000), "-1.5"},
      {Variant(std::string("12.345")), "12.345"},
      {Variant(WideString(u"-0.5")), "-0.5"},
      {Variant::FromUString(u"7"), "7"},
      {Variant(MakeBcd("12345", 3)), "12.345"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(BcdToStr(VarToBcd(c.value)), c.expected);
  }
}

TEST(CrFunctionsBcd, VarToBcdRefusesOtherKinds) {
  // Booleans and dates are refused although they hold something like a number, and so are the
  // empty and null values: none of them turns into 0.
  for (const Variant& v :
       {Variant(), Variant::Null(), Variant(true), Variant::FromDate(1.0), Variant::FromBytes({1, 2})}) {
    try {
      VarToBcd(v);
      ADD_FAILURE() << "no exception for kind " << v.VarType();
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "Cannot convert type");
    }
  }
  // A string is an accepted kind, so here the refusal comes from parsing its text, with the same
  // exception class.
  EXPECT_THROW(VarToBcd(Variant(std::string("twelve"))), EConvertError);
}

TEST(CrFunctionsNumbers, GreatestFactorNotAbove) {
  struct Case {
    // The result is built by multiplying small prime factors, larger ones first, and leaving out a
    // factor that would pass the limit. For 24 and 12 it takes 3, then 6, then 12, and stops since
    // 24 is too big. Values below 1 give 1, so a caller can divide by the result.
    int32_t value, limit, expected;
  } cases[] = {
      {100, 30, 25},  // 5, 25; 2 would give 50
      {84, 12, 7},    // 7; 21 and 14 are too big
      {24, 12, 12},   // 3, 6, then 12 equals the limit
      {1000, 1000, 1000},
      {13, 10, 1},  // no small factor
      {1, 10, 1},
      {0, 10, 1},
      {-12, 10, 1},
      {64, 10, 8},
      {1 << 30, INT32_MAX, 1 << 30},
      {2 * 1000000007, 2000000000, 2},  // 2 * large prime: products never overflow
  };
  for (const Case& c : cases)
    EXPECT_EQ(GreatestFactorNotAbove(c.value, c.limit), c.expected) << c.value << ", " << c.limit;
}

TEST(CrFunctionsNumbers, Power10) {
  // Powers of ten up to 10^22 are exact in a double, so repeated multiplication makes no rounding
  // error here and an exact comparison is right.
  for (uint32_t n = 0; n <= 18; ++n) {
    double expect = 1;
    for (uint32_t i = 0; i < n; ++i) expect *= 10;
    EXPECT_EQ(Power10(n), expect) << n;
  }
  EXPECT_DOUBLE_EQ(Power10(22), 1e22);
}

// ---------------------------------------------------------------------------
// Text.

TEST(CrFunctionsText, LeftStrPosExFill) {
  EXPECT_EQ(LeftStr("abcdef", 3), "abc");
  EXPECT_EQ(LeftStr("ab", 5), "ab");
  EXPECT_EQ(LeftStr("ab", 0), "");
  EXPECT_EQ(LeftStr("ab", -1), "");

  // Positions count from 1, and the search starts at the offset: from 3 the next b in abcabc is at
  // 5. A result of 0 means not found, and it is also the answer for an empty search text and for
  // an offset below 1.
  struct Case {
    const char* sub;
    const char* s;
    int offset, expected;
  } cases[] = {
      {"b", "abcabc", 1, 2}, {"b", "abcabc", 3, 5}, {"b", "abcabc", 6, 0},
      {"", "abc", 1, 0},     {"c", "abc", 3, 3},    {"c", "abc", 4, 0},
      {"a", "abc", 0, 0},    {"a", "abc", -5, 0},   {"abcd", "abc", 1, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PosEx(c.sub, c.s, c.offset), c.expected) << c.sub << " in " << c.s << " @" << c.offset;

  EXPECT_EQ(FillString('x', 3), "xxx");
  EXPECT_EQ(FillString('x', 0), "");
  EXPECT_EQ(FillString('x', -2), "");
  EXPECT_EQ(FillWideString(u'\u00e9', 2), u"\u00e9\u00e9");

  TSysCharSet set;
  set.set(';');
  // 0xFF is the highest member. It would be missed if the character were treated as a signed char
  // and became -1.
  set.set(0xFF);
  EXPECT_TRUE(IsCharInSet(';', set));
  EXPECT_TRUE(IsCharInSet(0xFF, set));
  EXPECT_FALSE(IsCharInSet(',', set));
}

TEST(CrFunctionsText, UnquoteStr) {
  // The text between the opening quote and the closing one is returned, a doubled quote inside
  // stands for one, and what follows the closing quote is dropped. Text without an opening quote
  // or without a closing one comes back as it is, quotes included, except for a lone quote, which
  // gives an empty string.
  struct Case {
    const char* s;
    const char* expected;
  } cases[] = {
      {"'abc'", "abc"}, {"'a''b'", "a'b"}, {"'ab'cd", "ab"}, {"abc", "abc"},
      {"'abc", "'abc"}, {"abc'", "abc'"},  {"''", ""},       {"", ""},
      {"'", ""},        {"''x", "''x"},    {"'x'''", "x'"},  {"'it''s' y", "it's"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnquoteStr(c.s, '\''), c.expected) << c.s;
  EXPECT_EQ(UnquoteStr("\"a\"", '"'), "a");
}

TEST(CrFunctionsText, SplitRoutines) {
  EXPECT_EQ(SplitString("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(SplitString("", ","), std::vector<std::string>{});
  // Each character of the second argument separates on its own here, unlike SplitFirst below,
  // which looks for its separator as a whole.
  EXPECT_EQ(SplitString("a;b,c", ",;"), (std::vector<std::string>{"a", "b", "c"}));
  // One separator makes two empty parts, whereas an empty text makes no parts at all.
  EXPECT_EQ(SplitString(",", ","), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(SplitString("abc", ""), std::vector<std::string>{"abc"});

  std::string s = "a b c";
  // SplitFirst changes its argument: the returned part and the separator are both removed from s,
  // so repeated calls walk through the text.
  EXPECT_EQ(SplitFirst(s, " "), "a");
  EXPECT_EQ(s, "b c");
  s = "key::value::x";
  EXPECT_EQ(SplitFirst(s, "::"), "key");
  EXPECT_EQ(s, "value::x");
  s = "none";
  EXPECT_EQ(SplitFirst(s, ","), "none");
  EXPECT_EQ(s, "");
  s = "abc";
  // With an empty separator, just as with one that does not occur, the whole text is returned and
  // s becomes empty, so a loop over s ends.
  EXPECT_EQ(SplitFirst(s, ""), "abc");
  EXPECT_EQ(s, "");

  EXPECT_EQ(TextBefore("name=value", "="), "name");
  EXPECT_EQ(TextBefore("name", "="), "name");
  EXPECT_EQ(TextBefore("=x", "="), "");
}

TEST(CrFunctionsText, CharAtAndNextIndexCheckTheRange) {
  int len = 0;
  // The index counts bytes from 1, so position 2 is the lead byte of the two-byte character and
  // the length is 1, not 2.
  EXPECT_EQ(GetCharAt("a\xC3\xA9", 2, len), 0xC3);
  EXPECT_EQ(len, 1);
  for (int index : {0, 4, -1}) {
    try {
      GetCharAt("abc", index, len);
      ADD_FAILURE() << index;
    } catch (const EArgumentOutOfRangeException& e) {
      // The upper bound in the message is the length of the text, 3 here, and the refused index is
      // shown as given.
      EXPECT_EQ(e.Message(), Format("String index out of range (%d).  Must be >= 1 and <= 3", index));
      EXPECT_TRUE(e.InheritsFrom(EArgumentException::StaticClassInfo()));
    }
  }
  EXPECT_THROW(GetCharAt("", 1, len), EArgumentOutOfRangeException);

  EXPECT_EQ(NextCharIndex("abc", 1), 2);
  // From the last position the result is one past the end. That value ends a loop but is not
  // accepted as input, as the check with 4 shows.
  EXPECT_EQ(NextCharIndex("abc", 3), 4);
  EXPECT_THROW(NextCharIndex("abc", 0), EAssertionFailed);
  EXPECT_THROW(NextCharIndex("abc", 4), EAssertionFailed);
}

TEST(CrFunctionsText, Utf8IncompleteTailLength) {
  struct Case {
    // The expected number is how many bytes at the end belong to a sequence that is not complete
    // yet. E2 announces three bytes, so E2 82 gives 2 and E2 82 AC gives 0. Only the last six
    // bytes are searched for a lead, and continuation bytes without one give 0.
    std::vector<uint8_t> bytes;
    int expected;
  } cases[] = {
      {{}, 0},
      {{'a'}, 0},
      {{'a', 0xC3}, 1},        // 2-byte lead alone
      {{'a', 0xC3, 0xA9}, 0},  // whole é
      {{0xE2, 0x82}, 2},       // € cut after 2 of 3
      {{0xE2, 0x82, 0xAC}, 0},
      {{0xF0, 0x9F, 0x98}, 3},  // 4-byte sequence cut
      {{0xF0, 0x9F, 0x98, 0x80}, 0},
      {{0xF8, 0x80, 0x80, 0x80}, 4},                    // 5-byte lead announces 5
      {{0xFC, 0x80, 0x80, 0x80, 0x80}, 5},              // 6-byte lead
      {{'a', 0x80, 0x80}, 0},                           // continuations without a lead
      {{0xC3, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 0},  // lead beyond the six bytes looked at
      {{'x', 0xE2}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(BytesToHex(c.bytes));
    // For the empty case data() may be null, so the routine must not read anything when the length
    // is 0.
    EXPECT_EQ(Utf8IncompleteTailLength(c.bytes.data(), static_cast<int>(c.bytes.size())), c.expected);
  }
}

// ---------------------------------------------------------------------------
// Hexadecimal and GUID text.

TEST(CrFunctionsHex, BytesToHexForms) {
  EXPECT_EQ(BytesToHex(TBytes{0x00, 0x0A, 0xAB, 0xFF}), "000aabff");
  EXPECT_EQ(BytesToHex(TBytes{}), "");
  TBytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  const std::string hex = BytesToHex(all);
  // This has to stop the test on a wrong size, because substr(506) below throws if the text is
  // shorter than that.
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 6), "000102");
  EXPECT_EQ(hex.substr(506), "fdfeff");
  EXPECT_EQ(HexToBytes(hex), all);

  // Only the first character of the separator is used, and it stands between bytes, never after
  // the last.
  EXPECT_EQ(BytesToHexSep(TBytes{0x01, 0xAB}, ":-"), "01:ab");
  EXPECT_EQ(BytesToHexSep(TBytes{0x7F}, " "), "7f");
  EXPECT_EQ(BytesToHexSep(TBytes{}, ":"), "");
  try {
    BytesToHexSep(TBytes{1}, "");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Invalid input arguments");
  }
}

TEST(CrFunctionsHex, HexToBytes) {
  // The result has half the text length, rounded up, whatever the text contains. A pair with a
  // character outside the accepted range ends the conversion and the remaining bytes stay 0: in
  // "12/345" the pair 12 is converted, "/3" ends it, and two zero bytes follow.
  struct Case {
    const char* text;
    TBytes expected;
  } cases[] = {
      {"0a1", {0x00, 0xA1}},   // odd: the first digit alone
      {"0a1g", {0x0A, 0x00}},  // g lies above f: the pair 1g ends it
      {"0G", {0x00}},          // G is in the range and counts as 0
      {"", {}},
      {"DEADbeef", {0xDE, 0xAD, 0xBE, 0xEF}},
      {"f", {0x0F}},
      {"x12", {0x00, 0x12}},           // odd lead that is no digit gives 0
      {"12 34", {0x01, 0x00, 0x00}},   // odd: 1 alone, then "2 " ends it
      {"12/345", {0x12, 0x00, 0x00}},  // "/" lies below "0"
  };
  for (const Case& c : cases) EXPECT_EQ(HexToBytes(c.text), c.expected) << c.text;
}

TEST(CrFunctionsGuid, TextFormsAndBytes) {
  uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i == 15 ? 0xEF : i);
  // The record's fields are little-endian in memory (as Python's
  // uuid.UUID(bytes_le=...) reads them).
  const TGUID g = TGUID::FromBytes(bytes);
  EXPECT_EQ(g.D1, 0x03020100u);
  // The first three fields appear with their bytes reversed, so 00 01 02 03 prints as 03020100,
  // while the last eight bytes keep their order in memory.
  EXPECT_EQ(GUIDToStr(g, false), "03020100-0504-0706-0809-0A0B0C0D0EEF");
  EXPECT_EQ(GUIDToStr(g, true), "{03020100-0504-0706-0809-0A0B0C0D0EEF}");
  EXPECT_EQ(GUIDToString(g), "{03020100-0504-0706-0809-0A0B0C0D0EEF}");
  uint8_t back[16];
  g.ToBytes(back);
  EXPECT_EQ(std::memcmp(back, bytes, 16), 0);

  TGUID parsed;
  ASSERT_TRUE(TryStrToGUID("{03020100-0504-0706-0809-0a0b0c0d0eef}", parsed));
  EXPECT_EQ(parsed, g);
  // The round trip needs the form with braces, because the parser refuses text without them.
  EXPECT_EQ(StringToGUID(GUIDToStr(g, true)), g);
}

TEST(CrFunctionsGuid, TryStrToGUIDRefusesWithoutRaising) {
  // A value with no zero field, so that a parse that clears or partly fills the output before it
  // fails is noticed.
  const TGUID marker = StringToGUID("{11111111-2222-3333-4444-555555555555}");
  for (const char* bad : {
           "",
           "03020100-0504-0706-0809-0A0B0C0D0E0F",     // no braces
           "{03020100-0504-0706-0809-0A0B0C0D0E0F",    // 37 characters
           "{03020100-0504-0706-0809-0A0B0C0D0E0FF}",  // 39 characters
           "{03020100-0504-0706-0809-0A0B0C0D0E0G}",   // not a digit
           "{0302010-00504-0706-0809-0A0B0C0D0E0F}",   // dash misplaced
           "(03020100-0504-0706-0809-0A0B0C0D0E0F)",
           "{03020100 0504 0706 0809 0A0B0C0D0E0F}",
       }) {
    // g is set anew for each text, so one failing case cannot affect the next.
    TGUID g = marker;
    EXPECT_FALSE(TryStrToGUID(bad, g)) << bad;
    EXPECT_EQ(g, marker);
  }
  try {
    StringToGUID("{x}");
    ADD_FAILURE();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "'{x}' is not a valid GUID value");
  }
}

// ---------------------------------------------------------------------------
// Class test and exceptions.

class TAnimal : public TObject {
 public:
  TAVRIN_CLASS(TAnimal, TObject)
};
class TDog : public TAnimal {
 public:
  TAVRIN_CLASS(TDog, TAnimal)
};

TEST(CrFunctionsClassTest, ComparesByNameAlongTheParentChain) {
  // A class description from another copy of the library: same name,
  // another identity.
  static const TClassInfo otherAnimal{"TAnimal", &TObject::StaticClassInfo()};
  TDog dog;
  TAnimal animal;
  // A typed null pointer is of no class at all, so each of the tests below must answer false for
  // it, even when asked for TObject.
  const TObject* none = nullptr;

  EXPECT_TRUE(IsClass(&dog, TAnimal::StaticClassInfo()));
  EXPECT_TRUE(IsClass(&dog, TObject::StaticClassInfo()));
  EXPECT_TRUE(IsClass(&dog, otherAnimal));  // the hook compares names
  EXPECT_FALSE(IsClass(&animal, TDog::StaticClassInfo()));
  EXPECT_FALSE(IsClass(none, TObject::StaticClassInfo()));

  EXPECT_TRUE(IsClassByName(&dog, otherAnimal));
  // IsClassByType compares the class descriptions themselves and not their names, so a second
  // description called TAnimal does not match, while the name test above accepts it.
  EXPECT_FALSE(IsClassByType(&dog, otherAnimal));
  EXPECT_TRUE(IsClassByType(&dog, TAnimal::StaticClassInfo()));
  EXPECT_FALSE(IsClassByType(none, TObject::StaticClassInfo()));

  EXPECT_TRUE(InheritsFromName(&dog, "TAnimal"));
  EXPECT_FALSE(InheritsFromName(&dog, "tanimal"));  // exact case
  EXPECT_FALSE(InheritsFromName(none, "TObject"));
}

TEST(CrFunctionsClassTest, ArgumentExceptionsAndTheirChain) {
  const EArgumentOutOfRangeException e(Format("bad %d", 7));
  EXPECT_EQ(e.Message(), "bad 7");
  EXPECT_EQ(e.ClassName(), "EArgumentOutOfRangeException");
  EXPECT_TRUE(IsClass(&e, EArgumentException::StaticClassInfo()));
  EXPECT_TRUE(IsClass(&e, Exception::StaticClassInfo()));
  EXPECT_TRUE(IsClassByType(&e, EArgumentException::StaticClassInfo()));
  EXPECT_TRUE(InheritsFromName(&e, "Exception"));
  const EArgumentException base("x");
  EXPECT_FALSE(IsClass(&base, EArgumentOutOfRangeException::StaticClassInfo()));
  // The cast gives the null a type, so that the form for exceptions is the one called.
  EXPECT_FALSE(IsClass(static_cast<const Exception*>(nullptr), Exception::StaticClassInfo()));
}

// ---------------------------------------------------------------------------
// Variant arrays.

TEST(CrFunctionsVariants, VarArrayCreateIntFromBounds) {
  // The bounds are a low and a high index, both included: {0, 3} makes four elements, set to 0,
  // and {-2, 2} below makes five.
  Variant bytes = VarArrayCreateInt({0, 3}, varByte);
  EXPECT_TRUE(VarIsArrayOfBytes(bytes));
  EXPECT_EQ(bytes.ArrayLowBound(), 0);
  EXPECT_EQ(bytes.ArrayHighBound(), 3);
  EXPECT_EQ(bytes.Bytes(), (TBytes{0, 0, 0, 0}));

  Variant vars = VarArrayCreateInt({-2, 2}, varVariant);
  EXPECT_EQ(VarArrayDimCount(vars), 1);
  EXPECT_EQ(vars.ArrayCount(), 5);
  EXPECT_EQ(vars.ArrayLowBound(), -2);

  // Just one pair of bounds is accepted. No bounds, half a pair and two pairs must all raise.
  for (const std::vector<int32_t>& bounds :
       {std::vector<int32_t>{}, std::vector<int32_t>{0}, std::vector<int32_t>{0, 1, 0, 1}})
    EXPECT_THROW(VarArrayCreateInt(bounds, varByte), EVariantError) << bounds.size();
}

// ---------------------------------------------------------------------------
// Threads.

class TCounter {
 public:
  void Run() {
    // The thread id is stored before the count goes up, so whoever sees the new count also sees
    // the id that belongs to it.
    ranOn = std::this_thread::get_id();
    ++runs;
  }
  void Fail() { throw EArgumentException("from the main thread"); }
  std::atomic<std::thread::id> ranOn{};
  std::atomic<int> runs{0};
};

TEST(CrFunctionsThreads, EventsAndThreadIdentity) {
  // The argument is the initial state of the event.
  auto on = CreateEvent(true);
  auto off = CreateEvent(false);
  EXPECT_TRUE(on->IsSet());
  EXPECT_FALSE(off->IsSet());
  EXPECT_EQ(on->WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(on->WaitFor(0), TWaitResult::wrSignaled);  // manual reset: stays set
  EXPECT_EQ(off->WaitFor(1), TWaitResult::wrTimeout);

  ASSERT_TRUE(IsMainThread());  // gtest runs tests on the loading thread
  EXPECT_TRUE(IsCurrentThread(std::this_thread::get_id()));
  // Each flag starts with the opposite of what is expected, so the test also fails if the worker
  // never sets it.
  bool workerMain = true, workerSelf = false, workerSeesMain = true;
  // The id has to be taken here: inside the lambda the same call would return the id of the
  // worker.
  const std::thread::id mainId = std::this_thread::get_id();
  std::thread t([&] {
    workerMain = IsMainThread();
    workerSelf = IsCurrentThread(std::this_thread::get_id());
    workerSeesMain = IsCurrentThread(mainId);
  });
  // The flags are plain bools, and joining first is what makes it legal to read them here without
  // a data race.
  t.join();
  EXPECT_FALSE(workerMain);
  EXPECT_TRUE(workerSelf);
  EXPECT_FALSE(workerSeesMain);
}

TEST(CrFunctionsThreads, SynchronizeMethodRunsOnTheMainThread) {
  TCounter counter;
  const TThreadMethod run = TThreadMethod::Bind<&TCounter::Run>(&counter);

  // On the main thread: at once.
  SynchronizeMethod(run);
  EXPECT_EQ(counter.runs, 1);
  EXPECT_EQ(counter.ranOn.load(), std::this_thread::get_id());

  // From a worker: waits until the main thread pumps.
  std::atomic<bool> calling{false}, returned{false};
  std::thread worker([&] {
    // This says only that the call is about to be made; returned is set after it, so it stays
    // false as long as the worker is blocked.
    calling = true;
    SynchronizeMethod(run);
    returned = true;
  });
  while (!calling) std::this_thread::yield();
  // The pause gives the worker time to get into the call and wait there. If it has not got that
  // far, the two checks below still hold, so a slow machine does not fail the test.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(counter.runs, 1) << "ran before the main thread pumped";
  EXPECT_FALSE(returned);
  while (!returned) TThread::CheckSynchronize(10);
  // The join must come after the pumping loop. Joining first would leave the worker waiting for
  // the main thread and the main thread waiting for the worker.
  worker.join();
  EXPECT_EQ(counter.runs, 2);
  // The call came from the worker, but the recorded id must be that of the main thread, which ran
  // the method while pumping.
  EXPECT_EQ(counter.ranOn.load(), std::this_thread::get_id());

  // An exception of the method reaches the worker.
  std::atomic<bool> caught{false}, done{false};
  std::thread failing([&] {
    try {
      // The method throws on the main thread, yet the exception must come out of this call on the
      // worker and not out of CheckSynchronize.
      SynchronizeMethod(TThreadMethod::Bind<&TCounter::Fail>(&counter));
    } catch (const EArgumentException& e) {
      caught = e.Message() == "from the main thread";
    }
    // Set after the handler, so the main thread keeps pumping until the worker has dealt with the
    // exception.
    done = true;
  });
  while (!done) TThread::CheckSynchronize(10);
  failing.join();
  EXPECT_TRUE(caught);
}

TEST(CrFunctionsThreads, SameMethodComparesCodeAndObject) {
  TCounter a, b;
  // Equality needs both parts to match: the next two lines change only the object, then only the
  // method, and each must make the comparison fail.
  EXPECT_TRUE(SameMethod(TThreadMethod::Bind<&TCounter::Run>(&a), TThreadMethod::Bind<&TCounter::Run>(&a)));
  EXPECT_FALSE(SameMethod(TThreadMethod::Bind<&TCounter::Run>(&a), TThreadMethod::Bind<&TCounter::Run>(&b)));
  EXPECT_FALSE(SameMethod(TThreadMethod::Bind<&TCounter::Run>(&a), TThreadMethod::Bind<&TCounter::Fail>(&a)));
}

}  // namespace
}  // namespace tavrin
