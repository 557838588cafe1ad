// Provider record set: opening, block fetching, unidirectional reading,
// cancelling, fetch errors, batch execution, the record layout and the
// property table, driven by a fake provider that makes N rows per block and
// fails on cue.
#include "access/cr_record_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access/cr_props.h"
#include "access/param_desc.h"
#include "memdata/blob.h"

namespace tavrin {
namespace {

// A blob that counts its live instances, so tests see values released.
class CountingBlob : public TBlob {
 public:
  CountingBlob() { ++live; }
  ~CountingBlob() override { --live; }
  // Static, so the count carries over from one test to the next. A test that checks it sets it to
  // 0 before opening its record set.
  static inline int live = 0;
};

// Command of the fake provider: holds the cursor state and records calls.
class FakeRecordSetCommand : public TCRCommand {
 public:
  TCursorState GetCursorState() override { return state; }
  void SetCursorState(TCursorState Value) override { state = Value; }
  // Relies on the order of the TCursorState values: whatever sorts at or after csPrepared,
  // csExecuted included, counts as prepared.
  bool GetPrepared() override { return state >= csPrepared; }
  void Execute() override {
    ++executes;
    // Throws before the state changes, so a failed execute leaves the cursor as it was. The
    // failed-open cases depend on this when they expect csPrepared or csInactive afterwards.
    if (failExecute) throw Exception("execute failed");
    state = csExecuted;
  }
  // Leaves executes alone, so the two counters tell a test which of the two paths the record set
  // took.
  void ExecuteBatch(int32_t Iters, int32_t Offset) override {
    ++batches;
    batchIters = Iters;
    batchOffset = Offset;
    state = csExecuted;
  }

  TCursorState state = csInactive;
  int executes = 0;
  int batches = 0;
  int32_t batchIters = 0;
  int32_t batchOffset = 0;
  bool failExecute = false;
};

struct FieldSpec {
  const char* name;
  TDataType type;
  uint16_t length;
};

// Record set of the fake provider: `total` rows numbered from 1 in field
// "id"; a full block leaves the cursor open (the provider has not seen the
// end yet), a short one sets csFetched. failAtCall makes that InternalFetch
// call (1-based) throw.
class FakeRecordSet : public TCRRecordSet {
 public:
  FakeRecordSet() {
    // A base class constructor cannot reach this class's override through a virtual call, so the
    // command is created here. cmd() dereferences it without a check.
    CreateCommand();
    // Block size for tests that set no other: 25 rows arrive as blocks of 10, 10 and 5.
    SetProp(prFetchRows, Variant(int32_t{10}));
  }
  // Runs here because the overrides of this class are gone once the base destructor starts. It
  // also covers a record set that is destroyed while still open.
  ~FakeRecordSet() override { DestroyData(); }

  // The cast holds because CreateCommand installs a FakeRecordSetCommand.
  FakeRecordSetCommand& cmd() const { return static_cast<FakeRecordSetCommand&>(*GetCommand()); }
  // Copies the current record into a buffer of RecordSize bytes and takes the four bytes at the id
  // field's DataOffset; memcpy makes the alignment of that offset irrelevant. There must be a
  // current record, so loops test GetEOF first.
  int32_t CurrentId() {
    std::vector<uint8_t> rec(static_cast<size_t>(RecordSize));
    BlockManager().GetRecord(GetCurrentItem(), rec.data());
    int32_t v = 0;
    std::memcpy(&v, rec.data() + FieldByName("id")->DataOffset, 4);
    return v;
  }
  using TCRRecordSet::FetchBlock;
  // Whether a row with this id is among the cached rows.
  bool FindFieldRow(int32_t id) {
    std::vector<uint8_t> rec(static_cast<size_t>(RecordSize));
    // Follows the item links directly, so the search leaves the current record where it is.
    for (PItemHeader it = GetFirstItem(); it; it = ItemHeader::Next(it)) {
      BlockManager().GetRecord(it, rec.data());
      int32_t v = 0;
      std::memcpy(&v, rec.data() + FieldByName("id")->DataOffset, 4);
      if (v == id) return true;
    }
    return false;
  }

  // Read when the fields are described, so a test changes it before Open or Prepare. An "id"
  // column has to stay, because InternalFetch looks it up for each row.
  std::vector<FieldSpec> columns{{"id", dtInt32, 0}};
  int total = 0;
  // The provider's position in the result. Close does not rewind it, so a test that opens again
  // and expects rows from 1 sets it to 0 itself.
  int produced = 0;
  int fetchCalls = 0;
  // -1 matches no call, since fetchCalls is at least 1 when the two are compared.
  int failAtCall = -1;
  bool swallowErrors = false;
  int errorsSeen = 0;
  TCommandType commandType = ctUnknown;
  // Reuse mode: one block is refilled in both directions; the provider
  // answers the ids next to the window it delivered last.
  bool reuse = false;
  // Low 1 with high 0 is an empty window before the first row: the first forward fetch starts at
  // id 1, and a backward fetch would find 1 - 1 = 0 rows.
  int windowLo = 1;
  int windowHi = 0;
  bool failDescribe = false;
  int describes = 0;

 protected:
  void CreateCommand() override { SetCommand(std::make_unique<FakeRecordSetCommand>()); }

  TCommandType GetCommandType() const override { return commandType; }

  void InternalInitFieldDescs() override {
    // Counted before the possible throw, so failed attempts are included.
    ++describes;
    if (failDescribe) throw Exception("describe failed");
    uint16_t no = 0;
    for (const FieldSpec& f : columns) {
      std::unique_ptr<TFieldDesc> fd = CreateFieldDesc();
      fd->Name = fd->ActualName = f.name;
      fd->SetDataType(f.type);
      fd->Length = f.length;
      fd->Size = ClassType().GetBufferSize(f.type, f.length);
      // Field numbers start at 1 and follow the column order.
      fd->FieldNo = ++no;
      Fields().Add(std::move(fd));
    }
  }

  bool ReuseBlock() override { return reuse; }

  // Fills up to one block of records and reports the number through Fetched. The failure check
  // comes before any row is written, so a failing call advances neither produced nor the window
  // and creates no blobs.
  void InternalFetch(PBlockHeader Block, bool FetchBack, int32_t& Fetched) override {
    ++fetchCalls;
    if (fetchCalls == failAtCall) throw Exception("provider failed");
    const int cap = BlockHeader::ItemCount(Block);
    if (reuse) {
      // With blocks of 10 and the window at 11..20, a backward fetch gives n = min(10, 10) and
      // from = 1, so ids 1..10. The next forward fetch starts at windowHi + 1 = 11 again.
      const int n = FetchBack ? std::min(cap, windowLo - 1) : std::min(cap, total - windowHi);
      const int from = FetchBack ? windowLo - n : windowHi + 1;
      for (int i = 0; i < n; ++i) {
        void* rec = BlockRecord(Block, i);
        InitRecord(rec);
        int32_t id = from + i;
        PutField(*FieldByName("id"), rec, &id, 4);
      }
      // An empty answer must keep the window. At 21..30 of 30 rows, a forward fetch would
      // otherwise set it to 31..30, and the next backward fetch would deliver 21..30 a second
      // time.
      if (n > 0) {
        windowLo = from;
        windowHi = from + n - 1;
      }
      Fetched = n;
      // Leaves before the csFetched step below, so in reuse mode the cursor stays open and the end
      // shows only in a small or zero Fetched.
      return;
    }
    const int n = std::min(cap, total - produced);
    for (int i = 0; i < n; ++i) {
      void* rec = BlockRecord(Block, i);
      InitRecord(rec);
      int32_t id = ++produced;
      PutField(*FieldByName("id"), rec, &id, 4);
      // Blobs are made only when a test adds a column named "b", one for each row.
      if (TFieldDesc* b = FindField("b")) {
        TSharedRef<CountingBlob> blob = MakeShared<CountingBlob>();
        blob->Write(0, 3, "abc");
        // Detach gives up the local reference, so the blob outlives this loop body and is released
        // together with the record's values. The live count checks exactly that.
        SetObject(*b, rec, blob.Detach());
        SetNull(*b, rec, false);
      }
    }
    Fetched = n;
    // With 20 rows and blocks of 10, the second fetch is full and leaves the cursor open; a third
    // one returns 0 rows, and 0 < 10 marks the end.
    if (n < cap) SetCursorState(csFetched);
  }

  // The result decides the error's fate: true makes Fetch return false quietly, false lets the
  // exception reach the caller.
  bool ProcessFetchError(const std::exception&) override {
    ++errorsSeen;
    return swallowErrors;
  }
};

// Catches Exception only; another type escapes and fails the test. The fixed text for a call that
// does not throw lets a test demand some error by comparing against it.
std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "<no error>";
}

// ---- opening and block fetching ----

TEST(CRRecordSetFetch, OpenReadsOneBlockAndNavigationFetchesTheNext) {
  FakeRecordSet rs;
  rs.total = 25;
  rs.Open();
  EXPECT_EQ(rs.fetchCalls, 1);
  EXPECT_EQ(rs.GetRecordCount(), 10);
  EXPECT_EQ(rs.FetchedRows, 10);
  // Open fetches the first block but stands before its first row, so the first GetNextRecord moves
  // to id 1 and ten steps stay inside the cached block.
  for (int i = 1; i <= 10; ++i) {
    rs.GetNextRecord(nullptr);
    ASSERT_EQ(rs.CurrentId(), i);
  }
  EXPECT_EQ(rs.fetchCalls, 1);
  rs.GetNextRecord(nullptr);  // past the last cached row
  EXPECT_EQ(rs.fetchCalls, 2);
  EXPECT_EQ(rs.CurrentId(), 11);
  EXPECT_EQ(rs.GetRecordCount(), 20);
  EXPECT_EQ(rs.GetRecordNo(), 11);
  // Fourteen rows remain, ids 12 to 25. The last five come in a short third block, which sets
  // csFetched, so reaching the end needs no further provider call.
  int seen = 11;
  for (;;) {
    rs.GetNextRecord(nullptr);
    if (rs.GetEOF()) break;
    ASSERT_EQ(rs.CurrentId(), ++seen);
  }
  EXPECT_EQ(seen, 25);
  EXPECT_EQ(rs.GetRecordCount(), 25);
  EXPECT_TRUE(rs.LastBlockFetched);
  EXPECT_EQ(rs.cmd().state, csFetched);
  // Bidirectional: the first rows are still there.
  rs.GetPriorRecord(nullptr);
  // Stepping back from the end lands on the last row, not on the one before it.
  EXPECT_EQ(rs.CurrentId(), 25);
  rs.Close();
}

TEST(CRRecordSetFetch, FullLastBlockThenEmptyFetchGivesBlockBackAndSetsEof) {
  FakeRecordSet rs;
  rs.total = 20;
  rs.Open();
  for (int i = 0; i < 20; ++i) rs.GetNextRecord(nullptr);
  EXPECT_EQ(rs.CurrentId(), 20);
  const int32_t blocks = rs.BlockManager().LiveBlockCount();
  EXPECT_EQ(blocks, 2);
  rs.GetNextRecord(nullptr);  // third fetch answers no rows
  EXPECT_EQ(rs.fetchCalls, 3);
  EXPECT_TRUE(rs.GetEOF());
  // The fetch without rows must not leave an empty block behind, so the count stays at the two
  // full ones.
  EXPECT_EQ(rs.BlockManager().LiveBlockCount(), 2);
  EXPECT_EQ(rs.GetRecordCount(), 20);
  EXPECT_FALSE(rs.Fetch(false));  // the cursor is fetched: no provider call
  EXPECT_EQ(rs.fetchCalls, 3);
}

TEST(CRRecordSetFetch, FetchAllReadsEverythingOnOpen) {
  FakeRecordSet rs;
  rs.total = 37;
  rs.SetProp(prFetchAll, Variant(true));
  rs.Open();
  EXPECT_EQ(rs.GetRecordCount(), 37);
  // 37 rows take blocks of 10, 10, 10 and 7; the short fourth block ends the loop without an extra
  // empty fetch.
  EXPECT_EQ(rs.fetchCalls, 4);
  EXPECT_TRUE(rs.IsCommandFetchedAll());
}

TEST(CRRecordSetFetch, EmptyResultOpensAtEof) {
  FakeRecordSet rs;
  rs.total = 0;
  rs.Open();
  EXPECT_EQ(rs.GetRecordCount(), 0);
  EXPECT_EQ(rs.BlockManager().LiveBlockCount(), 0);
  rs.GetNextRecord(nullptr);
  EXPECT_TRUE(rs.GetEOF());
}

// ---- unidirectional ----

TEST(CRRecordSetUniDirectional, HundredThousandRowsInOneReusedBlock) {
  CountingBlob::live = 0;
  {
    // The inner scope destroys the record set before the last check, so blobs that survived its
    // destructor would be counted there.
    FakeRecordSet rs;
    rs.columns = {{"id", dtInt32, 0}, {"b", dtBlob, 0}};
    rs.total = 100000;
    rs.SetProp(prFetchRows, Variant(int32_t{100}));
    rs.SetProp(prUniDirectional, Variant(true));
    rs.Open();
    int count = 0;
    int maxBlocks = 0;
    int maxBlobs = 0;
    for (;;) {
      rs.GetNextRecord(nullptr);
      if (rs.GetEOF()) break;
      ++count;
      ASSERT_EQ(rs.CurrentId(), count);
      maxBlocks = std::max(maxBlocks, static_cast<int>(rs.BlockManager().LiveBlockCount()));
      maxBlobs = std::max(maxBlobs, CountingBlob::live);
    }
    EXPECT_EQ(count, 100000);
    EXPECT_EQ(maxBlocks, 1);
    // A block of 100 rows holds one blob per row. Refilling it must release the old values first,
    // or the peak would rise above 100.
    EXPECT_LE(maxBlobs, 100);
    // The move starts after the last row, yet unidirectional mode goes straight to BOF instead of
    // back to row 100000.
    rs.GetPriorRecord(nullptr);
    EXPECT_TRUE(rs.GetBOF());
    rs.Close();
    EXPECT_EQ(CountingBlob::live, 0);
  }
  EXPECT_EQ(CountingBlob::live, 0);
}

TEST(CRRecordSetUniDirectional, NoBackwardMovesAndFirstBlockUnreachable) {
  FakeRecordSet rs;
  rs.total = 25;
  rs.SetProp(prUniDirectional, Variant(true));
  rs.Open();
  // The eleventh step leaves the first block, which is refilled with rows 11 to 20. Record numbers
  // still count from the start of the result.
  for (int i = 0; i < 11; ++i) rs.GetNextRecord(nullptr);
  EXPECT_EQ(rs.CurrentId(), 11);
  EXPECT_EQ(rs.GetRecordNo(), 11);
  // Only the second block is in the cache now.
  EXPECT_EQ(ItemHeader::Order(rs.GetFirstItem()), 11);
  rs.GetPriorRecord(nullptr);
  EXPECT_TRUE(rs.GetBOF());
  EXPECT_EQ(rs.GetCurrentItem(), nullptr);
}

TEST(CRRecordSetUniDirectional, SortOrderRefusedAndFetchAllCleared) {
  FakeRecordSet rs;
  rs.SetProp(prFetchAll, Variant(true));
  // The order matters here: switching to unidirectional clears a FetchAll that was set earlier,
  // and a later attempt to set it has no effect.
  rs.SetProp(prUniDirectional, Variant(true));
  Variant v;
  rs.GetProp(prFetchAll, v);
  EXPECT_FALSE(PropToBool(v));
  EXPECT_EQ(MessageOf([&] { rs.SetProp(prIndexFieldNames, Variant(std::string("id"))); }),
            "IndexFieldNames must be empty when UniDirectional is True");
  rs.SetProp(prIndexFieldNames, Variant(std::string()));  // empty is fine
  rs.SetProp(prFetchAll, Variant(true));                  // stored as value and not UniDirectional
  rs.GetProp(prFetchAll, v);
  EXPECT_FALSE(PropToBool(v));
}

TEST(CRRecordSetUniDirectional, DeleteRemovesRowsWithinAndAtTheEnd) {
  FakeRecordSet rs;
  rs.total = 15;
  rs.SetProp(prUniDirectional, Variant(true));
  rs.Open();
  for (int i = 0; i < 3; ++i) rs.GetNextRecord(nullptr);
  ASSERT_EQ(rs.CurrentId(), 3);
  rs.DeleteRecord();  // inside the block: the next row becomes current
  EXPECT_EQ(rs.CurrentId(), 4);
  // Ten rows were fetched and one was deleted; the step to row 4 needed no fetch.
  EXPECT_EQ(rs.GetRecordCount(), 9);
  while (rs.CurrentId() != 15) rs.GetNextRecord(nullptr);
  // 15 rows make blocks of 10 and 5, so the short second block has already closed the cursor and
  // deleting row 15 cannot bring in a replacement.
  EXPECT_EQ(rs.cmd().state, csFetched);
  rs.DeleteRecord();  // the last row of the result: nothing more comes
  EXPECT_EQ(rs.FindFieldRow(15), false);
  EXPECT_EQ(rs.BlockManager().LiveBlockCount(), 1);
}

// ---- preparing ----

TEST(CRRecordSetPrepare, CursorCommandDescribesAtPrepareAndUndoesOnFailure) {
  FakeRecordSet rs;
  // For a cursor command the fields are described during Prepare, so the count is already 1 before
  // Open.
  rs.commandType = ctCursor;
  rs.total = 3;
  rs.Prepare();
  EXPECT_TRUE(rs.Prepared);
  EXPECT_EQ(rs.describes, 1);
  EXPECT_EQ(rs.Fields().Count(), 1);
  rs.Open();  // prepared with fields: not described again
  EXPECT_EQ(rs.describes, 1);
  EXPECT_EQ(rs.GetRecordCount(), 3);
  rs.Close();
  rs.UnPrepare();

  FakeRecordSet bad;
  bad.commandType = ctCursor;
  bad.failDescribe = true;
  EXPECT_EQ(MessageOf([&] { bad.Prepare(); }), "describe failed");
  // A describe that fails has to undo the preparation as well: both the Prepared flag and the
  // cursor state return to where they were.
  EXPECT_FALSE(bad.Prepared);
  EXPECT_EQ(bad.cmd().state, csInactive);
}

TEST(CRRecordSetReuseBlock, BidirectionalReuseFetchesEarlierRowsBackwards) {
  FakeRecordSet rs;
  rs.reuse = true;
  rs.total = 30;
  rs.Open();
  // The first window is 1..10 and the eleventh step replaces it with 11..20 in the same block. The
  // four steps back to 11 stay inside that window, so the fetch count remains 2.
  for (int i = 0; i < 15; ++i) rs.GetNextRecord(nullptr);
  ASSERT_EQ(rs.CurrentId(), 15);
  EXPECT_EQ(rs.BlockManager().LiveBlockCount(), 1);
  for (int i = 0; i < 4; ++i) rs.GetPriorRecord(nullptr);
  EXPECT_EQ(rs.CurrentId(), 11);
  EXPECT_EQ(rs.fetchCalls, 2);
  rs.GetPriorRecord(nullptr);  // before the block: earlier rows come back
  EXPECT_EQ(rs.fetchCalls, 3);
  // After a backward fetch the current row is the last of the new window, 1..10, and its record
  // number moves back with it.
  EXPECT_EQ(rs.CurrentId(), 10);
  EXPECT_EQ(rs.GetRecordNo(), 10);
  EXPECT_EQ(rs.BlockManager().LiveBlockCount(), 1);
  rs.GetNextRecord(nullptr);
  EXPECT_EQ(rs.CurrentId(), 11);  // forward again: the next window
  EXPECT_EQ(rs.GetRecordNo(), 11);
}

struct EvenIds : TObject {
  TFieldDesc* id = nullptr;
  // Gets a raw record buffer rather than a current item, so it finds the value through the
  // descriptor. id must be set before the first fetch runs the filter.
  bool Keep(void* RecBuf) {
    int32_t v = 0;
    std::memcpy(&v, static_cast<uint8_t*>(RecBuf) + id->DataOffset, 4);
    return v % 2 == 0;
  }
};

TEST(CRRecordSetFetch, FilteredBlocksNumberShownRowsOnly) {
  FakeRecordSet rs;
  rs.total = 25;
  EvenIds keep;
  rs.Prepare();
  // The descriptors must exist before Open, because the filter already runs on the first block and
  // needs the offset of "id".
  rs.InitFields();
  keep.id = rs.FieldByName("id");
  rs.FilterFunc = TFilterFunc::Bind<&EvenIds::Keep>(&keep);
  rs.Open();
  // Rows 1 to 10 were fetched, but only 2, 4, 6, 8 and 10 pass the filter. Over all 25 rows 12
  // pass, so id 24 is record number 12.
  EXPECT_EQ(rs.GetRecordCount(), 5);
  int expected = 0;
  for (;;) {
    rs.GetNextRecord(nullptr);
    if (rs.GetEOF()) break;
    expected += 2;
    ASSERT_EQ(rs.CurrentId(), expected);
    ASSERT_EQ(rs.GetRecordNo(), expected / 2);
  }
  EXPECT_EQ(expected, 24);
  EXPECT_EQ(rs.GetRecordCount(), 12);
}

// ---- cancelling ----

TEST(CRRecordSetCancel, BreakFetchBetweenBlocksRaisesAndNextOpenClears) {
  FakeRecordSet rs;
  rs.total = 30;
  rs.Open();
  // The request is held until the next Fetch, which raises it before calling the provider; the
  // call count therefore stays at 1.
  rs.BreakFetch();
  EXPECT_EQ(MessageOf([&] { rs.Fetch(false); }), "Query opening was canceled during data fetching");
  EXPECT_EQ(rs.fetchCalls, 1);
  rs.Close();
  // Rewinds the fake provider; without this the second Open would continue with row 11.
  rs.produced = 0;
  rs.Open();  // clears the request
  EXPECT_EQ(rs.GetRecordCount(), 10);
  EXPECT_TRUE(rs.Fetch(false));
}

struct CancelOnSecond : TObject {
  int calls = 0;
  // The first call comes from Open and lets the block through; the second comes from the next
  // Fetch and cancels it.
  void OnBefore(bool& Cancel) { Cancel = ++calls >= 2; }
};

TEST(CRRecordSetCancel, CancelInBeforeFetchEndsQuietly) {
  FakeRecordSet rs;
  rs.total = 30;
  CancelOnSecond handler;
  rs.OnBeforeFetch = TOnBeforeFetchProc::Bind<&CancelOnSecond::OnBefore>(&handler);
  rs.Open();
  EXPECT_EQ(rs.GetRecordCount(), 10);
  // Unlike BreakFetch, this cancel raises nothing. Fetch returns false, the cursor is marked as
  // fetched, and the ten cached rows stay readable up to EOF.
  EXPECT_FALSE(rs.Fetch(false));
  EXPECT_EQ(rs.cmd().state, csFetched);
  EXPECT_EQ(rs.fetchCalls, 1);
  for (int i = 0; i < 10; ++i) rs.GetNextRecord(nullptr);
  rs.GetNextRecord(nullptr);
  EXPECT_TRUE(rs.GetEOF());
}

TEST(CRRecordSetCancel, BreakFetchFromAnotherThreadStopsFetchToEnd) {
  FakeRecordSet rs;
  rs.total = 1000000;
  rs.SetProp(prFetchRows, Variant(int32_t{5}));
  rs.Open();
  std::thread other([&] { rs.BreakFetch(); });
  // Joining first means the request is in place before FetchToEnd starts, so the outcome does not
  // depend on thread timing.
  other.join();
  EXPECT_EQ(MessageOf([&] { rs.FetchToEnd(); }), "Query opening was canceled during data fetching");
  EXPECT_LT(rs.produced, rs.total);
  rs.Close();
}

// ---- fetch errors ----

TEST(CRRecordSetErrors, ErrorInSecondBlockRestoresCacheSetsEofAndPropagates) {
  FakeRecordSet rs;
  rs.columns = {{"id", dtInt32, 0}, {"b", dtBlob, 0}};
  rs.total = 30;
  rs.failAtCall = 2;
  CountingBlob::live = 0;
  rs.Open();
  // Kept to prove that the failed fetch leaves the item chain exactly as it was, with nothing
  // linked behind the old last item.
  PItemHeader first = rs.GetFirstItem();
  PItemHeader last = rs.GetLastItem();
  for (int i = 0; i < 10; ++i) rs.GetNextRecord(nullptr);
  EXPECT_EQ(MessageOf([&] { rs.Fetch(false); }), "provider failed");
  EXPECT_EQ(rs.GetFirstItem(), first);
  EXPECT_EQ(rs.GetLastItem(), last);
  EXPECT_EQ(ItemHeader::Next(last), nullptr);
  EXPECT_TRUE(rs.Eof);
  EXPECT_EQ(rs.GetRecordCount(), 10);
  EXPECT_EQ(rs.BlockManager().LiveBlockCount(), 1);
  // These are the first block's blobs; the second call failed before it made any.
  EXPECT_EQ(CountingBlob::live, 10);
  rs.Close();
  EXPECT_EQ(CountingBlob::live, 0);
}

TEST(CRRecordSetErrors, ProcessFetchErrorTrueSwallows) {
  FakeRecordSet rs;
  rs.total = 30;
  rs.failAtCall = 2;
  rs.swallowErrors = true;
  rs.Open();
  EXPECT_FALSE(rs.Fetch(false));
  EXPECT_EQ(rs.errorsSeen, 1);
  EXPECT_EQ(rs.GetRecordCount(), 10);
  // failAtCall matches the second call alone, so this third one succeeds. The failed call had not
  // advanced produced, and rows 11 to 20 arrive now.
  EXPECT_TRUE(rs.Fetch(false));  // the provider recovers
  EXPECT_EQ(rs.GetRecordCount(), 20);
}

struct FailedOpenCase {
  bool prepared;
  bool failInExecute;
  TCursorState expected;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of the
// case type. Without it a failure would show the parameter as raw bytes.
void PrintTo(const FailedOpenCase& c, std::ostream* os) {
  *os << (c.prepared ? "prepared" : "unprepared") << (c.failInExecute ? ", fails in execute" : ", fails in open");
}

class CRRecordSetFailedOpen : public ::testing::TestWithParam<FailedOpenCase> {};

TEST_P(CRRecordSetFailedOpen, StateAfterFailure) {
  const FailedOpenCase c = GetParam();
  FakeRecordSet rs;
  rs.total = 30;
  // Selects the step that breaks: the execute itself, or the first block fetch after a successful
  // execute.
  if (c.failInExecute) rs.cmd().failExecute = true;
  else rs.failAtCall = 1;
  if (c.prepared) rs.Prepare();
  EXPECT_NE(MessageOf([&] { rs.Open(); }), "<no error>");
  EXPECT_FALSE(rs.Active);
  // A failed Open takes back only the preparation it made itself. After an explicit Prepare the
  // cursor returns to csPrepared, otherwise to csInactive.
  EXPECT_EQ(rs.cmd().state, c.expected);
  EXPECT_EQ(rs.Prepared, c.prepared);
  EXPECT_EQ(rs.BlockManager().LiveBlockCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CRRecordSetFailedOpen,
                         ::testing::Values(FailedOpenCase{true, false, csPrepared},
                                           FailedOpenCase{false, false, csInactive},
                                           FailedOpenCase{true, true, csPrepared},
                                           FailedOpenCase{false, true, csInactive}));

// ---- batch rule ----

struct BatchCase {
  int32_t iters;
  int32_t offset;
  int32_t arraySize;
  bool batch;
};

void PrintTo(const BatchCase& c, std::ostream* os) {
  *os << c.iters << " iters at " << c.offset << ", array " << c.arraySize << (c.batch ? ", batch" : "");
}

class CRRecordSetBatch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(CRRecordSetBatch, ExecuteAndFetchChoosesBatch) {
  const BatchCase c = GetParam();
  FakeRecordSet rs;
  rs.total = 5;
  TCRCommand& cmd = rs.cmd();
  // An array size of 0 stands for a command without parameters.
  if (c.arraySize > 0) {
    TParamDesc* p = cmd.AddParam(nullptr);
    p->SetArraySize(c.arraySize);
  }
  cmd.SetProp(prBatchIters, Variant(c.iters));
  cmd.SetProp(prBatchOffset, Variant(c.offset));
  rs.Open();
  EXPECT_EQ(rs.cmd().batches, c.batch ? 1 : 0);
  EXPECT_EQ(rs.cmd().executes, c.batch ? 0 : 1);
  if (c.batch) {
    // The iteration count is passed on as set. For the array of 4 it is still 1, although the
    // array is what selected the batch.
    EXPECT_EQ(rs.cmd().batchIters, c.iters);
    EXPECT_EQ(rs.cmd().batchOffset, c.offset);
  }
  EXPECT_EQ(rs.GetRecordCount(), 5);
}

// The first two cases take the plain path: one iteration at offset 0, with no parameter or an
// array of 1. The others change one value, to 3 iterations, offset 2 or an array of 4, and that
// alone selects the batch.
INSTANTIATE_TEST_SUITE_P(Cases, CRRecordSetBatch,
                         ::testing::Values(BatchCase{1, 0, 0, false}, BatchCase{1, 0, 1, false},
                                           BatchCase{3, 0, 0, true}, BatchCase{1, 2, 0, true},
                                           BatchCase{1, 0, 4, true}));

// ---- layout ----

TEST(CRRecordSetLayout, WideStringAfterOddBytesStartsEven) {
  FakeRecordSet rs;
  rs.columns = {{"id", dtInt32, 0}, {"flag", dtInt8, 0}, {"w", dtWideString, 5}};
  rs.total = 3;
  rs.Open();
  const TFieldDesc* f = rs.FieldByName("flag");
  const TFieldDesc* w = rs.FieldByName("w");
  // The id takes bytes 0 to 3 and the flag byte 4. The wide string would start at 5, so one
  // padding byte moves it to 6.
  EXPECT_EQ(f->Offset, 4);
  EXPECT_EQ(w->Offset, 6);
  EXPECT_EQ(w->Offset % 2, 0);
  EXPECT_EQ(rs.RecordSize % 2, 0);
}

struct AssignedCase {
  int fields;
  bool assigned;
  int32_t extraBytes;
};

void PrintTo(const AssignedCase& c, std::ostream* os) {
  *os << c.fields << " fields, assigned " << c.assigned << ", extra " << c.extraBytes;
}

class CRRecordSetAssignedBits : public ::testing::TestWithParam<AssignedCase> {};

TEST_P(CRRecordSetAssignedBits, AreaOnlyWithFlag94) {
  const AssignedCase c = GetParam();
  FakeRecordSet rs;
  rs.columns.clear();
  // No column here may be called "b", because InternalFetch would store a blob object in it while
  // these columns are dtInt32. The list allows up to ten fields.
  static const char* names[] = {"id", "a", "b2", "c", "d", "e", "f", "g", "h", "i"};
  for (int i = 0; i < c.fields; ++i) rs.columns.push_back({names[i], dtInt32, 0});
  rs.SetProp(prRecordSetFlag94, Variant(c.assigned));
  rs.total = 2;
  rs.Open();
  const int32_t plain = rs.DataSize + rs.GetIndicatorSize();
  EXPECT_EQ(rs.AssignedBitsOffset, plain);
  // The area needs one bit per field, rounded up to whole bytes: 3 or 8 fields take 1 byte, 9 take
  // 2. An odd total then gains one byte to keep RecordSize even.
  const int32_t expected = plain + c.extraBytes;
  EXPECT_EQ(rs.RecordSize, expected + (expected & 1));
  std::vector<uint8_t> rec(static_cast<size_t>(rs.RecordSize));
  rs.InitRecord(rec.data());
  const TFieldDesc& last = *rs.Fields()[c.fields - 1];
  EXPECT_FALSE(rs.GetFieldAssigned(last, rec.data()));
  rs.SetFieldAssigned(last, rec.data(), true);
  // Without the area, setting the bit is ignored and reading it gives false, so the result equals
  // c.assigned.
  EXPECT_EQ(rs.GetFieldAssigned(last, rec.data()), c.assigned);
  if (c.assigned) {
    // Setting the last field's bit must not disturb the first one's.
    EXPECT_FALSE(rs.GetFieldAssigned(*rs.Fields()[0], rec.data()));
    rs.SetFieldAssigned(last, rec.data(), false);
    EXPECT_FALSE(rs.GetFieldAssigned(last, rec.data()));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CRRecordSetAssignedBits,
                         ::testing::Values(AssignedCase{3, false, 0}, AssignedCase{3, true, 1},
                                           AssignedCase{8, true, 1}, AssignedCase{9, true, 2},
                                           AssignedCase{9, false, 0}));

TEST(CRRecordSetLayout, FlagChangedAfterLayoutDoesNotWriteOutsideRecord) {
  FakeRecordSet rs;
  rs.total = 2;
  rs.Open();
  rs.SetProp(prRecordSetFlag94, Variant(true));  // layout has no bits area
  std::vector<uint8_t> rec(static_cast<size_t>(rs.RecordSize));
  // The buffer is exactly RecordSize long, so a write based on the flag instead of the laid-out
  // area would land past its end.
  rs.SetFieldAssigned(*rs.Fields()[0], rec.data(), true);
  EXPECT_FALSE(rs.GetFieldAssigned(*rs.Fields()[0], rec.data()));
}

// ---- properties ----

TEST(CRRecordSetProps, FetchRowsRange) {
  FakeRecordSet rs;
  for (int32_t bad : {0, -1, 65536}) {
    EXPECT_NE(MessageOf([&] { rs.SetProp(prFetchRows, Variant(bad)); }).find(std::to_string(bad)),
              std::string::npos)
        << bad;
    // A refused value leaves the 10 from the constructor in place. The accepted range is 1 to
    // 65535, and both ends are tried below.
    EXPECT_EQ(rs.FetchRows, 10);
  }
  for (int32_t good : {1, 65535}) {
    rs.SetProp(prFetchRows, Variant(good));
    EXPECT_EQ(rs.FetchRows, good);
  }
}

TEST(CRRecordSetProps, UnknownIdsRaiseInternalError) {
  FakeRecordSet rs;
  EXPECT_EQ(MessageOf([&] { rs.SetProp(13, Variant(true)); }), "Internal error in TCRRecordSet.SetProp.\r\nInvalid Prop: 13");
  Variant v;
  for (int32_t id : {10, 11, 14, 15, 17, 33, 41, 42, 87, 89, 90, 13}) {
    EXPECT_EQ(MessageOf([&] { rs.GetProp(id, v); }),
              "Internal error in TCRRecordSet.GetProp.\r\nInvalid Prop: " + std::to_string(id))
        << id;
  }
}

TEST(CRRecordSetProps, StoredValuesReadBack) {
  struct Case {
    int32_t id;
    Variant value;
  };
  const std::vector<Case> cases = {{prRecordSetFlag30, Variant(true)},  {prRecordSetFlag37, Variant(true)},
                                   {prRecordSetFlag38, Variant(true)},  {prRecordSetFlag84, Variant(true)},
                                   {prRecordSetFlag85, Variant(true)},  {prRecordSetFlag94, Variant(true)},
                                   {prKeyFields, Variant(std::string("a;b"))}};
  FakeRecordSet rs;
  for (const Case& c : cases) {
    rs.SetProp(c.id, c.value);
    Variant out;
    ASSERT_TRUE(rs.GetProp(c.id, out));
    EXPECT_EQ(PropToText(out), PropToText(c.value)) << c.id;
  }
  rs.SetProp(prRecordSetValue39, Variant(int32_t{300}));
  Variant out;
  rs.GetProp(prRecordSetValue39, out);
  // Only the low byte is kept: 300 - 256 = 44.
  EXPECT_EQ(PropToInt(out), 44);
  rs.SetProp(prFetchAllLocked, Variant(true));
  rs.SetProp(prFetchAll, Variant(true));
  // With the lock set, the attempt to turn FetchAll on raises no error but is ignored.
  rs.GetProp(prFetchAll, out);
  EXPECT_FALSE(PropToBool(out));
}

// ---- lifecycle ----

class CRRecordSetLifecycleBlobs : public ::testing::TestWithParam<bool> {};

TEST_P(CRRecordSetLifecycleBlobs, OpenCloseReopenCycles) {
  const bool uni = GetParam();
  CountingBlob::live = 0;
  {
    FakeRecordSet rs;
    rs.columns = {{"id", dtInt32, 0}, {"b", dtBlob, 0}, {"s", dtExtString, 40}};
    rs.SetProp(prUniDirectional, Variant(uni));
    for (int cycle = 0; cycle < 3; ++cycle) {
      rs.produced = 0;
      rs.fetchCalls = 0;
      rs.total = 25;
      rs.Open();
      EXPECT_EQ(rs.GetRecordCount(), 10);
      // Reopen runs the result again, so the provider has to restart too.
      rs.produced = 0;
      rs.Reopen();
      EXPECT_TRUE(rs.Active);
      EXPECT_EQ(rs.GetRecordCount(), 10);
      // Reopen must release the ten blobs of the first opening, or 20 would be alive here.
      EXPECT_EQ(CountingBlob::live, 10);
      rs.FetchToEnd();
      // In both modes this counts all rows read so far, even when just the last five are still
      // cached.
      EXPECT_EQ(rs.GetRecordCount(), 25);
      // Unidirectional: only the last (short) block keeps its values.
      EXPECT_EQ(CountingBlob::live, uni ? 5 : 25);
      rs.Close();
      EXPECT_EQ(CountingBlob::live, 0);
    }
    rs.total = 5;
    rs.produced = 0;
    rs.Open();  // destroyed while open
  }
  EXPECT_EQ(CountingBlob::live, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, CRRecordSetLifecycleBlobs, ::testing::Bool());

TEST(CRRecordSetLifecycle, DescriptorsAreCRFieldDescs) {
  FakeRecordSet rs;
  rs.total = 1;
  rs.Open();
  // The fake takes its descriptors from CreateFieldDesc without naming a class, so this checks
  // which class the record set chooses.
  EXPECT_TRUE(rs.Fields()[0]->InheritsFrom(TCRFieldDesc::StaticClassInfo()));
}

}  // namespace
}  // namespace tavrin
