// Requests against the project's TDS test server, logged in at TDS 7.4 and
// in its 7.1 mode: sp_executesql with an output, the prepared-statement
// RPCs, a procedure by name with output and return status, and values of
// every kind through the echo procedure and back. The server's own log of
// the decoded parameters is the second oracle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/rtl_exception.h"
#include "memdata/sql_timestamp.h"
#include "tds/tds_login.h"
#include "tds/tds_protocol.h"
#include "tds/tds_requests.h"
#include "tls_testserver.h"

namespace tavrin {
namespace {

// Joins a test server, a protocol logged in to it, a command context and a request writer. A test
// queues parameters with Add, calls a writer method, then Finish, and reads Out. Member order
// matters: Password must exist before Server takes it, and Callbacks is declared ahead of Protocol
// so that it outlives it.
struct LiveSession {
  std::string Password = "Pw-" + std::to_string(::getpid()) + "-rq";
  tdstest::TestServer Server;
  tdstest::ConnectCallbacks Callbacks;
  TTDS7Protocol Protocol;
  std::unique_ptr<TTDS7CommandContext> Ctx;
  std::unique_ptr<TTDS7RequestWriter> W;
  std::vector<Variant> Values;
  std::map<int32_t, Variant> Out;

  // Version goes to the server as its option, so the server decides which TDS version the login
  // ends with. The context and writer are made after the login, on a connection whose version is
  // settled.
  explicit LiveSession(const char* Version) : Server({"--tds-version", Version}, Password) {
    Protocol.CreateVio("127.0.0.1", Server.Port());
    TTDSConnectionSettings s;
    s.UserName = "sa";
    s.Password = Password;
    Callbacks.Connect(Protocol, s, false);
    Ctx = std::make_unique<TTDS7CommandContext>(&Protocol);
    Ctx->AutoTranslate = true;
    // Both thunks keep this as a raw pointer. That holds because the session can be neither copied
    // nor moved, given its unique_ptr members and declared destructor.
    Ctx->OnParamGetValue = TTDSOnParamGetValue(&GetValueThunk, this);
    Ctx->OnParamSetValue = TTDSOnParamSetValue(&SetValueThunk, this);
    W = std::make_unique<TTDS7RequestWriter>(*Ctx);
  }
  // The context was built on a pointer to Protocol, so it goes first, while the connection is
  // still open.
  ~LiveSession() {
    Ctx.reset();
    Protocol.Disconnect();
  }
  // Hands out a pointer into Values, which a later push_back may move, so queue every parameter
  // before running the request. An index outside Values throws from at().
  static Variant* GetValueThunk(void* Self, int32_t Idx, int32_t) {
    return &static_cast<LiveSession*>(Self)->Values.at(static_cast<size_t>(Idx));
  }
  // Stores a copy under the parameter's index. Tests check Out.count before reading, because
  // operator[] would quietly create an empty entry for an output that never came.
  static void SetValueThunk(void* Self, int32_t Idx, int32_t, const Variant& V) {
    static_cast<LiveSession*>(Self)->Out[Idx] = V;
  }
  // Appends a value and its reference as a pair; Idx is the size of Values before the push, so the
  // first parameter gets 0. The returned reference points into ParamRefs: use it before the next
  // Add or Reset.
  TTDSParamRef& Add(const std::string& Name, uint8_t Type, uint32_t UserType, Variant Value,
                    TParamDirection Dir = pdInput, int32_t Size = 0, int32_t Scale = 0) {
    TTDSParamRef r;
    r.Name = Name;
    r.Idx = static_cast<int32_t>(Values.size());
    r.TdsType = Type;
    r.UserType = UserType;
    r.Direction = Dir;
    // Only a null value with direction pdOutput counts as unbound; a null input stays bound. This
    // has to be worked out before Value is moved from below.
    r.IsBound = !(Value.IsNull() && Dir == pdOutput);
    r.Size = Size;
    r.Scale = Scale;
    Values.push_back(std::move(Value));
    Ctx->ParamRefs.push_back(r);
    return Ctx->ParamRefs.back();
  }
  // ParamRefs and Values are cleared together because Add takes the next Idx from Values.size().
  // Clearing Out keeps an output of an earlier call from passing for one of the next.
  void Reset() {
    Ctx->ParamRefs.clear();
    Values.clear();
    Out.clear();
  }
  // Reads the rest of the reply (rows, return status, output values).
  void Finish() { Ctx->SkipAllTokens(); }
};

// Arg and Version must name the same TDS version: one configures the server, the other is what the
// protocol is expected to report.
struct VersionCase {
  const char* Arg;
  uint32_t Version;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// VersionCase; without it a failing case would be printed as raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.Arg; }

class LiveRequestTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(LiveRequestTest, ExecuteSqlWithOutput) {
  LiveSession s(GetParam().Arg);
  // Stops a run that ended up on another version, where the remaining checks would prove nothing
  // about the one intended.
  ASSERT_EQ(s.Protocol.GetTDSVersion(), GetParam().Version);
  // Parameters match the question marks by order: o takes the first and x the second. The null
  // output is left unbound by Add.
  s.Add("o", INTNTYPE, TDS_UT_INT, Variant::Null(), pdOutput);
  s.Add("x", INTNTYPE, TDS_UT_INT, Variant(int32_t{21}));
  // Each marker is replaced by its parameter's name, so the server runs SET @o = @x * 2 and 21
  // comes back as 42 under index 0.
  s.Ctx->SQLText = "SET ? = ? * 2";
  s.W->ExecuteSQL(false);
  s.Finish();
  ASSERT_EQ(s.Out.count(0), 1u);
  EXPECT_EQ(s.Out[0].AsInteger(), 42);
  const auto req = s.Server.LogLines({"\"request\"", "sp_executesql"});
  ASSERT_EQ(req.size(), 1u);
  EXPECT_NE(req[0].find("SET @o = @x * 2"), std::string::npos) << req[0];
}

TEST_P(LiveRequestTest, LongTextIsDeclaredMaxFrom72) {
  const bool tds72 = GetParam().Version >= TDS_VERSION_72;
  LiveSession s(GetParam().Arg);
  // 9000 characters pass the 8000-byte limit of a plain VARCHAR and so need MAX, which starts with
  // 7.2; 7000 still fits the older form.
  const std::string text(tds72 ? 9000 : 7000, 'y');
  s.Add("o", BIGVARCHRTYPE, 0, Variant::Null(), pdOutput, 0);
  // The size of 10 is far below the text length on purpose: the text must neither be cut to it nor
  // declared with it.
  s.Add("x", BIGVARCHRTYPE, 0, Variant(text), pdInput, 10);
  s.Ctx->SQLText = "SET ? = ?";
  s.W->ExecuteSQL(false);
  s.Finish();
  ASSERT_EQ(s.Out.count(0), 1u);
  EXPECT_EQ(s.Out[0].AsString(), text);
  const char* decl = tds72 ? "@o VARCHAR(MAX) OUTPUT,@x VARCHAR(MAX)" : "@o VARCHAR(8000) OUTPUT,@x VARCHAR(8000)";
  EXPECT_EQ(s.Server.LogLines({"\"request\"", decl}).size(), 1u);
}

TEST_P(LiveRequestTest, PrepareExecuteUnprepare) {
  LiveSession s(GetParam().Arg);
  s.Add("", INTNTYPE, TDS_UT_INT, Variant(int32_t{5}));
  s.Ctx->SQLText = "SELECT ? AS v";
  int32_t handle = 0;
  // The handle is already filled in when the call returns, so no Finish is needed between prepare
  // and execute.
  s.W->ExecutePrepared(TDS_SP_PREPARE, handle);
  EXPECT_GE(handle, 1);
  EXPECT_EQ(s.Ctx->StatementHandle, handle);
  s.W->ExecutePrepared(TDS_SP_EXECUTE, handle);
  // Column descriptions are there as soon as the execute returns; Finish then drains the rows so
  // the connection is free for the unprepare.
  ASSERT_EQ(s.Ctx->FieldInfos.size(), 1u);
  EXPECT_EQ(s.Ctx->FieldInfos[0].Name, "v");
  s.Finish();
  s.W->ExecutePrepared(TDS_SP_UNPREPARE, handle);
  s.Finish();
  // Unprepare puts the context's handle back to -1, the value for no prepared statement.
  EXPECT_EQ(s.Ctx->StatementHandle, -1);
  EXPECT_EQ(s.Server.LogLines({"\"prepared\"", "\"prepare\""}).size(), 1u);
  EXPECT_EQ(s.Server.LogLines({"\"prepared\"", "\"unprepare\""}).size(), 1u);
}

TEST_P(LiveRequestTest, ProcedureByNameWithOutputAndReturnStatus) {
  LiveSession s(GetParam().Arg);
  s.Add("in", INTNTYPE, TDS_UT_INT, Variant(int32_t{5}));
  // Procedure arguments go by position, so the order of Add has to follow the procedure's own.
  // This one is second, hence its result under index 1.
  s.Add("out", INTNTYPE, TDS_UT_INT, Variant(int32_t{1}), pdInputOutput);
  s.W->ExecuteProc("dbo.inout");
  s.Finish();
  // The return status is part of the reply, so it can be read only after Finish.
  EXPECT_EQ(s.Ctx->ReturnStatus, 6);
  ASSERT_EQ(s.Out.count(1), 1u);
  EXPECT_EQ(s.Out[1].AsInteger(), 11);
}

TEST_P(LiveRequestTest, ValuesThroughEchoAndBack) {
  const bool tds73 = GetParam().Version >= TDS_VERSION_73;
  const bool tds72 = GetParam().Version >= TDS_VERSION_72;
  LiveSession s(GetParam().Arg);
  // One row of the table: how to declare the parameter, the value to send, and the text to look
  // for in the server's log. A null Logged skips the log check.
  struct Value {
    uint8_t Type;
    uint32_t UserType;
    int32_t Size, Scale;
    Variant V;
    const char* Logged;  // the value as the server decoded it
  };
  // Several rows sit on a limit: 200 needs an unsigned tinyint, -32768 is the lowest smallint,
  // 2079-06-06 23:59 is the last smalldatetime, and the NUMERIC has 28 + 10 = 38 digits, the
  // maximum precision. Currency is counted in ten-thousandths, so 123456 is 12.3456.
  std::vector<Value> values = {
      {INTNTYPE, TDS_UT_INT, 0, 0, Variant(int32_t{-7}), "\"value\": -7"},
      {INTNTYPE, TDS_UT_BIGINT, 0, 0, Variant(9000000000LL), "\"value\": 9000000000"},
      {BITNTYPE, 0, 0, 0, Variant(true), nullptr},
      {FLTNTYPE, 0, 0, 0, Variant(-1234.5678), "\"value\": -1234.5678"},
      {MONEYNTYPE, 0, 0, 0, Variant::FromCurrency(123456), "12.3456"},
      {DECIMALNTYPE, 0, 0, 0, Variant(StrToBcd("-12345678.90")), "-12345678.90"},
      {DATETIMNTYPE, 0, 0, 0, Variant::FromDate(SQLTimeStampToDateTime(TSQLTimeStamp{2024, 2, 29, 13, 45, 30, 500000})),
       "2024-02-29 13:45:30.500"},
      {GUIDTYPE, 0, 0, 0, Variant("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"), "\"6F9619FF-8B86-D011-B42D-00C04FC964FF\""},
      {BIGVARCHRTYPE, 0, 20, 0, Variant(std::string("Gr\xC3\xBC\xC3\x9F" "e")), "\"value\": \"Grüße\""},
      {NVARCHARTYPE, 0, 20, 0, Variant(std::string("\xCE\xA9mega")), "\"value\": \"Ωmega\""},
      {BIGVARBINTYPE, 0, 4, 0, Variant::FromBytes({0xDE, 0xAD, 0xBE, 0xEF}), "\"value\": \"deadbeef\""},
      {SSVARIANTTYPE, 0, 0, 0, Variant(std::string("caf\xC3\xA9")), "\"value\": \"café\""},
      {SSVARIANTTYPE, 0, 0, 0, Variant(int32_t{42}), "\"value\": 42"},
      {INTNTYPE, TDS_UT_TINYINT, 0, 0, Variant(int32_t{200}), "\"value\": 200"},
      {INTNTYPE, TDS_UT_SMALLINT, 0, 0, Variant(int32_t{-32768}), "\"value\": -32768"},
      {FLTNTYPE, TDS_UT_REAL, 0, 0, Variant(0.25), "\"value\": 0.25"},
      {DATETIMNTYPE, TDS_UT_SMALLDATETIME, 0, 0,
       Variant::FromDate(SQLTimeStampToDateTime(TSQLTimeStamp{2079, 6, 6, 23, 59, 0, 0})), "2079-06-06 23:59"},
      {NUMERICNTYPE, 0, 0, 0, Variant(StrToBcd("1234567890123456789012345678.0123456789")),
       "1234567890123456789012345678.0123456789"},
      {SSVARIANTTYPE, 0, 0, 0, Variant::FromBytes({1, 2, 3}), "\"value\": \"010203\""},
  };
  // 9000 characters are 18000 bytes of UTF-16, beyond the 8000 bytes of a plain NVARCHAR, so this
  // row needs the MAX form of 7.2.
  if (tds72) values.push_back({NVARCHARTYPE, 0, 0, 0, Variant(std::string(9000, 'x')), nullptr});
  // These four types exist only from TDS 7.3. The last timestamp field counts microseconds: 500000
  // at scale 3 is logged as .500, and 123456 at scale 6 as .123456.
  if (tds73) {
    values.push_back({DATENTYPE, 0, 0, 0, VarSQLTimeStampCreate(TSQLTimeStamp{1999, 12, 31, 0, 0, 0, 0}),
                      "\"value\": \"1999-12-31\""});
    values.push_back({TIMENTYPE, 0, 0, 3, VarSQLTimeStampCreate(TSQLTimeStamp{2000, 1, 1, 12, 0, 0, 500000}),
                      "\"value\": \"12:00:00.500\""});
    values.push_back({DATETIME2NTYPE, 0, 0, 6,
                      VarSQLTimeStampCreate(TSQLTimeStamp{2024, 2, 29, 13, 45, 30, 123456}),
                      "\"value\": \"2024-02-29 13:45:30.123456\""});
    values.push_back({DATETIMEOFFSETNTYPE, 0, 0, 0,
                      VarSQLTimeStampOffsetCreate(TSQLTimeStampOffset{2024, 1, 1, 10, 0, 0, 0, -8, 0}),
                      "\"value\": \"2024-01-01 10:00:00 -08:00\""});
  }
  // The echo procedure takes up to eight arguments a call.
  for (size_t first = 0; first < values.size(); first += 8) {
    // Restarts the indexes at 0 for this batch, which is why Out is read by i while the table is
    // read by first + i.
    s.Reset();
    // The last batch may be short: the 19 rows sent at 7.1 go as 8, 8 and 3, the 24 at 7.4 as
    // three full batches.
    const size_t n = std::min<size_t>(8, values.size() - first);
    for (size_t i = 0; i < n; ++i) {
      const Value& v = values[first + i];
      s.Add("p" + std::to_string(i + 1), v.Type, v.UserType, v.V, pdInputOutput, v.Size, v.Scale);
    }
    s.W->ExecuteProc("dbo.echo");
    s.Finish();
    EXPECT_EQ(s.Ctx->ReturnStatus, 0);
    // The log also keeps the echo calls of earlier batches, so the checks below use the last
    // matching line.
    const auto req = s.Server.LogLines({"\"request\"", "dbo.echo"});
    ASSERT_FALSE(req.empty());
    for (size_t i = 0; i < n; ++i) {
      const Value& v = values[first + i];
      SCOPED_TRACE(first + i);
      ASSERT_EQ(s.Out.count(static_cast<int32_t>(i)), 1u) << "no output value";
      const Variant& got = s.Out[static_cast<int32_t>(i)];
      switch (v.Type) {
        case FLTNTYPE:
        case MONEYNTYPE:
        case SSVARIANTTYPE:
          // A variant row may hold bytes, text or an integer. Bytes are compared first, other
          // variants as text, and only float and money reach the comparison as doubles.
          if (VarIsArrayOfBytes(v.V)) {
            EXPECT_EQ(got.Bytes(), v.V.Bytes());
            break;
          }
          if (v.Type == SSVARIANTTYPE) {
            EXPECT_EQ(got.AsString(), v.V.AsString());
            break;
          }
          EXPECT_DOUBLE_EQ(got.AsDouble(), v.V.AsDouble());
          break;
        case BIGVARBINTYPE:
          EXPECT_EQ(got.Bytes(), v.V.Bytes());
          break;
        case NUMERICNTYPE:
        case DECIMALNTYPE:
          // Compared as text, since a double could not tell apart values of up to 38 digits.
          EXPECT_EQ(BcdToStr(got.AsBcd()), BcdToStr(v.V.AsBcd()));
          break;
        case DATETIMNTYPE:
        case DATENTYPE:
        case DATETIME2NTYPE:
          // The sent value is either a SQL timestamp or a plain date, so it is brought to a
          // date-time first. The tolerance of 1e-8 days is about 0.9 ms.
          EXPECT_NEAR(got.AsDateTime(),
                      VarIsSQLTimeStamp(v.V) ? SQLTimeStampToDateTime(VarToSQLTimeStamp(v.V)) : v.V.AsDateTime(), 1e-8);
          break;
        case TIMENTYPE:
          // Only the fraction of the day is compared, as a TIME carries no date: 12:00:00.5 is
          // 43200.5 of 86400 seconds.
          EXPECT_NEAR(got.AsDateTime() - std::trunc(got.AsDateTime()), 43200.5 / 86400.0, 1e-9);
          break;
        case DATETIMEOFFSETNTYPE:
          // The same instant: 18:00 UTC.
          EXPECT_NEAR(got.AsDateTime(), SQLTimeStampToDateTime(TSQLTimeStamp{2024, 1, 1, 18, 0, 0, 0}), 1e-8);
          break;
        case GUIDTYPE:
          EXPECT_EQ(got.AsString(), v.V.AsString());
          break;
        default:
          EXPECT_EQ(got.AsString(), v.V.AsString());
      }
      if (v.Logged) {
        EXPECT_NE(req.back().find(v.Logged), std::string::npos) << v.Logged << "\n" << req.back();
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, LiveRequestTest,
                         ::testing::Values(VersionCase{"7.4", TDS_VERSION_74}, VersionCase{"7.1", TDS_VERSION_71}),
                         [](const ::testing::TestParamInfo<VersionCase>& i) {
                           // Test names may not contain a dot, so Arg cannot serve here. Names
                           // must also be unique: a third version needs its own branch.
                           return i.param.Version == TDS_VERSION_74 ? std::string("tds74") : std::string("tds71");
                         });

TEST(LiveTextTest, CyrillicTextToA1251Server) {
  ::setenv("LC_ADDRESS", "de_DE", 1);
  LiveSession s("7.4");
  // The server's collation as a Cyrillic_General server reports it.
  const uint8_t cyrillic[5] = {0x19, 0x04, 0xD0, 0x00, 0x00};
  // Set on the client side after the login, and before the request, which takes its text encoding
  // from them.
  s.Protocol.DefaultCollation = TTDSCollation::FromBytes(cyrillic);
  s.Protocol.SetCodePage(1251);
  // Six Cyrillic letters, 12 bytes in UTF-8 but one byte each in code page 1251.
  const std::string privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";
  s.Add("p1", BIGVARCHRTYPE, 0, Variant(privet), pdInputOutput, 50);
  s.W->ExecuteProc("dbo.echo");
  s.Finish();
  ASSERT_EQ(s.Out.count(0), 1u);
  EXPECT_EQ(s.Out[0].AsString(), privet);
  const auto req = s.Server.LogLines({"\"request\"", "dbo.echo"});
  ASSERT_EQ(req.size(), 1u);
  // The echo alone would also pass if encoding and decoding were wrong in the same way; the
  // server's own reading of the text rules that out.
  EXPECT_NE(req[0].find("\"value\": \"" + privet + "\""), std::string::npos) << req[0];
}

TEST(LiveTextTest, RequestsInsideATransactionQuoteItsDescriptor) {
  LiveSession s("7.4");
  s.Ctx->SQLText = "BEGIN TRAN";
  s.W->ExecuteSQL(false);
  s.Finish();
  // The descriptor may be held by a current transaction object or by the protocol itself; the
  // object is asked first.
  const uint64_t d = s.Protocol.GetCurrentTransaction() ? s.Protocol.GetCurrentTransaction()->TransactionDescriptor
                                                        : s.Protocol.TransactionDescriptor;
  ASSERT_NE(d, 0u);
  // The SQL comment is a tag by which the log line of this batch is found.
  s.Ctx->SQLText = "SELECT 1 /* in tran */";
  s.W->ExecuteSQL(false);
  s.Finish();
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(d));
  std::string le;  // the log shows the 8 wire bytes
  // Takes the digit pairs from last to first, so 0102030405060708 becomes 0807060504030201. Either
  // byte order is accepted in the log.
  for (int i = 7; i >= 0; --i) le += std::string(hex + 2 * i, 2);
  const auto req = s.Server.LogLines({"\"request\"", "in tran"});
  ASSERT_EQ(req.size(), 1u);
  EXPECT_TRUE(req[0].find(hex) != std::string::npos || req[0].find(le) != std::string::npos) << hex << "\n" << req[0];
  s.Ctx->SQLText = "ROLLBACK";
  s.W->ExecuteSQL(false);
  s.Finish();
}

TEST(LiveTextTest, ProcedureParameterRowset) {
  LiveSession s("7.4");
  // SQLText names the rowset procedure to call, while the arguments of the call name the procedure
  // being described.
  s.Ctx->SQLText = "[master].[sys].[sp_procedure_params_100_rowset]";
  s.W->ExecuteProcParamsRPC("dbo", "inout", 1);
  ASSERT_FALSE(s.Ctx->FieldInfos.empty());
  int rows = 0;
  // One cell per column, so this has to follow the call that fills FieldInfos.
  TTDSCellValues cells(s.Ctx->FieldInfos.size());
  while (s.Ctx->ReadRow(cells, true)) ++rows;
  s.Finish();
  EXPECT_EQ(rows, 3);  // @RETURN_VALUE, @in, @out
  const auto req = s.Server.LogLines({"\"request\"", "sp_procedure_params_100_rowset", "\"inout\""});
  EXPECT_EQ(req.size(), 1u);
}

TEST(LiveTextTest, ServerErrorOfACallPropagates) {
  LiveSession s("7.4");
  // The error may surface while sending or while the reply is read, so both calls are inside the
  // try. FAIL returns from the test instead of throwing, so the catch cannot swallow it.
  try {
    s.W->ExecuteProc("dbo.no_such_proc");
    s.Finish();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(e.Message().find("no_such_proc"), std::string::npos) << e.Message();
  }
}

}  // namespace
}  // namespace tavrin
