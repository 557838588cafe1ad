// Record blocks: TBlockManager hands out record items (a packed TItemHeader
// followed by RecordSize bytes of record buffer) from blocks of several items
// each, opened by a packed TBlockHeader. Header fields are read and written
// at their fixed byte offsets (memcpy), never by casting a struct onto the
// memory. Invariants: a free item carries the flag 0xDD and sits in the free
// list; a handed-out item carries 0xEE; a block is freed as soon as none of
// its items is in use; a block's byte size never exceeds 2147483647.
// Every block the manager has laid out and not yet freed (listed or
// stand-alone) is registered with its address range and a serial number
// that no other block of the manager ever gets, so that an item pointer
// kept elsewhere (a bookmark) can be checked before its memory is read.
// An item header holds only what every row needs (list links, state,
// order); the block of an item is found from the registry, and the saved
// copy of an edited row (its rollback item) sits in a side table that is
// as small as the number of edited rows: a row of a fetched result costs
// its record and 28 bytes. A rollback entry lives exactly as long as its
// item: freeing the item or its block drops it.
// Blocks come from the C heap; the pages of freed blocks are handed back to
// the system (ReturnFreedPages) only when a caller asks, because a trim of
// the heap costs a walk over its free chunks.
// Not thread-safe: one record cache uses it from one thread at a time.
#pragma once

#include <cstdint>
#include <map>

#include "base/byte_conv.h"

namespace tavrin {

// Opaque handles: the memory behind them is laid out as the offsets below.
struct TBlockHeader;
struct TItemHeader;
using PBlockHeader = TBlockHeader*;
using PItemHeader = TItemHeader*;

enum TItemStatus : uint8_t { isUnmodified = 0, isUpdated = 1, isAppended = 2, isDeleted = 3 };
enum TUpdateRecAction : uint8_t {
  urFail = 0, urAbort = 1, urSkip = 2, urRetry = 3, urApplied = 4, urNone = 5, urSuspended = 6
};
enum TItemFilterState : uint8_t { fsNotChecked = 0, fsNotOmitted = 1, fsOmitted = 2 };

inline constexpr uint8_t ItemFlagFree = 0xDD;
inline constexpr uint8_t ItemFlagUsed = 0xEE;

// Packed TBlockHeader: ItemCount u16, UsedItems u16, Prev ptr, Next ptr.
namespace block_header {
inline constexpr int32_t ItemCountOffset = 0;
inline constexpr int32_t UsedItemsOffset = 2;
inline constexpr int32_t PrevOffset = 4;
inline constexpr int32_t NextOffset = 4 + sizeof(void*);
inline constexpr int32_t Size = 4 + 2 * sizeof(void*);
}  // namespace block_header

// Packed TItemHeader: Prev, Next (pointers), Status u8, UpdateResult u8,
// Order i32, OrigOrder i32, Flag u8, FilterResult u8.
namespace item_header {
inline constexpr int32_t PrevOffset = 0;
inline constexpr int32_t NextOffset = sizeof(void*);
inline constexpr int32_t StatusOffset = 2 * sizeof(void*);
inline constexpr int32_t UpdateResultOffset = StatusOffset + 1;
inline constexpr int32_t OrderOffset = StatusOffset + 2;
inline constexpr int32_t OrigOrderOffset = OrderOffset + 4;
inline constexpr int32_t FlagOffset = OrigOrderOffset + 4;
inline constexpr int32_t FilterResultOffset = FlagOffset + 1;
inline constexpr int32_t Size = FilterResultOffset + 1;
}  // namespace item_header

// Field access of a block header.
struct BlockHeader {
  static uint16_t ItemCount(PBlockHeader b) noexcept { return Marshal::ReadUInt16(b, block_header::ItemCountOffset); }
  static void SetItemCount(PBlockHeader b, uint16_t v) noexcept { Marshal::WriteUInt16(b, block_header::ItemCountOffset, v); }
  static uint16_t UsedItems(PBlockHeader b) noexcept { return Marshal::ReadUInt16(b, block_header::UsedItemsOffset); }
  static void SetUsedItems(PBlockHeader b, uint16_t v) noexcept { Marshal::WriteUInt16(b, block_header::UsedItemsOffset, v); }
  static PBlockHeader Prev(PBlockHeader b) noexcept {
    return static_cast<PBlockHeader>(Marshal::ReadIntPtr(b, block_header::PrevOffset));
  }
  static void SetPrev(PBlockHeader b, PBlockHeader v) noexcept { Marshal::WriteIntPtr(b, block_header::PrevOffset, v); }
  static PBlockHeader Next(PBlockHeader b) noexcept {
    return static_cast<PBlockHeader>(Marshal::ReadIntPtr(b, block_header::NextOffset));
  }
  static void SetNext(PBlockHeader b, PBlockHeader v) noexcept { Marshal::WriteIntPtr(b, block_header::NextOffset, v); }
};

// Field access of an item header.
struct ItemHeader {
  static PItemHeader Prev(PItemHeader i) noexcept {
    return static_cast<PItemHeader>(Marshal::ReadIntPtr(i, item_header::PrevOffset));
  }
  static void SetPrev(PItemHeader i, PItemHeader v) noexcept { Marshal::WriteIntPtr(i, item_header::PrevOffset, v); }
  static PItemHeader Next(PItemHeader i) noexcept {
    return static_cast<PItemHeader>(Marshal::ReadIntPtr(i, item_header::NextOffset));
  }
  static void SetNext(PItemHeader i, PItemHeader v) noexcept { Marshal::WriteIntPtr(i, item_header::NextOffset, v); }
  static TItemStatus Status(PItemHeader i) noexcept {
    return static_cast<TItemStatus>(Marshal::ReadByte(i, item_header::StatusOffset));
  }
  static void SetStatus(PItemHeader i, TItemStatus v) noexcept { Marshal::WriteByte(i, item_header::StatusOffset, v); }
  static TUpdateRecAction UpdateResult(PItemHeader i) noexcept {
    return static_cast<TUpdateRecAction>(Marshal::ReadByte(i, item_header::UpdateResultOffset));
  }
  static void SetUpdateResult(PItemHeader i, TUpdateRecAction v) noexcept {
    Marshal::WriteByte(i, item_header::UpdateResultOffset, v);
  }
  static int32_t Order(PItemHeader i) noexcept { return Marshal::ReadInt32(i, item_header::OrderOffset); }
  static void SetOrder(PItemHeader i, int32_t v) noexcept { Marshal::WriteInt32(i, item_header::OrderOffset, v); }
  static int32_t OrigOrder(PItemHeader i) noexcept { return Marshal::ReadInt32(i, item_header::OrigOrderOffset); }
  static void SetOrigOrder(PItemHeader i, int32_t v) noexcept { Marshal::WriteInt32(i, item_header::OrigOrderOffset, v); }
  static uint8_t Flag(PItemHeader i) noexcept { return Marshal::ReadByte(i, item_header::FlagOffset); }
  static void SetFlag(PItemHeader i, uint8_t v) noexcept { Marshal::WriteByte(i, item_header::FlagOffset, v); }
  static TItemFilterState FilterResult(PItemHeader i) noexcept {
    return static_cast<TItemFilterState>(Marshal::ReadByte(i, item_header::FilterResultOffset));
  }
  static void SetFilterResult(PItemHeader i, TItemFilterState v) noexcept {
    Marshal::WriteByte(i, item_header::FilterResultOffset, v);
  }
};

class TBlockManager {
 public:
  TBlockManager() = default;
  TBlockManager(const TBlockManager&) = delete;
  TBlockManager& operator=(const TBlockManager&) = delete;
  ~TBlockManager();

  // Lays out a block of ItemCount items. A
  // stand-alone block stays out of the block list with null links. A block
  // larger than 2147483647 bytes raises Exception "Memory can't be allocated
  // for %s rows, size of %s each" and allocates nothing.
  void AllocBlock(PBlockHeader& Block, uint16_t ItemCount, bool StandAlone = false);
  // Replaces Block by a new block of ItemCount items in its place in the
  // list (contents are not carried over); the old block is freed.
  void ReallocBlock(PBlockHeader& Block, uint16_t ItemCount);
  void FreeBlock(PBlockHeader Block, bool StandAlone = false);
  void FreeAllBlocks();

  void AllocItem(PItemHeader& Item);
  void FreeItem(PItemHeader Item);

  void PutRecord(PItemHeader Item, const void* Rec) noexcept;
  void GetRecord(PItemHeader Item, void* Rec) const noexcept;
  static void* GetRecordBuf(PItemHeader Item) noexcept { return PtrOffset(Item, item_header::Size); }
  void CopyRecord(PItemHeader Source, PItemHeader Dest) noexcept;

  // The first item of a block, and the item after Item in the same block.
  static PItemHeader FirstItemOf(PBlockHeader Block) noexcept {
    return static_cast<PItemHeader>(PtrOffset(Block, block_header::Size));
  }
  PItemHeader NextItemInBlock(PItemHeader Item) const noexcept {
    return static_cast<PItemHeader>(PtrOffset(Item, item_header::Size + RecordSize));
  }
  // Bytes of a block of ItemCount items, or -1 when it would exceed 2147483647.
  int64_t BlockSize(uint16_t ItemCount) const noexcept;

  // The serial of the live block in which Item is the start of an item,
  // or 0 when Item is no such address (its block was freed, or it never
  // was one). Reads no memory of the item.
  uint64_t ItemBlockSerial(const void* Item) const noexcept;
  int32_t LiveBlockCount() const noexcept { return static_cast<int32_t>(live_.size()); }
  // The live block Item lies in (null when none does).
  PBlockHeader BlockOf(const void* Item) const noexcept;

  // The saved copy of an edited row, or null.
  PItemHeader Rollback(PItemHeader Item) const noexcept {
    if (rollbacks_.empty()) return nullptr;
    auto it = rollbacks_.find(reinterpret_cast<uintptr_t>(Item));
    return it == rollbacks_.end() ? nullptr : it->second;
  }
  // Null drops the entry (never raises); a new entry may raise bad_alloc,
  // leaving the table as it was.
  void SetRollback(PItemHeader Item, PItemHeader Value);

  // Once the blocks freed since the last return add up to Threshold bytes,
  // hands the whole free pages of the process's heap back to the system,
  // so that memory this cache gave back counts no more in its size even
  // when other allocations never reuse it (the interpreter's objects come
  // from page mappings of their own). Never raises.
  void ReturnFreedPages(size_t Threshold) noexcept;

  int32_t RecordSize = 0;
  PItemHeader FirstFree = nullptr;
  PBlockHeader FirstBlock = nullptr;
  uint16_t DefaultItemCount = 25;

 private:
  struct LiveBlock {
    uintptr_t end;     // one past the last item
    uintptr_t stride;  // item header + record size when laid out
    uint64_t serial;
  };
  PBlockHeader NewBlock(uint16_t ItemCount);
  void Release(PBlockHeader Block) noexcept;
  const std::pair<const uintptr_t, LiveBlock>* LiveEntryOf(uintptr_t p) const noexcept;
  std::map<uintptr_t, LiveBlock> live_;
  std::map<uintptr_t, PItemHeader> rollbacks_;  // edited item -> its rollback item
  uint64_t nextSerial_ = 1;
  size_t freedBytes_ = 0;  // block bytes freed since the last ReturnFreedPages
  void PushFree(PItemHeader Item) noexcept;
  void UnlinkFree(PItemHeader Item) noexcept;
};

}  // namespace tavrin
