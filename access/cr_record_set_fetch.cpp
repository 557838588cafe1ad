// The fetch loop of the provider record set: choosing, filling, linking and
// giving back record blocks, the before/after-fetch handlers, cancelling,
// and the navigation that asks for more blocks.
// Invariants: after FetchBlock every item of the block is either a cache
// item (0xEE, linked) or free (0xDD, on the block manager's free list), or
// the whole block is given back; the complex values of a record are
// released exactly once, and the cell is cleared when they are.
#include <algorithm>
#include <exception>
#include <mutex>

#include "access/cr_record_set.h"
#include "access/cr_record_set_smart.h"
#include "base/byte_conv.h"

namespace tavrin {

namespace {

using IH = ItemHeader;


// Leaves the listener lock (when one was taken) at scope end.
struct ListenerLock {
  TCriticalSection* lock;
  ~ListenerLock() {
    if (lock) lock->Leave();
  }
};

}  // namespace

PItemHeader TCRRecordSet::BlockItem(PBlockHeader Block, int32_t Index) const noexcept {
  return static_cast<PItemHeader>(
      PtrOffset(Block, block_header::Size + Index * (item_header::Size + BlockManager().RecordSize)));
}

void* TCRRecordSet::BlockRecord(PBlockHeader Block, int32_t Index) const noexcept {
  return TBlockManager::GetRecordBuf(BlockItem(Block, Index));
}

void TCRRecordSet::FreeFetchBuffer() {
  if (FetchBuffer) {
    Marshal::FreeHGlobal(FetchBuffer);
    FetchBuffer = nullptr;
  }
  FetchBufferSize = 0;
}

void TCRRecordSet::InternalFetch(PBlockHeader, bool, int32_t& Fetched) { Fetched = 0; }

// Clears the object handle of every stored complex field in each record of
// the block, so that a failed or partial fill never releases stale values.
void TCRRecordSet::InitBlock(PBlockHeader Block) {
  if (!HasComplexFields) return;
  const int32_t n = BlockHeader::ItemCount(Block);
  for (int32_t i = 0; i < n; ++i) {
    void* rec = BlockRecord(Block, i);
    for (TObject* obj : Fields()) {
      auto* fd = static_cast<TFieldDesc*>(obj);
      if (!fd || fd->FieldDescKind == fdkCalculated || !fd->IsComplex()) continue;
      Marshal::WriteIntPtr(rec, fd->DataOffset, nullptr);
    }
  }
}

void TCRRecordSet::ReleaseBlockValues(PBlockHeader Block) noexcept {
  if (!HasComplexFields || HasSourceData()) return;
  const int32_t n = BlockHeader::ItemCount(Block);
  for (int32_t i = 0; i < n; ++i) {
    void* rec = BlockRecord(Block, i);
    Quietly([&] { FreeComplexFields(rec, true); });
    for (TObject* obj : Fields()) {
      auto* fd = static_cast<TFieldDesc*>(obj);
      if (!fd || fd->FieldDescKind == fdkCalculated || !fd->IsComplex()) continue;
      Marshal::WriteIntPtr(rec, fd->DataOffset, nullptr);
    }
  }
}

// A reused block may have items on the free list (its unused tail of the
// last fill, or rows deleted since): they leave it before the block is
// filled again.
void TCRRecordSet::UnlinkFreeItemsOf(PBlockHeader Block) noexcept {
  TBlockManager& bm = BlockManager();
  const int32_t n = BlockHeader::ItemCount(Block);
  for (int32_t i = 0; i < n; ++i) {
    PItemHeader it = BlockItem(Block, i);
    if (IH::Flag(it) != ItemFlagFree) continue;
    PItemHeader prev = IH::Prev(it);
    PItemHeader next = IH::Next(it);
    if (prev) IH::SetNext(prev, next);
    else if (bm.FirstFree == it) bm.FirstFree = next;
    if (next) IH::SetPrev(next, prev);
    IH::SetPrev(it, nullptr);
    IH::SetNext(it, nullptr);
  }
}

void TCRRecordSet::DoBeforeFetch(bool& Cancel) {
  if (BreakRequested.load()) throw Exception(SOpeningWasCanceled);
  Cancel = false;
  if (OnBeforeFetch) OnBeforeFetch(Cancel);
  if (Cancel) {
    const TCursorState st = CursorState();
    if (st == csFetching || st == csFetchingAll) SetCursorState(csFetched);
  }
}

void TCRRecordSet::DoAfterFetch() {
  if (OnAfterFetch) OnAfterFetch();
  SyncListeners();
}

bool TCRRecordSet::Fetch(bool FetchBack) {
  if (HasSourceData()) {
    auto* src = static_cast<TMemData*>(SourceData);
    ListenerLock guard{src->LockListeners()};
    const bool got = src->FetchMore(FetchBack);
    SyncState();
    return got;
  }
  // Open smart fetch has every row's keys in the cache: only a by-key read
  // fetches, into its own block.
  if (SmartFetchState == 3 && !FetchingSmartValues()) return false;
  ListenerLock guard{LockListeners()};
  bool got = false;
  const TCursorState st = CursorState();
  if (st != csInactive && st != csFetched) {
    bool cancel = false;
    DoBeforeFetch(cancel);
    if (cancel) return false;
    try {
      got = FetchBlock(FetchBack);
    } catch (...) {
      if (FetchBack) Bof = true;
      else Eof = true;
      Quietly([&] { DoAfterFetch(); });
      throw;
    }
    DoAfterFetch();
  }
  if (CursorState() == csFetched && UnprepareAfterFetchAll()) {
    InternalUnPrepare();
    Prepared = false;
  }
  return got;
}

void TCRRecordSet::FetchToEnd() {
  while (Fetch(false)) {
  }
}

bool TCRRecordSet::FetchBlock(bool FetchBack) {
  if (CursorState() < csFetching) SetCursorState(csFetching);
  if (!CanFetch(FetchBack)) return false;
  if (SmartFetchState == 3) return FetchSmartBlock();

  TBlockManager& bm = BlockManager();
  bm.RecordSize = RecordSize;
  PBlockHeader block = nullptr;
  bool reused = false;
  if (bm.FirstBlock && (UniDirectional || ReuseBlock())) {
    block = bm.FirstBlock;
    ReleaseBlockValues(block);
    UnlinkFreeItemsOf(block);
    reused = true;
  } else {
    // A record set whose FetchRows was never set reads blocks of the block
    // manager's default size rather than empty ones.
    const auto rows = static_cast<uint16_t>(FetchRows >= 1 && FetchRows <= 65535 ? FetchRows : bm.DefaultItemCount);
    bm.AllocBlock(block, rows);
    // Fresh memory: no item may look free or linked before it is filled.
    for (int32_t i = 0; i < rows; ++i) {
      PItemHeader it = BlockItem(block, i);
      IH::SetFlag(it, 0);
      IH::SetPrev(it, nullptr);
      IH::SetNext(it, nullptr);
    }
  }

  PItemHeader oldFirst = FirstItem;
  PItemHeader oldLast = LastItem;
  PItemHeader oldCurrent = CurrentItem;
  const int32_t oldRecordCount = RecordCount;
  const int32_t oldFetchedRows = FetchedRows;
  const bool oldLastBlockFetched = LastBlockFetched;
  RowsFetched = 0;
  try {
    // Also for a reused block: a changed FetchRows gave the buffer back.
    if (!FetchBuffer) AllocFetchBuffer();
    InitBlock(block);
    InFetch = true;
    int32_t fetched = 0;
    InternalFetch(block, FetchBack, fetched);
    InFetch = false;
    RowsFetched = std::clamp<int32_t>(fetched, 0, BlockHeader::ItemCount(block));
    if (RowsFetched > 0) {
      AddFetchedRows(block, RowsFetched, FetchBack, reused);
      AfterFetchBlock(block, FetchBack);
      const TCursorState st = CursorState();
      if (st == csInactive || st == csFetched) FreeFetchBuffer();
    } else {
      ReleaseBlockValues(block);
      if (reused) UnlinkFreeItemsOf(block);
      bm.FreeBlock(block);
      block = nullptr;
      if (reused) FirstItem = LastItem = CurrentItem = nullptr;
      FreeFetchBuffer();
      AfterFetchEnd(FetchBack);
      if (!bm.FirstBlock) InitData();
    }
  } catch (const std::exception& e) {
    InFetch = false;
    if (block) {
      ReleaseBlockValues(block);
      UnlinkFreeItemsOf(block);
      bm.FreeBlock(block);
      if (reused) {
        // The old rows were in the block just given back.
        FirstItem = LastItem = CurrentItem = nullptr;
      } else {
        FirstItem = oldFirst;
        LastItem = oldLast;
        CurrentItem = oldCurrent;
        if (FirstItem) IH::SetPrev(FirstItem, nullptr);
        if (LastItem) IH::SetNext(LastItem, nullptr);
      }
      RecordCount = reused ? 0 : oldRecordCount;
      FetchedRows = reused ? 0 : oldFetchedRows;
      LastBlockFetched = oldLastBlockFetched;
    }
    RowsFetched = 0;
    if (!ProcessFetchError(e)) throw;
    return false;
  }
  return RowsFetched > 0;
}

void TCRRecordSet::AddFetchedRows(PBlockHeader Block, int32_t Count, bool FetchBack, bool Reused) {
  TBlockManager& bm = BlockManager();
  const int32_t itemCount = BlockHeader::ItemCount(Block);
  // Numbering continues from the items the cache had, also when they lay
  // in the block that is being filled again.
  const int32_t firstOrder = FirstItem ? IH::Order(FirstItem) : 0;
  const int32_t lastOrder = LastItem ? IH::Order(LastItem) : 0;
  if (Reused) FirstItem = LastItem = CurrentItem = nullptr;

  for (int32_t i = 0; i < Count; ++i) {
    PItemHeader it = BlockItem(Block, i);
    IH::SetFlag(it, ItemFlagUsed);
    InitItem(it);
  }
  for (int32_t i = Count; i < itemCount; ++i) {
    PItemHeader it = BlockItem(Block, i);
    IH::SetFlag(it, ItemFlagFree);
    bm.SetRollback(it, nullptr);
    IH::SetStatus(it, isUnmodified);
    IH::SetUpdateResult(it, urNone);
    IH::SetPrev(it, nullptr);
    IH::SetNext(it, bm.FirstFree);
    if (bm.FirstFree) IH::SetPrev(bm.FirstFree, it);
    bm.FirstFree = it;
  }
  BlockHeader::SetUsedItems(Block, static_cast<uint16_t>(Count));

  if (FetchBack) {
    int32_t order = FirstItem ? firstOrder : (Reused ? firstOrder : RecordCount + 1);
    for (int32_t i = Count - 1; i >= 0; --i) {
      PItemHeader it = BlockItem(Block, i);
      --order;
      IH::SetOrder(it, order);
      IH::SetPrev(it, nullptr);
      IH::SetNext(it, FirstItem);
      if (FirstItem) IH::SetPrev(FirstItem, it);
      FirstItem = it;
      if (!LastItem) LastItem = it;
    }
  } else {
    int32_t order = lastOrder;
    for (int32_t i = 0; i < Count; ++i) {
      PItemHeader it = BlockItem(Block, i);
      ++order;
      IH::SetOrder(it, order);
      IH::SetPrev(it, LastItem);
      IH::SetNext(it, nullptr);
      if (LastItem) IH::SetNext(LastItem, it);
      LastItem = it;
      if (!FirstItem) FirstItem = it;
    }
  }
  if (FirstItem) IH::SetPrev(FirstItem, nullptr);
  if (LastItem) IH::SetNext(LastItem, nullptr);
  DecryptBlockRecords(Block, Count);
  ProcessFetchedBlock(Block, Count, FetchBack);
  if (!FetchBack && !LastBlockFetched) FetchedRows += Count;
  if (Count < itemCount && !FetchBack) LastBlockFetched = true;
}

void TCRRecordSet::ProcessFetchedBlock(PBlockHeader Block, int32_t Count, bool FetchBack) {
  if (IsFiltered()) {
    // Shown rows stay numbered consecutively, omitted ones get 0.
    if (FetchBack) {
      PItemHeader after = IH::Next(BlockItem(Block, Count - 1));
      while (after && IsItemOmitted(after)) after = IH::Next(after);
      int32_t order = after ? IH::Order(after) : RecordCount + 1;
      for (int32_t i = Count - 1; i >= 0; --i) {
        PItemHeader it = BlockItem(Block, i);
        if (IsItemOmitted(it)) {
          IH::SetOrder(it, 0);
        } else {
          IH::SetOrder(it, --order);
          ++RecordCount;
        }
      }
    } else {
      PItemHeader before = IH::Prev(BlockItem(Block, 0));
      while (before && IsItemOmitted(before)) before = IH::Prev(before);
      int32_t order = before ? IH::Order(before) : 0;
      for (int32_t i = 0; i < Count; ++i) {
        PItemHeader it = BlockItem(Block, i);
        if (IsItemOmitted(it)) {
          IH::SetOrder(it, 0);
        } else {
          IH::SetOrder(it, ++order);
          ++RecordCount;
        }
      }
    }
    return;
  }
  if (!FetchBack && !LastBlockFetched) RecordCount += Count;
}

// ---- navigation ----

void TCRRecordSet::GetNextRecord(void* RecBuf) {
  if (HasSourceData()) {
    TMemData::GetNextRecord(RecBuf);
    return;
  }
  if (GetEOF()) return;
  if (!CurrentItem && !FirstItem) {
    if (!Fetch(false)) {
      CurrentItem = nullptr;
      Eof = true;
      return;
    }
    CurrentItem = FirstItem;
  } else if (!CurrentItem) {
    CurrentItem = FirstItem;
  } else {
    CurrentItem = IH::Next(CurrentItem);
  }
  for (;;) {
    if (!CurrentItem) {
      PItemHeader lastBefore = LastItem;
      const bool reuse = UniDirectional || ReuseBlock();
      if (!Fetch(false)) {
        CurrentItem = nullptr;
        Eof = true;
        return;
      }
      if (reuse) {
        if (FirstItem) IH::SetPrev(FirstItem, nullptr);
        if (LastItem) IH::SetNext(LastItem, nullptr);
        CurrentItem = FirstItem;
      } else {
        CurrentItem = lastBefore && IH::Next(lastBefore) ? IH::Next(lastBefore) : FirstItem;
      }
      continue;
    }
    if (IsItemOmitted(CurrentItem)) {
      CurrentItem = IH::Next(CurrentItem);
      continue;
    }
    break;
  }
  Bof = false;
  Eof = false;
  if (RecBuf) BlockManager().GetRecord(CurrentItem, RecBuf);
}

void TCRRecordSet::GetPriorRecord(void* RecBuf) {
  if (UniDirectional) {
    Bof = true;
    CurrentItem = nullptr;
    return;
  }
  if (!ReuseBlock() || HasSourceData()) {
    TMemData::GetPriorRecord(RecBuf);
    return;
  }
  if (GetBOF()) return;
  if (!CurrentItem && !LastItem) {
    if (!Fetch(true)) {
      Bof = true;
      return;
    }
    CurrentItem = LastItem;
  } else if (!CurrentItem) {
    CurrentItem = LastItem;
  } else {
    CurrentItem = IH::Prev(CurrentItem);
  }
  for (;;) {
    if (!CurrentItem) {
      if (!Fetch(true)) {
        CurrentItem = nullptr;
        Bof = true;
        return;
      }
      if (FirstItem) IH::SetPrev(FirstItem, nullptr);
      if (LastItem) IH::SetNext(LastItem, nullptr);
      CurrentItem = LastItem;
      continue;
    }
    if (IsItemOmitted(CurrentItem)) {
      CurrentItem = IH::Prev(CurrentItem);
      continue;
    }
    break;
  }
  Bof = false;
  Eof = false;
  if (RecBuf) BlockManager().GetRecord(CurrentItem, RecBuf);
}

void TCRRecordSet::DeleteRecord() {
  if (!UniDirectional || CachedUpdates || HasSourceData()) {
    TMemData::DeleteRecord();
    return;
  }
  if (!CurrentItem) throw EAssertionFailed("DeleteRecord failed");
  InternalDelete();
  if (IH::Next(CurrentItem)) {
    const int32_t order = IH::Order(CurrentItem);
    RemoveRecord();
    if (CurrentItem && !IH::Prev(CurrentItem) && !IH::Next(CurrentItem)) IH::SetOrder(CurrentItem, order);
  } else {
    IH::SetOrder(CurrentItem, IH::Order(CurrentItem) - 1);
    PItemHeader deleted = CurrentItem;
    const bool got = Fetch(false);
    if (!got && CurrentItem == deleted && FirstItem) {
      // No more rows came, so the block was not refilled: the deleted row
      // must still leave the cache.
      RemoveRecord();
    }
    CurrentItem = FirstItem;
  }
}

void TCRRecordSet::RefreshFilter() {
  TMemData::RefreshFilter();
  if (Eof && command_ && !IsCommandFetchedAll()) Eof = false;
}

}  // namespace tavrin
