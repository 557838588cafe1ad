// The converter registry's hash tables and the manager's registration,
// search and copy operations: capacity and growth, duplicates, the fetch
// converters' range search and its order, copies of on-demand converters.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "typemap/converter_manager.h"
#include "typemap/data_converters.h"

namespace tavrin {
namespace {

// Builds a converter by hand for tests that fill a dictionary directly, without a manager. A bound
// of -1 leaves that side of the range open.
std::unique_ptr<TFetchConverter> Fetch(uint16_t dbType, int32_t lenMin, int32_t lenMax, int32_t scaleMin,
                                       int32_t scaleMax, TDataType dataType, TDataType fieldType) {
  auto c = std::make_unique<TFetchConverter>();
  c->DBType = dbType;
  c->DBLengthMin = lenMin;
  c->DBLengthMax = lenMax;
  c->DBScaleMin = scaleMin;
  c->DBScaleMax = scaleMax;
  c->DataType = dataType;
  c->FieldType = fieldType;
  return c;
}

// The same two functions are used whatever the types are. The table tests look only at the key (s,
// d) and do not run the conversion, so the functions need not fit the types.
std::unique_ptr<TOnDemandConverter> Pair(TDataType s, TDataType d) {
  return std::make_unique<TOnDemandConverter>(s, d, &TDataConverters::StringToInt8, &TDataConverters::Int8ToString);
}

// Turns the outcome into text, so one comparison covers both a wrong message and a missing error.
// Exceptions of other types are not caught here and fail the test themselves.
template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const EDataTypeMappingError& e) {
    return e.Message();
  }
  return "<no error>";
}

TEST(ConverterDictionaryTest, HashCode) {
  EXPECT_EQ(TConverterDictionary::HashCode(0, 0), 43u);  // 42, then + 1
  // 1 ^ 2 ^ 2<<3 ^ 1<<6 ^ 2<<9 ^ 1<<12 = 5203
  EXPECT_EQ(TConverterDictionary::HashCode(1, 2), 5204u);
  // The loops run past 65535 on purpose or not at no cost: the casts wrap, so 69790 is tested as
  // key 4254. The strides differ, which varies the pairs across the 16-bit range.
  for (uint32_t k1 = 0; k1 < 70000; k1 += 997)
    for (uint32_t k2 = 0; k2 < 70000; k2 += 1009) {
      uint32_t h = TConverterDictionary::HashCode(static_cast<uint16_t>(k1), static_cast<uint16_t>(k2));
      EXPECT_NE(h, 0u);
      // With the top bit clear the hash stays non-negative when it is held as a signed 32-bit
      // number.
      EXPECT_EQ(h & 0x80000000u, 0u);
    }
}

TEST(ConverterDictionaryTest, CapacityGivesSlots) {
  struct Case {
    int32_t capacity, slots;
  };
  // Slot counts are powers of two with a minimum of 4, apart from capacity 0, which allocates
  // none. The threshold is half the slots and can be below the requested capacity: 3 gives 4 slots
  // and a threshold of 2, so the third Add still grows the table.
  for (Case c : {Case{0, 0}, Case{1, 4}, Case{3, 4}, Case{4, 8}, Case{6, 8}, Case{7, 16}, Case{256, 512},
                 Case{1024, 2048}}) {
    TOnDemandConverterDictionary dict(c.capacity);
    EXPECT_EQ(dict.Length(), c.slots) << "capacity " << c.capacity;
    EXPECT_EQ(dict.GrowThreshold(), c.slots / 2) << "capacity " << c.capacity;
    EXPECT_EQ(dict.Count(), 0);
  }
  // A capacity equal to the slot count leaves the table as it is.
  TOnDemandConverterDictionary dict(1);
  // Resizing differs from construction here: a new table of capacity 4 gets 8 slots, but an
  // existing table of 4 slots stays at 4. Asking for 5 is what moves it to 8.
  dict.SetCapacity(4);
  EXPECT_EQ(dict.Length(), 4);
  dict.SetCapacity(5);
  EXPECT_EQ(dict.Length(), 8);
  // Zero is accepted because the table holds nothing. It gives the slots back.
  dict.SetCapacity(0);
  EXPECT_EQ(dict.Length(), 0);
}

TEST(ConverterDictionaryTest, CapacityErrors) {
  EXPECT_EQ(ErrorOf([] { TOnDemandConverterDictionary dict(-1); }), "List capacity out of bounds");
  EXPECT_EQ(ErrorOf([] { TFetchConverterDictionary dict(-5); }), "List capacity out of bounds");
  // Too large for the table to address: refused, not overflowed.
  EXPECT_EQ(ErrorOf([] { TOnDemandConverterDictionary dict(INT32_MAX); }), "List capacity out of bounds");

  TOnDemandConverterDictionary dict;
  for (TDataType d = 1; d <= 5; ++d) dict.Add(Pair(dtString, d));
  // Five converters are stored, so a capacity of 4 is refused. The count after it shows that the
  // refusal leaves the contents alone.
  EXPECT_EQ(ErrorOf([&] { dict.SetCapacity(4); }), "List capacity out of bounds");
  EXPECT_EQ(dict.Count(), 5);
  // A null converter raises an error and is not stored.
  EXPECT_EQ(ErrorOf([&] { dict.Add(nullptr); }), "Unexpected data type mapping error");
  EXPECT_EQ(dict.Count(), 5);
  dict.SetCapacity(100);  // rehash keeps every converter
  EXPECT_EQ(dict.Length(), 256);
  for (TDataType d = 1; d <= 5; ++d) EXPECT_NE(dict.Find(dtString, d), nullptr);
}

// The first Add allocates 4 slots with a threshold of 2. The second fits exactly, and the third
// would exceed the threshold, so the table doubles to 8.
TEST(ConverterDictionaryTest, GrowsFromNothingToFourThenEight) {
  TOnDemandConverterDictionary dict(0);
  EXPECT_EQ(dict.Length(), 0);
  EXPECT_EQ(dict.Find(dtString, dtInt8), nullptr);  // an empty table finds nothing
  dict.Add(Pair(dtString, dtInt8));
  EXPECT_EQ(dict.Length(), 4);
  dict.Add(Pair(dtString, dtInt16));
  EXPECT_EQ(dict.Length(), 4);
  dict.Add(Pair(dtString, dtInt32));
  EXPECT_EQ(dict.Length(), 8);
  EXPECT_EQ(dict.Count(), 3);
  for (TDataType d : {dtInt8, dtInt16, dtInt32}) EXPECT_NE(dict.Find(dtString, d), nullptr);

  // Clear drops the slots along with the converters, so the threshold is 0 again and the next Add
  // starts over from 4 slots.
  dict.Clear();
  EXPECT_EQ(dict.Length(), 0);
  EXPECT_EQ(dict.Count(), 0);
  EXPECT_EQ(dict.GrowThreshold(), 0);
  EXPECT_EQ(dict.Find(dtString, dtInt8), nullptr);
  dict.Add(Pair(dtString, dtInt8));
  EXPECT_EQ(dict.Length(), 4);
}

TEST(ConverterDictionaryTest, ManyPairsStayFindableAndHalfFull) {
  TOnDemandConverterDictionary dict;
  for (int s = 0; s < 60; ++s)
    for (int d = 0; d < 60; ++d) {
      dict.Add(Pair(static_cast<TDataType>(s), static_cast<TDataType>(d)));
      // Checked after each Add, since a check at the end would miss a table that was too full for
      // a while between two growths.
      ASSERT_LE(dict.Count(), dict.GrowThreshold());
    }
  EXPECT_EQ(dict.Count(), 3600);
  for (int s = 0; s < 60; ++s)
    for (int d = 0; d < 60; ++d) {
      const TOnDemandConverter* c = dict.Find(static_cast<TDataType>(s), static_cast<TDataType>(d));
      ASSERT_NE(c, nullptr);
      EXPECT_EQ(c->SourceType, s);
      EXPECT_EQ(c->DestType, d);
    }
  // The loops use types 0 to 59, so 60 and 61 are absent. A missing key gives null from Find and
  // -1 from IndexOf, even in a table that has grown many times.
  EXPECT_EQ(dict.Find(60, 0), nullptr);
  EXPECT_EQ(dict.IndexOf(61, 61), -1);
  EXPECT_GE(dict.IndexOf(59, 59), 0);
}

// A new manager comes with 756 on-demand converters and no fetch converters. Its 2048 slots have a
// threshold of 1024, so the built-in pairs fit without a rehash. Adding or removing a built-in
// pair changes this count here and in the copy tests.
TEST(ConverterManagerTest, TablesOfANewManager) {
  TConverterManager manager;
  EXPECT_EQ(manager.OnDemandConverters().Length(), 2048);
  EXPECT_EQ(manager.OnDemandConverters().Count(), 756);
  EXPECT_EQ(manager.FetchConverters().Length(), 512);
  EXPECT_EQ(manager.FetchConverters().Count(), 0);
  EXPECT_EQ(manager.GetDateFormat(), "");
  EXPECT_EQ(manager.GetTimeFormat(), "");
  EXPECT_EQ(manager.GetDateTimeFormat(), "");
  EXPECT_EQ(manager.GetDBProvider(), 0);
}

// The functions passed do not belong to this pair, so a silent overwrite would show in the two
// pointer checks at the end.
TEST(ConverterManagerTest, DuplicatePairRaisesAndKeepsTheFirst) {
  TConverterManager manager;
  EXPECT_EQ(ErrorOf([&] {
              manager.AddOnDemandConverter(dtInt8, dtInt16, &TDataConverters::StringToInt8,
                                           &TDataConverters::Int8ToString);
            }),
            "List does not allow duplicates");
  EXPECT_EQ(manager.OnDemandConverters().Count(), 756);
  const TOnDemandConverter* c = manager.FindOnDemandConverter(dtInt8, dtInt16);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Convert, &TDataConverters::Int8ToInt16);
  EXPECT_EQ(c->BackConvert, &TDataConverters::Int16ToInt8);
}

TEST(ConverterManagerTest, NewPairsAndClear) {
  TConverterManager manager;
  manager.AddOnDemandConverter(251, dtString, &TDataConverters::StringToString, &TDataConverters::StringToString,
                               &TSizeConverters::SameSize);
  const TOnDemandConverter* c = manager.FindOnDemandConverter(251, dtString);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->CalcLength, &TSizeConverters::SameSize);
  // Only the length function was passed, and the omitted scale function is stored as null.
  EXPECT_EQ(c->CalcScale, nullptr);
  // Pairs have a direction. Registering (251, dtString) with a BackConvert does not make
  // (dtString, 251) findable.
  EXPECT_EQ(manager.FindOnDemandConverter(dtString, 251), nullptr);

  manager.AddFetchConverter(301, dtInt32);
  // The two tables are cleared independently: the on-demand pairs survive this call.
  manager.ClearFetchConverters();
  EXPECT_EQ(manager.FindFetchConverter(301, -1, -1, dtInt32), nullptr);
  EXPECT_NE(manager.FindOnDemandConverter(dtInt8, dtInt16), nullptr);

  // This also removes the built-in pairs, which is why dtInt8 to dtInt16 can be added again below
  // without counting as a duplicate.
  manager.ClearOnDemandConverters();
  EXPECT_EQ(manager.FindOnDemandConverter(dtInt8, dtInt16), nullptr);
  EXPECT_EQ(manager.OnDemandConverters().Length(), 0);
  manager.AddOnDemandConverter(dtInt8, dtInt16, &TDataConverters::Int8ToInt16, &TDataConverters::Int16ToInt8);
  EXPECT_NE(manager.FindOnDemandConverter(dtInt8, dtInt16), nullptr);
}

TEST(FetchConverterTest, RangesAreSearchedInOrderOfAddition) {
  TConverterManager manager;
  // The narrow range has to be added before the open one. The search returns the first converter
  // that fits, so in the opposite order length 5 would already stop at dtMemo.
  manager.AddFetchConverterFull(307, 1, 10, -1, -1, dtString, dtString);
  manager.AddFetchConverterEx(307, dtString, dtMemo);
  struct Case {
    int32_t length;
    TDataType fieldType;
  };
  // Lengths 1, 5 and 10 lie in the closed range 1 to 10, while 0 and 20 fall through to the open
  // converter. Length -1 means the length is unknown and fits any range, so it takes the first
  // entry added.
  for (Case c : {Case{5, dtString}, Case{1, dtString}, Case{10, dtString}, Case{20, dtMemo}, Case{0, dtMemo},
                 Case{-1, dtString}}) {
    const TFetchConverter* f = manager.FindFetchConverter(307, c.length, -1, dtString);
    ASSERT_NE(f, nullptr) << "length " << c.length;
    EXPECT_EQ(f->FieldType, c.fieldType) << "length " << c.length;
  }
  // The requested data type is part of the match, so a fitting range alone is not enough.
  EXPECT_EQ(manager.FindFetchConverter(307, 5, -1, dtWideString), nullptr);
  EXPECT_EQ(manager.FindFetchConverter(308, 5, -1, dtString), nullptr);
}

TEST(FetchConverterTest, ScaleRangesAndOverloads) {
  TConverterManager manager;
  manager.AddFetchConverterRange(306, -1, -1, 0, 0, dtInt64);  // scale 0 only
  // Covers lengths up to 18 with a scale of 1 or more. Length 10 with scale 4 fails the entry
  // above, which takes scale 0 only, and is found here.
  manager.AddFetchConverterRange(306, -1, 18, 1, -1, dtInt64);
  manager.AddFetchConverter(306, dtFloat);
  const TFetchConverter* f = manager.FindFetchConverter(306, 10, 0, dtInt64);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->DBScaleMax, 0);
  // The range overload takes no separate field type and uses the data type for it.
  EXPECT_EQ(f->FieldType, dtInt64);
  f = manager.FindFetchConverter(306, 10, 4, dtInt64);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->DBScaleMin, 1);
  // Scale 4 rules out the first dtInt64 entry and length 19 exceeds the limit of the second, so
  // nothing is left. Asking for dtFloat instead succeeds, because that entry has open ranges.
  EXPECT_EQ(manager.FindFetchConverter(306, 19, 4, dtInt64), nullptr);
  f = manager.FindFetchConverter(306, 19, 4, dtFloat);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->FieldType, dtFloat);
  EXPECT_EQ(f->DBLengthMin, -1);
  EXPECT_EQ(f->Convert, nullptr);
}

TEST(FetchConverterTest, SameKeyWithAnotherFieldTypeIsADuplicate) {
  TConverterManager manager;
  manager.AddFetchConverterEx(307, dtString, dtString);
  // FieldType is the result of a lookup and not part of the key, so this differs from the stored
  // converter in nothing that counts and is refused.
  EXPECT_EQ(ErrorOf([&] { manager.AddFetchConverterEx(307, dtString, dtMemo); }),
            "List does not allow duplicates");
  EXPECT_EQ(manager.FetchConverters().Count(), 1);
  EXPECT_EQ(manager.FindFetchConverter(307, -1, -1, dtString)->FieldType, dtString);
  // Other ranges are another key.
  manager.AddFetchConverterFull(307, 1, 2, -1, -1, dtString, dtMemo);
  EXPECT_EQ(manager.FetchConverters().Count(), 2);
  // IndexOf compares the ranges for equality, unlike Find, which tests whether a value lies inside
  // them. The scale bounds are left at their defaults, which must equal the stored -1 for the
  // first lookup to succeed.
  TFetchConverter key;
  key.DBType = 307;
  key.DBLengthMin = 1;
  key.DBLengthMax = 2;
  key.DataType = dtString;
  EXPECT_GE(manager.FetchConverters().IndexOf(key), 0);
  // 1 to 3 contains the stored range 1 to 2 but does not equal it, so the exact search gives -1.
  key.DBLengthMax = 3;
  EXPECT_EQ(manager.FetchConverters().IndexOf(key), -1);
}

// Converters of one (DBType, DataType) keep their order when the table grows,
// also when their run of slots wraps past the end of the table.
TEST(FetchConverterTest, OrderSurvivesGrowthOfAWrappedRun) {
  // A key whose home is the last of 4 slots: the second converter wraps to slot 0.
  uint16_t dbType = 300;
  while ((TConverterDictionary::HashCode(dbType, dtString) & 3u) != 3u) ++dbType;
  // The hash uses only DBType and DataType, so both converters share home slot 3. The first takes
  // it and the second wraps around to slot 0.
  TFetchConverterDictionary dict;
  dict.Add(Fetch(dbType, 1, 10, -1, -1, dtString, dtString));
  dict.Add(Fetch(dbType, -1, -1, -1, -1, dtString, dtMemo));
  ASSERT_EQ(dict.Length(), 4);
  EXPECT_EQ(dict.Find(dbType, 5, -1, dtString)->FieldType, dtString);
  // The third Add exceeds the threshold of 2 and forces a rehash. Moving the slots over from 0
  // upwards would insert the open dtMemo converter before the 1 to 10 one, and length 5 would then
  // find dtMemo.
  dict.Add(Fetch(dbType + 1, -1, -1, -1, -1, dtInt8, dtInt8));  // grows to 8
  ASSERT_EQ(dict.Length(), 8);
  EXPECT_EQ(dict.Find(dbType, 5, -1, dtString)->FieldType, dtString);
  EXPECT_EQ(dict.Find(dbType, 20, -1, dtString)->FieldType, dtMemo);
  // A second, larger rehash has to keep the order too. Length -1 fits both converters, so it
  // directly shows which one comes first.
  dict.SetCapacity(1000);
  EXPECT_EQ(dict.Find(dbType, 5, -1, dtString)->FieldType, dtString);
  EXPECT_EQ(dict.Find(dbType, -1, -1, dtString)->FieldType, dtString);
}

TEST(OnDemandCopyTest, CopyForSourceBehavesAsTheOriginal) {
  TConverterManager manager;
  manager.CopyOnDemandConverterForSource(dtString, dtInt8, 251);
  const TOnDemandConverter* original = manager.FindOnDemandConverter(dtString, dtInt8);
  const TOnDemandConverter* copy = manager.FindOnDemandConverter(251, dtInt8);
  ASSERT_NE(original, nullptr);
  ASSERT_NE(copy, nullptr);
  // The copy is a separate object stored under its own key, though it shares the conversion
  // functions with the original.
  EXPECT_NE(copy, original);
  EXPECT_EQ(copy->SourceType, 251);
  EXPECT_EQ(copy->DestType, dtInt8);
  EXPECT_EQ(copy->Convert, original->Convert);
  EXPECT_EQ(copy->BackConvert, original->BackConvert);
  EXPECT_EQ(copy->CalcLength, original->CalcLength);
  EXPECT_EQ(copy->CalcScale, original->CalcScale);
  EXPECT_EQ(manager.OnDemandConverters().Count(), 757);

  // Both give the same result for the same value.
  auto run = [](const TOnDemandConverter* c, int8_t& out) {
    // The text lives in a local array that outlasts the call. SourceLen leaves out the terminating
    // zero, and DestLen is the one byte of an int8_t.
    char text[] = "42";
    TConvertInfo info;
    info.Source = text;
    info.SourceLen = 2;
    info.Dest = &out;
    info.DestLen = 1;
    return c->Convert(info);
  };
  int8_t a = -1, b = -1;
  // The copy is held against the original and not against a fixed value, for both the returned
  // status and the number written.
  EXPECT_EQ(run(original, a), run(copy, b));
  EXPECT_EQ(a, b);

  // A pair that does not exist copies nothing.
  manager.CopyOnDemandConverterForSource(dtDate, dtInt8, 252);
  manager.CopyOnDemandConverterForDest(dtInt8, dtDate, 252);
  // Copying from a missing pair does nothing and raises no error, while copying onto an existing
  // pair raises one.
  EXPECT_EQ(manager.OnDemandConverters().Count(), 757);
  EXPECT_EQ(manager.FindOnDemandConverter(252, dtInt8), nullptr);
  // Copying onto a pair that exists is a duplicate.
  EXPECT_EQ(ErrorOf([&] { manager.CopyOnDemandConverterForSource(dtString, dtInt8, dtExtString); }),
            "List does not allow duplicates");
}

TEST(OnDemandCopyTest, CopyForDest) {
  TConverterManager manager;
  // Replaces the destination of (dtInt32, dtString) with 252. Both functions come along unchanged,
  // so BackConvert still leads from the string form to dtInt32.
  manager.CopyOnDemandConverterForDest(dtInt32, dtString, 252);
  const TOnDemandConverter* copy = manager.FindOnDemandConverter(dtInt32, 252);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Convert, &TDataConverters::Int32ToString);
  EXPECT_EQ(copy->BackConvert, &TDataConverters::StringToInt32);
}

TEST(OnDemandCopyTest, CopyForTypeReplacesOneSide) {
  TConverterManager manager;
  // Each pair with dtGuid on one side gets a twin with 41 in its place, giving 7 + 8 = 15 new
  // pairs. The originals stay.
  manager.CopyOnDemandConvertersForType(dtGuid, 41);
  // dtGuid has 7 pairs as source and 8 as destination.
  EXPECT_EQ(manager.OnDemandConverters().Count(), 756 + 15);
  const TOnDemandConverter* c = manager.FindOnDemandConverter(41, dtString);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Convert, &TDataConverters::GuidToString);
  c = manager.FindOnDemandConverter(dtExtBytes, 41);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Convert, &TDataConverters::ExtBytesToGuid);
  EXPECT_EQ(c->BackConvert, &TDataConverters::GuidToExtBytes);
  // Guid and ExtBytes are registered in one direction only, with the way back as BackConvert. The
  // copy repeats that and adds no reverse pair.
  EXPECT_EQ(manager.FindOnDemandConverter(41, dtExtBytes), nullptr);

  // A converter from a type to itself yields only (new, old).
  TOnDemandConverterDictionary dict;
  dict.Add(Pair(dtString, dtString));
  dict.Add(Pair(dtString, dtInt8));
  dict.Add(Pair(dtInt8, dtString));
  // Three pairs become six: (251, dtString), (251, dtInt8) and (dtInt8, 251) are added. The three
  // originals sit in 8 slots with a threshold of 4, so the table has to grow while the copies go
  // in, and the copying must not lose or repeat a pair.
  dict.CopyConvertersForType(dtString, 251);
  EXPECT_EQ(dict.Count(), 6);
  EXPECT_NE(dict.Find(251, dtString), nullptr);
  EXPECT_EQ(dict.Find(dtString, 251), nullptr);
  EXPECT_NE(dict.Find(251, dtInt8), nullptr);
  EXPECT_NE(dict.Find(dtInt8, 251), nullptr);
}

TEST(OnDemandConverterTest, CloneCopiesEveryField) {
  // The two conversion functions differ, and so do the two size functions, so a clone that swapped
  // or skipped a field would be noticed.
  TOnDemandConverter c(dtWideString, dtBytes, &TDataConverters::WideStringToBytes, &TDataConverters::BytesToWideString,
                       &TSizeConverters::DoubleSize, &TSizeConverters::ZeroSize);
  std::unique_ptr<TOnDemandConverter> copy = c.Clone();
  EXPECT_EQ(copy->SourceType, dtWideString);
  EXPECT_EQ(copy->DestType, dtBytes);
  EXPECT_EQ(copy->Convert, c.Convert);
  EXPECT_EQ(copy->BackConvert, c.BackConvert);
  EXPECT_EQ(copy->CalcLength, c.CalcLength);
  EXPECT_EQ(copy->CalcScale, c.CalcScale);
  EXPECT_STREQ(copy->ClassName(), "TOnDemandConverter");
}

}  // namespace
}  // namespace tavrin
