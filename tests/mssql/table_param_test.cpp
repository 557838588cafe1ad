// Table-valued parameters against the project's test server: a table-type
// record set describes a user-defined table type through the catalog
// procedure, takes three appended rows, and the command sends them as a
// parameter value; the rows reach the server in order with every value
// whole, and the record set stands where it stood. Also the catalog call's
// names and the column description of catalog rows.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "access/cr_props.h"
#include "base/cr_functions.h"
#include "base/rtl_bcd.h"
#include "base/rtl_datetime.h"
#include "memdata/sql_timestamp.h"
#include "mssql/tds_table_type_record_set.h"
#include "tds/tds_types.h"
#include "tests/mssql/mssql_test_support.h"

namespace tavrin {
namespace {

using mstest::MSTestServer;

// One row of test data, used both to fill the table parameter and to check what comes back. D is
// text, so the decimal goes through StrToBcd and never through a binary floating-point value.
struct TRow {
  int32_t I;
  std::string S;
  std::string D;
  TSQLTimeStamp Date;
  TSQLTimeStamp Ts;
};

// The rows sit at the edges of their column types: a two-byte UTF-8 character, a negative
// fraction, 99999999.99 as the largest DECIMAL(10,2), and 1 January of year 1 as the earliest
// DATE.
const std::vector<TRow> kRows = {
    {1, "a", "12.50", {2024, 2, 29, 0, 0, 0, 0}, {2024, 2, 29, 13, 14, 15, 123456}},
    {2, "b\xC3\xA9", "-0.05", {1999, 12, 31, 0, 0, 0, 0}, {1999, 12, 31, 23, 59, 59, 999999}},
    {3, "c", "99999999.99", {1, 1, 1, 0, 0, 0, 0}, {1, 1, 1, 0, 0, 0, 1}},
};

TEST(TableParamLive, RowsReachTheServerInOrderWithEveryValue) {
  MSTestServer server;
  auto conn = mstest::Connect(server);
  // The type must exist before the record set opens, because Open reads its columns from the
  // server's catalog.
  conn->RunBatch("CREATE TYPE dbo.tvp_t AS TABLE (i INT, s NVARCHAR(20), d DECIMAL(10,2), dt DATE, ts DATETIME2(7))");
  // The identity column numbers the rows as they are inserted, so reading dest by seq later shows
  // the order in which they arrived.
  conn->RunBatch(
      "CREATE TABLE dest (seq INT IDENTITY(1,1) PRIMARY KEY, i INT, s NVARCHAR(20), d DECIMAL(10,2), dt DATE, "
      "ts DATETIME2(7))");

  auto trs = std::make_unique<TTDSTableTypeRecordSet>();
  trs->SetConnection(conn.get());
  trs->SetProp(prTableTypeName, Variant(std::string("tvp_t")));
  trs->Open();
  ASSERT_EQ(trs->Fields().Count(), 5);
  EXPECT_EQ(trs->FieldByName("d")->DataType(), dtFMTBCD);
  // The type name is set without a schema, yet the single logged catalog call must carry both
  // "tvp_t" and "dbo".
  const auto calls = server.LogLines({"\"rpc\": \"[sys].sp_table_type_columns_100\""});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].find("\"value\": \"tvp_t\""), std::string::npos) << calls[0];
  EXPECT_NE(calls[0].find("\"value\": \"dbo\""), std::string::npos) << calls[0];

  // This reference stays valid when trs is moved into the table object below: the move hands over
  // ownership, while the record set stays where it is.
  TTDSTableTypeRecordSet& rs = *trs;
  void* rec = nullptr;
  rs.AllocRecBuf(rec);
  std::unique_ptr<void, std::function<void(void*)>> keep(rec, [&rs](void* p) { rs.FreeRecBuf(p); });
  auto field = [&](const char* Name) -> TFieldDesc& { return *rs.FieldByName(Name); };
  for (const TRow& r : kRows) {
    // One buffer serves all the rows, so it is initialised again before each fill.
    rs.InitRecord(rec);
    rs.PutFieldAsVariant(field("i"), rec, Variant(r.I));
    rs.PutFieldAsVariant(field("s"), rec, Variant(r.S));
    rs.PutFieldAsVariant(field("d"), rec, Variant(StrToBcd(r.D)));
    rs.PutFieldAsVariant(field("dt"), rec, Variant::FromDate(EncodeDate(r.Date.Year, r.Date.Month, r.Date.Day)));
    rs.PutFieldAsVariant(field("ts"), rec, VarSQLTimeStampCreate(r.Ts));
    rs.AppendRecord(rec);
  }
  EXPECT_EQ(rs.GetRecordCount(), 3);
  // The caller stands on the second row.
  rs.SetToBegin();
  // From the beginning, the first call reads row 1 and the second row 2, which is why the
  // bookmark's Order is expected to be 2 after the command.
  rs.GetNextRecord(rec);
  rs.GetNextRecord(rec);
  TRecBookmark before;
  rs.GetBookmark(&before);

  // The table object takes over the record set, leaving trs null. It is released through
  // TSharedObject::Free instead of a plain delete, hence the custom deleter.
  std::unique_ptr<TMSSQLTableObject, void (*)(TMSSQLTableObject*)> table(
      new TMSSQLTableObject("tvp_t", std::move(trs)), [](TMSSQLTableObject* o) { TSharedObject::Free(o); });
  {
    TTDS7Command cmd;
    cmd.SetConnection(conn.get());
    cmd.SetSQL("INSERT INTO dest (i, s, d, dt, ts) SELECT i, s, d, dt, ts FROM :tvp");
    // Setting the SQL has already turned :tvp into the command's one parameter, so it is only
    // fetched and filled here.
    ASSERT_EQ(cmd.GetParams().Count(), 1);
    TParamDesc* p = cmd.GetParams().GetItem(0);
    p->SetDataType(dtMSTable);
    p->SetParamType(pdInput);
    p->SetObject(table.get());
    cmd.Execute();
    EXPECT_EQ(cmd.GetRowsAffected(), 3);
    // The parameter lets go of the table object while both still exist, before the command leaves
    // its scope.
    p->SetObject(nullptr);
  }
  // The parameter is declared by its table type, read-only, as the server
  // requires of a table-valued parameter.
  const auto declared = server.LogLines({"@tvp [dbo].[tvp_t] READONLY"});
  EXPECT_EQ(declared.size(), 1u);
  TRecBookmark after;
  // Sending the rows has to read through the whole record set, so an unchanged Item shows that the
  // caller's position was put back.
  rs.GetBookmark(&after);
  EXPECT_EQ(after.Item, before.Item);
  EXPECT_EQ(after.Order, 2);

  auto out = std::make_unique<TTDS7RecordSet>();
  out->SetConnection(conn.get());
  out->ExactNumerics = true;
  out->SetSQL("SELECT seq, i, s, d, dt, ts FROM dest ORDER BY seq");
  out->Open();
  void* orec = nullptr;
  out->AllocRecBuf(orec);
  std::unique_ptr<void, std::function<void(void*)>> okeep(orec, [&out](void* p) { out->FreeRecBuf(p); });
  out->SetToBegin();
  size_t n = 0;
  // End of data is known only after a fetch, so n counts the rows really read. The assertion stops
  // a surplus row from indexing past kRows, and the check after the loop catches missing ones.
  for (;; ++n) {
    out->GetNextRecord(orec);
    if (out->GetEOF()) break;
    ASSERT_LT(n, kRows.size());
    const TRow& r = kRows[n];
    Variant v[6];
    const char* names[] = {"seq", "i", "s", "d", "dt", "ts"};
    for (int k = 0; k < 6; ++k) out->GetFieldAsVariant(*out->FieldByName(names[k]), orec, v[k]);
    // The identity starts at 1 while n starts at 0, so the first row must have seq 1.
    EXPECT_EQ(v[0].AsInteger(), static_cast<int32_t>(n + 1));
    EXPECT_EQ(v[1].AsInteger(), r.I);
    EXPECT_EQ(v[2].AsString(), r.S);
    // Both sides pass through BcdToStr, so a difference in how the text was written, such as a
    // trailing zero in "12.50", cannot fail the comparison.
    EXPECT_EQ(BcdToStr(VarToBcd(v[3])), BcdToStr(StrToBcd(r.D)));
    const TSQLTimeStamp dt = VarToSQLTimeStamp(v[4]);
    EXPECT_EQ(std::vector<int>({dt.Year, dt.Month, dt.Day}), std::vector<int>({r.Date.Year, r.Date.Month, r.Date.Day}));
    const TSQLTimeStamp ts = VarToSQLTimeStamp(v[5]);
    EXPECT_EQ(std::vector<long>({ts.Year, ts.Month, ts.Day, ts.Hour, ts.Minute, ts.Second, long(ts.Fractions)}),
              std::vector<long>({r.Ts.Year, r.Ts.Month, r.Ts.Day, r.Ts.Hour, r.Ts.Minute, r.Ts.Second,
                                 long(r.Ts.Fractions)}));
  }
  EXPECT_EQ(n, kRows.size());
  // Locals are destroyed in reverse order, so without this reset the table object, declared later,
  // would go first and the deleter would use a freed record set.
  keep.reset();  // the row buffer goes back before the table object that owns its record set
}

// Missing name parts fall back to the database passed in, "db1", and to the schema "dbo". The
// database part always ends up bracketed in the procedure name, while type and schema keep the
// form they were written in.
TEST(TableParamCatalog, CallNamesTheTypeAsWritten) {
  struct Case {
    const char* Name;
    const char* Proc;
    const char* Type;
    const char* Schema;
  };
  const Case cases[] = {
      {"MyType", "[db1].[sys].sp_table_type_columns_100", "MyType", "dbo"},
      {"sales.MyType", "[db1].[sys].sp_table_type_columns_100", "MyType", "sales"},
      {"db2.sales.MyType", "[db2].[sys].sp_table_type_columns_100", "MyType", "sales"},
      {"[dbo].[MyType]", "[db1].[sys].sp_table_type_columns_100", "[MyType]", "[dbo]"},
      // A catalog part cannot leave its brackets.
      {"[x]]y].dbo.T", "[x]]y].[sys].sp_table_type_columns_100", "T", "dbo"},
      {"[db2].s.T", "[db2].[sys].sp_table_type_columns_100", "T", "s"},
  };
  for (const Case& c : cases) {
    std::string proc, type, schema;
    TTDSTableTypeRecordSet::CatalogCall(c.Name, "db1", proc, type, schema);
    EXPECT_EQ(proc, c.Proc) << c.Name;
    EXPECT_EQ(type, c.Type) << c.Name;
    EXPECT_EQ(schema, c.Schema) << c.Name;
  }
}

TEST(TableParamCatalog, CatalogRowsBecomeColumnDescriptions) {
  struct Case {
    TTableTypeColumnRow Row;
    uint8_t Tds;
    uint32_t Size;
    TDataType DataType;
  };
  // A negative Octets or Length stands for a column without a value: the matching Has flag becomes
  // false.
  auto row = [](int32_t T, uint8_t SS, int32_t Octets, int32_t Length) {
    TTableTypeColumnRow r;
    r.OrdinalPosition = 1;
    r.ColumnName = "c";
    r.DataType = T;
    r.SSDataType = SS;
    r.HasOctetLength = Octets >= 0;
    r.OctetLength = Octets;
    r.HasLength = Length >= 0;
    r.Length = Length;
    return r;
  };
  // The expected type depends on more than SSDataType: VARCHARTYPE with data type -9 becomes
  // NVARCHARTYPE. Size need not follow Length either: the money row gives length 21 but is
  // described with 8 bytes.
  const Case cases[] = {
      {row(4, INTNTYPE, -1, 4), INT4TYPE, 4, dtInt32},
      {row(-7, BITTYPE, -1, 1), BITNTYPE, 1, dtBoolean},
      {row(-9, VARCHARTYPE, 100, 100), NVARCHARTYPE, 100, dtWideString},
      {row(3, MONEYNTYPE, -1, 21), MONEYNTYPE, 8, dtCurrency},
  };
  for (const Case& c : cases) {
    TTDSFieldInfo info;
    TDataType dt = dtUnknown;
    TTDSTableTypeRecordSet::DescribeCatalogRow(c.Row, false, false, true, info, dt);
    EXPECT_EQ(info.TdsFieldType, c.Tds) << c.Row.DataType;
    EXPECT_EQ(info.Size, c.Size) << c.Row.DataType;
    EXPECT_EQ(dt, c.DataType) << c.Row.DataType;
  }
  TTDSFieldInfo info;
  TDataType dt = dtUnknown;
  try {
    // This call must throw. If it returns, FAIL records the failure and leaves the test.
    TTDSTableTypeRecordSet::DescribeCatalogRow(row(-155, DATETIMEOFFSETNTYPE, -1, 20), false, false, true, info, dt);
    FAIL() << "an ODBC type without an OLE DB type was described";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Cannot convert OLEDB type 0 to internal format");
  }
}

}  // namespace
}  // namespace tavrin
