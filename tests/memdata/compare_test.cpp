// Value comparison of the data model: typed comparison of stored values,
// field against value and field against field, and the text, byte and
// variant comparisons beneath them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "field_test_support.h"
#include "base/encoding.h"
#include "memdata/compare.h"
#include "memdata/mem_data.h"
#include "memdata/vector.h"

namespace tavrin {
namespace {

using testing_support::RecordFixture;
using testing_support::TestData;

constexpr TCompareOptions Opt(std::initializer_list<TCompareOption> list) {
  TCompareOptions s = 0;
  // The cast brings the result of the bitwise or back to the set type. The bits add up, so naming
  // two options gives a set holding both.
  for (TCompareOption o : list) s = static_cast<TCompareOptions>(s | CompareOptionBit(o));
  return s;
}

// Compares two values of one C++ type through their addresses, with the same size for both sides.
// A t2 of 0 means that b has the type of a; a different t2 must describe a value of the same C++
// type, as with dtFloat against dtDateTime, both held in a double.
template <class T>
int Typed(TData& d, T a, T b, TDataType t, TDataType t2 = 0) {
  return d.InternalCompareFieldValue(&a, sizeof a, t, &b, sizeof b, t2 ? t2 : t, false, false, 0);
}

TEST(TypedCompare, NumbersDatesAndBooleans) {
  TestData d;
  // Read as signed, 2^63 would be negative and the result 1, so -1 shows that the comparison is
  // unsigned. The dtUInt32 case below does the same with 0xFFFFFFFF.
  EXPECT_EQ(Typed<uint64_t>(d, 1, uint64_t{1} << 63, dtUInt64), -1);
  EXPECT_EQ(Typed<int64_t>(d, -1, 1, dtInt64), -1);
  EXPECT_EQ(Typed<uint32_t>(d, 0xFFFFFFFFu, 1, dtUInt32), 1);
  EXPECT_EQ(Typed<int8_t>(d, -5, 3, dtInt8), -1);
  EXPECT_EQ(Typed<uint16_t>(d, 7, 7, dtUInt16), 0);
  // Plain floats are compared exactly: 0.1 + 0.2 is slightly above 0.3 in binary, and no tolerance
  // hides it.
  EXPECT_EQ(Typed<double>(d, 0.1 + 0.2, 0.3, dtFloat), 1);
  EXPECT_EQ(Typed<float>(d, 1.0f, 1.0f + 1e-7f, dtSingle), -1);
  // Date-times count in days, so a millisecond is 1/86400000. Half of one still compares as equal,
  // two of them do not.
  const double day = 46000.25, ms = 1.0 / 86400000;
  EXPECT_EQ(Typed<double>(d, day, day + ms / 2, dtDateTime), 0);
  EXPECT_EQ(Typed<double>(d, day, day + 2 * ms, dtDateTime), -1);
  EXPECT_EQ(Typed<double>(d, day + ms / 2, day, dtFloat, dtDateTime), 0);  // float against a date-time
  EXPECT_EQ(Typed<int64_t>(d, 20000, 10000, dtBCD), 1);
  // In little-endian order 0x0100 is stored as the bytes 00 01, so the first byte reads as false
  // on both sides. In the next case 2 and 1 are both true and therefore equal.
  EXPECT_EQ(Typed<uint16_t>(d, 0x0100, 0, dtBoolean), 0);  // only the first byte
  EXPECT_EQ(Typed<uint16_t>(d, 2, 1, dtBoolean), 0);
  EXPECT_EQ(Typed<uint16_t>(d, 1, 0, dtBoolean), 1);
  EXPECT_EQ(Typed<TBcd>(d, StrToBcd("1.5"), StrToBcd("-2"), dtFMTBCD), 1);
}

TEST(TypedCompare, IncomparableTypesRaiseTheInternalError) {
  TestData d;
  long double a = 1, b = 2;
  try {
    d.InternalCompareFieldValue(&a, 10, dtExtended, &b, 10, dtExtended, false, false, 0);
    FAIL();
  } catch (const Exception& e) {
    // The number at the end is the code of dtExtended, the type passed in. The text is matched in
    // full, spelling included.
    EXPECT_EQ(e.Message(), "Internal error in TData.InternalCompareFieldValuer.\r\nInvalid ValueType: 17");
  }
  void* obj = nullptr;
  EXPECT_THROW(d.InternalCompareFieldValue(&obj, 8, 35, &obj, 8, 35, false, false, 0), Exception);
}

TEST(TypedCompare, BytesDropFillingZeros) {
  TestData d;
  // The zeros at the end of a are dropped as filling, which makes it equal to b. The zero inside c
  // counts because a nonzero byte follows it, so c is longer and greater.
  const uint8_t a[] = {1, 2, 0, 0}, b[] = {1, 2}, c[] = {1, 2, 0, 1};
  EXPECT_EQ(d.InternalCompareFieldValue(a, 4, dtBytes, b, 2, dtBytes, false, false, 0), 0);
  EXPECT_EQ(d.InternalCompareFieldValue(b, 2, dtBytes, a, 4, dtBytes, false, false, 0), 0);
  EXPECT_EQ(d.InternalCompareFieldValue(c, 4, dtBytes, b, 2, dtBytes, false, false, 0), 1);
  // Only dtBytes drops zeros. As dtVarBytes the same two values differ, and the longer one is
  // greater.
  EXPECT_EQ(d.InternalCompareFieldValue(a, 4, dtVarBytes, b, 2, dtVarBytes, false, false, 0), 1);
  // For the extended type the value is a pointer to the bytes, so the address of that pointer is
  // passed while the length stays that of the bytes, 2.
  const void* heap = b;
  EXPECT_EQ(d.InternalCompareFieldValue(&heap, 2, dtExtVarBytes, &heap, 2, dtExtVarBytes, false, false, 0), 0);
}

TEST(TypedCompare, VectorsAndVariants) {
  TestData d;
  auto a = TCRVector::Create<TInternalVector>(dtVectorFloat32, 0);
  auto b = TCRVector::Create<TInternalVector>(dtVectorFloat32, 0);
  a->FromString("[1,2,3]");
  b->FromString("[1,2]");
  // A stored vector is a pointer in the record, so the comparison gets the address of a raw
  // pointer. The smart pointers a and b keep ownership and must outlive the calls.
  TCRVector* pa = a.get();
  TCRVector* pb = b.get();
  EXPECT_EQ(d.InternalCompareFieldValue(&pa, 8, dtVectorFloat32, &pb, 8, dtVectorFloat32, false, false, 0), 1);
  // A text against a vector field: read as a vector of the field's kind.
  const char key[] = "[1, 2.0]";
  // The first 8 is the number of characters in the key, the second the size of a pointer; they are
  // equal only by chance. A changed key needs a new length.
  EXPECT_EQ(d.InternalCompareFieldValue(key, 8, dtString, &pb, 8, dtVectorFloat32, false, false, 0), 0);
  EXPECT_EQ(d.InternalCompareFieldValue(key, 8, dtString, &pa, 8, dtVectorFloat32, false, false, 0), -1);

  auto v1 = MakeShared<TVariantObject>();
  auto v2 = MakeShared<TVariantObject>();
  TVariantObject* p1 = v1.get();
  TVariantObject* p2 = v2.get();
  v1->Value = Variant(int32_t{5});
  v2->Value = Variant(2.5);
  // 5 against 2.5 by value, although one variant holds an integer and the other a double.
  EXPECT_EQ(d.InternalCompareFieldValue(&p1, 8, dtVariant, &p2, 8, dtVariant, false, false, 0), 1);
  int32_t six = 6;
  // A variant can also meet a plain value: 5 against the integer 6, passed directly with its own
  // type and size.
  EXPECT_EQ(d.InternalCompareFieldValue(&p1, 8, dtVariant, &six, 4, dtInt32, false, false, 0), -1);
}

// Two texts are compared as text even when both look like numbers, so "10" comes before "9". Byte
// arrays go by length first and by content only when the lengths agree: {9} is below {1, 3}, and
// {1, 2} is below {1, 3} through the second byte.
TEST(VariantCompare, Rules) {
  struct Case {
    Variant a, b;
    int expected;
  } cases[] = {
      {Variant(int32_t{3}), Variant(uint64_t{5}), -1},       // numeric kinds by value
      {Variant(int16_t{7}), Variant(7.0), 0},
      {Variant("abc"), Variant(int32_t{1}), 1},              // texts: "abc" after "1"
      {Variant("10"), Variant("9"), -1},
      {Variant::Null(), Variant(int32_t{1}), -1},            // by kind code
      {Variant(int32_t{1}), Variant::Null(), 1},
      {Variant::Null(), Variant::Null(), 0},
      {Variant::FromBytes({1, 2}), Variant::FromBytes({1, 3}), -1},
      {Variant::FromBytes({9}), Variant::FromBytes({1, 3}), -1},  // the longer is greater
      {Variant::FromBytes({1}), Variant::Null(), 1},
      {Variant::FromBytes({1}), Variant(int32_t{1}), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVariants(c.a, c.b), c.expected) << c.a.AsString() << " " << c.b.AsString();
}

TEST(TextCompare, OptionsTable) {
  // With the partial options s1 is the key and s2 the value searched, so the order matters: "Jo"
  // matches "John", but "Johnny" does not. Ordinal comparison goes by code, which puts "B" (0x42)
  // before "a" (0x61).
  struct Case {
    const char* s1;
    const char* s2;
    TCompareOptions o;
    int expected;
  } cases[] = {
      {"Jo", "John", Opt({coPartialKey}), 0},
      {"Johnny", "John", Opt({coPartialKey}), 1},
      {"jo", "JOHN", Opt({coPartialKey, coCaseInsensitive}), 0},
      {"Jx", "John", Opt({coPartialKey}), 1},
      {"OH", "John", Opt({coPartialCompare, coCaseInsensitive}), 0},
      {"OH", "John", Opt({coPartialCompare}), 1},
      {"oh", "John", Opt({coPartialCompare}), 0},
      {"abc", "ABC", Opt({coCaseInsensitive}), 0},
      {"abc", "abd", 0, -1},
      {"B", "a", Opt({coOrdinalCompare}), -1},
      {"ab", "abc", Opt({coOrdinalCompare}), -1},
      {"\xC3\xA9", "z", Opt({coOrdinalCompare}), 1},
  };
  // Each row runs through the narrow and the wide comparison, and both must agree. For the
  // accented letter, the UTF-8 lead byte 0xC3 and the wide code 0xE9 are both above "z" (0x7A).
  for (const auto& c : cases) {
    EXPECT_EQ(CompareStrings(c.s1, c.s2, c.o), c.expected) << c.s1 << " " << c.s2;
    EXPECT_EQ(CompareWideStrings(Utf8DecodeToWide(c.s1), Utf8DecodeToWide(c.s2), c.o), c.expected) << c.s1;
  }
  const uint8_t a[] = {2, 3}, b[] = {1, 2, 3};
  // {2, 3} is found inside {1, 2, 3}; the other way round the longer value cannot be inside the
  // shorter one.
  EXPECT_EQ(CompareBinary(a, 2, b, 3, Opt({coPartialCompare})), 0);
  EXPECT_EQ(CompareBinary(b, 3, a, 2, Opt({coPartialCompare})), 1);
  EXPECT_EQ(CompareBinary(b, 2, b, 3, Opt({coPartialKey})), 0);
  EXPECT_EQ(CompareBinary(b, 2, b, 3, 0), -1);
  // Without options the first differing byte decides, here 2 against 1, even though a is shorter.
  // This differs from byte arrays in variants, where length comes first.
  EXPECT_EQ(CompareBinary(a, 2, b, 3, 0), 1);
}

class FieldCompare : public RecordFixture {};

TEST_F(FieldCompare, FieldsAgainstValuesAndEachOther) {
  TFieldDesc* name = Add(dtString, 20);
  TFieldDesc* num = Add(dtInt32);
  Layout();
  void* r1 = NewRecord();
  // Stays without values until later in the test: its null name is what the null order checks rely
  // on.
  void* r2 = NewRecord();
  data.PutField(*name, r1, "John", 4);
  int32_t twelve = 12;
  data.PutField(*num, r1, &twelve, 4);

  // The key is the first operand, so "13" against the stored 12 gives 1. A text key works for the
  // integer field too.
  struct Case {
    const char* key;
    TFieldDesc* field;
    TCompareOptions o;
    int expected;
  } cases[] = {
      {"Jo", name, Opt({coPartialKey}), 0},
      {"Johnny", name, Opt({coPartialKey}), 1},
      {"OH", name, Opt({coPartialCompare, coCaseInsensitive}), 0},
      {"john", name, Opt({coCaseInsensitive}), 0},
      {"12", num, 0, 0},
      {"13", num, 0, 1},
  };
  for (const auto& c : cases) {
    for (bool useBuf : {false, true})
      EXPECT_EQ(data.CompareFieldValue(c.key, static_cast<int32_t>(std::strlen(c.key)), dtString, *c.field, r1, c.o,
                                       useBuf),
                c.expected)
          << c.key << " " << useBuf;
  }
  // Nulls first, or last with coInvertNullOrder.
  EXPECT_EQ(data.CompareFields(r2, r1, *name, 0, true), -1);
  // The same pair as above with the opposite sign: r2 has the null, and the option puts it after
  // "John". Two nulls are equal, as the check of r2 against itself shows.
  EXPECT_EQ(data.CompareFields(r2, r1, *name, Opt({coInvertNullOrder}), true), 1);
  EXPECT_EQ(data.CompareFields(r1, r2, *name, Opt({coInvertNullOrder}), false), -1);
  EXPECT_EQ(data.CompareFields(r2, r2, *name, 0, false), 0);
  data.PutField(*name, r2, "Joan", 4);
  EXPECT_EQ(data.CompareFields(r1, r2, *name, 0, true), 1);
  // The length of 6 takes in the two trailing spaces, which make the values differ at first.
  data.PutField(*name, r2, "John  ", 6);
  EXPECT_NE(data.CompareFields(r1, r2, *name, 0, false), 0);
  // The record is not written again, so the setting takes effect when values are compared, not
  // when they are stored.
  data.SetTrimVarChar(true);
  EXPECT_EQ(data.CompareFields(r1, r2, *name, 0, false), 0);
}

TEST(SortOptions, FromSortType) {
  TestData d;
  // A fresh column gives no options. Each later check compares the whole set, so a sort type must
  // add its own bit and nothing else.
  TSortColumn c;
  EXPECT_EQ(d.GetSortOptions(c), 0);
  c.SortType = stCaseInsensitive;
  EXPECT_EQ(d.GetSortOptions(c), CompareOptionBit(coCaseInsensitive));
  c.SortType = stBinary;
  EXPECT_EQ(d.GetSortOptions(c), CompareOptionBit(coOrdinalCompare));
}

}  // namespace
}  // namespace tavrin
