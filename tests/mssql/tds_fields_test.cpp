// Result columns as field descriptors: every column of the test server's
// type fixture under the record set's switches, the base tables of TABNAME
// entries, hidden and key columns of COLINFO, the FROM-clause reading with
// aliases and derived tables, the select-list match and the key fields.
// Server bytes come from the test server's --dump output, hand-made token
// streams from a small builder; both are answered by a loopback peer.
#include "mssql/tds_fields.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "mssql/ms_table_info.h"
#include "mssql/tds_record_values.h"
#include "param_names.h"
#include "tds/reply_fixtures.h"
#include "tds/scripted_peer.h"
#include "tds/tds_command_context.h"
#include "tds/tds_protocol.h"
#include "tds/tds_requests.h"
#include "tds/tls_testserver.h"

namespace tavrin {
namespace {

using tdstest::Bytes;

// ---------------------------------------------------------------------------
// A protocol and context connected to a peer that answers one request.

// Read up to the first row (or the end), so the column description is in.
struct Session : tdstest::CannedReplySession {
  // Leaves the first row's token pending, so no cell has been read yet. ReadResponseStart() has to
  // run before the token loop, and a reply without rows leaves the loop through Drained().
  Session(Bytes Wire, uint32_t Version) : CannedReplySession(std::move(Wire), Version) {
    Request();
    Ctx->ReadResponseStart();
    while (!(Ctx->RowCurrent && Ctx->TokenPending) && !Drained()) Ctx->ProcessNextToken();
  }
};

using W = tdstest::TokenWriter;

// The function-local static gives all descriptors one class object at a fixed address until the
// program ends, so a pointer to it stays valid however long a test keeps its fields.
const TSqlRecordSetClass& RecordSetClass() {
  static const TSqlRecordSetClass cls{TData::StaticClassInfo(), &TDataClass::Construct<TData>};
  return cls;
}

// Goes through the class's own factory, which is what makes the static_casts to TMSFieldDesc in
// the tests below valid although the pointer is of the base type.
std::unique_ptr<TFieldDesc> NewField() { return TMSFieldDesc::Class().Create(&RecordSetClass()); }

// Compares names exactly, case included, and returns the zero-based position of the first match,
// or -1 if there is none. That position is what DescribeField() expects as its column index.
int ColumnIndex(const TTDS7CommandContext& Ctx, const std::string& Name) {
  for (size_t i = 0; i < Ctx.FieldInfos.size(); ++i)
    if (Ctx.FieldInfos[i].Name == Name) return static_cast<int>(i);
  return -1;
}

// ---------------------------------------------------------------------------
// The type fixture

Session* FixtureSession() {
  // The dump is taken and parsed once, by whichever test asks first, and then shared. An empty
  // dump leaves a null pointer that is kept as well, so it is not tried again and each caller has
  // to assert on the result.
  static std::unique_ptr<Session> s = [] {
    Bytes wire = tdstest::DumpReply("fixture");
    return wire.empty() ? nullptr : std::make_unique<Session>(std::move(wire), TDS_VERSION_74);
  }();
  return s.get();
}

// Each value after Defaults stands for one option changed from the default set. The values also
// index the suffix table in TypeCaseName, so a new switch needs a suffix at the same position.
enum Switches { Defaults, UnicodeOff, WideMemosOff, Exact, BCDOn, FMTBCDOn };

// One column of the fixture under one switch, with the descriptor values expected for it. The same
// column may appear several times with different switches, as c_numeric does.
struct TypeCase {
  const char* Column;
  Switches Options;
  TDataType DataType;
  uint16_t SubType;
  uint16_t Length;
  uint16_t Scale;
  int16_t DBType;
};

// GoogleTest finds this through argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.Column << "/" << c.Options; }

class FixtureTypes : public ::testing::TestWithParam<TypeCase> {};

// GoogleTest requires unique names within a suite, so the switch is part of the name: c_numeric
// runs as c_numeric, c_numericBCD and c_numericFMTBCD. Defaults adds nothing.
std::string TypeCaseName(const ::testing::TestParamInfo<TypeCase>& I) {
  static const char* const names[] = {"", "UnicodeOff", "WideMemosOff", "Exact", "BCD", "FMTBCD"};
  return std::string(I.param.Column) + names[I.param.Options];
}

TEST_P(FixtureTypes, DescribesTheColumn) {
  const TypeCase& c = GetParam();
  Session* s = FixtureSession();
  ASSERT_NE(s, nullptr) << "test server dump failed";
  const int index = ColumnIndex(*s->Ctx, c.Column);
  ASSERT_GE(index, 0) << c.Column;
  TTDSFieldOptions o;
  // The two wide switches are on unless the case turns them off, the three numeric ones are off
  // unless the case asks for them. So UnicodeOff leaves WideMemos on, and c_nvarchar_max still has
  // to become dtMemo: narrow strings alone are enough to narrow the memos.
  o.WideStrings = c.Options != UnicodeOff;
  o.WideMemos = c.Options != WideMemosOff;
  o.ExactNumerics = c.Options == Exact;
  o.ConnectionEnableBCD = c.Options == BCDOn;
  o.CommandEnableFMTBCD = c.Options == FMTBCDOn;
  TCRTablesInfo tables(TSqlTableInfo::Class());
  TTDSFieldDescriber d(*s->Ctx, tables, o);
  std::unique_ptr<TFieldDesc> f = NewField();
  // The index selects the column of the reply, the 4 is the number of fields already described.
  // They are chosen independently here so that a mix-up of the two would show.
  d.DescribeField(f, index, 4);
  ASSERT_TRUE(f);
  const auto& ms = static_cast<const TMSFieldDesc&>(*f);
  EXPECT_EQ(ms.GetDataType(), c.DataType);
  EXPECT_EQ(ms.SubDataType(), c.SubType);
  EXPECT_EQ(ms.Length, c.Length);
  EXPECT_EQ(ms.Scale, c.Scale);
  EXPECT_EQ(ms.DBType, c.DBType);
  // FieldNo counts from one, hence 4 + 1 = 5, while ActualFieldNo keeps the zero-based position in
  // the reply.
  EXPECT_EQ(ms.FieldNo, 5);
  EXPECT_EQ(ms.ActualFieldNo, index);
  // The size is computed from the expected type and length, not from the descriptor's own, so a
  // wrong type or length cannot hide behind a matching size.
  EXPECT_EQ(ms.Size, SqlRecordBufferSize(c.DataType, c.Length));
  EXPECT_EQ(ms.IsBlob(), SqlIsBlobDataType(c.DataType));
}

// Lengths of wide strings count characters, those of narrow ones UTF-8 bytes at three per
// character: c_nvarchar is 50 long as dtWideString and 50 * 3 = 150 with UnicodeOff.
// SubTypeUnicode survives that change, since it describes the server's type and not the cell. The
// length of a datetimeoffset does not follow its scale: c_dto and c_dto_neg are both 34, with
// scales 7 and 3.
INSTANTIATE_TEST_SUITE_P(
    TypeFixture, FixtureTypes,
    ::testing::Values(
        TypeCase{"id", Defaults, dtInt32, 0, 0, 0, msInt},
        TypeCase{"c_bit", Defaults, dtBoolean, 0, 0, 0, msBit},
        TypeCase{"c_tinyint", Defaults, dtUInt8, 0, 0, 0, msTinyint},
        TypeCase{"c_smallint", Defaults, dtInt16, 0, 0, 0, msSmallint},
        TypeCase{"c_bigint", Defaults, dtInt64, 0, 0, 0, msBigint},
        // A nullable REAL (FLTN of 4) is a single.
        TypeCase{"c_real", Defaults, dtSingle, 0, 7, 0, msReal},
        TypeCase{"c_float", Defaults, dtFloat, 0, 15, 0, msFloat},
        // Without a BCD option DECIMAL falls to a float (other callers).
        TypeCase{"c_decimal", Defaults, dtFloat, SubTypeDecimal, 38, 10, msDecimal},
        TypeCase{"c_numeric", Defaults, dtFloat, SubTypeDecimal, 10, 2, msDecimal},
        TypeCase{"c_numeric", BCDOn, dtBCD, SubTypeDecimal, 10, 2, msDecimal},
        TypeCase{"c_numeric", FMTBCDOn, dtFMTBCD, SubTypeDecimal, 10, 2, msDecimal},
        // The exact path keeps every digit.
        TypeCase{"c_decimal", Exact, dtFMTBCD, SubTypeDecimal, 38, 10, msDecimal},
        TypeCase{"c_money", Defaults, dtCurrency, 0, 19, 4, msMoney},
        TypeCase{"c_smallmoney", Defaults, dtCurrency, 0, 10, 4, msSmallmoney},
        TypeCase{"c_money", Exact, dtBCD, 0, 19, 4, msMoney},
        TypeCase{"c_smallmoney", Exact, dtBCD, 0, 10, 4, msSmallmoney},
        TypeCase{"c_datetime", Defaults, dtSQLTimeStamp, 0, 23, 6, msDatetime},
        TypeCase{"c_smalldatetime", Defaults, dtSQLTimeStamp, 0, 16, 6, msSmalldatetime},
        TypeCase{"c_date", Defaults, dtDate, 0, 10, 0, msDate},
        TypeCase{"c_time", Defaults, dtSQLTimeStamp, SubTypeTime, 16, 6, msTime},
        TypeCase{"c_datetime2", Defaults, dtSQLTimeStamp, 0, 27, 6, msDatetime2},
        TypeCase{"c_dto", Defaults, dtSQLTimeStampOffset, 0, 34, 7, msDatetimeoffset},
        TypeCase{"c_dto_neg", Defaults, dtSQLTimeStampOffset, 0, 34, 3, msDatetimeoffset},
        // 8-bit text cells hold the UTF-8 bytes of every character.
        TypeCase{"c_char", Defaults, dtString, SubTypeFixed, 30, 0, msChar},
        TypeCase{"c_varchar", Defaults, dtString, 0, 150, 0, msVarchar},
        TypeCase{"c_nchar", Defaults, dtWideString, SubTypeUnicode | SubTypeFixed, 5, 0, msNChar},
        TypeCase{"c_nvarchar", Defaults, dtWideString, SubTypeUnicode, 50, 0, msNVarchar},
        TypeCase{"c_nvarchar", UnicodeOff, dtString, SubTypeUnicode, 150, 0, msNVarchar},
        TypeCase{"c_binary", Defaults, dtBytes, 0, 4, 0, msVarbinary},
        TypeCase{"c_varbinary", Defaults, dtVarBytes, 0, 10, 0, msVarbinary},
        // MAX types: length 0, held as blobs.
        TypeCase{"c_varchar_max", Defaults, dtMemo, 0, 0, 0, msVarchar},
        TypeCase{"c_nvarchar_max", Defaults, dtWideMemo, SubTypeUnicode, 0, 0, msNVarchar},
        TypeCase{"c_nvarchar_max", WideMemosOff, dtMemo, SubTypeUnicode, 0, 0, msNVarchar},
        TypeCase{"c_nvarchar_max", UnicodeOff, dtMemo, SubTypeUnicode, 0, 0, msNVarchar},
        TypeCase{"c_varbinary_max", Defaults, dtBlob, 0, 0, 0, msVarbinary},
        TypeCase{"c_text", Defaults, dtMemo, 0, 0, 0, msText},
        TypeCase{"c_ntext", Defaults, dtWideMemo, SubTypeUnicode, 0, 0, msNText},
        TypeCase{"c_ntext", UnicodeOff, dtMemo, SubTypeUnicode, 0, 0, msNText},
        TypeCase{"c_image", Defaults, dtBlob, 0, 0, 0, msImage},
        TypeCase{"c_guid", Defaults, dtGuid, 0, 38, 0, msUniqueIdentifier},
        TypeCase{"c_xml", Defaults, dtXML, SubTypeUnicode, 0, 0, msXml},
        TypeCase{"c_rowversion", Defaults, dtBytes, 0, 8, 0, msTimestamp},
        TypeCase{"v_int", Defaults, dtVariant, 0, 8009, 0, msSqlVariant}),
    TypeCaseName);

// Covers what the table of cases has no column for: the UDT name, the NOT NULL flag, the row
// version mark and an index out of range.
TEST(FixtureTypes, UDTAndFlags) {
  Session* s = FixtureSession();
  ASSERT_NE(s, nullptr) << "test server dump failed";
  TCRTablesInfo tables(TSqlTableInfo::Class());
  TTDSFieldDescriber d(*s->Ctx, tables, TTDSFieldOptions{});
  std::unique_ptr<TFieldDesc> f = NewField();
  d.DescribeField(f, ColumnIndex(*s->Ctx, "c_udt"), 0);
  const auto& udt = static_cast<const TMSFieldDesc&>(*f);
  EXPECT_EQ(udt.GetDataType(), dtBlob);
  EXPECT_EQ(udt.SubDataType(), SubTypeUDT);
  // The name must be the one parsed from the column description. The check after it rules out that
  // both sides agree merely because both are empty.
  EXPECT_EQ(udt.UDTName, s->Ctx->FieldInfos[ColumnIndex(*s->Ctx, "c_udt")].UDTInfo.TypeName);
  EXPECT_FALSE(udt.UDTName.empty());

  // Each call gets a fresh descriptor, so nothing set for the previous column can leak into the
  // next check.
  f = NewField();
  d.DescribeField(f, ColumnIndex(*s->Ctx, "id"), 0);
  EXPECT_TRUE(f->Required);  // NOT NULL
  f = NewField();
  d.DescribeField(f, ColumnIndex(*s->Ctx, "c_int"), 0);
  EXPECT_FALSE(f->Required);
  f = NewField();
  d.DescribeField(f, ColumnIndex(*s->Ctx, "c_rowversion"), 0);
  EXPECT_TRUE(static_cast<const TMSFieldDesc&>(*f).IsTimestamp);
  EXPECT_TRUE(tables.Count() == 0);  // no TABNAME: no tables

  // The size itself is the first index past the end, so this pins the upper bound exactly.
  EXPECT_THROW(d.DescribeField(f, static_cast<int32_t>(s->Ctx->FieldInfos.size()), 0), EAssertionFailed);
}

// These functions need no reply. TDSTypeToDataType() sees the type byte alone, without the length
// that follows INTNTYPE on the wire, so it answers with the widest integer; unknown bytes give
// dtUnknown instead of an exception.
TEST(TypeTable, GetDBTypeAndFlags) {
  EXPECT_EQ(TDSTypeToDataType(INTNTYPE), dtInt64);
  EXPECT_EQ(TDSTypeToDataType(NULLTYPE), dtUnknown);
  EXPECT_EQ(TDSTypeToDataType(0x01), dtUnknown);
  EXPECT_EQ(GetDBType(dtMemo, true, false, false, 0), msText);
  EXPECT_EQ(GetDBType(dtMemo, false, true, false, 0), msChar);
  // For dtDateTime the last argument, a length, chooses the server type: 4 gives msSmalldatetime,
  // 23 msDatetime and 27 msDatetime2.
  EXPECT_EQ(GetDBType(dtDateTime, false, false, false, 4), msSmalldatetime);
  EXPECT_EQ(GetDBType(dtDateTime, false, false, false, 23), msDatetime);
  EXPECT_EQ(GetDBType(dtDateTime, false, false, false, 27), msDatetime2);
  // SQL Server's one-byte integer is unsigned, so a signed dtInt8 has no counterpart and the
  // result is 0.
  EXPECT_EQ(GetDBType(dtInt8, false, false, false, 0), 0);
  TMSFieldDesc f(&RecordSetClass());
  f.SetSubDataType(SubTypeUnicode | SubTypeFixed);
  // The fixed bit counts here together with the Unicode bit; on its own, as checked next, it
  // yields no flags at all.
  EXPECT_EQ(GetFieldTypeFlags(f), 0x8001);
  f.SetSubDataType(SubTypeFixed);
  EXPECT_EQ(GetFieldTypeFlags(f), 0);
}

// ---------------------------------------------------------------------------
// TABNAME and COLINFO

struct Column {
  // The defaults describe a plain nullable INT column of the first table, so a test spells out
  // just the members it is about.
  std::string Name;
  uint16_t Flags = 0x0009;  // nullable, updateable
  // One-based position of the table in TABNAME; 0 means that the column comes from no table, as
  // for an expression.
  uint8_t Table = 1;
  // COLINFO status bits; the tests use 0x04 for an expression, 0x08 for a key and 0x10 for a
  // hidden column.
  uint8_t Status = 0;
  uint32_t UserType = 0;
  // Copied to the wire as it stands. INTNTYPE needs its length byte, while fixed types such as
  // MONEYTYPE consist of the type byte alone.
  Bytes TypeInfo = {INTNTYPE, 4};
};

// The reply packets of COLMETADATA of INT columns, TABNAME with the tables' parts, COLINFO, DONE.
Bytes BrowseReply(const std::vector<Column>& Cols, const std::vector<std::vector<std::string>>& Tables,
                  bool LongUserType = true) {  // false: the TDS 7.1 layout
  // The tokens have to follow in this order: COLINFO refers to columns and tables by number, so
  // both lists must be known to the reader before it arrives.
  W w;
  w.u8(TDS_TOKEN_COLMETADATA).u16(static_cast<uint16_t>(Cols.size()));
  for (const Column& c : Cols) {
    // The user type takes four bytes from TDS 7.2 on and two before. A width that does not fit the
    // session's version would shift everything after it, so LongUserType has to match the version
    // given to Session.
    if (LongUserType) w.u32(c.UserType);
    else w.u16(static_cast<uint16_t>(c.UserType));
    w.u16(c.Flags);
    w.B.insert(w.B.end(), c.TypeInfo.begin(), c.TypeInfo.end());
    w.bvar(c.Name);
  }
  // The bodies of TABNAME and COLINFO are built in writers of their own, because token() takes the
  // finished bytes.
  W tab;
  for (const auto& parts : Tables) {
    // Each table is a part count followed by that many strings: {"dbo", "T 1"} becomes 2, "dbo",
    // "T 1".
    tab.u8(static_cast<uint8_t>(parts.size()));
    for (const std::string& p : parts) tab.usvar(p);
  }
  w.token(TDS_TOKEN_TABNAME, tab.B);
  W info;
  // Three bytes per column: its one-based number, its table and its status. A second column with
  // the defaults gives 2, 1, 0.
  for (size_t i = 0; i < Cols.size(); ++i) info.u8(static_cast<uint8_t>(i + 1)).u8(Cols[i].Table).u8(Cols[i].Status);
  w.token(TDS_TOKEN_COLINFO, info.B);
  w.u8(TDS_TOKEN_DONE).u16(0).u16(0xC1).u32(0);
  // Completes the row count to eight bytes. Without it a reader of the newer layout would still
  // wait for four more bytes at the end of the reply.
  if (LongUserType) w.u32(0);  // the 8-byte count of TDS 7.2
  return tdstest::Reply(w.B, 4088);
}

// Parts are the name as the server sends it, with the table last. Database is the connection's own
// catalog, which decides whether a catalog part is kept.
struct TableNameCase {
  const char* Label;
  std::vector<std::string> Parts;
  std::string Database;
  bool QuoteNames;
  std::string Expected;  // table-info name; "!" + message for an error
};

void PrintTo(const TableNameCase& c, std::ostream* os) { *os << c.Label; }

class TabNameTest : public ::testing::TestWithParam<TableNameCase> {};

// The reply has one column with the default table number 1, so it belongs to the single TABNAME
// entry made from the case's parts.
TEST_P(TabNameTest, TableInfoOfTheColumn) {
  const TableNameCase& c = GetParam();
  Session s(BrowseReply({{"a"}}, {c.Parts}), TDS_VERSION_74);
  ASSERT_EQ(s.Ctx->TableNames.size(), 1u);
  TCRTablesInfo tables(TSqlTableInfo::Class());
  TTDSFieldOptions o;
  o.Database = c.Database;
  o.QuoteNames = c.QuoteNames;
  TTDSFieldDescriber d(*s.Ctx, tables, o);
  std::unique_ptr<TFieldDesc> f = NewField();
  // Indexing is valid because no case has an empty Expected. FAIL() returns from the test body, so
  // the handler sees nothing but exceptions of the describer.
  if (c.Expected[0] == '!') {
    try {
      d.DescribeField(f, 0, 0);
      FAIL() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Expected.substr(1));
    }
    return;
  }
  d.DescribeField(f, 0, 0);
  const auto& ms = static_cast<const TMSFieldDesc&>(*f);
  ASSERT_NE(ms.TableInfo, nullptr);
  EXPECT_EQ(ms.TableInfo->GetTableName(), c.Expected);
  EXPECT_EQ(ms.TableInfo->GetTableAlias(), "");
  ASSERT_EQ(tables.Count(), 1);
  // The lookup goes by the bare last part although the item holds the composed name: "T 1" finds
  // "dbo.[T 1]". An unknown name gives -1.
  EXPECT_EQ(d.IndexOfTableInfo(c.Parts.back()), 0);
  EXPECT_EQ(d.IndexOfTableInfo("nothing"), -1);
  // A second column of the same table shares the item.
  f = NewField();
  d.DescribeField(f, 0, 1);
  EXPECT_EQ(tables.Count(), 1);
}

// A server part is dropped, and a catalog part too if it equals Database regardless of case and
// brackets: "[DB1]" matches "db1". A part is quoted if its characters need it, so the keyword
// Order stays bare, and a part containing "]" gets double quotes instead of brackets. QuoteNames
// puts brackets round all parts.
INSTANTIATE_TEST_SUITE_P(
    TabName, TabNameTest,
    ::testing::Values(TableNameCase{"SchemaAndBlank", {"dbo", "T 1"}, "db1", false, "dbo.[T 1]"},
                      TableNameCase{"OwnCatalog", {"db1", "dbo", "T 1"}, "[DB1]", false, "dbo.[T 1]"},
                      TableNameCase{"OtherCatalog", {"db2", "dbo", "T 1"}, "db1", false, "db2.dbo.[T 1]"},
                      TableNameCase{"FourPartsDropServer", {"srv", "db2", "dbo", "t"}, "db1", false, "db2.dbo.t"},
                      TableNameCase{"FourPartsOwnCatalog", {"srv", "db1", "dbo", "t"}, "db1", false, "dbo.t"},
                      TableNameCase{"OnePart", {"t"}, "db1", false, "t"},
                      TableNameCase{"KeywordPart", {"dbo", "Order"}, "db1", false, "dbo.Order"},
                      TableNameCase{"Bracket", {"dbo", "x]y"}, "db1", false, "dbo.\"x]y\""},
                      TableNameCase{"QuoteNames", {"dbo", "t"}, "db1", true, "[dbo].[t]"},
                      TableNameCase{"FiveParts", {"a", "b", "c", "d", "e"}, "db1", false,
                                    "!Wrong amount of parameters 5 in TableName a.b.c.d.e"}),
    tavrin::testing::NameFromLabel<&TableNameCase::Label>());

// Follows one mixed result from the wire flags to the descriptors, then runs the two static
// helpers on the same field list. ClearKeyFields() comes last because it changes the ReadOnly
// marks checked before it.
TEST(ColInfo, HiddenKeyIdentityAndRowVersion) {
  std::vector<Column> cols = {
      {"id", 0x0009 | 0x0010, 1, 0x08},  // identity, COLINFO key
      {"name", 0x0009, 1, 0},
      {"hid", 0x0009, 1, 0x10},          // hidden by COLINFO
      {"k2", 0x0009 | 0x4000, 1, 0},     // key by the COLMETADATA flag
      {"sh", 0x0009 | 0x2000, 1, 0},     // server-hidden
      {"rv", 0x0008, 1, 0, 80},          // row version
      {"expr", 0x0009, 0, 0x04},         // an expression, no table
      {"other", 0x0009 | 0x0010, 2, 0},  // identity of another table
  };
  Session s(BrowseReply(cols, {{"dbo", "t"}, {"dbo", "u"}}), TDS_VERSION_74);
  TCRTablesInfo tables(TSqlTableInfo::Class());
  TTDSFieldDescriber d(*s.Ctx, tables, TTDSFieldOptions{});
  TFieldDescs fields;
  for (int i = 0; i < static_cast<int>(cols.size()); ++i) {
    std::unique_ptr<TFieldDesc> f = NewField();
    // Passing the count of fields kept so far closes the gap a hidden column leaves. For k2 two
    // fields are in the list, so its FieldNo is 2 + 1 = 3, while its ActualFieldNo is its index 3
    // with "hid" counted.
    d.DescribeField(f, i, fields.Count());
    // For a column hidden by COLINFO the describer resets the pointer, so it has to be tested
    // before use.
    if (f) fields.Add(std::move(f));
  }
  ASSERT_EQ(fields.Count(), 7);  // "hid" has no descriptor
  EXPECT_EQ(fields.FindField("hid"), nullptr);
  auto* id = static_cast<TMSFieldDesc*>(fields.FindField("id"));
  auto* k2 = static_cast<TMSFieldDesc*>(fields.FindField("k2"));
  auto* sh = static_cast<TMSFieldDesc*>(fields.FindField("sh"));
  auto* rv = static_cast<TMSFieldDesc*>(fields.FindField("rv"));
  auto* ex = static_cast<TMSFieldDesc*>(fields.FindField("expr"));
  EXPECT_EQ(k2->FieldNo, 3);
  EXPECT_EQ(k2->ActualFieldNo, 3);
  EXPECT_TRUE(id->IsKey && id->IsAutoIncrement);
  // The two high flag bits are independent: 0x4000 makes a key, 0x2000 marks the column
  // server-hidden. Unlike the COLINFO bit, the latter keeps its descriptor.
  EXPECT_TRUE(k2->IsKey && !k2->IsServerHidden);
  EXPECT_TRUE(sh->IsServerHidden && !sh->IsKey);
  // The row version column has user type 80 and flags without the nullable bit 0x0001, which is
  // why it is also required.
  EXPECT_TRUE(rv->IsTimestamp && rv->Required);
  EXPECT_TRUE(ex->ReadOnly && ex->TableInfo == nullptr);
  EXPECT_FALSE(id->ReadOnly);
  ASSERT_EQ(tables.Count(), 2);
  const TCRTableInfo* t = tables.GetItem(0);
  EXPECT_EQ(t->GetTableName(), "dbo.t");
  EXPECT_EQ(static_cast<const TSqlTableInfo*>(t)->BaseTableName, "t");

  std::vector<TCRFieldDesc*> keys;
  // With false the result is limited to the key fields of t, in field order. The pointers refer to
  // descriptors owned by the field list, which must outlive them.
  TTDSFieldDescriber::GetKeyFieldDescs(fields, t, false, keys);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], id);
  EXPECT_EQ(keys[1], k2);
  // The vector still holds two entries from the call before; a size of 3 and not 5 shows that it
  // is cleared first.
  TTDSFieldDescriber::GetKeyFieldDescs(fields, t, true, keys);
  EXPECT_EQ(keys.size(), 3u);  // and the identity of u

  TCRFieldDesc* identity = nullptr;
  TCRFieldDesc* version = nullptr;
  // Two identity columns exist, but the one reported is that of the given table. Both still become
  // read-only, as the checks below show.
  TTDSFieldDescriber::ClearKeyFields(fields, t, true, identity, version);
  EXPECT_EQ(identity, id);
  EXPECT_EQ(version, rv);
  EXPECT_TRUE(id->ReadOnly);
  EXPECT_TRUE(fields.FindField("other")->ReadOnly);
  // Both output pointers still hold the results of the previous call, so this shows that they are
  // reset to null when there is no table to look in.
  TTDSFieldDescriber::ClearKeyFields(fields, nullptr, false, identity, version);
  EXPECT_EQ(identity, nullptr);
  EXPECT_EQ(version, nullptr);
}

// The column carries both high bits, yet neither may have an effect with a 7.1 session. The false
// argument writes the matching short layout, so that the flags are read from the right place.
TEST(ColInfo, BeforeTds72TheFlagBitsAreNotRead) {
  Session s(BrowseReply({{"k", 0x0009 | 0x4000 | 0x2000}}, {{"t"}}, false), TDS_VERSION_71);
  TCRTablesInfo tables(TSqlTableInfo::Class());
  TTDSFieldDescriber d(*s.Ctx, tables, TTDSFieldOptions{});
  std::unique_ptr<TFieldDesc> f = NewField();
  d.DescribeField(f, 0, 0);
  ASSERT_TRUE(f);
  const auto& ms = static_cast<const TMSFieldDesc&>(*f);
  EXPECT_FALSE(ms.IsKey);
  EXPECT_FALSE(ms.IsServerHidden);
}

TEST(ColInfo, FixedMoneyTypesKeepTheirServerType) {
  // NOT NULL money columns come as the fixed types, without a precision.
  Session s(BrowseReply({{"m", 0x0008, 1, 0, 0, {MONEYTYPE}}, {"sm", 0x0008, 1, 0, 0, {MONEY4TYPE}}}, {{"t"}}),
            TDS_VERSION_74);
  // Both types share dtCurrency, so Length and DBType are what still tells them apart. With no
  // precision on the wire, 19 and 10 must come from the type byte itself.
  TCRTablesInfo tables(TSqlTableInfo::Class());
  TTDSFieldDescriber d(*s.Ctx, tables, TTDSFieldOptions{});
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<TFieldDesc> f = NewField();
    d.DescribeField(f, i, i);
    const auto& ms = static_cast<const TMSFieldDesc&>(*f);
    EXPECT_EQ(ms.GetDataType(), dtCurrency);
    EXPECT_EQ(ms.Length, i == 0 ? 19 : 10);
    EXPECT_EQ(ms.DBType, i == 0 ? msMoney : msSmallmoney);
  }
}

// ---------------------------------------------------------------------------
// FROM clause

struct FromCase {
  // Added is the expected value of TableAdded: true once the scan had to append an item, false if
  // it could use the existing ones or found no table.
  const char* Label;
  std::string SQL;
  std::vector<std::string> Existing;  // table-info items before the scan
  std::vector<std::string> Expected;  // "name|alias" of every item after it, or "!" + message
  bool Added;
};

void PrintTo(const FromCase& c, std::ostream* os) { *os << c.Label; }

class FromClauseTest : public ::testing::TestWithParam<FromCase> {};

TEST_P(FromClauseTest, TablesAndAliases) {
  const FromCase& c = GetParam();
  // No protocol is needed: the FROM-clause scan works on the SQL text, the options and the table
  // list, and reads nothing from the context's reply.
  TTDS7CommandContext ctx(nullptr);
  TCRTablesInfo tables(TSqlTableInfo::Class());
  for (const std::string& n : c.Existing) {
    TCRTableInfo* t = tables.Add();
    t->SetTableName(n);
    // The old alias shows whether the scan touched an item: KnownTableKeepsItem has it cleared for
    // t2, which has no alias in the SQL, while NoFrom leaves it in place.
    t->SetTableAlias("stale");
  }
  TTDSFieldOptions o;
  o.Database = "master";
  TTDSFieldDescriber d(ctx, tables, o);
  // Expected must not be empty before its first string is looked at. Normal entries contain at
  // least the "|", so the character access is valid too.
  if (!c.Expected.empty() && c.Expected[0][0] == '!') {
    try {
      d.ParseFromClause(c.SQL);
      FAIL() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Expected[0].substr(1));
    }
    return;
  }
  d.ParseFromClause(c.SQL);
  std::vector<std::string> got;
  for (int32_t i = 0; i < tables.Count(); ++i)
    got.push_back(tables.GetItem(i)->GetTableName() + "|" + tables.GetItem(i)->GetTableAlias());
  EXPECT_EQ(got, c.Expected);
  EXPECT_EQ(d.TableAdded, c.Added);
}

// A derived table's alias goes to the table inside it, and the tables of a WITH list are passed
// over, so z does not appear. An existing item is found by the bare name, as "orders" finds
// "dbo.orders". In SameTableTwice the first mention takes the existing item and the second needs a
// new one, so Added is true although t was known.
INSTANTIATE_TEST_SUITE_P(
    FromClause, FromClauseTest,
    ::testing::Values(
        FromCase{"DerivedTable", "SELECT a FROM (SELECT a FROM t) x", {}, {"t|x"}, true},
        FromCase{"TwoAliases", "SELECT * FROM t1 a, t2 b WHERE a.id = b.id", {}, {"t1|a", "t2|b"}, true},
        FromCase{"JoinQuotedCatalog",
                 "SELECT * FROM dbo.t1 AS a LEFT OUTER JOIN [my db].dbo.[t 2] b ON a.id = b.id",
                 {},
                 {"dbo.t1|a", "[my db].dbo.[t 2]|b"},
                 true},
        FromCase{"OwnCatalogDropped", "SELECT * FROM master.dbo.t", {}, {"dbo.t|"}, true},
        FromCase{"WithList", "WITH c AS (SELECT n FROM z) SELECT * FROM t3 /* x */ WHERE n > 1", {}, {"t3|"}, true},
        FromCase{"Union", "SELECT a FROM t1 WHERE a > 0 UNION SELECT a FROM t2 ORDER BY a", {}, {"t1|", "t2|"},
                 true},
        FromCase{"TableHint", "SELECT * FROM t WITH (NOLOCK) WHERE x = 1", {}, {"t|"}, true},
        FromCase{"KnownTableKeepsItem", "SELECT * FROM t1 a JOIN t2 ON 1 = 1", {"t1", "t2"}, {"t1|a", "t2|"},
                 false},
        FromCase{"SingleTableNamesTheOnlyItem", "SELECT * FROM orders", {"dbo.orders"}, {"dbo.orders|orders"},
                 false},
        FromCase{"SameTableTwice", "SELECT * FROM t a, t b", {"t"}, {"t|a", "t|b"}, true},
        FromCase{"NoFrom", "SELECT 1", {"t"}, {"t|stale"}, false},
        FromCase{"EmptyName", "SELECT * FROM []", {}, {"!TableName cannot be empty"}, false}),
    tavrin::testing::NameFromLabel<&FromCase::Label>());

// Two fields share the name "a", so a match by name alone is not enough: each item of the select
// list has to use up the field it matches.
TEST(SelectList, FieldsTakeTheirItemsTable) {
  TTDS7CommandContext ctx(nullptr);
  TCRTablesInfo tables(TSqlTableInfo::Class());
  tables.Add()->SetTableName("t1");
  tables.Add()->SetTableName("t2");
  TTDSFieldDescriber d(ctx, tables, TTDSFieldOptions{});
  TFieldDescs fields;
  for (const char* n : {"a", "b", "a"}) {
    std::unique_ptr<TFieldDesc> f = NewField();
    f->Name = f->ActualName = n;
    fields.Add(std::move(f));
  }
  TCRColumnsInfo list;
  auto add = [&](const char* name, int32_t table, const char* alias, const char* expr) {
    auto item = std::make_unique<TCRColumnInfo>();
    item->Name = name;
    item->TableIndex = table;
    item->Alias = alias;
    item->Expr = expr;
    // release() gives up the pointer, so the unique_ptr no longer frees the item once the list has
    // it.
    list.Add(item.release());
  };
  add("A", 1, "", "");    // matches the first a (case-insensitively)
  add("b", -1, "", "");   // no table: passed over
  add("a", 0, "x", "a");  // the second a
  d.MatchSelectedFields(fields, list, 1);
  EXPECT_EQ(static_cast<TCRFieldDesc*>(fields[0])->TableInfo, nullptr);  // a count above 0: nothing
  d.MatchSelectedFields(fields, list, 0);
  // Table indexes count from zero, so the 1 of item "A" means t2. The later item "a" finds the
  // first field taken and goes to fields[2], which gets t1.
  EXPECT_EQ(static_cast<TCRFieldDesc*>(fields[0])->TableInfo, tables.GetItem(1));
  EXPECT_EQ(static_cast<TCRFieldDesc*>(fields[1])->TableInfo, nullptr);
  EXPECT_EQ(static_cast<TCRFieldDesc*>(fields[2])->TableInfo, tables.GetItem(0));
  EXPECT_EQ(static_cast<TMSFieldDesc*>(fields[2])->Expr, "a");
}

// ---------------------------------------------------------------------------
// Browse mode against the test server: TABNAME, COLINFO and a hidden key.

struct LiveBrowse {
  // Has to be declared before Server, which is initialised with it; members are set up in the
  // order of their declaration. The process id keeps parallel runs from sharing a password.
  std::string Password = "Pw-" + std::to_string(::getpid()) + "-fd";
  tdstest::TestServer Server{{"--tds-version", "7.4"}, Password};
  tdstest::ConnectCallbacks Callbacks;
  TTDS7Protocol Protocol;
  std::unique_ptr<TTDS7CommandContext> Ctx;
  std::unique_ptr<TTDS7RequestWriter> Writer;

  LiveBrowse() {
    // Server is already constructed when this body runs, so its port is known. The context is
    // created after the login, on the connected protocol.
    Protocol.CreateVio("127.0.0.1", Server.Port());
    TTDSConnectionSettings s;
    s.UserName = "sa";
    s.Password = Password;
    Callbacks.Connect(Protocol, s, false);
    Ctx = std::make_unique<TTDS7CommandContext>(&Protocol);
    Ctx->AutoTranslate = true;
    Writer = std::make_unique<TTDS7RequestWriter>(*Ctx);
  }
  ~LiveBrowse() {
    // The context works on the protocol, so it goes before the connection is closed. Server is
    // destroyed after this body, as a member, and therefore outlasts the disconnect.
    Ctx.reset();
    Protocol.Disconnect();
  }
  // Returns with the whole reply consumed, which leaves the connection ready for the next
  // statement.
  void Run(const std::string& SQL) {
    Ctx->SQLText = SQL;
    Writer->ExecuteSQL(false);  // sends and starts reading the reply
    Drain();
  }
  // Reads and drops the rest of the reply.
  void Drain() {
    for (;;) {
      // A pending row has to be taken off the stream by ReadRow() before the next token can be
      // processed. The cells need one slot for each column of the reply, hidden ones included.
      if (Ctx->RowCurrent && Ctx->TokenPending) {
        TTDSCellValues cells(Ctx->FieldInfos.size());
        Ctx->ReadRow(cells, true);
        continue;
      }
      // All three conditions are needed: a completed response alone does not rule out a waiting
      // token or unread data.
      if (!Ctx->TokenPending && Ctx->GetResponseComplete() && !Ctx->GetReadStream().HasMoreData()) break;
      Ctx->ProcessNextToken();
    }
  }
  // Sends SQL and reads up to its first row.
  void Open(const std::string& SQL) {
    // The row is left unread so that the column and table descriptions can be examined. The caller
    // must call Drain() before sending another statement.
    Ctx->SQLText = SQL;
    Writer->ExecuteSQL(false);
    while (!(Ctx->RowCurrent && Ctx->TokenPending)) {
      // A reply without rows never meets the loop's condition, so it leaves here with the same
      // test as in Drain().
      if (!Ctx->TokenPending && Ctx->GetResponseComplete() && !Ctx->GetReadStream().HasMoreData()) break;
      Ctx->ProcessNextToken();
    }
  }
};

TEST(LiveBrowse, HiddenKeyColumnsAndTheirTable) {
  LiveBrowse s;
  s.Run("CREATE TABLE [Order Lines] (id INT IDENTITY(1,1) PRIMARY KEY, name VARCHAR(20))");
  s.Run("INSERT INTO [Order Lines] (name) VALUES ('a')");
  // From here on the server adds key columns that were not selected and describes the tables,
  // which is why one selected column arrives as two.
  s.Run("SET NO_BROWSETABLE ON");
  const std::string sql = "SELECT name FROM [Order Lines] o";
  s.Open(sql);
  ASSERT_EQ(s.Ctx->FieldInfos.size(), 2u);  // the key column comes hidden
  ASSERT_EQ(s.Ctx->TableNames.size(), 1u);
  TCRTablesInfo tables(TSqlTableInfo::Class());
  TTDSFieldOptions o;
  o.Database = "master";
  TTDSFieldDescriber d(*s.Ctx, tables, o);
  TFieldDescs fields;
  // Describes both columns of the reply; the added key yields no descriptor, so one field remains.
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<TFieldDesc> f = NewField();
    d.DescribeField(f, i, fields.Count());
    if (f) fields.Add(std::move(f));
  }
  ASSERT_EQ(fields.Count(), 1);
  auto* name = static_cast<TMSFieldDesc*>(fields[0]);
  EXPECT_EQ(name->Name, "name");
  ASSERT_NE(name->TableInfo, nullptr);
  EXPECT_EQ(name->TableInfo->GetTableName(), "dbo.[Order Lines]");
  // The describer has already created the item from TABNAME. The scan finds "dbo.[Order Lines]" by
  // its bare name and sets the alias on it, so the field sees "o" through the pointer it already
  // holds.
  d.ParseFromClause(sql);
  EXPECT_EQ(tables.Count(), 1);
  EXPECT_EQ(name->TableInfo->GetTableAlias(), "o");
  EXPECT_FALSE(d.TableAdded);
  // The rest of the first reply has to go before the same connection can carry the next query.
  s.Drain();

  // Now the key is selected by name, so it comes as an ordinary column at index 0 and keeps its
  // descriptor, with the key and identity marks set.
  s.Open("SELECT id, name FROM [Order Lines]");
  TCRTablesInfo tables2(TSqlTableInfo::Class());
  TTDSFieldDescriber d2(*s.Ctx, tables2, o);
  std::unique_ptr<TFieldDesc> id = NewField();
  d2.DescribeField(id, 0, 0);
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->IsKey);
  EXPECT_TRUE(id->IsAutoIncrement);
  s.Drain();
}

}  // namespace
}  // namespace tavrin
