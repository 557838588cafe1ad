// The record cache: item list, cursor, record numbers, bookmarks, filter
// decisions and the row operations. Bookmarks keep a raw item pointer; it is
// checked against the block manager's live blocks (and the block's serial)
// before its header is read, so a bookmark that outlived its row, its block
// or the data it was taken in falls back to its record number and never
// touches freed memory.
#include "memdata/mem_data.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "memdata/blob.h"
#include "memdata/filter.h"
#include "memdata/shared_object.h"

namespace tavrin {

namespace {

// One counter serves all caches in the process, so a bookmark from one cache does not match the
// refresh number of an unrelated one. Relaxed order is enough because only distinct values matter,
// not the order of other memory accesses.
std::atomic<uint32_t> g_refreshCounter{1};

using IH = ItemHeader;

void* Rec(PItemHeader Item) noexcept { return TBlockManager::GetRecordBuf(Item); }

// Compares instead of subtracting, which could overflow for orders far apart.
int Compare3(int32_t a, int32_t b) noexcept { return a < b ? -1 : a > b ? 1 : 0; }

[[noreturn]] void CacheAssert(const char* text) { throw EAssertionFailed(text); }

const char* const SViewRowsReadOnly = "A view cannot add or remove rows of its source";

}  // namespace

int32_t NextRefreshIteration() noexcept {
  // Wraps (after 2^32 refreshes) without overflow; bookmarks also check
  // the block serial, so a wrapped value cannot revive a stale pointer.
  return static_cast<int32_t>(g_refreshCounter.fetch_add(1, std::memory_order_relaxed) + 1);
}

// ---- lifecycle ----

TMemData::TMemData() {
  CreateOwnObjects();
  InitData();
}

TMemData::~TMemData() {
  DestroyData();
  FreeCacheEntries();
}

// The own pointers hold ownership, while the raw ones are what the rest of the class uses.
// ShareData can therefore point the raw ones at a source's objects without any transfer of
// ownership.
void TMemData::CreateOwnObjects() {
  ownSortColumns_ = std::make_unique<TCRObjectList>();
  ownBlockManager_ = std::make_unique<TBlockManager>();
  sortColumns_ = ownSortColumns_.get();
  blockManager_ = ownBlockManager_.get();
  sortBuf_[0] = sortBuf_[1] = nullptr;
}

void TMemData::CreateObjects() {
  TData::CreateObjects();
  CreateOwnObjects();
}

void TMemData::FreeObjects() {
  if (!HasSourceData()) {
    FreeSortBuffers();
    sortColumns_ = nullptr;
    blockManager_ = nullptr;
    ownSortColumns_.reset();
    ownBlockManager_.reset();
  }
  TData::FreeObjects();
}

// The raw pointers may be borrowed from a source, so they are only forgotten; just the buffers
// this object allocated are released.
void TMemData::FreeSortBuffers() noexcept {
  sortBuf_[0] = sortBuf_[1] = nullptr;
  ownSortBuf_[0].reset();
  ownSortBuf_[1].reset();
}

// Allocated on first use with the record size of that moment. A change of fields must go through
// FreeSortBuffers, or a buffer of the old size would be reused for longer records.
uint8_t* TMemData::SortBuffer(int Index) {
  if (!sortBuf_[Index]) {
    const int32_t size = RecordSize + CalcRecordSize;
    ownSortBuf_[Index] = std::make_unique<uint8_t[]>(static_cast<size_t>(size > 0 ? size : 1));
    sortBuf_[Index] = ownSortBuf_[Index].get();
  }
  return sortBuf_[Index];
}

// Resets the list and cursor without giving back rows; DropAllRows does that. A view leaves the
// cache entries, the free list and the refresh number alone, because they are the source's.
void TMemData::InitData() {
  if (!HasSourceData()) FreeCacheEntries();
  FirstItem = LastItem = CurrentItem = nullptr;
  FirstCacheItem = LastCacheItem = nullptr;
  Bof = Eof = true;
  FetchedRows = 0;
  RecordCount = 0;
  RecordNoOffset = 0;
  OrigOrderValid = false;
  if (!HasSourceData()) {
    if (blockManager_) blockManager_->FirstFree = nullptr;
    // A new number makes bookmarks taken before this point fail BookmarkItemUsable, so their item
    // pointers are no longer followed.
    RefreshIteration = NextRefreshIteration();
  }
}

// The order matters: values held by records are released while the records and cache entries can
// still be walked, then the entries go, then the heap and the blocks underneath them.
void TMemData::DropAllRows() {
  TStringHeap& heap = StringHeap();
  bool visit;
  if (!heap.HasLargeBuffers()) {
    // No large buffers: the heap goes at once, so only blobs and variants
    // need a walk over the records.
    heap.Clear();
    visit = false;
    for (TObject* obj : Fields()) {
      auto* fd = static_cast<TFieldDesc*>(obj);
      if (fd && fd->FieldDescKind != fdkCalculated && fd->IsComplex() && fd->DataType() != dtExtString &&
          fd->DataType() != dtExtWideString && fd->DataType() != dtExtVarBytes)
        visit = true;
    }
  } else {
    visit = HasComplexFields;
  }
  if (visit) {
    for (PItemHeader it = FirstItem; it; it = IH::Next(it)) FreeComplexFields(Rec(it), true);
    for (TCacheItem* e = FirstCacheItem; e; e = e->Next) {
      // Cached changes hold further record images that are reached through their entries, not
      // through the Next links, so the walk above does not cover them.
      if (PItemHeader rb = blockManager_->Rollback(e->Item)) FreeComplexFields(Rec(rb), true);
      if (e->RestoreItem) FreeComplexFields(Rec(e->RestoreItem), true);
    }
  }
  FreeCacheEntries();
  heap.Clear();
  blockManager_->FreeAllBlocks();
  FirstItem = LastItem = CurrentItem = nullptr;
}

void TMemData::FreeData() {
  // Decided before the base call and used on both sides of it, so the two steps agree whatever the
  // base call changes.
  const bool owner = !HasSourceData() && blockManager_;
  if (owner) DropAllRows();
  TData::FreeData();
  // A view that stayed open (OnSourceClosed) must not keep the rows just
  // given back.
  if (owner) SyncListeners();
}

void TMemData::InitFields() {
  TData::InitFields();
  blockManager_->RecordSize = RecordSize;
  ParseIndexFieldNames();
}

void TMemData::ClearFields() {
  if (!HasSourceData()) {
    FreeSortBuffers();
    if (sortColumns_) sortColumns_->Clear();
  }
  TData::ClearFields();
}

void TMemData::Reopen() {
  TData::Reopen();
  if (!GetFilterText().empty()) RefreshFilter();
  if (GetSortColumnCount() > 0) SortItems();
}

// ---- views ----

void TMemData::ShareData(TData* Source) {
  // Checked before any state changes, since the static_cast below is valid only for a TMemData.
  if (Source && !Source->InheritsFrom(TMemData::StaticClassInfo()))
    throw Exception("A record cache can only view the rows of another record cache");
  TData::ShareData(Source);
  if (!Source) return;
  auto* src = static_cast<TMemData*>(Source);
  blockManager_ = src->blockManager_;
  FirstItem = src->FirstItem;
  LastItem = src->LastItem;
  FirstCacheItem = src->FirstCacheItem;
  LastCacheItem = src->LastCacheItem;
  sortColumns_ = src->sortColumns_;
  IndexFieldNames = src->IndexFieldNames;
  OrigOrderValid = src->OrigOrderValid;
  RefreshIteration = src->RefreshIteration;
  sortBuf_[0] = src->sortBuf_[0];
  sortBuf_[1] = src->sortBuf_[1];
  FetchedRows = src->FetchedRows;
  // The rows are shared but the cursor is not: a view starts without a position.
  CurrentItem = nullptr;
  Active = true;
}

void TMemData::CloseSharedData() {
  if (!HasSourceData()) return;
  Active = false;
  // None of these belong to the view; forget them before it gets objects
  // of its own again.
  FirstItem = LastItem = CurrentItem = nullptr;
  FirstCacheItem = LastCacheItem = nullptr;
  blockManager_ = nullptr;
  sortColumns_ = nullptr;
  sortBuf_[0] = sortBuf_[1] = nullptr;
  TData::CloseSharedData();
}

void TMemData::SyncState() {
  if (HasSourceData()) {
    auto* src = static_cast<TMemData*>(SourceData);
    OrigOrderValid = src->OrigOrderValid;
    // The list ends are copies, and the source moves its own when rows are added, removed or
    // sorted. Walking from an old copy could start at a freed item.
    FirstItem = src->FirstItem;
    LastItem = src->LastItem;
    FirstCacheItem = src->FirstCacheItem;
    LastCacheItem = src->LastCacheItem;
    RefreshIteration = src->RefreshIteration;
    // The source may have removed the row the view stood on.
    if (CurrentItem && (!LiveSerial(CurrentItem) || IH::Flag(CurrentItem) != ItemFlagUsed)) CurrentItem = nullptr;
  }
  TData::SyncState();
}

// ---- items ----

void TMemData::InitItem(PItemHeader Item) {
  blockManager_->SetRollback(Item, nullptr);
  IH::SetStatus(Item, isUnmodified);
  IH::SetUpdateResult(Item, urNone);
  IH::SetOrder(Item, 0);
  IH::SetOrigOrder(Item, 0);
  InitRecordFlags(Item);
}

void TMemData::InitRecordFlags(PItemHeader Item) { IH::SetFilterResult(Item, fsNotChecked); }

PItemHeader TMemData::AppendItem() {
  PItemHeader item = nullptr;
  blockManager_->AllocItem(item);
  InitItem(item);
  IH::SetPrev(item, LastItem);
  IH::SetNext(item, nullptr);
  // A provisional number: after a row with order 7 this one gets 8, but a hidden last row has
  // order 0 and leads to 1. ReorderItems sets the final value.
  IH::SetOrder(item, LastItem ? IH::Order(LastItem) + 1 : 1);
  if (LastItem) IH::SetNext(LastItem, item);
  else FirstItem = item;
  LastItem = item;
  return item;
}

// Links the new item in front of the cursor row, at the front when the cursor is before the first
// row, and at the end when it is past the last. The cursor is not moved onto the new item;
// InsertItemCore does that.
PItemHeader TMemData::InsertItem(void*) {
  if (GetEOF()) return AppendItem();
  if (GetBOF()) CurrentItem = FirstItem;
  if (!CurrentItem) return AppendItem();  // empty list, or no position: at the end
  PItemHeader item = nullptr;
  blockManager_->AllocItem(item);
  InitItem(item);
  PItemHeader prev = IH::Prev(CurrentItem);
  IH::SetPrev(item, prev);
  IH::SetNext(item, CurrentItem);
  IH::SetPrev(CurrentItem, item);
  if (prev) IH::SetNext(prev, item);
  else FirstItem = item;
  return item;
}

// Unlinks the item and frees it without touching RecordCount or the numbering, which are left to
// the caller. A cursor on the item moves to the next row, or to the previous one if there is none.
void TMemData::DeleteItem(PItemHeader Item) {
  if (!Item) return;
  PItemHeader prev = IH::Prev(Item);
  PItemHeader next = IH::Next(Item);
  if (!prev && !next) {
    FirstItem = LastItem = CurrentItem = nullptr;
    Bof = Eof = true;
  } else {
    if (prev) IH::SetNext(prev, next);
    else FirstItem = next;
    if (next) IH::SetPrev(next, prev);
    else LastItem = prev;
    if (CurrentItem == Item) CurrentItem = next ? next : prev;
  }
  // Must come before FreeItem, which gives back the record that holds the references.
  FreeComplexFields(Rec(Item), true);
  blockManager_->FreeItem(Item);
}

void TMemData::DropPassedRows(size_t Threshold) {
  // Views, listeners and cached changes may still refer to passed rows, so nothing is dropped
  // while there are any.
  if (HasSourceData() || !blockManager_ || ListenerCount() > 0 || CachedUpdates || FirstCacheItem) return;
  // Without a current row and not at the end, no row has been passed yet. At the end CurrentItem
  // is null, so the loop below runs until the list is empty.
  if (!CurrentItem && !Eof) return;
  const bool atEnd = !CurrentItem;
  while (FirstItem && FirstItem != CurrentItem) DeleteItem(FirstItem);
  if (atEnd) {
    // DeleteItem of the last row marks both ends; the cursor stays after it.
    Bof = false;
    Eof = true;
  }
  blockManager_->ReturnFreedPages(Threshold);
}

// Returns 0 for an item outside the live blocks. Callers test this before reading the item's
// header, because the pointer may refer to memory already given back.
uint64_t TMemData::LiveSerial(PItemHeader Item) const noexcept {
  return blockManager_ ? blockManager_->ItemBlockSerial(Item) : 0;
}

bool TMemData::GotoItem(PItemHeader Item) {
  if (!Item || !LiveSerial(Item) || IH::Flag(Item) != ItemFlagUsed) return false;
  CurrentItem = Item;
  Bof = Eof = false;
  return true;
}

// Covers the range including both ends; a null start means the first row and a null end the last.
// It applies only when calculated fields have no separate space, so each record is both input and
// output.
void TMemData::CalcItemRecords(PItemHeader FromItem, PItemHeader ToItem) {
  if (!OnCalcRecord || CalcRecordSize > 0) return;
  PItemHeader last = ToItem ? ToItem : LastItem;
  for (PItemHeader it = FromItem ? FromItem : FirstItem; it; it = IH::Next(it)) {
    OnCalcRecord(Rec(it), Rec(it));
    if (it == last) break;
  }
}

// ---- cursor ----

void TMemData::SetToBegin() {
  CurrentItem = nullptr;
  Bof = true;
  // In an empty cache Eof is not cleared, so after InitData both flags stay true and GetNextRecord
  // returns at once.
  if (FirstItem) Eof = false;
}

void TMemData::SetToEnd() {
  CurrentItem = nullptr;
  Eof = true;
  if (FirstItem) Bof = false;
}

// Steps over hidden rows. When none is left, CurrentItem becomes null, Eof is set and RecBuf is
// not written.
void TMemData::GetNextRecord(void* RecBuf) {
  if (GetEOF()) return;
  if (GetBOF()) {
    Bof = false;
    CurrentItem = FirstItem;
  } else {
    CurrentItem = CurrentItem ? IH::Next(CurrentItem) : FirstItem;
  }
  while (CurrentItem && IsItemOmitted(CurrentItem)) CurrentItem = IH::Next(CurrentItem);
  if (!CurrentItem) Eof = true;
  else if (RecBuf) GetRecord(RecBuf);
}

void TMemData::GetPriorRecord(void* RecBuf) {
  if (GetBOF()) return;
  if (GetEOF()) {
    Eof = false;
    CurrentItem = LastItem;
  } else {
    CurrentItem = CurrentItem ? IH::Prev(CurrentItem) : LastItem;
  }
  while (CurrentItem && IsItemOmitted(CurrentItem)) CurrentItem = IH::Prev(CurrentItem);
  if (!CurrentItem) Bof = true;
  else if (RecBuf) GetRecord(RecBuf);
}

void TMemData::GetRecord(void* RecBuf) {
  if (GetEOF() || GetBOF()) return;
  // A cursor on a hidden row moves forward to the next shown one. GetNextRecord calls back here
  // only for a row that is not omitted, so the two do not recurse further.
  if (!CurrentItem || IsItemOmitted(CurrentItem)) GetNextRecord(RecBuf);
  else blockManager_->GetRecord(CurrentItem, RecBuf);
}

void TMemData::PutRecord(void* RecBuf) {
  if (!CurrentItem) CacheAssert("PutRecord failed");
  // New values may change the filter's answer, so the stored decision is dropped. The count and
  // the numbering are left for the caller to correct.
  IH::SetFilterResult(CurrentItem, fsNotChecked);
  blockManager_->PutRecord(CurrentItem, RecBuf);
}

int32_t TMemData::GetRecordNo() const {
  // The number is the stored order plus an offset common to all rows, which lets ReorderItems
  // renumber only one side of a change.
  return CurrentItem ? IH::Order(CurrentItem) + RecordNoOffset : 0;
}

void TMemData::SetRecordNo(int32_t RecNo) {
  if (!FirstItem || RecNo < 1) return;
  PItemHeader last = LastItem;
  while (last && IsItemOmitted(last)) last = IH::Prev(last);
  if (!last) return;
  PItemHeader cur = CurrentItem ? CurrentItem : FirstItem;
  // Computed in 64 bits so that neither the sum with the offset nor the distances can overflow.
  const int64_t lastNo = int64_t{IH::Order(last)} + RecordNoOffset;
  const int64_t curNo = int64_t{IH::Order(cur)} + RecordNoOffset;
  const int64_t dLast = std::llabs(RecNo - lastNo);
  const int64_t dCur = std::llabs(RecNo - curNo);
  PItemHeader it;
  bool forward;
  // Starts from the nearest of the first row, the last shown row and the cursor. Example: with
  // 1000 rows, the cursor on 400 and RecNo 900, the distances are 900, 100 and 500, so the walk
  // goes backward from the last row.
  if (RecNo < dLast && RecNo < dCur) {
    it = FirstItem;
    forward = true;
  } else {
    const bool fromLast = dLast < dCur;
    it = fromLast ? last : cur;
    forward = (fromLast ? lastNo : curNo) < RecNo;
  }
  while (it) {
    if (!IsItemOmitted(it) && int64_t{IH::Order(it)} + RecordNoOffset == RecNo) {
      CurrentItem = it;
      Bof = Eof = false;
      return;
    }
    if (forward) {
      PItemHeader next = IH::Next(it);
      // A number past the loaded rows can still be reached by fetching, after which the link is
      // read again. If the number is not found, the cursor stays where it was.
      if (!next && FetchMore(false)) next = IH::Next(it);
      it = next;
    } else {
      it = IH::Prev(it);
    }
  }
}

// ---- bookmarks ----

bool TMemData::BookmarkItemUsable(const TRecBookmark* Bookmark) const noexcept {
  // The refresh number is compared first because it needs no access to the item.
  if (!Bookmark || !Bookmark->Item || Bookmark->RefreshIteration != RefreshIteration) return false;
  const uint64_t serial = LiveSerial(Bookmark->Item);
  // A block freed and replaced at the same address has another serial, so equal serials show that
  // the item still lies in the same block. Only then may the flag be read from its header.
  return serial != 0 && serial == Bookmark->BlockSerial && IH::Flag(Bookmark->Item) == ItemFlagUsed;
}

void TMemData::GetBookmark(TRecBookmark* Bookmark) {
  if (!Bookmark) return;
  Bookmark->RefreshIteration = RefreshIteration;
  Bookmark->Item = CurrentItem;
  // Without a current row the bookmark gets order -1 and serial 0, which BookmarkValid and
  // BookmarkItemUsable both reject.
  Bookmark->Order = CurrentItem ? GetRecordNo() : -1;
  Bookmark->BlockSerial = CurrentItem ? LiveSerial(CurrentItem) : 0;
}

void TMemData::SetToBookmark(const TRecBookmark* Bookmark) {
  if (BookmarkItemUsable(Bookmark) && GotoItem(Bookmark->Item)) return;
  TData::SetToBookmark(Bookmark);
}

bool TMemData::BookmarkValid(const TRecBookmark* Bookmark) {
  if (!Bookmark) return false;
  const bool usable = BookmarkItemUsable(Bookmark);
  bool result = Bookmark->Order != -1 && Bookmark->Order <= RecordCount;
  // The row may have moved since the bookmark was taken: a stored order of 12 fails with 10 rows
  // left, but if the live item now has order 9 the bookmark is still valid.
  if (!result && usable) {
    const int32_t order = IH::Order(Bookmark->Item);
    result = order != -1 && order <= RecordCount;
  }
  // Under a filter, a live item is judged by whether it is shown, whatever the order test said.
  if (usable && IsFiltered()) result = !IsItemOmitted(Bookmark->Item);
  return result;
}

int TMemData::CompareBookmarks(const TRecBookmark* Bookmark1, const TRecBookmark* Bookmark2) {
  if (!Bookmark1 && !Bookmark2) return 0;
  if (!Bookmark1) return 1;
  if (!Bookmark2) return -1;
  if (Bookmark1->RefreshIteration == Bookmark2->RefreshIteration) {
    if (Bookmark1->Item == Bookmark2->Item) return 0;
    // Live items are compared by their present orders, since rows may have been renumbered since
    // the bookmarks were taken. Otherwise the stored record numbers must do.
    if (Bookmark1->Item && Bookmark2->Item && BookmarkItemUsable(Bookmark1) && BookmarkItemUsable(Bookmark2))
      return Compare3(IH::Order(Bookmark1->Item), IH::Order(Bookmark2->Item));
  }
  return Compare3(Bookmark1->Order, Bookmark2->Order);
}

// ---- filtering ----

bool TMemData::IsItemOmitted(PItemHeader Item) {
  if (!Item) return true;
  const TItemFilterState decided = IH::FilterResult(Item);
  // The decision is kept in the item header and reused until something sets it to fsNotChecked.
  // While RecheckFilter is set it is neither used nor stored, so such answers leave the header
  // unchanged.
  if (decided != fsNotChecked && !RecheckFilter) return decided == fsOmitted;
  bool omitted;
  // The row's status is tested first; a kind of row that is not wanted is hidden without calling
  // any filter.
  if (CachedUpdates && (FilterItemTypes & ItemTypeBit(IH::Status(Item))) == 0) {
    omitted = true;
  } else {
    FilterRecBuf = Rec(Item);
    // Evaluated on this object's FilterRecBuf: a view shares its source's
    // filter but not its FilterRecBuf.
    TFilter* filter = Filter();
    const bool tree = filter && filter->HasExpression();
    // The stored record has no room for calculated fields of separate size, so they are computed
    // in a copy. This is done only when a filter could read them. The copy uses sort buffer 0,
    // whose former content is lost.
    if (CalcRecordSize > 0 && (FilterFunc || FilterFunc2 || (tree && filter->UsesCalcFields()))) {
      uint8_t* buf = SortBuffer(0);
      std::memcpy(buf, FilterRecBuf, static_cast<size_t>(RecordSize));
      if (OnCalcRecord) OnCalcRecord(FilterRecBuf, buf);
      FilterRecBuf = buf;
    }
    // A row is shown only if each filter that is set accepts it. Evaluation stops at the first
    // refusal, so later filter functions may not be called for a row.
    omitted = (FilterFunc && !FilterFunc(FilterRecBuf)) || (FilterFunc2 && !FilterFunc2(FilterRecBuf)) ||
              (tree && !TExpressionEvaluator(*this).EvaluateBoolean(filter->Root())) || (FilterFunc3 && !FilterFunc3(FilterRecBuf));
  }
  if (!RecheckFilter) IH::SetFilterResult(Item, omitted ? fsOmitted : fsNotOmitted);
  return omitted;
}

void TMemData::SetFilterItemTypes(TItemTypes Value) {
  if (Value == FilterItemTypes) return;
  FilterItemTypes = Value;
  if (Active) RefreshFilter();
}

void TMemData::RefreshFilter() {
  // The old decisions must be cleared first: the full reorder asks IsItemOmitted for each row, and
  // so evaluates, renumbers and recounts in one pass.
  for (PItemHeader it = FirstItem; it; it = IH::Next(it)) IH::SetFilterResult(it, fsNotChecked);
  ReorderItems(nullptr, roFull);
  Eof = RecordCount == 0;
}

void TMemData::SetFilterRecBuf(void* RecBuf) {
  FilterRecBuf = RecBuf ? RecBuf : (CurrentItem ? Rec(CurrentItem) : nullptr);
}

void TMemData::PostRecord(void* RecBuf) {
  // FilterFunc is set aside while the base class posts the row, and put back on both the normal
  // and the exception path.
  const TFilterFunc saved = FilterFunc;
  FilterFunc = nullptr;
  bool shown;
  try {
    TData::PostRecord(RecBuf);
    // As UpdateRecord judged the row, without FilterFunc.
    shown = CurrentItem && !IsItemOmitted(CurrentItem);
  } catch (...) {
    FilterFunc = saved;
    throw;
  }
  FilterFunc = saved;
  if (!CurrentItem) return;
  // The decision stored so far was made without FilterFunc and must be dropped, or the next call
  // would simply return it.
  IH::SetFilterResult(CurrentItem, fsNotChecked);
  // Counted once: only a row that UpdateRecord still showed and FilterFunc
  // now hides leaves the count here.
  if (shown && IsItemOmitted(CurrentItem)) {
    --RecordCount;
    ReorderItems(CurrentItem, roDelete);
  }
}

// ---- rows ----

void TMemData::InsertItemCore(void* RecBuf) {
  // Kept because the cursor moves to the new item below, and the sort still needs the row it came
  // from for comparison.
  PItemHeader previous = CurrentItem;
  PItemHeader item = InsertItem(RecBuf);
  // PutRecord writes to the cursor row, so the cursor has to move before the call.
  CurrentItem = item;
  PutRecord(RecBuf);
  if (HasBlobFields) {
    for (TObject* obj : Fields()) {
      auto* fd = static_cast<TFieldDesc*>(obj);
      if (!fd || fd->FieldDescKind == fdkCalculated || !fd->IsBlob()) continue;
      void* handle = Marshal::ReadIntPtr(Rec(item), fd->DataOffset);
      if (handle) static_cast<TBlob*>(static_cast<TSharedObject*>(handle))->Commit();
    }
  }
  if (GetSortColumnCount() > 0) MoveToSortedPosition(previous ? CompareRecords(RecBuf, Rec(previous)) : -1);
  // The status is set before the visibility test below, because IsItemOmitted checks it against
  // FilterItemTypes when updates are cached.
  if (CachedUpdates && !LocalUpdate) {
    IH::SetStatus(item, isAppended);
    IH::SetUpdateResult(item, urNone);
  }
  // Counted before the reorder, which uses RecordCount to choose the side to renumber.
  if (!IsItemOmitted(item)) ++RecordCount;
  ReorderItems(item, roInsert);
}

void TMemData::CheckFieldConstraint(const TFieldDesc& FieldDesc, void* RecBuf, const void* Value,
                                    uint16_t ValueLen, TFieldConstraint* Constraint) {
  TExpressionEvaluator::CheckFieldConstraint(*this, FieldDesc, RecBuf, Value, ValueLen, Constraint);
}

void TMemData::CheckOwnRows() const {
  // The source's list ends would go stale under it.
  if (HasSourceData()) throw Exception(SViewRowsReadOnly);
}

void TMemData::InsertRecord(void* RecBuf) {
  CheckOwnRows();
  // Without cached updates the insert is carried out first; if it throws, no row has been added to
  // the list.
  if (!CachedUpdates) InternalAppend();
  InsertItemCore(RecBuf);
  if (CachedUpdates && !LocalUpdate) AddCacheItem(CurrentItem);
}

void TMemData::AppendRecord(void* RecBuf) {
  CheckOwnRows();
  // With the cursor past the last row, InsertItem takes its append path.
  SetToEnd();
  InsertRecord(RecBuf);
}

void TMemData::UpdateRecord(void* RecBuf) {
  if (!CurrentItem) CacheAssert("UpdateRecord failed");
  // Moving a row to its sorted place relinks the source's list.
  if (GetSortColumnCount() > 0) CheckOwnRows();
  if (!CachedUpdates) InternalUpdate();
  else if (!LocalUpdate) CacheUpdateCurrent();
  UseBlobRollback = false;
  // Must be compared before PutRecord overwrites the old values. A result of 0 means that the sort
  // position is unchanged.
  const int c = GetSortColumnCount() > 0 ? CompareRecords(RecBuf, Rec(CurrentItem)) : 0;
  PutRecord(RecBuf);
  if (c != 0) {
    MoveToSortedPosition(c);
    // The full reorder also recounts the shown rows, so the branch for a hidden row must not run
    // as well, or the row would leave the count twice.
    ReorderItems(nullptr, roFull);
  } else if (IsItemOmitted(CurrentItem)) {
    // The row is hidden now: it leaves the count and the numbering, so the
    // shown rows stay numbered consecutively.
    --RecordCount;
    ReorderItems(CurrentItem, roDelete);
  }
}

void TMemData::DeleteRecord() {
  CheckOwnRows();
  if (!CurrentItem) CacheAssert("DeleteRecord failed");
  // Rows after the last loaded one are fetched first, so that the cursor can move on to a
  // following row instead of back to the previous one.
  if (CurrentItem == LastItem) FetchMore(false);
  if (!CachedUpdates) {
    CompleteRecord();
    // Carried out before the row is removed, so an exception here leaves the row in the list.
    InternalDelete();
    RemoveRecord();
  } else if (LocalUpdate) {
    RemoveRecord();
  } else {
    CacheDeleteCurrent();
  }
}

void TMemData::RemoveRecord() {
  if (!CurrentItem) return;
  bool removed = false;
  if (CachedUpdates) {
    // Read before RevertRecord, which may change the status and the entry. Undoing a cached append
    // already takes the row out, so it must not be deleted a second time below.
    removed = FindCacheItem(CurrentItem) && IH::Status(CurrentItem) == isAppended;
    RevertRecord();
  }
  if (!removed) {
    DeleteItem(CurrentItem);
    --RecordCount;
  }
  // The cursor now stands on a neighbour of the removed row, and renumbering starts there. If the
  // list is empty the item is null and only the listeners are told.
  ReorderItems(CurrentItem, roDelete);
}

// Keeps the shown rows numbered 1, 2, 3 and so on as order plus RecordNoOffset, with hidden rows
// at order 0. After one insert or delete only the part before or after the change is rewritten.
// roFull renumbers from the given item, or from the first row if it is null, and sets RecordCount
// anew.
void TMemData::ReorderItems(PItemHeader Item, TReorderOption Option) {
  if (!Item) {
    if (Option != roFull || !FirstItem) {
      SyncListeners();
      return;
    }
    Item = FirstItem;
  }
  int32_t c;
  if (Option == roFull) {
    c = 1;
  } else {
    // The item itself may not have a valid order yet, so a neighbour's order tells roughly where
    // it lies.
    PItemHeader next = IH::Next(Item);
    PItemHeader prev = IH::Prev(Item);
    if (next) {
      c = IH::Order(next);
    } else if (prev) {
      c = IH::Order(prev);
    } else {
      IH::SetOrder(Item, IsItemOmitted(Item) ? 0 : 1);
      RecordNoOffset = 0;
      return;
    }
  }
  const bool saveOrig = Option == roFull && !OrigOrderValid;
  // Chooses the shorter side: with 100 rows and offset 0 the middle is 50, so a neighbour of order
  // 80 leads to the end and one of order 10 to the beginning.
  if (Option == roFull || (int64_t{RecordCount} + RecordNoOffset) / 2 < c) {
    // Forward: from Item to the end.
    PItemHeader p = IH::Prev(Item);
    while (p && IsItemOmitted(p)) p = IH::Prev(p);
    int32_t n;
    if (p) {
      n = IH::Order(p) + 1;
    } else {
      n = 1;
      RecordNoOffset = 0;
    }
    for (PItemHeader it = Item; it; it = IH::Next(it)) {
      // The first full pass keeps the order each row had before it; later passes leave these
      // values alone while OrigOrderValid is set.
      if (saveOrig) IH::SetOrigOrder(it, IH::Order(it));
      if (IsItemOmitted(it)) {
        IH::SetOrder(it, 0);
      } else {
        IH::SetOrder(it, n++);
      }
    }
    if (saveOrig) OrigOrderValid = true;
    if (Option == roFull) RecordCount = n - 1;
  } else {
    // Backward: from Item to the beginning, the shorter front part.
    PItemHeader q = IH::Next(Item);
    while (q && IsItemOmitted(q)) q = IH::Next(q);
    int32_t n;
    if (q) {
      // Example: a row inserted before order 10 gets 9, and the rows in front move down to 8 ...
      // 0. With the offset raised by one, the first row shows as 1, the new one as 10 and the
      // untouched row as 11. A delete works the other way round.
      n = IH::Order(q) - 1;
      if (Option == roDelete) --RecordNoOffset;
      else if (Option == roInsert && !IsItemOmitted(Item)) ++RecordNoOffset;
    } else {
      // No shown row follows, so counting down from RecordCount gives final numbers and needs no
      // offset.
      n = RecordCount;
      RecordNoOffset = 0;
    }
    for (PItemHeader it = Item; it; it = IH::Prev(it)) {
      if (IsItemOmitted(it)) {
        IH::SetOrder(it, 0);
      } else {
        IH::SetOrder(it, n--);
      }
    }
  }
  // Views hold copies of the list ends and must take over the new ones after each change.
  SyncListeners();
}

}  // namespace tavrin
