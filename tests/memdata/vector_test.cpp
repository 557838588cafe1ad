// Vector values: text form and its round trip, index rules, sparse storage,
// bit packing, arrays, bytes, assignment and comparison.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "memdata/dac_utils.h"
#include "memdata/vector.h"

namespace tavrin {
namespace {

// Exercises TCRVector through short-lived objects that V creates from a data type and an optional
// dimension count. Values go in as text, single elements, typed arrays or another vector, and are
// read back through ToString, the typed getters, Indexes or GetBytes, so each test checks one way
// in against another way out. A vector created without dimensions takes its size from what is
// stored in it, while one with dimensions refuses indexes outside them. Message turns a thrown
// Exception into its text, which lets the tests pin exact wording.
TSharedRef<TCRVector> V(TDataType t, int32_t d = 0) { return TCRVector::Create(t, d); }

// Returns a marker text when f does not throw, so a missing exception shows up as a readable
// mismatch. Only Exception is caught; any other type escapes and fails the test.
template <class F>
std::string Message(F f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "<no exception>";
}

// A subclass that writes two decimals.
class TwoDigitVector : public TCRVector {
 public:
  TAVRIN_CLASS(TwoDigitVector, TCRVector)
  using TCRVector::TCRVector;
  // The argument is ignored, so two decimals apply to every data type instead of the shortest text
  // that reads back exactly.
  int32_t FloatDigits(TDataType) const override { return 2; }

 protected:
  // Being protected, it keeps tests from putting the object on the stack or deleting it directly;
  // it is made through Create and held by the returned reference.
  ~TwoDigitVector() override = default;
};

TEST(VectorText, CreateFromStringAndRoundTrip) {
  EXPECT_EQ(V(dtVectorFloat32, 3)->ToString(), "[0,0,0]");
  auto v = V(dtVectorFloat32);
  v->FromString("[1.25, 2, 3]");
  EXPECT_EQ(v->GetDimensions(), 3);
  EXPECT_EQ(v->GetAsSingle(1), 1.25f);
  EXPECT_EQ(v->ToString(), "[1.25,2,3]");
  EXPECT_FALSE(v->GetIsNull());
  EXPECT_EQ(V(dtVectorFloat32)->ToString(), "[]");
  // A data-access shared object answers itself as its instance.
  EXPECT_EQ(v->GetInstance(), static_cast<void*>(v.get()));
}

// Every float kind reads back exactly what it wrote.
TEST(VectorText, ShortestTextRoundTripsEveryFloatKind) {
  // 0.1 and -1/3 have no exact binary form, 65504 is the largest finite half, -0.0 tests the sign,
  // and 1e300 is too large for both half and single, which brings infinity into the round trip.
  const double values[] = {0.1, -1.0 / 3, 1e-30, 6.02214076e23, 65504, -0.0, 1e300};
  for (TDataType t : {dtVectorFloat16, dtVectorFloat32, dtVectorFloat64, dtSparseVectorFloat64}) {
    auto a = V(t, 7);
    for (int i = 0; i < 7; ++i) a->SetAsDouble(i + 1, values[i]);
    auto b = V(t);
    b->FromString(a->ToString());
    ASSERT_EQ(b->Values().GetCount(), 7) << a->ToString();
    for (int i = 1; i <= 7; ++i) {
      const double x = a->GetAsDouble(i), y = b->GetAsDouble(i);
      // The infinity clause ignores the sign and 0 == -0 is true, so the sign bit is compared
      // separately below.
      EXPECT_TRUE(x == y || (std::isinf(x) && std::isinf(y))) << t << " " << a->ToString();
      EXPECT_EQ(std::signbit(x), std::signbit(y));
    }
  }
}

TEST(VectorText, FixedDigitsSubclass) {
  auto v = TCRVector::Create<TwoDigitVector>(dtVectorFloat64, 2);
  v->SetAsDouble(1, 1.256);
  v->SetAsDouble(2, -3);
  EXPECT_EQ(v->ToString(), "[1.26,-3.00]");
}

TEST(VectorText, IntegerKindsAndLow8Bits) {
  auto i8 = V(dtVectorInt8);
  i8->FromString("[ -128 , 127, 257 ]");
  EXPECT_EQ(i8->ToString(), "[-128,127,1]");
  auto b = V(dtVectorBit);
  // 257 is 0x101, whose low byte is 1, so it stores 1, while 2 stores 0. Eight items are given
  // because a bit vector needs a multiple of 8.
  b->FromString("[1,0,1,257,0,0,0,2]");
  EXPECT_EQ(b->ToString(), "[1,0,1,1,0,0,0,0]");
}

TEST(VectorText, BoundsAndBadText) {
  auto v = V(dtVectorFloat32);
  int32_t s, e, n;
  struct Case {
    const char* text;
    int32_t count;
  } cases[] = {{"[]", 0}, {"[ ]", 0}, {"[1]", 1}, {"[1,2]", 2}, {"[,]", 1}, {"x[1,2]y", 2}};
  for (const auto& c : cases) {
    ASSERT_TRUE(v->ParseBounds(c.text, s, e, n)) << c.text;
    EXPECT_EQ(n, c.count) << c.text;
  }
  EXPECT_FALSE(v->ParseBounds("1,2", s, e, n));
  EXPECT_FALSE(v->ParseBounds("[1,2", s, e, n));
  for (const char* bad : {"1,2,3", "[1,2", ""})
    EXPECT_EQ(Message([&] { v->FromString(bad); }), "Invalid vector string") << bad;
  // The failing item leaves the new dimensions and the items before it.
  EXPECT_THROW(v->FromString("[4,x,6]"), EConvertError);
  EXPECT_EQ(v->GetDimensions(), 3);
  EXPECT_EQ(v->GetAsSingle(1), 4.0f);
  EXPECT_THROW(v->FromString("[,]"), EConvertError);
  EXPECT_EQ(v->GetDimensions(), 1);
  // None of these items is a number, yet the range message comes instead of EConvertError, so the
  // count is checked before an item is converted.
  EXPECT_EQ(Message([&] { v->FromString("[" + std::string(65536, ',') + "]"); }),
            "Invalid vector dimensions. The value must be in range 0 - 65535.");
}

TEST(VectorErrors, CreateIndexAndTypeMessages) {
  for (TDataType t : {TDataType{42}, TDataType{49}, TDataType{41}, TDataType{55}})
    EXPECT_EQ(Message([&] { V(t, 1); }), "Unsupported vector type") << t;
  EXPECT_EQ(Message([&] { V(dtVectorFloat32, -1); }), "Invalid vector dimensions. The value must be in range 0 - 65535.");
  auto v = V(dtVectorFloat32, 3);
  // Indexes are 1-based, so 0 and 4 are the nearest misses for three dimensions. The upper bound
  // in the message is the vector's own size.
  for (int32_t i : {0, 4})
    EXPECT_EQ(Message([&] { v->GetAsSingle(i); }), "Index out of range. The value must be in range 1 - 3.") << i;
  EXPECT_EQ(Message([&] { V(dtVectorInt8, 2)->GetAsDouble(1); }), "Cannot access a Int8 vector as desired type");
  // Single elements are not converted between float kinds here, although a Float32 vector does
  // accept a whole array of halves, as VectorArrays shows.
  EXPECT_EQ(Message([&] { v->GetAsHalf(1); }), "Cannot access a Float32 vector as desired type");
  EXPECT_EQ(Message([&] { V(dtSparseVectorFloat32, 2)->SetAsSingleArray({1, 2}); }),
            "Cannot access a sparse vector as a consistent array. Use AsSparseArray instead.");
  EXPECT_EQ(Message([&] { V(dtSparseVectorFloat32, 2)->GetAsDoubleArray(); }),
            "Cannot access a sparse vector as a consistent array. Use AsSparseArray instead.");
  // Even an empty list is refused, because the check is on the kind of storage and not on the
  // contents.
  EXPECT_EQ(Message([&] { v->SetAsSparseArray({}); }),
            "Cannot access a consistent vector as a sparse array. Use appropriate AsArray instead.");
  EXPECT_EQ(Message([&] { v->SetBytes("abc", 3); }), "Invalid bytes number");
}

TEST(VectorIndex, DenseWithoutDimensionsGrows) {
  auto v = V(dtVectorFloat64);
  // Reading is enough to grow an open dense vector: asking for element 5 leaves five zeros behind.
  // The write to 7 then adds element 6 as a zero too.
  EXPECT_EQ(v->GetAsDouble(5), 0.0);
  EXPECT_EQ(v->Values().GetCount(), 5);
  v->SetAsDouble(7, 2.5);
  EXPECT_EQ(v->ToString(), "[0,0,0,0,0,0,2.5]");
  EXPECT_THROW(v->GetAsDouble(70000), Exception);  // never past the limit
}

TEST(VectorSparse, IndexesStayOrderedAndMissesReadZero) {
  auto v = V(dtSparseVectorFloat32, 10);
  v->SetAsSingle(7, 7.5f);
  v->SetAsSingle(3, 3.5f);
  EXPECT_EQ(v->Indexes(), (TCRVectorIndexArray{3, 7}));
  EXPECT_EQ(v->GetAsSingle(5), 0.0f);
  EXPECT_EQ(v->GetAsSingle(7), 7.5f);
  const TSparseVectorArray items = v->GetAsSparseArray();
  // Still two entries after element 5 was read, so a miss does not insert a zero.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Index, 3u);
  EXPECT_EQ(items[1].Value.AsDouble(), 7.5);
  // The text lists stored values only and drops their indexes; reading it back would put them at 1
  // and 2 instead of 3 and 7.
  EXPECT_EQ(v->ToString(), "[3.5,7.5]");
  EXPECT_EQ(v->GetAsSingleArray(), (TSingleVectorArray{0, 0, 3.5f, 0, 0, 0, 7.5f, 0, 0, 0}));
  EXPECT_EQ(v->GetAsVariant(4).AsInteger(), 0);
}

TEST(VectorSparse, FromStringStartsAtLowIndex) {
  auto v = V(dtSparseVectorInt8);
  v->FromString("[5,6]");
  EXPECT_EQ(v->Indexes(), (TCRVectorIndexArray{1, 2}));
  EXPECT_EQ(v->GetAsShortInt(1), 5);
  EXPECT_EQ(v->GetAsShortInt(2), 6);
}

TEST(VectorSparse, SparseArraySetterSortsAndRaisesDimensions) {
  auto v = V(dtSparseVectorUInt8, 2);
  // The items arrive as 9, 4, 6 and are stored in index order; the highest index raises the
  // dimensions from 2 to 9.
  v->SetAsSparseArray({{9, Variant(int32_t{90})}, {4, Variant(int32_t{40})}, {6, Variant(int32_t{60})}});
  EXPECT_EQ(v->Indexes(), (TCRVectorIndexArray{4, 6, 9}));
  EXPECT_EQ(v->GetDimensions(), 9);
  EXPECT_EQ(v->GetAsByte(6), 60);
  EXPECT_THROW(v->SetAsSparseArray({{0, Variant(int32_t{1})}}), Exception);
}

TEST(VectorBits, PackingAndMultipleOfEight) {
  EXPECT_EQ(Message([] { V(dtVectorBit, 12); }), "Dimension mismatch. The value must be a multiple of 8.");
  auto v = V(dtVectorBit, 16);
  // Element 9 is the lowest bit of the second byte: (9 - 1) / 8 = 1 with remainder 0, hence 0x01
  // there.
  v->SetAsBit(9, 1);
  EXPECT_EQ(v->GetBytes(), (TBytes{0x00, 0x01}));
  v->SetAsBit(9, 257);  // low 8 bits are 1
  v->SetAsBit(1, 2);    // cleared
  EXPECT_EQ(v->GetBytes(), (TBytes{0x00, 0x01}));
  EXPECT_EQ(v->GetAsBit(9), 1);
  // Element 1 gives 0x01 and element 8 gives 0x80, together 0x81; the value 5 sets its bit. The
  // array also replaces the old size, so one byte is left of two.
  v->SetAsBitArray({1, 0, 0, 0, 0, 0, 0, 5});
  EXPECT_EQ(v->GetBytes(), (TBytes{0x81}));
  EXPECT_THROW(v->SetAsBitArray({1, 0, 1}), Exception);
}

TEST(VectorArrays, ConversionsBetweenFloatKinds) {
  auto h = V(dtVectorFloat16);
  h->SetAsSingleArray({1.5f, -2.0f});
  EXPECT_EQ(h->GetAsHalfArray(), (THalfVectorArray{SingleToHalf(1.5f), SingleToHalf(-2.0f)}));
  EXPECT_EQ(h->GetAsDoubleArray(), (TDoubleVectorArray{1.5, -2.0}));
  auto s = V(dtVectorFloat32);
  s->SetAsHalfArray({SingleToHalf(0.5f), SingleToHalf(4.0f)});
  EXPECT_EQ(s->GetAsSingleArray(), (TSingleVectorArray{0.5f, 4.0f}));
  auto d = V(dtVectorFloat64);
  d->SetAsDoubleArray({1e300, 2});
  EXPECT_EQ(d->GetAsDouble(1), 1e300);
  EXPECT_EQ(d->GetAsVariant(2).VarType(), varDouble);
  // A half element comes out as a 16-bit word variant, not as a floating-point one, unlike the
  // Float64 element above.
  EXPECT_EQ(h->GetAsVariant(1).VarType(), varWord);
}

TEST(VectorAssign, BytesAndClassRules) {
  auto a = V(dtSparseVectorFloat32, 10);
  a->SetAsSingle(8, 1);
  a->SetAsSingle(2, 2);
  auto b = V(dtSparseVectorFloat32, 10);
  b->Assign(a.get());
  EXPECT_EQ(b->Indexes(), (TCRVectorIndexArray{2, 8}));
  EXPECT_EQ(b->GetAsSingle(8), 1.0f);
  EXPECT_EQ(b->Compare(*a), 0);
  auto empty = V(dtSparseVectorFloat32);
  b->Assign(empty.get());
  EXPECT_TRUE(b->GetIsNull());
  EXPECT_TRUE(b->Indexes().empty());
  EXPECT_TRUE(empty->GetIsNull());
  // A receiver of a base class of the source's class is refused.
  auto internal = TCRVector::Create<TInternalVector>(dtVectorFloat32, 1);
  EXPECT_EQ(Message([&] { a->Assign(internal.get()); }), "Invalid assign type");
  EXPECT_NO_THROW(internal->Assign(V(dtVectorFloat32, 1).get()));
  EXPECT_EQ(Message([&] { V(dtVectorFloat32, 1)->Compare(*V(dtVectorInt8, 1)); }), "Invalid compare type");
  // Compare is stricter than Assign: this pair of classes was accepted for assignment just above
  // but is refused here.
  EXPECT_EQ(Message([&] { internal->Compare(*V(dtVectorFloat32, 1)); }), "Invalid compare type");
  // A dense source into a sparse receiver keeps one index per element.
  auto dense = V(dtVectorFloat32);
  dense->FromString("[1,2,3]");
  auto sparse = V(dtSparseVectorFloat32);
  sparse->Assign(dense.get());
  EXPECT_EQ(sparse->Indexes(), (TCRVectorIndexArray{1, 2, 3}));
  EXPECT_EQ(sparse->GetAsSingle(3), 3.0f);
  // The vector ends up null even though the argument is false, so this call cannot be used to keep
  // its contents.
  sparse->SetIsNull(false);
  EXPECT_TRUE(sparse->GetIsNull());
}

TEST(VectorCompare, TolerancesCountsAndSpecialValues) {
  auto f = [](TDataType t, const char* text) {
    auto v = V(t);
    v->FromString(text);
    return v;
  };
  EXPECT_EQ(f(dtVectorFloat32, "[0,1]")->Compare(*f(dtVectorFloat32, "[1e-8,1]")), 0);
  // The Float32 tolerance lies between 1e-8, which compared equal to 0 above, and 1e-6.
  EXPECT_EQ(f(dtVectorFloat32, "[0,1]")->Compare(*f(dtVectorFloat32, "[1e-6,1]")), -1);
  // The element count decides before any value does, so three zeros rank above two nines.
  EXPECT_EQ(f(dtVectorFloat32, "[0,0,0]")->Compare(*f(dtVectorFloat32, "[9,9]")), 1);
  EXPECT_EQ(f(dtVectorFloat32, "[9,9]")->Compare(*f(dtVectorFloat32, "[0,0,0]")), -1);
  EXPECT_EQ(f(dtVectorFloat16, "[0]")->Compare(*f(dtVectorFloat16, "[-0]")), 0);
  EXPECT_EQ(f(dtVectorFloat16, "[0]")->Compare(*f(dtVectorFloat16, "[0]")), 0);
  EXPECT_EQ(f(dtVectorFloat16, "[2]")->Compare(*f(dtVectorFloat16, "[-2]")), 1);
  // NaN gives 1 on either side, so swapping the operands does not flip the result and the order is
  // unfit for sorting such values.
  EXPECT_EQ(f(dtVectorFloat32, "[nan]")->Compare(*f(dtVectorFloat32, "[1]")), 1);
  EXPECT_EQ(f(dtVectorFloat32, "[1]")->Compare(*f(dtVectorFloat32, "[nan]")), 1);
  EXPECT_EQ(f(dtVectorFloat64, "[0]")->Compare(*f(dtVectorFloat64, "[1e-16]")), 0);
  EXPECT_EQ(f(dtVectorFloat64, "[0]")->Compare(*f(dtVectorFloat64, "[1e-15]")), -1);
  EXPECT_EQ(f(dtVectorInt8, "[-1]")->Compare(*f(dtVectorInt8, "[1]")), -1);
  EXPECT_EQ(f(dtVectorUInt8, "[255]")->Compare(*f(dtVectorUInt8, "[1]")), 1);
  // Bits compare as packed bytes: element 8 is 0x80 and element 1 is 0x01, so the left side is
  // greater although its first element is smaller.
  EXPECT_EQ(f(dtVectorBit, "[0,0,0,0,0,0,0,1]")->Compare(*f(dtVectorBit, "[1,0,0,0,0,0,0,0]")), 1);
}

}  // namespace
}  // namespace tavrin
