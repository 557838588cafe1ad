// The SQL Server command layer without a server: statement kinds and the
// "out" suffix of the marker scan, batch chunk sizes, the chunked and the
// row-by-row batch paths (their requests, re-prepares and affected-row sums),
// the rows-affected property and the decimal options.
#include "mssql/sql_command.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "access/cr_props.h"
#include "mssql/ms_command_helper.h"
#include "mssql/ms_parser.h"
#include "mssql/ms_sql_info.h"
#include "param_names.h"

namespace tavrin {
namespace {

// What the stand-in batch command was asked to do.
struct TRequest {
  std::string Op;  // "prepare", "execute", "unprepare"
  // Iters and Offset hold the command's batch iteration count and offset at the moment of the
  // request. An "unprepare" entry has 0 in both.
  int32_t Iters = 0;
  int32_t Offset = 0;
  std::string SQL;
};

// Count a stand-in execution reports: its rows unless told otherwise.
struct TScript {
  // Requests in order of arrival. Commands write here through gScript, so whichever command object
  // ran a request, the entries end up in one list.
  std::vector<TRequest> Log;
  // Rows-affected answer of an execution with this iteration count and
  // offset; -1 = no count.
  int64_t (*Count)(int32_t Iters, int32_t Offset) = nullptr;
};

TScript* gScript = nullptr;

// Supplies the SQL Server parser and SQL info classes, so that statement kinds, markers and
// quoting are judged by the real dialect rules although nothing is sent.
class TFakeSqlCommandClass : public TSqlCommandClass {
 public:
  using TSqlCommandClass::TSqlCommandClass;
  const TParserClass& GetParserClass() const override { return TMSParser::Class(); }
  const TSQLInfoClass& GetSQLInfoClass() const override { return TMSSQLInfo::Class(); }
};

// A command that records its requests instead of sending them.
class TFakeSqlCommand : public TSqlCommand {
 public:
  TAVRIN_CLASS(TFakeSqlCommand, TSqlCommand)

  static const TCRCommandClass& Class() {
    // The class object carries the factory for TFakeSqlCommand. Code that knows a command only by
    // its class object, which GetClass returns, therefore builds another recording command and not
    // one that needs a connection.
    static const TFakeSqlCommandClass c{StaticClassInfo(), &TCRCommandClass::Construct<TFakeSqlCommand>};
    return c;
  }
  const TCRCommandClass& GetClass() const override { return Class(); }

  // The entry is written before the inherited Prepare runs, and prepared_ is set last. If the
  // inherited call throws, the log shows the attempt while GetPrepared still answers false.
  void Prepare() override {
    gScript->Log.push_back({"prepare", GetBatchIters(), GetBatchOffset(), FinalSQL});
    TCRCommand::Prepare();
    prepared_ = true;
  }
  // Logged only when a Prepare went before, so repeated or precautionary calls add nothing and the
  // number of "unprepare" entries can be compared with the number of prepares. The same check
  // keeps a never prepared command away from a null gScript.
  void Unprepare() override {
    TCRCommand::Unprepare();
    if (prepared_) gScript->Log.push_back({"unprepare", 0, 0, FinalSQL});
    prepared_ = false;
  }
  bool GetPrepared() override { return prepared_; }
  // The request is logged before Count is called, so an execution whose Count throws still appears
  // in the log. FailedChunkUnpreparesAndPassesOn relies on this order, and rows_ keeps its earlier
  // value in that case.
  void Execute() override {
    gScript->Log.push_back({"execute", GetBatchIters(), GetBatchOffset(), FinalSQL});
    rows_ = gScript->Count ? gScript->Count(GetBatchIters(), GetBatchOffset()) : GetBatchIters();
  }
  void ProcessServerError(TObject*, Exception*, bool&) override {}
  void WaitForResults() override {}
  // Only counts the call, which lets a test tell a break that was merely requested from one that
  // was passed on to the running request.
  void BreakExec() override { ++breaks; }
  int64_t GetRowsAffected() override { return rows_; }
  void SetRowsAffected(int64_t Value) override { rows_ = Value; }
  // Forwards to the production helper, so the batch texts checked below are the ones it really
  // builds.
  std::string GetBatchSQL(const std::string& SQL, TParsedSQLType Type, const TDAParamsInfo& Info,
                          int32_t Iters) override {
    return TMSSQLCommandHelper::GetBatchSQL(SQL, Type, Info, Iters);
  }
  // Puts the command into or out of the executing state without running a request, for the tests
  // of StopExecution and EndExecute.
  void SetExecutingForTest(bool Value) { SetExecuting(Value); }

  int breaks = 0;

 private:
  bool prepared_ = false;
  int64_t rows_ = 0;
};

// Owns the script and publishes it through gScript for the length of one test. The parameterized
// fixtures for chunks and counts derive from it and get a fresh, empty log per case.
class SqlCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { gScript = &script; }
  void TearDown() override { gScript = nullptr; }

  // Params of N markers with Rows values each.
  void BindRows(TFakeSqlCommand& Command, int32_t Rows) {
    // The parameters come from the marker scan, so SetSQL has to run before this. Without markers
    // the loop does nothing.
    for (int i = 0; i < Command.GetParams().Count(); ++i) {
      TParamDesc* p = Command.GetParams().GetItem(i);
      p->SetDataType(dtInt32);
      p->SetArraySize(Rows);
      p->AllocBatchValues();
      // Each value equals its row index, in every parameter. BatchKeepsParameterValues depends on
      // that when it expects 4 in row 4.
      for (int32_t r = 0; r < Rows; ++r) p->SetItemValue(r, Variant(r));
    }
  }

  // Copies the executions out in log order without the prepares and unprepares between them, so
  // that index i is the i-th chunk or row sent.
  std::vector<TRequest> Executions() const {
    std::vector<TRequest> out;
    for (const TRequest& r : script.Log)
      if (r.Op == "execute") out.push_back(r);
    return out;
  }
  int CountOps(const std::string& Op) const {
    int n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const TRequest& r : script.Log) n += r.Op == Op;
    return n;
  }

  TScript script;
};

// ---------------------------------------------------------------------------
// Statement kinds.

struct TKindCase {
  const char* SQL;
  TParsedSQLType Kind;
  // True in the table for insert, update, delete and merge; selects, including those behind a WITH
  // clause, and unknown statements expect false.
  bool IsDML;
};

// GoogleTest finds PrintTo by argument-dependent lookup and prints the text in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const TKindCase& c, std::ostream* os) { *os << c.SQL; }

class SqlCommandKind : public ::testing::TestWithParam<TKindCase> {};

// Setting the text is enough to get the kind. Nothing is prepared or executed, so the test runs
// without a script.
TEST_P(SqlCommandKind, EveryTextGetsItsKind) {
  const TKindCase& c = GetParam();
  TFakeSqlCommand cmd;
  cmd.SetSQL(c.SQL);
  EXPECT_EQ(cmd.GetSQLType(), c.Kind) << c.SQL;
  EXPECT_EQ(cmd.IsDML(), c.IsDML) << c.SQL;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SqlCommandKind,
    ::testing::Values(
        TKindCase{"SELECT 1", qtSelect, false}, TKindCase{"select * from t where a = :a", qtSelect, false},
        TKindCase{"INSERT INTO t VALUES (1)", qtInsert, true},
        TKindCase{"UPDATE t SET a = ? WHERE b = ?", qtUpdate, true}, TKindCase{"DELETE FROM t", qtDelete, true},
        TKindCase{"MERGE INTO t USING s ON t.id = s.id WHEN MATCHED THEN UPDATE SET a = 1;", qtMerge, true},
        TKindCase{"WITH c AS (SELECT 1 AS x) SELECT x FROM c", qtSelect, false},
        TKindCase{"with c (x) as (select :p) select x from c", qtSelect, false},
        // Comments and strings do not count; the first kind keyword does.
        TKindCase{"/* SELECT */ -- DELETE\nUPDATE t SET s = 'SELECT'", qtUpdate, true},
        TKindCase{"EXEC p; SELECT 1", qtSelect, false},
        // A ":name" marker is no keyword, even when the name is one.
        TKindCase{"EXEC p :select", qtUnknown, false}, TKindCase{"EXEC sp_who", qtUnknown, false},
        TKindCase{"CREATE TABLE t (a int)", qtUnknown, false}, TKindCase{"", qtUnknown, false}),
    tavrin::testing::NameFromLabelAndIndex<&TKindCase::SQL>());

// ---------------------------------------------------------------------------
// The "out" suffix.

struct TSuffixCase {
  const char* SQL;
  // One entry per marker in text order; the length is also the expected parameter count.
  std::vector<TParamDirection> Directions;
  // The text with markers turned into "?". Spacing, line breaks and the letter case of the suffix
  // stay as written.
  const char* Final;
};

void PrintTo(const TSuffixCase& c, std::ostream* os) { *os << c.SQL; }

class SqlCommandSuffix : public ::testing::TestWithParam<TSuffixCase> {};

// Only the whole word "out" counts, in any letter case and after any white space the cases try. In
// "EXEC p :a   Output, :b OuT" the first parameter stays pdUnknown and the second becomes
// pdInputOutput; in "SELECT :out" the word is the marker's name and has no effect.
TEST_P(SqlCommandSuffix, OutMakesInputOutputAndStaysInText) {
  const TSuffixCase& c = GetParam();
  TFakeSqlCommand cmd;
  cmd.SetSQL(c.SQL);
  // Must be an ASSERT: the loop below fetches a parameter for each expected direction and needs
  // the counts to agree.
  ASSERT_EQ(cmd.GetParams().Count(), static_cast<int>(c.Directions.size())) << c.SQL;
  for (size_t i = 0; i < c.Directions.size(); ++i)
    EXPECT_EQ(cmd.GetParams().GetItem(static_cast<int>(i))->GetParamType(), c.Directions[i]) << c.SQL << " #" << i;
  EXPECT_EQ(cmd.GetFinalSQLText(), c.Final);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SqlCommandSuffix,
    ::testing::Values(TSuffixCase{"EXEC p :a OUT", {pdInputOutput}, "EXEC p ? OUT"},
                      TSuffixCase{"EXEC p :a out, :b", {pdInputOutput, pdUnknown}, "EXEC p ? out, ?"},
                      TSuffixCase{"EXEC p :a   Output, :b OuT", {pdUnknown, pdInputOutput}, "EXEC p ?   Output, ? OuT"},
                      TSuffixCase{"EXEC p :a\n\tOUT", {pdInputOutput}, "EXEC p ?\n\tOUT"},
                      TSuffixCase{"SELECT :out", {pdUnknown}, "SELECT ?"},
                      TSuffixCase{"EXEC p :a", {pdUnknown}, "EXEC p ?"}),
    tavrin::testing::NameFromLabelAndIndex<&TSuffixCase::SQL>());

// ---------------------------------------------------------------------------
// Chunk sizes.

struct TItersCase {
  int32_t Markers;
  int32_t Rows;
  // In the cases this is 2000 divided by the marker count, rounded down: 3 markers give 666, 1001
  // give 1 and 2001 give 0. No markers at all give 2000, the same as one.
  int32_t MaxRows;
  // The chunk size aims at equal chunks, so that one prepared text can serve them: 3000 rows with
  // a maximum of 2000 expect 1500, not 2000 and a rest of 1000. It is not simply the largest
  // divisor that fits, as 10000 rows expect 1250 although 2000 divides them.
  int32_t Chunk;
};

void PrintTo(const TItersCase& c, std::ostream* os) {
  *os << c.Markers << " markers, " << c.Rows << " rows, at most " << c.MaxRows;
}

class SqlCommandBatchIters : public ::testing::TestWithParam<TItersCase> {};

TEST_P(SqlCommandBatchIters, ChunkSize) {
  const TItersCase& c = GetParam();
  TFakeSqlCommand cmd;
  std::string sql = "INSERT INTO t VALUES (";
  for (int32_t i = 0; i < c.Markers; ++i) sql += i ? ", ?" : "?";
  // Without markers a literal 1 closes the list, which keeps the statement complete.
  sql += c.Markers ? ")" : "1)";
  cmd.SetSQL(sql);
  // Both sizes follow from the marker count and the row number passed in, so no values are bound
  // and no batch is run.
  EXPECT_EQ(cmd.GetMaxBatchRows(), c.MaxRows);
  EXPECT_EQ(cmd.GetBatchIters(c.Rows), c.Chunk) << c.Markers << " markers, " << c.Rows << " rows";
}

INSTANTIATE_TEST_SUITE_P(Sizes, SqlCommandBatchIters,
                         ::testing::Values(TItersCase{1, 3000, 2000, 1500}, TItersCase{1, 5000, 2000, 1250},
                                           TItersCase{1, 10000, 2000, 1250}, TItersCase{1, 2001, 2000, 2000},
                                           TItersCase{1, 2000, 2000, 2000}, TItersCase{1, 7, 2000, 7},
                                           TItersCase{3, 4000, 666, 500}, TItersCase{0, 5, 2000, 5},
                                           // A prime above the maximum has no divisor: full chunks.
                                           TItersCase{1, 2003, 2000, 2000},
                                           // A divisor below a fifth of the maximum is not worth it.
                                           TItersCase{4, 3 * 503, 500, 500}, TItersCase{1001, 10, 1, 1},
                                           TItersCase{2001, 10, 0, 0}));

// ---------------------------------------------------------------------------
// Batch execution.

struct TChunkCase {
  int32_t Markers;
  int32_t Rows;
  std::vector<int32_t> Chunks;
  // Counts runs of a different chunk size, not chunks: eight chunks of 1250 need one prepare,
  // while 2000 followed by 1 needs two, because the text depends on the number of rows in it.
  int Prepares;
};

void PrintTo(const TChunkCase& c, std::ostream* os) { *os << c.Markers << " markers, " << c.Rows << " rows"; }

class SqlCommandChunks : public SqlCommandTest, public ::testing::WithParamInterface<TChunkCase> {};

TEST_P(SqlCommandChunks, RunsChunksAndPreparesOncePerSize) {
  const TChunkCase& c = GetParam();
  TFakeSqlCommand cmd;
  std::string sql = "INSERT INTO t VALUES (";
  // The names differ, so each marker gets a parameter of its own.
  for (int32_t i = 0; i < c.Markers; ++i) sql += i ? ", :p" + std::to_string(i) : ":p0";
  cmd.SetSQL(sql + ")");
  BindRows(cmd, c.Rows);
  cmd.ExecuteBatch(c.Rows, 0);

  const std::vector<TRequest> runs = Executions();
  // Stops the test on a wrong number of chunks, since the loop indexes c.Chunks by run.
  ASSERT_EQ(runs.size(), c.Chunks.size());
  // Chunks must follow one another without gap or overlap, so each offset is the sum of the sizes
  // before it: 0 and 1500 for 3000 rows, 0 and 2000 for 2001.
  int32_t offset = 0;
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].Iters, c.Chunks[i]) << "chunk " << i;
    EXPECT_EQ(runs[i].Offset, offset) << "chunk " << i;
    offset += c.Chunks[i];
  }
  EXPECT_EQ(CountOps("prepare"), c.Prepares);
  // Prepared for this call only.
  EXPECT_EQ(CountOps("unprepare"), c.Prepares);
  // No Count is set here, so an execution reports its own iteration count and the sum comes to the
  // number of rows.
  EXPECT_EQ(cmd.GetRowsAffected(), c.Rows);
  EXPECT_EQ(cmd.GetRowsProcessed(), c.Rows);
}

INSTANTIATE_TEST_SUITE_P(Sizes, SqlCommandChunks,
                         ::testing::Values(TChunkCase{1, 3000, {1500, 1500}, 1},
                                           TChunkCase{1, 5000, {1250, 1250, 1250, 1250}, 1},
                                           TChunkCase{1, 10000, std::vector<int32_t>(8, 1250), 1},
                                           TChunkCase{1, 2001, {2000, 1}, 2},
                                           TChunkCase{3, 4000, std::vector<int32_t>(8, 500), 1}));

TEST_F(SqlCommandTest, ChunkTextRepeatsTheRowGroup) {
  TFakeSqlCommand cmd;
  cmd.SetSQL("INSERT INTO t (a, b) VALUES (:a, :b)");
  BindRows(cmd, 3);
  cmd.ExecuteBatch(3, 0);
  const std::vector<TRequest> runs = Executions();
  // Three rows fit into one request. Only the parenthesised group is repeated; the part before it
  // appears once.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].SQL, "INSERT INTO t (a, b) VALUES (?, ?),(?, ?),(?, ?)");
}

// The count of a batch is the sum of what the server reported for each
// request, whichever path ran it; a request without a count adds nothing.
struct TCountCase {
  const char* Name;
  // Selects the path: the cases with 1001 markers run row by row, those with one marker go in
  // chunks or as a single row.
  int32_t Markers;
  int32_t Rows;
  // A plain function pointer, so the lambdas in the table cannot capture anything and have to work
  // from the iteration count and offset alone.
  int64_t (*Count)(int32_t Iters, int32_t Offset);
  int64_t Expected;
};

void PrintTo(const TCountCase& c, std::ostream* os) { *os << c.Name; }

class SqlCommandCounts : public SqlCommandTest, public ::testing::WithParamInterface<TCountCase> {};

TEST_P(SqlCommandCounts, SumOfServerCounts) {
  const TCountCase& c = GetParam();
  // Has to be in place before ExecuteBatch, as Execute looks it up on each request.
  script.Count = c.Count;
  TFakeSqlCommand cmd;
  std::string sql = "UPDATE t SET a = 1 WHERE b IN (";
  for (int32_t i = 0; i < c.Markers; ++i) sql += i ? ", ?" : "?";
  cmd.SetSQL(sql + ")");
  BindRows(cmd, c.Rows);
  cmd.ExecuteBatch(c.Rows, 0);
  // With four rows where odd offsets report 2, the sum is 0 + 2 + 0 + 2 = 4. With 3000 rows in two
  // chunks of 1500 that report half, it is 750 + 750 = 1500. Two answers of -1 leave 0, not -2.
  EXPECT_EQ(cmd.GetRowsAffected(), c.Expected) << c.Name;
  Variant v;
  // The property must agree with the getter after a batch, not only after SetRowsAffected.
  ASSERT_TRUE(cmd.GetProp(prRowsAffected, v));
  EXPECT_EQ(v.AsInt64(), c.Expected) << c.Name;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SqlCommandCounts,
    ::testing::Values(
        // Row by row (more than 1000 markers): rows that touch nothing add 0.
        TCountCase{"row by row, none touched", 1001, 3, [](int32_t, int32_t) -> int64_t { return 0; }, 0},
        TCountCase{"row by row, odd rows touch 2", 1001, 4,
                   [](int32_t, int32_t Off) -> int64_t { return Off % 2 ? 2 : 0; }, 4},
        TCountCase{"row by row, no count", 1001, 2, [](int32_t, int32_t) -> int64_t { return -1; }, 0},
        TCountCase{"single row", 1, 1, [](int32_t, int32_t) -> int64_t { return 0; }, 0},
        TCountCase{"chunks, half the rows", 1, 3000, [](int32_t N, int32_t) -> int64_t { return N / 2; }, 1500},
        TCountCase{"chunks, none touched", 1, 10, [](int32_t, int32_t) -> int64_t { return 0; }, 0}),
    tavrin::testing::NameFromLabel<&TCountCase::Name>());

TEST_F(SqlCommandTest, RowByRowRunsTheFinalTextPerRow) {
  TFakeSqlCommand cmd;
  std::string sql = "DELETE FROM t WHERE a IN (";
  // 1001 markers are one more than the row-by-row path needs to take over from the chunks.
  for (int32_t i = 0; i < 1001; ++i) sql += i ? ", ?" : "?";
  cmd.SetSQL(sql + ")");
  BindRows(cmd, 3);
  cmd.ExecuteBatch(3, 0);
  const std::vector<TRequest> runs = Executions();
  ASSERT_EQ(runs.size(), 3u);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(runs[static_cast<size_t>(i)].Iters, 1);
    // The text is the same for each row, so the offset is what tells the requests apart and
    // selects the row's values.
    EXPECT_EQ(runs[static_cast<size_t>(i)].Offset, i);
    EXPECT_EQ(runs[static_cast<size_t>(i)].SQL, cmd.GetFinalSQLText());
  }
  // This path executes directly; a prepare entry here would mean that the batch went through the
  // chunk path.
  EXPECT_EQ(CountOps("prepare"), 0);
}

TEST_F(SqlCommandTest, BatchKeepsParameterValues) {
  TFakeSqlCommand cmd;
  cmd.SetSQL("INSERT INTO t VALUES (:a)");
  BindRows(cmd, 5);
  cmd.ExecuteBatch(5, 0);
  ASSERT_EQ(cmd.GetParams().Count(), 1);
  TParamDesc* p = cmd.GetParams().GetItem(0);
  // After the batch the parameter still has its five values, so a caller can read them or run the
  // batch again without binding anew.
  ASSERT_EQ(p->GetArraySize(), 5);
  EXPECT_EQ(p->GetItemValue(4).AsInteger(), 4);
}

TEST_F(SqlCommandTest, FailedChunkUnpreparesAndPassesOn) {
  script.Count = [](int32_t, int32_t Off) -> int64_t {
    // 3000 rows go as 1500 at offset 0 and 1500 at offset 1500, so the first chunk succeeds and
    // the second one throws.
    if (Off > 0) throw Exception("chunk failed");
    return 0;
  };
  TFakeSqlCommand cmd;
  cmd.SetSQL("INSERT INTO t VALUES (:a)");
  BindRows(cmd, 3000);
  EXPECT_THROW(cmd.ExecuteBatch(3000, 0), Exception);
  // The failing execution counts too, because Execute logs it before it asks for the count.
  EXPECT_EQ(CountOps("execute"), 2);
  // Both chunks share one prepared text, so a single unprepare releases it, even though the
  // exception leaves ExecuteBatch.
  EXPECT_EQ(CountOps("unprepare"), 1);
  // The batch command outlives the failure, and it must not be left prepared.
  ASSERT_NE(cmd.GetBatchCommand(), nullptr);
  EXPECT_FALSE(cmd.GetBatchCommand()->GetPrepared());
}

TEST(SqlCommand, BatchWithoutBatchCommandFailsAnAssertion) {
  TFakeSqlCommand cmd;
  cmd.SetSQL("INSERT INTO t VALUES (1)");
  // Called directly, without ExecuteBatch before it, so there is no batch command yet. The
  // assertion has to come before any Prepare or Execute, which would need a script.
  EXPECT_THROW(cmd.InternalExecuteBatch(2, 0), EAssertionFailed);
}

// ---------------------------------------------------------------------------
// Properties and options.

TEST(SqlCommand, RowsAffectedReportsUnknownAsZero) {
  struct TRowsCase {
    int64_t Rows;
    int64_t Reported;
  };
  // The last case does not fit into 32 bits and would show a narrowing on the way through the
  // property; -1, the unknown count, is reported as 0.
  for (const TRowsCase& c :
       {TRowsCase{-1, 0}, TRowsCase{0, 0}, TRowsCase{7, 7}, TRowsCase{5000000000LL, 5000000000LL}}) {
    TFakeSqlCommand cmd;
    cmd.SetRowsAffected(c.Rows);
    Variant v;
    ASSERT_TRUE(cmd.GetProp(prRowsAffected, v));
    EXPECT_EQ(v.AsInt64(), c.Reported) << c.Rows;
  }
}

TEST(SqlCommand, OwnPropertiesRoundTrip) {
  TFakeSqlCommand cmd;
  ASSERT_TRUE(cmd.SetProp(prCommandTimeout, Variant(int32_t{17})));
  ASSERT_TRUE(cmd.SetProp(prNonBlocking, Variant(true)));
  ASSERT_TRUE(cmd.SetProp(prDescribeParamsOnPrepare, Variant(true)));
  ASSERT_TRUE(cmd.SetProp(prCommandFinished, Variant(true)));
  Variant v;
  ASSERT_TRUE(cmd.GetProp(prCommandTimeout, v));
  EXPECT_EQ(v.AsInteger(), 17);
  ASSERT_TRUE(cmd.GetProp(prNonBlocking, v));
  EXPECT_TRUE(v.AsBoolean());
  ASSERT_TRUE(cmd.GetProp(prDescribeParamsOnPrepare, v));
  EXPECT_TRUE(v.AsBoolean());
  ASSERT_TRUE(cmd.GetProp(prCommandFinished, v));
  EXPECT_TRUE(v.AsBoolean());
  // The value set as a property is also what the typed getter returns.
  EXPECT_EQ(cmd.GetCommandTimeout(), 17);
  // Identifier 35 is answered by no command class.
  EXPECT_THROW(cmd.GetProp(35, v), Exception);
}

TEST(SqlCommand, DecimalOptions) {
  struct TDecimalCase {
    bool BCD, FMTBCD, Small;
    bool UseBCD, UseFMTBCD;
  };
  // With both formats requested, BCD wins and FMTBCD is off, unless the small decimals option is
  // set as well: then both are in use.
  for (const TDecimalCase& c :
       {TDecimalCase{false, false, false, false, false}, TDecimalCase{true, false, false, true, false},
        TDecimalCase{false, true, false, false, true}, TDecimalCase{true, true, false, true, false},
        TDecimalCase{true, true, true, true, true}}) {
    TFakeSqlCommand cmd;
    cmd.SetProp(prNumericAsBCD, Variant(c.BCD));
    cmd.SetProp(prNumericAsFMTBCD, Variant(c.FMTBCD));
    cmd.SetProp(prSmallDecimalsAsBCD, Variant(c.Small));
    EXPECT_EQ(cmd.UseBCD(), c.UseBCD) << c.BCD << c.FMTBCD << c.Small;
    EXPECT_EQ(cmd.UseFMTBCD(), c.UseFMTBCD) << c.BCD << c.FMTBCD << c.Small;
  }
}

TEST(SqlCommand, StopExecutionBreaksOnlyARunningRequest) {
  TFakeSqlCommand cmd;
  // Nothing is executing, so the request is only remembered and BreakExec is not called. The
  // second call, made in the executing state, reaches it once.
  cmd.StopExecution();
  EXPECT_EQ(cmd.breaks, 0);
  EXPECT_TRUE(cmd.GetBreakRequested());
  cmd.SetExecutingForTest(true);
  cmd.StopExecution();
  EXPECT_EQ(cmd.breaks, 1);
}

TEST(SqlCommand, EndExecuteReportsOutcomeAndClearsFlags) {
  struct TListener {
    std::vector<bool> seen;
    void After(bool Ok) { seen.push_back(Ok); }
  } listener;
  // Declared after the listener and so destroyed before it, which keeps the object bound to
  // OnAfterExecute alive as long as the command.
  TFakeSqlCommand cmd;
  cmd.OnAfterExecute = TBoolProc::Bind<&TListener::After>(&listener);
  cmd.SetExecutingForTest(true);
  // A null exception means success and reaches the listener as true; the pointer to an exception
  // further down arrives as false.
  cmd.EndExecute(nullptr);
  EXPECT_FALSE(cmd.GetExecuting());
  const Exception failure("x");
  // The first EndExecute cleared the executing state, so it is set again to show that a failed end
  // clears it too.
  cmd.SetExecutingForTest(true);
  cmd.EndExecute(&failure);
  EXPECT_FALSE(cmd.GetExecuting());
  EXPECT_EQ(listener.seen, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace tavrin
