// Field value encryption in the provider record set: the fields named in
// EncryptedFields get the encryptor's methods and a decrypted bit, fetched
// rows are decrypted in place for every carried type (blobs and memos
// included), plain values in the same columns pass unchanged, a value the
// application writes counts as plain, a failed hash with ihSkipData gives a
// null field, and fields of types that cannot be encrypted are refused.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "access/cr_encryptor.h"
#include "access/cr_props.h"
#include "access/cr_record_set.h"
#include "access/sql_parser.h"
#include "memdata/blob.h"
#include "typemap/map_rules.h"

namespace tavrin {
namespace {

// The SQL lexer gives the record set its name-list splitter.
class EncCommandClass : public TCRCommandClass {
 public:
  using TCRCommandClass::TCRCommandClass;
  const TParserClass& GetParserClass() const override { return TSQLParser::Class(); }
};

// A command with no server behind it: Execute only moves the cursor state on, and the rows come
// from EncRecordSet::InternalFetch.
class EncCommand : public TCRCommand {
 public:
  TAVRIN_CLASS(EncCommand, TCRCommand)
  static const TCRCommandClass& Class() {
    static const EncCommandClass c{StaticClassInfo(), &TCRCommandClass::Construct<EncCommand>};
    return c;
  }
  const TCRCommandClass& GetClass() const override { return Class(); }
  TCursorState GetCursorState() override { return state; }
  void SetCursorState(TCursorState Value) override { state = Value; }
  void Execute() override { state = csExecuted; }
  TCursorState state = csInactive;
};

struct Column {
  std::string name;
  TDataType type;
  uint16_t length;
  int16_t dbType = 0;
};

// Rows are given as the server would send them: text as variants, large
// objects as their stored bytes (wide memos as UTF-16LE).
using Row = std::vector<Variant>;

class EncRecordSet : public TCRRecordSet {
 public:
  // Three rows per fetch make the five rows of the first test span more than one block, so
  // decryption is also tested past the first fetch.
  EncRecordSet() {
    CreateCommand();
    SetProp(prFetchRows, Variant(int32_t{3}));
  }
  // The data is released here, while this class's overrides still exist; in the base destructor
  // virtual calls would no longer reach them.
  ~EncRecordSet() override { DestroyData(); }

  std::vector<Column> columns;
  std::vector<Row> rows;

  // The fields of the n-th cached row.
  void* Record(int n) {
    // Follows the item chain from the first cached row and gives null when n is past the end, so
    // callers must have fetched the row already.
    PItemHeader it = GetFirstItem();
    for (int i = 0; i < n && it; ++i) it = ItemHeader::Next(it);
    return it ? TBlockManager::GetRecordBuf(it) : nullptr;
  }
  Variant Value(int row, const std::string& field) {
    Variant v;
    GetFieldAsVariant(*FieldByName(field), Record(row), v);
    return v;
  }
  TBlob* BlobAt(int row, const std::string& field) { return GetBlob(*FieldByName(field), Record(row)); }

 protected:
  void CreateCommand() override { SetCommand(std::make_unique<EncCommand>()); }

  // Builds the fields from the columns list in its order. Length and Size are set separately: Size
  // is the room the type needs in the record buffer, and FieldNo counts from 1.
  void InternalInitFieldDescs() override {
    uint16_t no = 0;
    for (const Column& c : columns) {
      std::unique_ptr<TFieldDesc> fd = CreateFieldDesc();
      fd->Name = fd->ActualName = c.name;
      fd->SetDataType(c.type);
      fd->Length = c.length;
      fd->Size = ClassType().GetBufferSize(c.type, c.length);
      fd->FieldNo = ++no;
      static_cast<TCRFieldDesc*>(fd.get())->DBType = c.dbType;
      Fields().Add(std::move(fd));
    }
  }

  // Fills one block from rows, with next_ remembering the place between calls. With five rows and
  // room for three, the first call gives 3 and the second 2; the short block sets csFetched. When
  // the rows end exactly at a block's edge, a further call returns 0 and sets it.
  void InternalFetch(PBlockHeader Block, bool, int32_t& Fetched) override {
    const int cap = BlockHeader::ItemCount(Block);
    int n = 0;
    for (; n < cap && next_ < static_cast<int>(rows.size()); ++n, ++next_) {
      void* rec = BlockRecord(Block, n);
      InitRecord(rec);
      // The blob objects have to exist in the record before GetBlob is asked for one below.
      CreateComplexFields(rec, true);
      const Row& row = rows[static_cast<size_t>(next_)];
      for (size_t i = 0; i < row.size(); ++i) {
        TFieldDesc& f = *Fields().Items(static_cast<int>(i));
        if (row[i].IsNull()) continue;
        if (f.IsBlob()) {
          TBlob* blob = GetBlob(f, rec);
          blob->SetPieceSize(7);  // blocks straddle pieces
          const TBytes& b = row[i].Bytes();
          // Writes the value in chunks of at most 7 bytes, so 16 bytes arrive as 7, 7 and 2. An
          // encrypted block therefore never lies within one piece and decryption has to work
          // across the boundaries.
          for (size_t at = 0; at < b.size(); at += 7)
            blob->Write(static_cast<int32_t>(at), static_cast<int32_t>(std::min<size_t>(7, b.size() - at)),
                        b.data() + at);
          // Writing into the blob object does not go through the field, so the null flag is
          // cleared by hand.
          SetNull(f, rec, false);
        } else {
          PutFieldAsVariant(f, rec, row[i]);
        }
      }
    }
    Fetched = n;
    if (n < cap) SetCursorState(csFetched);
  }

 private:
  int next_ = 0;
};

TBytes BytesOf(const std::string& s) { return TBytes(s.begin(), s.end()); }
// Low byte first, as UTF-16LE wants it: U+00E9 becomes E9 00.
TBytes WideBytesOf(const std::u16string& s) {
  TBytes b;
  for (char16_t c : s) {
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  return b;
}

class RecordSetEncryption : public ::testing::Test {
 protected:
  void SetUp() override {
    enc.SetEncryptionAlgorithm(eaAES256);
    enc.SetPassword("record set password");
    rs.columns = {{"id", dtInt32, 0},         {"s", dtString, 250},       {"es", dtExtString, 250},
                  {"w", dtWideString, 250},   {"ew", dtExtWideString, 250}, {"vb", dtVarBytes, 200},
                  {"evb", dtExtVarBytes, 200}, {"m", dtMemo, 0},           {"wm", dtWideMemo, 0},
                  {"b", dtBlob, 0}};
    rs.Encryptor = &enc;
    // The spaces and the capitals in " ES " are deliberate test input, since names are trimmed and
    // matched without regard to case. The id column is left out as the unencrypted control.
    rs.EncryptedFields = "s; ES ;w;ew;vb;evb;m;wm;b";
  }

  Variant Hex(const TBytes& plain, uint16_t type) {
    uint32_t n = static_cast<uint32_t>(plain.size());
    return enc.EncryptValue(plain.data(), type, n);
  }
  // The id goes into every value, so a row decrypted into the wrong record would be noticed. It
  // must be a single digit, because the wide text adds it to the character 0. The last value is
  // 300 bytes long to cover many cipher blocks and blob pieces.
  Row EncryptedRow(int id) {
    const std::string t = "text " + std::to_string(id);
    const std::u16string w = u"wide \u00e9 " + std::u16string(1, static_cast<char16_t>(u'0' + id));
    const TBytes big(300, static_cast<uint8_t>(id));
    return {Variant(int32_t{id}),
            Hex(BytesOf(t), dtString),
            Hex(BytesOf(t + "x"), dtString),
            Hex(WideBytesOf(w), dtWideString),
            Hex(WideBytesOf(w + u"x"), dtWideString),
            Hex(TBytes{1, 2, 3, static_cast<uint8_t>(id)}, dtBytes),
            Hex(TBytes{9, 8, static_cast<uint8_t>(id)}, dtBytes),
            Hex(BytesOf("memo " + t), dtMemo),
            Hex(WideBytesOf(u"wide memo " + w), dtWideMemo),
            Hex(big, dtBytes)};
  }

  // Declared before rs and so destroyed after it, because the record set keeps a plain pointer to
  // the encryptor.
  TCREncryptor enc;
  EncRecordSet rs;
};

TEST_F(RecordSetEncryption, FetchedRowsAreDecryptedAndPlainRowsPass) {
  rs.rows = {EncryptedRow(1), EncryptedRow(2), EncryptedRow(3), EncryptedRow(4)};
  // The fifth row holds unencrypted values in the same columns, which must come through unchanged
  // and without the decrypted bit.
  Row plain = {Variant(int32_t{5}), Variant("plain s"), Variant("plain es"), Variant(WideString(u"plain w")),
               Variant(WideString(u"plain ew")), Variant::FromBytes(TBytes{7, 7}), Variant::FromBytes(TBytes{6}),
               Variant::FromBytes(BytesOf("plain memo")), Variant::FromBytes(WideBytesOf(u"plain wm")),
               Variant::FromBytes(BytesOf("plain blob"))};
  rs.rows.push_back(plain);
  rs.Open();
  rs.FetchToEnd();
  // Nine of the ten columns are named in EncryptedFields.
  EXPECT_EQ(rs.EncryptedFieldCount(), 9);
  for (int i = 0; i < 4; ++i) {
    const int id = i + 1;
    SCOPED_TRACE(id);
    const std::string t = "text " + std::to_string(id);
    const std::u16string w = u"wide \u00e9 " + std::u16string(1, static_cast<char16_t>(u'0' + id));
    EXPECT_EQ(rs.Value(i, "s").AsString(), t);
    EXPECT_EQ(rs.Value(i, "es").AsString(), t + "x");
    EXPECT_EQ(rs.Value(i, "w").AsWideString(), w);
    EXPECT_EQ(rs.Value(i, "ew").AsWideString(), w + u"x");
    EXPECT_EQ(rs.Value(i, "vb").Bytes(), (TBytes{1, 2, 3, static_cast<uint8_t>(id)}));
    EXPECT_EQ(rs.Value(i, "evb").Bytes(), (TBytes{9, 8, static_cast<uint8_t>(id)}));
    EXPECT_EQ(rs.BlobAt(i, "m")->GetAsBytes(), BytesOf("memo " + t));
    EXPECT_EQ(rs.BlobAt(i, "wm")->GetAsBytes(), WideBytesOf(u"wide memo " + w));
    EXPECT_EQ(rs.BlobAt(i, "b")->GetAsBytes(), TBytes(300, static_cast<uint8_t>(id)));
    for (const char* f : {"s", "es", "w", "ew", "vb", "evb", "m", "wm", "b"})
      EXPECT_TRUE(rs.IsFieldDecrypted(*rs.FieldByName(f), rs.Record(i))) << f;
    EXPECT_FALSE(rs.IsFieldDecrypted(*rs.FieldByName("id"), rs.Record(i)));
  }
  EXPECT_EQ(rs.Value(4, "s").AsString(), "plain s");
  EXPECT_EQ(rs.Value(4, "ew").AsWideString(), u"plain ew");
  EXPECT_EQ(rs.Value(4, "evb").Bytes(), TBytes{6});
  EXPECT_EQ(rs.BlobAt(4, "wm")->GetAsBytes(), WideBytesOf(u"plain wm"));
  EXPECT_EQ(rs.BlobAt(4, "b")->GetAsBytes(), BytesOf("plain blob"));
  for (const char* f : {"s", "es", "w", "ew", "vb", "evb", "m", "wm", "b"})
    EXPECT_FALSE(rs.IsFieldDecrypted(*rs.FieldByName(f), rs.Record(4))) << f;

  // What the application writes counts as plain.
  TFieldDesc& s = *rs.FieldByName("s");
  // Setting null drops the decrypted bit, and writing a value sets it again: the bit says that the
  // field now holds plain text from an encrypted column.
  rs.SetNull(s, rs.Record(0), true);
  EXPECT_FALSE(rs.IsFieldDecrypted(s, rs.Record(0)));
  rs.PutFieldAsVariant(s, rs.Record(0), Variant("written"));
  EXPECT_TRUE(rs.IsFieldDecrypted(s, rs.Record(0)));

  auto& field = static_cast<TCRFieldDesc&>(s);
  EXPECT_TRUE(field.Encrypted);
  EXPECT_TRUE(field.EncryptionMethod);
  EXPECT_FALSE(static_cast<TCRFieldDesc*>(rs.FieldByName("id"))->Encrypted);
  EXPECT_TRUE(rs.IsEncryptedFieldName("EVB"));
  EXPECT_FALSE(rs.IsEncryptedFieldName("id"));
  rs.Close();
}

TEST_F(RecordSetEncryption, FailedHashWithSkipDataGivesANullField) {
  Row row = EncryptedRow(1);
  std::string s = row[1].AsString();
  // Swaps the last character for another digit, so the text stays well formed and only the hash
  // check can fail. The blob is damaged below by flipping one bit of its last byte.
  s.back() = s.back() == '0' ? '1' : '0';  // the stored hash, in the clear
  row[1] = Variant(s);
  TBytes b = row[9].Bytes();
  ASSERT_FALSE(b.empty());
  b.back() ^= 1;
  row[9] = Variant::FromBytes(b);
  rs.rows = {row};
  enc.SetInvalidHashAction(ihSkipData);
  rs.Open();
  EXPECT_TRUE(rs.GetNull(*rs.FieldByName("s"), rs.Record(0)));
  EXPECT_TRUE(rs.GetNull(*rs.FieldByName("b"), rs.Record(0)));
  // Only the two damaged fields become null; an intact field of the same row is still decrypted.
  EXPECT_EQ(rs.Value(0, "es").AsString(), "text 1x");
  rs.Close();

  enc.SetInvalidHashAction(ihFail);
  // A second record set is needed because next_ in rs has already passed its only row and is not
  // reset by Close, so reopening rs would fetch nothing and raise no error.
  EncRecordSet again;
  again.columns = rs.columns;
  again.Encryptor = &enc;
  again.EncryptedFields = rs.EncryptedFields;
  again.rows = {row};
  try {
    again.Open();
    ADD_FAILURE() << "no error";
  } catch (const EInvalidHash& e) {
    EXPECT_EQ(e.Message(), "Encrypted data is corrupt - Invalid hash");
  }
}

TEST_F(RecordSetEncryption, FieldsThatCannotBeEncryptedAreRefused) {
  // Gives the number 30201 a name, so the first case reports fixedimage. With dbType 0 there is no
  // name and the message falls back to the number of the data type.
  DBTypeInfos().AddTypeInfo(30201, "fixedimage", true, false);
  struct {
    Column column;
    const char* message;
  } cases[] = {
      {{"x", dtExtBytes, 20, 30201}, "Data type can't be encrypted: fixedimage"},
      {{"x", dtExtBytes, 20, 0}, "Data type can't be encrypted: 29"},
      {{"x", dtInt32, 0, 0}, "Data type can't be encrypted: 9"},
  };
  for (const auto& c : cases) {
    EncRecordSet bad;
    bad.columns = {c.column};
    bad.Encryptor = &enc;
    bad.EncryptedFields = "X";
    try {
      // The refusal comes from Open itself; these record sets have no rows, so no value is needed
      // to trigger it.
      bad.Open();
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // Without an encryptor the names are only names.
  EncRecordSet none;
  none.columns = {{"x", dtExtBytes, 20, 0}};
  none.EncryptedFields = "x";
  none.Open();
  EXPECT_EQ(none.EncryptedFieldCount(), 0);
}

}  // namespace
}  // namespace tavrin
