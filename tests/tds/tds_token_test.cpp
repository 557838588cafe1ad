// The reply reader against server-made bytes (the test server's --dump
// scenarios, sent by a scripted peer over loopback) and hand-made token
// streams: every column type of the type fixture, result-set boundaries,
// DONE counting, server messages, output values, hostile input and
// attention.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/rtl_bcd.h"
#include "memdata/sql_timestamp.h"
#include "reply_fixtures.h"
#include "scripted_peer.h"
#include "tls_testserver.h"
#include "tds/tds_protocol.h"
#include "tds/tds_command_context.h"

namespace tavrin {
namespace {

using tdstest::Bytes;

// ---------------------------------------------------------------------------
// Token builder

using W = tdstest::TokenWriter;

// COLMETADATA of nullable INT columns c0, c1, ...
Bytes IntColumns(int n) {
  // Each column is a user type, flags, the INTN type byte with its maximum length of 4, and a
  // name. The user type is written in 4 bytes, the width from TDS 7.2 on, so these bytes suit the
  // default 7.4 sessions and not the 7.1 ones.
  W w;
  w.u8(TDS_TOKEN_COLMETADATA).u16(static_cast<uint16_t>(n));
  for (int i = 0; i < n; ++i) w.u32(0).u16(1).u8(INTNTYPE).u8(4).bvar("c" + std::to_string(i));
  return w.B;
}
Bytes IntRow(const std::vector<int32_t>& v) {
  // INTN is a variable-length type, so a length byte of 4 precedes each value. The row carries no
  // column count: v must have as many entries as the metadata has columns, or the reader takes the
  // next token's bytes for cell data.
  W w;
  w.u8(TDS_TOKEN_ROW);
  for (int32_t x : v) w.u8(4).u32(static_cast<uint32_t>(x));
  return w.B;
}
Bytes Done(uint8_t token, uint16_t status, uint16_t curCmd, uint64_t count) {
  // Two status bits recur in the tests: 0x01 says another DONE follows, 0x10 says the count is
  // valid, so 0x11 is both. The count takes 8 bytes, which fits TDS 7.2 and later; the 7.1 test
  // writes its DONE by hand.
  return W().u8(token).u16(status).u16(curCmd).u64(count).B;
}
Bytes Message(uint8_t token, int32_t number, uint8_t cls, const std::string& text, uint32_t line = 7) {
  // The body is built apart because the token's length goes before it on the wire. The line number
  // is written as 4 bytes, so this layout is for TDS 7.2 and later as well.
  W body;
  body.u32(static_cast<uint32_t>(number)).u8(1).u8(cls).usvar(text).bvar("srv").bvar("proc").u32(line);
  return W().token(token, body.B).B;
}
Bytes EnvChangeDatabase() {
  // Type 1 is a change of database, with the new name before the old one. The DONE tests use it as
  // a token that may follow a DONE without opening a new result.
  W body;
  body.u8(1).bvar("tempdb").bvar("master");
  return W().token(TDS_TOKEN_ENVCHANGE, body.B).B;
}
using tdstest::Cat;

// The command value of an UPDATE in a DONE token. The tests set it against 0xC1, a SELECT's,
// because the reader takes a SELECT's count only after rows but takes this one's in every case.
constexpr uint16_t CmdUpdate = 0xC5;

// ---------------------------------------------------------------------------
// Sessions over a peer that answers one request with fixed bytes (whole
// packets); their events are recorded.

struct Recorder {
  // The two handlers that record something hold this while they append. The tests read the vectors
  // without it, once the reading call has returned.
  std::mutex M;
  std::vector<TTDSServerErrorContext> Infos;
  std::vector<std::vector<TTDSServerErrorContext>> ErrorBatches;
  // How many error batches had been delivered when the latest info message came. Zero there, with
  // a batch present at the end, proves that the info was passed on first.
  size_t ErrorBatchesAtInfo = 0;
  void OnConnectionError(int32_t, const std::string&, TObject*) {}
  void OnServerErrors(const std::vector<TTDSServerErrorContext>& Errors, TObject*) {
    std::lock_guard<std::mutex> g(M);
    // Each call is kept as a batch of its own, so a test can tell one call with two errors from
    // two calls with one error each.
    ErrorBatches.push_back(Errors);
  }
  void OnServerMessage(const TTDSServerErrorContext& Msg) {
    std::lock_guard<std::mutex> g(M);
    ErrorBatchesAtInfo = ErrorBatches.size();
    Infos.push_back(Msg);
  }
};

using tdstest::AnswerOnce;
using Session = tdstest::ReplySession<Recorder>;

// A session whose reply is Body framed into packets.
std::unique_ptr<Session> Replying(const Bytes& Body, uint32_t Version = TDS_VERSION_74, int32_t MaxBody = 4088) {
  // 4088 bytes of body and the 8-byte packet header make packets of 4096. The request is not sent
  // here: a test first sets what it needs on the context, then calls Request() and reads.
  // FromDump() differs in that it has already sent it.
  return std::make_unique<Session>(AnswerOnce(tdstest::Reply(Body, MaxBody)), Version);
}

// Rows and RowTokens run in parallel, one entry per row. Since ReadAll() adds a set when it meets
// its first row, a result that is described but has no rows leaves no entry.
struct ResultSet {
  std::vector<std::string> Columns;
  std::vector<TTDSCellValues> Rows;
  std::vector<uint8_t> RowTokens;
};

// Reads the reply the way a record set does: rows of each result, then a
// read step to the next one.
std::vector<ResultSet> ReadAll(TTDS7CommandContext& c) {
  // Reads up to the first stopping point, which may be a row, a described result or the end of the
  // reply. The loop below then decides from the context's state alone.
  c.ReadResponseStart();
  std::vector<ResultSet> out;
  bool newSet = true;
  for (;;) {
    // Both flags together mean that a row token has been read but its cells have not. Only in that
    // state does ReadRow() have a row to take.
    if (c.RowCurrent && c.TokenPending) {
      if (newSet) {
        ResultSet rs;
        // The names are copied now because FieldInfos describes only the current result; the next
        // COLMETADATA replaces it.
        for (const TTDSFieldInfo& f : c.FieldInfos) rs.Columns.push_back(f.Name);
        out.push_back(std::move(rs));
        newSet = false;
      }
      // Saved before ReadRow(), which reads the cells and then goes on to the following token, so
      // that CurrentToken no longer belongs to this row afterwards.
      const uint8_t token = c.CurrentToken;
      // A fresh list for each row, since it is moved into the result. RowCellsTest covers the
      // other way, one list reused for every row.
      TTDSCellValues cells(c.FieldInfos.size());
      EXPECT_TRUE(c.ReadRow(cells, false));
      out.back().Rows.push_back(std::move(cells));
      out.back().RowTokens.push_back(token);
      continue;
    }
    // Whatever is not a waiting row ends the current set, so the next row found opens a new
    // ResultSet. Two results in a row with the same columns therefore stay apart.
    newSet = true;
    // The end needs all three: no token read and left unhandled, the last packet of the reply
    // received, and no bytes left in the stream. Stopping on the last packet alone would lose the
    // tokens still buffered from it.
    if (!c.TokenPending && c.GetResponseComplete() && !c.GetReadStream().HasMoreData()) break;
    c.ProcessNextToken();
  }
  return out;
}

std::vector<ResultSet> ReadAll(Session& S) { return ReadAll(*S.Ctx); }

// ---------------------------------------------------------------------------
// Server-made replies

std::unique_ptr<Session> FromDump(const std::string& Scenario, const std::string& Version = "7.4",
                                  uint32_t VersionValue = TDS_VERSION_74) {
  // Version selects the dump and VersionValue the session that reads it. The two must agree, as
  // field widths differ between versions. An empty dump gives a null pointer, so callers have to
  // assert on the result before using it.
  Bytes wire = tdstest::DumpReply(Scenario, Version);
  if (wire.empty()) return nullptr;
  auto s = std::make_unique<Session>(AnswerOnce(std::move(wire)), VersionValue);
  s->Request();
  return s;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

using tdstest::MoneyText;
using tdstest::StampText;

int64_t Signed(std::span<const uint8_t> d) {
  uint64_t v = 0;
  // The bytes are little-endian, so the loop runs from the last, most significant byte down to the
  // first.
  for (size_t i = d.size(); i-- > 0;) v = (v << 8) | d[i];
  // Extends the sign of values shorter than 8 bytes. For F9 FF the loop gives 0xFFF9; the top bit
  // of FF is set, so all bits from 16 up are filled and the result is -7. The size test also keeps
  // the shift below 64, since a shift by the full width is undefined.
  if (d.size() < 8 && !d.empty() && (d.back() & 0x80)) v |= ~uint64_t{0} << (8 * d.size());
  return static_cast<int64_t>(v);
}

std::string VariantText(const Variant& v) {
  // The prefix names the variant's type, so a value of the wrong type fails a comparison even when
  // its digits are right: a smallint -7 must give i16:-7 and not i32:-7. A type with no case here
  // comes out as kind: and its number, which matches no expected text.
  const TVarType t = v.VarType();
  if (t == varNull) return "NULL";
  if (t == varByte) return "u8:" + std::to_string(v.AsInteger());
  if (t == varSmallint) return "i16:" + std::to_string(v.AsInteger());
  if (t == varInteger) return "i32:" + std::to_string(v.AsInteger());
  if (t == varInt64) return "i64:" + std::to_string(v.AsInt64());
  if (t == varBoolean) return std::string("bool:") + (v.AsBoolean() ? "1" : "0");
  if (t == varSingle || t == varDouble) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s:%.10g", t == varSingle ? "f32" : "f64", v.AsDouble());
    return buf;
  }
  if (t == varCurrency) return "cur:" + MoneyText(v.AsCurrency());
  if (t == varDecimal) return "bcd:" + BcdToStr(v.AsBcd());
  if (t == varDate) return "date:" + StampText(DateTimeToSQLTimeStamp(v.AsDateTime()));
  if (VarIsSQLTimeStamp(v)) return "ts:" + StampText(VarToSQLTimeStamp(v));
  if (t == varString) return "str:" + v.AsString();
  if (t == varOleStr || t == varUString) return "wstr:" + v.AsString();
  if (VarIsArrayOfBytes(v)) return "bytes:" + Hex(v.Bytes().data(), v.Bytes().size());
  return "kind:" + std::to_string(t);
}

// A cell in a comparable form, through the library's own conversions.
std::string CellText(TTDS7CommandContext& C, const TTDSFieldInfo& F, const TTDSCellValue& Cell) {
  // Handled ahead of the NULL test because a variant cell carries its own type inside the value. A
  // NULL one goes through ReadVariantValue() too and comes out of VariantText() as NULL.
  if (F.TdsFieldType == SSVARIANTTYPE) {
    Variant v;
    C.ReadVariantValue(v, Cell);
    return VariantText(v);
  }
  if (Cell.IsNull) return "NULL";
  const uint8_t* p = Cell.Bytes().data();
  const int32_t n = static_cast<int32_t>(Cell.Bytes().size());
  switch (F.TdsFieldType) {
    case INT1TYPE:
      // TINYINT is unsigned. Signed() would turn the fixture's 200, byte C8, into -56.
      return std::to_string(p[0]);
    case INT2TYPE:
    case INT4TYPE:
    case INT8TYPE:
      return std::to_string(Signed(Cell.Bytes()));
    case BITTYPE:
      return p[0] ? "1" : "0";
    case FLT4TYPE:
    case FLT8TYPE: {
      double d;
      // The cell's length, not the type, picks the width. A float widens to double without loss,
      // and memcpy avoids reading the buffer through a pointer that may not be aligned.
      if (n == 4) {
        float f;
        std::memcpy(&f, p, 4);
        d = f;
      } else {
        std::memcpy(&d, p, 8);
      }
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.10g", d);
      return buf;
    }
    case DECIMALNTYPE:
    case NUMERICNTYPE: {
      // The cell holds only a sign and a magnitude. Precision and scale come from the column, so a
      // cell can't be turned into text without its TTDSFieldInfo.
      TBcd b;
      NumericValueToBcd(F.Precision, F.Scale, p, n, b);
      return BcdToStr(b);
    }
    case MONEYTYPE:
    case MONEY4TYPE:
      return MoneyText(MoneyToInt64(p, n));
    case DATENTYPE:
    case TIMENTYPE:
    case DATETIME2NTYPE:
    case DATETIMETYPE:
    case DATETIM4TYPE: {
      // All five types decode into one timestamp form. The half a type lacks gets a fixed value:
      // c_time shows the day 1899-12-30 and c_date shows midnight.
      TSQLTimeStamp t;
      ReadDateTimeNValue(F.TdsFieldType, F.Scale, p, n, t);
      return StampText(t);
    }
    case DATETIMEOFFSETNTYPE: {
      // The timestamp form has no place for the zone, so the offset in minutes is added after it.
      // The -30 of c_dto_neg checks that the sign survives when the offset has no whole hour to
      // carry it.
      TSQLTimeStampOffset o;
      ReadDateTimeOffsetValue(F.Scale, p, n, o);
      return StampText(TSQLTimeStamp{o.Year, o.Month, o.Day, o.Hour, o.Minute, o.Second, o.Fractions}) + " " +
             std::to_string(TimeZoneOffsetMinutes(o));
    }
    case GUIDTYPE:
      return TDSGuidToStr(p, false);
    default:
      break;
  }
  if (F.TypeDetails->IsAnsiText || F.TypeDetails->IsWideText) {
    // Goes through ValueToVariant() with the column, since the bytes of a non-Unicode column mean
    // nothing without its collation: c_varchar_1251 must come out as Cyrillic while c_varchar
    // holds Western text.
    Variant v;
    C.ValueToVariant(v, F, p, n);
    return v.AsString();
  }
  // What is left is compared as raw bytes in lower-case hex: binary, image, row version and UDT
  // columns.
  return Hex(p, Cell.Bytes().size());
}

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// One expected column. Row1 is in the form CellText() produces. Both the dump test and the live
// test compare by position, so the order of the list must follow the column order of the server's
// fixture.
struct FixtureColumn {
  const char* Name;
  uint8_t Type;  // TdsFieldType after the metadata is read
  std::string Row1;
};

std::vector<FixtureColumn> FixtureColumns() {
  // 40 rounds of the values 0 to 255 give 10240 bytes for c_varbinary_max, the same length the PLP
  // test expects. Every byte value occurs, and a lost or doubled piece shifts the pattern.
  Bytes seq;
  for (int r = 0; r < 40; ++r)
    for (int i = 0; i < 256; ++i) seq.push_back(static_cast<uint8_t>(i));
  // MAX columns carry the same type as their short forms, so Type alone doesn't tell them apart.
  // Among the variants the date and time types all give date:, except v_dto, which gives ts: and
  // keeps its microseconds.
  return {
      {"id", INT4TYPE, "1"},
      {"c_bit", BITTYPE, "1"},
      {"c_tinyint", INT1TYPE, "200"},
      {"c_smallint", INT2TYPE, "-32768"},
      {"c_int", INT4TYPE, "-2147483648"},
      {"c_bigint", INT8TYPE, "9223372036854775807"},
      {"c_real", FLT4TYPE, "1.5"},
      {"c_float", FLT8TYPE, "-1234.5678"},
      {"c_decimal", DECIMALNTYPE, "1234567890123456789012345678.0123456789"},
      {"c_numeric", NUMERICNTYPE, "-12345678.90"},
      {"c_money", MONEYTYPE, "-922337203685477.5808"},
      {"c_smallmoney", MONEY4TYPE, "214748.3647"},
      {"c_datetime", DATETIMETYPE, "2024-02-29 13:45:30.500000"},
      {"c_smalldatetime", DATETIM4TYPE, "2079-06-06 23:59:00.000000"},
      {"c_date", DATENTYPE, "1999-12-31 00:00:00.000000"},
      {"c_time", TIMENTYPE, "1899-12-30 12:34:56.123456"},
      {"c_datetime2", DATETIME2NTYPE, "2024-02-29 13:45:30.123456"},
      {"c_dto", DATETIMEOFFSETNTYPE, "2024-02-29 17:15:30.123456 -210"},
      {"c_dto_neg", DATETIMEOFFSETNTYPE, "2000-01-01 00:40:00.000000 -30"},
      {"c_char", BIGCHARTYPE, "abc       "},
      {"c_varchar", BIGVARCHRTYPE, "Grüße €"},
      {"c_varchar_1251", BIGVARCHRTYPE, "Привет"},
      {"c_nchar", NCHARTYPE, "ab   "},
      {"c_nvarchar", NVARCHARTYPE, "Ωmega ≈ 𝄞"},
      {"c_binary", BIGBINARYTYPE, "01020304"},
      {"c_varbinary", BIGVARBINTYPE, "deadbeef"},
      {"c_varchar_max", BIGVARCHRTYPE, std::string(10000, 'x')},
      {"c_nvarchar_max", NVARCHARTYPE, Repeat("ü", 3000)},
      {"c_varbinary_max", BIGVARBINTYPE, Hex(seq.data(), seq.size())},
      {"c_text", TEXTTYPE, "text value"},
      {"c_ntext", NTEXTTYPE, "ntext värde"},
      {"c_image", IMAGETYPE, "89504e4700ff"},
      {"c_guid", GUIDTYPE, "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      {"c_xml", XMLTYPE, "<a b=\"1\">x</a>"},
      {"c_udt", UDTTYPE, "58"},
      {"c_rowversion", BIGBINARYTYPE, "00000000000007d1"},
      {"v_int", SSVARIANTTYPE, "i32:42"},
      {"v_tinyint", SSVARIANTTYPE, "u8:7"},
      {"v_smallint", SSVARIANTTYPE, "i16:-7"},
      {"v_bigint", SSVARIANTTYPE, "i64:-9000000000"},
      {"v_bit", SSVARIANTTYPE, "bool:1"},
      {"v_real", SSVARIANTTYPE, "f32:0.25"},
      {"v_float", SSVARIANTTYPE, "f64:3.5"},
      {"v_money", SSVARIANTTYPE, "cur:12.3456"},
      {"v_smallmoney", SSVARIANTTYPE, "cur:-1.5000"},
      {"v_decimal", SSVARIANTTYPE, "bcd:1234.567"},
      {"v_numeric", SSVARIANTTYPE, "bcd:-99999"},
      {"v_datetime", SSVARIANTTYPE, "date:2001-02-03 04:05:06.000000"},
      {"v_smalldatetime", SSVARIANTTYPE, "date:2001-02-03 04:05:00.000000"},
      {"v_date", SSVARIANTTYPE, "date:2001-02-03 00:00:00.000000"},
      {"v_time", SSVARIANTTYPE, "date:1899-12-30 04:05:06.789000"},
      {"v_datetime2", SSVARIANTTYPE, "date:2001-02-03 04:05:06.123000"},
      {"v_dto", SSVARIANTTYPE, "ts:2001-02-03 04:05:06.123456"},
      {"v_guid", SSVARIANTTYPE, "str:{00112233-4455-6677-8899-AABBCCDDEEFF}"},
      {"v_varchar", SSVARIANTTYPE, "str:café"},
      {"v_varchar_1251", SSVARIANTTYPE, "str:Мир"},
      {"v_nvarchar", SSVARIANTTYPE, "wstr:Ωmega"},
      {"v_char", SSVARIANTTYPE, "str:ab  "},
      {"v_nchar", SSVARIANTTYPE, "wstr:xy "},
      {"v_varbinary", SSVARIANTTYPE, "bytes:010203"},
      {"v_binary", SSVARIANTTYPE, "bytes:abcd"},
  };
}

TEST(FixtureDecodeTest, EveryColumnDecodesToItsValue) {
  auto s = FromDump("fixture");
  ASSERT_TRUE(s) << "test server dump failed";
  const std::vector<ResultSet> sets = ReadAll(*s);
  ASSERT_EQ(sets.size(), 1u);
  const ResultSet& rs = sets[0];
  ASSERT_EQ(rs.Rows.size(), 2u);
  const std::vector<FixtureColumn> cols = FixtureColumns();
  ASSERT_EQ(s->Ctx->FieldInfos.size(), cols.size());
  // The first row comes in the plain form and the second with a NULL bitmap, so both row layouts
  // are read against the same metadata.
  EXPECT_EQ(rs.RowTokens[0], TDS_TOKEN_ROW);
  EXPECT_EQ(rs.RowTokens[1], TDS_TOKEN_NBCROW);
  for (size_t i = 0; i < cols.size(); ++i) {
    const TTDSFieldInfo& f = s->Ctx->FieldInfos[i];
    SCOPED_TRACE(cols[i].Name);
    EXPECT_EQ(f.Name, cols[i].Name);
    EXPECT_EQ(f.TdsFieldType, cols[i].Type);
    EXPECT_EQ(CellText(*s->Ctx, f, rs.Rows[0][i]), cols[i].Row1);
    // Row 2: NULL everywhere (through the NBCROW bitmap) but id and the
    // rowversion.
    const std::string row2 = i == 0 ? "2" : cols[i].Name == std::string("c_rowversion") ? "00000000000007d2" : "NULL";
    EXPECT_EQ(CellText(*s->Ctx, f, rs.Rows[1][i]), row2);
  }
  // Found by name and asserted together before use, so a missing column stops the test instead of
  // dereferencing a null pointer. The pointers stay good because nothing more is read from the
  // reply, which could replace FieldInfos.
  const TTDSFieldInfo* byName[4] = {};
  for (const TTDSFieldInfo& f : s->Ctx->FieldInfos) {
    if (f.Name == "c_rowversion") byName[0] = &f;
    if (f.Name == "c_udt") byName[1] = &f;
    if (f.Name == "c_text") byName[2] = &f;
    if (f.Name == "c_varchar_1251") byName[3] = &f;
  }
  ASSERT_TRUE(byName[0] && byName[1] && byName[2] && byName[3]);
  EXPECT_TRUE(byName[0]->IsTimestamp);
  EXPECT_EQ(byName[1]->UDTInfo.TypeName, "hierarchyid");
  EXPECT_FALSE(byName[2]->TableName.empty());
  EXPECT_EQ(byName[3]->Collation.LCID(), 0x0419u);
  EXPECT_EQ(s->Ctx->RowsAffected, 2);
  EXPECT_TRUE(s->Ctx->HasResultSet);
}

TEST(FixtureDecodeTest, PlpValuesArriveInChunksAndUnknownLength) {
  auto s = FromDump("plp");
  ASSERT_TRUE(s);
  const std::vector<ResultSet> sets = ReadAll(*s);
  ASSERT_EQ(sets.size(), 1u);
  const TTDSCellValues& row = sets[0].Rows.at(0);
  ASSERT_EQ(row.size(), 4u);
  // Every cell of the row must be marked as PLP, whether its total length was declared or sent as
  // unknown.
  for (const TTDSCellValue& c : row) EXPECT_TRUE(c.IsPLP);
  // Sizes are those of the joined value in bytes, without the chunk lengths. NVARCHAR takes two
  // bytes a unit, so 3000 units give 6000.
  EXPECT_EQ(row[0].Bytes().size(), 10000u);
  EXPECT_EQ(row[1].Bytes().size(), 6000u);  // 3000 UTF-16 units
  EXPECT_EQ(row[2].Bytes().size(), 10240u);
  EXPECT_TRUE(sets[0].Rows.at(1)[0].IsNull);
}

// Below TDS 7.2 the MAX columns arrive as TEXT/NTEXT/IMAGE and the counts
// and user types are narrower; the same values come through.
TEST(FixtureDecodeTest, OlderProtocolVersionReadsTheSameValues) {
  auto s = FromDump("fixture", "7.1", TDS_VERSION_71);
  ASSERT_TRUE(s);
  const std::vector<ResultSet> sets = ReadAll(*s);
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_EQ(sets[0].Rows.size(), 2u);
  // Columns are looked up by name, so the checks below don't depend on their positions in the
  // fixture.
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < s->Ctx->FieldInfos.size(); ++i) at[s->Ctx->FieldInfos[i].Name] = i;
  const TTDSFieldInfo& vmax = s->Ctx->FieldInfos.at(at.at("c_varchar_max"));
  // The column's type differs from the 7.4 reply, where it is BIGVARCHRTYPE, but the value checked
  // next is the same 10000 characters.
  EXPECT_EQ(vmax.TdsFieldType, TEXTTYPE);
  EXPECT_EQ(CellText(*s->Ctx, vmax, sets[0].Rows[0][at["c_varchar_max"]]), std::string(10000, 'x'));
  EXPECT_EQ(CellText(*s->Ctx, s->Ctx->FieldInfos[at["c_int"]], sets[0].Rows[0][at["c_int"]]), "-2147483648");
  EXPECT_EQ(CellText(*s->Ctx, s->Ctx->FieldInfos[at["c_varchar"]], sets[0].Rows[0][at["c_varchar"]]), "Grüße €");
  EXPECT_EQ(s->Ctx->RowsAffected, 2);
}

TEST(ResultSetsTest, MultiResultBatchGivesEachSetInOrder) {
  auto s = FromDump("multi-result");
  ASSERT_TRUE(s);
  const std::vector<ResultSet> sets = ReadAll(*s);
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].Columns, std::vector<std::string>{"a"});
  EXPECT_EQ(sets[1].Columns, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(sets[2].Columns, std::vector<std::string>{"d"});
  // Each set must hold its own single row. Rows joined under one set, or a row lost at a boundary,
  // would show here even with the right column names.
  for (const ResultSet& r : sets) EXPECT_EQ(r.Rows.size(), 1u);
  EXPECT_EQ(s->Ev.ErrorBatches.size(), 0u);
}

TEST(ServerMessagesTest, MixedMessagesFromTheServer) {
  auto s = FromDump("info-error-mixed");
  ASSERT_TRUE(s);
  ReadAll(*s);
  // PRINT and low-severity messages arrive one by one as infos, in the order sent. The failure,
  // number 208 of class 16, comes separately in an error batch.
  ASSERT_EQ(s->Ev.Infos.size(), 2u);
  EXPECT_EQ(s->Ev.Infos[0].Message, "hello");
  EXPECT_EQ(s->Ev.Infos[1].Message, "careful");
  EXPECT_EQ(s->Ev.Infos[1].Class, 10);
  ASSERT_EQ(s->Ev.ErrorBatches.size(), 1u);
  ASSERT_EQ(s->Ev.ErrorBatches[0].size(), 1u);
  EXPECT_EQ(s->Ev.ErrorBatches[0][0].Number, 208);
  EXPECT_EQ(s->Ev.ErrorBatches[0][0].Class, 16);
  EXPECT_EQ(s->Ev.ErrorBatches[0][0].LineNumber, 1);
}

TEST(ServerMessagesTest, InfoAtOnceErrorsTogetherAtTheEnd) {
  auto s = Replying(Cat({Message(TDS_TOKEN_ERROR, 1, 11, "first"), Message(TDS_TOKEN_INFO, 2, 10, "note"),
                         Message(TDS_TOKEN_INFO, 3, 16, "second"), Done(TDS_TOKEN_DONE, 2, 0, 0)}));
  // The body mixes the two token kinds with their classes: "second" is sent as an INFO token but
  // with class 16. It must still land in the error batch after "first", so for an INFO token the
  // class decides, not the token.
  s->Request();
  s->Ctx->ReadResponseStart();
  ASSERT_EQ(s->Ev.Infos.size(), 1u);
  EXPECT_EQ(s->Ev.Infos[0].Message, "note");
  EXPECT_EQ(s->Ev.ErrorBatchesAtInfo, 0u);  // the info came before any error was reported
  ASSERT_EQ(s->Ev.ErrorBatches.size(), 1u);
  ASSERT_EQ(s->Ev.ErrorBatches[0].size(), 2u);
  EXPECT_EQ(s->Ev.ErrorBatches[0][0].Message, "first");
  EXPECT_EQ(s->Ev.ErrorBatches[0][1].Message, "second");
  EXPECT_EQ(s->Ev.ErrorBatches[0][1].ServerName, "srv");
  EXPECT_EQ(s->Ev.ErrorBatches[0][1].ProcName, "proc");
}

struct LineCase {
  const char* Name;
  uint32_t Version;
  uint8_t LastPacket;
  bool WideField;  // the server's field is 4 bytes
  // The wide field holds 0x00010005 so that the width shows in the result: read as 4 bytes it is
  // 65541, read as 2 bytes it is 5. A small number such as 5 would give the same answer both ways.
  int32_t Expected;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.Name; }

class LineNumberTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineNumberTest, WidthFollowsVersionAndLoginReply) {
  const LineCase& c = GetParam();
  // The message is written by hand rather than with Message(), whose line number is always 4 bytes
  // wide and which gives the server and procedure names that are left empty here.
  W body;
  body.u32(5).u8(1).u8(10).usvar("m").bvar("").bvar("");
  if (c.WideField)
    body.u32(0x00010005);
  else
    body.u16(5);
  auto s = Replying(Cat({W().token(TDS_TOKEN_INFO, body.B).B, Done(TDS_TOKEN_DONE, 0, 0, 0)}), c.Version);
  s->Request();
  // Set after the request and before any reading, as the reader looks at it to choose the width.
  // This gives the login and SSPI rules without a real login. In those cases two of the field's
  // four bytes stay unread and are passed by the token's length.
  s->Ctx->LastPacketType = c.LastPacket;
  s->Ctx->ReadResponseStart();
  ASSERT_EQ(s->Ev.Infos.size(), 1u);
  EXPECT_EQ(s->Ev.Infos[0].LineNumber, c.Expected);
  EXPECT_TRUE(s->Drained());  // the token length kept the stream in step
}

INSTANTIATE_TEST_SUITE_P(Cases, LineNumberTest,
                         ::testing::Values(LineCase{"Tds74", TDS_VERSION_74, TDS_PKT_SQLBATCH, true, 0x00010005},
                                           LineCase{"LoginReply", TDS_VERSION_74, TDS_PKT_LOGIN7, true, 5},
                                           LineCase{"SspiReply", TDS_VERSION_74, TDS_PKT_SSPI, true, 5}),
                         [](const auto& i) { return std::string(i.param.Name); });

TEST(LineNumberTest, TwoBytesBeforeTds72) {
  W body;
  body.u32(5).u8(1).u8(10).usvar("m").bvar("").bvar("").u16(9);
  // The DONE is spelled out because its count is 4 bytes at 7.1. With Done() four more bytes would
  // be left in the stream and the Drained() check would fail.
  auto s = Replying(Cat({W().token(TDS_TOKEN_INFO, body.B).B, W().u8(TDS_TOKEN_DONE).u16(0).u16(0).u32(0).B}),
                    TDS_VERSION_71);
  s->Request();
  s->Ctx->ReadResponseStart();
  ASSERT_EQ(s->Ev.Infos.size(), 1u);
  EXPECT_EQ(s->Ev.Infos[0].LineNumber, 9);
  EXPECT_TRUE(s->Drained());
}

// ---------------------------------------------------------------------------
// DONE rules

struct DoneCase {
  const char* Name;
  Bytes Body;
  // With 0 each valid count replaces the one before; with a positive number they are added up.
  // Three DONEINPROC counts of 2 give 6 when this is 3, while counts of 2, 3 and 4 give 4 when it
  // is 0.
  int32_t BatchIters;
  int64_t Rows;          // RowsAffected at the end
  int ReadStepsToEnd;    // ProcessNextToken calls after ReadResponseStart until drained (rows read by ReadRow)
};

void PrintTo(const DoneCase& c, std::ostream* os) { *os << c.Name; }

class DoneRulesTest : public ::testing::TestWithParam<DoneCase> {};

TEST_P(DoneRulesTest, CountsAndStops) {
  const DoneCase& c = GetParam();
  auto s = Replying(c.Body);
  s->Ctx->BatchIters = c.BatchIters;
  s->Request();
  s->Ctx->ReadResponseStart();
  int steps = 0;
  // The limit of 50 keeps a reader that makes no progress from hanging the test; the Drained()
  // check after the loop then reports it.
  for (int guard = 0; guard < 50 && !s->Drained(); ++guard) {
    TTDSCellValues cells(s->Ctx->FieldInfos.size());
    // A row that is read is not counted as a step. When no row is current ReadRow() returns false,
    // and only then is ProcessNextToken() called and counted. In DoneMoreThenMetadataStops the
    // first ReadRow() ends before the second metadata, one step leads to its row, and the next
    // ReadRow() drains the reply, so the count is 1.
    if (s->Ctx->ReadRow(cells, false)) continue;
    s->Ctx->ProcessNextToken();
    ++steps;
  }
  EXPECT_TRUE(s->Drained());
  EXPECT_EQ(s->Ctx->RowsAffected, c.Rows);
  EXPECT_EQ(steps, c.ReadStepsToEnd);
}

// The expected counts follow from the last DONE whose count is taken. In
// DoneInProcBeforeMetadataStops the DONEPROC has the count bit and brings 0, so the two earlier
// counts of 1 are replaced. In DoneInProcBeforeStatusGoesOn its status is 0, without that bit, so
// the 2 stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, DoneRulesTest,
    ::testing::Values(
        // A SELECT's count is taken only when rows were read.
        DoneCase{"SelectCountAfterRows",
                 Cat({IntColumns(1), IntRow({1}), IntRow({2}), Done(TDS_TOKEN_DONE, 0x10, 0xC1, 2)}), 0, 2, 0},
        DoneCase{"SelectWithoutRowsKeepsCount",
                 Cat({Done(TDS_TOKEN_DONE, 0x11, CmdUpdate, 7), IntColumns(1), Done(TDS_TOKEN_DONE, 0x10, 0xC1, 5)}),
                 0, 7, 0},
        DoneCase{"UpdateCountAlways", Cat({Done(TDS_TOKEN_DONE, 0x10, CmdUpdate, 3)}), 0, 3, 0},
        // DONE_MORE followed by ENVCHANGE or another DONE does not stop.
        DoneCase{"DoneMoreThenEnvChange",
                 Cat({IntColumns(1), IntRow({1}), Done(TDS_TOKEN_DONE, 0x11, 0xC1, 1), EnvChangeDatabase(),
                      Done(TDS_TOKEN_DONE, 0x10, CmdUpdate, 4)}),
                 0, 4, 0},
        DoneCase{"DoneMoreThenMetadataStops",
                 Cat({IntColumns(1), IntRow({1}), Done(TDS_TOKEN_DONE, 0x11, 0xC1, 1), IntColumns(1), IntRow({2}),
                      Done(TDS_TOKEN_DONE, 0x10, 0xC1, 1)}),
                 0, 1, 1},
        // DONEINPROC stops only before COLMETADATA once a result is described.
        DoneCase{"DoneInProcBeforeMetadataStops",
                 Cat({IntColumns(1), IntRow({1}), Done(TDS_TOKEN_DONEINPROC, 0x11, 0xC1, 1), IntColumns(1),
                      IntRow({2}), Done(TDS_TOKEN_DONEINPROC, 0x11, 0xC1, 1), W().u8(TDS_TOKEN_RETURNSTATUS).u32(0).B,
                      Done(TDS_TOKEN_DONEPROC, 0x10, 0xE0, 0)}),
                 0, 0, 1},
        DoneCase{"DoneInProcBeforeStatusGoesOn",
                 Cat({Done(TDS_TOKEN_DONEINPROC, 0x11, CmdUpdate, 2), W().u8(TDS_TOKEN_RETURNSTATUS).u32(0).B,
                      Done(TDS_TOKEN_DONEPROC, 0x00, 0xE0, 0)}),
                 0, 2, 0},
        // Batch iterations add the counts up.
        DoneCase{"CountsAddUpOverIterations",
                 Cat({Done(TDS_TOKEN_DONEINPROC, 0x11, CmdUpdate, 2), Done(TDS_TOKEN_DONEINPROC, 0x11, CmdUpdate, 2),
                      Done(TDS_TOKEN_DONEINPROC, 0x10, CmdUpdate, 2)}),
                 3, 6, 0},
        DoneCase{"CountsReplaceWithoutIterations",
                 Cat({Done(TDS_TOKEN_DONEINPROC, 0x11, CmdUpdate, 2), Done(TDS_TOKEN_DONEINPROC, 0x11, CmdUpdate, 3),
                      Done(TDS_TOKEN_DONEINPROC, 0x10, CmdUpdate, 4)}),
                 0, 4, 0}),
    [](const auto& i) { return std::string(i.param.Name); });

TEST(DoneRulesTest, SkipAllTokensPassesRowsAndFinishedResultSets) {
  auto s = Replying(Cat({IntColumns(1), IntRow({1}), IntRow({2}), Done(TDS_TOKEN_DONE, 0x11, 0xC1, 2), IntColumns(2),
                         IntRow({3, 4}), Done(TDS_TOKEN_DONE, 0x11, 0xC1, 1), Done(TDS_TOKEN_DONE, 0x10, CmdUpdate, 8)}));
  s->Request();
  s->Ctx->ReadResponseStart();
  // Skipping starts with a row token read and its cells still waiting, so SkipAllTokens() has to
  // pass that row's data before it can look for the next token.
  ASSERT_TRUE(s->Ctx->RowCurrent);
  s->Ctx->SkipAllTokens();
  EXPECT_TRUE(s->Drained());
  // The last DONE wins with 8. The two columns below show that the second metadata was read and
  // applied though its rows were dropped: row bytes can't be passed without knowing the column
  // types.
  EXPECT_EQ(s->Ctx->RowsAffected, 8);
  EXPECT_EQ(s->Ctx->FieldInfos.size(), 2u);
}

TEST(DoneRulesTest, DoneMoreThenEnvChangeReadsThroughInOneStep) {
  auto s = Replying(Cat({IntColumns(1), IntRow({1}), Done(TDS_TOKEN_DONE, 0x11, 0xC1, 1), EnvChangeDatabase(),
                         Done(TDS_TOKEN_DONE, 0x10, CmdUpdate, 4)}));
  s->Request();
  s->Ctx->ReadResponseStart();
  ASSERT_TRUE(s->Ctx->RowCurrent);
  TTDSCellValues cells(1);
  ASSERT_TRUE(s->Ctx->ReadRow(cells, false));
  // The row's token loop went past the DONE, the ENVCHANGE and the last DONE.
  EXPECT_TRUE(s->Drained());
  EXPECT_EQ(s->Ctx->RowsAffected, 4);
  // The cells still hold the row's own value although the same call went on through four tokens'
  // worth of state, or to the end of the reply.
  EXPECT_EQ(Signed(cells[0].Bytes()), 1);
}

// Before LOGINACK (a failed login) the count width is not known: 4 bytes,
// and 4 more only when the reply goes on. The rule holds only for the reply
// to LOGIN7.
struct LoginDoneCase {
  const char* Name;
  Bytes Body;
  int64_t Rows;
};

void PrintTo(const LoginDoneCase& c, std::ostream* os) { *os << c.Name; }

class LoginReplyDoneTest : public ::testing::TestWithParam<LoginDoneCase> {};

TEST_P(LoginReplyDoneTest, CountWidthByWhatFollows) {
  const LoginDoneCase& c = GetParam();
  auto s = Replying(c.Body);
  s->Request();
  // Set after the request, so the reader applies the login rule to this reply although no login
  // took place.
  s->Ctx->LastPacketType = TDS_PKT_LOGIN7;
  s->Ctx->BeginReadResponse();
  s->Ctx->SkipAllTokens();
  EXPECT_TRUE(s->Drained());
  EXPECT_EQ(s->Ctx->RowsAffected, c.Rows);
}

// 0x12 marks an error with a valid count, 0x13 adds that more follows. 0x100000003 tells the
// widths apart: its low half is 3, so a 4-byte read would give 3 and leave 4 bytes over. In the
// last case the upper half of the 5 has to be read, or its zeros would be taken for the next
// token.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginReplyDoneTest,
    ::testing::Values(LoginDoneCase{"FourByteCountAtEnd", W().u8(TDS_TOKEN_DONE).u16(0x12).u16(0).u32(3).B, 3},
                      LoginDoneCase{"EightByteCountAtEnd", W().u8(TDS_TOKEN_DONE).u16(0x12).u16(0).u64(0x100000003ull).B,
                                    0x100000003ll},
                      LoginDoneCase{"EightByteCountThenMore",
                                    Cat({Done(TDS_TOKEN_DONE, 0x13, 0, 5), Done(TDS_TOKEN_DONE, 0x12, 0, 6)}), 6}),
    [](const auto& i) { return std::string(i.param.Name); });

TEST(LoginReplyDoneTest, OtherRepliesUseTheVersionWidth) {
  // At 7.4 outside the login reply a DONE count is always 8 bytes.
  auto s = Replying(Cat({Done(TDS_TOKEN_DONE, 0x11, CmdUpdate, 5), Done(TDS_TOKEN_DONE, 0x10, CmdUpdate, 6)}));
  s->Request();
  s->Ctx->ReadResponseStart();
  // Also checks the width: after a 4-byte read of the first count, its zero upper half would stand
  // where the next token is expected.
  EXPECT_TRUE(s->Drained());
  EXPECT_EQ(s->Ctx->RowsAffected, 6);
}

TEST(ColMetaDataTest, NoMetadataMarkerChangesNothing) {
  // A column count of 0xFFFF says that no metadata is sent. The two columns described before must
  // stay in force, since the row that follows can be read only with them.
  auto s = Replying(Cat({IntColumns(2), W().u8(TDS_TOKEN_COLMETADATA).u16(0xFFFF).B, IntRow({1, 2}),
                         Done(TDS_TOKEN_DONE, 0x10, 0xC1, 1)}));
  s->Request();
  s->Ctx->ReadResponseStart();
  ASSERT_TRUE(s->Ctx->RowCurrent);
  EXPECT_EQ(s->Ctx->FieldInfos.size(), 2u);
  EXPECT_TRUE(s->Ctx->HasResultSet);
}

// NBCROW: bit i of the bitmap (LSB first) marks column i NULL.
struct BitmapCase {
  // NullColumns repeats in plain numbers what Bitmap says in bits. The two must agree, because the
  // test writes a value for every column that isn't listed here.
  int Columns;
  Bytes Bitmap;
  std::vector<int> NullColumns;
};

void PrintTo(const BitmapCase& c, std::ostream* os) { *os << c.Columns << " columns"; }

class NbcRowTest : public ::testing::TestWithParam<BitmapCase> {};

TEST_P(NbcRowTest, BitmapSelectsNullColumns) {
  const BitmapCase& c = GetParam();
  W row;
  // After the token comes one bit per column, rounded up to whole bytes, then the values of the
  // non-NULL columns only. A NULL column takes no bytes at all, not even a length.
  row.u8(TDS_TOKEN_NBCROW).raw(c.Bitmap);
  std::vector<bool> isNull(static_cast<size_t>(c.Columns), false);
  for (int n : c.NullColumns) isNull[static_cast<size_t>(n)] = true;
  for (int i = 0; i < c.Columns; ++i)
    if (!isNull[static_cast<size_t>(i)]) row.u8(4).u32(static_cast<uint32_t>(100 + i));
  auto s = Replying(Cat({IntColumns(c.Columns), row.B, Done(TDS_TOKEN_DONE, 0x10, 0xC1, 1)}));
  s->Request();
  const std::vector<ResultSet> sets = ReadAll(*s);
  ASSERT_EQ(sets.size(), 1u);
  const TTDSCellValues& cells = sets[0].Rows.at(0);
  for (int i = 0; i < c.Columns; ++i) {
    EXPECT_EQ(cells[static_cast<size_t>(i)].IsNull, isNull[static_cast<size_t>(i)]) << i;
    if (!isNull[static_cast<size_t>(i)]) {
      // Each value is 100 plus its column index, so a value given to the wrong column is seen at
      // once.
      EXPECT_EQ(Signed(cells[static_cast<size_t>(i)].Bytes()), 100 + i);
    }
  }
  EXPECT_EQ(s->Ctx->RowsAffected, 1);
}

// 0x81 has bits 0 and 7 set, so columns 0 and 7 are NULL. Nine columns need a second byte, whose
// lowest bit is column 8. 0x06 is bits 1 and 2.
INSTANTIATE_TEST_SUITE_P(Cases, NbcRowTest,
                         ::testing::Values(BitmapCase{8, {0x81}, {0, 7}}, BitmapCase{9, {0x01, 0x01}, {0, 8}},
                                           BitmapCase{9, {0x00, 0x00}, {}}, BitmapCase{3, {0x06}, {1, 2}}));

// One cell list serves every row, the way a record set reads them: a cell
// keeps its buffer from row to row, so a short, empty or NULL value after a
// long one must hold its own bytes only. The long ones cross packet and
// stream-block boundaries, in one piece (varbinary) and in PLP chunks.
TEST(RowCellsTest, ReusedCellsHoldEachRowsOwnBytes) {
  struct RowCase {
    int VarLen;  // -1: NULL
    std::vector<int> Chunks;  // PLP chunk sizes; empty with PlpNull: NULL
    bool PlpNull;
  };
  // Long values are followed by short, empty and NULL ones, and then by long ones again, so both
  // shrinking and growing of a reused cell are covered. An empty chunk list without PlpNull means
  // an empty value, not NULL.
  const std::vector<RowCase> rows = {
      {8000, {70000, 5000}, false}, {3, {2}, false}, {0, {}, false},
      {-1, {}, true},               {7999, {1, 65536, 1}, false}, {1, {}, false},
  };
  W meta;
  meta.u8(TDS_TOKEN_COLMETADATA).u16(2);
  meta.u32(0).u16(1).u8(BIGVARBINTYPE).u16(8000).bvar("v");
  // A declared size of 0xFFFF makes the column a MAX one, whose values come in PLP form. The
  // column before it has a real limit of 8000 and sends each value in one piece.
  meta.u32(0).u16(1).u8(BIGVARBINTYPE).u16(0xFFFF).bvar("p");
  W body;
  body.raw(meta.B);
  std::vector<std::pair<Bytes, Bytes>> expected;
  for (size_t r = 0; r < rows.size(); ++r) {
    const RowCase& c = rows[r];
    body.u8(TDS_TOKEN_ROW);
    Bytes v;
    // The pattern starts at another byte in each row, so bytes left over from the row before don't
    // match.
    for (int i = 0; i < c.VarLen; ++i) v.push_back(static_cast<uint8_t>(r * 31 + i));
    // For this type a length of 0xFFFF is NULL and a length of 0 is an empty value; the two must
    // not be confused.
    if (c.VarLen < 0)
      body.u16(0xFFFF);
    else
      body.u16(static_cast<uint16_t>(v.size())).raw(v);
    Bytes p;
    if (c.PlpNull) {
      // All 64 bits set is the PLP NULL, and no chunks or end mark follow it. One less, used in
      // other tests here, says that the total length is unknown.
      body.u64(~uint64_t{0});
    } else {
      size_t total = 0;
      for (int n : c.Chunks) total += static_cast<size_t>(n);
      body.u64(total);
      for (int n : c.Chunks) {
        Bytes chunk;
        for (int i = 0; i < n; ++i) chunk.push_back(static_cast<uint8_t>(r * 17 + p.size() + i));
        body.u32(static_cast<uint32_t>(n)).raw(chunk);
        // Appended only after the chunk is filled, so p.size() above is the chunk's offset in the
        // value. The pattern thus runs on over chunk borders, and chunks lost or joined in the
        // wrong order show.
        p.insert(p.end(), chunk.begin(), chunk.end());
      }
      // A chunk of length 0 ends the value. An empty value is therefore a total of 0 and this mark
      // alone.
      body.u32(0);
    }
    expected.emplace_back(v, p);
  }
  body.raw(Done(TDS_TOKEN_DONE, 0x10, 0xC1, rows.size()));
  auto s = Replying(body.B);
  s->Request();
  TTDS7CommandContext& c = *s->Ctx;
  c.ReadResponseStart();
  // Declared outside the loop on purpose: its cells and their buffers are carried from each row to
  // the next.
  TTDSCellValues cells(2);
  for (size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(r);
    ASSERT_TRUE(c.ReadRow(cells, false));
    EXPECT_EQ(cells[0].IsNull, rows[r].VarLen < 0);
    // For a NULL row the expected bytes are empty too, so this check can't tell NULL from an empty
    // value; the IsNull check before it does.
    EXPECT_EQ(cells[0].CopyBytes(), expected[r].first);
    EXPECT_EQ(cells[1].IsNull, rows[r].PlpNull);
    EXPECT_TRUE(cells[1].IsPLP);
    EXPECT_EQ(cells[1].CopyBytes(), expected[r].second);
  }
  EXPECT_FALSE(c.ReadRow(cells, false));
  EXPECT_EQ(c.RowsAffected, static_cast<int64_t>(rows.size()));
}

TEST(BrowseInfoTest, TableNamesColumnInfoAndOrder) {
  W tab;
  // The first table has two name parts, the second has one. The parts are joined with a dot, and
  // the one with a space gets brackets, which gives dbo.[my table] and plain.
  tab.u8(2).usvar("dbo").usvar("my table").u8(1).usvar("plain");
  W info;
  // Each entry is a column number from 1, a table number and a status byte. 0x08 is a key, 0x04 an
  // expression, 0x10 a hidden column, and 0x20 says that the base column's name follows. So 0x24
  // is an expression with a name after it, and 0x14 is hidden and an expression.
  info.u8(1).u8(1).u8(0x08).u8(2).u8(2).u8(0x24).bvar("base").u8(3).u8(1).u8(0x14);
  W order;
  // Column numbers start at 1, so 2 marks the second column. 0 and 99 match none of the three
  // columns and must be passed over without an error or a wrong mark.
  order.u16(2).u16(0).u16(99);
  auto s = Replying(Cat({IntColumns(3), W().token(TDS_TOKEN_TABNAME, tab.B).B, W().token(TDS_TOKEN_COLINFO, info.B).B,
                         W().token(TDS_TOKEN_ORDER, order.B).B, IntRow({1, 2, 3}),
                         Done(TDS_TOKEN_DONE, 0x10, 0xC1, 1)}));
  s->Request();
  s->Ctx->ReadResponseStart();
  ASSERT_TRUE(s->Ctx->RowCurrent);
  EXPECT_EQ(s->Ctx->TableNames, (std::vector<std::string>{"dbo.[my table]", "plain"}));
  const TTDSFieldInfos& f = s->Ctx->FieldInfos;
  EXPECT_EQ(f[0].TableNum, 1);
  EXPECT_TRUE(f[0].IsKey);
  EXPECT_FALSE(f[0].IsExpression);
  EXPECT_TRUE(f[1].IsExpression);
  EXPECT_EQ(f[1].BaseColumnName, "base");
  EXPECT_TRUE(f[2].IsHidden);
  EXPECT_FALSE(f[0].InOrderBy);
  EXPECT_TRUE(f[1].InOrderBy);
  EXPECT_FALSE(f[2].InOrderBy);
}

// ---------------------------------------------------------------------------
// Output values

struct OutputSink {
  // Both maps are keyed by parameter index. A parameter that came as NULL is noted in Nulls and
  // gets no entry in Values, which lets a test check that no value was set for it.
  std::map<int32_t, std::string> Values;
  std::map<int32_t, bool> Nulls;
  void SetNull(int32_t Idx, int32_t, bool Value) { Nulls[Idx] = Value; }
  void SetValue(int32_t Idx, int32_t, const Variant& V) { Values[Idx] = VariantText(V); }
};

TTDSParamRef Ref(const std::string& Name, int32_t Idx, TParamDirection Dir) {
  TTDSParamRef r;
  r.Name = Name;
  r.Idx = Idx;
  r.Direction = Dir;
  return r;
}

// RETURNVALUE of an INT (7.4 layout); Null sends the NULL form.
Bytes IntReturnValue(uint16_t Ordinal, const std::string& Name, int32_t Value, bool Null = false) {
  W w;
  // After the ordinal and name come a status byte, then user type, flags and type in the same form
  // as in column metadata. The value's own length byte follows, and a length of 0 there is NULL.
  w.u8(TDS_TOKEN_RETURNVALUE).u16(Ordinal).bvar(Name).u8(1).u32(0).u16(1).u8(INTNTYPE).u8(4);
  if (Null)
    w.u8(0);
  else
    w.u8(4).u32(static_cast<uint32_t>(Value));
  return w.B;
}

// Runs a reply against a procedure call with a result, an input, an output and an input/output
// parameter. The callbacks keep the address of Sink, so an object of this type must stay where it
// was built.
struct Proc {
  std::unique_ptr<Session> S;
  OutputSink Sink;
  explicit Proc(const Bytes& Body) : S(Replying(Body)) {
    TTDS7CommandContext& c = *S->Ctx;
    // The position in this list equals Idx. Direction matters as well: a returned value that falls
    // on the input parameter a is refused with an error.
    c.ParamRefs = {Ref("RETURN_VALUE", 0, pdResult), Ref("a", 1, pdInput), Ref("b", 2, pdOutput),
                   Ref("c", 3, pdInputOutput)};
    c.OnParamSetNull = TTDSOnParamSetNull::Bind<&OutputSink::SetNull>(&Sink);
    c.OnParamSetValue = TTDSOnParamSetValue::Bind<&OutputSink::SetValue>(&Sink);
    S->Request();
  }
};

TEST(ReturnValueTest, ByOrdinalAndByNameAfterReturnStatus) {
  // Request parameters a, b, c are ordinals 0, 1, 2; the result parameter is
  // not sent, so RETURNSTATUS shifts the ordinal base.
  Proc p(Cat({W().u8(TDS_TOKEN_RETURNSTATUS).u32(static_cast<uint32_t>(-1)).B, IntReturnValue(1, "", 11),
              IntReturnValue(2, "@@c", 0, true), Done(TDS_TOKEN_DONEPROC, 0, 0, 0)}));
  p.S->Ctx->ReadResponseStart();
  EXPECT_TRUE(p.S->Drained());
  EXPECT_EQ(p.Sink.Values[0], "i32:-1");
  // Ordinal 1 less the base of -1 is index 2, the output parameter b. Without the shift made by
  // the return status it would fall on index 1, the input parameter a.
  EXPECT_EQ(p.Sink.Values[2], "i32:11");
  EXPECT_TRUE(p.Sink.Nulls.at(3));
  EXPECT_FALSE(p.Sink.Values.count(3));
  EXPECT_EQ(p.S->Ctx->ParamOrdinalBase, -1);
}

struct HandleCase {
  const char* Name;
  Bytes Token;
  bool ExpectHandle;
  int32_t Handle;
};

void PrintTo(const HandleCase& c, std::ostream* os) { *os << c.Name; }

class StatementHandleTest : public ::testing::TestWithParam<HandleCase> {};

TEST_P(StatementHandleTest, SetsTheHandle) {
  const HandleCase& c = GetParam();
  auto s = Replying(Cat({c.Token, Done(TDS_TOKEN_DONEPROC, 0, 0, 0)}));
  s->Ctx->ExpectHandle = c.ExpectHandle;
  // A start value that no case sends, so a handle that was left alone (12345) differs from one
  // that was set by a NULL (-1). The reserved name sets the handle even when none is expected; an
  // unnamed value needs ExpectHandle.
  s->Ctx->StatementHandle = 12345;
  s->Request();
  s->Ctx->ReadResponseStart();
  EXPECT_TRUE(s->Drained());
  EXPECT_EQ(s->Ctx->StatementHandle, c.Handle);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatementHandleTest,
    ::testing::Values(HandleCase{"Reserved", IntReturnValue(0, "@ReservedParamName_StatementID", 77), false, 77},
                      HandleCase{"ReservedNull", IntReturnValue(0, "ReservedParamName_StatementID", 0, true), false, -1},
                      HandleCase{"UnnamedOrdinal0", IntReturnValue(0, "", 5), true, 5},
                      HandleCase{"UnnamedNull", IntReturnValue(0, "", 0, true), true, -1},
                      // Not expected and no parameters: read past, nothing set.
                      HandleCase{"UnexpectedUnnamed", IntReturnValue(0, "", 5), false, 12345}),
    [](const auto& i) { return std::string(i.param.Name); });

TEST(ReturnValueTest, UnexpectedPlpValueIsReadPast) {
  // An unnamed NVARCHAR(MAX) value nobody asked for, then a DONE with a count.
  W rv;
  // NVARCHAR with size 0xFFFF is sent as PLP, and a 5-byte collation follows the size. The total
  // is given as unknown, and the chunk lengths count bytes: 4 for "ab", 2 for "c", then 0 to end.
  // The count of 9 is read only if all of this was passed exactly.
  rv.u8(TDS_TOKEN_RETURNVALUE).u16(3).bvar("").u8(1).u32(0).u16(1).u8(NVARCHARTYPE).u16(0xFFFF);
  rv.raw({0x09, 0x04, 0xD0, 0x00, 0x34}).u64(~uint64_t{1}).u32(4).chars("ab").u32(2).chars("c").u32(0);
  auto s = Replying(Cat({rv.B, Done(TDS_TOKEN_DONEPROC, 0x10, CmdUpdate, 9)}));
  s->Request();
  s->Ctx->ReadResponseStart();
  EXPECT_TRUE(s->Drained());
  EXPECT_EQ(s->Ctx->RowsAffected, 9);
}

TEST(ReturnValueTest, TinyIntOutputAndInputParameterRefused) {
  W rv;
  // An INTN of size 1 is a TINYINT. 200 has its top bit set, so the result must be the unsigned
  // u8:200 and not a negative number.
  rv.u8(TDS_TOKEN_RETURNVALUE).u16(1).bvar("@b").u8(1).u32(0).u16(1).u8(INTNTYPE).u8(1).u8(1).u8(200);
  {
    Proc p(Cat({rv.B, Done(TDS_TOKEN_DONEPROC, 0, 0, 0)}));
    p.S->Ctx->ReadResponseStart();
    EXPECT_EQ(p.Sink.Values[2], "u8:200");
  }
  // The name leads to a, index 1, which is an input parameter. The server has no business
  // returning it, so the value is refused rather than stored.
  Proc p(Cat({IntReturnValue(0, "@a", 1), Done(TDS_TOKEN_DONEPROC, 0, 0, 0)}));
  try {
    p.S->Ctx->ReadResponseStart();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "ParamIdx 1 param is pdInput or wrong index");
  }
}

// ---------------------------------------------------------------------------
// Hostile input

struct HostileCase {
  const char* Name;
  Bytes Body;
  const char* Message;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.Name; }

class HostileInputTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInputTest, RaisesTheExactMessage) {
  const HostileCase& c = GetParam();
  auto s = Replying(c.Body);
  s->Request();
  // ReadAll() reads the cells as well as the tokens, so errors in metadata, in row values and in
  // the token stream are all raised inside this block.
  try {
    ReadAll(*s);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), c.Message);
  }
}

Bytes VarBinColumn(uint16_t Size) {
  return W().u8(TDS_TOKEN_COLMETADATA).u16(1).u32(0).u16(1).u8(BIGVARBINTYPE).u16(Size).bvar("v").B;
}
Bytes PlpColumn() {
  return W().u8(TDS_TOKEN_COLMETADATA).u16(1).u32(0).u16(1).u8(BIGVARBINTYPE).u16(0xFFFF).bvar("v").B;
}
// DECIMAL(Precision, 0) in 5 bytes: sign and a 4-byte magnitude.
Bytes DecimalColumn(uint8_t Precision) {
  return W().u8(TDS_TOKEN_COLMETADATA).u16(1).u32(0).u16(1).u8(DECIMALNTYPE).u8(5).u8(Precision).u8(0).bvar("d").B;
}
// A length of 5, a sign byte of 1 for a positive value, and the magnitude. Four bytes reach up to
// 4294967295, which has ten digits.
Bytes DecimalRow(uint32_t Magnitude) { return W().u8(TDS_TOKEN_ROW).u8(5).u8(1).u32(Magnitude).B; }

// Most cases go just past a limit. 0x80000000 is one more than the largest int32, 9 bytes go into
// a column of 8, and two chunks of 3 make 6 where 4 were declared. The truncated ones promise more
// than they send: three columns with only part of one, or 8 bytes with only 3 behind them.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileInputTest,
    ::testing::Values(
        HostileCase{"BelowMinimal", {0x21, 0, 0}, "Token 21 below minimal"},
        HostileCase{"UnknownToken", {0xEE, 2, 0, 1, 2}, "Unknown Token EE"},
        HostileCase{"NotImplemented", {0x88, 0, 0}, "Token 88 Not implemented yet"},
        HostileCase{"PlpAboveMaxInt",
                    Cat({PlpColumn(), W().u8(TDS_TOKEN_ROW).u64(0x80000000ull).u32(0).B}),
                    "Data length 2147483648 exceeds MaxInt"},
        HostileCase{"PlpChunksAboveMaxInt",
                    Cat({PlpColumn(), W().u8(TDS_TOKEN_ROW).u64(~uint64_t{1}).u32(0x7FFFFFFF).B}),
                    "Unexpected end of the server response"},
        HostileCase{"PlpChunksAboveDeclaredTotal",
                    Cat({PlpColumn(),
                         W().u8(TDS_TOKEN_ROW).u64(4).u32(3).raw(Bytes(3, 1)).u32(3).raw(Bytes(3, 2)).u32(0).B}),
                    "Broken packet, data length 6 exceeds field length 4"},
        HostileCase{"LongerThanColumn", Cat({VarBinColumn(8), W().u8(TDS_TOKEN_ROW).u16(9).raw(Bytes(9, 1)).B}),
                    "Broken packet, data length 9 exceeds field length 8"},
        HostileCase{"UnknownSqlType", W().u8(TDS_TOKEN_COLMETADATA).u16(1).u32(0).u16(1).u8(0x21).B,
                    "Unknown Sql type 21"},
        HostileCase{"UnacceptableIntLength", W().u8(TDS_TOKEN_COLMETADATA).u16(1).u32(0).u16(1).u8(INTNTYPE).u8(3).B,
                    "Unacceptable length 3"},
        HostileCase{"TruncatedMetadata", W().u8(TDS_TOKEN_COLMETADATA).u16(3).u32(0).u16(1).u8(INTNTYPE).u8(4).B,
                    "Unexpected end of the server response"},
        HostileCase{"TruncatedRow", Cat({VarBinColumn(8), W().u8(TDS_TOKEN_ROW).u16(8).raw(Bytes(3, 1)).B}),
                    "Unexpected end of the server response"}),
    [](const auto& i) { return std::string(i.param.Name); });

// A DECIMAL value is read as raw bytes with its row; converting one with
// more digits than its column's precision is refused, one with all of them
// gives its value.
TEST(HostileInputTest, DecimalDigitsBeyondThePrecisionAreRefused) {
  struct Case {
    uint8_t Precision;
    uint32_t Magnitude;
    const char* Want;  // the value's text, or the error
  };
  const std::vector<Case> cases = {
      {2, 99, "99"},
      {2, 100, "Packet reading error: Wrong Numeric precision 2, scale 0"},
      {9, 999999999, "999999999"},
      {9, 1000000000, "Packet reading error: Wrong Numeric precision 9, scale 0"},
      {10, 4294967295u, "4294967295"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Magnitude);
    auto s = Replying(Cat({DecimalColumn(c.Precision), DecimalRow(c.Magnitude),
                           W().u8(TDS_TOKEN_DONE).u16(0).u16(0).u64(1).B}));
    s->Request();
    // Reading the row must succeed even for a value with too many digits. The precision is checked
    // only in NumericValueToBcd(), so that call alone sits in the try block below.
    const std::vector<ResultSet> sets = ReadAll(*s);
    ASSERT_EQ(sets.size(), 1u);
    ASSERT_EQ(sets[0].Rows.size(), 1u);
    const TTDSCellValue& cell = sets[0].Rows[0][0];
    const TTDSFieldInfo& f = s->Ctx->FieldInfos.at(0);
    std::string got;
    try {
      TBcd bcd;
      NumericValueToBcd(f.Precision, f.Scale, cell.Bytes().data(), static_cast<int32_t>(cell.Bytes().size()), bcd);
      got = BcdToStr(bcd);
    } catch (const Exception& e) {
      got = e.Message();
    }
    EXPECT_EQ(got, c.Want);
  }
}

TEST(HostileInputTest, UnknownLengthTokenRaisesAfterItsLength) {
  // The token byte and its 2-byte length make the position 3 checked at the end. The two bytes of
  // the token's body and the 0xFD behind them stay unread.
  auto s = Replying({0xEE, 2, 0, 1, 2, 0xFD});
  s->Request();
  EXPECT_THROW(s->Ctx->ReadResponseStart(), Exception);
  // The 2-byte length was read before the token was refused.
  EXPECT_EQ(s->Ctx->GetReadStream().GetPosition(), 3);
}

// ---------------------------------------------------------------------------
// The same cases live: logged in to the test server, an SQL batch through
// the protocol's own context.

void SendBatch(TTDS7Protocol& P, const std::u16string& Sql) {
  TTDS7CommandContext& c = P.GetContext();
  TTDSWriteMemoryStream& w = c.GetWriteStream();
  // The stream may still hold the request before, so it is emptied first. Then 8 bytes, the size
  // of a packet header, are set aside ahead of the payload.
  w.Clear();
  w.Reserve(8);
  // From 7.2 on a batch starts with this block, while an older server would take it for SQL text.
  // The lengths count themselves: 18 is 4 for the length, 2 for the type, 8 for the descriptor and
  // 4 for the request count, and 22 adds the 4 bytes of the total.
  if (P.GetTDSVersion() >= TDS_VERSION_72) {
    // ALL_HEADERS with the transaction descriptor header.
    w.WriteInt32(22);
    w.WriteInt32(18);
    w.WriteWord(2);
    w.WriteInt64(static_cast<int64_t>(P.TransactionDescriptor));
    w.WriteInt32(1);
  }
  w.WriteWideChars(Sql);
  c.SendPacket(TDS_PKT_SQLBATCH, 0);
}

struct LiveMessages {
  // Unlike Recorder, this joins the errors of all calls into one list, so it can show which errors
  // came but not how they were grouped.
  std::vector<TTDSServerErrorContext> Infos;
  std::vector<TTDSServerErrorContext> Errors;
  void OnConnectionError(int32_t, const std::string&, TObject*) {}
  void OnServerErrors(const std::vector<TTDSServerErrorContext>& E, TObject*) {
    Errors.insert(Errors.end(), E.begin(), E.end());
  }
  void OnServerMessage(const TTDSServerErrorContext& M) { Infos.push_back(M); }
};

TEST(LiveTestServerTest, FixtureAndMixedMessagesDecodeLive) {
  const std::string password = "Pw-" + std::to_string(::getpid()) + "-tokens";
  std::unique_ptr<tdstest::TestServer> server;
  try {
    server = std::make_unique<tdstest::TestServer>(std::vector<std::string>{}, password);
  } catch (const std::exception& e) {
    // The test server is part of this tree: its absence is a broken checkout, not a missing peer.
    FAIL() << e.what();
  }
  TTDS7Protocol p;
  p.CreateVio("127.0.0.1", server->Port());
  TTDSConnectionSettings s;
  s.Server = "127.0.0.1";
  s.UserName = "sa";
  s.Password = password;
  LiveMessages msgs;
  p.Connect(s, false, TTDSConnectionErrorEvent::Bind<&LiveMessages::OnConnectionError>(&msgs),
            TTDSServerErrorsEvent::Bind<&LiveMessages::OnServerErrors>(&msgs),
            TTDSServerMessageEvent::Bind<&LiveMessages::OnServerMessage>(&msgs));
  ASSERT_TRUE(p.LoginAcknowledged);
  TTDS7CommandContext& c = p.GetContext();
  c.AutoTranslate = true;
  // The login reply was read through this same context. Its read state is cleared so that the
  // batch's result and row count start afresh; the same is done before the second batch.
  c.ResetReadStateAll();

  SendBatch(p, u"SELECT * FROM tavrin_type_fixture ORDER BY id");
  const std::vector<ResultSet> sets = ReadAll(c);
  ASSERT_EQ(sets.size(), 1u);
  ASSERT_EQ(sets[0].Rows.size(), 2u);
  const std::vector<FixtureColumn> cols = FixtureColumns();
  ASSERT_EQ(c.FieldInfos.size(), cols.size());
  for (size_t i = 0; i < cols.size(); ++i) {
    SCOPED_TRACE(cols[i].Name);
    EXPECT_EQ(c.FieldInfos[i].TdsFieldType, cols[i].Type);
    EXPECT_EQ(CellText(c, c.FieldInfos[i], sets[0].Rows[0][i]), cols[i].Row1);
  }
  EXPECT_EQ(c.RowsAffected, 2);

  c.ResetReadStateAll();
  // Only the infos of the coming batch are to be counted. Errors is not cleared, so the single
  // error expected below also shows that the login and the first batch raised none.
  msgs.Infos.clear();
  SendBatch(p, u"PRINT 'hello'; RAISERROR('careful', 10, 1); SELECT * FROM nope");
  ReadAll(c);
  ASSERT_EQ(msgs.Infos.size(), 2u);
  EXPECT_EQ(msgs.Infos[1].Message, "careful");
  ASSERT_EQ(msgs.Errors.size(), 1u);
  EXPECT_EQ(msgs.Errors[0].Number, 208);
  p.Disconnect();
}

// ---------------------------------------------------------------------------
// Attention

TEST(AttentionTest, RowsAreDroppedUntilTheAcknowledgement) {
  // Filled by the peer's script and compared at the end, under m. Both are declared outside the
  // block that holds the session, so they outlive it.
  std::vector<uint8_t> seenTypes;
  std::mutex m;
  // The reply is cut in two: rows 0 to 49 are sent at once, rows 50 to 99 and their DONE only
  // after the attention has come. The client thus cancels a reply that is still under way.
  Bytes first = IntColumns(1);
  for (int i = 0; i < 50; ++i) {
    Bytes r = IntRow({i});
    first.insert(first.end(), r.begin(), r.end());
  }
  Bytes rest;
  for (int i = 50; i < 100; ++i) {
    Bytes r = IntRow({i});
    rest.insert(rest.end(), r.begin(), r.end());
  }
  const Bytes done = Done(TDS_TOKEN_DONE, 0x10, 0xC1, 100);
  rest.insert(rest.end(), done.begin(), done.end());
  auto script = [&](int fd) {
    auto req = tdstest::ReadMessage(fd);
    {
      std::lock_guard<std::mutex> g(m);
      if (!req.empty()) seenTypes.push_back(req[0][0]);
    }
    // Status 0 says that this is not the last packet, so the client knows the reply goes on and
    // may send an attention.
    tdstest::SendAll(fd, tdstest::Packet(4, 0, first, 1));
    auto att = tdstest::ReadMessage(fd);
    {
      std::lock_guard<std::mutex> g(m);
      if (!att.empty()) seenTypes.push_back(att[0][0]);
    }
    // The rest of the cancelled reply ends its message with status 1. The acknowledgement is a
    // message of its own, so the reader has to go past one complete end of reply, with an ordinary
    // DONE, and wait for the DONE marked TDS_DONE_ATTN.
    tdstest::SendAll(fd, tdstest::Packet(4, 1, rest, 2));
    tdstest::SendAll(fd, tdstest::Packet(4, 1, Done(TDS_TOKEN_DONE, TDS_DONE_ATTN, 0, 0), 1));
    uint8_t b;
    // Runs until the client closes the connection. Any byte that comes before that adds 0xEE to
    // the list and makes the final comparison fail.
    while (::recv(fd, &b, 1, 0) > 0) {
      std::lock_guard<std::mutex> g(m);
      seenTypes.push_back(0xEE);  // nothing more may arrive
    }
  };
  {
    // The session lives only in this block, so its connection is gone before seenTypes is compared
    // and a late extra packet would have been recorded.
    Session s(script);
    s.Ctx->NoReadAhead = true;
    s.Request();
    s.Ctx->ReadResponseStart();
    TTDSCellValues cells(1);
    ASSERT_TRUE(s.Ctx->ReadRow(cells, false));
    EXPECT_EQ(Signed(cells[0].Bytes()), 0);
    s.Ctx->SendAttention();
    EXPECT_TRUE(s.Ctx->AttentionPending);
    s.Ctx->SendAttention();  // a second one sends nothing
    // The next read drops every row up to the acknowledgement.
    EXPECT_TRUE(s.Ctx->ReadRow(cells, false));
    // The read returned true because the token of one more row had been read before the attention.
    // After that row nothing is current, the acknowledgement has been seen, and a further
    // ReadRow() returns false.
    EXPECT_FALSE(s.Ctx->AttentionPending);
    EXPECT_FALSE(s.Ctx->RowCurrent);
    EXPECT_TRUE(s.Drained());
    EXPECT_FALSE(s.Ctx->ReadRow(cells, false));
    // No reply pending: nothing is sent.
    s.Ctx->SendAttention();
    EXPECT_FALSE(s.Ctx->AttentionPending);
  }
  std::lock_guard<std::mutex> g(m);
  // Exactly one request and one attention: neither the second SendAttention() nor the one after
  // the acknowledgement sent a packet.
  EXPECT_EQ(seenTypes, (std::vector<uint8_t>{TDS_PKT_SQLBATCH, TDS_PKT_ATTENTION}));
}

TEST(AttentionTest, NothingSentWhenNoReplyIsPending) {
  auto s = Replying(Done(TDS_TOKEN_DONE, 0, 0, 0));
  // No Request() was made, so there is no reply to cancel. An attention marked as pending here
  // would make a later read wait for an acknowledgement that never comes.
  s->Ctx->SendAttention();
  EXPECT_FALSE(s->Ctx->AttentionPending);
}

}  // namespace
}  // namespace tavrin
