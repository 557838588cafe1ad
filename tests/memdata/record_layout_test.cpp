// Record layout: cell sizes, offsets, indicators, the calculated area and
// record initialisation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "memdata/data.h"

namespace tavrin {
namespace {

// Checks where TData places field cells and indicator bytes inside a record, using sizes worked
// out by hand. Add builds the field list, Layout then runs the sizing passes, and the offsets are
// read afterwards from the descriptors and the shared data object. One test goes on to fill a real
// record buffer to see which bytes InitRecord writes; the last needs no record and checks cell
// sizes per type.
class LayoutTest : public ::testing::Test {
 protected:
  // Add hands the descriptor over to the field list, so the raw pointer must be taken before the
  // move. FieldNo is the count before adding plus one, which numbers the fields from 1.
  TFieldDesc* Add(TDataType type, uint16_t length, TFieldDescKind kind = fdkData) {
    auto fd = data.CreateFieldDesc();
    fd->SetDataType(type);
    fd->Length = length;
    fd->Size = data.ClassType().GetBufferSize(type, length);
    fd->FieldDescKind = kind;
    fd->FieldNo = static_cast<uint16_t>(data.Fields().Count() + 1);
    TFieldDesc* raw = fd.get();
    data.Fields().Add(std::move(fd));
    return raw;
  }
  // The record pass goes first, since calculated cells are expected to start at RecordSize.
  void Layout() {
    data.InitRecordSize();
    data.InitCalcDataSize();
  }
  TData data;
};

// The cells take 4 + 8 + 10 = 22 bytes. String data starts 2 bytes into its cell, so DataOffset is
// Offset + 2 there. The indicators follow the data area, which puts the second field's at 22 + 1 =
// 23.
TEST_F(LayoutTest, WorkedExample) {
  TFieldDesc* i = Add(dtInt32, 0);
  TFieldDesc* s = Add(dtString, 5);
  TFieldDesc* w = Add(dtWideString, 3);
  Layout();
  EXPECT_EQ(i->Size, 4);
  EXPECT_EQ(s->Size, 8);
  EXPECT_EQ(w->Size, 10);
  EXPECT_EQ(i->Offset, 0);
  EXPECT_EQ(s->Offset, 4);
  EXPECT_EQ(w->Offset, 12);
  EXPECT_EQ(i->DataOffset, 0);
  EXPECT_EQ(s->DataOffset, 6);
  EXPECT_EQ(w->DataOffset, 14);
  EXPECT_EQ(data.DataSize, 22);
  EXPECT_EQ(data.RecordSize, 26);  // 22 + 3 indicators, rounded up to even
  EXPECT_EQ(data.CalcRecordSize, 0);
  EXPECT_EQ(data.CalcDataSize, 0);
  EXPECT_EQ(data.IndicatorOffset(*s), 23);
}

TEST_F(LayoutTest, WideStringCellsStartEven) {
  struct Case {
    uint16_t stringLen;
    int32_t wideOffset;
    int32_t dataSize;
  };
  // A string of length 1 takes 4 bytes, so the wide cell follows at 4. Length 2 takes 5, an odd
  // end, so the wide cell moves up to 6 and the data area ends at 12.
  const Case cases[] = {{1, 4, 10}, {2, 6, 12}};
  for (const Case& c : cases) {
    data.Fields().Clear();
    Add(dtString, c.stringLen);
    TFieldDesc* w = Add(dtWideString, 1);
    Layout();
    EXPECT_EQ(w->Offset, c.wideOffset) << c.stringLen;
    EXPECT_EQ(w->DataOffset, c.wideOffset + 2);
    EXPECT_EQ(data.DataSize, c.dataSize);
  }
}

TEST_F(LayoutTest, CalculatedFieldsLieBehindTheRecord) {
  Add(dtInt32, 0);
  Add(dtString, 5);
  Add(dtWideString, 3);
  TFieldDesc* calc = Add(dtInt32, 0, fdkCalculated);
  Layout();
  EXPECT_EQ(data.DataSize, 22);         // the calculated cell is not in the data area
  EXPECT_EQ(data.RecordSize, 26);       // but it has an indicator byte there: 22 + 4
  EXPECT_EQ(calc->Offset, data.RecordSize);
  EXPECT_EQ(calc->DataOffset, data.RecordSize);
  EXPECT_EQ(calc->ActualFieldNo, 1);
  EXPECT_EQ(data.CalcDataSize, 4);
  // 4 bytes of data and 1 indicator make 5, rounded up to 6.
  EXPECT_EQ(data.CalcRecordSize, 6);
  EXPECT_EQ(data.IndicatorOffset(*calc), data.RecordSize + 4);
}

TEST_F(LayoutTest, InitRecordMarksStoredFieldsNull) {
  TFieldDesc* a = Add(dtInt32, 0);
  TFieldDesc* b = Add(dtString, 3);
  Add(dtInt16, 0, fdkCalculated);
  Layout();
  void* rec = nullptr;
  data.AllocRecBuf(rec);
  // The 0xAB pattern makes bytes that InitRecord leaves alone recognisable.
  std::memset(rec, 0xAB, static_cast<size_t>(data.RecordSize));
  data.InitRecord(rec);
  auto* bytes = static_cast<uint8_t*>(rec);
  EXPECT_EQ(bytes[data.IndicatorOffset(*a)], 1);
  EXPECT_EQ(bytes[data.IndicatorOffset(*b)], 1);
  EXPECT_EQ(bytes[data.DataSize + 2], 0xAB);  // the calculated field's byte is never written
  EXPECT_EQ(bytes[a->Offset], 0xAB);           // no complex fields: cells untouched

  // With the flag set, cells and the calculated field's indicator read zero, while stored fields
  // are still marked null with 1.
  data.HasComplexFields = true;
  std::memset(rec, 0xAB, static_cast<size_t>(data.RecordSize));
  data.InitRecord(rec);
  EXPECT_EQ(bytes[a->Offset], 0);
  EXPECT_EQ(bytes[data.DataSize + 2], 0);
  EXPECT_EQ(bytes[data.IndicatorOffset(*b)], 1);
  data.FreeRecBuf(rec);
}

TEST(BufferSizeTest, CellSizesPerType) {
  struct Case {
    TDataType type;
    int32_t length;
    int32_t size;
  };
  // dtGuid appears with lengths 0 and 100 to show that its length is ignored.
  const Case cases[] = {
      {dtString, 5, 8},      {dtExtString, 500, 10}, {dtWideString, 3, 10}, {dtExtWideString, 9, 10},
      {dtInt8, 0, 2},        {dtUInt8, 0, 2},        {dtInt16, 0, 2},       {dtUInt16, 0, 2},
      {dtBoolean, 0, 2},     {dtInt32, 0, 4},        {dtUInt32, 0, 4},      {dtSingle, 0, 4},
      {dtInt64, 0, 8},       {dtUInt64, 0, 8},       {dtFloat, 0, 8},       {dtCurrency, 0, 8},
      {dtBCD, 0, 8},         {dtExtended, 0, 10},    {dtFMTBCD, 38, 34},    {dtDate, 0, 8},
      {dtTime, 0, 8},        {dtDateTime, 0, 8},     {dtSQLTimeStamp, 0, 16}, {dtSQLTimeStampOffset, 0, 20},
      {dtBytes, 7, 9},       {dtVarBytes, 7, 9},     {dtExtBytes, 7, 8},    {dtExtVarBytes, 7, 10},
      {dtBlob, 0, 8},        {dtMemo, 0, 8},         {dtWideMemo, 0, 8},    {dtVariant, 0, 8},
      {dtGuid, 0, 41},       {dtGuid, 100, 41},      {251, 0, 12},          {252, 0, 16},
      {dtFixedString, 4, 8}, {36, 0, 8},             {40, 0, 8},            {300, 0, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TData::Class().GetBufferSize(c.type, c.length), c.size) << c.type;
  }
}

}  // namespace
}  // namespace tavrin
