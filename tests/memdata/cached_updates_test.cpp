// Cached updates of the record cache: what the apply walk hands to the
// callback and records, suspension and retry, commit, cancel, restore and
// revert, with heap strings so that ASan and LeakSanitizer check every
// rollback and restore record's references.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/memdata/filter_test_support.h"

namespace tavrin {
namespace {

using testing_support::Table;
using Rows = std::vector<std::string>;

// S is an extended string column, so a record holds a reference to its text rather than the text
// itself. Copies of a record made for rollback or restore therefore have references to balance.
std::vector<testing_support::ColumnSpec> Columns() { return {{"ID", dtInt32, 0}, {"S", dtExtString, 3000}}; }

// Answers the callback from a script of actions, and records each call.
struct Applier {
  Table* data = nullptr;
  // Answers are taken in order through next, one for each call that does not fail. Clearing the
  // script without resetting next is enough to get urApplied from then on, because no index is
  // below a size of zero.
  std::vector<TUpdateRecAction> script;  // then urApplied
  size_t next = 0;
  std::vector<std::string> calls;        // kind:ID(new):S(old)
  bool fail = false;
  void Apply(TUpdateRecKind kind, TUpdateRecAction& action, bool last) {
    // Indexed by the numeric value of the kind, so the letters must stay in the order of the
    // enumerators: update, insert, delete.
    const char* kinds[] = {"U", "I", "D"};
    Variant id, old;
    // The key comes from the new buffer and the text from the old one, so an update of row 1 from
    // s1 to new1 is logged as U:1:s1. An appended row shows its own text as the old value.
    data->GetFieldAsVariant(data->F("ID"), data->NewCacheRecBuf, id);
    data->GetFieldAsVariant(data->F("S"), data->OldCacheRecBuf, old);
    calls.push_back(std::string(kinds[kind]) + ":" + VarToStr(id) + ":" + VarToStr(old) + (last ? "!" : ""));
    // Thrown after the call is logged and before action is set, so a test can still count the
    // failed call.
    if (fail) throw Exception("server refused");
    action = next < script.size() ? script[next++] : urApplied;
  }
};

class CachedTest : public ::testing::Test {
 protected:
  // The four rows are appended before caching is switched on. They thus form the unmodified
  // baseline, and only changes made inside a test get a cache entry.
  CachedTest() : data(Columns()) {
    data.Open();
    for (int32_t id = 1; id <= 4; ++id) data.Append({id, "s" + std::to_string(id)});
    data.SetCachedUpdates(true);
    applier.data = &data;
    data.OnApplyRecord = TOnApplyRecord::Bind<&Applier::Apply>(&applier);
  }
  // Updates 1 (S), deletes 2, appends 5.
  void MakeChanges() {
    ASSERT_TRUE(data.GotoValue("ID", "1"));
    data.Update("S", "new1");
    ASSERT_TRUE(data.GotoValue("ID", "2"));
    data.DeleteRecord();
    data.Append({5, "s5"});
  }
  // Moves the current row to the one asked for, so a test that depends on the position must not
  // call it in between. A deleted row is found as well.
  TUpdateRecAction ResultOf(const char* id) {
    EXPECT_TRUE(data.GotoValue("ID", id));
    return data.GetUpdateResult();
  }
  Table data;
  Applier applier;
};

TEST_F(CachedTest, ChangesAreKeptInMemoryWithTheirStatus) {
  MakeChanges();
  EXPECT_EQ(data.Shown("ID"), (Rows{"1", "3", "4", "5"}));
  // Four rows at the start, less the deleted 2, plus the appended 5.
  EXPECT_EQ(data.RecordCount, 4);
  EXPECT_TRUE(data.GetChangesPending());
  const std::pair<const char*, TItemStatus> statuses[] = {
      {"1", isUpdated}, {"2", isDeleted}, {"3", isUnmodified}, {"5", isAppended}};
  for (const auto& [id, status] : statuses) {
    ASSERT_TRUE(data.GotoValue("ID", id));
    EXPECT_EQ(data.GetUpdateStatus(), status) << id;
  }
  ASSERT_TRUE(data.GotoValue("ID", "1"));
  void* old = nullptr;
  data.AllocRecBuf(old);
  data.GetOldRecord(old);
  Variant s;
  data.GetFieldAsVariant(data.F("S"), old, s);
  EXPECT_EQ(VarToStr(s), "s1");
  data.FreeRecBuf(old);  // a byte copy: the rollback keeps the references
}

TEST_F(CachedTest, ApplyOnlyTheKindsAsked) {
  MakeChanges();
  data.ApplyUpdates(UpdateKindBit(ukUpdate));
  // The last mark is set on row 1 although the delete and the insert are still waiting: it refers
  // to the last row of the kinds asked for.
  EXPECT_EQ(applier.calls, (Rows{"U:1:s1!"}));
  EXPECT_EQ(ResultOf("1"), urApplied);
  // Rows whose kind was left out of the walk read urFail, not urNone, and stay open for the next
  // apply.
  EXPECT_EQ(ResultOf("2"), urFail);
  EXPECT_EQ(ResultOf("5"), urFail);
  applier.calls.clear();
  data.ApplyUpdates(AllUpdateKinds);
  // Row 1 was applied by the first walk and is not sent again.
  EXPECT_EQ(applier.calls, (Rows{"D:2:s2!", "I:5:s5!"}));
  EXPECT_EQ(ResultOf("2"), urApplied);
  EXPECT_FALSE(data.GetUpdatesPending());
}

TEST_F(CachedTest, SuspendedRowsTakeTheResultOfTheRowThatEndsTheRun) {
  for (int32_t id : {1, 3, 4}) {
    ASSERT_TRUE(data.GotoValue("ID", std::to_string(id)));
    data.Update("S", "x" + std::to_string(id));
  }
  // Rows 1 and 3 are suspended and row 4 ends the run with urApplied, which is then written to the
  // two waiting rows as well.
  applier.script = {urSuspended, urSuspended, urApplied};
  data.ApplyUpdates(AllUpdateKinds);
  EXPECT_EQ(applier.calls, (Rows{"U:1:s1", "U:3:s3", "U:4:s4!"}));
  for (const char* id : {"1", "3", "4"}) EXPECT_EQ(ResultOf(id), urApplied) << id;
}

TEST_F(CachedTest, RetryAfterSuspensionReturnsToTheFirstSuspended) {
  for (int32_t id : {1, 3}) {
    ASSERT_TRUE(data.GotoValue("ID", std::to_string(id)));
    data.Update("S", "x" + std::to_string(id));
  }
  // Row 1 is suspended and row 3 asks for a retry. The walk goes back to row 1, not just to row 3,
  // so two rows use up four answers.
  applier.script = {urSuspended, urRetry, urApplied, urApplied};
  data.ApplyUpdates(AllUpdateKinds);
  EXPECT_EQ(applier.calls, (Rows{"U:1:s1", "U:3:s3!", "U:1:s1", "U:3:s3!"}));
  EXPECT_EQ(ResultOf("1"), urApplied);
  EXPECT_EQ(ResultOf("3"), urApplied);
}

TEST_F(CachedTest, CallbackFailureStopsWithTheFailingRowCurrent) {
  MakeChanges();
  applier.fail = true;
  try {
    data.ApplyUpdates(AllUpdateKinds);
    ADD_FAILURE() << "no failure";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "server refused");
  }
  // The first failure ends the walk: the delete of 2 and the insert of 5 are not tried.
  EXPECT_EQ(applier.calls.size(), 1u);
  // The processing flag must be cleared on the way out of an exception too.
  EXPECT_FALSE(data.InCacheProcessing);
  EXPECT_EQ(VarToStr(data.Value(data.GetCurrentItem(), "ID")), "1");
  EXPECT_EQ(data.GetUpdateResult(), urFail);
}

TEST_F(CachedTest, CommitDropsAppliedEntriesAndDeletedRows) {
  MakeChanges();
  // The walk meets the changes as update of 1, delete of 2, insert of 5, so the second answer goes
  // to the delete.
  applier.script = {urApplied, urSkip, urApplied};  // the delete is skipped
  data.CommitUpdates();
  // The skipped delete keeps row 2 in the list, while the applied rows 1 and 5 have already become
  // plain rows.
  EXPECT_EQ(data.Listed("ID"), (Rows{"1", "2", "3", "4", "5"}));
  ASSERT_TRUE(data.GotoValue("ID", "1"));
  EXPECT_EQ(data.GetUpdateStatus(), isUnmodified);
  EXPECT_EQ(ResultOf("2"), urSkip);
  EXPECT_TRUE(data.GetUpdatesPending());
  applier.script.clear();
  data.CommitUpdates();
  EXPECT_EQ(data.Listed("ID"), (Rows{"1", "3", "4", "5"}));
  EXPECT_EQ(data.GetFirstCacheItem(), nullptr);
  EXPECT_EQ(data.Shown("S"), (Rows{"new1", "s3", "s4", "s5"}));
}

TEST_F(CachedTest, CancelRestoresTheRowsAndTheCount) {
  MakeChanges();
  ASSERT_TRUE(data.GotoValue("ID", "3"));
  // Two edits of the same row: cancelling must give back 3, not the intermediate 33.
  data.Update("ID", 33);
  data.Update("ID", 333);  // the rollback keeps the first values
  data.CancelUpdates();
  EXPECT_EQ(data.Shown("ID"), (Rows{"1", "2", "3", "4"}));
  EXPECT_EQ(data.Shown("S"), (Rows{"s1", "s2", "s3", "s4"}));
  EXPECT_EQ(data.RecordCount, 4);
  EXPECT_EQ(data.GetFirstCacheItem(), nullptr);
}

TEST_F(CachedTest, DeletingAppendedRows) {
  // Not applied: no trace. Applied: kept as deleted for the next apply.
  data.Append({5, "s5"});
  data.Append({6, "s6"});
  ASSERT_TRUE(data.GotoValue("ID", "5"));
  data.DeleteRecord();
  EXPECT_EQ(data.Listed("ID"), (Rows{"1", "2", "3", "4", "6"}));
  int entries = 0;
  for (TCacheItem* e = data.GetFirstCacheItem(); e; e = e->Next) ++entries;
  // Row 5 was deleted before it was ever applied, so its entry went with it and only that of row 6
  // is left.
  EXPECT_EQ(entries, 1);
  data.ApplyUpdates(AllUpdateKinds);
  ASSERT_TRUE(data.GotoValue("ID", "6"));
  data.DeleteRecord();
  // Row 6 had been applied as an insert, so its deletion has to reach the callback. It stays
  // listed but is no longer shown.
  EXPECT_EQ(data.Listed("ID"), (Rows{"1", "2", "3", "4", "6"}));
  EXPECT_EQ(data.Shown("ID"), (Rows{"1", "2", "3", "4"}));
  applier.calls.clear();
  data.ApplyUpdates(AllUpdateKinds);
  EXPECT_EQ(applier.calls, (Rows{"D:6:s6!"}));
}

TEST_F(CachedTest, RestoreUpdatesAllowsApplyingAgain) {
  ASSERT_TRUE(data.GotoValue("ID", "1"));
  data.Update("S", "new1");
  data.ApplyUpdates(AllUpdateKinds);
  EXPECT_EQ(ResultOf("1"), urApplied);
  data.RestoreUpdates();
  EXPECT_EQ(ResultOf("1"), urNone);
  applier.calls.clear();
  data.ApplyUpdates(AllUpdateKinds);
  EXPECT_EQ(applier.calls, (Rows{"U:1:s1!"}));  // the old values before the first apply
}

TEST_F(CachedTest, RevertRecordUndoesOneRow) {
  MakeChanges();
  struct Case {
    const char* id;
    Rows shown;
  };
  // The cases run on one table and build on each other: reverting 1 changes no ID, reverting 2
  // brings a row back for a count of five, and reverting 5 removes the appended row for a count of
  // four.
  const Case cases[] = {
      {"1", {"1", "3", "4", "5"}},
      {"2", {"1", "2", "3", "4", "5"}},
      {"5", {"1", "2", "3", "4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(data.GotoValue("ID", c.id));
    data.RevertRecord();
    EXPECT_EQ(data.Shown("ID"), c.shown);
    EXPECT_EQ(data.RecordCount, static_cast<int32_t>(c.shown.size()));
  }
  // Shows the effect of the first case, which the ID lists cannot reveal: S of row 1 is s1 again.
  EXPECT_EQ(data.Shown("S"), (Rows{"s1", "s2", "s3", "s4"}));
  EXPECT_EQ(data.GetFirstCacheItem(), nullptr);
}

TEST_F(CachedTest, CancelMovesRestoredRowsBackIntoSortOrder) {
  data.SetIndexFieldNames("ID");
  ASSERT_TRUE(data.GotoValue("ID", "1"));
  data.Update("ID", 9);
  EXPECT_EQ(data.Shown("ID"), (Rows{"2", "3", "4", "9"}));
  // Makes another row current than the edited one, which now sorts last, so the cancel has to move
  // a row that is not current.
  data.SetRecordNo(1);
  data.CancelUpdates();
  EXPECT_EQ(data.Shown("ID"), (Rows{"1", "2", "3", "4"}));
}

}  // namespace
}  // namespace tavrin
