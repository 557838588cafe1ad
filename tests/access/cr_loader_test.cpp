// Loaders: the INSERT the simple loader prepares and runs once per row, the
// row and column checks, the properties, columns read from the table, and
// names written into SQL as one quoted identifier whatever their spelling.
#include "access/cr_loader.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "access/cr_props.h"
#include "fake_provider.h"
#include "memdata/blob.h"

namespace tavrin {
namespace {

using fake::TFakeCommand;
using fake::TFakeConnection;
using fake::TFakeRecordSet;
using fake::MessageOf;


// Stands in for an application's loader: CreateCommand supplies a fake command, so executions are
// recorded instead of reaching a server, and the using declarations let tests call the value
// handling directly.
class TTestLoader : public TCRSimpleLoader {
 public:
  // The unchecked cast holds only while CreateCommand below makes the object that GetCommand
  // returns. If that override built another type, this would be undefined behaviour.
  TFakeCommand& FakeCommand() { return static_cast<TFakeCommand&>(GetCommand()); }
  using TCRSimpleLoader::FreeValue;
  using TCRSimpleLoader::HasObjectValues;
  using TCRSimpleLoader::PrepareValue;

 protected:
  std::unique_ptr<TCRCommand> CreateCommand() override { return std::make_unique<TFakeCommand>(); }
};

// The column is created through the loader's own column class, so it has the type that loader
// works with. Ownership moves to the collection, and the order of the calls gives the column
// numbers: the first one added is column 0.
void AddColumn(TCRLoader& Loader, const std::string& Name, TDataType Type = dtInt32) {
  std::unique_ptr<TCRLoaderColumn> c = Loader.GetColumnClass().Create();
  c->Name = Name;
  c->SetDataType(Type);
  Loader.GetColumns().Add(std::move(c));
}

// Gives each test a fresh loader on table t, with a as column 0 and b as column 1. Prepare is left
// to the test, because many of them change names, properties or columns first.
class CRLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    connection.RecordSetClass = &TFakeRecordSet::Class();
    loader.SetConnection(&connection);
    loader.TableName = "t";
    AddColumn(loader, "a");
    AddColumn(loader, "b");
  }
  // The executed statements, in order.
  std::vector<std::string> Executed() const {
    // rfind with position 0 matches only at the start of an entry, and 8 is the length of "execute
    // " with its blank, so "execute SELECT 1" comes back as "SELECT 1".
    std::vector<std::string> out;
    for (const std::string& e : connection.Log)
      if (e.rfind("execute ", 0) == 0) out.push_back(e.substr(8));
    return out;
  }
  // The parameters of execution n as text ("NULL" for null).
  std::vector<std::string> Params(size_t n) {
    // n counts executions from 0. at() throws when fewer statements ran, so a missing row fails
    // the test instead of reading past the end.
    std::vector<std::string> out;
    for (const Variant& v : loader.FakeCommand().ExecutedParams.at(n))
      out.push_back(v.IsNull() ? "NULL" : v.AsString());
    return out;
  }

  // Declared before the loader so that it is destroyed after it: the loader is given a plain
  // pointer to this connection.
  TFakeConnection connection;
  TTestLoader loader;
};

TEST_F(CRLoader, OneInsertPerRowAndRowsSentAfterEach) {
  loader.Prepare();
  EXPECT_EQ(loader.GetCommand().GetSQL(), "INSERT INTO t(a,b) VALUES (?,?)");
  EXPECT_EQ(loader.GetCommand().GetParams().Count(), 2);
  // Rows count from 1, and a row goes out when the first value of the next one arrives. That is
  // why the count is already row - 1 after the first put: starting row 3 sends row 2 and makes it
  // 2.
  for (int32_t row = 1; row <= 3; ++row) {
    // Columns in any order; a value put twice: the last one wins.
    loader.PutColumnData(1, row, Variant(row * 10 + 2));
    EXPECT_EQ(loader.GetRowsSent(), row - 1);
    loader.PutColumnData(0, row, Variant(int32_t{0}));
    loader.PutColumnData(0, row, Variant(row * 10 + 1));
  }
  // Row 3 is still pending here, as no later row has pushed it out. FinishPutData has to send it.
  EXPECT_EQ(Executed().size(), 2u);
  loader.FinishPutData();
  EXPECT_EQ(loader.GetRowsSent(), 3);
  loader.FinishPutData();  // the last row goes once
  loader.Finish();
  EXPECT_EQ(Executed(), std::vector<std::string>(3, "INSERT INTO t(a,b) VALUES (?,?)"));
  // Execution n carries row n + 1: for n = 0 the expected texts are "11" and "12", which also
  // shows that the 0 put first into column a was replaced.
  for (size_t n = 0; n < 3; ++n) {
    const std::string r = std::to_string(n + 1);
    EXPECT_EQ(Params(n), (std::vector<std::string>{r + "1", r + "2"}));
  }
  EXPECT_EQ(loader.GetRowsSent(), 0);  // Finish resets
  EXPECT_EQ(loader.GetLastRow(), -1);
}

// The put for row 3 fails while sending row 2, so the count stays at 1. Row 2 remains pending
// through the second failure as well, and the last FinishPutData brings the count to 2.
TEST_F(CRLoader, FailedRowIsNotCounted) {
  loader.Prepare();
  loader.PutColumnData(0, 1, Variant(int32_t{1}));
  loader.PutColumnData(0, 2, Variant(int32_t{2}));
  EXPECT_EQ(loader.GetRowsSent(), 1);
  loader.FakeCommand().FailExecute = true;
  EXPECT_EQ(MessageOf([&] { loader.PutColumnData(0, 3, Variant(int32_t{3})); }), "fake execute failed");
  EXPECT_EQ(loader.GetRowsSent(), 1);
  EXPECT_EQ(MessageOf([&] { loader.FinishPutData(); }), "fake execute failed");
  EXPECT_EQ(loader.GetRowsSent(), 1);
  loader.FakeCommand().FailExecute = false;
  loader.FinishPutData();  // the row that failed can still go
  EXPECT_EQ(loader.GetRowsSent(), 2);
}

// Row 2 gets a value for a only. With the property on, b goes as NULL; with it off, the parameter
// still holds the 2 put for row 1.
TEST_F(CRLoader, NullAfterRowDecidesWhatAColumnLeftOutGets) {
  for (bool nullAfterRow : {true, false}) {
    // A new connection and loader for each pass keep the recorded executions apart, so index 1
    // below is row 2 both times.
    TFakeConnection c;
    TTestLoader l;
    l.SetConnection(&c);
    l.TableName = "t";
    AddColumn(l, "a");
    AddColumn(l, "b");
    Variant v;
    ASSERT_TRUE(l.GetProp(prResetParamsAfterRow, v));
    EXPECT_TRUE(v.AsBoolean());  // on after construction
    l.SetProp(prResetParamsAfterRow, Variant(nullAfterRow));
    l.Prepare();
    l.PutColumnData(0, 1, Variant(int32_t{1}));
    l.PutColumnData(1, 1, Variant(int32_t{2}));
    l.PutColumnData(0, 2, Variant(int32_t{3}));
    l.FinishPutData();
    const std::vector<Variant>& row2 = l.FakeCommand().ExecutedParams.at(1);
    EXPECT_EQ(row2[0].AsInteger(), 3);
    if (nullAfterRow) EXPECT_TRUE(row2[1].IsNull());
    else EXPECT_EQ(row2[1].AsInteger(), 2);
  }
}

// One refused put. The puts in Before must all be accepted, since they run outside the message
// check and only bring the loader to the state the case needs.
struct PutCase {
  const char* Name;
  std::vector<std::pair<int32_t, int32_t>> Before;  // (col, row) put first
  int32_t Col;
  int32_t Row;
  const char* Message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of PutCase.
// Failures then show the case name instead of raw bytes.
void PrintTo(const PutCase& c, std::ostream* os) { *os << c.Name; }

class CRLoaderPutErrors : public ::testing::TestWithParam<PutCase> {};

TEST_P(CRLoaderPutErrors, RaisesAndSendsNothing) {
  const PutCase& c = GetParam();
  TFakeConnection connection;
  TTestLoader loader;
  loader.SetConnection(&connection);
  loader.TableName = "t";
  AddColumn(loader, "a");
  AddColumn(loader, "b");
  loader.Prepare();
  for (auto [col, row] : c.Before) loader.PutColumnData(col, row, Variant(row));
  // Counted after the Before puts because these may send rows themselves: in RowAlreadyPassed,
  // starting rows 2 and 3 has already sent two.
  const size_t before = loader.FakeCommand().ExecutedParams.size();
  EXPECT_EQ(MessageOf([&] { loader.PutColumnData(c.Col, c.Row, Variant(int32_t{9})); }), c.Message);
  // A refused value never sends the row being filled.
  EXPECT_EQ(loader.FakeCommand().ExecutedParams.size(), before);
}

// Accepted is the row being filled or the one right after it, and row 1 alone at the start. The
// two column cases aim at row 2 while row 1 is pending: a valid column would send row 1 there, so
// the column check has to come before the send. GoogleTest needs the names to be unique and
// without blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, CRLoaderPutErrors,
    ::testing::Values(PutCase{"FirstValueForRow2", {}, 0, 2, SInvalidRowNumber},
                      PutCase{"Row0", {}, 0, 0, SInvalidRowNumber},
                      PutCase{"Row3WhileFillingRow1", {{0, 1}}, 0, 3, SInvalidRowNumber},
                      PutCase{"RowAlreadyPassed", {{0, 1}, {0, 2}, {0, 3}}, 0, 2, SInvalidRowNumber},
                      PutCase{"ColumnPastTheEnd", {{0, 1}}, 2, 2, SInvalidColumnNumber},
                      PutCase{"NegativeColumn", {{0, 1}}, -1, 2, SInvalidColumnNumber}),
    [](const ::testing::TestParamInfo<PutCase>& i) { return std::string(i.param.Name); });

// Values are accepted only between Prepare and Finish. The second Prepare starts the numbering
// over, so row 1 is valid again, while the connection's log keeps the statement of the first load,
// hence two at the end.
TEST_F(CRLoader, ValuesOutsidePreparedStateAreRefused) {
  EXPECT_EQ(MessageOf([&] { loader.PutColumnData(0, 1, Variant(int32_t{1})); }), SPutDataOutsideEvent);
  loader.Prepare();
  loader.PutColumnData(0, 1, Variant(int32_t{1}));
  loader.FinishPutData();
  loader.Finish();
  EXPECT_EQ(MessageOf([&] { loader.PutColumnData(0, 1, Variant(int32_t{1})); }), SPutDataOutsideEvent);
  // Prepared again, it loads as before.
  loader.Prepare();
  loader.PutColumnData(1, 1, Variant(int32_t{7}));
  loader.FinishPutData();
  EXPECT_EQ(Executed().size(), 2u);
}

// A row is pending only once a value was put, so FinishPutData must not send a row of nulls here.
TEST_F(CRLoader, FinishWithNothingPutSendsNothing) {
  loader.Prepare();
  loader.FinishPutData();
  loader.Finish();
  EXPECT_TRUE(Executed().empty());
}

// A name of blanks counts as empty. All three entry points check it before they run a statement.
TEST_F(CRLoader, TableNameMustBeDefined) {
  for (const char* name : {"", "   "}) {
    loader.TableName = name;
    EXPECT_EQ(MessageOf([&] { loader.Prepare(); }), STableNameNotDefined);
    EXPECT_EQ(MessageOf([&] { loader.CreateColumns(); }), STableNameNotDefined);
    EXPECT_EQ(MessageOf([&] { loader.ResolveColumns(); }), STableNameNotDefined);
  }
  EXPECT_TRUE(Executed().empty());
  EXPECT_EQ(loader.GetColumns().Count(), 2);  // a refused CreateColumns keeps them
}

// Refused before anything reaches the server.
TEST_F(CRLoader, NothingToLoadOrNoSuchNameIsRefused) {
  // The fixture's table name is still valid at this point, so the empty column list alone causes
  // the first message.
  loader.GetColumns().Clear();
  EXPECT_EQ(MessageOf([&] { loader.Prepare(); }), SLoaderNoColumns);
  AddColumn(loader, "a");
  loader.TableName = "a.b.c.d.t";
  EXPECT_EQ(MessageOf([&] { loader.Prepare(); }), "Table name a.b.c.d.t has more than four parts");
  EXPECT_EQ(MessageOf([&] { loader.CreateColumns(); }), "Table name a.b.c.d.t has more than four parts");
  EXPECT_TRUE(Executed().empty());
}

// A missing name has two outcomes: FindColumn returns nullptr for callers that can go on,
// ColumnByName raises.
TEST_F(CRLoader, ColumnsAreFoundRegardlessOfCase) {
  EXPECT_EQ(loader.GetColumns().IndexOfName("B"), 1);
  EXPECT_EQ(loader.GetColumns().FindColumn("A"), loader.GetColumns().GetItem(0));
  EXPECT_EQ(loader.GetColumns().FindColumn("c"), nullptr);
  EXPECT_EQ(loader.GetColumns().ColumnByName("b")->Name, "b");
  EXPECT_EQ(MessageOf([&] { loader.GetColumns().ColumnByName("c"); }), SInvalidColumnName);
}

// SetProp returns true for an id it knows, but an unknown id raises in both directions instead of
// returning false.
TEST_F(CRLoader, PropertiesAndUnknownIds) {
  Variant v;
  ASSERT_TRUE(loader.GetProp(prQuoteNames, v));
  EXPECT_FALSE(v.AsBoolean());
  EXPECT_TRUE(loader.SetProp(prQuoteNames, Variant(true)));
  EXPECT_TRUE(loader.GetQuoteNames());
  EXPECT_TRUE(loader.SetProp(prResetParamsAfterRow, Variant(false)));
  EXPECT_FALSE(loader.GetNullAfterRow());
  EXPECT_EQ(MessageOf([&] { loader.SetProp(5, Variant(true)); }),
            "Internal error in TCRLoader.SetProp.\r\nInvalid Prop: 5");
  EXPECT_EQ(MessageOf([&] { loader.GetProp(20, v); }), "Internal error in TCRLoader.GetProp.\r\nInvalid Prop: 20");
}

TEST_F(CRLoader, ColumnsFromTheTable) {
  // The fake answers the statement containing this text with three fields, the first marked
  // read-only.
  connection.Results.push_back({"FROM t WHERE", {{"id", dtInt32, 0, true}, {"qty", dtInt32, 0}, {"note", dtString, 20}}, {}});
  loader.CreateColumns();
  // The condition is never true, so the query describes the fields without fetching rows.
  EXPECT_EQ(Executed(), std::vector<std::string>{"SELECT * FROM t WHERE 1=0"});
  ASSERT_EQ(loader.GetColumns().Count(), 2);  // the read-only id is skipped
  const TCRLoaderColumn& qty = *loader.GetColumns().GetItem(0);
  EXPECT_EQ(qty.Name, "qty");
  // The number is the zero-based position among all fields of the table, not among the columns
  // kept: id is 0 although it was skipped, so qty is 1.
  EXPECT_EQ(qty.ActualFieldNo, 1);
  EXPECT_EQ(qty.DataType, dtInt32);
  EXPECT_EQ(qty.Size, 0);  // numeric: precision and scale, no size
  const TCRLoaderColumn& note = *loader.GetColumns().GetItem(1);
  EXPECT_EQ(note.DataType, dtString);
  EXPECT_EQ(note.Size, 20);
  EXPECT_EQ(note.DataSize, TFakeRecordSet::Class().GetBufferSize(dtString, 20));

  // CreateColumns replaces the list instead of adding to it: 3 columns, not 2 + 3.
  loader.SkipReadOnly = false;
  loader.CreateColumns();
  EXPECT_EQ(loader.GetColumns().Count(), 3);

  // Columns described by hand get the numbers of the fields they name.
  loader.GetColumns().Clear();
  AddColumn(loader, "NOTE", dtString);
  AddColumn(loader, "missing");
  loader.ResolveColumns();
  // NOTE matches note despite the case. A name the table lacks is no error and gets -1.
  EXPECT_EQ(loader.GetColumns().GetItem(0)->ActualFieldNo, 2);
  EXPECT_EQ(loader.GetColumns().GetItem(1)->ActualFieldNo, -1);
}

// With the property on, even plain names that need no quoting are bracketed, the table's included.
TEST_F(CRLoader, QuoteNamesQuotesEveryColumn) {
  connection.BracketDialect = true;
  loader.SetProp(prQuoteNames, Variant(true));
  loader.Prepare();
  EXPECT_EQ(loader.GetCommand().GetSQL(), "INSERT INTO [t]([a],[b]) VALUES (?,?)");
}

struct NameCase {
  const char* Table;
  const char* Sql;  // as written into both statements
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.Table; }

class CRLoaderHostileNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(CRLoaderHostileNames, TableNameStaysOneIdentifier) {
  const NameCase& c = GetParam();
  TFakeConnection connection;
  connection.BracketDialect = true;
  connection.RecordSetClass = &TFakeRecordSet::Class();
  TTestLoader loader;
  loader.SetConnection(&connection);
  loader.TableName = c.Table;
  AddColumn(loader, "a");
  AddColumn(loader, "b");
  // The order fixes the log: ResolveColumns runs the SELECT as entry 0, and the INSERT follows as
  // entry 1 when FinishPutData sends the row.
  loader.ResolveColumns();
  loader.Prepare();
  loader.PutColumnData(0, 1, Variant(int32_t{1}));
  loader.FinishPutData();
  const std::string table = c.Sql;
  EXPECT_EQ(connection.Log.at(0), "execute SELECT * FROM " + table + " WHERE 1=0");
  EXPECT_EQ(connection.Log.at(1), "execute INSERT INTO " + table + "(a,b) VALUES (?,?)");
  // Read by the bracket lexer, the SELECT is its keywords around the name's
  // identifiers and dots: nothing of the name got out of its brackets.
  TBracketParser parser(connection.Log.at(0).substr(8));
  // Blanks between lexems are dropped so the keywords can be compared by position. Comments are
  // kept, because a "--" that escaped its brackets would otherwise vanish from the list unnoticed.
  parser.OmitBlank = true;
  parser.OmitComment = false;
  std::vector<std::string> lexems;
  std::string lexem;
  while (parser.GetNext(lexem) != lcEnd) lexems.push_back(lexem);
  // Three lexems in front and four behind. Stopping here when there are fewer keeps the iterator
  // arithmetic below in range.
  ASSERT_GE(lexems.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(lexems.begin(), lexems.begin() + 3),
            (std::vector<std::string>{"SELECT", "*", "FROM"}));
  EXPECT_EQ(std::vector<std::string>(lexems.end() - 4, lexems.end()),
            (std::vector<std::string>{"WHERE", "1", "=", "0"}));
  std::string name;
  // Joins what lies between the keywords: dbo, the dot and [order lines] give back dbo.[order
  // lines].
  for (auto it = lexems.begin() + 3; it != lexems.end() - 4; ++it) name += *it;
  EXPECT_EQ(name, table);
}

// Each part is quoted by itself and only where needed, with a closing bracket inside it doubled. A
// part already bracketed as a whole stays as it is, but [a];DROP TABLE y;-- closes too early for
// that and is wrapped entire. Empty parts keep their dots.
INSTANTIATE_TEST_SUITE_P(Names, CRLoaderHostileNames,
                         ::testing::Values(NameCase{"a b", "[a b]"},
                                           NameCase{"x];DROP TABLE y;--", "[x]];DROP TABLE y;--]"},
                                           NameCase{"[a];DROP TABLE y;--", "[[a]];DROP TABLE y;--]"},
                                           NameCase{"[already quoted]", "[already quoted]"},
                                           NameCase{"dbo.order lines", "dbo.[order lines]"},
                                           NameCase{"db..x]y", "db..[x]]y]"},
                                           // A linked server's table: all four parts.
                                           NameCase{"srv.db.dbo.t", "srv.db.dbo.t"},
                                           NameCase{"[my srv]...t", "[my srv]...t"}));

// Quoting is off here, yet the name that is no plain identifier is bracketed all the same, while a
// stays bare.
TEST_F(CRLoader, HostileColumnNamesAreQuoted) {
  connection.BracketDialect = true;
  loader.GetColumns().GetItem(1)->Name = "b) VALUES (1);--";
  loader.Prepare();
  EXPECT_EQ(loader.GetCommand().GetSQL(), "INSERT INTO t(a,[b) VALUES (1);--]) VALUES (?,?)");
}

TEST_F(CRLoader, ObjectValuesAreNeitherLeakedNorReleasedTwice) {
  TSharedRef<TBlob> blob = MakeShared<TBlob>();
  Variant value;
  blob->ToVariant(value);
  // Off, so that the blob stays in its parameter after row 1 is sent and goes again with row 2.
  loader.SetProp(prResetParamsAfterRow, Variant(false));
  loader.Prepare();
  loader.PutColumnData(0, 1, value);
  loader.PutColumnData(0, 1, value);  // put twice
  EXPECT_TRUE(loader.HasObjectValues);
  loader.PutColumnData(1, 2, Variant(int32_t{1}));  // row 2 keeps row 1's blob
  loader.FinishPutData();
  EXPECT_EQ(Executed().size(), 2u);
  // Two puts and two sends still leave one count for the parameter. The local Variant adds none,
  // so blob has to outlive value.
  EXPECT_EQ(blob->RefCount(), 2);  // ours and the parameter's
  loader.SetProp(prResetParamsAfterRow, Variant(true));
  loader.PutColumnData(0, 3, Variant(int32_t{5}));
  loader.FinishPutData();
  // Row 2 was sent by the first FinishPutData and does not go again.
  EXPECT_EQ(Executed().size(), 3u);
  loader.Finish();  // the parameters go
  EXPECT_EQ(blob->RefCount(), 1);
}

// What a block loader keeps of a value between put and send: one reference
// of its own to a shared object, none for plain values.
TEST(CRLoaderValues, SharedObjectsGetAReferenceUntilFreed) {
  // No connection or Prepare is needed, as PrepareValue and FreeValue are called on the values
  // alone.
  TTestLoader loader;
  TSharedRef<TBlob> blob = MakeShared<TBlob>();
  Variant value;
  blob->ToVariant(value);
  loader.PrepareValue(Variant(int32_t{1}));
  EXPECT_FALSE(loader.HasObjectValues);
  loader.PrepareValue(value);
  EXPECT_TRUE(loader.HasObjectValues);
  EXPECT_EQ(blob->RefCount(), 2);
  // Freeing a plain value must leave the count alone; only the next call gives back the reference
  // PrepareValue took, from 2 to 1.
  loader.FreeValue(Variant("text"));
  loader.FreeValue(value);
  EXPECT_EQ(blob->RefCount(), 1);
}

}  // namespace
}  // namespace tavrin
