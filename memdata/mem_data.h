// TMemData, the record cache: every row of a record set as an item (header
// and record buffer) of the record set's TBlockManager, in one doubly linked
// list in display order, with the cursor, record numbers, bookmarks,
// filtering and the row operations; views show another cache's rows.
// Invariants: every listed item carries the flag 0xEE; a shown item has
// Order >= 1, consecutive over the shown items in list order, an omitted one
// Order 0; an item's record number is Order + RecordNoOffset; RecordCount
// counts the shown items (after DropPassedRows: also the rows it dropped). CurrentItem null means the cursor stands before
// the first row (Bof) or after the last (Eof). A bookmark's item pointer is
// never read unless the refresh iteration matches and the block manager
// still holds a live block of the same serial at that address.
// A view owns nothing it shows: block manager, items, cache list, sort
// columns and sort buffers are the source's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "memdata/block_manager.h"
#include "memdata/data.h"

namespace tavrin {

enum TSortType : uint8_t { stCaseSensitive = 0, stCaseInsensitive = 1, stBinary = 2 };
enum TReorderOption : uint8_t { roInsert = 0, roDelete = 1, roFull = 2 };

// One changed item of the cached-updates list.
struct TCacheItem {
  PItemHeader Item = nullptr;
  PItemHeader RestoreItem = nullptr;
  TCacheItem* Next = nullptr;
};

class TSortColumn : public TObject {
 public:
  TAVRIN_CLASS(TSortColumn, TObject)
  TFieldDesc* FieldDesc = nullptr;
  bool Descending = false;
  TSortType SortType = stCaseSensitive;
};

// The module-wide refresh counter (1 after module initialisation); each
// call advances it and answers the new value.
int32_t NextRefreshIteration() noexcept;

class TMemData : public TData {
 public:
  TAVRIN_CLASS(TMemData, TData)

  TMemData();
  ~TMemData() override;

  // ---- lifecycle ----
  void InitData() override;
  void FreeData() override;
  void CreateObjects() override;
  void FreeObjects() override;
  void InitFields() override;
  void ClearFields() override;
  void Reopen() override;
  void ShareData(TData* Source) override;
  void CloseSharedData() override;
  void SyncState() override;

  // ---- items ----
  virtual void InitItem(PItemHeader Item);
  // The flag bytes of a new record item (the filter state: not checked).
  virtual void InitRecordFlags(PItemHeader Item);
  // A new item linked after LastItem, Order one above the last; the
  // cursor does not move.
  PItemHeader AppendItem();
  // A new item linked before the current one (appended at the end).
  PItemHeader InsertItem(void* RecBuf);
  virtual void DeleteItem(PItemHeader Item);
  // Makes a live, listed item current; false (nothing changed) for an item
  // that was given back or never was one.
  bool GotoItem(PItemHeader Item);
  // For a reader that goes through the rows once and keeps what it took
  // elsewhere: gives back every row before the current one (all of them
  // when the cursor stands after the last), returning the memory of their
  // blocks to the system once Threshold bytes of it are free. The rows
  // left keep their orders and RecordCount stays the count of the whole
  // result, so row numbers go on as before; a cursor before the first row
  // passed none. Does nothing for a view, a cache other views show, or one
  // with cached updates (their entries point at rows).
  void DropPassedRows(size_t Threshold);
  PItemHeader GetCurrentItem() const noexcept { return CurrentItem; }
  PItemHeader GetFirstItem() const noexcept { return FirstItem; }
  PItemHeader GetLastItem() const noexcept { return LastItem; }
  int32_t GetRefreshIteration() const noexcept { return RefreshIteration; }
  void CalcItemRecords(PItemHeader FromItem, PItemHeader ToItem);
  TBlockManager& BlockManager() const noexcept { return *blockManager_; }

  // ---- cursor ----
  bool GetEOF() const override { return !CurrentItem && Eof; }
  bool GetBOF() const override { return !CurrentItem && Bof; }
  void SetToBegin() override;
  void SetToEnd() override;
  void GetRecord(void* RecBuf) override;
  void GetNextRecord(void* RecBuf) override;
  void GetPriorRecord(void* RecBuf) override;
  void PutRecord(void* RecBuf) override;
  int32_t GetRecordNo() const override;
  void SetRecordNo(int32_t RecNo) override;
  // Asked for more rows when the cursor must pass the last item; answers
  // whether rows were added. The record cache has none to add.
  virtual bool FetchMore(bool) { return false; }

  // ---- bookmarks ----
  void GetBookmark(TRecBookmark* Bookmark) override;
  void SetToBookmark(const TRecBookmark* Bookmark) override;
  bool BookmarkValid(const TRecBookmark* Bookmark) override;
  int CompareBookmarks(const TRecBookmark* Bookmark1, const TRecBookmark* Bookmark2) override;

  // ---- filtering ----
  bool IsItemOmitted(PItemHeader Item);
  void SetFilterItemTypes(TItemTypes Value) override;
  void RefreshFilter() override;
  void SetFilterRecBuf(void* RecBuf) override;
  void PostRecord(void* RecBuf) override;

  // ---- rows ----
  void InsertRecord(void* RecBuf) override;
  void AppendRecord(void* RecBuf) override;
  void UpdateRecord(void* RecBuf) override;
  void DeleteRecord() override;
  void RemoveRecord();
  void ReorderItems(PItemHeader Item, TReorderOption Option);

  // ---- cached updates (mem_data_updates.cpp) ----
  bool GetUpdatesPending() override;
  bool GetChangesPending() override;
  TItemStatus GetUpdateStatus() override;
  TUpdateRecAction GetUpdateResult() override;
  void SetCacheRecBufs(void* NewBuf, void* OldBuf) override;
  void ApplyUpdates(TUpdateRecKinds Kinds) override;
  void CommitUpdates() override;
  void CancelUpdates() override;
  void RestoreUpdates() override;
  void RevertRecord() override;
  void GetOldRecord(void* RecBuf) override;
  // Drops the current item's cache entry (and its kept values) and stores
  // RecBuf as its unchanged record.
  void ResetRecord(void* RecBuf);
  TCacheItem* GetFirstCacheItem() const noexcept { return FirstCacheItem; }

  // A field constraint judges the value being written (the field still
  // holds its previous value in RecBuf).
  void CheckFieldConstraint(const TFieldDesc& FieldDesc, void* RecBuf, const void* Value, uint16_t ValueLen,
                            TFieldConstraint* Constraint) override;

  // ---- sorting (mem_data_updates.cpp) ----
  virtual void CheckIndexFieldNames() {}
  virtual void InitSortColumn(TSortColumn& Column);
  virtual void SetIndexFieldNames(const std::string& Value);
  virtual void SortItems();
  const std::string& GetIndexFieldNames() const noexcept { return IndexFieldNames; }
  int GetSortColumnCount() const noexcept { return sortColumns_ ? sortColumns_->Count() : 0; }
  TSortColumn* GetSortColumn(int Index) const { return static_cast<TSortColumn*>(sortColumns_->Items(Index)); }
  int CompareRecords(const void* RecBuf1, const void* RecBuf2);

  int32_t FetchedRows = 0;
  bool OrigOrderValid = false;

 protected:
  // The first (0) or second sort buffer, RecordSize + CalcRecordSize
  // bytes, made on first need.
  uint8_t* SortBuffer(int Index);
  void InsertItemCore(void* RecBuf);
  // Raises for a view: its rows are its source's.
  void CheckOwnRows() const;
  void ParseIndexFieldNames();
  // Moves the current row (MoveItemToSortedPosition: Item) towards its
  // sorted place: forward for c > 0, backward for c < 0.
  void MoveToSortedPosition(int c);
  void MoveItemToSortedPosition(PItemHeader Item, int c);

  TCacheItem* FirstCacheItem = nullptr;
  TCacheItem* LastCacheItem = nullptr;
  int32_t RefreshIteration = 0;
  std::string IndexFieldNames;
  PItemHeader FirstItem = nullptr;
  PItemHeader LastItem = nullptr;
  PItemHeader CurrentItem = nullptr;

 private:
  void CreateOwnObjects();
  void FreeSortBuffers() noexcept;
  void DropAllRows();
  // Bookmark support: the item's live block serial (0: gone), and whether
  // the bookmark's item may be read.
  uint64_t LiveSerial(PItemHeader Item) const noexcept;
  bool BookmarkItemUsable(const TRecBookmark* Bookmark) const noexcept;
  // Cached-updates list: the entry of an item, adding and freeing entries.
  TCacheItem* FindCacheItem(PItemHeader Item) const noexcept;
  void AddCacheItem(PItemHeader Item);
  void FreeCacheEntries() noexcept;
  void UnlinkCacheItem(TCacheItem* Entry) noexcept;
  // Undoes one entry of the cached-updates list (its item's change).
  void UndoCacheItem(TCacheItem* Entry);
  // The bookkeeping of an update or delete of the current row in cached
  // mode (no LocalUpdate).
  void CacheUpdateCurrent();
  void CacheDeleteCurrent();
  // A new item outside the list holding a copy of Source's record, its
  // complex values referenced once more.
  PItemHeader CopyToNewItem(PItemHeader Source);
  // Frees an item outside the list with its complex values.
  void FreeDetachedItem(PItemHeader Item) noexcept;
  void FreeCacheEntry(TCacheItem* Entry) noexcept;
  // Brings back the rollback values of an updated item.
  void RestoreRollback(PItemHeader Item);
  // The sort of the item list and its steps.
  int CompareItems(PItemHeader A, PItemHeader B) { return CompareRecords(ItemRecord(A), ItemRecord(B)); }
  static void* ItemRecord(PItemHeader Item) noexcept { return TBlockManager::GetRecordBuf(Item); }
  void ExchangeItems(PItemHeader A, PItemHeader B) noexcept;
  void QuickSort(PItemHeader L, PItemHeader R, PItemHeader Pivot, int64_t Count);
  void SortByOrigOrder();

  TBlockManager* blockManager_ = nullptr;
  TCRObjectList* sortColumns_ = nullptr;
  uint8_t* sortBuf_[2] = {nullptr, nullptr};
  std::unique_ptr<TBlockManager> ownBlockManager_;
  std::unique_ptr<TCRObjectList> ownSortColumns_;
  std::unique_ptr<uint8_t[]> ownSortBuf_[2];
};

}  // namespace tavrin
