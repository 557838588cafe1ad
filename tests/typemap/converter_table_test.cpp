// The base table of the converter manager, checked against an independent
// derivation: which pairs exist, which procedures serve them and which size
// functions they carry are computed here from the rules (the table of
// destinations per source, the naming rule with its exceptions, the size
// table) and compared with what the manager holds, for every pair of codes
// 0-45, so missing, extra and mis-wired pairs all show.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "typemap/converter_manager.h"
#include "typemap/data_converters.h"

namespace tavrin {
namespace {

using Types = std::set<TDataType>;

// Names double as building blocks: Procedure() joins two of them into a member name, so a spelling
// here must match the one used in the catalogue. A code without an entry prints as "?" and its
// number, which keeps failure messages readable for every code the loops try.
std::string TypeName(TDataType t) {
  static const std::map<TDataType, std::string> names = {
      {dtString, "String"},       {dtExtString, "ExtString"},
      {dtWideString, "WideString"}, {dtExtWideString, "ExtWideString"},
      {dtInt8, "Int8"},           {dtInt16, "Int16"},
      {dtInt32, "Int32"},         {dtInt64, "Int64"},
      {dtUInt8, "UInt8"},         {dtUInt16, "UInt16"},
      {dtUInt32, "UInt32"},       {dtUInt64, "UInt64"},
      {dtSingle, "Single"},       {dtFloat, "Float"},
      {dtExtended, "Extended"},   {dtCurrency, "Currency"},
      {dtBCD, "BCD"},             {dtFMTBCD, "FMTBCD"},
      {dtDate, "Date"},           {dtTime, "Time"},
      {dtDateTime, "DateTime"},   {dtSQLTimeStamp, "SQLTimeStamp"},
      {dtSQLTimeStampOffset, "SQLTimeStampOffset"},
      {dtBoolean, "Boolean"},     {dtBytes, "Bytes"},
      {dtVarBytes, "VarBytes"},   {dtExtBytes, "ExtBytes"},
      {dtExtVarBytes, "ExtVarBytes"}, {dtBlob, "Blob"},
      {dtMemo, "Memo"},           {dtWideMemo, "WideMemo"},
      {dtVariant, "Variant"},     {dtGuid, "Guid"},
  };
  auto it = names.find(t);
  return it == names.end() ? "?" + std::to_string(t) : it->second;
}

// Set union. The left operand is taken by value, so the shared constants below stay unchanged when
// they appear in a sum.
Types operator+(Types a, const Types& b) {
  a.insert(b.begin(), b.end());
  return a;
}
// Set difference. Erasing a type that is not in the left set does nothing, so a row may subtract
// more than it holds.
Types operator-(Types a, const Types& b) {
  for (TDataType t : b) a.erase(t);
  return a;
}

// The constants build on each other, and initialization runs top to bottom within one source file,
// so a set has to stand above the sets that use it. Moving kIntegers below kNumbers would leave
// kNumbers reading a set that is not yet constructed.
const Types kIntegers = {dtInt8, dtUInt8, dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64, dtUInt64};
const Types kNumbers = Types{dtBoolean, dtSingle, dtFloat, dtCurrency, dtExtended, dtBCD, dtFMTBCD} + kIntegers;
const Types kTexts = {dtString, dtExtString, dtWideString, dtExtWideString};
// dtExtBytes is left out on purpose of the rules: as a destination it occurs just for the memos
// and for the byte types themselves, while these three are destinations of every source that has a
// row.
const Types kThreeByteForms = {dtBytes, dtVarBytes, dtExtVarBytes};
const Types kFourByteTypes = {dtBytes, dtVarBytes, dtExtBytes, dtExtVarBytes};
const Types kMemos = {dtMemo, dtWideMemo};
// Adds up to 33 types: 15 numbers, 4 texts, 4 byte types, 2 memos and the 8 listed here. The
// subtracting rows in Destinations() start from this set, so a type added here becomes a
// destination of texts, memos, blobs and bytes at once.
const Types kAllTypes = kNumbers + kTexts + kFourByteTypes + kMemos +
                        Types{dtDate, dtTime, dtDateTime, dtSQLTimeStamp, dtSQLTimeStampOffset, dtBlob,
                              dtVariant, dtGuid};

// The destinations of each source: the rows of the pair table.
Types Destinations(TDataType s) {
  const Types numbersSources = Types{dtBoolean, dtSingle, dtFloat, dtCurrency, dtExtended} + kIntegers;
  // A plain number has no pair with itself, hence the subtraction: 14 other numbers, 4 texts, 3
  // byte forms and the variant give 22 destinations.
  if (numbersSources.count(s)) return (kNumbers - Types{s}) + kTexts + kThreeByteForms + Types{dtVariant};
  // Unlike the other numbers, the two BCD types keep themselves as destinations, which gives 23.
  // ExpectedSizes() has a rule of its own for these BCD to BCD pairs.
  if (s == dtBCD || s == dtFMTBCD) return kNumbers + kTexts + kThreeByteForms + Types{dtVariant};
  if (s == dtDate || s == dtTime)
    return Types{dtDateTime, dtSQLTimeStamp, dtSQLTimeStampOffset} + kTexts + kThreeByteForms + Types{dtVariant};
  if (s == dtDateTime)
    return Types{dtDate, dtTime, dtSQLTimeStamp, dtSQLTimeStampOffset} + kTexts + kThreeByteForms +
           Types{dtVariant};
  // The two stamp types reach each other and the date types but not dtVariant, which the date,
  // time and date-time rows do include.
  if (s == dtSQLTimeStamp) return Types{dtDate, dtTime, dtDateTime, dtSQLTimeStampOffset} + kTexts + kThreeByteForms;
  if (s == dtSQLTimeStampOffset) return Types{dtDate, dtTime, dtDateTime, dtSQLTimeStamp} + kTexts + kThreeByteForms;
  // Texts convert into themselves and into each other. Their way into dtExtBytes and dtBlob exists
  // just as the BackConvert of the opposite pair.
  if (kTexts.count(s)) return kAllTypes - Types{dtExtBytes, dtBlob};
  // A memo has no pair into dtBlob, although dtBlob has one into each memo, so the table is not
  // symmetric here. dtExtBytes stays in, giving 33 - 4 = 29 destinations.
  if (kMemos.count(s)) return kAllTypes - Types{s, dtVariant, dtBlob, dtGuid};
  if (s == dtBlob) return kAllTypes - Types{dtExtBytes, dtBlob, dtGuid};
  if (kFourByteTypes.count(s)) return kAllTypes - kMemos;
  if (s == dtVariant) return kNumbers + Types{dtDate, dtTime, dtDateTime} + kTexts + kThreeByteForms;
  if (s == dtGuid) return kTexts + kThreeByteForms;
  // Codes without a row, such as dtFixedString, get an empty set, and the main test then demands
  // that the manager holds no pair for them.
  return {};
}

// The procedure that converts s into d, by the naming rule and its exceptions.
std::string Procedure(TDataType s, TDataType d) {
  // Currency: own copy with Float, own conversion into BCD.
  if ((s == dtFloat && d == dtCurrency) || (s == dtCurrency && d == dtFloat)) return "FloatToCurrency";
  // This exception works in one direction. The way back, dtBCD to dtCurrency, falls through to the
  // general rule and gives "BCDToFloat".
  if (s == dtCurrency && d == dtBCD) return "CurrencyToBCD";
  // The handle copy between the large objects.
  const Types lobs = kMemos + Types{dtBlob};
  if (lobs.count(s) && lobs.count(d) && s != d) {
    bool memoPair = kMemos.count(s) && kMemos.count(d);
    bool blobMemo = (s == dtBlob && kMemos.count(d)) || (d == dtBlob && kMemos.count(s));
    if (memoPair || blobMemo) return "MemoToWideMemo";
  }
  // Large objects and bytes: memo readers, blob writers.
  if (lobs.count(s) && kFourByteTypes.count(d)) return "MemoTo" + TypeName(d);
  // Has to come before the general rule, which would give "BytesToMemo". The question does arise
  // although (dtBytes, dtMemo) is no pair, because the main test asks for the BackConvert of
  // (dtMemo, dtBytes).
  if (kFourByteTypes.count(s) && lobs.count(d)) return TypeName(s) + "ToBlob";
  // Blob and the 8-bit texts: the memo procedures.
  if (s == dtBlob && (d == dtString || d == dtExtString)) return "MemoTo" + TypeName(d);
  // Covers the 8-bit texts alone. The wide texts fall through to the general rule, so
  // (dtWideString, dtBlob) gives "WideStringToBlob" while (dtString, dtBlob) gives "StringToMemo".
  if (d == dtBlob && (s == dtString || s == dtExtString)) return TypeName(s) + "ToMemo";
  // Currency borrows the Float procedures: dtCurrency to dtString gives "FloatToString" and
  // dtInt32 to dtCurrency gives "Int32ToFloat". The cases where that does not hold have returned
  // above.
  auto name = [](TDataType t) { return t == dtCurrency ? std::string("Float") : TypeName(t); };
  return name(s) + "To" + name(d);
}

using SizeFunc = int32_t (*)(int32_t);
// A null member means the pair carries no function of that kind. A result written with one
// initializer sets the length and leaves the scale null.
struct Sizes {
  SizeFunc length = nullptr;
  SizeFunc scale = nullptr;
};

// The size table.
Sizes ExpectedSizes(TDataType s, TDataType d) {
  const Types bcds = {dtBCD, dtFMTBCD};
  // Memos, dtBlob and dtVariant are not in this set, so their pairs into the BCD types are
  // expected to carry no size functions.
  const Types zeroToBcd = (kNumbers - bcds) + kTexts + kFourByteTypes;
  if (bcds.count(d) && zeroToBcd.count(s)) return {&TSizeConverters::ZeroSize, &TSizeConverters::ZeroSize};
  if (bcds.count(d) && bcds.count(s)) return {&TSizeConverters::SameSize, &TSizeConverters::SameSize};
  if ((d == dtString || d == dtExtString) && (kTexts + kFourByteTypes).count(s)) return {&TSizeConverters::SameSize};
  if ((d == dtWideString || d == dtExtWideString) && kTexts.count(s)) return {&TSizeConverters::SameSize};
  // A wide character takes two bytes, so a byte count is halved on the way into wide text and,
  // further down, a wide length is doubled on the way into bytes.
  if ((d == dtWideString || d == dtExtWideString) && kFourByteTypes.count(s)) return {&TSizeConverters::HalfSize};
  if (kThreeByteForms.count(d) && (Types{dtString, dtExtString} + kFourByteTypes).count(s))
    return {&TSizeConverters::SameSize};
  if (kThreeByteForms.count(d) && (s == dtWideString || s == dtExtWideString)) return {&TSizeConverters::DoubleSize};
  if (d == dtExtBytes && kFourByteTypes.count(s)) return {&TSizeConverters::SameSize};
  if (d == dtGuid && (kTexts + kFourByteTypes).count(s)) return {&TSizeConverters::GuidTextSize};
  if (s == dtGuid && (kTexts + kThreeByteForms).count(d)) return {&TSizeConverters::GuidTextSize};
  // Everything else carries no size function, for instance dtInt32 to dtString or any pair with a
  // memo as its source.
  return {};
}

// Every procedure of the catalogue by name, and back.
const std::map<std::string, TConvertProcedure>& ProceduresByName() {
  // The catalogue macro expands the entry macro once per procedure, giving its name as text and
  // its address. A procedure added to the catalogue therefore appears here by itself, and the main
  // test fails until some pair uses it.
  static const std::map<std::string, TConvertProcedure> byName = {
#define TYPEMAP_TEST_ENTRY(Name) {#Name, &TDataConverters::Name},
      TAVRIN_DATA_CONVERTERS(TYPEMAP_TEST_ENTRY)
#undef TYPEMAP_TEST_ENTRY
  };
  return byName;
}

// Searches by address and returns the first match in name order. Comparing names instead of
// addresses lets a failure say which procedure was wired, and null gets a text of its own.
std::string NameOf(TConvertProcedure p) {
  for (const auto& [name, proc] : ProceduresByName())
    if (proc == p) return name;
  return p ? "<unlisted procedure>" : "<none>";
}

// Size20 and Size32 are named although ExpectedSizes() does not return them, so a pair wired to
// one of them by mistake is reported by name.
std::string SizeName(SizeFunc f) {
  if (!f) return "none";
  if (f == &TSizeConverters::SameSize) return "SameSize";
  if (f == &TSizeConverters::DoubleSize) return "DoubleSize";
  if (f == &TSizeConverters::HalfSize) return "HalfSize";
  if (f == &TSizeConverters::ZeroSize) return "ZeroSize";
  if (f == &TSizeConverters::GuidTextSize) return "GuidTextSize";
  if (f == &TSizeConverters::Size20) return "Size20";
  if (f == &TSizeConverters::Size32) return "Size32";
  return "<other>";
}

// The framework builds a new fixture for each test, so every test looks at a freshly constructed
// manager.
class BaseTableTest : public ::testing::Test {
 protected:
  TConverterManager manager;
};

TEST_F(BaseTableTest, HoldsExactlyTheDerivedPairsWithTheirProceduresAndSizes) {
  int expectedPairs = 0;
  std::set<std::string> used;
  // The loops run over plain numbers, not over kAllTypes, so that pairs with codes the derivation
  // does not know are caught as well.
  for (int s = 0; s <= 45; ++s) {
    const Types dests = Destinations(static_cast<TDataType>(s));
    for (int d = 0; d <= 45; ++d) {
      const auto S = static_cast<TDataType>(s), D = static_cast<TDataType>(d);
      const TOnDemandConverter* c = manager.FindOnDemandConverter(S, D);
      const std::string pair = "(" + TypeName(S) + ", " + TypeName(D) + ")";
      if (!dests.count(D)) {
        EXPECT_EQ(c, nullptr) << "unexpected pair " << pair;
        continue;
      }
      ++expectedPairs;
      if (!c) {
        ADD_FAILURE() << "missing pair " << pair;
        continue;
      }
      EXPECT_EQ(c->SourceType, S);
      EXPECT_EQ(c->DestType, D);
      EXPECT_EQ(NameOf(c->Convert), Procedure(S, D)) << "Convert of " << pair;
      // The expected name comes from swapping the arguments, which works even where the reverse
      // pair is not in the table: for (dtExtBytes, dtInt8) it is "Int8ToExtBytes".
      EXPECT_EQ(NameOf(c->BackConvert), Procedure(D, S)) << "BackConvert of " << pair;
      const Sizes sizes = ExpectedSizes(S, D);
      EXPECT_EQ(SizeName(c->CalcLength), SizeName(sizes.length)) << "CalcLength of " << pair;
      EXPECT_EQ(SizeName(c->CalcScale), SizeName(sizes.scale)) << "CalcScale of " << pair;
      // Both directions are recorded because some procedures, such as Int8ToExtBytes, serve as a
      // BackConvert and nowhere as a Convert. Without the second insert the catalogue comparison
      // at the end would fail.
      used.insert(NameOf(c->Convert));
      used.insert(NameOf(c->BackConvert));
    }
  }
  // The sum of the rows: 13 plain numbers with 22 each, 2 BCD types with 23, dtDate and dtTime
  // with 11, dtDateTime with 12, 2 stamps with 11, 4 texts with 31, 2 memos with 29, dtBlob with
  // 30, 4 byte types with 31, dtVariant with 25 and dtGuid with 7.
  EXPECT_EQ(expectedPairs, 756);
  // The loop looks up one converter per pair and stops at code 45, so the manager's own total is
  // what would reveal surplus entries.
  EXPECT_EQ(manager.OnDemandConverters().Count(), 756);
  // Every procedure of the catalogue serves the table, and no two names
  // share one procedure (the comparisons above rely on that).
  std::set<TConvertProcedure> distinct;
  for (const auto& entry : ProceduresByName()) distinct.insert(entry.second);
  EXPECT_EQ(distinct.size(), ProceduresByName().size());
  std::set<std::string> catalogue;
  for (const auto& entry : ProceduresByName()) catalogue.insert(entry.first);
  EXPECT_EQ(used, catalogue);
}

// Compares the manager with itself and needs no derived names. A pair whose reverse is absent,
// such as (dtBlob, dtMemo), is passed over.
TEST_F(BaseTableTest, BackConvertIsTheConvertOfTheReversePair) {
  for (TDataType s : kAllTypes)
    for (TDataType d : Destinations(s)) {
      const TOnDemandConverter* there = manager.FindOnDemandConverter(s, d);
      const TOnDemandConverter* back = manager.FindOnDemandConverter(d, s);
      ASSERT_NE(there, nullptr);
      if (back) {
        EXPECT_EQ(there->BackConvert, back->Convert) << TypeName(s) << " -> " << TypeName(d);
      }
    }
}

TEST_F(BaseTableTest, PairsWithoutConverter) {
  struct Missing {
    TDataType s, d;
  };
  // Samples of each kind of gap: dates against integers, memos against variants, a type against
  // itself, and codes that have no row at all.
  for (Missing m : {Missing{dtDate, dtInt32}, Missing{dtInt32, dtDate}, Missing{dtMemo, dtVariant},
                    Missing{dtVariant, dtMemo}, Missing{dtGuid, dtGuid}, Missing{dtFixedString, dtString},
                    Missing{dtString, dtFixedWideString}, Missing{dtUnknown, dtUnknown}, Missing{35, dtString}})
    EXPECT_EQ(manager.FindOnDemandConverter(m.s, m.d), nullptr) << m.s << " -> " << m.d;
}

// Written with member addresses instead of derived names, so a mistake in Procedure() that
// happened to agree with the table would still show for these pairs.
TEST_F(BaseTableTest, ProcedureExceptions) {
  using C = TDataConverters;
  const TOnDemandConverter* c = manager.FindOnDemandConverter(dtCurrency, dtString);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Convert, &C::FloatToString);
  EXPECT_EQ(c->BackConvert, &C::StringToFloat);

  c = manager.FindOnDemandConverter(dtString, dtWideMemo);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Convert, &C::StringToWideMemo);
  EXPECT_EQ(c->BackConvert, &C::WideMemoToString);

  c = manager.FindOnDemandConverter(dtExtBytes, dtInt8);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Convert, &C::ExtBytesToInt8);
  EXPECT_EQ(c->BackConvert, &C::Int8ToExtBytes);

  c = manager.FindOnDemandConverter(dtCurrency, dtBCD);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Convert, &C::CurrencyToBCD);
  EXPECT_EQ(c->BackConvert, &C::BCDToFloat);

  for (auto [s, d] : {std::pair{dtFloat, dtCurrency}, std::pair{dtCurrency, dtFloat}}) {
    c = manager.FindOnDemandConverter(s, d);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Convert, &C::FloatToCurrency);
    EXPECT_EQ(c->BackConvert, &C::FloatToCurrency);
  }
  // (dtMemo, dtBlob) is not in the list because it is no pair; that direction is covered by the
  // BackConvert of (dtBlob, dtMemo).
  for (auto [s, d] : {std::pair{dtMemo, dtWideMemo}, std::pair{dtWideMemo, dtMemo}, std::pair{dtBlob, dtMemo},
                      std::pair{dtBlob, dtWideMemo}}) {
    c = manager.FindOnDemandConverter(s, d);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Convert, &C::MemoToWideMemo);
    EXPECT_EQ(c->BackConvert, &C::MemoToWideMemo);
  }
  c = manager.FindOnDemandConverter(dtBytes, dtBlob);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Convert, &C::BytesToBlob);
  EXPECT_EQ(c->BackConvert, &C::MemoToBytes);
}

TEST_F(BaseTableTest, SizeFunctionsOfPairs) {
  const TOnDemandConverter* c = manager.FindOnDemandConverter(dtWideString, dtBytes);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->CalcLength, nullptr);
  EXPECT_EQ(c->CalcLength(10), 20);
  c = manager.FindOnDemandConverter(dtBytes, dtWideString);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->CalcLength, nullptr);
  // An odd byte count rounds down: 7 / 2 = 3.
  EXPECT_EQ(c->CalcLength(7), 3);
  // Unknown lengths stay unknown through the mapping.
  EXPECT_EQ(c->CalcLength(-1), -1);
  c = manager.FindOnDemandConverter(dtGuid, dtString);
  ASSERT_NE(c, nullptr);
  // The argument plays no part. The text form has 32 hex digits, 4 hyphens and 2 braces, which
  // makes 38.
  EXPECT_EQ(c->CalcLength(0), 38);
  c = manager.FindOnDemandConverter(dtInt32, dtFMTBCD);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->CalcLength(10), 0);
  EXPECT_EQ(c->CalcScale(4), 0);
}

TEST(SizeConvertersTest, Results) {
  struct Case {
    SizeFunc f;
    const char* name;
    int32_t in, out;
  };
  // Negative lengths pass through halving and doubling unchanged, and results are capped at 65535.
  // Doubling 32767 gives 65534 and still fits, 32768 would give 65536 and is cut. The largest
  // int32_t checks that the doubling does not overflow before the cap applies. SameSize has no
  // cap, so 100000 stays.
  const Case cases[] = {
      {&TSizeConverters::HalfSize, "HalfSize", -1, -1},
      {&TSizeConverters::HalfSize, "HalfSize", -8000, -8000},
      {&TSizeConverters::HalfSize, "HalfSize", 0, 0},
      {&TSizeConverters::HalfSize, "HalfSize", 7, 3},
      {&TSizeConverters::HalfSize, "HalfSize", 8000, 4000},
      {&TSizeConverters::HalfSize, "HalfSize", 2147483647, 65535},
      {&TSizeConverters::DoubleSize, "DoubleSize", -1, -1},
      {&TSizeConverters::DoubleSize, "DoubleSize", 0, 0},
      {&TSizeConverters::DoubleSize, "DoubleSize", 10, 20},
      {&TSizeConverters::DoubleSize, "DoubleSize", 32767, 65534},
      {&TSizeConverters::DoubleSize, "DoubleSize", 32768, 65535},
      {&TSizeConverters::DoubleSize, "DoubleSize", 40000, 65535},
      {&TSizeConverters::DoubleSize, "DoubleSize", 2147483647, 65535},
      {&TSizeConverters::SameSize, "SameSize", -1, -1},
      {&TSizeConverters::SameSize, "SameSize", 100000, 100000},
      {&TSizeConverters::ZeroSize, "ZeroSize", 17, 0},
      {&TSizeConverters::Size20, "Size20", 1, 20},
      {&TSizeConverters::Size32, "Size32", 1, 32},
      {&TSizeConverters::GuidTextSize, "GuidTextSize", 16, 38},
  };
  for (const Case& c : cases) EXPECT_EQ(c.f(c.in), c.out) << c.name << "(" << c.in << ")";
}

}  // namespace
}  // namespace tavrin
