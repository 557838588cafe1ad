// The record cache: cursor and record numbers, filters, row operations,
// bookmarks that outlive their rows, views, the cached-updates list and
// freeing all rows. Runs under ASan: a bookmark or view that read freed
// memory fails the run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_conv.h"
#include "memdata/blob.h"
#include "memdata/mem_data.h"

namespace tavrin {
namespace {

// A provider double: builds an ID field (and, when asked, a heap string
// and a blob), fetches `pending` more rows once asked, and fails its hooks
// on request.
class Cache : public TMemData {
 public:
  ~Cache() override { DestroyData(); }

  bool withComplex = false;
  bool withCalc = false;
  std::vector<int32_t> pending;  // rows FetchMore adds
  int fetches = 0;
  bool failAppend = false;
  bool failDelete = false;

  TFieldDesc* Id() const { return Fields()[0]; }

  void InternalOpen() override { InitFields(); }
  void InternalInitFieldDescs() override {
    Add(dtInt32, 0, "ID");
    if (withComplex) {
      Add(dtExtString, 3000, "S");
      Add(dtBlob, 0, "B");
    }
    if (withCalc) {
      Add(dtInt32, 0, "TWICE");
      Fields()[Fields().Count() - 1]->FieldDescKind = fdkCalculated;
    }
  }
  // OnCalcRecord of the calculated field: TWICE = 2 x ID.
  void Calc(const void* Source, void* Dest) {
    ++calcCalls;
    const int32_t id = Marshal::ReadInt32(Source, Id()->DataOffset);
    if (withCalc) Marshal::WriteInt32(Dest, Fields()[Fields().Count() - 1]->DataOffset, 2 * id);
  }
  int calcCalls = 0;
  bool FetchMore(bool) override {
    ++fetches;
    if (pending.empty()) return false;
    for (int32_t id : pending) {
      PItemHeader item = AppendItem();
      void* rec = TBlockManager::GetRecordBuf(item);
      InitRecord(rec);
      CreateComplexFields(rec, true);
      PutField(*Id(), rec, &id, 0);
      ++RecordCount;
    }
    pending.clear();
    return true;
  }
  void InternalAppend() override {
    if (failAppend) throw Exception("append refused");
  }
  void InternalDelete() override {
    if (failDelete) throw Exception("delete refused");
  }

  int32_t IdOf(PItemHeader item) const {
    return Marshal::ReadInt32(TBlockManager::GetRecordBuf(item), Fields()[0]->DataOffset);
  }
  int32_t CurrentId() const { return IdOf(GetCurrentItem()); }
  PItemHeader ItemWithId(int32_t id) const {
    for (PItemHeader it = GetFirstItem(); it; it = ItemHeader::Next(it))
      if (IdOf(it) == id) return it;
    return nullptr;
  }

 private:
  void Add(TDataType dt, uint16_t len, const char* name) {
    auto fd = CreateFieldDesc();
    fd->SetDataType(dt);
    fd->Length = len;
    fd->Size = ClassType().GetBufferSize(dt, len);
    fd->FieldNo = static_cast<uint16_t>(Fields().Count() + 1);
    fd->Name = name;
    Fields().Add(std::move(fd));
  }
};

// Accepts rows whose calculated TWICE is at most 4.
struct TwiceAtMost4 {
  Cache* data;
  bool Accept(void* rec) {
    TFieldDesc* twice = data->Fields()[data->Fields().Count() - 1];
    return Marshal::ReadInt32(rec, twice->DataOffset) <= 4;
  }
};

// Accepts rows whose ID is not in `hidden`.
struct HideIds {
  Cache* data;
  std::vector<int32_t> hidden;
  int calls = 0;
  bool Accept(void* rec) {
    ++calls;
    const int32_t id = Marshal::ReadInt32(rec, data->Id()->DataOffset);
    for (int32_t h : hidden)
      if (h == id) return false;
    return true;
  }
};

class MemDataTest : public ::testing::Test {
 protected:
  void Open(bool withComplex = false, uint16_t itemsPerBlock = 25) {
    data.withComplex = withComplex;
    data.Open();
    data.BlockManager().DefaultItemCount = itemsPerBlock;
  }
  // A new record with the given ID (and text), as a caller builds one.
  void* NewRecord(int32_t id, const std::string& text = "") {
    void* rec = nullptr;
    data.AllocRecBuf(rec);
    data.InitRecord(rec);
    data.CreateComplexFields(rec, true);
    data.PutField(*data.Id(), rec, &id, 0);
    if (!text.empty()) data.PutField(*data.Fields()[1], rec, text.c_str(), static_cast<uint16_t>(text.size()));
    return rec;
  }
  // Appends rows; the item takes over the record's references.
  void AppendRows(int32_t from, int32_t to, const std::string& text = "") {
    for (int32_t id = from; id <= to; ++id) {
      void* rec = NewRecord(id, text);
      data.AppendRecord(rec);
      data.FreeRecBuf(rec);
    }
  }
  // (record number, ID) of every shown row, walking forward.
  std::vector<std::pair<int32_t, int32_t>> Walk() {
    std::vector<std::pair<int32_t, int32_t>> rows;
    data.SetToBegin();
    for (data.GetNextRecord(nullptr); !data.GetEOF(); data.GetNextRecord(nullptr))
      rows.emplace_back(data.GetRecordNo(), data.CurrentId());
    return rows;
  }
  void ExpectConsecutive(size_t count) {
    const auto rows = Walk();
    ASSERT_EQ(rows.size(), count);
    EXPECT_EQ(data.RecordCount, static_cast<int32_t>(count));
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].first, static_cast<int32_t>(i + 1)) << "row " << i;
  }

  Cache data;
};

// 0 when the first record cache of the process takes iteration 2 and its
// next InitData 3.
int FirstIterations() {
  int32_t first, second;
  {
    TMemData d;
    first = d.GetRefreshIteration();
    d.InitData();
    second = d.GetRefreshIteration();
  }
  return first == 2 && second == 3 ? 0 : 1;
}

TEST(MemDataRefresh, FirstInitDataTakesIterationTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fresh process, so that no other record cache moved the counter.
  EXPECT_EXIT(std::_Exit(FirstIterations()), ::testing::ExitedWithCode(0), "");
}

TEST_F(MemDataTest, EmptyCacheCursor) {
  Open();
  EXPECT_TRUE(data.GetBOF());
  EXPECT_TRUE(data.GetEOF());
  data.Eof = false;
  data.SetToBegin();
  EXPECT_FALSE(data.Eof);  // empty: Eof as it was
  EXPECT_TRUE(data.GetBOF());
  data.GetNextRecord(nullptr);
  EXPECT_TRUE(data.GetEOF());
  EXPECT_EQ(data.GetRecordNo(), 0);
  data.SetRecordNo(1);  // nothing to find
  EXPECT_EQ(data.GetCurrentItem(), nullptr);
  EXPECT_THROW(data.DeleteRecord(), EAssertionFailed);
  EXPECT_THROW(data.PutRecord(nullptr), EAssertionFailed);
}

TEST_F(MemDataTest, DeletingTheOnlyRowLeavesBofAndEof) {
  Open();
  AppendRows(1, 1);
  EXPECT_FALSE(data.GetEOF());
  EXPECT_EQ(data.GetRecordNo(), 1);
  data.DeleteRecord();
  EXPECT_EQ(data.GetFirstItem(), nullptr);
  EXPECT_EQ(data.GetCurrentItem(), nullptr);
  EXPECT_TRUE(data.Bof);
  EXPECT_TRUE(data.Eof);
  EXPECT_EQ(data.RecordCount, 0);
  EXPECT_EQ(data.BlockManager().LiveBlockCount(), 0);
}

TEST_F(MemDataTest, FilterHidesSecondOfThree) {
  Open();
  AppendRows(1, 3);
  HideIds hide{&data, {2}};
  data.FilterFunc = TFilterFunc::Bind<&HideIds::Accept>(&hide);
  data.RefreshFilter();
  EXPECT_EQ(data.RecordCount, 2);
  const std::vector<std::pair<int32_t, int32_t>> expected = {{1, 1}, {2, 3}};
  EXPECT_EQ(Walk(), expected);
  data.SetToBegin();
  data.GetNextRecord(nullptr);
  ASSERT_EQ(data.CurrentId(), 1);
  data.GetNextRecord(nullptr);
  EXPECT_EQ(data.CurrentId(), 3);
  data.GetPriorRecord(nullptr);
  EXPECT_EQ(data.CurrentId(), 1);
  data.SetRecordNo(2);
  EXPECT_EQ(data.CurrentId(), 3);
  EXPECT_EQ(ItemHeader::Order(data.ItemWithId(2)), 0);

  // Decisions are stored; a row changed behind the cache keeps its
  // decision until RecheckFilter asks again.
  PItemHeader third = data.ItemWithId(3);
  hide.hidden = {2, 3};
  EXPECT_FALSE(data.IsItemOmitted(third));
  data.RecheckFilter = true;
  EXPECT_TRUE(data.IsItemOmitted(third));
  EXPECT_EQ(ItemHeader::FilterResult(third), fsNotOmitted);  // not stored while rechecking
  data.RecheckFilter = false;
  hide.hidden = {2};
}

TEST_F(MemDataTest, FiltersAreAskedInOrderAndAllMustAccept) {
  Open();
  AppendRows(1, 4);
  HideIds f1{&data, {1}}, f2{&data, {2}}, f3{&data, {3}};
  data.FilterFunc = TFilterFunc::Bind<&HideIds::Accept>(&f1);
  data.FilterFunc2 = TFilterFunc::Bind<&HideIds::Accept>(&f2);
  data.FilterFunc3 = TFilterFunc::Bind<&HideIds::Accept>(&f3);
  data.RefreshFilter();
  const std::vector<std::pair<int32_t, int32_t>> expected = {{1, 4}};
  EXPECT_EQ(Walk(), expected);
  // FilterFunc3 is asked only for rows the others accepted (3 and 4).
  EXPECT_EQ(f3.calls, 2);
  EXPECT_TRUE(data.IsFiltered());
}

TEST_F(MemDataTest, FilterSeesCalculatedFields) {
  data.withCalc = true;
  Open();
  ASSERT_GT(data.CalcRecordSize, 0);
  AppendRows(1, 4);
  data.OnCalcRecord = TOnCalcRecord::Bind<&Cache::Calc>(&data);
  TwiceAtMost4 filter{&data};
  data.FilterFunc = TFilterFunc::Bind<&TwiceAtMost4::Accept>(&filter);
  data.RefreshFilter();
  const std::vector<std::pair<int32_t, int32_t>> expected = {{1, 1}, {2, 2}};
  EXPECT_EQ(Walk(), expected);
  EXPECT_EQ(data.calcCalls, 4);
}

TEST_F(MemDataTest, CalcItemRecordsWithoutSeparateArea) {
  Open();
  AppendRows(1, 3);
  data.OnCalcRecord = TOnCalcRecord::Bind<&Cache::Calc>(&data);
  data.CalcItemRecords(data.ItemWithId(2), nullptr);
  EXPECT_EQ(data.calcCalls, 2);
  data.CalcItemRecords(nullptr, data.ItemWithId(1));
  EXPECT_EQ(data.calcCalls, 3);
}

TEST_F(MemDataTest, InsertAndDeleteKeepNumbersConsecutive) {
  // Positions in a list of 20 rows; the front half moves RecordNoOffset
  // instead of renumbering the back half.
  struct Case {
    int32_t at;  // record number to stand on (0: at the end)
    bool frontHalf;
  };
  const Case cases[] = {{1, true}, {3, true}, {9, true}, {15, false}, {20, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    Cache local;
    local.Open();
    for (int32_t id = 1; id <= 20; ++id) {
      void* rec = nullptr;
      local.AllocRecBuf(rec);
      local.InitRecord(rec);
      local.PutField(*local.Id(), rec, &id, 0);
      local.AppendRecord(rec);
      local.FreeRecBuf(rec);
    }
    PItemHeader lastBefore = local.GetLastItem();
    const int32_t lastOrder = ItemHeader::Order(lastBefore);
    if (c.at > 0) local.SetRecordNo(c.at);
    else local.SetToEnd();
    void* rec = nullptr;
    local.AllocRecBuf(rec);
    local.InitRecord(rec);
    int32_t id = 100;
    local.PutField(*local.Id(), rec, &id, 0);
    local.InsertRecord(rec);
    local.FreeRecBuf(rec);
    EXPECT_EQ(local.CurrentId(), 100);
    EXPECT_EQ(local.GetRecordNo(), c.at > 0 ? c.at : 21);
    if (c.frontHalf) {
      EXPECT_NE(local.RecordNoOffset, 0);
      EXPECT_EQ(ItemHeader::Order(lastBefore), lastOrder);  // back half untouched
    }
    // Record numbers 1..21 in list order.
    std::vector<int32_t> numbers;
    local.SetToBegin();
    for (local.GetNextRecord(nullptr); !local.GetEOF(); local.GetNextRecord(nullptr))
      numbers.push_back(local.GetRecordNo());
    ASSERT_EQ(numbers.size(), 21u);
    for (int32_t i = 0; i < 21; ++i) EXPECT_EQ(numbers[static_cast<size_t>(i)], i + 1);
    EXPECT_EQ(local.RecordCount, 21);
    // Delete the inserted row again: numbers stay consecutive.
    local.SetRecordNo(c.at > 0 ? c.at : 21);
    ASSERT_EQ(local.CurrentId(), 100);
    local.DeleteRecord();
    numbers.clear();
    local.SetToBegin();
    for (local.GetNextRecord(nullptr); !local.GetEOF(); local.GetNextRecord(nullptr))
      numbers.push_back(local.GetRecordNo());
    ASSERT_EQ(numbers.size(), 20u);
    for (int32_t i = 0; i < 20; ++i) EXPECT_EQ(numbers[static_cast<size_t>(i)], i + 1);
  }
}

TEST_F(MemDataTest, SetRecordNoPastTheEndFetchesMore) {
  Open();
  AppendRows(1, 5);
  data.pending = {6, 7, 8};
  data.SetRecordNo(2);
  EXPECT_EQ(data.fetches, 0);
  data.SetRecordNo(7);
  EXPECT_GE(data.fetches, 1);
  EXPECT_EQ(data.CurrentId(), 7);
  EXPECT_EQ(data.GetRecordNo(), 7);
  // Beyond every row, even after asking: the cursor stays.
  data.SetRecordNo(50);
  EXPECT_EQ(data.CurrentId(), 7);
  data.SetRecordNo(0);
  EXPECT_EQ(data.CurrentId(), 7);
  // Backwards from the current row and from the first.
  data.SetRecordNo(6);
  EXPECT_EQ(data.CurrentId(), 6);
  data.SetRecordNo(1);
  EXPECT_EQ(data.CurrentId(), 1);
}

TEST_F(MemDataTest, DeletingTheLastRowFetchesFirst) {
  Open();
  AppendRows(1, 2);
  data.pending = {3};
  data.SetRecordNo(2);
  data.DeleteRecord();
  EXPECT_EQ(data.fetches, 1);
  EXPECT_EQ(data.CurrentId(), 3);  // the fetched row follows
  EXPECT_EQ(data.GetRecordNo(), 2);
  EXPECT_EQ(data.RecordCount, 2);
}

TEST_F(MemDataTest, FailingHooksLeaveTheListUnchanged) {
  Open();
  AppendRows(1, 3);
  data.failAppend = true;
  void* rec = NewRecord(9);
  EXPECT_THROW(data.AppendRecord(rec), Exception);
  data.FreeRecBuf(rec);
  data.failDelete = true;
  data.SetRecordNo(2);
  EXPECT_THROW(data.DeleteRecord(), Exception);
  const std::vector<std::pair<int32_t, int32_t>> expected = {{1, 1}, {2, 2}, {3, 3}};
  EXPECT_EQ(Walk(), expected);
}

TEST_F(MemDataTest, RowHiddenByAnEditLeavesCountAndNumbering) {
  Open();
  AppendRows(1, 4);
  HideIds hide{&data, {20}};
  // Through UpdateRecord (FilterFunc2) and through PostRecord (FilterFunc,
  // which posting switches off while it runs): counted down once each.
  struct Case {
    bool viaPost;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.viaPost);
    data.FilterFunc = nullptr;
    data.FilterFunc2 = nullptr;
    if (c.viaPost) data.FilterFunc = TFilterFunc::Bind<&HideIds::Accept>(&hide);
    else data.FilterFunc2 = TFilterFunc::Bind<&HideIds::Accept>(&hide);
    data.RefreshFilter();
    const int32_t before = data.RecordCount;
    data.SetRecordNo(1);
    const int32_t first = data.CurrentId();
    void* rec = nullptr;
    data.AllocRecBuf(rec);
    data.GetRecord(rec);
    int32_t id = 20;
    data.PutField(*data.Id(), rec, &id, 0);
    if (c.viaPost) data.PostRecord(rec);
    else data.UpdateRecord(rec);
    data.FreeRecBuf(rec);
    EXPECT_EQ(data.RecordCount, before - 1);
    ExpectConsecutive(static_cast<size_t>(before - 1));
    // Show it again for the next case.
    hide.hidden = {};
    data.RefreshFilter();
    hide.hidden = {20};
    ASSERT_NE(first, 20);
  }
}

// ---- bookmarks ----

TEST_F(MemDataTest, BookmarkToRowWhoseBlockWasFreedGoesByRecordNumber) {
  Open(false, 2);  // two rows per block: rows 3 and 4 share one
  AppendRows(1, 8);
  const int32_t blocks = data.BlockManager().LiveBlockCount();
  data.SetRecordNo(3);
  TRecBookmark bm;
  data.GetBookmark(&bm);
  EXPECT_EQ(bm.Order, 3);
  EXPECT_TRUE(data.BookmarkValid(&bm));
  data.DeleteRecord();  // row 3
  data.DeleteRecord();  // row 4: its block goes back
  ASSERT_EQ(data.BlockManager().LiveBlockCount(), blocks - 1);
  EXPECT_FALSE(data.GotoItem(bm.Item));

  data.SetToBookmark(&bm);
  EXPECT_EQ(data.CurrentId(), 5);  // record number 3 now
  EXPECT_TRUE(data.BookmarkValid(&bm));
  TRecBookmark other;
  data.SetRecordNo(5);
  data.GetBookmark(&other);
  EXPECT_EQ(data.CompareBookmarks(&bm, &other), -1);
  EXPECT_EQ(data.CompareBookmarks(&other, &bm), 1);

  // New rows may get the freed memory back; the old bookmark still goes by
  // its number, never to whatever row now lies at its old address.
  AppendRows(9, 12);
  data.SetToBookmark(&bm);
  EXPECT_EQ(data.CurrentId(), 5);
  EXPECT_EQ(data.CompareBookmarks(&bm, &other), -1);
  EXPECT_EQ(data.CompareBookmarks(nullptr, &bm), 1);
  EXPECT_EQ(data.CompareBookmarks(&bm, nullptr), -1);
  EXPECT_EQ(data.CompareBookmarks(nullptr, nullptr), 0);
}

TEST_F(MemDataTest, BookmarkOfAnEarlierRefreshGoesByRecordNumber) {
  Open();
  AppendRows(1, 3);
  data.SetRecordNo(2);
  TRecBookmark bm;
  data.GetBookmark(&bm);
  const int32_t iteration = data.GetRefreshIteration();
  EXPECT_EQ(bm.RefreshIteration, iteration);
  data.Close();
  data.Open();
  EXPECT_NE(data.GetRefreshIteration(), iteration);
  AppendRows(11, 13);
  data.SetToBegin();
  data.SetToBookmark(&bm);
  EXPECT_EQ(data.CurrentId(), 12);
  EXPECT_TRUE(data.BookmarkValid(&bm));
  // Within one refresh a live bookmark follows its row, even when rows
  // before it went and its number changed.
  data.SetRecordNo(3);
  TRecBookmark live;
  data.GetBookmark(&live);
  data.SetRecordNo(1);
  data.DeleteRecord();
  data.SetToBegin();
  data.SetToBookmark(&live);
  EXPECT_EQ(data.CurrentId(), 13);
  EXPECT_EQ(data.GetRecordNo(), 2);
  // Different refreshes: the stored numbers decide (2 before 3).
  EXPECT_EQ(data.CompareBookmarks(&bm, &live), -1);
  TRecBookmark none;
  data.SetToBegin();
  data.GetBookmark(&none);
  EXPECT_EQ(none.Order, -1);
  EXPECT_FALSE(data.BookmarkValid(&none));
}

TEST_F(MemDataTest, BookmarkOfAReplacedBlockGoesByRecordNumber) {
  // A block given back and a new one laid out at the same address carry
  // different serials; a bookmark of the old block must not follow the
  // address to whatever row lies there now.
  Open();
  AppendRows(1, 3);
  data.SetRecordNo(3);
  TRecBookmark bm;
  data.GetBookmark(&bm);
  EXPECT_EQ(bm.BlockSerial, data.BlockManager().ItemBlockSerial(bm.Item));
  TRecBookmark replaced = bm;
  replaced.BlockSerial += 1;
  replaced.Order = 1;
  data.SetToBookmark(&replaced);
  EXPECT_EQ(data.CurrentId(), 1);
  data.SetToBookmark(&bm);
  EXPECT_EQ(data.CurrentId(), 3);
}

TEST(BlockLiveness, ItemAddressesOfLiveBlocksOnly) {
  TBlockManager bm;
  bm.RecordSize = 10;
  PBlockHeader listed = nullptr, alone = nullptr;
  bm.AllocBlock(listed, 3);
  bm.AllocBlock(alone, 2, true);
  EXPECT_EQ(bm.LiveBlockCount(), 2);
  PItemHeader first = TBlockManager::FirstItemOf(listed);
  const uint64_t serial = bm.ItemBlockSerial(first);
  EXPECT_NE(serial, 0u);
  EXPECT_EQ(bm.ItemBlockSerial(bm.NextItemInBlock(bm.NextItemInBlock(first))), serial);
  EXPECT_EQ(bm.ItemBlockSerial(bm.NextItemInBlock(bm.NextItemInBlock(bm.NextItemInBlock(first)))), 0u);  // past the end
  EXPECT_EQ(bm.ItemBlockSerial(reinterpret_cast<uint8_t*>(first) + 1), 0u);  // inside an item
  EXPECT_EQ(bm.ItemBlockSerial(listed), 0u);                                  // the header
  EXPECT_EQ(bm.ItemBlockSerial(nullptr), 0u);
  const uint64_t aloneSerial = bm.ItemBlockSerial(TBlockManager::FirstItemOf(alone));
  EXPECT_NE(aloneSerial, 0u);
  EXPECT_NE(aloneSerial, serial);
  bm.ReallocBlock(listed, 4);
  EXPECT_NE(bm.ItemBlockSerial(TBlockManager::FirstItemOf(listed)), serial);
  EXPECT_EQ(bm.LiveBlockCount(), 2);
  bm.FreeBlock(alone, true);
  EXPECT_EQ(bm.LiveBlockCount(), 1);
  bm.FreeAllBlocks();
  EXPECT_EQ(bm.LiveBlockCount(), 0);
}

TEST_F(MemDataTest, GotoItemRefusesItemsGivenBack) {
  Open(false, 4);
  AppendRows(1, 3);
  PItemHeader second = data.ItemWithId(2);
  data.SetRecordNo(2);
  data.DeleteRecord();  // the block stays (other rows live): flag 0xDD
  EXPECT_EQ(ItemHeader::Flag(second), ItemFlagFree);
  EXPECT_FALSE(data.GotoItem(second));
  EXPECT_FALSE(data.GotoItem(nullptr));
  uint8_t notAnItem[64] = {};
  EXPECT_FALSE(data.GotoItem(reinterpret_cast<PItemHeader>(notAnItem)));
  EXPECT_EQ(data.CurrentId(), 3);  // unchanged
  data.SetToBegin();
  EXPECT_TRUE(data.GotoItem(data.ItemWithId(1)));
  EXPECT_FALSE(data.GetBOF());
  EXPECT_EQ(data.GetRecordNo(), 1);
}

// ---- views ----

TEST_F(MemDataTest, ViewShowsSourceRowsAndClosesWithIt) {
  Open();
  AppendRows(1, 3);
  Cache view;
  view.ShareData(&data);
  EXPECT_TRUE(view.Active);
  EXPECT_EQ(&view.BlockManager(), &data.BlockManager());
  view.SetToBegin();
  view.GetNextRecord(nullptr);
  view.GetNextRecord(nullptr);
  EXPECT_EQ(view.CurrentId(), 2);
  EXPECT_EQ(view.RecordCount, 3);
  // Rows are the source's: a view neither adds nor removes them.
  void* rec = NewRecord(9);
  EXPECT_THROW(view.AppendRecord(rec), Exception);
  data.FreeRecBuf(rec);
  EXPECT_THROW(view.DeleteRecord(), Exception);
  EXPECT_EQ(data.RecordCount, 3);
  EXPECT_EQ(view.CurrentId(), 2);
  // The source deletes the row the view stands on: the view forgets it.
  data.SetRecordNo(2);
  data.DeleteRecord();
  EXPECT_EQ(view.RecordCount, 2);
  EXPECT_EQ(view.GetCurrentItem(), nullptr);
  data.Close();
  EXPECT_FALSE(view.Active);
  EXPECT_FALSE(view.HasSourceData());
  EXPECT_NE(&view.BlockManager(), &data.BlockManager());
  EXPECT_EQ(view.GetFirstItem(), nullptr);
  TData plain;
  EXPECT_THROW(view.ShareData(&plain), Exception);
}

TEST_F(MemDataTest, ViewKeptOpenForgetsRowsTheSourceGaveBack) {
  Open();
  AppendRows(1, 3);
  Cache view;
  view.ShareData(&data);
  struct Ignore {
    void Closed() {}
  } ignore;
  view.OnSourceClosed = TMethod<void()>::Bind<&Ignore::Closed>(&ignore);
  view.SetRecordNo(2);
  ASSERT_EQ(view.CurrentId(), 2);
  data.Close();
  EXPECT_TRUE(view.HasSourceData());
  EXPECT_EQ(view.GetFirstItem(), nullptr);
  EXPECT_EQ(view.GetCurrentItem(), nullptr);
  EXPECT_EQ(view.RecordCount, 0);
  view.SetToBegin();
  view.GetNextRecord(nullptr);
  EXPECT_TRUE(view.GetEOF());
}

// ---- cached updates ----

TEST_F(MemDataTest, CachedInsertsAreUndoneWhenCachedUpdatesEnd) {
  Open();
  AppendRows(1, 2);
  data.SetCachedUpdates(true);
  data.failAppend = true;  // no server hook with cached updates
  AppendRows(3, 4);
  EXPECT_EQ(data.RecordCount, 4);
  EXPECT_EQ(data.GetUpdateStatus(), isAppended);
  EXPECT_TRUE(data.GetUpdatesPending());
  EXPECT_FALSE(data.GetChangesPending());
  // An appended row deleted before applying goes without a trace.
  data.SetRecordNo(4);
  data.DeleteRecord();
  EXPECT_EQ(data.RecordCount, 3);
  // Appended rows hidden by the item-type filter.
  data.SetFilterItemTypes(ItemTypeBit(isUnmodified));
  EXPECT_EQ(data.RecordCount, 2);
  data.SetFilterItemTypes(ItemTypeBit(isUnmodified) | ItemTypeBit(isAppended));
  EXPECT_EQ(data.RecordCount, 3);
  // A stored row changed in cached mode keeps its old values for the undo.
  data.SetRecordNo(1);
  void* rec = NewRecord(10);
  data.UpdateRecord(rec);
  EXPECT_EQ(data.CurrentId(), 10);
  EXPECT_EQ(data.GetUpdateStatus(), isUpdated);
  data.SetCachedUpdates(false);
  data.FreeComplexFields(rec, true);
  data.FreeRecBuf(rec);
  EXPECT_FALSE(data.GetUpdatesPending());
  const std::vector<std::pair<int32_t, int32_t>> expected = {{1, 1}, {2, 2}};
  EXPECT_EQ(Walk(), expected);
}

TEST_F(MemDataTest, LocalUpdatesChangeRowsWithoutEntries) {
  Open();
  data.SetCachedUpdates(true);
  data.LocalUpdate = true;
  AppendRows(1, 3);
  EXPECT_EQ(data.GetFirstCacheItem(), nullptr);
  EXPECT_EQ(data.GetUpdateStatus(), isUnmodified);
  data.SetRecordNo(2);
  data.DeleteRecord();
  const std::vector<std::pair<int32_t, int32_t>> expected = {{1, 1}, {2, 3}};
  EXPECT_EQ(Walk(), expected);
}

// ---- a single pass that keeps its rows elsewhere ----

TEST_F(MemDataTest, DropPassedRowsGivesBackOnlyRowsBeforeTheCursor) {
  // Rows with strings and blobs in blocks of 4: the rows passed leave with
  // their values (LeakSanitizer), those ahead stay readable (ASan), and the
  // count and numbers stay those of the whole result.
  Open(true, 4);
  AppendRows(1, 10, "text");
  data.SetToBegin();
  data.DropPassedRows(0);  // before the first row: none passed
  EXPECT_EQ(data.IdOf(data.GetFirstItem()), 1);
  EXPECT_EQ(data.BlockManager().LiveBlockCount(), 3);
  for (int i = 0; i < 6; ++i) data.GetNextRecord(nullptr);
  ASSERT_EQ(data.CurrentId(), 6);
  data.DropPassedRows(0);
  EXPECT_EQ(data.GetFirstItem(), data.GetCurrentItem());
  EXPECT_EQ(data.BlockManager().LiveBlockCount(), 2);  // rows 5-8 and 9-10
  EXPECT_EQ(data.RecordCount, 10);
  EXPECT_EQ(data.GetRecordNo(), 6);
  void* rec = nullptr;
  data.AllocRecBuf(rec);
  std::vector<std::pair<int32_t, std::string>> ahead;
  for (data.GetNextRecord(rec); !data.GetEOF(); data.GetNextRecord(rec)) {
    char text[16] = {};
    uint16_t len = sizeof text;
    bool blank = false;
    data.GetField(*data.Fields()[1], rec, text, len, false, blank);
    ahead.emplace_back(data.GetRecordNo(), text);
  }
  data.FreeRecBuf(rec);
  const std::vector<std::pair<int32_t, std::string>> expected = {{7, "text"}, {8, "text"}, {9, "text"}, {10, "text"}};
  EXPECT_EQ(ahead, expected);
  // After the last row every row has passed; the cursor stays at the end.
  data.DropPassedRows(0);
  EXPECT_EQ(data.GetFirstItem(), nullptr);
  EXPECT_EQ(data.BlockManager().LiveBlockCount(), 0);
  EXPECT_TRUE(data.GetEOF());
  EXPECT_FALSE(data.GetBOF());
  data.GetNextRecord(nullptr);
  EXPECT_TRUE(data.GetEOF());
}

TEST_F(MemDataTest, DropPassedRowsLeavesRowsOthersPointAt) {
  // A view shows the rows, or cached updates list them: nothing goes.
  Open(false, 4);
  AppendRows(1, 6);
  {
    Cache view;
    view.ShareData(&data);
    data.SetRecordNo(5);
    data.DropPassedRows(0);
    EXPECT_EQ(data.IdOf(data.GetFirstItem()), 1);
    view.SetToBegin();
    view.GetNextRecord(nullptr);
    view.DropPassedRows(0);  // a view owns no rows
    EXPECT_EQ(view.IdOf(view.GetFirstItem()), 1);
    view.Close();
  }
  data.SetCachedUpdates(true);
  data.SetRecordNo(5);
  data.DropPassedRows(0);
  EXPECT_EQ(data.IdOf(data.GetFirstItem()), 1);
  EXPECT_EQ(data.BlockManager().LiveBlockCount(), 2);
}

// ---- dropping all rows ----

TEST_F(MemDataTest, FreeDataReleasesStringsAndBlobs) {
  // Small strings (the heap goes at once) and large ones (each record is
  // visited); LeakSanitizer checks that nothing stays behind.
  for (size_t len : {size_t{5}, size_t{2500}}) {
    SCOPED_TRACE(len);
    Cache local;
    local.withComplex = true;
    local.Open();
    const std::string text(len, 'x');
    for (int32_t id = 1; id <= 30; ++id) {
      void* rec = nullptr;
      local.AllocRecBuf(rec);
      local.InitRecord(rec);
      local.CreateComplexFields(rec, true);
      local.PutField(*local.Id(), rec, &id, 0);
      local.PutField(*local.Fields()[1], rec, text.c_str(), static_cast<uint16_t>(text.size()));
      local.GetBlob(*local.Fields()[2], rec)->Write(0, 3, "abc");
      local.AppendRecord(rec);
      local.FreeRecBuf(rec);
    }
    EXPECT_EQ(local.StringHeap().HasLargeBuffers(), len > 2000);
    local.SetRecordNo(7);
    local.DeleteRecord();
    local.FreeData();
    EXPECT_EQ(local.GetFirstItem(), nullptr);
    EXPECT_EQ(local.BlockManager().LiveBlockCount(), 0);
    EXPECT_TRUE(local.StringHeap().Empty());
  }
}

}  // namespace
}  // namespace tavrin
