// Smart fetch of the provider record set against a fake provider that
// answers the key-only and by-key statements from a table: which groups of
// rows are read by key and with which parameter values, rows gone on the
// server, the failures of the open and of a by-key read, and the sharing of
// blob values between cached items and record copies (counted blobs, and
// the sanitizers, show nothing released twice or leaked).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "access/cr_props.h"
#include "access/sql_generator.h"
#include "fake_provider.h"
#include "sql_generator_test_support.h"

namespace tavrin {
namespace {

using fake::MessageOf;
using fake::TFakeBlob;
using fake::TFakeConnection;
using fake::TFakeSmartRecordSet;
using fake::TFakeTable;
using IH = ItemHeader;

const char* const kQuery = "SELECT id, name, data FROM t";

// Records what the before-fetch-values handler saw.
struct FetchValuesWatch {
  std::vector<int32_t> orders;
  std::vector<int> liveBlobsBefore;
  void Before(PItemHeader First, int32_t Count) {
    orders.push_back(IH::Order(First));
    orders.push_back(Count);
    liveBlobsBefore.push_back(TFakeBlob::Live);
  }
};

class SmartFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    table.Columns = {{"id", dtInt32, 0, false}, {"name", dtString, 20, false}, {"data", dtBlob, 0, false}};
    for (int32_t i = 1; i <= 10; ++i)
      table.Rows.push_back({Variant(i), Variant("n" + std::to_string(i)), Variant("blob" + std::to_string(i))});
    rs.SetConnection(&conn);
    rs.Table = &table;
    rs.SetProp(prKeyFields, Variant(std::string("id")));
    generator = TDASQLGenerator::Class().Create(gentest::RecordSetService::Class());
    generator->SetRecordSet(&rs);
    gentest::RecordSetService::RecordSet = &rs;
    rs.SQLGenerator = generator.get();
    rs.SmartFetchState = 1;
    rs.SetSQL(kQuery);
  }
  void TearDown() override {
    for (void* b : copies) rs.FreeRecBuf(b);
    copies.clear();
    rs.Close();
    EXPECT_EQ(TFakeBlob::Live, 0);
    gentest::RecordSetService::RecordSet = nullptr;
  }

  // A record buffer (a borrowed view until it is made a holder) freed at
  // the end of the test.
  void* NewBuf() {
    void* b = nullptr;
    rs.AllocRecBuf(b);
    rs.InitRecord(b);
    copies.push_back(b);
    return b;
  }
  // Moves to record RecNo (1-based) and reads it into RecBuf.
  void Goto(int32_t RecNo, void* RecBuf) {
    rs.SetToBegin();
    for (int32_t i = 0; i < RecNo; ++i) rs.GetNextRecord(RecBuf);
  }
  std::string Text(const std::string& Field, void* RecBuf) {
    Variant v;
    rs.GetFieldAsVariant(*rs.FieldByName(Field), RecBuf, v);
    return v.IsNull() ? "<null>" : v.AsString();
  }
  std::string BlobText(void* RecBuf) {
    if (rs.GetNull(*rs.FieldByName("data"), RecBuf)) return "<null>";
    TBlob* blob = rs.GetBlob(*rs.FieldByName("data"), RecBuf);
    std::string s(static_cast<size_t>(blob->GetSize()), '\0');
    blob->Read(0, blob->GetSize(), s.data());
    return s;
  }
  PItemHeader ItemAt(int32_t RecNo) {
    PItemHeader it = rs.GetFirstItem();
    while (it && IH::Order(it) != RecNo) it = IH::Next(it);
    return it;
  }
  uint8_t StateOf(int32_t RecNo) { return rs.RecordSmartState(TBlockManager::GetRecordBuf(ItemAt(RecNo))); }
  std::vector<int32_t> LastParams() {
    std::vector<int32_t> out;
    for (const Variant& v : rs.FakeCmd().ExecutedParams.back()) out.push_back(std::stoi(v.AsString()));
    return out;
  }

  // A key-only statement with a column the record set does not have.
 public:
  void KeyOnlyWithOtherColumn(std::string& SQL) { SQL = "SELECT id, other FROM t"; }

 protected:
  TFakeConnection conn;
  TFakeTable table;
  TFakeSmartRecordSet rs;
  std::unique_ptr<TDASQLGenerator> generator;
  std::vector<void*> copies;
};

TEST_F(SmartFetch, KeysFirstThenGroupsOfNeighboursByKey) {
  FetchValuesWatch watch;
  rs.OnBeforeFetchValues = TOnBeforeFetchValuesProc::Bind<&FetchValuesWatch::Before>(&watch);
  rs.Open();
  // The open describes the query, then reads every key and nothing else.
  ASSERT_EQ(conn.Log, std::vector<std::string>{"execute SELECT id FROM t"});
  EXPECT_EQ(rs.GetRecordCount(), 10);
  for (int32_t n = 1; n <= 10; ++n) EXPECT_EQ(StateOf(n), 0) << n;
  EXPECT_EQ(TFakeBlob::Live, 0);

  void* rec = NewBuf();
  Goto(6, rec);
  EXPECT_EQ(conn.Log.size(), 1u);  // navigation alone reads no values
  EXPECT_EQ(Text("name", rec), "n6");
  ASSERT_EQ(conn.Log.size(), 2u);
  EXPECT_EQ(conn.Log[1], "execute SELECT id, name, data FROM t\nWHERE  ((id=?) OR (id=?) OR (id=?) OR (id=?)) ");
  EXPECT_EQ(LastParams(), (std::vector<int32_t>{6, 7, 8, 9}));
  EXPECT_EQ(BlobText(rec), "blob6");
  for (int32_t n = 1; n <= 10; ++n) EXPECT_EQ(StateOf(n), n >= 6 && n <= 9 ? 1 : 0) << n;
  EXPECT_EQ(TFakeBlob::Live, 4);
  // The parameters the by-key statement added are gone again before the next one.
  rs.GetPriorRecord(rec);
  EXPECT_EQ(Text("name", rec), "n5");
  ASSERT_EQ(conn.Log.size(), 3u);
  EXPECT_EQ(LastParams(), (std::vector<int32_t>{5, 6, 7, 8}));
  // Rows 6-9 had given their values back before rows 5-8 were read.
  EXPECT_EQ(watch.orders, (std::vector<int32_t>{6, 4, 5, 4}));
  EXPECT_EQ(watch.liveBlobsBefore, (std::vector<int>{0, 0}));
  EXPECT_EQ(StateOf(9), 0);
  EXPECT_EQ(TFakeBlob::Live, 4);
  // Rows read already are read again from the cache.
  rs.GetNextRecord(rec);
  EXPECT_EQ(BlobText(rec), "blob6");
  EXPECT_EQ(conn.Log.size(), 3u);
  // At the end the group extends backwards.
  Goto(10, rec);
  EXPECT_EQ(Text("name", rec), "n10");
  EXPECT_EQ(LastParams(), (std::vector<int32_t>{7, 8, 9, 10}));
  rs.GetNextRecord(rec);
  EXPECT_TRUE(rs.GetEOF());
  // Close gives the user's query back with no parameters left over.
  rs.Close();
  EXPECT_EQ(rs.GetCommand()->GetSQL(), kQuery);
  EXPECT_EQ(rs.GetCommand()->GetParams().Count(), 0);
  EXPECT_EQ(rs.SmartFetchState, 1);
  EXPECT_EQ(TFakeBlob::Live, 0);
}

TEST_F(SmartFetch, RowGoneOnTheServerLeavesTheCache) {
  rs.Open();
  table.RemoveRow(Variant(int32_t{7}));
  void* rec = NewBuf();
  Goto(6, rec);
  EXPECT_EQ(Text("name", rec), "n6");
  EXPECT_EQ(rs.GetRecordCount(), 9);
  // Records after it moved up one place.
  Goto(7, rec);
  EXPECT_EQ(Text("name", rec), "n8");
  Goto(9, rec);
  EXPECT_EQ(Text("name", rec), "n10");
  rs.SetToBegin();
  int n = 0;
  while (true) {
    rs.GetNextRecord(rec);
    if (rs.GetEOF()) break;
    ++n;
  }
  EXPECT_EQ(n, 9);
}

TEST_F(SmartFetch, RowAskedForGoneWithPrefetchedFields) {
  rs.SetProp(prPrefetchedFields, Variant(std::string("name")));
  rs.Open();
  EXPECT_EQ(conn.Log.back(), "execute SELECT id, name FROM t");
  table.RemoveRow(Variant(int32_t{6}));
  void* rec = NewBuf();
  Goto(6, rec);
  // A prefetched field is read without a fetch.
  EXPECT_EQ(Text("name", rec), "n6");
  EXPECT_EQ(conn.Log.size(), 1u);
  EXPECT_EQ(MessageOf([&] { Text("data", rec); }), "Record is not found");
  EXPECT_EQ(rs.GetRecordCount(), 9);
  // Without prefetched fields the copy takes the neighbour's values.
  rs.Close();
  rs.SetProp(prPrefetchedFields, Variant(std::string()));
  rs.Open();
  table.RemoveRow(Variant(int32_t{2}));
  Goto(2, rec);
  EXPECT_EQ(Text("name", rec), "n3");
}

TEST_F(SmartFetch, OpenFailuresGiveTheUserTextBack) {
  struct Case {
    const char* sql;
    const char* keyFields;
    const char* message;
  };
  const Case cases[] = {
      {"SELECT 1 AS id", "id", "Only SELECT statement is allowed"},  // no FROM to read the keys from
      {kQuery, "", "Key fields not found"},
      {kQuery, "nosuch", "Field nosuch not found"},
  };
  for (const Case& c : cases) {
    for (bool createParams : {true, false}) {
      SCOPED_TRACE(std::string(c.sql) + " / " + c.keyFields);
      rs.GetCommand()->SetProp(prCreateParams, Variant(createParams));
      rs.SetProp(prKeyFields, Variant(std::string(c.keyFields)));
      rs.SetSQL(c.sql);
      EXPECT_EQ(MessageOf([&] { rs.Open(); }), c.message);
      EXPECT_FALSE(rs.Active);
      EXPECT_EQ(rs.GetCommand()->GetSQL(), c.sql);
      EXPECT_EQ(rs.GetCommand()->GetCreateParams(), createParams);
      EXPECT_NE(rs.SmartFetchState, 0);
    }
  }
  // The record set opens once the query is fit.
  rs.SetProp(prKeyFields, Variant(std::string("id")));
  rs.SetSQL(kQuery);
  rs.Open();
  EXPECT_EQ(rs.GetRecordCount(), 10);
}

TEST_F(SmartFetch, ByKeyResultMustDescribeTheSameFields) {
  const std::vector<std::vector<std::string>> answers = {
      {"id", "name", "data", "extra"},  // one column more
      {"name", "id", "data"},           // a column in another position
  };
  for (const std::vector<std::string>& columns : answers) {
    rs.Close();
    table.ByKeyColumns = columns;
    rs.Open();
    void* rec = NewBuf();
    Goto(1, rec);
    EXPECT_EQ(MessageOf([&] { Text("name", rec); }),
              "Fields of received result set do not correspond to fields of source dataset");
    EXPECT_EQ(TFakeBlob::Live, 0);
  }
  // A key-only result with a column the record set lacks.
  rs.Close();
  table.ByKeyColumns.clear();
  rs.OnGetSmartFetchKeyOnlySQL = TOnGetSmartFetchKeyOnlySQLProc::Bind<&SmartFetch::KeyOnlyWithOtherColumn>(this);
  EXPECT_EQ(MessageOf([&] { rs.Open(); }), "Key fields not found");
  EXPECT_EQ(rs.GetCommand()->GetSQL(), kQuery);
}

TEST_F(SmartFetch, CopiesShareBlobValuesPastTheHolderLimit) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    rs.Open();
    void* rec = NewBuf();
    Goto(1, rec);
    ASSERT_EQ(BlobText(rec), "blob1");
    PItemHeader item = ItemAt(1);
    void* itemRec = TBlockManager::GetRecordBuf(item);
    const int32_t share = rs.RecordShareIndex(itemRec);
    ASSERT_GE(share, 0);
    EXPECT_EQ(rs.ShareHolders(share), 1);

    // 200 copies of row 1: the entry counts 155 holders, the others take
    // references of their own.
    std::vector<void*> held;
    for (int i = 0; i < 200; ++i) {
      void* copy = nullptr;
      rs.AllocRecBuf(copy);
      std::memcpy(copy, itemRec, static_cast<size_t>(rs.RecordSize));
      rs.AddRefRecordObjects(copy);
      held.push_back(copy);
    }
    EXPECT_EQ(rs.ShareHolders(share), 155);
    int own = 0;
    for (void* c : held) own += rs.RecordShareIndex(c) != share;
    EXPECT_EQ(own, 46);

    // Reading further gives row 1 up: its values stay for the copies.
    Goto(5, rec);
    EXPECT_EQ(Text("name", rec), "n5");
    EXPECT_EQ(rs.RecordSmartState(itemRec), 2);
    for (void* c : held) ASSERT_EQ(BlobText(c), "blob1");

    // The copies let go; the last holder of the entry takes the values
    // along and row 1 reads them again on its next access.
    for (void* c : held) rs.ReleaseRecordObjects(c);
    for (void* c : held) rs.FreeRecBuf(c);
    EXPECT_EQ(rs.RecordShareIndex(itemRec), -1);
    EXPECT_EQ(rs.RecordSmartState(itemRec), 0);
    EXPECT_EQ(TFakeBlob::Live, 4);  // rows 5-8
    Goto(1, rec);
    EXPECT_EQ(BlobText(rec), "blob1");

    // A kept copy of a key-only row follows its row when that is read.
    void* keyCopy = NewBuf();
    Goto(9, keyCopy);
    rs.AddRefRecordObjects(keyCopy);
    EXPECT_EQ(BlobText(keyCopy), "blob9");
    EXPECT_EQ(rs.RecordShareIndex(keyCopy), rs.RecordShareIndex(TBlockManager::GetRecordBuf(ItemAt(9))));
    EXPECT_EQ(rs.ShareHolders(rs.RecordShareIndex(keyCopy)), 2);

    // Copies still held at close are given back after it, harmlessly.
    rs.Close();
    EXPECT_EQ(TFakeBlob::Live, 0);
    rs.ReleaseRecordObjects(keyCopy);
  }
}

TEST_F(SmartFetch, ReopenRunsTheWholeOpenAgain) {
  fake::TFakeRecordSet plain;
  EXPECT_FALSE(plain.IsFullReopenRequired());
  EXPECT_TRUE(rs.IsFullReopenRequired());
  rs.Open();
  void* rec = NewBuf();
  Goto(3, rec);
  EXPECT_EQ(Text("name", rec), "n3");
  table.RemoveRow(Variant(int32_t{10}));
  conn.Log.clear();
  rs.Reopen();
  // Closed and opened: the keys are read afresh and no values are kept.
  EXPECT_EQ(conn.Log, std::vector<std::string>{"execute SELECT id FROM t"});
  EXPECT_EQ(rs.GetRecordCount(), 9);
  for (int32_t n = 1; n <= 9; ++n) EXPECT_EQ(StateOf(n), 0) << n;
  EXPECT_EQ(TFakeBlob::Live, 0);
  Goto(3, rec);
  EXPECT_EQ(Text("name", rec), "n3");
  EXPECT_EQ(conn.Log.size(), 2u);
}

TEST_F(SmartFetch, OutsideSmartFetchKeptCopiesHoldReferencesOfTheirOwn) {
  rs.SmartFetchState = 0;
  conn.SetProp(prRecordFlag34, Variant(int32_t{7}));
  rs.Open();
  EXPECT_EQ(conn.Log, std::vector<std::string>{std::string("execute ") + kQuery});
  EXPECT_EQ(rs.RecordFlags, 7);  // what each new item of the connection's record sets receives
  void* copy = NewBuf();
  Goto(1, copy);
  TBlob* blob = rs.GetBlob(*rs.FieldByName("data"), copy);
  EXPECT_EQ(blob->RefCount(), 1);  // a borrowed view
  rs.AddRefRecordObjects(copy);
  EXPECT_EQ(blob->RefCount(), 2);
  rs.ReleaseRecordObjects(copy);
  EXPECT_EQ(blob->RefCount(), 1);
  EXPECT_EQ(BlobText(copy), "blob1");
}

}  // namespace
}  // namespace tavrin
