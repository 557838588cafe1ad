// Variant: custom kinds (copy, compare, clear through their hooks),
// conversions between the built-in kinds, comparison, arithmetic and arrays.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/rtl_sysutils.h"
#include "base/rtl_variant.h"

namespace tavrin {
namespace {

// Exercises Variant through its public functions and pins exact results: kind codes, texts,
// rounded numbers and exception types. One custom kind, TCounterVariantType, stores its value in a
// TCounterPayload whose static live count shows when payloads are created and freed, while the
// kind's own compares counter shows how often comparison reached the hook. A variant operation on
// that kind ends in Copy, Compare, Cast or CastTo, which get at the value through Payload. The
// remaining tests use built-in kinds only, many of them as tables of inputs and expected results.
// The fixture resets the default format settings before each test, so expected texts do not depend
// on settings left by an earlier one.
class VariantTest : public ::testing::Test {
 protected:
  void SetUp() override { SetDefaultFormatSettings(PythonModuleFormatSettings()); }
};

// A custom kind holding one integer in a payload object that counts itself.
class TCounterPayload : public TObject {
 public:
  explicit TCounterPayload(int v) : value(v) { ++live; }
  // The copy has to count itself too: a compiler-generated copy constructor would skip the
  // increment while the destructor still decrements, and live would drift below the true number.
  TCounterPayload(const TCounterPayload& o) : TObject(o), value(o.value) { ++live; }
  ~TCounterPayload() override { --live; }
  int value;
  // Shared by all payloads in the process, so the test compares it with a value taken at its start
  // and not with zero.
  static inline int live = 0;
};

class TCounterVariantType : public TCustomVariantType {
 public:
  void Copy(Variant& dest, const Variant& source, bool) const override {
    // The clone is built before dest is touched. Giving dest a payload of its own is what makes
    // two variants independent; sharing the pointer would let an edit of one show in the other.
    dest.SetCustom(VarType(), std::make_unique<TCounterPayload>(*Payload(source)));
  }
  TVarCompareResult Compare(const Variant& l, const Variant& r) const override {
    // Counts calls, so the test can tell that an operator came through here exactly once.
    ++compares;
    const int a = Payload(l)->value, b = Payload(r)->value;
    return a < b ? crLessThan : (a > b ? crGreaterThan : crEqual);
  }
  // Only an integer becomes this kind; nothing else converts.
  void Cast(Variant& dest, const Variant& source) const override {
    // Relies on the inherited Cast throwing for a source that is not ordinal; if it returned, the
    // next line would still store a payload.
    if (!VarIsOrdinal(source)) TCustomVariantType::Cast(dest, source);
    dest.SetCustom(VarType(), std::make_unique<TCounterPayload>(source.AsInteger()));
  }
  void CastTo(Variant& dest, const Variant& source, TVarType vt) const override {
    // The inherited CastTo raises the error for every target but varInteger, so the assignment
    // below runs for that kind alone.
    if (vt != varInteger) TCustomVariantType::CastTo(dest, source, vt);
    dest = Variant(static_cast<int32_t>(Payload(source)->value));
  }
  Variant Make(int v) const {
    Variant r;
    r.SetCustom(VarType(), std::make_unique<TCounterPayload>(v));
    return r;
  }
  // The static_cast checks nothing, so the caller must pass a variant that holds a
  // TCounterPayload.
  static TCounterPayload* Payload(const Variant& v) {
    return static_cast<TCounterPayload*>(v.VPayload());
  }
  // Mutable because Compare is const.
  mutable int compares = 0;
};

// The kind is declared first in the inner block, so it is destroyed last and outlives the variants
// that need its hooks.
TEST_F(VariantTest, CustomKindCopiesComparesAndFreesThroughItsHooks) {
  const int liveBefore = TCounterPayload::live;
  {
    TCounterVariantType kind;
    EXPECT_GE(kind.VarType(), varFirstCustom);
    // Constructing the object was enough to register it: the lookup by code returns this very
    // instance.
    EXPECT_EQ(FindCustomVariantType(kind.VarType()), &kind);

    Variant a = kind.Make(5);
    EXPECT_TRUE(a.IsCustom());
    EXPECT_EQ(a.VarType(), kind.VarType());

    // A copy is independent of its source.
    Variant b = a;
    // An assertion and not an expectation, since the edits below prove nothing if both variants
    // share one payload.
    ASSERT_NE(b.VPayload(), a.VPayload());
    TCounterVariantType::Payload(b)->value = 9;
    EXPECT_EQ(TCounterVariantType::Payload(a)->value, 5);
    // The same check for assignment: c takes 9 from b and keeps it when b changes to 1.
    Variant c;
    c = b;
    TCounterVariantType::Payload(b)->value = 1;
    EXPECT_EQ(TCounterVariantType::Payload(c)->value, 9);
    EXPECT_EQ(TCounterPayload::live, liveBefore + 3);

    // Comparison goes through the hook, also against another kind cast to it.
    kind.compares = 0;
    // Here a holds 5 and c holds 9. In the mixed comparisons below the plain integer is cast to
    // the custom kind, whichever side it stands on.
    EXPECT_TRUE(a < c);
    EXPECT_TRUE(c > b);
    EXPECT_FALSE(a == c);
    EXPECT_TRUE(a == Variant(5));
    EXPECT_TRUE(Variant(10) > a);
    // Five operators, five hook calls: casting an operand adds none, and greater-than needs only
    // one.
    EXPECT_EQ(kind.compares, 5);
    // Text is not ordinal, so Cast refuses it before any values are compared.
    EXPECT_THROW(VarCompareValue(a, Variant("x")), EVariantError);

    // Casting: to the one kind it supports, and "Invalid variant type cast" otherwise.
    EXPECT_EQ(VarAsType(a, varInteger).AsInteger(), 5);
    EXPECT_EQ(a.AsInteger(), 5);
    for (TVarType vt : {varString, varDouble, varBoolean, varDate, varDecimal}) {
      try {
        VarAsType(a, vt);
        ADD_FAILURE() << "cast to " << vt;
      } catch (const EVariantError& e) {
        EXPECT_EQ(e.Message(), "Invalid variant type cast");
      }
    }
    EXPECT_THROW(a.AsString(), EVariantError);
    Variant fromInt = VarAsType(Variant(int16_t{7}), kind.VarType());
    EXPECT_EQ(TCounterVariantType::Payload(fromInt)->value, 7);

    // Clearing frees the payload.
    fromInt.Clear();
    EXPECT_TRUE(fromInt.IsEmpty());
    a.Clear();
    EXPECT_TRUE(a.IsEmpty());
    // The cast result made four live payloads; clearing it and a leaves those of b and c.
    EXPECT_EQ(TCounterPayload::live, liveBefore + 2);
    b = Variant(1);  // overwriting frees too
    EXPECT_EQ(TCounterPayload::live, liveBefore + 1);
    Variant moved = std::move(c);
    // The source ends up empty and the count stays the same, so the payload was handed over, not
    // cloned.
    EXPECT_TRUE(c.IsEmpty());
    EXPECT_EQ(TCounterPayload::live, liveBefore + 1);

    // A second kind gets its own code.
    TCounterVariantType other;
    EXPECT_NE(other.VarType(), kind.VarType());
    // Neither kind can take the other's value: Cast accepts ordinals only and CastTo yields only
    // varInteger.
    EXPECT_THROW(VarCompareValue(moved, other.Make(9)), EVariantError);
  }
  // Checked outside the block, after the last variant, moved, has released its payload.
  EXPECT_EQ(TCounterPayload::live, liveBefore);
}

// The braced fixed-width types select each constructor exactly; a plain 1 would always be an int.
TEST_F(VariantTest, KindsOfTheConstructors) {
  EXPECT_EQ(Variant().VarType(), varEmpty);
  EXPECT_EQ(Variant::Null().VarType(), varNull);
  EXPECT_EQ(Variant(true).VarType(), varBoolean);
  EXPECT_EQ(Variant(int8_t{1}).VarType(), varShortInt);
  EXPECT_EQ(Variant(uint8_t{1}).VarType(), varByte);
  EXPECT_EQ(Variant(int16_t{1}).VarType(), varSmallint);
  EXPECT_EQ(Variant(uint16_t{1}).VarType(), varWord);
  EXPECT_EQ(Variant(int32_t{1}).VarType(), varInteger);
  EXPECT_EQ(Variant(uint32_t{1}).VarType(), varLongWord);
  EXPECT_EQ(Variant(int64_t{1}).VarType(), varInt64);
  EXPECT_EQ(Variant(uint64_t{1}).VarType(), varUInt64);
  EXPECT_EQ(Variant(1.0f).VarType(), varSingle);
  EXPECT_EQ(Variant(1.0).VarType(), varDouble);
  EXPECT_EQ(Variant::FromCurrency(1).VarType(), varCurrency);
  EXPECT_EQ(Variant::FromDate(1).VarType(), varDate);
  EXPECT_EQ(Variant("a").VarType(), varString);
  EXPECT_EQ(Variant(WideString(u"a")).VarType(), varOleStr);
  EXPECT_EQ(Variant::FromUString(u"a").VarType(), varUString);
  EXPECT_EQ(Variant(StrToBcd("1.5")).VarType(), varDecimal);
  EXPECT_EQ(Variant::FromBytes({1, 2}).VarType(), varArray | varByte);
  TObject obj;
  const Variant ref = Variant::FromUnknownRef(&obj);
  EXPECT_EQ(ref.VarType(), 0x400D);
  // A copied reference carries the same address; the object itself is not cloned, unlike a custom
  // payload.
  EXPECT_EQ(Variant(ref).VUnknownRef(), &obj);
  EXPECT_EQ(Variant(1).VUnknownRef(), nullptr);
  EXPECT_THROW(ref.AsString(), EVariantError);
}

TEST_F(VariantTest, ConversionsBetweenBuiltInKinds) {
  struct Case {
    Variant v;
    const char* text;
  } texts[] = {
      {Variant(int16_t{-5}), "-5"},
      {Variant(UINT64_MAX), "18446744073709551615"},
      {Variant(true), "True"},
      {Variant(0.1), "0.1"},
      {Variant(0.1f), "0.1000000015"},
      {Variant::FromCurrency(-15000), "-1.5"},
      {Variant::FromDate(EncodeDateTime(2024, 3, 5, 14, 7, 9, 0)), "2024-03-05 14:07:09"},
      {Variant(StrToBcd("-0.50")), "-0.50"},
      {Variant(WideString(u"\u00c4\u03a9\U0001F600")), "\xc3\x84\xce\xa9\xf0\x9f\x98\x80"},
      {Variant(), ""},
  };
  // Currency counts ten-thousandths, so -15000 reads -1.5. The float nearest 0.1 is about
  // 0.10000000149, which shows at ten significant digits as 0.1000000015. A decimal keeps its
  // trailing zero.
  for (const Case& c : texts) EXPECT_EQ(c.v.AsString(), c.text) << c.text;
  EXPECT_EQ(Variant("\xc3\x84\xf0\x9f\x98\x80").AsWideString(), u"\u00c4\U0001F600");

  EXPECT_EQ(Variant(2.5).AsInteger(), 2);  // half to even
  EXPECT_EQ(Variant(3.5).AsInteger(), 4);
  EXPECT_EQ(Variant(-2.5).AsInt64(), -2);
  EXPECT_EQ(Variant("12").AsInteger(), 12);
  EXPECT_EQ(Variant("1.5").AsInteger(), 2);
  EXPECT_EQ(Variant("18446744073709551615").AsUInt64(), UINT64_MAX);
  // True converts to -1, not 1.
  EXPECT_EQ(Variant(true).AsInteger(), -1);
  EXPECT_EQ(Variant::FromCurrency(15000).AsDouble(), 1.5);
  // 1.23456 is 12345.6 ten-thousandths, which rounds to 12346; the next line is the exact tie
  // 12344.5.
  EXPECT_EQ(Variant("1.23456").AsCurrency(), 12346);
  EXPECT_EQ(Variant("1.23445").AsCurrency(), 12344);  // tie to even
  EXPECT_EQ(Variant(0.1).AsCurrency(), 1000);
  EXPECT_EQ(Variant(int32_t{7}).AsCurrency(), 70000);
  EXPECT_EQ(Variant(StrToBcd("1.5")).AsCurrency(), 15000);
  EXPECT_EQ(BcdToStr(Variant(int64_t{-42}).AsBcd()), "-42");
  EXPECT_EQ(BcdToStr(Variant(0.1).AsBcd()), "0.1");
  // The decimal made from currency keeps all four places, though the text of a currency drops
  // trailing zeros.
  EXPECT_EQ(BcdToStr(Variant::FromCurrency(15000).AsBcd()), "1.5000");
  EXPECT_EQ(Variant("2024-03-05").AsDateTime(), EncodeDate(2024, 3, 5));
  EXPECT_TRUE(Variant("true").AsBoolean());
  EXPECT_FALSE(Variant(0.0).AsBoolean());
  // Any nonzero value is true, even one that would round to the integer 0.
  EXPECT_TRUE(Variant(StrToBcd("0.01")).AsBoolean());
  EXPECT_EQ(Variant(StrToBcd("123.456")).AsDouble(), 123.456);

  try {
    Variant("x").AsInteger();
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "\"x\" is an invalid integer");
  }
  // Text that cannot be parsed raises EConvertError; a kind that cannot convert, or a number out
  // of range, raises EVariantError.
  EXPECT_THROW(Variant("x").AsDouble(), EConvertError);
  EXPECT_THROW(Variant("x").AsBoolean(), EConvertError);
  EXPECT_THROW(Variant("x").AsDateTime(), EConvertError);
  EXPECT_THROW(Variant("x").AsBcd(), EConvertError);
  for (const Variant& v : {Variant::Null(), Variant::FromBytes({1})}) {
    try {
      v.AsInteger();
      ADD_FAILURE();
    } catch (const EVariantError& e) {
      EXPECT_EQ(e.Message(), "Invalid variant type cast");
    }
    EXPECT_THROW(v.AsString(), EVariantError);
  }
  EXPECT_THROW(Variant(int64_t{1} << 40).AsInteger(), EVariantError);
  EXPECT_THROW(Variant(-1).AsUInt64(), EVariantError);
  EXPECT_THROW(Variant(1e30).AsInt64(), EVariantError);
  EXPECT_THROW(Variant(std::nan("")).AsInt64(), EVariantError);
  EXPECT_THROW(Variant(true).AsDateTime(), EVariantError);
  // VarToStr turns Null into empty text, where AsString on the same value throws.
  EXPECT_EQ(VarToStr(Variant::Null()), "");
}

TEST_F(VariantTest, VarAsTypeGivesTheKindAsked) {
  const Variant five("5");
  for (TVarType vt : {varShortInt, varByte, varSmallint, varWord, varInteger, varLongWord, varInt64,
                      varUInt64, varSingle, varDouble, varCurrency, varDate, varBoolean, varString,
                      varOleStr, varUString, varDecimal}) {
    const Variant r = VarAsType(five, vt);
    EXPECT_EQ(r.VarType(), vt);
    // A Boolean cannot carry the 5, so only its kind is checked.
    if (vt != varBoolean) {
      EXPECT_EQ(r.AsDouble(), 5.0) << vt;
    }
  }
  EXPECT_THROW(VarAsType(Variant(300), varByte), EVariantError);
  EXPECT_THROW(VarAsType(Variant(-1), varWord), EVariantError);
  // The largest float is about 3.4e38; the cast raises instead of giving infinity.
  EXPECT_THROW(VarAsType(Variant(1e39), varSingle), EVariantError);
  EXPECT_THROW(VarAsType(Variant::Null(), varInteger), EVariantError);
  EXPECT_TRUE(VarAsType(Variant(1), varNull).IsNull());
}

// "10" against 9 must be greater, which holds only for numbers, as text "10" sorts first.
// 9007199254740993 and 9007199254740992 become the same double, so that row passes only if
// integers are compared exactly.
TEST_F(VariantTest, Comparison) {
  struct Case {
    Variant a, b;
    TVarCompareResult r;
  } cases[] = {
      {Variant(1), Variant(2.5), crLessThan},
      {Variant(INT64_MAX), Variant(UINT64_MAX), crLessThan},
      {Variant(UINT64_MAX), Variant(-1), crGreaterThan},
      {Variant(uint64_t{9007199254740993ULL}), Variant(int64_t{9007199254740992LL}), crGreaterThan},
      {Variant("abc"), Variant("abd"), crLessThan},
      {Variant("b"), Variant(WideString(u"a")), crGreaterThan},
      {Variant("10"), Variant(9), crGreaterThan},
      {Variant::Null(), Variant::Null(), crEqual},
      {Variant::Null(), Variant(1), crNotEqual},
      {Variant(), Variant(1), crLessThan},
      {Variant(), Variant(), crEqual},
      {Variant(StrToBcd("1.50")), Variant(1), crGreaterThan},
      {Variant(StrToBcd("1.50")), Variant(StrToBcd("1.5")), crEqual},
      {Variant::FromCurrency(15000), Variant(StrToBcd("1.5")), crEqual},
      {Variant::FromCurrency(15000), Variant(1.5), crEqual},
      {Variant(StrToBcd("12345678901234567890.5")), Variant(UINT64_MAX), crLessThan},
      {Variant(StrToBcd("18446744073709551615.5")), Variant(UINT64_MAX), crGreaterThan},
      {Variant(StrToBcd("0.1")), Variant(0.1), crEqual},
      {Variant(false), Variant(true), crLessThan},
      {Variant::FromDate(EncodeDate(2024, 3, 5)), Variant("2024-03-06"), crLessThan},
      {Variant::FromDate(1.5), Variant(1.5), crEqual},
      {Variant(std::nan("")), Variant(1.0), crNotEqual},
  };
  for (const Case& c : cases) {
    // The message is evaluated only when the check fails, so AsString, which throws on Null, is
    // not called for passing Null rows.
    EXPECT_EQ(VarCompareValue(c.a, c.b), c.r) << c.a.AsString() << " vs " << c.b.AsString();
    // Swapping the operands swaps less and greater; equal and not-equal, as for Null or NaN
    // against a number, stay as they are.
    const TVarCompareResult inverse = c.r == crLessThan      ? crGreaterThan
                                      : c.r == crGreaterThan ? crLessThan
                                                             : c.r;
    EXPECT_EQ(VarCompareValue(c.b, c.a), inverse);
  }
  EXPECT_THROW(VarCompareValue(Variant("x"), Variant(1)), EConvertError);
  EXPECT_THROW(VarCompareValue(Variant::FromBytes({1}), Variant(1)), EVariantError);
}

TEST_F(VariantTest, Arithmetic) {
  // Integer results widen when they no longer fit: INT32_MAX + 1 goes to varInt64, INT64_MAX + 1
  // to varUInt64, and INT64_MIN - 1, which fits neither, to varDouble.
  const Variant big = Variant(INT32_MAX) + Variant(1);
  EXPECT_EQ(big.VarType(), varInt64);
  EXPECT_EQ(big.AsInt64(), 2147483648LL);
  EXPECT_EQ((Variant(2) * Variant(3)).VarType(), varInteger);
  EXPECT_EQ((Variant(INT64_MAX) + Variant(1)).VarType(), varUInt64);
  EXPECT_EQ((Variant(INT64_MIN) - Variant(1)).VarType(), varDouble);
  const Variant q = Variant(7) / Variant(2);
  EXPECT_EQ(q.VarType(), varDouble);
  EXPECT_EQ(q.AsDouble(), 3.5);
  // Division works in floating point, so a zero divisor gives infinity and no exception.
  EXPECT_TRUE(std::isinf((Variant(1) / Variant(0)).AsDouble()));
  EXPECT_EQ((Variant("a") + Variant("b")).AsString(), "ab");
  EXPECT_EQ((Variant("a") + Variant(WideString(u"b"))).VarType(), varOleStr);
  // Plus joins only when both sides are text; with a number on one side the text is parsed.
  // Multiplication parses even two texts.
  EXPECT_EQ((Variant("2") + Variant(3)).AsInteger(), 5);
  EXPECT_EQ((Variant("2") * Variant("3")).AsInteger(), 6);
  // Null swallows the whole expression, while an empty variant counts as 0.
  EXPECT_TRUE((Variant::Null() + Variant(1)).IsNull());
  EXPECT_EQ((Variant() + Variant(1)).AsInteger(), 1);
  const Variant d = Variant::FromDate(EncodeDate(2024, 3, 5)) + Variant(1);
  EXPECT_EQ(d.VarType(), varDate);
  EXPECT_EQ(d.AsDateTime(), EncodeDate(2024, 3, 6));
  // A date plus a number stays a date, but the difference of two dates is a plain count of days.
  const Variant span = Variant::FromDate(EncodeDate(2024, 3, 6)) - Variant::FromDate(EncodeDate(2024, 3, 5));
  EXPECT_EQ(span.VarType(), varDouble);
  EXPECT_EQ(span.AsDouble(), 1.0);
  const Variant c = Variant::FromCurrency(1) + Variant::FromCurrency(2);  // 0.0001 + 0.0002
  EXPECT_EQ(c.VarType(), varCurrency);
  EXPECT_EQ(c.AsCurrency(), 3);
  EXPECT_EQ((Variant::FromCurrency(15000) * Variant(3)).AsCurrency(), 45000);
  // The raw product 15000 * 15000 = 225000000 carries the scale twice and is divided by 10000
  // once: 22500, or 2.25.
  EXPECT_EQ((Variant::FromCurrency(15000) * Variant::FromCurrency(15000)).AsCurrency(), 22500);
  EXPECT_EQ((Variant(0.5) + Variant(1)).AsDouble(), 1.5);
  EXPECT_EQ((Variant(StrToBcd("1.5")) * Variant(2)).AsDouble(), 3.0);
  EXPECT_THROW(Variant("x") + Variant(1), EConvertError);
  EXPECT_THROW(Variant::FromBytes({1}) + Variant(1), EVariantError);
}

TEST_F(VariantTest, Arrays) {
  Variant bytes = Variant::FromBytes({1, 2, 3});
  EXPECT_TRUE(VarIsArrayOfBytes(bytes));
  EXPECT_EQ(VarArrayDimCount(bytes), 1);
  // Dimensions are numbered from 1, while this array's indexes run from 0 to 2.
  EXPECT_EQ(VarArrayLowBound(bytes, 1), 0);
  EXPECT_EQ(VarArrayHighBound(bytes, 1), 2);
  EXPECT_EQ(bytes.GetElement(1).VarType(), varByte);
  EXPECT_EQ(bytes.GetElement(1).AsInteger(), 2);
  Variant copy = bytes;
  copy.PutElement(1, Variant(200));
  copy.MutableBytes()[0] = 9;
  // Both ways of writing, by element and through MutableBytes, reach only the copy.
  EXPECT_EQ(bytes.Bytes(), (TBytes{1, 2, 3}));
  EXPECT_EQ(copy.Bytes(), (TBytes{9, 200, 3}));
  EXPECT_THROW(copy.PutElement(3, Variant(1)), EVariantError);
  EXPECT_THROW(copy.PutElement(0, Variant(256)), EVariantError);
  EXPECT_THROW(copy.GetElement(-1), EVariantError);

  Variant list = VarArrayCreate(1, 3, varVariant);
  EXPECT_EQ(list.ArrayLowBound(), 1);
  EXPECT_EQ(list.ArrayCount(), 3);
  EXPECT_TRUE(list.GetElement(1).IsEmpty());
  list.PutElement(2, Variant("x"));
  EXPECT_EQ(list.GetElement(2).AsString(), "x");
  EXPECT_THROW(list.Bytes(), EVariantError);

  Variant ints = VarArrayCreate(0, 1, varInteger);
  EXPECT_EQ(ints.GetElement(0).VarType(), varInteger);
  // The text is converted to the array's element kind on storing, so it reads back as an integer.
  ints.PutElement(1, Variant("5"));
  EXPECT_EQ(ints.GetElement(1).VarType(), varInteger);
  EXPECT_EQ(ints.GetElement(1).AsInteger(), 5);

  const Variant of = VarArrayOf({Variant(1), Variant("a"), Variant::Null()});
  EXPECT_EQ(of.ArrayHighBound(), 2);
  EXPECT_TRUE(of.GetElement(2).IsNull());
  // A high bound one below the low bound means an empty array; anything lower is refused.
  EXPECT_EQ(VarArrayCreate(0, -1, varByte).ArrayCount(), 0);
  EXPECT_THROW(VarArrayCreate(0, -2, varByte), EVariantError);
  EXPECT_THROW(Variant(1).ArrayCount(), EVariantError);
  // Asking a non-array for its dimensions gives 0, while asking for its element count throws.
  EXPECT_EQ(VarArrayDimCount(Variant(1)), 0);
}

}  // namespace
}  // namespace tavrin
