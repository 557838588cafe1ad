// Field descriptors of provider record sets: mapped type and length, the
// copy of the server and mapping slots, read-only by table and the cached
// quoted names.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "access/cr_field_desc.h"
#include "access/sql_info.h"
#include "memdata/data.h"
#include "typemap/converter_manager.h"

namespace tavrin {
namespace {

// Exercises a field descriptor on its own, with no record set behind it. MakeField builds one
// whose Name and ActualName are equal, and the tests then set further slots by hand and read the
// result back through the getters. Once a converter is set, the getters report the mapped type and
// length while the stored ones stay as they were. The read-only cases need real table entries,
// because the outcome depends on whether the field's table is the updating table.
std::unique_ptr<TCRFieldDesc> MakeField(const std::string& name, TDataType type, uint16_t length) {
  auto fd = std::make_unique<TCRFieldDesc>(nullptr);
  fd->Name = fd->ActualName = name;
  fd->SetDataType(type);
  fd->Length = length;
  return fd;
}

TEST(CRFieldDesc, DefaultsAndMappedTypeAndLength) {
  auto fd = MakeField("a", dtInt32, 4);
  EXPECT_EQ(fd->MapLength, -1);
  EXPECT_EQ(fd->MapScale, -1);
  EXPECT_EQ(fd->GetDataType(), dtInt32);
  EXPECT_EQ(fd->GetLength(), 4);
  TOnDemandConverter conv(dtInt32, dtString, nullptr, nullptr);
  fd->MapConverter = &conv;
  // While MapLength was -1, GetLength gave the stored 4; with 11 here it gives 11, which is what
  // "-2147483648", the longest int32 text, takes.
  fd->MapLength = 11;
  EXPECT_EQ(fd->GetDataType(), dtString);
  EXPECT_EQ(fd->GetLength(), 11);
  EXPECT_EQ(fd->DataType(), dtInt32);  // the stored type is unchanged
}

TEST(CRFieldDesc, AssignCopiesServerAndMappingSlots) {
  auto src = MakeField("a", dtInt32, 4);
  src->DBType = 56;
  src->DBLength = 4;
  src->DBScale = 2;
  src->MapScale = 3;
  src->MapHasValueLen = true;
  TOnDemandConverter conv(dtInt32, dtString, nullptr, nullptr);
  src->MapConverter = &conv;
  src->MapLength = 11;
  // The target starts with a different name and type, so the values checked below can only have
  // come from the copy.
  auto dst = MakeField("b", dtString, 1);
  dst->Assign(*src);
  EXPECT_EQ(dst->Name, "a");
  EXPECT_EQ(dst->DBType, 56);
  EXPECT_EQ(dst->DBLength, 4);
  EXPECT_EQ(dst->DBScale, 2);
  EXPECT_EQ(dst->MapLength, 11);
  EXPECT_EQ(dst->MapScale, 3);
  EXPECT_TRUE(dst->MapHasValueLen);
  // The pointer itself is copied, so both descriptors share one converter, which has to outlive
  // their use of it.
  EXPECT_EQ(dst->MapConverter, &conv);
  EXPECT_EQ(dst->GetDataType(), dtString);

  // Assign insists on a source that is itself a TCRFieldDesc and raises for the base type.
  TFieldDesc plain(nullptr);
  EXPECT_THROW(dst->Assign(plain), EAssertionFailed);
}

struct ReadOnlyCase {
  bool isReadOnly;
  bool ofTable;  // the field's table is the updating table
  TFieldDescKind kind;
  bool readOnly;  // expected
  bool required;  // expected
};

void PrintTo(const ReadOnlyCase& c, std::ostream* os) {
  *os << "IsReadOnly " << c.isReadOnly << ", of table " << c.ofTable << ", kind " << static_cast<int>(c.kind);
}

class CRFieldDescReadOnly : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(CRFieldDescReadOnly, ByTable) {
  const ReadOnlyCase c = GetParam();
  TCRTablesInfo tables(TCRTableInfoClass::Of<TCRTableInfo>());
  TCRTableInfo* t1 = tables.Add();
  TCRTableInfo* t2 = tables.Add();
  auto fd = MakeField("a", dtInt32, 4);
  fd->FieldDescKind = c.kind;
  fd->TableInfo = c.ofTable ? t1 : t2;
  fd->ReadOnly = !c.isReadOnly;  // start from the opposite
  fd->Required = true;
  fd->SetReadOnlyByTable(c.isReadOnly, t1);
  EXPECT_EQ(fd->ReadOnly, c.readOnly);
  EXPECT_EQ(fd->Required, c.required);
}

// A data field of the updating table ends up writable whichever flag is passed, and stays
// required. On another table, true makes it read-only and false leaves it writable but clears
// Required. The calculated rows end with the values they started from, ReadOnly being the opposite
// of the flag, which shows that such fields are not touched.
INSTANTIATE_TEST_SUITE_P(Cases, CRFieldDescReadOnly,
                         ::testing::Values(ReadOnlyCase{true, true, fdkData, false, true},
                                           ReadOnlyCase{true, false, fdkData, true, true},
                                           ReadOnlyCase{false, true, fdkData, false, true},
                                           ReadOnlyCase{false, false, fdkData, false, false},
                                           ReadOnlyCase{true, false, fdkCalculated, false, true},
                                           ReadOnlyCase{false, false, fdkCalculated, true, true}));

TEST(CRFieldDesc, ReadOnlyWithoutTableCountsAsOtherTable) {
  TCRTablesInfo tables(TCRTableInfoClass::Of<TCRTableInfo>());
  TCRTableInfo* t1 = tables.Add();
  auto fd = MakeField("a", dtInt32, 4);
  // TableInfo was never set, and null is not t1, so the field is treated like one of a foreign
  // table.
  fd->SetReadOnlyByTable(true, t1);
  EXPECT_TRUE(fd->ReadOnly);
}

TEST(CRFieldDesc, QuotedNamesPerModeAndCached) {
  TSQLInfo info(nullptr);
  struct Case {
    const char* actual;
    int mode;
    std::string expected;
  };
  // Mode 0 quotes a name only where it needs it, so plain stays bare and "two words" does not;
  // mode 1 quotes both.
  const Case cases[] = {
      {"plain", 0, "plain"},
      {"plain", 1, "\"plain\""},
      {"two words", 0, "\"two words\""},
      {"two words", 1, "\"two words\""},
  };
  for (const Case& c : cases) {
    // A new descriptor for each case, since a name cached in an earlier mode would otherwise be
    // returned again.
    auto fd = MakeField(c.actual, dtInt32, 4);
    EXPECT_EQ(fd->GetQuotedName(info, c.mode), c.expected) << c.actual << " " << c.mode;
    fd->ActualName = "changed";  // cached: the first answer stays
    EXPECT_EQ(fd->GetQuotedName(info, c.mode), c.expected);
  }
}

}  // namespace
}  // namespace tavrin
