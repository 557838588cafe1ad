// Column values into SQL Server records: both rows of the test server's type
// fixture copied into records of the described fields and read back (exact
// numerics against the fixture's own text), decimal and money extremes,
// DATETIMEOFFSET instant and offset, text cut to the cell, GUID text, the
// highest row version, NULLs of every kind and the XML blob handling.
#include "mssql/tds_record_values.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/byte_conv.h"
#include "base/encoding.h"
#include "base/rtl_bcd.h"
#include "memdata/shared_object.h"
#include "memdata/sql_timestamp.h"
#include "mssql/ms_table_info.h"
#include "mssql/tds_fields.h"
#include "tds/reply_fixtures.h"
#include "tds/scripted_peer.h"
#include "tds/tds_command_context.h"
#include "tds/tds_protocol.h"

namespace tavrin {
namespace {

using tdstest::Bytes;

using tdstest::SourceDir;

// Runs the command through the shell and collects its standard output in blocks of up to 4096
// bytes. A pipe that can't be opened gives an empty string and the exit status is not passed on,
// so callers recognise failure by empty or unusable text.
std::string RunText(const std::string& Cmd) {
  std::string out;
  FILE* p = ::popen(Cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The reply packets of SELECT * FROM tavrin_type_fixture.
Bytes FixtureWire() { return tdstest::DumpReply("fixture"); }

// The fixture's row-1 values that are texts, by column (the oracle).
std::map<std::string, std::string> FixtureTexts() {
  // The Python filter prints one "name, tab, value" line per text column. Values with a newline
  // are left out because the parser below splits on newlines, so calling at() for such a column,
  // or for one that isn't a string in the JSON, throws.
  const std::string out = RunText(
      "cd '" + SourceDir() +
      "' && /usr/bin/python3 -m testserver --fixture-json | /usr/bin/python3 -c \"import json,sys\n"
      "for c in json.load(sys.stdin):\n"
      "    v = c['row1']\n"
      "    if isinstance(v, str) and '\\n' not in v: print(c['name'] + '\\t' + v)\"");
  std::map<std::string, std::string> m;
  size_t at = 0;
  while (at < out.size()) {
    const size_t nl = out.find('\n', at);
    // Takes the text up to the newline, or the whole rest when the last line has none; that case
    // also ends the loop below. Only the first tab splits the line, so a tab inside a value
    // survives.
    const std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) m[line.substr(0, tab)] = line.substr(tab + 1);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return m;
}

// A data object of the SQL Server record layout whose complex fields go
// through the helpers first, as the record set's overrides do.
class TValueData : public TData {
 public:
  TAVRIN_CLASS(TValueData, TData)
  static const TSqlRecordSetClass& Class() {
    // One descriptor shared by the whole class. It pairs the class information with a factory for
    // TValueData, and Counts uses it to build fields without a reply.
    static const TSqlRecordSetClass cls{StaticClassInfo(), &TDataClass::Construct<TValueData>};
    return cls;
  }
  const TDataClass& ClassType() const override { return Class(); }
  // DestroyData has to run here, while virtual calls still reach the overrides below. Once this
  // destructor has finished, the object counts as a plain TData and such calls would go to the
  // base versions.
  ~TValueData() override { DestroyData(); }
  // The helper answers false for a field it doesn't handle, such as an INT or TEXT column, and the
  // base class then takes over. Without a helper attached, the base does the whole job.
  void CreateComplexField(void* RecBuf, const TFieldDesc& Field) override {
    if (!Values || !Values->CreateComplexField(RecBuf, Field)) TData::CreateComplexField(RecBuf, Field);
  }
  void FreeComplexField(void* RecBuf, const TFieldDesc& Field) override {
    if (!Values || !Values->FreeComplexField(RecBuf, Field)) TData::FreeComplexField(RecBuf, Field);
  }
  // Borrowed from FixtureRows, which attaches it after the reply is read and sets it back to null
  // before the helper is destroyed.
  TTDSRecordValues* Values = nullptr;
};

// The fixture reply read into the fields of a data object, one record per row.
struct FixtureRows : tdstest::CannedReplySession {
  // The list is created with the TSqlTableInfo class, which is what lets a test cast an added
  // table to TSqlTableInfo and read MaxTimestamp.
  TCRTablesInfo Tables{TSqlTableInfo::Class()};
  TValueData Data;
  // Built on references to Data and the context. Members die in reverse order, so the helper goes
  // before Data, and the destructor must therefore detach it from Data first.
  std::unique_ptr<TTDSRecordValues> Values;
  // Cells as they arrived, kept so that tests can copy a row, replace one cell and convert it
  // again. Index a row with a field's ActualFieldNo, not with the field's place in Data.
  std::vector<TTDSCellValues> Rows;
  // Owned record buffers, freed in the destructor. After CopyRows, index 0 is the first fixture
  // row and index 1 the second; a test that allocates a buffer itself appends it here and gets the
  // next index.
  std::vector<void*> Records;

  // Reads the reply as far as the end of its first result. Fields are not described here, because
  // each test chooses its own options and calls Describe, Layout and CopyRows afterwards, in that
  // order.
  explicit FixtureRows(Bytes Wire) : CannedReplySession(std::move(Wire), TDS_VERSION_74) {
    Request();
    Ctx->ReadResponseStart();
    // Each pass either reads a pending row or processes one token. With the two fixture rows, a
    // token announces a row, ReadRow stores it, the next token announces the second, and the token
    // after that announces none, so the loop ends.
    for (;;) {
      if (Ctx->RowCurrent && Ctx->TokenPending) {
        TTDSCellValues cells(Ctx->FieldInfos.size());
        // One cell per column of the reply, so any column number the context knows is a valid
        // index.
        Ctx->ReadRow(cells, false);
        Rows.push_back(std::move(cells));
        continue;
      }
      if (Drained()) break;
      Ctx->ProcessNextToken();
      if (!Rows.empty() && !(Ctx->RowCurrent && Ctx->TokenPending)) break;  // the fixture's one result
    }
    Values = std::make_unique<TTDSRecordValues>(Data, *Ctx);
    Data.Values = Values.get();
  }

  // Order matters: complex values are released while the field descriptions and the helper are
  // still there, then each buffer is freed. Only after that is the helper detached and the field
  // list cleared.
  ~FixtureRows() {
    for (void* r : Records) {
      Data.FreeComplexFields(r, true);
      Data.FreeRecBuf(r);
    }
    Data.Values = nullptr;
    Data.Fields().Clear();
  }

  // DescribeField may leave the pointer empty, and that column then gets no field. The field's
  // position is therefore passed separately as the current count, since it can fall behind the
  // column number i.
  void Describe(const TTDSFieldOptions& Options) {
    TTDSFieldDescriber d(*Ctx, Tables, Options);
    for (int i = 0; i < static_cast<int>(Ctx->FieldInfos.size()); ++i) {
      std::unique_ptr<TFieldDesc> f = Data.CreateFieldDesc();
      d.DescribeField(f, i, Data.Fields().Count());
      if (f) Data.Fields().Add(std::move(f));
    }
  }
  // Fixes offsets and record size from the current descriptions. Tests that change a field's
  // Length or Size must do so before this call, and no buffer may be allocated until it has run.
  // The two flags are set by hand because the records hold blob handles.
  void Layout() {
    Data.InitRecordSize();
    Data.HasComplexFields = true;
    Data.HasBlobFields = true;
  }
  void CopyRows() {
    for (const TTDSCellValues& row : Rows) {
      void* rec = nullptr;
      Data.AllocRecBuf(rec);
      // Registered before it is filled, so the destructor releases the buffer even if a conversion
      // throws.
      Records.push_back(rec);
      Data.InitRecord(rec);
      Values->CopyRowToRecord(row, rec);
    }
  }
  // The name must be a described column, because the lookup result is dereferenced unchecked.
  TMSFieldDesc& F(const std::string& Name) { return *static_cast<TMSFieldDesc*>(Data.FieldByName(Name)); }
  // Points at the value itself, at DataOffset. The length of a variable-size value is stored apart
  // from it, at Offset, where Len reads it.
  uint8_t* Cell(int Row, const std::string& Name) {
    return static_cast<uint8_t*>(Records.at(static_cast<size_t>(Row))) + F(Name).DataOffset;
  }
  // Reads the 16-bit length, which makes sense only for fields that store one. It counts UTF-16
  // units for wide text and bytes for binary: c_nvarchar gives 10, c_varbinary gives 4.
  uint16_t Len(int Row, const std::string& Name) {
    return Marshal::ReadUInt16(Records.at(static_cast<size_t>(Row)), F(Name).Offset);
  }
  bool Null(int Row, const std::string& Name) { return Data.GetNull(F(Name), Records.at(static_cast<size_t>(Row))); }
  template <class T>
  T Get(int Row, const std::string& Name) {
    // Copied bytewise because a cell need not be aligned for T. T must be the type the cell really
    // stores, as nothing here checks it against the field.
    T v;
    std::memcpy(&v, Cell(Row, Name), sizeof v);
    return v;
  }
  // The cell holds a TSharedObject pointer, so it is read as that type and then cast down. No
  // reference is added: the blob stays the record's and must not be used after the record lets go
  // of it. A cleared handle gives null.
  TBlob* Blob(int Row, const std::string& Name) {
    TSharedObject* p = nullptr;
    std::memcpy(&p, Cell(Row, Name), sizeof p);
    return static_cast<TBlob*>(p);
  }
  std::string Text(int Row, const std::string& Name) {
    return Values->GetFieldAsString(Records.at(static_cast<size_t>(Row)), F(Name));
  }
};

// Returns null when the dump is empty, which the tests report as a failed dump. Layout is left to
// the caller so that descriptions can still be adjusted.
std::unique_ptr<FixtureRows> Load(const TTDSFieldOptions& Options) {
  Bytes wire = FixtureWire();
  if (wire.empty()) return nullptr;
  auto f = std::make_unique<FixtureRows>(std::move(wire));
  f->Describe(Options);
  return f;
}

// With this option DECIMAL and NUMERIC are stored as TBcd and compared digit for digit; without it
// they become doubles.
TTDSFieldOptions ExactOptions() {
  TTDSFieldOptions o;
  o.ExactNumerics = true;
  return o;
}

using tdstest::MoneyText;
using tdstest::StampText;

// ---------------------------------------------------------------------------

TEST(FixtureValues, EveryColumnOfRowOne) {
  auto f = Load(ExactOptions());
  ASSERT_TRUE(f) << "test server dump failed";
  ASSERT_EQ(f->Rows.size(), 2u);
  // The row version is tracked for a field with a table.
  TCRTableInfo* table = f->Tables.Add();
  table->SetTableName("dbo.tavrin_type_fixture");
  f->F("c_rowversion").TableInfo = table;
  f->Layout();
  f->CopyRows();
  const std::map<std::string, std::string> oracle = FixtureTexts();
  ASSERT_FALSE(oracle.empty()) << "fixture JSON not read";

  EXPECT_EQ(f->Get<int32_t>(0, "id"), 1);
  EXPECT_EQ(f->Get<uint16_t>(0, "c_bit"), 0xFFFF);  // true is -1
  EXPECT_EQ(f->F("c_tinyint").Size, 1);
  EXPECT_EQ(f->Get<uint8_t>(0, "c_tinyint"), 200);
  EXPECT_EQ(f->Get<int16_t>(0, "c_smallint"), -32768);
  EXPECT_EQ(f->Get<int32_t>(0, "c_int"), INT32_MIN);
  EXPECT_EQ(f->Get<int64_t>(0, "c_bigint"), INT64_MAX);
  EXPECT_EQ(f->Get<float>(0, "c_real"), 1.5f);
  EXPECT_EQ(f->Get<double>(0, "c_float"), -1234.5678);
  // Exact numerics, digit for digit against the fixture's text.
  EXPECT_EQ(BcdToStr(f->Get<TBcd>(0, "c_decimal")), oracle.at("c_decimal"));
  EXPECT_EQ(BcdToStr(f->Get<TBcd>(0, "c_numeric")), oracle.at("c_numeric"));
  EXPECT_EQ(MoneyText(f->Get<int64_t>(0, "c_money")), oracle.at("c_money"));
  EXPECT_EQ(MoneyText(f->Get<int64_t>(0, "c_smallmoney")), oracle.at("c_smallmoney"));

  EXPECT_EQ(StampText(f->Get<TSQLTimeStamp>(0, "c_datetime")), "2024-02-29 13:45:30.500000");
  EXPECT_EQ(StampText(f->Get<TSQLTimeStamp>(0, "c_smalldatetime")), "2079-06-06 23:59:00.000000");
  // Days counted from 1899-12-30: 36526 is 2000-01-01, so 36525 is the day before.
  EXPECT_EQ(f->Get<double>(0, "c_date"), 36525.0);  // 1999-12-31
  // The first 11 characters are the date and a space; only the time of day is compared.
  EXPECT_EQ(StampText(f->Get<TSQLTimeStamp>(0, "c_time")).substr(11), "12:34:56.123456");
  EXPECT_EQ(StampText(f->Get<TSQLTimeStamp>(0, "c_datetime2")), "2024-02-29 13:45:30.123456");

  // Seven padding blanks stay, since TrimFixedChar is not set in this test.
  EXPECT_EQ(f->Text(0, "c_char"), "abc       ");
  EXPECT_EQ(f->Text(0, "c_varchar"), "Grüße €");
  EXPECT_EQ(f->Text(0, "c_varchar_1251"), "Привет");
  EXPECT_EQ(f->Text(0, "c_nchar"), "ab   ");
  EXPECT_EQ(f->Len(0, "c_nchar"), 5);
  EXPECT_EQ(f->Text(0, "c_nvarchar"), oracle.at("c_nvarchar"));
  // Five letters, two spaces and the ≈ sign make 8 units; the last character adds the other 2.
  EXPECT_EQ(f->Len(0, "c_nvarchar"), 10);  // UTF-16 units, the surrogate pair counts 2

  EXPECT_EQ(f->Len(0, "c_binary"), 4);
  EXPECT_EQ(std::memcmp(f->Cell(0, "c_binary"), "\x01\x02\x03\x04", 4), 0);
  EXPECT_EQ(f->Len(0, "c_varbinary"), 4);
  EXPECT_EQ(std::memcmp(f->Cell(0, "c_varbinary"), "\xDE\xAD\xBE\xEF", 4), 0);

  EXPECT_EQ(f->Blob(0, "c_varchar_max")->GetAsString(), std::string(10000, 'x'));
  EXPECT_TRUE(f->Blob(0, "c_nvarchar_max")->IsUnicode());
  EXPECT_EQ(f->Blob(0, "c_nvarchar_max")->GetAsWideString(), WideString(3000, u'ü'));
  TBytes bin;
  // 40 runs of the 256 byte values, 10240 bytes in all, so a text conversion or a stop at a zero
  // byte would show.
  for (int i = 0; i < 40; ++i)
    for (int b = 0; b < 256; ++b) bin.push_back(static_cast<uint8_t>(b));
  EXPECT_EQ(f->Blob(0, "c_varbinary_max")->GetAsBytes(), bin);
  EXPECT_EQ(f->Blob(0, "c_text")->GetAsString(), "text value");
  EXPECT_EQ(f->Blob(0, "c_ntext")->GetAsString(), "ntext värde");
  EXPECT_EQ(f->Blob(0, "c_image")->GetAsBytes(), (TBytes{0x89, 0x50, 0x4E, 0x47, 0x00, 0xFF}));
  EXPECT_EQ(f->Blob(0, "c_udt")->GetAsBytes(), TBytes{0x58});

  EXPECT_EQ(f->Text(0, "c_guid"), "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
  // 32 hex digits, 4 hyphens and 2 braces.
  EXPECT_EQ(f->Len(0, "c_guid"), 38);

  // XML: a Unicode blob whose text is the value.
  TBlob* xml = f->Blob(0, "c_xml");
  EXPECT_TRUE(xml->IsUnicode());
  Variant v;
  // The result tells whether the helper handled the type. It does for dtXML; for dtMemo, below, it
  // answers false even though the cell is the same.
  ASSERT_TRUE(TTDSRecordValues::GetDataAsVariant(f->Cell(0, "c_xml"), dtXML, false, v));
  EXPECT_EQ(v.AsString(), oracle.at("c_xml"));
  EXPECT_FALSE(TTDSRecordValues::GetDataAsVariant(f->Cell(0, "c_xml"), dtMemo, false, v));

  // sql_variant: the base type's value; a DATETIMEOFFSET keeps its offset.
  auto variant = [&](const char* name) -> const Variant& {
    // The cell holds a pointer to a TVariantObject. The returned reference points into that
    // object, so it is valid only as long as the record keeps it.
    TVariantObject* o = nullptr;
    std::memcpy(&o, f->Cell(0, name), sizeof o);
    return o->Value;
  };
  EXPECT_EQ(variant("v_int").AsInteger(), 42);
  EXPECT_EQ(variant("v_nvarchar").AsString(), "Ωmega");
  const TSQLTimeStampOffset vdto = VarToSQLTimeStampOffset(variant("v_dto"));
  // -345 minutes is -05:45. The hour and minute checked below are local time, so 04:05 here stands
  // for 09:50 UTC.
  EXPECT_EQ(TimeZoneOffsetMinutes(vdto), -345);
  EXPECT_EQ(vdto.Hour, 4);
  EXPECT_EQ(vdto.Minute, 5);

  // Row versions: the table keeps the highest one.
  EXPECT_EQ(std::memcmp(f->Cell(0, "c_rowversion"), "\0\0\0\0\0\0\x07\xD1", 8), 0);
  // The first row carries 0x7D1 and the maximum is one higher, so it must have come from the
  // second row. Both rows have to be copied before this check.
  EXPECT_EQ(static_cast<TSqlTableInfo*>(table)->MaxTimestamp, 0x7D2u);
}

TEST(FixtureValues, DateTimeOffsetKeepsInstantAndOffset) {
  auto f = Load(TTDSFieldOptions{});
  ASSERT_TRUE(f) << "test server dump failed";
  f->Layout();
  f->CopyRows();
  struct Case {
    const char* Column;
    const char* Local;
    int Offset;
    const char* Utc;
  };
  // A value made by hand: 2024-01-15 18:00:00.1234567 UTC at -08:00.
  TTDSCellValues pacific = f->Rows[0];
  {
    // Builds the 10-byte cell: 5 bytes of time, 3 of date and 2 of offset, each little-endian.
    // Time and date are in UTC; only the offset tells the local time.
    Bytes b;
    // 18:00:00 is 64800 seconds, or 648000000000 units, and the fraction adds 1234567.
    const uint64_t ticks = 648001234567ull;  // 100 ns units of the day (UTC)
    for (int i = 0; i < 5; ++i) b.push_back(static_cast<uint8_t>(ticks >> (8 * i)));
    const uint32_t days = 738899;  // 2024-01-15 counted from 0001-01-01
    for (int i = 0; i < 3; ++i) b.push_back(static_cast<uint8_t>(days >> (8 * i)));
    // As an unsigned 16-bit number -480 is 0xFE20, sent as 0x20 and then 0xFE.
    const auto offset = static_cast<uint16_t>(-480);
    b.push_back(static_cast<uint8_t>(offset));
    b.push_back(static_cast<uint8_t>(offset >> 8));
    // Only the copied row changes; the first fixture row keeps its own c_dto for the other cases.
    pacific[static_cast<size_t>(f->F("c_dto").ActualFieldNo)].Assign(b);
  }
  void* rec = nullptr;
  f->Data.AllocRecBuf(rec);
  // CopyRows has already stored two records, so this one gets index 2.
  f->Records.push_back(rec);
  f->Data.InitRecord(rec);
  f->Values->CopyFieldValue(f->F("c_dto"), rec, pacific);
  // Local time minus the offset gives UTC: 13:45:30 at -210 minutes is 17:15:30, and 10:00 at -480
  // is 18:00. The hand-made value has seven fraction digits, of which the compared text shows six.
  for (const Case& c : {Case{"c_dto", "2024-02-29 13:45:30.123456", -210, "2024-02-29 17:15:30.123456"},
                        Case{"c_dto_neg", "2000-01-01 00:10:00.000000", -30, "2000-01-01 00:40:00.000000"},
                        Case{"c_dto", "2024-01-15 10:00:00.123456", -480, "2024-01-15 18:00:00.123456"}}) {
    // The offset -480 occurs only in the hand-made case, so it selects that record.
    const int row = c.Offset == -480 ? 2 : 0;
    const auto o = f->Get<TSQLTimeStampOffset>(row, c.Column);
    TSQLTimeStamp local{o.Year, o.Month, o.Day, o.Hour, o.Minute, o.Second, o.Fractions};
    EXPECT_EQ(StampText(local), c.Local) << c.Column;
    EXPECT_EQ(TimeZoneOffsetMinutes(o), c.Offset) << c.Column;
    EXPECT_EQ(StampText(SQLTimeStampOffsetToUTC(o)), c.Utc) << c.Column;
  }
}

TEST(FixtureValues, RowTwoIsNullEverywhereButIdAndVersion) {
  TTDSFieldOptions o;
  o.InlineStrings = false;  // long text and bytes in the string heap
  auto f = Load(o);
  ASSERT_TRUE(f) << "test server dump failed";
  f->Layout();
  f->CopyRows();
  ASSERT_EQ(f->F("c_varchar").GetDataType(), dtExtString);
  ASSERT_EQ(f->F("c_nvarchar").GetDataType(), dtExtWideString);
  EXPECT_EQ(f->Text(0, "c_varchar"), "Grüße €");  // row 1 through the heap
  EXPECT_EQ(f->Text(0, "c_nvarchar"), "Ωmega ≈ \xF0\x9D\x84\x9E");
  for (int i = 0; i < f->Data.Fields().Count(); ++i) {
    const TFieldDesc& fd = *f->Data.Fields()[i];
    if (fd.Name == "id" || fd.Name == "c_rowversion") {
      EXPECT_FALSE(f->Null(1, fd.Name)) << fd.Name;
      continue;
    }
    EXPECT_TRUE(f->Null(1, fd.Name)) << fd.Name;
    void* handle = nullptr;
    // Read before the type is known; the bytes are used as a handle only in the cases below whose
    // cells store a pointer.
    std::memcpy(&handle, f->Cell(1, fd.Name), sizeof handle);
    switch (fd.DataType()) {
      case dtExtString: case dtExtWideString: case dtExtVarBytes:
        EXPECT_EQ(handle, nullptr) << fd.Name;
        break;
      case dtBlob: case dtMemo: case dtWideMemo: case dtXML: {
        // An empty blob, not a null handle (XML and wide memos Unicode).
        ASSERT_NE(handle, nullptr) << fd.Name;
        auto* b = static_cast<TBlob*>(handle);
        EXPECT_EQ(b->GetSize(), 0) << fd.Name;
        EXPECT_EQ(b->IsUnicode(), fd.DataType() == dtXML || fd.DataType() == dtWideMemo) << fd.Name;
        break;
      }
      case dtVariant:
        // A NULL sql_variant still has its object; only the value inside it is empty.
        ASSERT_NE(handle, nullptr) << fd.Name;
        EXPECT_TRUE(static_cast<TVariantObject*>(handle)->Value.IsEmpty()) << fd.Name;
        break;
      default:
        break;
    }
    // Reading a NULL as text gives an empty string, so only the null flag tells it from an empty
    // value.
    EXPECT_EQ(f->Text(1, fd.Name), "") << fd.Name;
  }
}

TEST(FixtureValues, SwitchesTrimAndBraces) {
  TTDSFieldOptions o;
  o.WideStrings = false;
  auto f = Load(o);
  ASSERT_TRUE(f) << "test server dump failed";
  f->Data.TrimFixedChar = true;
  // A cell narrower than the value: the value is cut to the field.
  f->F("c_varbinary").Length = 2;
  // Size decides the room in the record, so it must follow the shortened Length and be set before
  // Layout. Length alone would leave the old cell size.
  f->F("c_varbinary").Size = SqlRecordBufferSize(dtVarBytes, 2);
  f->Layout();
  f->Values->GuidWithBraces = false;
  f->Ctx->AutoTranslate = false;  // code-page text as sent; UTF-16 text still converted
  f->CopyRows();
  ASSERT_EQ(f->F("c_ntext").GetDataType(), dtMemo);
  EXPECT_EQ(f->Blob(0, "c_ntext")->GetAsString(), "ntext värde");
  std::string umlauts;
  // Each ü is two bytes in UTF-8, so 3000 characters make 6000 bytes of memo text.
  for (int i = 0; i < 3000; ++i) umlauts += "ü";
  EXPECT_EQ(f->Blob(0, "c_nvarchar_max")->GetAsString(), umlauts);
  EXPECT_EQ(f->F("c_nvarchar").GetDataType(), dtString);
  // NVARCHAR as 8-bit text: every character arrives, in UTF-8.
  EXPECT_EQ(f->Text(0, "c_nvarchar"), "Ωmega ≈ \xF0\x9D\x84\x9E");
  {
    // Fifty two-byte characters fill NVARCHAR(50): all of them fit the cell.
    TTDSCellValues row = f->Rows[0];
    // Ω is U+03A9, sent low byte first as A9 03. It is also two bytes in UTF-8, so 50 characters
    // need 100 bytes in the cell; one sized by character count would cut the text in half.
    Bytes omegas;
    std::string expected;
    for (int i = 0; i < 50; ++i) {
      omegas.push_back(0xA9);
      omegas.push_back(0x03);
      expected += "Ω";
    }
    row[static_cast<size_t>(f->F("c_nvarchar").ActualFieldNo)].Assign(omegas);
    // Written over the second row, whose c_nvarchar was NULL, so this also shows a value replacing
    // a NULL.
    f->Values->CopyFieldValue(f->F("c_nvarchar"), f->Records[1], row);
    EXPECT_EQ(f->Text(1, "c_nvarchar"), expected);
  }
  EXPECT_EQ(f->Text(0, "c_char"), "abc");
  EXPECT_EQ(f->Text(0, "c_nchar"), "ab");
  // DE AD BE EF cut to the two-byte field; the stored length is the cut one, not that of the value
  // sent.
  EXPECT_EQ(f->Len(0, "c_varbinary"), 2);
  EXPECT_EQ(std::memcmp(f->Cell(0, "c_varbinary"), "\xDE\xAD", 2), 0);
  EXPECT_EQ(f->Text(0, "c_guid"), "6F9619FF-8B86-D011-B42D-00C04FC964FF");
  // Without exact numerics: DECIMAL as a float, MONEY as a float.
  EXPECT_EQ(f->F("c_numeric").GetDataType(), dtFloat);
  // Compared with a few units of rounding allowed, since these values went through floating point.
  EXPECT_DOUBLE_EQ(f->Get<double>(0, "c_numeric"), -12345678.90);
  EXPECT_DOUBLE_EQ(f->Get<double>(0, "c_smallmoney"), 214748.3647);
}

// ---------------------------------------------------------------------------
// Extremes and errors, on cells made by hand for the fixture's columns.

Bytes Magnitude(bool Positive, const char* Digits) {
  // Decimal digits to a sign byte and a 16-byte little-endian magnitude.
  unsigned __int128 m = 0;
  // Digits must be plain decimal digits without sign or point; the scale comes from the column. 38
  // nines still fit, as 10^38 is below 2^128.
  for (const char* p = Digits; *p; ++p) m = m * 10 + static_cast<unsigned>(*p - '0');
  // The sign byte is 1 for positive and 0 for negative. "1" therefore becomes 01, 01 and fifteen
  // zero bytes.
  Bytes b{static_cast<uint8_t>(Positive ? 1 : 0)};
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<uint8_t>(m >> (8 * i)));
  return b;
}

// Eight-byte MONEY: two 32-bit halves, each little-endian, with the high half in front. The amount
// is in ten-thousandths, so V = 1 means 0.0001 and is sent as 00 00 00 00 01 00 00 00.
Bytes Money8(int64_t V) {
  const auto u = static_cast<uint64_t>(V);
  Bytes b;
  for (int i = 4; i < 8; ++i) b.push_back(static_cast<uint8_t>(u >> (8 * i)));  // high half first
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(u >> (8 * i)));
  return b;
}

// Four-byte SMALLMONEY: the same ten-thousandths in a single little-endian number, with no swapped
// halves.
Bytes Money4(int32_t V) {
  const auto u = static_cast<uint32_t>(V);
  return Bytes{static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
               static_cast<uint8_t>(u >> 24)};
}

// Column picks the fixture field whose type and scale apply, Wire replaces that column's cell, and
// Text is the exact result expected.
struct ExtremeCase {
  const char* Column;
  Bytes Wire;
  std::string Text;
};

TEST(ExactNumerics, ExtremesDigitForDigit) {
  auto f = Load(ExactOptions());
  ASSERT_TRUE(f) << "test server dump failed";
  f->Layout();
  // The 38 digits of DECIMAL(38,10): 28 before the point and 10 after it. The same scale turns a
  // magnitude of 1 into 0.0000000001.
  const std::string nines(38, '9');
  const std::vector<ExtremeCase> cases = {
      {"c_decimal", Magnitude(true, nines.c_str()), nines.substr(0, 28) + "." + nines.substr(28)},
      {"c_decimal", Magnitude(false, nines.c_str()), "-" + nines.substr(0, 28) + "." + nines.substr(28)},
      {"c_decimal", Magnitude(true, "1"), "0.0000000001"},
      {"c_money", Money8(INT64_MAX), "922337203685477.5807"},
      {"c_money", Money8(-INT64_MAX), "-922337203685477.5807"},
      {"c_money", Money8(INT64_MIN), "-922337203685477.5808"},
      {"c_smallmoney", Money4(INT32_MAX), "214748.3647"},
      {"c_smallmoney", Money4(INT32_MIN), "-214748.3648"},
  };
  // One record serves the whole list; each case overwrites the cell of its column before reading
  // it.
  void* rec = nullptr;
  f->Data.AllocRecBuf(rec);
  f->Records.push_back(rec);
  f->Data.InitRecord(rec);
  for (const ExtremeCase& c : cases) {
    // Starts from the fixture row each time, so no cell from an earlier case is carried over.
    TTDSCellValues row = f->Rows[0];
    const TMSFieldDesc& fd = f->F(c.Column);
    row[static_cast<size_t>(fd.ActualFieldNo)].Assign(c.Wire);
    f->Values->CopyFieldValue(fd, rec, row);
    const uint8_t* cell = static_cast<uint8_t*>(rec) + fd.DataOffset;
    // Decimals are stored as TBcd, while both money types are stored as a 64-bit count of
    // ten-thousandths, so the cell must be read according to the field's type.
    if (fd.GetDataType() == dtFMTBCD) {
      TBcd b;
      std::memcpy(&b, cell, sizeof b);
      EXPECT_EQ(BcdToStr(b), c.Text) << c.Column;
    } else {
      ASSERT_EQ(fd.GetDataType(), dtBCD);
      int64_t v;
      std::memcpy(&v, cell, sizeof v);
      EXPECT_EQ(MoneyText(v), c.Text) << c.Column;
    }
  }
}

TEST(ExactNumerics, DecimalIntoScaledAmountWhenTheBCDOptionAsksForIt) {
  TTDSFieldOptions o;
  o.ConnectionEnableBCD = true;
  auto f = Load(o);
  ASSERT_TRUE(f) << "test server dump failed";
  f->Layout();
  void* rec = nullptr;
  // CopyRows is not called in this test, so this record is index 0, which Get uses below.
  f->Data.AllocRecBuf(rec);
  f->Records.push_back(rec);
  f->Data.InitRecord(rec);
  ASSERT_EQ(f->F("c_numeric").GetDataType(), dtBCD);
  f->Values->CopyFieldValue(f->F("c_numeric"), rec, f->Rows[0]);
  // The scale grows from two digits to four: -12345678.90 is stored as -123456789000.
  EXPECT_EQ(MoneyText(f->Get<int64_t>(0, "c_numeric")), "-12345678.9000");
  // DECIMAL(38,10) beyond the 64-bit amount: an error, not a wrapped value.
  ASSERT_EQ(f->F("c_decimal").GetDataType(), dtBCD);
  EXPECT_THROW(f->Values->CopyFieldValue(f->F("c_decimal"), rec, f->Rows[0]), EConvertError);
}

TEST(CopyFieldValue, BadColumnAndBrokenValues) {
  auto f = Load(TTDSFieldOptions{});
  ASSERT_TRUE(f) << "test server dump failed";
  f->Layout();
  void* rec = nullptr;
  f->Data.AllocRecBuf(rec);
  f->Records.push_back(rec);
  f->Data.InitRecord(rec);
  TMSFieldDesc& fd = f->F("c_int");
  const int32_t col = fd.ActualFieldNo;
  // The column count is the first index past the end, the smallest one that must be refused. The
  // real number is put back below, before the field is used again.
  fd.ActualFieldNo = static_cast<int32_t>(f->Ctx->FieldInfos.size());
  try {
    f->Values->CopyFieldValue(fd, rec, f->Rows[0]);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Field index out of range");
  }
  fd.ActualFieldNo = col;
  TTDSCellValues row = f->Rows[0];
  // An INT needs four bytes.
  row[static_cast<size_t>(col)].Assign(TBytes{1, 2});  // two bytes for an INT
  EXPECT_THROW(f->Values->CopyFieldValue(fd, rec, row), Exception);
  // A row version of another length is refused.
  TMSFieldDesc& rv = f->F("c_rowversion");
  TCRTableInfo* t = f->Tables.Add();
  rv.TableInfo = t;
  row[static_cast<size_t>(rv.ActualFieldNo)].Assign(TBytes{1, 2, 3});
  EXPECT_THROW(f->Values->CopyFieldValue(rv, rec, row), EAssertionFailed);
}

TEST(XMLFields, RollbackTextAndRelease) {
  auto f = Load(TTDSFieldOptions{});
  ASSERT_TRUE(f) << "test server dump failed";
  f->Layout();
  f->CopyRows();
  const TMSFieldDesc& fd = f->F("c_xml");
  EXPECT_TRUE(fd.IsBlob());
  TBlob* blob = f->Blob(0, "c_xml");
  // Read before the change, to compare with the old value asked for below.
  const std::string before = blob->GetAsString();
  blob->SetAsString("<b/>");  // the first change keeps the old value
  Variant v;
  // The third argument asks for the value from before the change. Reading it must not leave the
  // blob switched to that value: the flag is off again afterwards, and the plain read returns the
  // new text.
  TTDSRecordValues::GetDataAsVariant(f->Cell(0, "c_xml"), dtXML, true, v);
  EXPECT_EQ(v.AsString(), before);
  EXPECT_FALSE(blob->GetUseRollback());
  TTDSRecordValues::GetDataAsVariant(f->Cell(0, "c_xml"), dtXML, false, v);
  EXPECT_EQ(v.AsString(), "<b/>");
  // The record's reference goes back; the handle is cleared with the last one.
  blob->AddRef();
  // The blob now has two references, the record's and the one just added. The first release leaves
  // the handle in place; the second drops the last reference and clears it, after which the blob
  // pointer must not be used.
  EXPECT_TRUE(f->Values->FreeComplexField(f->Records[0], fd));
  EXPECT_EQ(f->Blob(0, "c_xml"), blob);
  EXPECT_TRUE(f->Values->FreeComplexField(f->Records[0], fd));
  EXPECT_EQ(f->Blob(0, "c_xml"), nullptr);
  // TEXT is not the helper's business, so it returns false and TValueData would pass the field on
  // to the base class.
  EXPECT_FALSE(f->Values->FreeComplexField(f->Records[0], f->F("c_text")));
  // A created field holds a fresh Unicode blob.
  EXPECT_TRUE(f->Values->CreateComplexField(f->Records[0], fd));
  EXPECT_TRUE(f->Blob(0, "c_xml")->IsUnicode());
  EXPECT_FALSE(f->Values->CreateComplexField(f->Records[0], f->F("c_int")));
}

TEST(Counts, CharAndWideBytes) {
  // The counts depend on the field's subtype alone, so no connection is needed.
  TTDS7CommandContext ctx(nullptr);
  TValueData data;
  TTDSRecordValues values(data, ctx);
  TMSFieldDesc wide(&TValueData::Class());
  wide.SetSubDataType(SubTypeUnicode);
  TMSFieldDesc narrow(&TValueData::Class());
  // Ten bytes are five characters in a Unicode field but ten in a narrow one. The next pair goes
  // the other way to bytes of wide text: the Unicode count is already in bytes, while ten narrow
  // characters need 20.
  EXPECT_EQ(values.CharCount(wide, 10), 5);
  EXPECT_EQ(values.CharCount(narrow, 10), 10);
  EXPECT_EQ(values.WideByteCount(wide, 10), 10);
  EXPECT_EQ(values.WideByteCount(narrow, 10), 20);
  data.TrimFixedChar = true;
  // Trimming takes both the data object's switch and a true argument; with the switch on, false
  // still means no trimming.
  EXPECT_TRUE(values.GetTrimOption(true));
  EXPECT_FALSE(values.GetTrimOption(false));
  // For these types the size comes from the type alone, so a length of 0 is fine.
  EXPECT_EQ(SqlRecordBufferSize(dtInt8, 0), 1);
  EXPECT_EQ(SqlRecordBufferSize(dtInt16, 0), 2);
  EXPECT_TRUE(SqlIsBlobDataType(dtXML));
  // A variant cell also holds a pointer to an object, yet the type does not count as a blob.
  EXPECT_FALSE(SqlIsBlobDataType(dtVariant));
}

}  // namespace
}  // namespace tavrin
