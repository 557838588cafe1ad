// Cached updates of the record cache: the list of changed items (one
// TCacheItem per item, in the order of the first change), the rollback
// records that keep the values before the first change, the apply walk that
// hands each change to the record set's callback, and commit, cancel,
// restore and revert.
// Invariants: FirstCacheItem .. LastCacheItem is a singly linked list of
// entries this object owns (a view's list is its source's, and a view never
// changes it); every entry's item is listed in the item list; rollback and
// restore items lie outside the list and hold one reference on each complex
// value their records point at.
#include <cstring>
#include <exception>

#include "base/byte_conv.h"
#include "memdata/blob.h"
#include "memdata/mem_data.h"

namespace tavrin {

namespace {

using IH = ItemHeader;

void* Rec(PItemHeader Item) noexcept { return TBlockManager::GetRecordBuf(Item); }

TBlob* BlobAt(void* RecBuf, const TFieldDesc& fd) noexcept {
  void* handle = Marshal::ReadIntPtr(RecBuf, fd.DataOffset);
  return handle ? static_cast<TBlob*>(static_cast<TSharedObject*>(handle)) : nullptr;
}

void PutBlob(void* RecBuf, const TFieldDesc& fd, TBlob* blob) noexcept {
  Marshal::WriteIntPtr(RecBuf, fd.DataOffset, blob ? blob->GetHandle() : nullptr);
}

bool IsStoredBlob(const TFieldDesc* fd) noexcept {
  return fd && fd->FieldDescKind != fdkCalculated && fd->IsBlob();
}

// Record buffers the apply walk fills when the caller set none.
class ApplyBuffers {
 public:
  explicit ApplyBuffers(TData& data) : data_(data) {
    if (!data.NewCacheRecBuf) {
      data.AllocRecBuf(newBuf_);
      data.NewCacheRecBuf = newBuf_;
    }
    if (!data.OldCacheRecBuf) {
      data.AllocRecBuf(oldBuf_);
      data.OldCacheRecBuf = oldBuf_;
    }
  }
  ~ApplyBuffers() {
    if (newBuf_) {
      data_.NewCacheRecBuf = nullptr;
      data_.FreeRecBuf(newBuf_);
    }
    if (oldBuf_) {
      data_.OldCacheRecBuf = nullptr;
      data_.FreeRecBuf(oldBuf_);
    }
  }
  ApplyBuffers(const ApplyBuffers&) = delete;
  ApplyBuffers& operator=(const ApplyBuffers&) = delete;

 private:
  TData& data_;
  void* newBuf_ = nullptr;
  void* oldBuf_ = nullptr;
};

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

PItemHeader TMemData::CopyToNewItem(PItemHeader Source) {
  PItemHeader item = nullptr;
  blockManager_->AllocItem(item);
  InitItem(item);
  blockManager_->CopyRecord(Source, item);
  AddRefComplexFields(Rec(item));
  return item;
}

void TMemData::FreeDetachedItem(PItemHeader Item) noexcept {
  if (!Item) return;
  try {
    FreeComplexFields(Rec(Item), true);
  } catch (...) {
    // A reference that cannot be given back is not worth a leaked block.
  }
  blockManager_->FreeItem(Item);
}

void TMemData::FreeCacheEntry(TCacheItem* Entry) noexcept {
  std::unique_ptr<TCacheItem> owned(Entry);
  FreeDetachedItem(Entry->RestoreItem);
  Entry->RestoreItem = nullptr;
}

void TMemData::FreeCacheEntries() noexcept {
  if (HasSourceData()) return;
  TCacheItem* e = FirstCacheItem;
  while (e) {
    TCacheItem* next = e->Next;
    std::unique_ptr<TCacheItem> owned(e);
    e = next;
  }
  FirstCacheItem = LastCacheItem = nullptr;
}

// ---- rollback values ----

void TMemData::RestoreRollback(PItemHeader Item) {
  PItemHeader rb = blockManager_->Rollback(Item);
  if (!rb) return;
  if (HasBlobFields) {
    for (TObject* obj : Fields()) {
      auto* fd = static_cast<TFieldDesc*>(obj);
      if (!IsStoredBlob(fd)) continue;
      TBlob* current = BlobAt(Rec(Item), *fd);
      TBlob* old = BlobAt(Rec(rb), *fd);
      if (!current || !old || current == old) continue;
      // The record's blob shows the earlier content again, and both records
      // refer to it.
      current->AddRef();
      current->SetData(old->GetData());
      PutBlob(Rec(rb), *fd, current);
      old->Release();
    }
  }
  const int c = GetSortColumnCount() > 0 ? CompareRecords(Rec(rb), Rec(Item)) : 0;
  FreeComplexFields(Rec(Item), true);
  blockManager_->CopyRecord(rb, Item);  // the rollback's references go with it
  blockManager_->FreeItem(rb);
  blockManager_->SetRollback(Item, nullptr);
  if (c != 0) MoveItemToSortedPosition(Item, c);
}

void TMemData::UndoCacheItem(TCacheItem* Entry) {
  PItemHeader item = Entry->Item;
  switch (IH::Status(item)) {
    case isUnmodified:
      IH::SetUpdateResult(item, urNone);
      IH::SetFilterResult(item, fsNotChecked);
      break;
    case isUpdated:
      RestoreRollback(item);
      IH::SetStatus(item, isUnmodified);
      IH::SetUpdateResult(item, urNone);
      IH::SetFilterResult(item, fsNotChecked);
      break;
    case isAppended:
      DeleteItem(item);
      --RecordCount;
      break;
    case isDeleted:
      IH::SetStatus(item, isUnmodified);
      IH::SetUpdateResult(item, urNone);
      IH::SetFilterResult(item, fsNotChecked);
      ++RecordCount;
      break;
  }
  DoAfterRevertRecord();
}

// ---- the cached branches of the row operations ----

void TMemData::CacheUpdateCurrent() {
  CheckOwnRows();
  PItemHeader item = CurrentItem;
  if (IH::Status(item) == isUnmodified) AddCacheItem(item);
  // An appended row not yet applied changes in place: its entry inserts
  // the values as they stand when applied.
  if (!(IH::Status(item) == isAppended && IH::UpdateResult(item) != urApplied)) {
    IH::SetStatus(item, isUpdated);
    if (!blockManager_->Rollback(item)) {
      PItemHeader copy = CopyToNewItem(item);
      try {
        blockManager_->SetRollback(item, copy);
      } catch (...) {
        FreeDetachedItem(copy);
        throw;
      }
    }
    if (HasBlobFields) {
      PItemHeader rb = blockManager_->Rollback(item);
      for (TObject* obj : Fields()) {
        auto* fd = static_cast<TFieldDesc*>(obj);
        if (!IsStoredBlob(fd)) continue;
        TBlob* blob = BlobAt(Rec(item), *fd);
        if (!blob || blob != BlobAt(Rec(rb), *fd) || !blob->CanRollback()) continue;
        // The rollback record gets a blob of its own with the content
        // before the edit; the record's blob keeps only the new content.
        TSharedRef<TBlob> old = MakeShared<TBlob>(blob->IsUnicode());
        old->SetData(blob->GetRollback());
        PutBlob(Rec(rb), *fd, old.Detach());
        blob->Commit();
        blob->Release();
      }
    }
  }
  IH::SetUpdateResult(item, urNone);
}

void TMemData::CacheDeleteCurrent() {
  PItemHeader item = CurrentItem;
  const TItemStatus status = IH::Status(item);
  if (status == isDeleted) return;
  if (status == isAppended && IH::UpdateResult(item) != urApplied) {
    // Never applied: the row goes without a trace.
    if (TCacheItem* e = FindCacheItem(item)) {
      UnlinkCacheItem(e);
      FreeCacheEntry(e);
    }
    DeleteItem(item);
    if (CurrentItem) IH::SetFilterResult(CurrentItem, fsNotChecked);
    --RecordCount;
    ReorderItems(CurrentItem, roDelete);
    return;
  }
  if (status == isUnmodified) {
    AddCacheItem(item);
  } else {
    if (status == isUpdated) RestoreRollback(item);
    IH::SetOrder(item, 0);
  }
  IH::SetStatus(item, isDeleted);
  IH::SetUpdateResult(item, urNone);
  IH::SetFilterResult(item, fsNotChecked);
  // Counted out only when the deleted row is hidden now (it is, unless the
  // item-type filter shows deleted rows).
  if (IsItemOmitted(item)) --RecordCount;
  ReorderItems(item, roDelete);
}

// ---- status queries ----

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

// ---- apply, commit, cancel ----

void TMemData::ApplyUpdates(TUpdateRecKinds Kinds) {
  if (!CachedUpdates) return;
  if (FirstCacheItem) CheckOwnRows();
  PItemHeader remembered = CurrentItem;
  PItemHeader failing = nullptr;
  std::exception_ptr failure;
  bool moved = false;
  InCacheProcessing = true;
  {
    ApplyBuffers buffers(*this);
    // Is Entry still listed after Prev (or first without one)?
    auto listed = [this](TCacheItem* Prev, TCacheItem* Entry) {
      return Prev ? Prev->Next == Entry : FirstCacheItem == Entry;
    };
    auto listedAnywhere = [this](TCacheItem* Entry) {
      for (TCacheItem* e = FirstCacheItem; e; e = e->Next)
        if (e == Entry) return true;
      return false;
    };
    // No later entry has Status (the run to the next one of that status).
    auto lastOfStatus = [](TCacheItem* Entry, TItemStatus Status) {
      for (TCacheItem* e = Entry->Next; e; e = e->Next)
        if (IH::Status(e->Item) == Status) return false;
      return true;
    };
    TCacheItem* prev = nullptr;
    TCacheItem* entry = FirstCacheItem;
    TCacheItem* suspStart = nullptr;
    TCacheItem* suspPrev = nullptr;
    while (entry) {
      PItemHeader item = entry->Item;
      if (IH::UpdateResult(item) == urApplied) {
        prev = entry;
        entry = entry->Next;
        continue;
      }
      TCacheItem* following = entry->Next;
      CurrentItem = item;
      TUpdateRecAction action = urFail;
      try {
        switch (IH::Status(item)) {
          case isUpdated:
            if (Kinds & UpdateKindBit(ukUpdate)) {
              blockManager_->GetRecord(item, NewCacheRecBuf);
              PItemHeader rb = blockManager_->Rollback(item);
              blockManager_->GetRecord(rb ? rb : item, OldCacheRecBuf);
              ApplyRecord(ukUpdate, action, lastOfStatus(entry, isUpdated));
              if (action != urSkip) {
                const int c = GetSortColumnCount() > 0 ? CompareRecords(NewCacheRecBuf, Rec(item)) : 0;
                blockManager_->PutRecord(item, NewCacheRecBuf);
                // Only an update the server took makes its values the old
                // ones: a failed, suspended or retried one is sent again
                // with the same old values.
                if (rb && action == urApplied) {
                  if (!entry->RestoreItem) entry->RestoreItem = CopyToNewItem(rb);
                  // The rollback now holds the applied values.
                  FreeComplexFields(Rec(rb), true);
                  blockManager_->CopyRecord(item, rb);
                  AddRefComplexFields(Rec(rb));
                }
                if (c != 0) {
                  MoveItemToSortedPosition(item, c);
                  moved = true;
                }
              }
            }
            break;
          case isAppended:
            if (Kinds & UpdateKindBit(ukInsert)) {
              blockManager_->GetRecord(item, NewCacheRecBuf);
              blockManager_->GetRecord(item, OldCacheRecBuf);
              ApplyRecord(ukInsert, action, lastOfStatus(entry, isAppended));
              const int c = GetSortColumnCount() > 0 ? CompareRecords(NewCacheRecBuf, Rec(item)) : 0;
              blockManager_->PutRecord(item, NewCacheRecBuf);
              if (c != 0) {
                MoveItemToSortedPosition(item, c);
                moved = true;
              }
            }
            break;
          case isDeleted:
            if (Kinds & UpdateKindBit(ukDelete)) {
              blockManager_->GetRecord(item, NewCacheRecBuf);
              blockManager_->GetRecord(item, OldCacheRecBuf);
              ApplyRecord(ukDelete, action, lastOfStatus(entry, isDeleted));
            }
            break;
          case isUnmodified:
            throw EAssertionFailed("ApplyUpdates failed");
        }
      } catch (...) {
        failure = std::current_exception();
        failing = item;
      }
      // The result, for an entry still listed in an active record set.
      if (Active && listed(prev, entry)) {
        if (action != urSuspended) {
          TCacheItem* from = suspStart && listedAnywhere(suspStart) ? suspStart : entry;
          for (TCacheItem* e = from; e; e = e->Next) {
            IH::SetUpdateResult(e->Item, action);
            if (e == entry) break;
          }
        } else {
          IH::SetUpdateResult(item, action);
        }
        if (failure) break;
        if (action == urRetry) {
          if (suspStart && listedAnywhere(suspStart)) {
            entry = suspStart;
            prev = suspPrev && listedAnywhere(suspPrev) && suspPrev->Next == suspStart ? suspPrev : nullptr;
            if (!prev && FirstCacheItem != entry) {
              // Find the entry before the suspension start again.
              for (TCacheItem* e = FirstCacheItem; e; e = e->Next)
                if (e->Next == entry) prev = e;
            }
          }
          continue;  // the same entry (or the suspension start) again
        }
        if (action == urSuspended) {
          if (!suspStart) {
            suspStart = entry;
            suspPrev = prev;
          }
        } else {
          suspStart = suspPrev = nullptr;
        }
        prev = entry;
        entry = following;
      } else {
        if (failure) break;
        // The callback removed the entry: go on with the one that followed.
        entry = following;
      }
    }
    try {
      DoCacheApplied();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  InCacheProcessing = false;
  PItemHeader target = failing ? failing : remembered;
  if (!target || (blockManager_->ItemBlockSerial(target) && IH::Flag(target) == ItemFlagUsed)) {
    CurrentItem = target;
    if (target) Bof = Eof = false;
  }
  if (moved) ReorderItems(nullptr, roFull);
  DoAfterApplyUpdates();
  if (failure) std::rethrow_exception(failure);
}

void TMemData::CommitUpdates() {
  if (!FirstCacheItem) return;
  CheckOwnRows();
  bool pending = false;
  for (TCacheItem* e = FirstCacheItem; e && !pending; e = e->Next)
    pending = IH::UpdateResult(e->Item) != urApplied;
  if (pending) ApplyUpdates(AllUpdateKinds);
  InCacheProcessing = true;
  TCacheItem* prev = nullptr;
  TCacheItem* e = FirstCacheItem;
  while (e) {
    TCacheItem* next = e->Next;
    PItemHeader item = e->Item;
    if (IH::UpdateResult(item) != urApplied) {
      prev = e;
      e = next;
      continue;
    }
    if (PItemHeader rb = blockManager_->Rollback(item)) {
      blockManager_->SetRollback(item, nullptr);
      FreeDetachedItem(rb);
    }
    if (IH::Status(item) == isDeleted) {
      DeleteItem(item);
    } else {
      IH::SetStatus(item, isUnmodified);
      IH::SetUpdateResult(item, urNone);
    }
    if (prev) prev->Next = next;
    else FirstCacheItem = next;
    FreeCacheEntry(e);
    e = next;
  }
  LastCacheItem = prev;
  InCacheProcessing = false;
}

void TMemData::CancelUpdates() {
  if (FirstCacheItem) CheckOwnRows();
  DoAfterCancelUpdates();
  while (TCacheItem* e = FirstCacheItem) {
    FirstCacheItem = e->Next;
    if (!FirstCacheItem) LastCacheItem = nullptr;
    struct Free {
      TMemData* self;
      TCacheItem* e;
      ~Free() { self->FreeCacheEntry(e); }
    } free{this, e};
    UndoCacheItem(e);
  }
  ReorderItems(nullptr, roFull);
}

void TMemData::RestoreUpdates() {
  if (!CachedUpdates) return;
  for (TCacheItem* e = FirstCacheItem; e; e = e->Next) {
    if (PItemHeader restore = e->RestoreItem) {
      if (PItemHeader rb = blockManager_->Rollback(e->Item)) {
        e->RestoreItem = nullptr;
        FreeComplexFields(Rec(rb), true);
        blockManager_->CopyRecord(restore, rb);  // the references go with it
        blockManager_->FreeItem(restore);
      } else {
        blockManager_->SetRollback(e->Item, restore);  // may raise: the entry keeps it then
        e->RestoreItem = nullptr;
      }
    }
    IH::SetUpdateResult(e->Item, urNone);
  }
}

void TMemData::RevertRecord() {
  if (!CurrentItem) return;
  TCacheItem* e = FindCacheItem(CurrentItem);
  if (!e) return;
  CheckOwnRows();
  UnlinkCacheItem(e);
  struct Free {
    TMemData* self;
    TCacheItem* e;
    ~Free() { self->FreeCacheEntry(e); }
  } free{this, e};
  UndoCacheItem(e);
  // A row shown again (or gone) renumbers the rows after it.
  ReorderItems(nullptr, roFull);
}

void TMemData::GetOldRecord(void* RecBuf) {
  if (GetBOF() || GetEOF() || !CurrentItem) return;
  if (IsItemOmitted(CurrentItem)) GetNextRecord(nullptr);
  if (!CurrentItem) return;
  PItemHeader rb = blockManager_->Rollback(CurrentItem);
  BlockManager().GetRecord(rb ? rb : CurrentItem, RecBuf);
}

void TMemData::ResetRecord(void* RecBuf) {
  if (!CurrentItem) return;
  CheckOwnRows();
  if (TCacheItem* e = FindCacheItem(CurrentItem)) {
    UnlinkCacheItem(e);
    FreeCacheEntry(e);
  }
  if (PItemHeader rb = blockManager_->Rollback(CurrentItem)) {
    blockManager_->SetRollback(CurrentItem, nullptr);
    FreeDetachedItem(rb);
  }
  IH::SetStatus(CurrentItem, isUnmodified);
  IH::SetUpdateResult(CurrentItem, urNone);
  PutRecord(RecBuf);
}

}  // namespace tavrin
