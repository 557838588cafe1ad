// TCRCommand: the parameter-marker scan, the statement kinds, the protected
// batch execution and the command's properties, through the fake provider.
#include "access/cr_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/cr_connection.h"
#include "fake_provider.h"
#include "memdata/data.h"

namespace tavrin {
namespace {

using fake::TFakeCommand;
using fake::TFakeConnection;

// Runs the command class against a fake provider and compares the parsed text, parameter lists,
// statement kinds, batch log and properties with expected values. Setting SQL text rewrites its
// markers to question marks and fills two lists, parameter descriptions and marker records, which
// the scan tests compare by name and position. The batch tests build an INSERT through a fixture,
// call ExecuteBatch, then read the connection's log and the outcomes gathered by a callback. Each
// test makes its own commands, so no state passes between tests.
std::vector<std::string> ParamNames(const TCRCommand& Command) {
  std::vector<std::string> names;
  for (int i = 0; i < Command.GetParams().Count(); ++i) names.push_back(Command.GetParams().GetItem(i)->GetName());
  return names;
}

// Reads the marker records, not the parameter descriptions. The two lists can differ: with
// parameter creation off, two markers are recorded beside a single hand-made description.
std::vector<std::string> MarkerNames(const TCRCommand& Command) {
  std::vector<std::string> names;
  for (int i = 0; i < Command.GetParamsInfo().Count(); ++i)
    names.push_back(Command.GetParamsInfo().GetItem(i)->ParamName);
  return names;
}

// ---------------------------------------------------------------------------
// Markers.

struct MarkerRow {
  std::string SQL;
  std::string Final;
  // Names in marker order, expected in both lists. An unnamed marker is called p plus its
  // zero-based number among all markers, so "VALUES (?,:x)" gives p0 and x.
  std::vector<std::string> Names;
  // Kind expected straight after SetSQL. Rows without markers expect qtUnparsed, because asking
  // for the kind does not itself start a parse.
  TParsedSQLType Type;
};

TEST(CRCommandMarkers, ScanTable) {
  const std::vector<MarkerRow> rows = {
      {"SELECT * FROM t WHERE a = :a AND b = :b", "SELECT * FROM t WHERE a = ? AND b = ?", {"a", "b"}, qtSelect},
      {"UPDATE t SET a = ?, b = ?", "UPDATE t SET a = ?, b = ?", {"p0", "p1"}, qtUpdate},
      {"INSERT INTO t VALUES (?,:x)", "INSERT INTO t VALUES (?,?)", {"p0", "x"}, qtInsert},
      {"DELETE FROM t WHERE a = ?", "DELETE FROM t WHERE a = ?", {"p0"}, qtDelete},
      // A "?" before the closing ";" is a parameter; a ":" there stays text.
      {"SELECT * FROM t WHERE a = ?; SELECT ?;", "SELECT * FROM t WHERE a = ?; SELECT ?;", {"p0", "p1"}, qtSelect},
      {"UPDATE t SET a = ? WHERE b = :b;", "UPDATE t SET a = ? WHERE b = ?;", {"p0", "b"}, qtUpdate},
      {"SELECT * FROM t WHERE x = :@x", "SELECT * FROM t WHERE x = ?", {"@x"}, qtSelect},
      {"SELECT * FROM t WHERE x = :\"my name\"", "SELECT * FROM t WHERE x = ?", {"my name"}, qtSelect},
      {"SELECT * FROM t WHERE a = :1abc", "SELECT * FROM t WHERE a = ?", {"1abc"}, qtSelect},
      {"SELECT * FROM t WHERE a = :12 AND b = 1", "SELECT * FROM t WHERE a = ? AND b = 1", {"12"}, qtSelect},
      // A cast and an assignment stay as written but take a marker number.
      {"SELECT a::int, ? FROM t", "SELECT a::int, ? FROM t", {"p1"}, qtSelect},
      {"UPDATE t SET a := 1 WHERE b = ?", "UPDATE t SET a := 1 WHERE b = ?", {"p1"}, qtUpdate},
      // Strings, quoted names and comments keep their markers.
      {"SELECT ':a', \"x?\" /* :b ? */ FROM t -- :c ?\nWHERE d = :d",
       "SELECT ':a', \"x?\" /* :b ? */ FROM t -- :c ?\nWHERE d = ?",
       {"d"},
       qtSelect},
      {"WITH c AS (SELECT 1 x) SELECT * FROM c WHERE x = :x", "WITH c AS (SELECT 1 x) SELECT * FROM c WHERE x = ?",
       {"x"}, qtSelect},
      {"EXEC p :a, :a", "EXEC p ?, ?", {"a", "a"}, qtUnknown},
      {"SELECT 1", "SELECT 1", {}, qtUnparsed},
      {"", "", {}, qtUnparsed},
  };
  for (const MarkerRow& row : rows) {
    SCOPED_TRACE(row.SQL);
    // A fresh command for each row keeps parameters of an earlier text from hiding a fault in the
    // next one.
    TFakeCommand command;
    command.SetSQL(row.SQL);
    EXPECT_EQ(command.GetSQL(), row.SQL);
    EXPECT_EQ(command.GetFinalSQLText(), row.Final);
    EXPECT_EQ(ParamNames(command), row.Names);
    EXPECT_EQ(MarkerNames(command), row.Names);
    EXPECT_EQ(command.GetSQLType(), row.Type);
    // Every marker record points at its "?" and at its own description.
    const std::string& final = command.GetFinalSQLText();
    for (int i = 0; i < command.GetParamsInfo().Count(); ++i) {
      const TDAParamInfo* info = command.GetParamsInfo().GetItem(i);
      // StartPosition counts from 1. Both bounds are asserted, not merely expected, because the
      // position less one indexes the string below, and a zero would wrap to a huge size_t.
      ASSERT_GE(info->StartPosition, 1);
      ASSERT_LE(info->StartPosition, static_cast<int32_t>(final.size()));
      EXPECT_EQ(final[static_cast<size_t>(info->StartPosition - 1)], '?');
      // The end is one past the marker: a "?" at 27 ends at 28.
      EXPECT_EQ(info->EndPosition, info->StartPosition + 1);
      // The link goes by position, not by name. "EXEC p :a, :a" gives two descriptions both named
      // a, and each marker must hold its own.
      EXPECT_EQ(info->ParamRef, command.GetParams().GetItem(i));
      EXPECT_EQ(info->ParamRef->Command, &command);
    }
  }
}

TEST(CRCommandMarkers, PositionsOfTwoMarkers) {
  TFakeCommand command;
  command.SetSQL("SELECT * FROM t WHERE a = :a AND b = :b");
  ASSERT_EQ(command.GetParamsInfo().Count(), 2);
  // "SELECT * FROM t WHERE a = ? AND b = ?": the "?" are characters 27 and 37.
  EXPECT_EQ(command.GetParamsInfo().GetItem(0)->StartPosition, 27);
  // Positions refer to the rewritten text. In the source the second colon is character 38;
  // replacing ":a" by a single "?" moves it to 37.
  EXPECT_EQ(command.GetParamsInfo().GetItem(1)->StartPosition, 37);
  EXPECT_EQ(command.GetParamsInfo().GetItem(1)->EndPosition, 38);
}

TEST(CRCommandMarkers, NewTextReplacesTheParameters) {
  TFakeCommand command;
  command.SetSQL("SELECT :a, :b");
  // The second text must replace a and b, not append to them; leftovers would shift the positions
  // that tie markers to parameters.
  command.SetSQL("SELECT :c");
  EXPECT_EQ(ParamNames(command), (std::vector<std::string>{"c"}));
  // Text without markers empties the list too.
  command.SetSQL("SELECT 1");
  EXPECT_EQ(command.GetParams().Count(), 0);
  EXPECT_EQ(command.GetParamsInfo().Count(), 0);
}

TEST(CRCommandMarkers, WithoutCreateParamsMarkersMatchByPosition) {
  TFakeCommand command;
  // Turned off before the text is set, so the scan leaves the hand-made list alone and only links
  // markers to what is already in it.
  command.SetProp(prCreateParams, Variant(false));
  TParamDesc* x = command.AddParam();
  x->SetName("x");
  command.SetSQL("SELECT * FROM t WHERE a = :a AND b = :b");
  EXPECT_EQ(command.GetFinalSQLText(), "SELECT * FROM t WHERE a = ? AND b = ?");
  ASSERT_EQ(command.GetParams().Count(), 1);
  ASSERT_EQ(command.GetParamsInfo().Count(), 2);
  // The first marker takes x because both stand at index 0; the names a and x are not matched.
  // Nothing stands at index 1, so the second marker keeps its name with a null ParamRef, which
  // code that follows the reference has to allow for.
  EXPECT_EQ(command.GetParamsInfo().GetItem(0)->ParamRef, x);
  EXPECT_EQ(command.GetParamsInfo().GetItem(0)->ParamName, "a");
  EXPECT_EQ(command.GetParamsInfo().GetItem(1)->ParamRef, nullptr);
  EXPECT_EQ(command.GetParamsInfo().GetItem(1)->ParamName, "b");

  // Switching it on scans the text again and builds the list.
  command.SetProp(prCreateParams, Variant(true));
  EXPECT_EQ(ParamNames(command), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(command.GetParamsInfo().GetItem(1)->ParamRef, command.GetParams().GetItem(1));
  // Setting the value it has changes nothing.
  command.GetParams().GetItem(0)->SetName("kept");
  command.SetProp(prCreateParams, Variant(true));
  EXPECT_EQ(command.GetParams().GetItem(0)->GetName(), "kept");
}

TEST(CRCommandMarkers, DisableParamScanKeepsTheText) {
  TFakeCommand command;
  command.SetProp(prDisableParamScan, Variant(true));
  command.SetSQL("SELECT * FROM t WHERE a = :a");
  // No scan takes place, so ":a" goes into the final text as written and neither list gets an
  // entry.
  EXPECT_EQ(command.GetFinalSQLText(), "SELECT * FROM t WHERE a = :a");
  EXPECT_EQ(command.GetParams().Count(), 0);
  EXPECT_EQ(command.GetParamsInfo().Count(), 0);
}

TEST(CRCommandMarkers, RenamePrefixWithoutAList) {
  TFakeCommand command;
  std::string result;
  // With a null list and the prefix "@", a marker becomes the prefix plus its name instead of a
  // "?". The unnamed marker has number 1, after :a with number 0, hence @p1.
  command.ParseSQL(result, "UPDATE t SET a = :a, b = ? WHERE c = :c", nullptr, "@");
  EXPECT_EQ(result, "UPDATE t SET a = @a, b = @p1 WHERE c = @c");
  // The result goes to the caller's string only; the command's own marker records stay empty.
  EXPECT_EQ(command.GetParamsInfo().Count(), 0);
}

TEST(CRCommandMarkers, AfterParamMarkerSeesEveryParameter) {
  class TRecordingCommand : public TFakeCommand {
   public:
    std::vector<std::string> Seen;
    void AfterParamMarker(AnsiStringBuilder& Builder, TParser& /*Parser*/, TParamDesc* Param) override {
      Seen.push_back(Param != nullptr ? Param->GetName() : "-");
      // The hook runs after the "?" has been appended, so the last character, at zero-based index
      // Length less one, is the marker itself.
      EXPECT_EQ(Builder.GetChar(Builder.Length() - 1), '?');
    }
  };
  TRecordingCommand command;
  command.SetSQL("SELECT :a, ?, :b");
  EXPECT_EQ(command.Seen, (std::vector<std::string>{"a", "p1", "b"}));
}

TEST(CRCommandMarkers, VetoedMarkerIsKept) {
  class TVetoCommand : public TFakeCommand {
   public:
    // True means the character is plain text. A colon followed by an identifier is refused here,
    // while the "?" is still taken.
    bool IsNotParamMarker(int32_t NextCode, int32_t /*PreviousCode*/) override { return NextCode == lcIdent; }
  };
  TVetoCommand command;
  command.SetSQL("SELECT :a, ?");
  EXPECT_EQ(command.GetFinalSQLText(), "SELECT :a, ?");
  // The refused marker has used up number 0, so the remaining one is p1, just as after a cast or
  // an assignment.
  EXPECT_EQ(ParamNames(command), (std::vector<std::string>{"p1"}));
}

// ---------------------------------------------------------------------------
// Statement kinds.

struct KindRow {
  std::string SQL;
  TParsedSQLType Type;
  bool DML;
};

TEST(CRCommandKinds, KindOfTextTable) {
  // Only the outer level decides the kind. "SELECT (SELECT 1 FROM t) x" has its FROM inside
  // parentheses and so counts as qtSelectProc, like "SELECT 1". INTO gives qtSelectInto on either
  // side of FROM, and a leading WITH or comment is passed over. The "returning" row stays qtUpdate
  // because this dialect does not report such a clause.
  const std::vector<KindRow> rows = {
      {"SELECT 1", qtSelectProc, false},
      {"SELECT a INTO #t FROM b", qtSelectInto, false},
      {"SELECT a FROM b INTO c", qtSelectInto, false},
      {"SELECT a FROM b", qtSelect, false},
      {"SELECT (SELECT 1 FROM t) x", qtSelectProc, false},
      {"SELECT a FROM (SELECT 1 x) s", qtSelect, false},
      {"WITH c AS (SELECT 1 x) SELECT * FROM c", qtSelect, false},
      {"  /* note */ DELETE FROM t", qtDelete, true},
      {"INSERT INTO t VALUES (1)", qtInsert, true},
      {"UPDATE t SET a = 1", qtUpdate, true},
      {"update t set a = 1 returning a", qtUpdate, true},
      {"EXEC p", qtUnknown, false},
      {"", qtUnknown, false},
  };
  for (const KindRow& row : rows) {
    SCOPED_TRACE(row.SQL);
    TFakeCommand command;
    command.SetProp(prDisableParamScan, Variant(true));
    command.SetSQL(row.SQL);
    // The order of these three checks matters. SetSQL leaves the kind open, IsDML parses the text
    // on demand, and only then does GetSQLType give the real kind; even empty text moves from
    // qtUnparsed to qtUnknown.
    EXPECT_EQ(command.GetSQLType(), qtUnparsed);
    EXPECT_EQ(command.IsDML(), row.DML);
    EXPECT_EQ(command.GetSQLType(), row.Type);
  }
}

// The dialect is reached in steps: the command's GetClass gives the class object, its
// GetSQLInfoClass gives the info class, and HasReturningClause there switches on the returning
// kinds. The test overrides all three levels, because a change at one alone would not reach the
// parser.
TEST(CRCommandKinds, ReturningNeedsTheDialect) {
  class TReturningInfo : public TSQLInfo {
   public:
    TAVRIN_CLASS(TReturningInfo, TSQLInfo)
    explicit TReturningInfo(const TParserClass* P) : TSQLInfo(P) {}
    bool HasReturningClause() const override { return true; }
  };
  class TReturningClass : public fake::TFakeCommandClass {
   public:
    using TFakeCommandClass::TFakeCommandClass;
    const TSQLInfoClass& GetSQLInfoClass() const override { return TSQLInfoClass::Of<TReturningInfo>(); }
  };
  class TReturningCommand : public TFakeCommand {
   public:
    const TCRCommandClass& GetClass() const override {
      // GetClass returns a reference, so the object has to outlive the call; a static local does.
      static const TReturningClass c{StaticClassInfo(), &TCRCommandClass::Construct<TFakeCommand>};
      return c;
    }
  };
  TReturningCommand command;
  command.ParseSQLTypeOfText("INSERT INTO t VALUES (1) RETURNING id");
  EXPECT_EQ(command.GetSQLType(), qtInsertReturning);
  command.ParseSQLTypeOfText("UPDATE t SET a = 1 RETURNING a");
  EXPECT_EQ(command.GetSQLType(), qtUpdateReturning);
  // Here the marker scan finds the kind, not a direct call to ParseSQLTypeOfText, and both ways
  // must agree.
  command.SetSQL("UPDATE t SET a = :a RETURNING a");
  EXPECT_EQ(command.GetSQLType(), qtUpdateReturning);
  EXPECT_TRUE(command.IsDML());
}

TEST(CRCommandKinds, BaseHasNoParser) {
  TCRCommand command;
  try {
    // The marker forces a scan, which asks for a parser class that the base cannot supply.
    command.SetSQL("SELECT :a");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "The TCRCommand.GetParserClass function must be overriden");
  }
  // Text without markers needs no parser.
  EXPECT_NO_THROW(command.SetSQL("SELECT 1"));
  // The base can hold text but not run it: execution is left to a provider's subclass.
  EXPECT_THROW(command.Execute(), EAbstractError);
}

// ---------------------------------------------------------------------------
// Batches.

struct BatchFixture {
  // Declared first and so destroyed last: the command must be handed back while its connection
  // still exists.
  TFakeConnection Connection;
  std::unique_ptr<TCRCommand> Owned;
  // A typed view of the object held by Owned; it owns nothing.
  TFakeCommand* Command = nullptr;
  // One entry for each OnAfterExecute call, true for success. An empty list means the callback did
  // not run.
  std::vector<bool> Outcomes;

  void OnAfter(bool Value) { Outcomes.push_back(Value); }

  // Parameters of Sizes values each on an INSERT of as many columns.
  explicit BatchFixture(const std::vector<int32_t>& Sizes) {
    Owned = Connection.AcquireInternalCommand();
    Command = static_cast<TFakeCommand*>(Owned.get());
    std::string sql = "INSERT INTO t VALUES (";
    // Sizes {3, 3} gives "VALUES (?, ?)", and setting that text creates the two parameters which
    // the next loop fills.
    for (size_t i = 0; i < Sizes.size(); ++i) sql += i == 0 ? "?" : ", ?";
    Command->SetSQL(sql + ")");
    for (size_t i = 0; i < Sizes.size(); ++i) {
      TParamDesc* p = Command->GetParams().GetItem(static_cast<int>(i));
      p->SetArraySize(Sizes[i]);
      for (int32_t k = 0; k < Sizes[i]; ++k) p->SetItemValue(k, Variant(static_cast<int32_t>(k)));
    }
    // The callback keeps this object's address, so the fixture must stay where it was built.
    Command->OnAfterExecute = TBoolProc::Bind<&BatchFixture::OnAfter>(this);
  }
  ~BatchFixture() { Connection.ReleaseInternalCommand(Owned); }
};

TEST(CRCommandBatch, RefusedBeforeAnythingIsSent) {
  struct Row {
    std::string SQL;
    std::vector<int32_t> Sizes;
    int32_t Iters;
    int32_t Offset;
    std::string Message;
  };
  // Offset plus Iters may not exceed the size of any parameter. Offset 2 with 2 iterations needs 4
  // values where 3 exist; with sizes 4 and 2, 3 iterations fit the first parameter but not the
  // second. Zero iterations and a negative offset are refused too. The SELECT row would fit by
  // count, so only its kind can be the reason.
  const std::vector<Row> rows = {
      {"SELECT * FROM t WHERE a = ?", {3}, 1, 0, "The SQL statement is not allowable for a bulk operation"},
      {"", {3}, 2, 2, "Invalid batch parameters count"},
      // The second parameter is shorter than the first.
      {"", {4, 2}, 3, 0, "Invalid batch parameters count"},
      {"", {4, 4, 1}, 2, 0, "Invalid batch parameters count"},
      {"", {3}, 0, 0, "Invalid batch parameters count"},
      {"", {3}, 1, -1, "Invalid batch parameters count"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Message + " " + std::to_string(row.Iters) + "@" + std::to_string(row.Offset));
    BatchFixture f(row.Sizes);
    // An empty SQL in the row keeps the fixture's INSERT.
    if (!row.SQL.empty()) f.Command->SetSQL(row.SQL);
    f.Connection.Log.clear();
    try {
      f.Command->ExecuteBatch(row.Iters, row.Offset);
      // ADD_FAILURE records the failure and lets the remaining rows run, whereas FAIL would leave
      // the test.
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), row.Message);
    }
    EXPECT_TRUE(f.Connection.Log.empty());
    // The refusal comes before the batch command is created and before the callback, so neither
    // leaves a trace.
    EXPECT_EQ(f.Command->GetBatchCommand(), nullptr);
    EXPECT_TRUE(f.Outcomes.empty());
  }
}

TEST(CRCommandBatch, RunsTheRowsOnTheBatchCommand) {
  BatchFixture f({3, 3});
  // Two rows from index 1 of three values: 1 + 2 = 3 is the most that fits. The log writes this as
  // 2@1.
  f.Command->ExecuteBatch(2, 1);
  EXPECT_EQ(f.Connection.Log, (std::vector<std::string>{"execute batch 2@1 INSERT INTO t VALUES (?, ?)"}));
  EXPECT_EQ(f.Outcomes, (std::vector<bool>{true}));
  TCRCommand* batch = f.Command->GetBatchCommand();
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->GetParentCommand(), f.Command);
  EXPECT_EQ(batch->GetConnection(), &f.Connection);
  EXPECT_TRUE(batch->GetDisableParamScan());
  EXPECT_EQ(batch->GetRowsProcessed(), 2);
  // The batch command is made once.
  f.Command->ExecuteBatch(1, 0);
  EXPECT_EQ(f.Command->GetBatchCommand(), batch);
}

TEST(CRCommandBatch, UnprepareReachesThePreparedBatchCommand) {
  BatchFixture f({2});
  f.Command->ExecuteBatch(2, 0);
  // Each command has its own cursor state, so both are prepared here; the single Unprepare on the
  // outer one must bring both back to csInactive.
  f.Command->GetBatchCommand()->Prepare();
  f.Command->Prepare();
  EXPECT_EQ(f.Command->GetCursorState(), csPrepared);
  f.Command->Unprepare();
  EXPECT_EQ(f.Command->GetCursorState(), csInactive);
  EXPECT_EQ(f.Command->GetBatchCommand()->GetCursorState(), csInactive);
}

// Transaction and savepoint handling: "SP" in an expected entry stands for
// the command's savepoint name.
struct TransactionRow {
  std::string Name;
  bool Active;           // a transaction runs before the batch
  // Has an effect only when no transaction is active; inside one, the batch joins it and neither
  // commits nor rolls it back.
  bool NeedsTransaction;
  // Has an effect only inside an active transaction; outside one the request is passed over.
  bool NeedsSavepoint;
  int32_t PieceIters;    // 0: one piece
  std::string Fail;      // "", "execute", "commit", "savepoint"
  std::vector<std::string> Log;
  bool ActiveAfter;
};

TEST(CRCommandBatch, TransactionTable) {
  const std::string exec = "execute batch 2@0 INSERT INTO t VALUES (?)";
  // A transaction started for the batch is committed on success and rolled back on failure, also
  // when the commit itself fails. Inside the caller's transaction at most a savepoint is set, and
  // a failed batch goes back to it, leaving the transaction open. PieceIters 1 splits 2 iterations
  // into two pieces, which brings in the same protection without either flag. If the savepoint
  // cannot be set, nothing is executed and there is nothing to roll back to.
  const std::vector<TransactionRow> rows = {
      {"plain", false, false, false, 0, "", {exec}, false},
      {"plain failure", false, false, false, 0, "execute", {exec}, false},
      {"own transaction", false, true, false, 0, "", {"start", exec, "commit"}, false},
      {"own transaction failure", false, true, false, 0, "execute", {"start", exec, "rollback"}, false},
      {"own transaction, commit fails", false, true, false, 0, "commit", {"start", exec, "commit", "rollback"},
       false},
      {"pieces start a transaction", false, false, false, 1, "", {"start", exec, "commit"}, false},
      {"inside a transaction", true, true, false, 0, "", {exec}, true},
      {"inside a transaction, failure", true, true, false, 0, "execute", {exec}, true},
      {"savepoint", true, false, true, 0, "", {"savepoint SP", exec}, true},
      {"savepoint failure", true, false, true, 0, "execute", {"savepoint SP", exec, "rollback to SP"}, true},
      {"pieces set a savepoint", true, false, false, 1, "execute", {"savepoint SP", exec, "rollback to SP"}, true},
      {"savepoint cannot be set", true, false, true, 0, "savepoint", {"savepoint SP"}, true},
      {"no savepoint outside a transaction", false, false, true, 0, "", {exec}, false},
  };
  for (const TransactionRow& row : rows) {
    SCOPED_TRACE(row.Name);
    BatchFixture f({2});
    f.Command->NeedsTransaction = row.NeedsTransaction;
    f.Command->NeedsSavepoint = row.NeedsSavepoint;
    f.Command->PieceIters = row.PieceIters;
    fake::TFakeTransaction& tr = f.Connection.FakeTransaction();
    if (row.Active) tr.StartTransaction();
    // Cleared after the optional StartTransaction, so a "start" in the log can only come from the
    // batch.
    f.Connection.Log.clear();
    if (row.Fail == "execute") f.Connection.FailExecuteOn = "INSERT";
    tr.FailCommit = row.Fail == "commit";
    tr.FailSavepoint = row.Fail == "savepoint";
    const bool fails = !row.Fail.empty();
    if (fails) {
      EXPECT_THROW(f.Command->ExecuteBatch(2, 0), ECRError);
    } else {
      EXPECT_NO_THROW(f.Command->ExecuteBatch(2, 0));
    }
    std::vector<std::string> expected;
    // The name depends on the command's address, so it can be put into the expected entries only
    // at run time.
    const std::string sp = f.Command->GetBatchSavepointName();
    for (std::string e : row.Log) {
      // The search is case-sensitive, and none of the entries without a savepoint contains these
      // two capitals, so they pass through unchanged.
      const size_t at = e.find("SP");
      if (at != std::string::npos) e.replace(at, 2, sp);
      expected.push_back(e);
    }
    EXPECT_EQ(f.Connection.Log, expected);
    EXPECT_EQ(tr.GetInTransaction(), row.ActiveAfter);
    // Exactly one outcome per call, reported as false even when the savepoint failed and the batch
    // was not executed.
    EXPECT_EQ(f.Outcomes, (std::vector<bool>{!fails}));
  }
}

TEST(CRCommandBatch, SavepointName) {
  TFakeCommand a;
  TFakeCommand b;
  const std::string name = a.GetBatchSavepointName();
  // 13 characters of prefix plus 16 hexadecimal digits make 29. The assertion also protects the
  // substr calls below, which throw when the start lies beyond the end.
  ASSERT_EQ(name.size(), 29u) << name;
  EXPECT_EQ(name.substr(0, 13), "SAVEPOINT_BU_");
  EXPECT_EQ(name.find_first_not_of("0123456789ABCDEF", 13), std::string::npos) << name;
  EXPECT_EQ(name, a.GetBatchSavepointName());
  EXPECT_NE(name, b.GetBatchSavepointName());
  // The digits are the command's address padded with zeros, so 0x7F00 would give twelve zeros and
  // then 7F00. Two commands alive at once therefore cannot share a name.
  EXPECT_EQ(std::stoull(name.substr(13), nullptr, 16), reinterpret_cast<uintptr_t>(&a));
}

TEST(CRCommandBatch, InternalExecuteBatchNeedsTheBatchCommand) {
  TFakeCommand command;
  command.SetSQL("DELETE FROM t");
  // ExecuteBatch is what creates the batch command. Called directly, the inner step finds none and
  // stops at an assertion.
  EXPECT_THROW(command.InternalExecuteBatch(1, 0), EAssertionFailed);
}

// ---------------------------------------------------------------------------
// Properties.

TEST(CRCommandProps, SetAndGetTable) {
  struct Row {
    int32_t Prop;
    Variant Set;
    // False marks a property that can be set but not read: GetProp must raise for it.
    bool HasGet;
    Variant Get;
  };
  // Reading does not always echo the value set. Setting prCommandValue49 to a 32-bit 7 succeeds,
  // yet it reads back as an 8-bit 2, and prRowsProcessed still reads 0 after being set to 9.
  const std::vector<Row> rows = {
      {prCreateParams, Variant(false), true, Variant(false)},
      {prDisableParamScan, Variant(true), true, Variant(true)},
      {prQuoteNames, Variant(true), true, Variant(true)},
      {prCommandFlag31, Variant(true), true, Variant(true)},
      {prCommandValue29, Variant(false), true, Variant(true)},
      {prCommandValue49, Variant(static_cast<int32_t>(7)), true, Variant(static_cast<uint8_t>(2))},
      {prRowsProcessed, Variant(static_cast<int32_t>(9)), true, Variant(static_cast<int32_t>(0))},
      {prCommandValue92, Variant(static_cast<int32_t>(9)), true, Variant(static_cast<int32_t>(0))},
      {prCommandValue95, Variant(true), true, Variant(false)},
      {prCommandFlag5, Variant(true), false, Variant()},
      {prNumericAsBCD, Variant(true), false, Variant()},
      {prNumericAsFMTBCD, Variant(true), false, Variant()},
      {prBatchIters, Variant(static_cast<int32_t>(5)), false, Variant()},
      {prBatchOffset, Variant(static_cast<int32_t>(3)), false, Variant()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Prop);
    TFakeCommand command;
    EXPECT_TRUE(command.SetProp(row.Prop, row.Set));
    Variant got;
    if (row.HasGet) {
      EXPECT_TRUE(command.GetProp(row.Prop, got));
      // The type is compared separately because VarToStr turns an 8-bit 2 and a 32-bit 2 into the
      // same text.
      EXPECT_EQ(got.VarType(), row.Get.VarType());
      EXPECT_EQ(VarToStr(got), VarToStr(row.Get));
    } else {
      try {
        command.GetProp(row.Prop, got);
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "Internal error in TCRCommand.GetProp.\r\nInvalid Prop: " + std::to_string(row.Prop));
      }
    }
  }
  TFakeCommand command;
  command.SetProp(prCommandFlag5, Variant(true));
  command.SetProp(prNumericAsBCD, Variant(true));
  command.SetProp(prNumericAsFMTBCD, Variant(true));
  // GetProp refuses these three, so their effect is checked through the direct accessors.
  EXPECT_TRUE(command.GetCommandFlag5());
  EXPECT_TRUE(command.GetNumericAsBCD());
  EXPECT_TRUE(command.GetNumericAsFMTBCD());
  Variant v;
  EXPECT_TRUE(command.GetProp(prCommandValue32, v));
  EXPECT_FALSE(v.AsBoolean());
  EXPECT_TRUE(command.GetProp(prCommandValue40, v));
  EXPECT_FALSE(v.AsBoolean());
}

TEST(CRCommandProps, UnknownAndUnsettableIdentifiers) {
  TFakeCommand command;
  // The first two can be read, as the test above shows, but not set, so readable does not imply
  // settable.
  for (int32_t prop : {prCommandValue32, prCommandValue40, 1, 1000}) {
    SCOPED_TRACE(prop);
    try {
      command.SetProp(prop, Variant(true));
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Internal error in TCRCommand.SetProp.\r\nInvalid Prop: " + std::to_string(prop));
    }
  }
}

TEST(CRCommandProps, SetSQLResetsTheBatchRows) {
  TFakeCommand command;
  command.SetProp(prBatchIters, Variant(static_cast<int32_t>(5)));
  command.SetProp(prBatchOffset, Variant(static_cast<int32_t>(3)));
  command.SetPreparedBatchIters(4);
  EXPECT_EQ(command.GetBatchIters(), 5);
  EXPECT_EQ(command.GetBatchOffset(), 3);
  // New text returns the batch to 1 iteration at offset 0 and clears the prepared count, so
  // numbers meant for the old statement do not carry over.
  command.SetSQL("DELETE FROM t");
  EXPECT_EQ(command.GetBatchIters(), 1);
  EXPECT_EQ(command.GetBatchOffset(), 0);
  EXPECT_EQ(command.GetPreparedBatchIters(), 0);
}

TEST(CRCommandProps, BadValueChangesNothing) {
  TFakeCommand command;
  // The text "many" has no integer value, so the conversion raises before anything is stored and
  // the initial count of 1 remains.
  EXPECT_ANY_THROW(command.SetProp(prBatchIters, Variant(std::string("many"))));
  EXPECT_EQ(command.GetBatchIters(), 1);
}

}  // namespace
}  // namespace tavrin
