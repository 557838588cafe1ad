// Conversion statuses, their messages and the type-mapping error classes.
#include <gtest/gtest.h>

#include <string>

#include "memdata/data_types.h"

namespace tavrin {
namespace {

// Statuses are numbered 1 to 17 without gaps, and the rows stand in that order, so a running
// counter gives each expected number. Inserting or moving a status breaks the row where the
// numbers first differ.
TEST(ConvertStatusTest, EveryStatusHasItsExactMessage) {
  struct Case {
    TConvertStatus status;
    const char* message;
  };
  const Case cases[] = {
      {csBinaryTruncated, "Binary value is too long: %s"},
      {csStringTruncated, "String value is too long: %s"},
      {csDataTruncated, "Date or time value was truncated: %s"},
      {csFractionTruncated, "Fractional part was truncated: %s"},
      {csInvalidBinaryValue, "Invalid binary value: %s"},
      {csInvalidBlobValue, "Invalid blob value: %s"},
      {csInvalidDataMapping, "Value can't be converted: %s"},
      {csInvalidValueScale, "%s has invalid scale"},
      {csValueOverflow, "Value is too long: %s"},
      {csValueOutOfRange, "Value is out of range: %s"},
      {csInvalidBooleanValue, "%s is an invalid boolean value"},
      {csInvalidGUIDValue, "%s is an invalid GUID value"},
      {csInvalidIntervalValue, "%s is an invalid Interval value"},
      {csInvalidDateTimeValue, "%s is an invalid date or time value"},
      {csInvalidSQLTimeStampValue, "%s is an invalid SQLTimeStamp value"},
      {csInvalidIntegerValue, "%s is an invalid integer value"},
      {csInvalidNumericValue, "%s is an invalid numeric value"},
  };
  // Asserted before the loop, so a status added without a row stops the test here instead of going
  // unnoticed.
  ASSERT_EQ(std::size(cases), static_cast<size_t>(ConvertStatusMessageCount));
  int expected = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(static_cast<int>(c.status), expected++);  // the order is part of the contract
    ASSERT_NE(ConvertStatusMessage(c.status), nullptr);
    EXPECT_STREQ(ConvertStatusMessage(c.status), c.message);
    // The array counts from 0 and the statuses from 1, so csBinaryTruncated (1) reads element 0.
    EXPECT_STREQ(ConvertStatusMessages[static_cast<int>(c.status) - 1], c.message);
  }
  EXPECT_EQ(ConvertStatusMessage(csSuccess), nullptr);
  // 18 is one past the last status. The lookup must answer null for it, as it does for csSuccess,
  // rather than index beyond the table.
  EXPECT_EQ(ConvertStatusMessage(static_cast<TConvertStatus>(18)), nullptr);
  EXPECT_EQ(sizeof(TConvertStatus), 1u);
}

TEST(ConvertStatusTest, MessageTakesTheValueText) {
  EXPECT_EQ(Format(ConvertStatusMessage(csStringTruncated), "abcdef"), "String value is too long: abcdef");
}

TEST(DataTypeMappingErrorTest, ClassFamilyAndDefaultText) {
  EXPECT_EQ(EDataTypeMappingError().Message(), "Unexpected data type mapping error");
  EDataMappingError e("Field: NAME");
  EXPECT_TRUE(e.InheritsFrom(EDataTypeMappingError::StaticClassInfo()));
  EXPECT_EQ(e.ClassName(), "EDataMappingError");
  EXPECT_TRUE(EInvalidDBTypeMapping("x").InheritsFrom(EDataTypeMappingError::StaticClassInfo()));
  // The relation holds in one direction: a handler for the base class catches both derived errors,
  // while a handler for EDataMappingError must not catch the base.
  EXPECT_FALSE(EDataTypeMappingError("x").InheritsFrom(EDataMappingError::StaticClassInfo()));
}

TEST(DataTypeCodeTest, GroupingsFollowTheCodes) {
  for (TDataType t = 0; t <= 40; ++t) {
    SCOPED_TRACE(t);
    // The codes are written as plain numbers so that renumbering a type fails here. The groups
    // overlap only partly: 29 lives in the string heap but has no value length, while 39 has a
    // length and is not in that heap.
    const bool valueLen = t == 1 || t == 2 || t == 3 || t == 4 || t == 5 || t == 6 || t == 27 || t == 28 ||
                          t == 30 || t == 39;
    EXPECT_EQ(DataTypeHasValueLen(t), valueLen);
    EXPECT_EQ(DataTypeIsLargeObject(t), t >= 31 && t <= 33);
    EXPECT_EQ(DataTypeInStringHeap(t), t == 2 || t == 4 || t == 29 || t == 30);
  }
}

}  // namespace
}  // namespace tavrin
