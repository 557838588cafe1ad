// The request layouts of a TDS 7 command context against a scripted peer
// that records every message and answers with a DONE: SQL batches,
// sp_executesql, the prepared-statement RPCs, procedures by name, the
// server-cursor calls and ALL_HEADERS with the transaction descriptor.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/rtl_exception.h"
#include "tds/tds_login.h"
#include "tds/tds_protocol.h"
#include "tds/tds_requests.h"
#include "reply_fixtures.h"

namespace tavrin {
namespace {

using tdstest::Bytes;

using tdstest::Hex;
using tdstest::Message;

// Widens each character to two bytes, low byte first, so "a" gives 61 00. Right for ASCII only, as
// the high byte is fixed at 0.
Bytes Utf16(const std::string& Ascii) {
  Bytes b;
  for (char c : Ascii) {
    b.push_back(static_cast<uint8_t>(c));
    b.push_back(0);
  }
  return b;
}

// A connection (no login) to a peer that records each message and answers
// it with DONE; the text code page is 1252 (Latin1_General collation).
struct Session : tdstest::MessageLog, tdstest::PeerConnection<tdstest::ThrowOnServerErrors> {
  std::unique_ptr<TTDS7CommandContext> Ctx;
  std::unique_ptr<TTDS7RequestWriter> W;
  std::vector<Variant> Values;

  // There is no login to supply a collation, so the lambda sets it along with the code page. The
  // same five bytes reappear in the text parameters the tests expect.
  explicit Session(uint32_t Version)
      : PeerConnection(Script(Version >= TDS_VERSION_72), Version, 4096, [](TTDS7Protocol& P) {
          const uint8_t latin1[5] = {0x09, 0x04, 0xD0, 0x00, 0x34};
          P.DefaultCollation = TTDSCollation::FromBytes(latin1);
          P.SetCodePage(1252);
        }) {
    Ctx = std::make_unique<TTDS7CommandContext>(Protocol.get());
    Ctx->OnParamGetValue = TTDSOnParamGetValue(&GetValueThunk, this);
    W = std::make_unique<TTDS7RequestWriter>(*Ctx);
  }
  // The context refers to the protocol, so it is released before the connection closes.
  ~Session() {
    Ctx.reset();
    Protocol->Disconnect();
  }
  // The pointer leads into Values, so parameters must not be added while a request is being
  // written.
  static Variant* GetValueThunk(void* Self, int32_t Idx, int32_t) {
    return &static_cast<Session*>(Self)->Values.at(static_cast<size_t>(Idx));
  }
  // Queues an INT parameter that is always bound. Idx is taken before the value is appended, which
  // ties the reference to its entry in Values.
  TTDSParamRef& Add(const std::string& Name, int32_t Value, TParamDirection Dir = pdInput) {
    TTDSParamRef r;
    r.Name = Name;
    r.Idx = static_cast<int32_t>(Values.size());
    r.TdsType = INTNTYPE;
    r.UserType = TDS_UT_INT;
    r.Direction = Dir;
    r.IsBound = true;
    Values.emplace_back(Value);
    Ctx->ParamRefs.push_back(r);
    return Ctx->ParamRefs.back();
  }
};

// Total length 22 (hex 16), then one header of 18 (hex 12) bytes: type 2, an eight-byte
// transaction descriptor of zero and a request count of 1.
const char* kAllHeaders0 = "16 00 00 00 12 00 00 00 02 00 00 00 00 00 00 00 00 00 01 00 00 00";
// One INT value 7, positional.
const char* kIntValue = "00 00 26 04 04 07 00 00 00";

// Fits requests from TDS 7.2 on, outside a transaction and without a notification header.
std::string WithAllHeaders(const std::string& Rest) { return std::string(kAllHeaders0) + " " + Rest; }

// The NTEXT statement / declaration parameter (unnamed) of an ASCII text at
// TDS 7.1 and later.
std::string NTextParam(const std::string& Text) {
  // Empty name, no status flags, then the type.
  Bytes b = {0, 0, NTEXTTYPE};
  // Length in bytes, not characters: "SELECT @x" has 9 characters and gives 18. It is written
  // twice, low byte first, as the declared maximum before the collation and as the actual length
  // after it.
  const uint32_t n = static_cast<uint32_t>(Text.size() * 2);
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
  const Bytes coll = {0x09, 0x04, 0xD0, 0x00, 0x34};
  b.insert(b.end(), coll.begin(), coll.end());
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(n >> (8 * i)));
  const Bytes t = Utf16(Text);
  b.insert(b.end(), t.begin(), t.end());
  return Hex(b);
}

TEST(SqlBatchTest, TextAloneBefore72AndAfterAllHeadersFrom72) {
  for (uint32_t v : {TDS_VERSION_71, TDS_VERSION_72, TDS_VERSION_74}) {
    SCOPED_TRACE(v);
    Session s(v);
    // The blanks around the text must be gone from the message.
    s.Ctx->SQLText = " SELECT 1 ";
    s.W->ExecuteSQL(false);
    const Message m = s.Last();
    EXPECT_EQ(m.Type, TDS_PKT_SQLBATCH);
    const std::string text = Hex(Utf16("SELECT 1"));
    EXPECT_EQ(Hex(m.Body), v >= TDS_VERSION_72 ? WithAllHeaders(text) : text);
  }
}

// Asking for the description only turns a plain SELECT into one with TOP 0, so it yields columns
// but no rows. An existing TOP or a parameter leaves the statement as it is, and an unnamed
// parameter appears as @P0.
TEST(SqlBatchTest, DescribeOnlyAddsTop0UnlessTopOrParameters) {
  struct Case {
    const char* Sql;
    bool WithParam;
    const char* Sent;
  } cases[] = {
      {"select a from t", false, "SELECT TOP 0  a FROM t"},
      {"select top 5 a from t", false, "select top 5 a from t"},
      {"select a from t where b = ?", true, "select a from t where b = @P0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Sql);
    Session s(TDS_VERSION_74);
    if (c.WithParam) s.Add("", 7);
    s.Ctx->SQLText = c.Sql;
    s.W->ExecuteSQL(true);
    const Message m = s.Last();
    const std::string body = Hex(m.Body);
    // Searches within the body because the statement is surrounded by headers and, with a
    // parameter, by the rest of an RPC.
    EXPECT_NE(body.find(Hex(Utf16(c.Sent))), std::string::npos) << body;
  }
}

TEST(SqlBatchTest, EmptyTextAndBadMarkersSendNothing) {
  Session s(TDS_VERSION_74);
  s.Ctx->SQLText = "";
  try {
    s.W->ExecuteSQL(false);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Command text was not set for the command object");
  }
  s.Add("a", 1);
  // Two markers with one parameter: the second marker asks for index 1, which does not exist.
  s.Ctx->SQLText = "SELECT ?, ?";
  try {
    s.W->ExecuteSQL(false);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "ParamIndex 1 out of range");
  }
  // Still usable, and nothing reached the server before.
  s.Ctx->SQLText = "SELECT ?";
  s.W->ExecuteSQL(false);
  // A count of 1 after three calls shows that both failures were raised before anything was sent.
  EXPECT_EQ(s.Count(), 1u);
}

TEST(ExecuteSqlTest, OneParameterPerVersion) {
  // FF FF announces a procedure number instead of a name, here 10 (hex 0A), followed by two bytes
  // of options. At 7.1 the value carries its name, 02 for two characters and then @x; at 7.2 it
  // goes unnamed.
  struct Case {
    uint32_t Version;
    std::string Expected;
  } cases[] = {
      {TDS_VERSION_72,
       WithAllHeaders("FF FF 0A 00 00 00 " + NTextParam("SELECT @x") + " " + NTextParam("@x INT") + " " + kIntValue)},
      {TDS_VERSION_71, "FF FF 0A 00 00 00 " + NTextParam("SELECT @x") + " " + NTextParam("@x INT") +
                           " 02 40 00 78 00 00 26 04 04 07 00 00 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Version);
    Session s(c.Version);
    s.Add("x", 7);
    s.Ctx->SQLText = "SELECT ?";
    s.W->ExecuteSQL(false);
    // The statement and its declarations come ahead of the caller's parameters, which shifts their
    // ordinals by 2.
    EXPECT_EQ(s.Ctx->ParamOrdinalBase, 2);
    const Message m = s.Last();
    EXPECT_EQ(m.Type, TDS_PKT_RPC);
    EXPECT_EQ(Hex(m.Body), c.Expected);
  }
}

TEST(ExecuteSqlTest, Tds70NamesTheProcedure) {
  Session s(TDS_VERSION_70);
  s.Add("x", 7);
  s.Ctx->SQLText = "SELECT ?";
  s.W->ExecuteSQL(false);
  const Message m = s.Last();
  // 0D is 13 characters, so the name takes 2 + 26 = 28 bytes and the options begin at offset 28.
  EXPECT_EQ(Hex(m.Body, 0, 28), "0D 00 " + Hex(Utf16("sp_executesql")));
  EXPECT_EQ(Hex(m.Body, 28, 2), "00 00");
}

TEST(PreparedTest, PrepareExecuteUnprepare) {
  Session s(TDS_VERSION_74);
  s.Add("", 7);
  s.Ctx->SQLText = "SELECT ?";
  int32_t handle = 0;
  s.W->ExecutePrepared(TDS_SP_PREPARE, handle);
  EXPECT_FALSE(s.Ctx->ExpectHandle);
  // Empty name, status 1 for output, then a four-byte integer of 0, to be filled in by the server.
  const std::string handleParam = "00 01 26 04 04 00 00 00 00";
  EXPECT_EQ(Hex(s.Last().Body), WithAllHeaders("FF FF 0B 00 00 00 " + handleParam + " " + NTextParam("@P0 INT") + " " +
                                                NTextParam("SELECT @P0") + " 00 00 26 04 04 01 00 00 00"));
  // Handle, declarations and statement precede the caller's parameters, hence 3.
  EXPECT_EQ(s.Ctx->ParamOrdinalBase, 3);

  // The peer answers with DONE alone and returns no handle, so the test supplies one.
  handle = 5;
  s.W->ExecutePrepared(TDS_SP_EXECUTE, handle);
  EXPECT_EQ(Hex(s.Last().Body), WithAllHeaders("FF FF 0C 00 00 00 00 01 26 04 04 05 00 00 00 " + std::string(kIntValue)));

  s.Ctx->StatementHandle = 5;
  s.W->ExecutePrepared(TDS_SP_UNPREPARE, handle);
  EXPECT_EQ(Hex(s.Last().Body), WithAllHeaders("FF FF 0F 00 00 00 00 01 26 04 04 05 00 00 00"));
  EXPECT_EQ(s.Ctx->StatementHandle, -1);
  // 16 is none of the prepared-statement calls; the assertion must also leave ExpectHandle unset
  // for the next request.
  EXPECT_THROW(s.W->ExecutePrepared(16, handle), EAssertionFailed);
  EXPECT_FALSE(s.Ctx->ExpectHandle);
}

TEST(PreparedTest, HandleNamedBefore72ExceptForExecute) {
  Session s(TDS_VERSION_71);
  s.Ctx->SQLText = "SELECT 1";
  s.Ctx->StatementHandle = 3;
  int32_t h = 3;
  s.W->ExecutePrepared(TDS_SP_UNPREPARE, h);
  const Bytes name = Utf16("@ReservedParamName_StatementID");
  // Seven bytes precede the name: the FF FF marker, procedure number and options of two bytes
  // each, and the name length, hex 1E for 30 characters.
  EXPECT_EQ(Hex(s.Last().Body, 0, 7 + name.size()), "FF FF 0F 00 00 00 1E " + Hex(name));
  // Unprepare leaves the caller's variable alone, so h is still 3 here. Execute sends the handle
  // unnamed even at 7.1.
  s.W->ExecutePrepared(TDS_SP_EXECUTE, h);
  EXPECT_EQ(Hex(s.Last().Body), "FF FF 0C 00 00 00 00 01 26 04 04 03 00 00 00");
}

TEST(ProcTest, ByNamePositionalAtEveryVersion) {
  for (uint32_t v : {TDS_VERSION_71, TDS_VERSION_74}) {
    Session s(v);
    s.Add("a", 7);
    s.W->ExecuteProc("dbo.p");
    // The parameter is called a, yet its name length is 0 at both versions: procedure arguments
    // are matched by position alone.
    const std::string body = "05 00 " + Hex(Utf16("dbo.p")) + " 00 00 " + kIntValue;
    EXPECT_EQ(Hex(s.Last().Body), v >= TDS_VERSION_72 ? WithAllHeaders(body) : body);
  }
}

TEST(CursorRpcTest, SplitTailGoesNamed) {
  // Parameters from index Split onward are sent with names. With 5 and a split of 4 only the last
  // is named; a split equal to the count leaves no tail, and a split of 0 names none.
  struct Case {
    int Refs;
    int Split;
    int NamedFrom;  // -1: none named
  } cases[] = {{5, 4, 4}, {4, 4, -1}, {3, 0, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Refs * 10 + c.Split);
    Session s(TDS_VERSION_74);
    for (int i = 0; i < c.Refs; ++i) s.Add("c" + std::to_string(i), i);
    EXPECT_EQ(s.W->ExecuteCursorRPC(TDS_SP_CURSOR, 2, c.Split), 0);
    std::string expected = "FF FF 01 00 02 00";
    for (int i = 0; i < c.Refs; ++i) {
      const bool named = c.NamedFrom >= 0 && i >= c.NamedFrom;
      // Name length 3, then @, c and the digit in UTF-16. Pasting i after the 3 gives the digit's
      // ASCII code, which works only for i below 10.
      expected += named ? " 03 40 00 63 00 3" + std::to_string(i) + " 00" : " 00";
      expected += " 00 26 04 04 0" + std::to_string(i) + " 00 00 00";
    }
    EXPECT_EQ(Hex(s.Last().Body), WithAllHeaders(expected));
  }
}

TEST(ProcParamsRpcTest, FourPositionalArguments) {
  Session s(TDS_VERSION_74);
  s.Ctx->SQLText = "sys.sp_procedure_params_100_rowset";
  s.W->ExecuteProcParamsRPC("", "p", 1);
  const std::string name = Hex(Utf16("sys.sp_procedure_params_100_rowset"));
  // NVARCHAR with a maximum length of FF FF, the MAX form, followed by the collation.
  const std::string nv = "00 00 E7 FF FF 09 04 D0 00 34 ";
  // Hex 22 is the 34 characters of the name. A MAX value is an eight-byte total, chunks with their
  // own length and a zero terminator, while eight FF bytes mean null, which is how the empty first
  // argument is sent.
  EXPECT_EQ(Hex(s.Last().Body), WithAllHeaders("22 00 " + name + " 00 00 " + nv +
                                               "02 00 00 00 00 00 00 00 02 00 00 00 70 00 00 00 00 00 "
                                               "00 00 26 04 04 01 00 00 00 " +
                                               nv + "FF FF FF FF FF FF FF FF " + nv + "FF FF FF FF FF FF FF FF"));
}

TEST(AllHeadersTest, CarriesTheTransactionTheProtocolHolds) {
  Session s(TDS_VERSION_74);
  s.Ctx->SQLText = "SELECT 1";
  s.Protocol->TransactionDescriptor = 0x1122334455667788ull;
  s.W->ExecuteSQL(false);
  EXPECT_EQ(Hex(s.Last().Body, 0, 22), "16 00 00 00 12 00 00 00 02 00 88 77 66 55 44 33 22 11 01 00 00 00");
  TTDS7TransactionContext tx;
  tx.TransactionDescriptor = 0x0102030405060708ull;
  // A current transaction takes precedence over the descriptor still set on the protocol.
  s.Protocol->SetCurrentTransaction(&tx);
  s.W->ExecuteSQL(false);
  EXPECT_EQ(Hex(s.Last().Body, 10, 8), "08 07 06 05 04 03 02 01");
  // tx is destroyed before the session, so the protocol must let go of it before the session
  // disconnects.
  s.Protocol->SetCurrentTransaction(nullptr);
}

TEST(AllHeadersTest, QueryNotificationHeader) {
  Session s(TDS_VERSION_74);
  s.Ctx->SQLText = "SELECT 1";
  s.Ctx->NotificationHeader = true;
  s.Ctx->NotificationId = "ab";
  s.Ctx->NotificationDeployment = "c";
  s.Ctx->NotificationTimeout = 60;
  s.W->ExecuteSQL(false);
  // 22 + (10 + 2 * 3 + 4)
  EXPECT_EQ(Hex(s.Last().Body, 0, 4), "2A 00 00 00");
  // Lengths count bytes: "ab" is 4 and "c" is 2. The timeout of 60 closes the header as 3C, and 4
  // + 2 + 2 + 4 + 2 + 2 + 4 gives the 20 (hex 14) at its start.
  EXPECT_EQ(Hex(s.Last().Body, 22, 20), "14 00 00 00 01 00 04 00 61 00 62 00 02 00 63 00 3C 00 00 00");
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

// The context's own request operations go through the same writers; the
// prepared-statement one is reached through the base class, as the
// protocol's handle release does.
TEST(ContextRequestsTest, MembersForwardToTheWriters) {
  Session s(TDS_VERSION_74);
  // The call escape is rewritten to EXEC; the two blanks in the expected text are part of the
  // result.
  s.Ctx->SQLText = "{call p}";
  s.Ctx->ExecuteSQL(false);
  EXPECT_EQ(Hex(s.Last().Body), WithAllHeaders(Hex(Utf16("EXEC  p"))));
  TTDSCommandContext& base = *s.Ctx;
  int32_t h = 9;
  // The handle sent is the argument, 9, although the context never prepared a statement.
  base.ExecutePrepared(TDS_SP_UNPREPARE, h);
  EXPECT_EQ(Hex(s.Last().Body), WithAllHeaders("FF FF 0F 00 00 00 00 01 26 04 04 09 00 00 00"));
  s.Add("", 3);
  EXPECT_EQ(s.Ctx->ExecuteCursorRPC(TDS_SP_CURSORCLOSE, 0, 0), 0);
  EXPECT_EQ(Hex(s.Last().Body), WithAllHeaders("FF FF 09 00 00 00 00 00 26 04 04 03 00 00 00"));
}

}  // namespace
}  // namespace tavrin
