// The TDS 7 command: the data type -> TDS type tables by version, the
// FMTONLY helpers, the properties, and against the project's test server the
// request each kind of command sends, the describe requests (TDS 7.4 and the
// older servers' fallback), exact decimals and the notification header.
#include "mssql/tds7_command.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "access/cr_props.h"
#include "base/rtl_bcd.h"
#include "mssql/ms_param_desc.h"
#include "mssql/mssql_test_support.h"
#include "mssql/tds_fields.h"
#include "param_names.h"
#include "tds/tds_numeric.h"
#include "tds/tds_params.h"
#include "tds/tds_types.h"
#include "tds/tds_values.h"

namespace tavrin {
namespace {

// ---------------------------------------------------------------------------
// Tables without a server.

struct TTypeCase {
  TDataType DataType;
  uint32_t Version;
  // Zero is the answer for a data type that has no TDS type at that version, as for
  // dtSQLTimeStampOffset at V72 and for the bare number 200.
  uint8_t TdsType;
  uint32_t UserType;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// TTypeCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const TTypeCase& c, std::ostream* os) { *os << "data type " << c.DataType << ", version " << c.Version; }

class TypeTableTest : public ::testing::TestWithParam<TTypeCase> {};

TEST_P(TypeTableTest, MapsByVersion) {
  const TTypeCase& c = GetParam();
  const TTDS7TypeMapping m = TDS7TypeForDataType(c.DataType, c.Version);
  EXPECT_EQ(m.TdsType, c.TdsType) << "data type " << c.DataType << " version " << std::hex << c.Version;
  EXPECT_EQ(m.UserType, c.UserType) << "data type " << c.DataType;
}

// The four protocol versions in rising numeric order. The top byte holds the version digits, 0x72
// for 7.2, so a higher protocol is also a larger number.
constexpr uint32_t V71 = 0x71000001, V72 = 0x72090002, V73 = 0x730A0003, V74 = 0x74000004;

// A type whose mapping changes is listed on both sides of its border, so a border that moves fails
// a row: dtDate is DATETIMNTYPE at V72 and DATENTYPE at V73. The user type does not move with it;
// dtDate keeps 37 at each version. A new version-dependent type needs a row on each side as well.
INSTANTIATE_TEST_SUITE_P(
    Versions, TypeTableTest,
    ::testing::Values(
        // dates and time stamps change with 7.3
        TTypeCase{dtDate, V71, DATETIMNTYPE, 37}, TTypeCase{dtDate, V72, DATETIMNTYPE, 37},
        TTypeCase{dtDate, V73, DATENTYPE, 37}, TTypeCase{dtTime, V72, DATETIMNTYPE, 38},
        TTypeCase{dtTime, V74, TIMENTYPE, 38}, TTypeCase{dtSQLTimeStamp, V71, DATETIMNTYPE, 0},
        TTypeCase{dtSQLTimeStamp, V72, DATETIMNTYPE, 0}, TTypeCase{dtSQLTimeStamp, V73, DATETIME2NTYPE, 0},
        TTypeCase{dtSQLTimeStampOffset, V72, 0, 0}, TTypeCase{dtSQLTimeStampOffset, V73, DATETIMEOFFSETNTYPE, 0},
        // blobs and variants change with 7.2
        TTypeCase{dtBlob, V71, IMAGETYPE, 0}, TTypeCase{dtBlob, V72, BIGVARBINTYPE, 0},
        TTypeCase{dtBlob, V73, BIGVARBINTYPE, 0}, TTypeCase{dtMemo, V71, TEXTTYPE, 0},
        TTypeCase{dtMemo, V72, BIGVARCHRTYPE, 0}, TTypeCase{dtWideMemo, V71, NTEXTTYPE, 0},
        TTypeCase{dtWideMemo, V73, NVARCHARTYPE, 0}, TTypeCase{dtVariant, V71, NVARCHARTYPE, 0},
        TTypeCase{dtVariant, V72, SSVARIANTTYPE, 0}, TTypeCase{dtVariant, V73, SSVARIANTTYPE, 0},
        // exact and unsigned numbers go out without loss
        TTypeCase{dtBCD, V74, DECIMALNTYPE, 0}, TTypeCase{dtFMTBCD, V71, DECIMALNTYPE, 0},
        TTypeCase{dtUInt16, V74, INTNTYPE, TDS_UT_INT}, TTypeCase{dtUInt32, V74, INTNTYPE, TDS_UT_BIGINT},
        TTypeCase{dtUInt64, V74, NUMERICNTYPE, 0}, TTypeCase{dtInt8, V74, INTNTYPE, TDS_UT_TINYINT},
        // the rest of the table, one version each
        TTypeCase{dtUnknown, V74, NULLTYPE, 0}, TTypeCase{dtString, V71, BIGVARCHRTYPE, 0},
        TTypeCase{dtWideString, V74, NVARCHARTYPE, 0}, TTypeCase{dtSingle, V74, FLTNTYPE, TDS_UT_REAL},
        TTypeCase{dtFloat, V74, FLTNTYPE, 8}, TTypeCase{dtCurrency, V74, MONEYNTYPE, 11},
        TTypeCase{dtBoolean, V74, BITNTYPE, 16}, TTypeCase{dtGuid, V74, GUIDTYPE, 0},
        TTypeCase{dtMSTable, V74, TABLETYPE, 0}, TTypeCase{dtMSXML, V74, NVARCHARTYPE, 0},
        TTypeCase{dtFixedString, V74, 0, 0}, TTypeCase{dtExtBytes, V74, 0, 0}, TTypeCase{200, V74, 0, 0}));

// The answers are SQL literals with their quotes, ready to stand in a statement where a parameter
// was. Numeric types do not share one value: dtInt8 gives 0 and dtInt16 gives 1. The describe test
// further down sees such a 1 in the text sent for an int parameter.
TEST(TDS7CommandHelpers, DummyValuesByDataType) {
  const std::vector<std::pair<TDataType, std::string>> cases = {
      {dtInt8, "0"},     {dtExtended, "0"},         {dtInt16, "1"},     {dtString, "' '"},
      {dtWideMemo, "' '"}, {dtDate, "'01-01-1991'"}, {dtTime, "'01:01:01'"},
      {dtSQLTimeStamp, "'01-01-1991 01:01:01'"},     {dtBlob, "'0x0'"},  {dtMSXML, "'0x0'"},
      {dtGuid, "'{00000000-0000-0000-0000-000000000000}'"},            {dtUnknown, "0"}, {60, "0"}};
  for (const auto& [dt, text] : cases) EXPECT_EQ(GetDummyParamValue(dt), text) << "data type " << dt;
}

// The name comes back as written, with its brackets and qualifiers, and a comment between FROM and
// the name is skipped. An empty result means that no table could be named: no FROM, a subquery in
// its place, the word inside a string literal, or INSERT without INTO. OldServerTest uses the
// empty result to tell whether a FMTONLY describe is due.
TEST(TDS7CommandHelpers, FindsTheDMLTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT * FROM t WHERE id = @x", "t"},
      {"select a from /* c */ [my table] where 1=1", "[my table]"},
      {"UPDATE dbo.t SET a = 1", "dbo.t"},
      {"DELETE FROM db.[s].t", "db.[s].t"},
      {"INSERT INTO t2 VALUES (@a)", "t2"},
      {"INSERT t3 VALUES (1)", ""},
      {"SELECT @a", ""},
      {"SELECT * FROM (SELECT 1) x", ""},
      {"SELECT 'FROM x' AS s", ""},
  };
  for (const auto& [text, table] : cases) EXPECT_EQ(FindDMLTableName(text), table) << text;
}

// A narrow std::string is typed as dtWideString, so texts go out as Unicode. A null and an empty
// variant both give dtUnknown: such a value cannot type its parameter, and a describe has to do it
// instead.
TEST(TDS7CommandHelpers, TypesOfValues) {
  EXPECT_EQ(DataTypeOfValue(Variant(static_cast<int32_t>(5))), dtInt32);
  EXPECT_EQ(DataTypeOfValue(Variant(static_cast<int64_t>(5))), dtInt64);
  EXPECT_EQ(DataTypeOfValue(Variant(1.5)), dtFloat);
  EXPECT_EQ(DataTypeOfValue(Variant(std::string("x"))), dtWideString);
  EXPECT_EQ(DataTypeOfValue(Variant(true)), dtBoolean);
  EXPECT_EQ(DataTypeOfValue(Variant(StrToBcd("1.25"))), dtFMTBCD);
  EXPECT_EQ(DataTypeOfValue(Variant::Null()), dtUnknown);
  EXPECT_EQ(DataTypeOfValue(Variant()), dtUnknown);
}

TEST(TDS7CommandProps, NotificationAndRefusedOutputStream) {
  TTDS7Command cmd;
  Variant v;
  ASSERT_TRUE(cmd.GetProp(prNotServerCursor, v));
  EXPECT_FALSE(v.AsBoolean());
  EXPECT_TRUE(cmd.SetProp(prNotification, Variant(true)));
  EXPECT_TRUE(cmd.SetProp(prNotificationService, Variant(std::string("svc"))));
  EXPECT_TRUE(cmd.SetProp(prNotificationTimeout, Variant(static_cast<int32_t>(30))));
  EXPECT_TRUE(cmd.Notification);
  EXPECT_EQ(cmd.NotificationService, "svc");
  EXPECT_EQ(cmd.NotificationTimeout, 30);
  // FAIL() returns from the test when nothing is thrown, so the catch clause deals with the
  // command's own exception and can compare its text, which EXPECT_THROW would not do.
  try {
    cmd.SetProp(prOutputStream, Variant(true));
    FAIL() << "1043 was accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Property OutputStream is not implemented");
  }
  // The live tests cast the items of the parameter list to TTDS7ParamDesc to read the described
  // type, so the command class has to create that very class.
  EXPECT_EQ(TTDS7Command::Class().GetParamDescClass().Create()->ClassName(), std::string("TTDS7ParamDesc"));
  // These are the TDS procedure ids of sp_prepare and sp_unprepare; the "Prepared" request case
  // below sees the same two calls by name in the server's log.
  EXPECT_EQ(cmd.GetPrepareProcID(), 11);
  EXPECT_EQ(cmd.GetUnprepareProcID(), 15);
}

// ---------------------------------------------------------------------------
// Against the test server.

// A command that treats "EXEC ..." texts as procedure-call texts.
class TCallTextCommand : public TTDS7Command {
 public:
  // Searching backwards from position 0 can match at the start of the text alone, so this is a
  // prefix test. It is case-sensitive and needs the blank: "exec p" and "EXECUTE p" are not call
  // texts here.
  bool IsProcCallText(const std::string& Text) override { return Text.rfind("EXEC ", 0) == 0; }
};

// The caller owns the command, while the connection is held by pointer and has to outlive it.
// Setting the text also builds the parameter list, so "SELECT :a" has item 0 as soon as this
// returns, and an empty text has no items until AddParam is called.
std::unique_ptr<TTDS7Command> NewCommand(TCRConnection& Connection, const std::string& SQL, bool CallText = false) {
  std::unique_ptr<TTDS7Command> cmd =
      CallText ? std::make_unique<TCallTextCommand>() : std::make_unique<TTDS7Command>();
  cmd->SetConnection(&Connection);
  cmd->SetSQL(SQL);
  return cmd;
}

// Index must name an existing parameter. Giving the data type here is also what keeps a describe
// request from going out first: with it "SELECT :a" sends sp_executesql alone, and without it a
// null parameter is described before the statement.
void SetParam(TTDS7Command& Cmd, int Index, TDataType DataType, const Variant& Value) {
  TParamDesc* p = Cmd.GetParams().GetItem(Index);
  p->SetDataType(DataType);
  p->SetParamType(pdInput);
  p->SetValue(Value);
}

// Runs the command and reads the first row of its result (the raw cells).
struct TResult {
  TTDSFieldInfos Fields;
  // Runs parallel to Fields, one cell for each column. It is empty when the result had no row,
  // even though Fields is still filled then.
  TTDSCellValues Cells;
};
// RecordSetCommand has to be set before Execute, so that the reply is left on the context for
// reading. After the first row the remaining tokens are skipped; an unread rest would keep the
// connection busy for the next request of the test.
TResult RunAndRead(TTDS7Command& Cmd) {
  Cmd.RecordSetCommand = true;
  Cmd.Execute();
  TTDS7CommandContext& ctx = Cmd.GetContext();
  TResult r;
  // Taken out of the context because the command may be gone when the caller looks at the result:
  // RunAndRead(*NewCommand(...)) destroys the command, and its context with it, at the end of that
  // statement.
  r.Fields = ctx.FieldInfos;
  r.Cells.resize(ctx.FieldInfos.size());
  // The cells were sized to the columns beforehand, so they are cleared when no row comes. That
  // lets a caller tell "no row" from a row of nulls. A reply without columns, such as that of an
  // INSERT, is not read for rows at all.
  if (!r.Fields.empty() && !ctx.ReadRow(r.Cells, false)) r.Cells.clear();
  ctx.SkipAllTokens();
  // A command left in the executed state would treat its result as still pending and send nothing
  // on the next Execute. NotificationHeaderGoesWhileOn runs one command twice and depends on this
  // reset. The handle of a prepared command survives it: the "Prepared" case still sends
  // sp_unprepare afterwards.
  Cmd.SetCursorState(csInactive);
  return r;
}

// Kinds of the requests after the first From: "batch" or the RPC's
// procedure name.
std::vector<std::string> RequestKinds(const mstest::MSTestServer& Server, size_t From = 0) {
  std::istringstream in(Server.Log());
  std::string line;
  std::vector<std::string> out;
  size_t n = 0;
  while (std::getline(in, line)) {
    if (line.find("\"event\": \"request\"") == std::string::npos) continue;
    // n counts request lines, not log lines. With From = 2 the requests at n = 0 and n = 1 are
    // skipped and the third is the first one kept. Tests take the count before the step they
    // examine and pass it here, which hides the requests of connecting and of creating tables.
    if (n++ < From) continue;
    // Packet type 1 is a SQL batch, which has no procedure name. Any other request is taken as an
    // RPC and listed by the name in the log.
    out.push_back(mstest::JsonNumber(line, "type") == 1 ? "batch" : mstest::JsonText(line, "rpc"));
  }
  return out;
}

// The connection's command class is this command (what the SQL Server
// connection answers once it takes the command over).
class TCommandConnection : public mstest::TestMSConnection {
 public:
  TAVRIN_CLASS(TCommandConnection, mstest::TestMSConnection)
  const TCRCommandClass& GetCommandClass() override { return TTDS7Command::Class(); }
};

// The port and password come from the server object, so several servers can run side by side;
// FirstResultSetNeedsTDS74 uses one of its own next to the fixture's. The properties are set
// before Connect, and the server has to outlive the connection returned.
std::unique_ptr<TCommandConnection> ConnectTo(const mstest::MSTestServer& Server) {
  auto c = std::make_unique<TCommandConnection>();
  c->SetProp(prUsername, Variant(std::string("sa")));
  c->SetProp(prPassword, Variant(Server.Password));
  c->SetProp(prServer, Variant(std::string("127.0.0.1")));
  c->SetProp(prPort, Variant(static_cast<int32_t>(Server.Port())));
  c->SetProp(prConnectionTimeout, Variant(static_cast<int32_t>(5)));
  c->Connect(std::string());
  return c;
}

class TDS7CommandLive : public ::testing::Test {
 protected:
  void SetUp() override { Connection = ConnectTo(Server); }
  // Declared before Connection, so it is constructed first and destroyed last, after the
  // connection has gone. GoogleTest builds a new fixture for each test, so each one starts with
  // its own server, tables and log: "CREATE TABLE t" cannot clash, and log counts need not allow
  // for other tests.
  mstest::MSTestServer Server;
  std::unique_ptr<TCommandConnection> Connection;
};

struct TRequestCase {
  const char* Name;
  std::vector<std::string> Expected;  // request kinds as the server logs them
  // A plain function pointer, so the lambdas in the table cannot capture anything; each builds its
  // command from the connection it is given.
  void (*Run)(TCRConnection& Connection);
};

void PrintTo(const TRequestCase& c, std::ostream* os) { *os << c.Name; }

class RequestKindTest : public ::testing::TestWithParam<TRequestCase> {};

// Comparing the whole list checks the order and also that nothing extra was sent, such as a
// describe in front of a typed statement. A new case has to list the describes its command causes,
// too.
TEST_P(RequestKindTest, SendsTheRequestOfItsKind) {
  mstest::MSTestServer server;
  auto connection = ConnectTo(server);
  const size_t before = RequestKinds(server).size();
  GetParam().Run(*connection);
  EXPECT_EQ(RequestKinds(server, before), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RequestKindTest,
    ::testing::Values(
        TRequestCase{"ProcParams", {"sys.sp_procedure_params_managed"},
                     [](TCRConnection& c) {
                       // the text names the rowset procedure
                       auto cmd = NewCommand(c, "sys.sp_procedure_params_managed");
                       // The procedure being asked about goes into the schema and name fields,
                       // apart from the text. The log therefore shows the rowset procedure as the
                       // one called, and not "inout".
                       cmd->ProcParamsRequest = true;
                       cmd->ProcParamsSchema = "dbo";
                       cmd->ProcParamsName = "inout";
                       RunAndRead(*cmd);
                     }},
        TRequestCase{"StoredProc", {"dbo.with_default"},
                     [](TCRConnection& c) {
                       auto cmd = NewCommand(c, "");
                       cmd->SetProp(prCommandFlag31, Variant(true));
                       cmd->StoredProcName = "dbo.with_default";
                       // The text is empty, so parsing yields no parameters and item 0 has to be
                       // added by hand before SetParam can fill it.
                       cmd->AddParam()->SetName("a");
                       SetParam(*cmd, 0, dtInt32, Variant(static_cast<int32_t>(3)));
                       RunAndRead(*cmd);
                     }},
        TRequestCase{"CallText", {"dbo.with_default"},
                     [](TCRConnection& c) {
                       // a plain call text goes as an RPC by name
                       auto cmd = NewCommand(c, "EXEC dbo.with_default :a", true);
                       SetParam(*cmd, 0, dtInt32, Variant(static_cast<int32_t>(3)));
                       RunAndRead(*cmd);
                     }},
        TRequestCase{"Prepared", {"sp_prepare", "sp_execute", "sp_unprepare"},
                     [](TCRConnection& c) {
                       auto cmd = NewCommand(c, "SELECT :a + 1");
                       SetParam(*cmd, 0, dtInt32, Variant(static_cast<int32_t>(3)));
                       cmd->Prepare();
                       RunAndRead(*cmd);
                       cmd->Unprepare();
                     }},
        TRequestCase{"PlainWithParams", {"sp_executesql"},
                     [](TCRConnection& c) {
                       auto cmd = NewCommand(c, "SELECT :a");
                       SetParam(*cmd, 0, dtInt32, Variant(static_cast<int32_t>(3)));
                       RunAndRead(*cmd);
                     }},
        TRequestCase{"PlainWithout", {"batch"}, [](TCRConnection& c) { RunAndRead(*NewCommand(c, "SELECT 1")); }}),
    tavrin::testing::NameFromLabel<&TRequestCase::Name>());

// ---- describe requests at TDS 7.4

constexpr const char* kTable = "CREATE TABLE t (id INT PRIMARY KEY, d DECIMAL(38,2), name NVARCHAR(20), f FLOAT)";

TEST_F(TDS7CommandLive, FirstResultSetMatchesTheServersColumns) {
  Connection->RunBatch(kTable);
  const std::string sql = "SELECT id, d, name, f FROM t";
  auto described = NewCommand(*Connection, sql);
  described->DescribeFirstResultSet();
  // Kept aside before the second command runs the same text, so the columns the server described
  // can be compared with those of a real reply. The table is empty; the column list arrives
  // without a row.
  const TTDSFieldInfos fields = described->GetContext().FieldInfos;
  const TResult actual = RunAndRead(*NewCommand(*Connection, sql));
  ASSERT_EQ(fields.size(), actual.Fields.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    const TTDSFieldInfo& a = actual.Fields[i];
    const TTDSFieldInfo& f = fields[i];
    EXPECT_EQ(f.Name, a.Name);
    // Compared as mapped data types, so that two TDS types which stand for one data type count as
    // equal. The exact TDS type is checked for the id column alone, further down.
    EXPECT_EQ(TDSTypeToDataType(f.TdsFieldType), TDSTypeToDataType(a.TdsFieldType)) << a.Name;
    if (a.TypeDetails != nullptr && a.TypeDetails->HasPrecisionScale) {
      EXPECT_EQ(f.Precision, a.Precision) << a.Name;
      EXPECT_EQ(f.Scale, a.Scale) << a.Name;
    }
    ASSERT_NE(f.TypeDetails, nullptr);
  }
  EXPECT_EQ(fields[0].TdsFieldType, INT4TYPE);  // a NOT NULL int is the fixed type
  EXPECT_EQ(fields[1].Precision, 38);
}

TEST_F(TDS7CommandLive, FirstResultSetNeedsTDS74) {
  mstest::MSTestServer old({"--tds-version", "7.3"});
  auto connection = ConnectTo(old);
  auto cmd = NewCommand(*connection, "SELECT 1 AS x");
  const size_t before = RequestKinds(old).size();
  // Below TDS 7.4 the call returns quietly: it throws nothing, leaves the field list empty and
  // sends no request. Callers have to take an empty list as "not described".
  cmd->DescribeFirstResultSet();
  EXPECT_TRUE(cmd->GetContext().FieldInfos.empty());
  EXPECT_EQ(RequestKinds(old).size(), before);
}

TEST_F(TDS7CommandLive, UndeclaredParamsTakeTheColumnTypes) {
  Connection->RunBatch(kTable);
  auto cmd = NewCommand(*Connection, "SELECT id FROM t WHERE d = :x AND name = :n AND id = :i");
  ASSERT_EQ(cmd->GetParams().Count(), 3);
  cmd->GetParams().GetItem(2)->SetDataType(dtInt64);  // a typed one keeps its type
  cmd->DescribeParams(false);
  auto* x = dynamic_cast<TTDS7ParamDesc*>(cmd->GetParams().GetItem(0));
  auto* n = dynamic_cast<TTDS7ParamDesc*>(cmd->GetParams().GetItem(1));
  auto* i = dynamic_cast<TTDS7ParamDesc*>(cmd->GetParams().GetItem(2));
  ASSERT_TRUE(x != nullptr && n != nullptr && i != nullptr);
  ASSERT_TRUE(x->HasDescribedType);
  EXPECT_EQ(x->DescribedDataType, TDSTypeToDataType(DECIMALNTYPE));
  // For a decimal the size holds the precision, so DECIMAL(38,2) gives size 38 and scale 2. The
  // result of the describe is flagged by HasDescribedType; the typed parameter i has no such flag
  // and keeps dtInt64.
  EXPECT_EQ(x->GetSize(), 38);
  EXPECT_EQ(x->GetScale(), 2);
  ASSERT_TRUE(n->HasDescribedType);
  EXPECT_EQ(n->DescribedDataType, TDSTypeToDataType(NVARCHARTYPE));
  EXPECT_FALSE(i->HasDescribedType);
  EXPECT_EQ(i->GetDataType(), dtInt64);

  // Recreate replaces the list with the server's, names without "@".
  cmd->DescribeParams(true);
  // The list has been replaced, so x, n and i must not be used from here on; the items are fetched
  // anew.
  ASSERT_EQ(cmd->GetParams().Count(), 3);
  EXPECT_EQ(cmd->GetParams().GetItem(0)->GetName(), "x");
  EXPECT_EQ(cmd->GetParams().GetItem(2)->GetName(), "i");
}

TEST_F(TDS7CommandLive, UntypedParamIsDescribedBeforeItsRequest) {
  Connection->RunBatch(kTable);
  auto cmd = NewCommand(*Connection, "SELECT id FROM t WHERE d = :x");
  // Null and without a data type: nothing in the parameter tells its type, so the command has to
  // ask the server before it can declare it.
  cmd->GetParams().GetItem(0)->SetNull(true);
  const size_t before = RequestKinds(Server).size();
  RunAndRead(*cmd);
  EXPECT_EQ(RequestKinds(Server, before),
            (std::vector<std::string>{"sys.sp_describe_undeclared_parameters", "sp_executesql"}));
  // The decimal column's parameter is declared with the column's precision.
  EXPECT_EQ(Server.CountNow({"\"rpc\": \"sp_executesql\"", "(38,2)"}), 1u);
}

// ---- older servers: the values give the types

struct TOldServerCase {
  const char* Version;
  const char* SQL;
  bool NullValue;  // no value: a describe is tried (and may be rejected)
};

void PrintTo(const TOldServerCase& c, std::ostream* os) { *os << c.Version << ": " << c.SQL; }

class OldServerTest : public ::testing::TestWithParam<TOldServerCase> {};

// The untyped parameter either carries the integer 7, which gives the type by itself, or is null.
// With a value the log must show the statement alone. With null, a describe is tried when the text
// names a table, and the statement has to run whether or not that describe succeeds.
TEST_P(OldServerTest, RunsWithTheValueTypes) {
  const TOldServerCase& c = GetParam();
  mstest::MSTestServer server({"--tds-version", c.Version});
  auto connection = ConnectTo(server);
  connection->RunBatch("CREATE TABLE t (id INT)");
  connection->RunBatch("INSERT INTO t VALUES (7)");
  auto cmd = NewCommand(*connection, c.SQL);
  ASSERT_EQ(cmd->GetParams().Count(), 1);
  TParamDesc* p = cmd->GetParams().GetItem(0);
  ASSERT_EQ(p->GetDataType(), dtUnknown);
  if (c.NullValue)
    p->SetNull(true);
  else
    p->SetValue(Variant(static_cast<int32_t>(7)));
  const size_t before = RequestKinds(server).size();
  TResult r;
  // A rejected describe must not reach the caller, so an exception here means that its error was
  // let through.
  ASSERT_NO_THROW(r = RunAndRead(*cmd)) << c.SQL;
  const std::vector<std::string> kinds = RequestKinds(server, before);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "sp_executesql");
  // "SELECT * FROM t WHERE id = :x" names the table t, so a batch goes first and sp_executesql
  // second. "SELECT :a" names none, and for it just the last request is checked.
  if (c.NullValue && !FindDMLTableName(c.SQL).empty()) {
    ASSERT_EQ(kinds.size(), 2u) << "the FMTONLY describe goes first";
    EXPECT_EQ(kinds.front(), "batch");
  }
  if (!c.NullValue) {
    EXPECT_EQ(kinds.size(), 1u) << "no describe when the value gives the type";
    // The table holds the single row 7 and the value bound is 7, so both kinds of SELECT return
    // one non-null cell. The INSERT has no columns to look at.
    if (std::string(c.SQL).rfind("SELECT", 0) == 0) {
      ASSERT_EQ(r.Cells.size(), 1u);
      EXPECT_FALSE(r.Cells[0].IsNull);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, OldServerTest,
    ::testing::Values(TOldServerCase{"7.3", "SELECT * FROM t WHERE id = :x", false},
                      TOldServerCase{"7.3", "INSERT INTO t VALUES (:a)", false},
                      TOldServerCase{"7.3", "SELECT :a", false},
                      TOldServerCase{"7.1", "SELECT * FROM t WHERE id = :x", false},
                      TOldServerCase{"7.1", "INSERT INTO t VALUES (:a)", false},
                      TOldServerCase{"7.1", "SELECT :a", false},
                      // the FMTONLY SELECT of "x" from t is rejected: no such column
                      TOldServerCase{"7.3", "SELECT * FROM t WHERE id = :x", true},
                      TOldServerCase{"7.1", "SELECT * FROM t WHERE id = :x", true},
                      TOldServerCase{"7.1", "SELECT :a", true}),
    tavrin::testing::NameFromLabelAndIndex<&TOldServerCase::SQL>());

// ---- FMTONLY describe of procedure-call texts

TEST_F(TDS7CommandLive, FmtOnlyDescribeReleasesItsHandle) {
  auto cmd = NewCommand(*Connection, "EXEC dbo.echo :a", true);
  SetParam(*cmd, 0, dtInt32, Variant(static_cast<int32_t>(5)));
  // Saved first because the describe inside Prepare swaps the command's final text for its own and
  // has to put it back; otherwise the later run would send the FMTONLY text.
  const std::string text = cmd->GetFinalSQLText();
  cmd->Prepare();
  EXPECT_EQ(Server.CountNow({"\"event\": \"prepared\"", "\"action\": \"prepare\""}), 1u);
  // One prepare, one unprepare and no handle left open: the handle was made for the describe and
  // released within the same Prepare call.
  EXPECT_EQ(Server.CountNow({"\"event\": \"prepared\"", "\"action\": \"unprepare\"", "\"open\": []"}), 1u);
  // The first argument of sp_execute is the handle. The second is the dummy value for an int
  // parameter and not the bound 5, so the describe does not depend on what is bound.
  EXPECT_EQ(Server.CountNow({"set fmtonly on exec sp_execute 1,1 set fmtonly off"}), 1u);
  EXPECT_EQ(cmd->GetFinalSQLText(), text);  // restored after the describe
  // the statement still runs afterwards
  const TResult r = RunAndRead(*cmd);
  ASSERT_EQ(r.Cells.size(), 1u);
  cmd->Unprepare();
}

TEST_F(TDS7CommandLive, FmtOnlyDescribeSkipsMarkedTextWithoutPositions) {
  auto cmd = NewCommand(*Connection, "EXEC dbo.with_default @a = 1", true);
  cmd->Prepare();
  // No "prepared" event of either kind is logged: the describe is skipped for this text, and
  // Prepare makes no handle on the server for the command itself.
  EXPECT_EQ(Server.CountNow({"\"event\": \"prepared\""}), 0u);
  cmd->Unprepare();
}

// ---- exact decimals

TEST_F(TDS7CommandLive, DecimalsOf38DigitsRoundTrip) {
  // 38 digits is the largest precision of a SQL Server decimal. The long values put those digits
  // before the point, on both sides of it behind a minus sign, and after it. A detour through a
  // double, which holds about 15 to 17 digits, would change them.
  const std::vector<std::string> values = {"12345678901234567890123456789012345678",
                                           "-1234567890123456789012345678901234.5678",
                                           "0.00000000000000000000000000000000000001", "99.99"};
  for (TDataType dt : {dtBCD, dtFMTBCD})
    for (const std::string& text : values) {
      // dbo.echo answers each argument in the type it was sent in.
      auto cmd = NewCommand(*Connection, "");
      cmd->SetProp(prCommandFlag31, Variant(true));
      cmd->StoredProcName = "dbo.echo";
      cmd->AddParam()->SetName("d");
      SetParam(*cmd, 0, dt, Variant(StrToBcd(text)));
      const TResult r = RunAndRead(*cmd);
      ASSERT_EQ(r.Cells.size(), 1u) << text;
      ASSERT_FALSE(r.Cells[0].IsNull) << text;
      const TTDSFieldInfo& f = r.Fields[0];
      ASSERT_TRUE(f.TdsFieldType == DECIMALNTYPE || f.TdsFieldType == NUMERICNTYPE)
          << text << " came back as TDS type " << static_cast<int>(f.TdsFieldType);
      DB_NUMERIC n;
      // The cell holds the raw wire bytes, the sign and the unscaled number. Precision and scale
      // come from the column's description, and without that scale 99.99 could not be told from
      // 9999.
      MakeNumeric(n, f.Precision, f.Scale, r.Cells[0].Bytes().data(), static_cast<int32_t>(r.Cells[0].Bytes().size()));
      TBcd back;
      NumericToBcd(back, n);
      EXPECT_EQ(BcdToStr(back), text) << "data type " << dt;
    }
}

TEST_F(TDS7CommandLive, UnsignedValuesBind) {
  struct TCase {
    TDataType DataType;
    Variant Value;
    std::string Text;
  };
  const std::vector<TCase> cases = {{dtUInt16, Variant(static_cast<int32_t>(65535)), "65535"},
                                    {dtUInt64, Variant(static_cast<uint64_t>(18446744073709551615ull)),
                                     "18446744073709551615"}};
  for (const TCase& c : cases) {
    auto cmd = NewCommand(*Connection, "");
    cmd->SetProp(prCommandFlag31, Variant(true));
    cmd->StoredProcName = "dbo.echo";
    cmd->AddParam()->SetName("u");
    SetParam(*cmd, 0, c.DataType, c.Value);
    const TResult r = RunAndRead(*cmd);
    ASSERT_EQ(r.Cells.size(), 1u);
    const TTDSFieldInfo& f = r.Fields[0];
    std::string got;
    // The two values come back in different forms. 65535 is too large for a signed 16-bit integer
    // and is sent as a wider integer; 18446744073709551615 is too large for a signed 64-bit one
    // and is sent as a numeric with scale 0.
    if (f.TdsFieldType == NUMERICNTYPE || f.TdsFieldType == DECIMALNTYPE) {
      DB_NUMERIC n;
      MakeNumeric(n, f.Precision, f.Scale, r.Cells[0].Bytes().data(), static_cast<int32_t>(r.Cells[0].Bytes().size()));
      TBcd b;
      NumericToBcd(b, n);
      got = BcdToStr(b);
    } else {
      int64_t v = 0;
      // Integers arrive with the lowest byte first: FF FF 00 00 gives 255 + (255 << 8) = 65535.
      // There is no sign extension, so this reading suits non-negative values.
      for (size_t i = 0; i < r.Cells[0].Bytes().size(); ++i) v |= static_cast<int64_t>(r.Cells[0].Bytes()[i]) << (8 * i);
      got = std::to_string(v);
    }
    EXPECT_EQ(got, c.Text) << "data type " << c.DataType;
  }
}

// ---- query notification

TEST_F(TDS7CommandLive, NotificationHeaderGoesWhileOn) {
  auto cmd = NewCommand(*Connection, "SELECT 1");
  cmd->SetProp(prNotification, Variant(true));
  cmd->SetProp(prNotificationMessage, Variant(std::string("msg")));
  cmd->SetProp(prNotificationService, Variant(std::string("svc")));
  cmd->SetProp(prNotificationTimeout, Variant(static_cast<int32_t>(60)));
  RunAndRead(*cmd);
  EXPECT_EQ(Server.CountNow({"\"text\": \"SELECT 1\"", "{\"type\": 1,"}), 1u);
  cmd->SetProp(prNotification, Variant(false));
  RunAndRead(*cmd);
  // Both runs count here, while the narrower search below still finds one. Type 1 is the TDS
  // header type for query notifications, so the second request went out without that header.
  EXPECT_EQ(Server.CountNow({"\"text\": \"SELECT 1\""}), 2u);
  EXPECT_EQ(Server.CountNow({"\"text\": \"SELECT 1\"", "{\"type\": 1,"}), 1u);
}

// ---- batch chunks: the owner's parameter rows

TEST_F(TDS7CommandLive, BatchChunkSendsEveryRow) {
  Connection->RunBatch("CREATE TABLE t (id INT, name NVARCHAR(20))");
  auto cmd = NewCommand(*Connection, "INSERT INTO t VALUES (:a, :b)");
  ASSERT_EQ(cmd->GetParams().Count(), 2);
  constexpr int32_t rows = 5;
  TParamDesc* a = cmd->GetParams().GetItem(0);
  TParamDesc* b = cmd->GetParams().GetItem(1);
  a->SetDataType(dtInt32);
  b->SetDataType(dtWideString);
  for (TParamDesc* p : {a, b}) {
    p->SetParamType(pdInput);
    // The order matters: the array size comes first, then the storage for that many items, and
    // after that SetItemValue can fill them.
    p->SetArraySize(rows);
    p->AllocBatchValues();
  }
  for (int32_t r = 0; r < rows; ++r) {
    a->SetItemValue(r, Variant(r + 1));
    b->SetItemValue(r, Variant("n" + std::to_string(r + 1)));
  }
  // Has to come before InternalExecuteBatch, which runs the chunks through the command made here.
  // The 0 is the row to start from.
  cmd->CreateBatchCommand();
  cmd->InternalExecuteBatch(rows, 0);
  // A row counts when its name matches its own id, so a value that landed in the wrong row or
  // column lowers the result. Ids 1 to 5 give a count of 5 and a sum of 15.
  const std::vector<Variant> sum = Connection->RunQuery("SELECT COUNT(*), SUM(id) FROM t WHERE name = 'n' + CAST(id AS NVARCHAR(20))");
  ASSERT_EQ(sum.size(), 2u);
  EXPECT_EQ(sum[0].AsInt64(), rows);
  EXPECT_EQ(sum[1].AsInt64(), 15);
}

}  // namespace
}  // namespace tavrin
