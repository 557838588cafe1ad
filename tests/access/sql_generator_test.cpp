// The SQL generator: the golden texts of the row statements (positional and
// named markers, Old_ and P_<n>_ names, null keys, names that need quotes),
// refresh, check-deleted, the record count, the smart-fetch builders with
// their parameter positions, and the SQL Server flavour (DEFAULT VALUES,
// identity read-back, lock hints, TRUNCATE, the record-count rewrite and the
// session SET statements). A small record set with bracket quoting stands
// in for the SQL Server provider, and answers the provider facts itself.
#include "access/sql_generator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sql_generator_test_support.h"

namespace tavrin {
namespace {

using gentest::GenRecordSet;

// Hands the generator the buffers and texts of the running test.
struct ServiceState {
  // Both buffers are borrowed. GenRecordSet keeps each buffer from NewBuf in bufs_ and frees it in
  // its destructor, so a test may point these at another record set's buffers without freeing the
  // old ones.
  void* oldBuf = nullptr;
  void* newBuf = nullptr;
  std::string user;
  std::string final;
};
// The generators are given a service class rather than an object, so this pointer is how the
// service reaches the fixture. It is set only between SetUp and TearDown; outside that span the
// getters of TestService would dereference null.
ServiceState* gState = nullptr;

class TestService : public TSQLGeneratorService {
 public:
  void* GetOldRecBuf() override { return gState->oldBuf; }
  void* GetNewRecBuf() override { return gState->newBuf; }
  void GetUserSQL(std::string& Text) override { Text = gState->user; }
  void GetFinalSQL(std::string& Text) override { Text = gState->final; }
};

const TSQLGeneratorServiceClass& ServiceClass() { return TSQLGeneratorServiceClass::Of<TestService>(); }

// Turns a throw into a comparable string. When f does not throw, the placeholder text makes the
// comparison fail; an exception not derived from Exception passes through to the test framework.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "<no error>";
}

// Table t with fields k, a, b (ints); k is the key.
class Gen : public ::testing::Test {
 protected:
  void SetUp() override {
    gState = &state;
    // The table must exist before the first Add, which looks up table 0 to fill the field's
    // TableInfo.
    rs.GetTablesInfo()->Add()->SetTableName("t");
    rs.Add("k");
    rs.Add("a");
    rs.Add("b");
    rs.KeyFields = "k";
    rs.PrepareUpdatingTable();
    // Buffers come after the last field, because Add runs InitRecordSize again and a buffer made
    // earlier would have been allocated for a shorter record.
    state.oldBuf = rs.NewBuf();
    state.newBuf = rs.NewBuf();
    // Old and new rows start with equal values, so a modified-only statement finds no change until
    // a test alters one of them.
    for (void* b : {state.oldBuf, state.newBuf}) {
      rs.Put(b, "k", Variant(int32_t{1}));
      rs.Put(b, "a", Variant(int32_t{2}));
      rs.Put(b, "b", Variant(int32_t{3}));
    }
    da.SetRecordSet(&rs);
    ms.SetRecordSet(&rs);
  }
  void TearDown() override { gState = nullptr; }
  // The registration's marker as it stands in the whole text.
  static std::string MarkerAt(const TDASQLGenerator& g, const std::string& sql, const TDASQLParamInfo& p) {
    // StartPosition counts from 1 and, when SB is set, is relative to that builder; GetParamOffset
    // supplies the builder's place in the whole text. EndPosition is one past the marker. In
    // "DELETE FROM t\nWHERE\n  k = ?" the marker is character 27, so substr starts at 26 and takes
    // one character.
    const int32_t at = (p.SB ? g.GetParamOffset(p) : 0) + p.StartPosition;
    return sql.substr(static_cast<size_t>(at - 1), static_cast<size_t>(p.EndPosition - p.StartPosition));
  }
  // Each call refills the shared params list, so a test must check it before generating again.
  // With index -1 the parameter names carry no P_<n>_ prefix.
  std::string Gen1(TDASQLGenerator& g, _TStatementType t, bool modifiedOnly = false, int32_t index = -1) {
    std::string sql;
    g.GenerateSQL(sql, params, t, modifiedOnly, index);
    return sql;
  }

  ServiceState state;
  // Declared before the generators so that it is destroyed after them; they are given its address
  // in SetUp.
  GenRecordSet rs;
  TDASQLGenerator da{ServiceClass()};
  TCustomMSSQLGenerator ms{ServiceClass()};
  TDASQLParamsInfo params;
};

// ---- row statements ----

TEST_F(Gen, InsertUpdateDeleteGoldenTexts) {
  rs.KeyFields = "k";
  rs.Fields().Items(0)->ReadOnly = true;  // k is not written
  rs.SetProp(prKeyFields, Variant(std::string("k")));
  rs.SetProp(prUpdatingTable, Variant(std::string("")));
  // SetUp has already done this step; it is repeated because the read-only flag and the two
  // properties were set afterwards.
  rs.PrepareUpdatingTable();
  struct Case {
    _TStatementType type;
    bool positional;
    const char* sql;
    // Expected parameter names in the order of their markers in the text: for the update, the SET
    // values a and b come first and the key Old_k last.
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {_stInsert, true, "INSERT INTO t\n  (a, b)\nVALUES\n  (?, ?)", {"a", "b"}},
      {_stInsert, false, "INSERT INTO t\n  (a, b)\nVALUES\n  (:a, :b)", {"a", "b"}},
      {_stUpdate, true, "UPDATE t\nSET\n  a = ?, b = ?\nWHERE\n  k = ?", {"a", "b", "Old_k"}},
      {_stUpdate, false, "UPDATE t\nSET\n  a = :a, b = :b\nWHERE\n  k = :Old_k", {"a", "b", "Old_k"}},
      {_stDelete, true, "DELETE FROM t\nWHERE\n  k = ?", {"Old_k"}},
  };
  for (const Case& c : cases) {
    da.PositionalMarkers = c.positional;
    const std::string sql = Gen1(da, c.type);
    EXPECT_EQ(sql, c.sql);
    // An ASSERT, because the loop below uses the same index for params and c.names.
    ASSERT_EQ(params.Count(), static_cast<int>(c.names.size())) << c.sql;
    for (int i = 0; i < params.Count(); ++i) {
      const TDASQLParamInfo& p = *params.GetItem(i);
      EXPECT_EQ(p.ParamName, c.names[static_cast<size_t>(i)]);
      // For named markers the span takes in the colon, so ":Old_k" is six characters long, while a
      // positional marker is always one.
      EXPECT_EQ(MarkerAt(da, sql, p), c.positional ? "?" : ":" + p.ParamName) << c.sql;
      EXPECT_EQ(p.Old, p.ParamName.rfind("Old_", 0) == 0);
    }
  }
}

TEST_F(Gen, UpdateMinimalExample) {
  // A table with key k and one data field a.
  GenRecordSet one;
  one.GetTablesInfo()->Add()->SetTableName("t");
  one.Add("k").ReadOnly = true;
  one.Add("a");
  one.KeyFields = "k";
  one.PrepareUpdatingTable();
  state.oldBuf = one.NewBuf();
  // No value is put into a here, yet the full update still lists it: without modifiedOnly the SET
  // clause does not depend on a change.
  state.newBuf = one.NewBuf();
  one.Put(state.oldBuf, "k", Variant(int32_t{7}));
  TDASQLGenerator g{ServiceClass()};
  g.SetRecordSet(&one);
  EXPECT_EQ(Gen1(g, _stUpdate), "UPDATE t\nSET\n  a = ?\nWHERE\n  k = ?");
  EXPECT_EQ(Gen1(g, _stDelete), "DELETE FROM t\nWHERE\n  k = ?");
}

TEST_F(Gen, NullOldKeyAndIndexedNames) {
  // A null key is compared with IS NULL, since "k = NULL" matches no row in SQL. That condition
  // has no marker, so no parameter is registered.
  rs.SetNull(*rs.FieldByName("k"), state.oldBuf, true);
  EXPECT_EQ(Gen1(da, _stDelete), "DELETE FROM t\nWHERE\n  k IS NULL");
  EXPECT_EQ(params.Count(), 0);
  // The old key is still null in the buffer, but with SimpleSQL the text is "k = ?" regardless and
  // the parameter comes back.
  da.SimpleSQL = true;
  EXPECT_EQ(Gen1(da, _stDelete), "DELETE FROM t\nWHERE\n  k = ?");
  ASSERT_EQ(params.Count(), 1);
  EXPECT_EQ(params.GetItem(0)->ParamName, "Old_k");
  EXPECT_EQ(Gen1(da, _stDelete, false, 2), "DELETE FROM t\nWHERE\n  k = ?");
  EXPECT_EQ(params.GetItem(0)->ParamName, "P_2_Old_k");
}

TEST_F(Gen, NamesThatNeedQuotes) {
  GenRecordSet q;
  q.GetTablesInfo()->Add()->SetTableName("my t");
  q.Add("my key");
  q.Add("a]b");
  // The key list is written in quoted form because the name holds a space; the field itself is
  // named without brackets.
  q.KeyFields = "[my key]";
  q.PrepareUpdatingTable();
  state.oldBuf = q.NewBuf();
  state.newBuf = q.NewBuf();
  q.Put(state.oldBuf, "my key", Variant(int32_t{1}));
  TDASQLGenerator g{ServiceClass()};
  g.SetRecordSet(&q);
  std::string sql = Gen1(g, _stUpdate);
  // The key is not read-only here, so it appears in SET as well as in WHERE, which gives three
  // parameters. The bracket inside a]b is doubled when quoted.
  EXPECT_EQ(sql, "UPDATE [my t]\nSET\n  [my key] = ?, [a]]b] = ?\nWHERE\n  [my key] = ?");
  ASSERT_EQ(params.Count(), 3);
  EXPECT_EQ(params.GetItem(1)->ParamName, "[a]]b]");
  // The prefix goes inside the brackets, so the result is still one quoted identifier.
  EXPECT_EQ(params.GetItem(2)->ParamName, "[Old_my key]");
  g.PositionalMarkers = false;
  sql = Gen1(g, _stDelete);
  EXPECT_EQ(sql, "DELETE FROM [my t]\nWHERE\n  [my key] = :[Old_my key]");
}

TEST_F(Gen, ModifiedOnlyAndNoUpdatingTable) {
  // With no changed field the whole statement is empty, rather than an UPDATE with an empty SET
  // list.
  EXPECT_EQ(Gen1(da, _stUpdate, true), "");
  rs.Put(state.newBuf, "b", Variant(int32_t{9}));
  EXPECT_EQ(Gen1(da, _stUpdate, true), "UPDATE t\nSET\n  b = ?\nWHERE\n  k = ?");

  GenRecordSet none;  // no tables, no updating table
  // A negative table index leaves the field without a TableInfo, so nothing leads to a table to
  // update.
  none.Add("x", dtInt32, -1);
  none.PrepareUpdatingTable();
  TDASQLGenerator g{ServiceClass()};
  g.SetRecordSet(&none);
  for (auto t : {_stInsert, _stUpdate, _stDelete, _stRefresh, _stRefreshCheckDeleted}) EXPECT_EQ(Gen1(g, t), "");
}

TEST_F(Gen, InsertModifiedOnlyKeepsAssignedNulls) {
  rs.SetProp(prRecordSetFlag94, Variant(true));
  // Run after the flag is set and before NewBuf, so the new buffer is allocated for the record
  // size that goes with the flag.
  rs.InitRecordSize();
  void* buf = rs.NewBuf();
  rs.Put(buf, "a", Variant(int32_t{5}));
  rs.SetFieldAssigned(*rs.FieldByName("b"), buf, true);  // b set to null on purpose
  state.newBuf = buf;
  // Field a is listed for its value and b for its assigned mark although it is null; k, neither
  // set nor marked, is left out.
  EXPECT_EQ(Gen1(da, _stInsert, true), "INSERT INTO t\n  (a, b)\nVALUES\n  (?, ?)");
}

TEST_F(Gen, ErrorsGoThroughTheService) {
  GenRecordSet blobs;
  blobs.GetTablesInfo()->Add()->SetTableName("t");
  blobs.Add("m", dtBlob);
  blobs.PrepareUpdatingTable();
  blobs.OnGetKeyFieldNames = TCRRecordSet::TOnGetKeyFieldNames();
  TDASQLGenerator g{ServiceClass()};
  g.SetRecordSet(&blobs);
  blobs.KeyFields = "";
  // No key, no identity, only a blob: no condition can be built.
  struct Keys {
    // Answers the request for key names with an empty list, so the record set offers no key of its
    // own. It is bound by address, so keys must live until the last generator call.
    void Names(std::string& N, const std::string&, bool) { N = ""; }
  } keys;
  blobs.OnGetKeyFieldNames = TCRRecordSet::TOnGetKeyFieldNames::Bind<&Keys::Names>(&keys);
  EXPECT_EQ(MessageOf([&] { Gen1(g, _stDelete); }), "Key fields not found");
  // _stQuery is not one of the row statements, so it ends in an error instead of an empty text.
  EXPECT_EQ(MessageOf([&] { Gen1(g, _stQuery); }), "Bad statement type");
  state.user = "";
  std::string sql;
  EXPECT_EQ(MessageOf([&] { da.GenerateRecCountSQL(sql, true); }), "No SQL statement provided");
  // An item added by hand has no builder in SB, so there is no offset to compute.
  TDASQLParamInfo* stray = params.AddItem();
  EXPECT_EQ(MessageOf([&] { da.GetParamOffset(*stray); }),
            "Internal error in TDASQLGenerator.GetParamOffset.\r\nInvalid ParamInfo.SB: Unknown");
}

// ---- refresh and check deleted ----

TEST_F(Gen, RefreshAndCheckDeleted) {
  // The aliases _0, _1, _2 carry the field index, which DecodeFieldIndex reads back from a column
  // name.
  EXPECT_EQ(Gen1(da, _stRefresh), "SELECT k AS _0, a AS _1, b AS _2 FROM t\nWHERE\n  k = ?");
  ASSERT_EQ(params.Count(), 1);
  // Unlike update and delete, refresh looks for the row by its current key, so the parameter is
  // not an Old_ one.
  EXPECT_FALSE(params.GetItem(0)->Old);
  da.SimpleSQL = true;
  EXPECT_EQ(Gen1(da, _stRefresh), "SELECT k, a, b FROM t\nWHERE\n  k = ?");
  // Check-deleted starts from the final SQL: the select list shrinks to the key, the WHERE clause
  // stays, and an order by the key is added.
  state.final = "SELECT k, a FROM t WHERE a > 1";
  EXPECT_EQ(Gen1(da, _stRefreshCheckDeleted), "SELECT k FROM t WHERE a > 1 ORDER BY k");
}

TEST_F(Gen, RefreshOverAllTablesListsEachTableOnce) {
  GenRecordSet two;
  two.GetTablesInfo()->Add()->SetTableName("t");
  TCRTableInfo* u = two.GetTablesInfo()->Add();
  u->SetTableName("u");
  u->SetTableAlias("x");
  // Fields k and w both belong to table 0 and v to table 1, so t is met twice while collecting
  // tables but may enter the FROM list once.
  two.Add("k", dtInt32, 0);
  two.Add("v", dtInt32, 1);
  two.Add("w", dtInt32, 0);
  two.KeyFields = "k";
  two.PrepareUpdatingTable();
  two.RecordSetFlag84 = true;
  state.oldBuf = two.NewBuf();
  state.newBuf = two.NewBuf();
  two.Put(state.newBuf, "k", Variant(int32_t{1}));
  TCustomMSSQLGenerator g{ServiceClass()};
  g.SetRecordSet(&two);
  EXPECT_EQ(Gen1(g, _stRefresh),
            "SELECT t.k AS _0, x.v AS _1, t.w AS _2 FROM [dbo].[t], [dbo].[u] WHERE t.k = ?");
}

TEST(GenDecode, FieldIndexFromAlias) {
  TDASQLGenerator g{ServiceClass()};
  const struct {
    const char* alias;
    int32_t index;
  } cases[] = {{"_12", 12}, {"_0", 0}, {"_", -1}, {"12", -1}, {"_a", -1}, {"_1x", -1}, {"_99999999999", -1}};
  // Only an underscore followed by nothing but digits is an index. The last case is all digits but
  // exceeds int32_t, and gives -1 instead of a wrapped number.
  for (const auto& c : cases) EXPECT_EQ(g.DecodeFieldIndex(c.alias), c.index) << c.alias;
}

// ---- record count and small statements ----

TEST_F(Gen, BaseRecordCountKeepsTheQueryWhole) {
  state.user = "SELECT a FROM t ORDER BY a";
  std::string sql;
  da.GenerateRecCountSQL(sql, true);
  EXPECT_EQ(sql, "SELECT COUNT(*) FROM (SELECT a FROM t ORDER BY a)");
}

TEST_F(Gen, SmallStatements) {
  std::string sql;
  // The order list is trimmed at both ends before use; when it is empty, as in the next call, the
  // ORDER BY line is dropped altogether.
  da.GenerateTableSQL(sql, "t", "  a, b ");
  EXPECT_EQ(sql, "SELECT * FROM t\nORDER BY a, b\n");
  da.GenerateTableSQL(sql, "a]b", "");
  EXPECT_EQ(sql, "SELECT * FROM [a]]b]\n");
  da.GenerateSelectValues(sql, "1, 2");
  EXPECT_EQ(sql, "SELECT 1, 2");
  da.GenerateEmptyTableSQL(sql, "o'x");
  EXPECT_EQ(sql, "DELETE FROM [o'x]");
}

// ---- smart fetch ----

TEST_F(Gen, SmartFetchKeyOnlyAndDataByKey) {
  state.user = "SELECT k, a, b FROM t WHERE a > :p ORDER BY b";
  std::string sql;
  da.GenerateSmartFetchKeyOnlySQL(sql, {static_cast<TCRFieldDesc*>(rs.FieldByName("a"))});
  // The select list becomes the key plus the requested field. Column b goes, although the query
  // still sorts by it, and the :p marker stays.
  EXPECT_EQ(sql, "SELECT k, a FROM t WHERE a > :p ORDER BY b");
  da.GenerateSmartFetchMetaInfoSQL(sql);
  // A condition that is never true gives the columns without rows.
  EXPECT_NE(sql.find("1=0"), std::string::npos);

  // Two keys, three cached rows (the second with a null key part), and one
  // marker of the query before and one after the condition's place.
  GenRecordSet two;
  two.GetTablesInfo()->Add()->SetTableName("t");
  two.Add("k1");
  two.Add("k2");
  two.PrepareUpdatingTable();
  TDASQLGenerator g{ServiceClass()};
  g.SetRecordSet(&two);
  TSmartFetchInfo info;
  info.KeyFields = {static_cast<TCRFieldDesc*>(two.FieldByName("k1")), static_cast<TCRFieldDesc*>(two.FieldByName("k2"))};
  const std::string query = "SELECT k1, k2 FROM t WHERE k1 > ? ORDER BY k2, ?";
  // Registers each marker with a 1-based start and an exclusive end, and adds a command parameter
  // of the same name. The markers sit at offsets 32 and 47, giving q32 with 33 to 34 and q47 with
  // 48 to 49.
  for (size_t pos = query.find('?'); pos != std::string::npos; pos = query.find('?', pos + 1)) {
    TDASQLParamInfo* p = info.ParamsInfo.AddItem();
    p->ParamName = "q" + std::to_string(pos);
    p->StartPosition = static_cast<int32_t>(pos) + 1;
    p->EndPosition = static_cast<int32_t>(pos) + 2;
    two.GetCommand()->AddParam()->SetName(p->ParamName);
  }
  // Prepares info from the query once; the generating call below then takes only info and the
  // rows.
  g.PrepareSmartFetchDataByKeySQL(query, info);

  // Items: a chain of three records.
  std::vector<std::vector<uint8_t>> items(3);
  const size_t itemSize = static_cast<size_t>(item_header::Size + two.RecordSize);
  for (size_t i = 0; i < items.size(); ++i) {
    // An item is a header followed directly by the record. The last item is never linked, so its
    // next link keeps this zero fill.
    items[i].assign(itemSize, 0);
    void* rec = items[i].data() + item_header::Size;
    two.InitRecord(rec);
    two.Put(rec, "k1", Variant(int32_t(10 + static_cast<int32_t>(i))));
    // The rows become (10, 20), (11, null) and (12, 22).
    if (i != 1) two.Put(rec, "k2", Variant(int32_t(20 + static_cast<int32_t>(i))));
  }
  // The links are raw addresses into the inner vectors, so these must not be reassigned or resized
  // from here on.
  for (size_t i = 0; i + 1 < items.size(); ++i)
    ItemHeader::SetNext(reinterpret_cast<PItemHeader>(items[i].data()),
                        reinterpret_cast<PItemHeader>(items[i + 1].data()));
  TDASQLParamsInfo out;
  g.GenerateSmartFetchDataByKeySQL(sql, info, out, reinterpret_cast<PItemHeader>(items[0].data()), 3);
  EXPECT_EQ(sql,
            "SELECT k1, k2 FROM t WHERE (k1 > ?) AND  "
            "(((k1=?) AND (k2=?)) OR ((k1=?) AND (k2 IS NULL)) OR ((k1=?) AND (k2=?))) "
            " ORDER BY k2, ?");
  // Every registration points at a "?" and they come in text order, with
  // the command's parameters in the same order.
  ASSERT_EQ(out.Count(), 7);
  int32_t lastPos = 0;
  const TParamDescs& cmdParams = two.GetCommand()->GetParams();
  // Seven is q32, two markers for row 0, one for row 1, whose null part needs none, two for row 2,
  // and q47. The command held only the two query parameters before.
  ASSERT_EQ(cmdParams.Count(), 7);
  for (int i = 0; i < out.Count(); ++i) {
    const TDASQLParamInfo& p = *out.GetItem(i);
    ASSERT_GE(p.StartPosition, 1);
    EXPECT_EQ(sql.substr(static_cast<size_t>(p.StartPosition - 1), 1), "?") << i;
    EXPECT_GT(p.StartPosition, lastPos);
    lastPos = p.StartPosition;
    EXPECT_EQ(cmdParams.GetItem(i)->GetName(), p.ParamName) << i;
  }
  // The number in the name is the row, not the marker. Row 1 has a single marker at index 3, so
  // row 2 starts at index 4.
  EXPECT_EQ(out.GetItem(1)->ParamName, "P_0_k1");
  EXPECT_EQ(out.GetItem(4)->ParamName, "P_2_k1");
  EXPECT_EQ(cmdParams.GetItem(3)->GetValue(), Variant(int32_t{11}));

}

}  // namespace
}  // namespace tavrin
