// Cached updates and sorting of the record cache, as far as the record
// cache itself needs them: the cached-updates list with its appended rows
// (which need no rollback values), the status queries, and the sort entry
// points. Rollback records of changed and deleted rows, the apply walk, the
// IndexFieldNames parser and the sort itself are not built here: those
// operations refuse with a clear error instead of changing rows without
// remembering the change, and this file is replaced as a whole when they
// are built.
// Invariants: FirstCacheItem .. LastCacheItem is a singly linked list of
// entries this object owns (a view's list is its source's); every entry's
// item is listed in the item list.
#include <cstring>

#include "memdata/mem_data.h"

namespace tavrin {

namespace {

using IH = ItemHeader;

const char* const SCachedChangesNotAvailable = "Cached updates of changed and deleted rows are not available";
const char* const SSortingNotAvailable = "Sorting by IndexFieldNames is not available";

}  // namespace

// ---- the cached-updates list ----

TCacheItem* TMemData::FindCacheItem(PItemHeader Item) const noexcept {
  for (TCacheItem* e = FirstCacheItem; e; e = e->Next)
    if (e->Item == Item) return e;
  return nullptr;
}

void TMemData::AddCacheItem(PItemHeader Item) {
  auto entry = std::make_unique<TCacheItem>();
  entry->Item = Item;
  TCacheItem* raw = entry.release();  // owned by the list from here on
  if (LastCacheItem) LastCacheItem->Next = raw;
  else FirstCacheItem = raw;
  LastCacheItem = raw;
}

void TMemData::UnlinkCacheItem(TCacheItem* Entry) noexcept {
  TCacheItem* prev = nullptr;
  for (TCacheItem* e = FirstCacheItem; e; prev = e, e = e->Next) {
    if (e != Entry) continue;
    if (prev) prev->Next = e->Next;
    else FirstCacheItem = e->Next;
    if (LastCacheItem == e) LastCacheItem = prev;
    e->Next = nullptr;
    return;
  }
}

void TMemData::FreeCacheEntries() noexcept {
  if (HasSourceData()) return;
  TCacheItem* e = FirstCacheItem;
  while (e) {
    std::unique_ptr<TCacheItem> owned(e);
    e = e->Next;
  }
  FirstCacheItem = LastCacheItem = nullptr;
}

void TMemData::UndoCacheItem(TCacheItem* Entry) {
  PItemHeader item = Entry->Item;
  switch (IH::Status(item)) {
    case isUnmodified:
      IH::SetUpdateResult(item, urNone);
      IH::SetFilterResult(item, fsNotChecked);
      break;
    case isAppended:
      DeleteItem(item);
      --RecordCount;
      break;
    default:
      // No entry of another status can be made here.
      throw EAssertionFailed("UndoCacheItem failed");
  }
  DoAfterRevertRecord();
}

void TMemData::CacheUpdateCurrent() {
  // An appended row not yet applied changes in place: its entry inserts
  // the values as they stand when applied.
  if (IH::Status(CurrentItem) == isAppended && IH::UpdateResult(CurrentItem) != urApplied) {
    IH::SetUpdateResult(CurrentItem, urNone);
    return;
  }
  throw Exception(SCachedChangesNotAvailable);
}

void TMemData::CacheDeleteCurrent() {
  PItemHeader item = CurrentItem;
  if (IH::Status(item) == isAppended && IH::UpdateResult(item) != urApplied) {
    // Never applied: the row goes without a trace.
    if (TCacheItem* e = FindCacheItem(item)) {
      UnlinkCacheItem(e);
      std::unique_ptr<TCacheItem> owned(e);
    }
    DeleteItem(item);
    --RecordCount;
    ReorderItems(CurrentItem, roDelete);
    return;
  }
  throw Exception(SCachedChangesNotAvailable);
}

// ---- cached-update operations ----

bool TMemData::GetUpdatesPending() {
  for (TCacheItem* e = FirstCacheItem; e; e = e->Next)
    if (IH::UpdateResult(e->Item) != urApplied) return true;
  return false;
}

bool TMemData::GetChangesPending() {
  for (TCacheItem* e = FirstCacheItem; e; e = e->Next) {
    const TItemStatus s = IH::Status(e->Item);
    if ((s == isUpdated || s == isDeleted) && IH::UpdateResult(e->Item) != urApplied) return true;
  }
  return false;
}

TItemStatus TMemData::GetUpdateStatus() { return CurrentItem ? IH::Status(CurrentItem) : isUnmodified; }

TUpdateRecAction TMemData::GetUpdateResult() { return CurrentItem ? IH::UpdateResult(CurrentItem) : urNone; }

void TMemData::SetCacheRecBufs(void* NewBuf, void* OldBuf) {
  NewCacheRecBuf = NewBuf;
  OldCacheRecBuf = OldBuf;
}

void TMemData::ApplyUpdates(TUpdateRecKinds) {
  if (!CachedUpdates || !FirstCacheItem) return;
  throw Exception(SCachedChangesNotAvailable);
}

void TMemData::CommitUpdates() {
  if (!FirstCacheItem) return;
  throw Exception(SCachedChangesNotAvailable);
}

void TMemData::CancelUpdates() {
  if (FirstCacheItem) CheckOwnRows();
  DoAfterCancelUpdates();
  while (TCacheItem* e = FirstCacheItem) {
    FirstCacheItem = e->Next;
    if (!FirstCacheItem) LastCacheItem = nullptr;
    std::unique_ptr<TCacheItem> owned(e);
    UndoCacheItem(e);
  }
  ReorderItems(nullptr, roFull);
}

void TMemData::RestoreUpdates() {
  if (!CachedUpdates) return;
  for (TCacheItem* e = FirstCacheItem; e; e = e->Next) IH::SetUpdateResult(e->Item, urNone);
}

void TMemData::RevertRecord() {
  if (!CurrentItem) return;
  TCacheItem* e = FindCacheItem(CurrentItem);
  if (!e) return;
  CheckOwnRows();
  UnlinkCacheItem(e);
  std::unique_ptr<TCacheItem> owned(e);
  UndoCacheItem(e);
}

void TMemData::GetOldRecord(void* RecBuf) {
  if (GetBOF() || GetEOF() || !CurrentItem) return;
  if (IsItemOmitted(CurrentItem)) GetNextRecord(nullptr);
  if (!CurrentItem) return;
  PItemHeader rb = IH::Rollback(CurrentItem);
  BlockManager().GetRecord(rb ? rb : CurrentItem, RecBuf);
}

// ---- sorting ----

void TMemData::InitSortColumn(TSortColumn& Column) {
  Column.Descending = false;
  Column.SortType = stCaseSensitive;
}

void TMemData::ParseIndexFieldNames() {
  FreeSortBuffers();
  if (sortColumns_) sortColumns_->Clear();
  if (IndexFieldNames.find_first_not_of(" \t\r\n") == std::string::npos) return;
  CheckIndexFieldNames();
  throw Exception(SSortingNotAvailable);
}

void TMemData::SetIndexFieldNames(const std::string& Value) {
  if (Value == IndexFieldNames) return;
  IndexFieldNames = Value;
  if (Active || Prepared) ParseIndexFieldNames();
  if (Active) SortItems();
}

void TMemData::SortItems() {
  // With no sort column a sort is never captured here, so the load order
  // is the list order.
}

int TMemData::CompareRecords(const void*, const void*) { return 0; }

void TMemData::MoveToSortedPosition(int) {}

}  // namespace tavrin
