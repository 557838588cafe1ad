// Stored-procedure calls of the TDS 7 command: call-text recognition and
// parsing, names and rowset names, the parameter list built from a
// procedure-parameter description (canned rows and the test server's), the
// call texts CreateProcCall builds, and calls by name with their return
// status, output values and server defaults, against the test server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "access/cr_props.h"
#include "access/sql_info.h"
#include "base/rtl_bcd.h"
#include "mssql/ms_parser.h"
#include "mssql/ms_proc_call.h"
#include "mssql/ms_sql_info.h"
#include "mssql/tds7_command.h"
#include "mssql_test_support.h"
#include "param_names.h"

namespace tavrin {
namespace {

// ---------------------------------------------------------------------------
// Recognising call texts.

struct TCallTextCase {
  const char* Text;
  bool IsCall;
};

void PrintTo(const TCallTextCase& c, std::ostream* os) { *os << c.Text; }

class IsProcCallTextTest : public ::testing::TestWithParam<TCallTextCase> {};

// Recognition works on the text alone, so a command without a connection is enough.
TEST_P(IsProcCallTextTest, Answers) {
  TTDS7Command cmd;
  EXPECT_EQ(cmd.IsProcCallText(GetParam().Text), GetParam().IsCall) << GetParam().Text;
}

// A leading comment or SET NOCOUNT ON does not hide the call, while DECLARE, INSERT or WITH in
// front makes the text a statement. A bare "p" is no call, but "p ?" is, because a marker follows
// the name. The word EXEC inside a string literal does not count.
INSTANTIATE_TEST_SUITE_P(Texts, IsProcCallTextTest,
                         ::testing::Values(TCallTextCase{"EXEC p", true}, TCallTextCase{"execute p", true},
                                           TCallTextCase{"{call p(?)}", true}, TCallTextCase{"? = call p", true},
                                           TCallTextCase{"p ?", true}, TCallTextCase{"p", false},
                                           TCallTextCase{"SELECT * FROM t", false},
                                           TCallTextCase{"DECLARE @x INT; EXEC p", false}, TCallTextCase{"", false},
                                           TCallTextCase{"/* note */ EXEC p", true},
                                           TCallTextCase{"SET NOCOUNT ON; EXEC p ?", true},
                                           TCallTextCase{"WITH c AS (SELECT 1 AS n) SELECT n FROM c", false},
                                           TCallTextCase{"INSERT INTO t VALUES (1); EXEC p", false},
                                           TCallTextCase{"SELECT 'EXEC p'", false}),
    tavrin::testing::NameFromLabelAndIndex<&TCallTextCase::Text>());

// ---------------------------------------------------------------------------
// Parsing call texts.

struct TParseCase {
  const char* Text;
  const char* ProcName;  // expected; null when the parse fails
  // Plain stays true while the arguments are just markers or variables. A named argument, a
  // literal or parentheses after EXEC make it false, though the name is still read.
  bool Plain;
  // Whether the text assigns the return status, which ParseProcCall records by turning the first
  // parameter reference into pdResult.
  bool MarksResult;
  const char* Failure;  // the message when it fails
};

void PrintTo(const TParseCase& c, std::ostream* os) { *os << c.Text; }

class ParseProcCallTest : public ::testing::TestWithParam<TParseCase> {};

TEST_P(ParseProcCallTest, ReadsTheCall) {
  const TParseCase& c = GetParam();
  TTDS7Command cmd;
  // ParseProcCall marks the result in references that exist already; it does not create them.
  // Three are set up as inputs, so that a change to the first shows and the second can be checked
  // to be untouched.
  cmd.GetContext().ParamRefs.assign(3, TTDSParamRef{});
  for (TTDSParamRef& r : cmd.GetContext().ParamRefs) r.Direction = pdInput;
  std::string name;
  bool plain = false;
  // A null name marks the cases that must throw; for those only the message is compared, and the
  // test ends before the checks of the parsed values.
  if (c.ProcName == nullptr) {
    try {
      cmd.ParseProcCall(c.Text, name, plain);
      FAIL() << "parsed: " << c.Text;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Failure);
    }
    return;
  }
  cmd.ParseProcCall(c.Text, name, plain);
  EXPECT_EQ(name, c.ProcName);
  EXPECT_EQ(plain, c.Plain);
  EXPECT_EQ(cmd.GetContext().ParamRefs[0].Direction == pdResult, c.MarksResult);
  EXPECT_EQ(cmd.GetContext().ParamRefs[1].Direction, pdInput);
}

// An overload number stays part of the name ("p;2") and must be a number. CALL is accepted only
// inside braces; elsewhere it stands where the name is expected. "{exec p}" does not fail here but
// yields an empty name, which Execute refuses later. SET NOCOUNT ON passes IsProcCallText but is
// refused here, so such a text cannot be called by name.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseProcCallTest,
    ::testing::Values(TParseCase{"{? = call dbo.p(?, ?)}", "dbo.p", true, true, nullptr},
                      TParseCase{"{call p(?)}", "p", true, false, nullptr},
                      TParseCase{"EXEC @r = [dbo].[p] @a, @b", "[dbo].[p]", true, true, nullptr},
                      TParseCase{"EXEC ? = [dbo].[GetOrders] ?, ?", "[dbo].[GetOrders]", true, true, nullptr},
                      TParseCase{"EXEC p;2 @a", "p;2", true, false, nullptr},
                      TParseCase{"EXEC p ?, ?", "p", true, false, nullptr},
                      TParseCase{"EXEC p @a = 1", "p", false, false, nullptr},
                      TParseCase{"EXEC p 'x'", "p", false, false, nullptr},
                      TParseCase{"EXEC p(@a)", "p", false, false, nullptr},
                      TParseCase{"{exec p}", "", true, false, nullptr},
                      TParseCase{"CALL p(?)", nullptr, false, false, "Expected ProcName, \"CALL\" instead"},
                      TParseCase{"call p(?)", nullptr, false, false, "Expected ProcName, \"call\" instead"},
                      TParseCase{"SET NOCOUNT ON; EXEC p @a", nullptr, false, false,
                                 "Expected ProcName, \"SET\" instead"},
                      TParseCase{"EXEC p;x", nullptr, false, false, "Expected OverloadNo, \"x\" instead"},
                      TParseCase{"{call p;x}", nullptr, false, false, "Expected OverloadNo, \"x\" instead"}),
    tavrin::testing::NameFromLabelAndIndex<&TParseCase::Text>());

TEST(ProcCallParse, AResultMarkerNeedsAParameterReference) {
  TTDS7Command cmd;
  std::string name;
  bool plain = false;
  try {
    // The context has no parameter references, so there is no first one to turn into pdResult. The
    // call must raise the assertion instead of writing past an empty list.
    cmd.ParseProcCall("{? = call p}", name, plain);
    FAIL() << "marked a result without references";
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(e.Message().find("FCmdContext.ParamRefs are empty"), std::string::npos) << e.Message();
    EXPECT_NE(e.Message().find("TdsClasses"), std::string::npos) << e.Message();
  }
}

// ---------------------------------------------------------------------------
// Names.

TEST(ProcCallNames, OverloadNumbers) {
  const struct {
    const char* In;
    const char* Name;
    const char* Number;
  } cases[] = {{"p;3", "p", "3"}, {"dbo.p;12", "dbo.p", "12"}, {"p;", "p", ""},
               {"p", "p", ""},    {"p;x", "p;x", ""},          {"a;b;7", "a;b", "7"}};
  for (const auto& c : cases) {
    // The number starts as junk to prove that it is cleared when the name has none. The split is
    // at the last ";" and happens only if digits or nothing follow: "a;b;7" gives "a;b" and "7",
    // "p;" loses its semicolon, and "p;x" stays whole.
    std::string name = c.In, number = "junk";
    TTDS7Command::SplitOverloadNumber(name, number);
    EXPECT_EQ(name, c.Name) << c.In;
    EXPECT_EQ(number, c.Number) << c.In;
  }
}

TEST(ProcCallNames, QuotedNamesKeepEachPartOneIdentifier) {
  const TSQLInfo& info = MSSQLInfo();
  EXPECT_EQ(QuotedProcName("dbo.GetOrders", "", info), "[dbo].[GetOrders]");
  EXPECT_EQ(QuotedProcName("p", "3", info), "[p];3");
  EXPECT_EQ(QuotedProcName("[dbo].[we]]ird]", "", info), "[dbo].[we]]ird]");
  // An empty middle part keeps its dots, because the position of a part decides whether it is read
  // as a schema or a database.
  EXPECT_EQ(QuotedProcName("db..p", "", info), "[db]..[p]");
  EXPECT_EQ(QuotedProcName("db.s.p", "", info), "[db].[s].[p]");
  // A linked server's procedure: all four parts, empty inner ones in place.
  EXPECT_EQ(QuotedProcName("srv.db.s.p", "", info), "[srv].[db].[s].[p]");
  // The overload number goes after the closing bracket; inside the brackets it would be part of
  // the name.
  EXPECT_EQ(QuotedProcName("srv...p", "2", info), "[srv]...[p];2");
  EXPECT_EQ(QuotedProcName("srv..s.p", "", info), "[srv]..[s].[p]");
  // Five parts are more than a procedure name can have, so this is an error and not a silent cut.
  EXPECT_THROW(QuotedProcName("a.srv.db.s.p", "", info), Exception);
}

// The version picks the rowset: 0x730A0003 and above in this table use the _100_ one, 0x72090002
// the plain one in sys, and 0x71000001 the old form with two dots. Azure overrides all of this and
// leaves the database out. Without a database the prefix disappears, dots included.
TEST(ProcCallNames, RowsetByVersionAndAzure) {
  const struct {
    const char* Db;
    uint32_t Version;
    bool Azure;
    const char* Expected;
  } cases[] = {
      {"shop", 0x74000004, false, "[shop].[sys].[sp_procedure_params_100_rowset]"},
      {"shop", 0x730A0003, false, "[shop].[sys].[sp_procedure_params_100_rowset]"},
      {"shop", 0x72090002, false, "[shop].[sys].[sp_procedure_params_rowset]"},
      {"shop", 0x71000001, false, "[shop]..sp_procedure_params_rowset"},
      {"shop", 0x71000001, true, "sys.sp_procedure_params_managed"},
      {"shop", 0x74000004, true, "sys.sp_procedure_params_managed"},
      {"a]b", 0x74000004, false, "[a]]b].[sys].[sp_procedure_params_100_rowset]"},
      {"", 0x74000004, false, "[sys].[sp_procedure_params_100_rowset]"},
      {"", 0x72090002, false, "[sys].[sp_procedure_params_rowset]"},
      {"", 0x71000001, false, "sp_procedure_params_rowset"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProcParamsRowsetName(c.Db, c.Version, c.Azure), c.Expected) << c.Db;
  // A linked server describes its own procedures.
  EXPECT_EQ(ProcParamsRowsetName("shop", 0x74000004, false, "srv"), "[srv].[shop].[sys].[sp_procedure_params_100_rowset]");
  // With a linked server in front, an empty database must keep its dot, or the server would be
  // read as the database. In the oldest form the schema is empty as well, hence the three dots.
  EXPECT_EQ(ProcParamsRowsetName("", 0x74000004, false, "s]v"), "[s]]v]..[sys].[sp_procedure_params_100_rowset]");
  EXPECT_EQ(ProcParamsRowsetName("shop", 0x71000001, false, "srv"), "[srv].[shop]..sp_procedure_params_rowset");
  EXPECT_EQ(ProcParamsRowsetName("", 0x71000001, false, "srv"), "[srv]...sp_procedure_params_rowset");
}

TEST(ProcCallNames, SplitProcNameGivesPartsGroupAndDatabase) {
  const struct {
    const char* Stored;
    // Says that the name is to be treated as a system procedure. That sets the database to master
    // only if the name has neither a catalog nor a server: "sp_who" gives master, "other..p;3"
    // keeps other.
    bool System;
    // The catalog keeps the quotes it was written with, while Database is the same part unquoted.
    // For sp_who the catalog stays empty although the database is master.
    const char* Catalog;
    const char* Database;
    const char* Schema;
    const char* Name;
    // The number after ";", or 1 when the name has none.
    int32_t Group;
  } cases[] = {
      {"[shop].[dbo].[GetOrders]", false, "[shop]", "shop", "dbo", "GetOrders", 1},
      {"dbo.numbered;2", false, "", "", "dbo", "numbered", 2},
      {"sp_who", true, "", "master", "", "sp_who", 1},
      {"other..p;3", true, "other", "other", "", "p", 3},
      // A linked server's procedure: its database, never the local current
      // one or master.
      {"srv.shop.dbo.p", true, "shop", "shop", "dbo", "p", 1},
      {"srv..dbo.p", true, "", "", "dbo", "p", 1},
  };
  for (const auto& c : cases) {
    TTDS7Command cmd;
    cmd.StoredProcName = c.Stored;
    std::string catalog, database, schema, name;
    int32_t group = 0;
    cmd.SplitProcName(c.System, catalog, database, schema, name, group);
    EXPECT_EQ(catalog, c.Catalog) << c.Stored;
    EXPECT_EQ(database, c.Database) << c.Stored;
    EXPECT_EQ(schema, c.Schema) << c.Stored;
    EXPECT_EQ(name, c.Name) << c.Stored;
    EXPECT_EQ(group, c.Group) << c.Stored;
  }
  // A group that is no number is the integer conversion's error.
  TTDS7Command cmd;
  cmd.StoredProcName = "p;x";
  std::string a, b, c, d;
  int32_t g = 0;
  EXPECT_THROW(cmd.SplitProcName(false, a, b, c, d, g), EConvertError);
}

// ---------------------------------------------------------------------------
// The parameter list from described rows (no server).

TTDS7Command::TProcParamRow Row(const std::string& Name, int Type, int DataType, const std::string& TypeName,
                                 int Octets, int Chars, bool HasDefault = false) {
  // Builds one described parameter as column name and value pairs. A negative length stands for
  // NULL, since 0 is a real length here: "@v0" below is described with it.
  return {{"PARAMETER_NAME", Variant(Name)},
          {"PARAMETER_TYPE", Variant(static_cast<int32_t>(Type))},
          {"PARAMETER_HASDEFAULT", Variant(HasDefault)},
          {"DATA_TYPE", Variant(static_cast<int32_t>(DataType))},
          {"CHARACTER_OCTET_LENGTH", Octets < 0 ? Variant::Null() : Variant(static_cast<int32_t>(Octets))},
          {"CHARACTER_MAXIMUM_LENGTH", Chars < 0 ? Variant::Null() : Variant(static_cast<int32_t>(Chars))},
          {"TYPE_NAME", Variant(TypeName)}};
}

TEST(ProcParamsFill, TypesDirectionsSizesAndDefaults) {
  TTDS7Command cmd;
  // This parameter must be gone after the fill: the count of 7 covers only the described rows.
  cmd.AddParam()->SetName("stale");
  // PARAMETER_TYPE 1, 2 and 4 become input, input/output and result. A varchar of 0 or 8000 bytes
  // becomes a memo, one of 7998 a string. Code 128 covers both binary types, so TYPE_NAME has to
  // tell fixed from variable length.
  cmd.FillProcParams({Row("@RETURN_VALUE", 4, 3, "int", -1, -1), Row("@v0", 1, 129, "varchar", 0, 0),
                      Row("@v8000", 2, 129, "varchar", 8000, 8000), Row("@v7998", 1, 129, "varchar", 7998, 7998),
                      Row("@bin", 1, 128, "binary", 4, 4), Row("@vbin", 1, 128, "varbinary", 16, 16),
                      Row("@d", 2, 131, "decimal", -1, -1, true)});
  TParamDescs& p = cmd.GetParams();
  ASSERT_EQ(p.Count(), 7);
  const struct {
    const char* Name;
    TParamDirection Dir;
    TDataType Type;
    int32_t Size;
  } want[] = {{"RETURN_VALUE", pdResult, dtInt32, 0}, {"v0", pdInput, dtMemo, 0},
              {"v8000", pdInputOutput, dtMemo, 8000}, {"v7998", pdInput, dtString, 7998},
              {"bin", pdInput, dtBytes, 4},           {"vbin", pdInput, dtVarBytes, 16},
              {"d", pdInputOutput, dtFloat, 0}};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(p.GetItem(i)->GetName(), want[i].Name);
    EXPECT_EQ(p.GetItem(i)->GetParamType(), want[i].Dir) << want[i].Name;
    EXPECT_EQ(p.GetItem(i)->GetDataType(), want[i].Type) << want[i].Name;
    EXPECT_EQ(p.GetItem(i)->GetSize(), want[i].Size) << want[i].Name;
  }
  // A server default leaves the parameter unbound and without a value.
  EXPECT_FALSE(p.GetItem(6)->GetIsBound());
  // The row says only that a default exists. Its flag must not end up as the parameter's value, or
  // the call would send it in place of the default.
  EXPECT_TRUE(p.GetItem(6)->GetValue().IsEmpty());
  EXPECT_TRUE(p.GetItem(1)->GetIsBound());
}

TEST(ProcParamsFill, ExactDecimalsWhenTheCommandAsksForThem) {
  TTDS7Command cmd;
  // The same decimal row gives dtFloat without this option, as in the test above.
  cmd.SetProp(prNumericAsFMTBCD, Variant(true));
  cmd.FillProcParams({Row("@d", 2, 131, "decimal", -1, -1)});
  EXPECT_EQ(cmd.GetParams().GetItem(0)->GetDataType(), dtFMTBCD);
}

TEST(ProcParamsFill, RefusesUnknownTypesAndKinds) {
  const struct {
    // The row is the whole input: the first has a data type with no mapping, reported by name and
    // hexadecimal code (0x99 as 99h), the second a parameter type outside 1, 2 and 4.
    TTDS7Command::TProcParamRow Row;
    const char* Message;
  } cases[] = {{Row("@x", 1, 0x99, "oddtype", -1, -1), "Unknown field type \"oddtype\" (OLE DB code = 99h)"},
               {Row("@x", 3, 3, "int", -1, -1), "Invalid value 3"}};
  for (const auto& c : cases) {
    TTDS7Command cmd;
    try {
      cmd.FillProcParams({c.Row});
      FAIL() << c.Message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.Message);
    }
  }
}

TEST(ProcCallCreate, NeedsAConnection) {
  TTDS7Command cmd;
  try {
    // The parameters have to be asked from a server, so a missing connection must give a clear
    // error first.
    cmd.CreateProcCall("p", true, false);
    FAIL() << "built a call without a connection";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Connection is not defined");
  }
}

// ---------------------------------------------------------------------------
// Against the test server.

constexpr const char* kProcedures = R"PY(
import decimal

def _orders(call):
    call.values["total"] = (call.values["id"] or 0) * 10
    return 5
register("dbo.GetOrders", [("@id", "INT"), ("@total", "INT", "OUTPUT")], _orders)

def _weird(call):
    call.values["x"] = (call.values["x"] or 0) + 1
    return 0
register("dbo.we]ird", [("@x", "INT", "OUTPUT")], _weird)
register("dbo.grouped;3", [("@g", "INT")], lambda call: 3)
register("dbo.#tmp_p", [("@a", "INT")], lambda call: 0)

def _default_out(call):
    call.values["r"] = call.values["a"] * 10
    return 0
register("dbo.default_out", [("@a", "INT", False, 7), ("@r", "INT", "OUTPUT")], _default_out)

def _typed(call):
    call.values["r"] = 2.5
    call.values["d"] = decimal.Decimal("123456789012345.12345")
    call.values["b"] = b"\x00\xff\x10"
    return 0
register("dbo.typed_out", [("@r", "REAL", "OUTPUT"), ("@d", "DECIMAL(20,5)", "OUTPUT"),
                           ("@b", "VARBINARY(16)", "OUTPUT")], _typed)
register("dbo.text_out", [("@t", "TEXT", "OUTPUT"), ("@n", "INT", "OUTPUT")], lambda call: 0)
register("dbo.noargs", [], lambda call: 0)
register("dbo.one_in", [("@a", "INT")], lambda call: 0)
)PY";

// A test server that serves the procedures above.
std::unique_ptr<mstest::MSTestServer> ProcServer(std::vector<std::string> Args = {}) {
  // The initializer runs once per process, so the servers of this program share one script file.
  static const std::string path = [] {
    // mkstemp replaces the six X characters in place, so the name must be a writable array and not
    // a string literal.
    char name[] = "/tmp/tavrin-procs-XXXXXX";
    const int fd = ::mkstemp(name);
    // Only the unique name is needed; the stream on the next line opens the file again to write
    // the script.
    if (fd >= 0) ::close(fd);
    std::ofstream(name) << kProcedures;
    return std::string(name);
  }();
  ::setenv("TESTSERVER_PROCEDURES", path.c_str(), 1);
  // Built while the variable is set. It is removed right afterwards, so that a server made without
  // this helper does not pick up the procedures.
  auto server = std::make_unique<mstest::MSTestServer>(std::move(Args));
  ::unsetenv("TESTSERVER_PROCEDURES");
  return server;
}

// The "rpc" name of every RPC request the server logged, in order.
std::vector<std::string> RpcNames(const mstest::MSTestServer& Server) {
  // Type 3 marks an RPC request, as type 1 marks a batch in BatchTexts. The log is read as it
  // stands, without waiting, so call this after the command has returned.
  std::vector<std::string> out;
  std::istringstream in(Server.Log());
  std::string line;
  while (std::getline(in, line))
    if (line.find("\"event\": \"request\"") != std::string::npos && mstest::JsonNumber(line, "type") == 3)
      out.push_back(mstest::JsonText(line, "rpc"));
  return out;
}

// The log line of the last RPC to Name.
std::string LastRpc(const mstest::MSTestServer& Server, const std::string& Name) {
  // Returns the raw log line, so that tests can search it for argument values and flags. Empty
  // when no such RPC was logged.
  std::istringstream in(Server.Log());
  std::string line, last;
  while (std::getline(in, line))
    if (line.find("\"event\": \"request\"") != std::string::npos && mstest::JsonText(line, "rpc") == Name) last = line;
  return last;
}

class ProcCallLive : public ::testing::Test {
 protected:
  void SetUp() override {
    Server = ProcServer();
    Connection = mstest::Connect(*Server);
  }
  // The command gets a plain pointer to the fixture's connection. Commands are locals of the test
  // body and so are destroyed before it.
  std::unique_ptr<TTDS7Command> NewCommand() {
    auto cmd = std::make_unique<TTDS7Command>();
    cmd->SetConnection(Connection.get());
    return cmd;
  }
  // Declared before the connection because members are destroyed in reverse order: the connection
  // closes while its server still exists.
  std::unique_ptr<mstest::MSTestServer> Server;
  std::unique_ptr<mstest::TestMSConnection> Connection;
};

TEST_F(ProcCallLive, CreateProcCallDescribesAndCallsByName) {
  auto cmd = NewCommand();
  const std::string text = cmd->CreateProcCall("dbo.GetOrders", true, false);
  EXPECT_EQ(text, "EXEC :RETURN_VALUE = [dbo].[GetOrders] :id, :total");
  // The returned text uses ":" markers for the caller, while the final text has them as "@" names
  // for the server.
  EXPECT_EQ(cmd->GetFinalSQLText(), "EXEC @RETURN_VALUE = [dbo].[GetOrders] @id, @total");
  EXPECT_EQ(cmd->StoredProcName, "dbo.GetOrders");
  TParamDescs& p = cmd->GetParams();
  ASSERT_EQ(p.Count(), 3);
  EXPECT_EQ(p.GetItem(0)->GetParamType(), pdResult);
  EXPECT_EQ(p.GetItem(1)->GetParamType(), pdInput);
  EXPECT_EQ(p.GetItem(2)->GetParamType(), pdInputOutput);
  // Kept to show that SetSQL leaves these very objects in place. They must not be used after the
  // second CreateProcCall, which replaces the list.
  TParamDesc* result = p.GetItem(0);
  TParamDesc* total = p.GetItem(2);

  // The caller sets the text: the described parameters stay.
  cmd->SetSQL(text);
  ASSERT_EQ(p.Count(), 3);
  EXPECT_EQ(p.GetItem(0), result);
  p.GetItem(1)->SetValue(Variant(static_cast<int32_t>(4)));
  total->SetValue(Variant(static_cast<int32_t>(1)));
  cmd->Execute();
  EXPECT_EQ(result->GetValue().AsInteger(), 5);
  // The procedure computes 4 * 10 and overwrites the 1 that was sent in; 5 is its return status.
  EXPECT_EQ(total->GetValue().AsInteger(), 40);
  const std::vector<std::string> rpcs = RpcNames(*Server);
  ASSERT_GE(rpcs.size(), 2u);
  // The describe comes directly before the call, with nothing in between: Execute does not
  // describe again.
  EXPECT_EQ(rpcs[rpcs.size() - 2], "[sys].[sp_procedure_params_100_rowset]");
  EXPECT_EQ(rpcs.back(), "[dbo].[GetOrders]");
  // the result marker is the return status, not an argument
  EXPECT_EQ(LastRpc(*Server, "[dbo].[GetOrders]").find("RETURN_VALUE"), std::string::npos);

  // Described again and run without setting the text: the new list is used
  // (the old one is gone).
  cmd->CreateProcCall("dbo.GetOrders", true, false);
  cmd->GetParams().GetItem(1)->SetValue(Variant(static_cast<int32_t>(6)));
  cmd->GetParams().GetItem(2)->SetValue(Variant::Null());
  cmd->Execute();
  EXPECT_EQ(cmd->GetParams().GetItem(0)->GetValue().AsInteger(), 5);
  EXPECT_EQ(cmd->GetParams().GetItem(2)->GetValue().AsInteger(), 60);
}

TEST_F(ProcCallLive, DescribeOnPrepareKeepsTheDescribedList) {
  auto cmd = NewCommand();
  cmd->SetProp(prDescribeParamsOnPrepare, Variant(true));
  cmd->SetSQL(cmd->CreateProcCall("dbo.GetOrders", true, false));
  // The addresses are taken before Prepare, since a rebuilt list with equal names and types would
  // otherwise look the same.
  std::vector<TParamDesc*> before;
  for (int i = 0; i < cmd->GetParams().Count(); ++i) before.push_back(cmd->GetParams().GetItem(i));
  cmd->Prepare();
  ASSERT_EQ(cmd->GetParams().Count(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cmd->GetParams().GetItem(i), before[static_cast<size_t>(i)]);
  EXPECT_EQ(cmd->GetParams().GetItem(0)->GetParamType(), pdResult);
  // Prepare is told to describe parameters, but this list came from the procedure's own
  // description, so it must not ask the server to work them out from the text.
  EXPECT_EQ(Server->CountNow({"sp_describe_undeclared_parameters"}), 0u);
  cmd->GetParams().GetItem(1)->SetValue(Variant(static_cast<int32_t>(2)));
  cmd->GetParams().GetItem(2)->SetValue(Variant::Null());
  cmd->Execute();
  EXPECT_EQ(cmd->GetParams().GetItem(2)->GetValue().AsInteger(), 20);
  cmd->Unprepare();
}

TEST_F(ProcCallLive, NamesGroupsAndTemporaryProcedures) {
  const struct {
    const char* Name;
    const char* Text;
    // A name starting with "#" is a temporary procedure, so it is looked up in tempdb; the others
    // use the rowset of the current database.
    const char* Rowset;
    const char* Group;  // the group number the describe sends
  } cases[] = {
      {"dbo.we]ird", "EXEC :RETURN_VALUE = [dbo].[we]]ird] :x", "[sys].[sp_procedure_params_100_rowset]", "1"},
      {"dbo.grouped;3", "EXEC :RETURN_VALUE = [dbo].[grouped];3 :g", "[sys].[sp_procedure_params_100_rowset]", "3"},
      {"#tmp_p", "EXEC :RETURN_VALUE = [#tmp_p] :a", "[tempdb].[sys].[sp_procedure_params_100_rowset]", "1"},
  };
  for (const auto& c : cases) {
    auto cmd = NewCommand();
    EXPECT_EQ(cmd->CreateProcCall(c.Name, true, false), c.Text);
    const std::string rpc = LastRpc(*Server, c.Rowset);
    ASSERT_FALSE(rpc.empty()) << c.Name;
    // The group goes to the server as an argument of the describe: 3 for "dbo.grouped;3", and 1
    // where the name has no number.
    EXPECT_NE(rpc.find(std::string("\"value\": ") + c.Group), std::string::npos) << rpc;
  }
  // The quoted name reaches the procedure: its output comes back.
  auto cmd = NewCommand();
  const std::string text = cmd->CreateProcCall("dbo.we]ird", true, false);
  cmd->SetSQL(text);
  cmd->GetParams().GetItem(1)->SetValue(Variant(static_cast<int32_t>(41)));
  cmd->Execute();
  // 41 went in and the procedure added 1, so both directions work through the doubled bracket.
  EXPECT_EQ(cmd->GetParams().GetItem(1)->GetValue().AsInteger(), 42);
}

// The describe of a four-part name goes to that server's rowset with every
// part; no local procedure of the same name is described or called.
TEST_F(ProcCallLive, FourPartNameIsDescribedOnItsServer) {
  // Counted first, so that RPCs logged before the describe do not matter.
  const size_t localDescribes = RpcNames(*Server).size();
  auto cmd = NewCommand();
  // Success or failure is beside the point here; what counts is the request that was sent.
  try {
    cmd->CreateProcCall("srv.shop.dbo.GetOrders", true, false);
  } catch (const Exception&) {
    // The test server knows no procedure of that name.
  }
  const std::vector<std::string> rpcs = RpcNames(*Server);
  // Exactly one more request: a failed describe on the linked server must not be followed by a
  // second try on the local one.
  ASSERT_EQ(rpcs.size(), localDescribes + 1);
  EXPECT_EQ(rpcs.back(), "[srv].[shop].[sys].[sp_procedure_params_100_rowset]");
  const std::string rpc = LastRpc(*Server, rpcs.back());
  EXPECT_NE(rpc.find("GetOrders"), std::string::npos) << rpc;
}

TEST_F(ProcCallLive, SystemProceduresAreDescribedAgainInMaster) {
  Connection->RunBatch("CREATE DATABASE shop");
  Connection->SetDatabase("shop");
  auto cmd = NewCommand();
  // The parameter list stays empty, so the text has no result marker and no arguments, just the
  // blank after the name.
  EXPECT_EQ(cmd->CreateProcCall("sp_who", true, false), "EXEC [sp_who] ");
  const std::vector<std::string> rpcs = RpcNames(*Server);
  ASSERT_GE(rpcs.size(), 2u);
  // The current database is asked first, and master only after that.
  EXPECT_EQ(rpcs[rpcs.size() - 2], "[shop].[sys].[sp_procedure_params_100_rowset]");
  EXPECT_EQ(rpcs.back(), "[master].[sys].[sp_procedure_params_100_rowset]");
  // A procedure of the database is not looked up twice.
  const size_t before = RpcNames(*Server).size();
  NewCommand()->CreateProcCall("dbo.noargs", true, false);
  EXPECT_EQ(RpcNames(*Server).size(), before + 1);
}

TEST_F(ProcCallLive, ADefaultParameterWithoutValueGoesAsDefault) {
  auto cmd = NewCommand();
  cmd->SetSQL(cmd->CreateProcCall("dbo.default_out", true, false));
  TParamDescs& p = cmd->GetParams();
  ASSERT_EQ(p.Count(), 3);
  // Left without a value on purpose: this is what makes the call ask for the procedure's default.
  EXPECT_TRUE(p.GetItem(1)->GetValue().IsEmpty());  // never the text "True"
  p.GetItem(2)->SetValue(Variant::Null());
  cmd->Execute();
  EXPECT_EQ(p.GetItem(2)->GetValue().AsInteger(), 70);  // the procedure's own default, 7
  const std::string rpc = LastRpc(*Server, "[dbo].[default_out]");
  // In an RPC, status 2 on a parameter tells the server to use the default. The text True would
  // show that the has-default flag was sent as a value.
  EXPECT_NE(rpc.find("\"status\": 2"), std::string::npos) << rpc;
  EXPECT_EQ(rpc.find("True"), std::string::npos) << rpc;

  // Given a value, the parameter goes with it.
  p.GetItem(1)->SetValue(Variant(static_cast<int32_t>(3)));
  cmd->Execute();
  // 3 * 10: the value replaces the default on the second run of the same command.
  EXPECT_EQ(p.GetItem(2)->GetValue().AsInteger(), 30);
}

TEST_F(ProcCallLive, TypedOutputsComeBackExact) {
  auto cmd = NewCommand();
  // Needed for the decimal below: its 20 digits are more than a double can hold, so the default
  // dtFloat would lose the last ones.
  cmd->SetProp(prNumericAsFMTBCD, Variant(true));
  cmd->SetSQL(cmd->CreateProcCall("dbo.typed_out", true, false));
  TParamDescs& p = cmd->GetParams();
  ASSERT_EQ(p.Count(), 4);
  for (int i = 1; i < 4; ++i) p.GetItem(i)->SetValue(Variant::Null());
  cmd->Execute();
  // The mask removes the flag bits and leaves the base type. REAL must stay single precision; 2.5
  // has an exact binary form, so the comparison is fair.
  EXPECT_EQ((p.GetItem(1)->GetValue().VarType() & varTypeMask), varSingle);
  EXPECT_DOUBLE_EQ(p.GetItem(1)->GetValue().AsDouble(), 2.5);
  EXPECT_EQ(BcdToStr(p.GetItem(2)->GetValue().AsBcd()), "123456789012345.12345");
  const Variant b = p.GetItem(3)->GetValue();
  ASSERT_TRUE(b.IsArray());
  // The zero byte must not end the value, and 0xFF must not pass through a character conversion.
  EXPECT_EQ(b.Bytes(), (TBytes{0x00, 0xFF, 0x10}));
}

TEST_F(ProcCallLive, CallTextsThatAreNoPlainCallRunAsStatements) {
  const struct {
    // The first two are recognised as calls but cannot be sent by name: one has a statement in
    // front, which ParseProcCall refuses, the other a named argument, which is not plain. They go
    // through sp_executesql. The last two are plain, and the name is sent as the caller wrote it,
    // without added quotes.
    const char* Text;
    const char* Rpc;
  } cases[] = {
      {"SET NOCOUNT ON; EXEC dbo.one_in :a", "sp_executesql"},
      {"EXEC dbo.one_in @a = :a", "sp_executesql"},
      {"EXEC dbo.one_in :a", "dbo.one_in"},
      {"{call dbo.one_in(:a)}", "dbo.one_in"},
  };
  for (const auto& c : cases) {
    auto cmd = NewCommand();
    cmd->SetSQL(c.Text);
    // The marker is found in the text itself; no procedure is described here, so the test sets the
    // data type by hand.
    ASSERT_EQ(cmd->GetParams().Count(), 1) << c.Text;
    cmd->GetParams().GetItem(0)->SetDataType(dtInt32);
    cmd->GetParams().GetItem(0)->SetValue(Variant(static_cast<int32_t>(2)));
    cmd->Execute();
    EXPECT_EQ(RpcNames(*Server).back(), c.Rpc) << c.Text;
  }
  // The statement must arrive whole, with SET NOCOUNT ON still in front and the ":a" marker
  // rewritten to an "@" name.
  EXPECT_EQ(Server->CountNow({"\"rpc\": \"sp_executesql\"", "SET NOCOUNT ON; EXEC dbo.one_in @"}), 1u);
}

TEST_F(ProcCallLive, AnEmptyNameInACallWithParametersFails) {
  auto cmd = NewCommand();
  cmd->SetSQL("{exec p}");
  // The text has no marker, so the parameter is added by hand. "{exec p}" parses as a plain call
  // with an empty name, and Execute must stop there before anything is sent.
  TParamDesc* p = cmd->AddParam();
  p->SetDataType(dtInt32);
  p->SetValue(Variant(static_cast<int32_t>(1)));
  try {
    cmd->Execute();
    FAIL() << "sent a call without a name";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "spName is empty");
  }
  // the connection stays usable
  Connection->RunBatch("SELECT 1");
}

TEST(ProcCallOldServer, LargeOutputsBecomeInputsOnVersion8) {
  // Both runs speak TDS 7.1, so a difference between them can come only from the server version.
  for (const char* version : {"8.0.2039", "16.0.1000"}) {
    auto server = ProcServer({"--server-version", version, "--tds-version", "7.1"});
    auto connection = mstest::NewConnection(*server);
    // Set before connecting; the database then appears as the [master] prefix of the rowset name
    // checked below.
    connection->SetProp(prDatabase, Variant(std::string("master")));
    connection->Connect(std::string());
    TTDS7Command cmd;
    cmd.SetConnection(connection.get());
    cmd.CreateProcCall("dbo.text_out", true, false);
    ASSERT_EQ(cmd.GetParams().Count(), 3) << version;
    EXPECT_EQ(cmd.GetParams().GetItem(1)->GetDataType(), dtMemo) << version;
    const bool old = std::string(version) == "8.0.2039";
    // Version 8 turns just the large output into an input. The INT output next to it keeps its
    // direction on both servers.
    EXPECT_EQ(cmd.GetParams().GetItem(1)->GetParamType(), old ? pdInput : pdInputOutput) << version;
    EXPECT_EQ(cmd.GetParams().GetItem(2)->GetParamType(), pdInputOutput) << version;
    // TDS 7.1 asks the rowset with two dots
    EXPECT_EQ(RpcNames(*server).back(), "[master]..sp_procedure_params_rowset") << version;
  }
}

TEST(ProcCallAzure, AzureAsksTheManagedRowset) {
  // The test server is told to report itself as Azure; the procedures are the same as in the other
  // tests.
  auto server = ProcServer({"--edition", "SQL Azure", "--engine-edition", "5"});
  auto connection = mstest::Connect(*server);
  TTDS7Command cmd;
  cmd.SetConnection(connection.get());
  EXPECT_EQ(cmd.CreateProcCall("dbo.GetOrders", true, false), "EXEC :RETURN_VALUE = [dbo].[GetOrders] :id, :total");
  // The managed rowset is asked without a database prefix, as ProcParamsRowsetName gives it for
  // Azure at any version.
  EXPECT_EQ(RpcNames(*server).back(), "sys.sp_procedure_params_managed");
}

}  // namespace
}  // namespace tavrin
