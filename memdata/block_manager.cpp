// Record blocks. The byte size of a block is always computed in 64 bits and
// checked against 2147483647 before anything is allocated, whatever the item
// count; allocation failures leave the lists as they were.
#include "memdata/block_manager.h"

#include <climits>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/rtl_exception.h"

namespace tavrin {

namespace {
[[noreturn]] void BlockAssert(const char* text) { throw EAssertionFailed(text); }
}  // namespace

TBlockManager::~TBlockManager() { FreeAllBlocks(); }

// Returns -1 both for a negative RecordSize and for a total above the limit, so NewBlock has a
// single test to make. With 8-byte pointers the block header takes 20 bytes and an item header 28,
// so 25 items with 100-byte records need 20 + 25 * 128 = 3220 bytes.
int64_t TBlockManager::BlockSize(uint16_t ItemCount) const noexcept {
  if (RecordSize < 0) return -1;
  const int64_t size = int64_t{block_header::Size} +
                       int64_t{ItemCount} * (int64_t{item_header::Size} + int64_t{RecordSize});
  return size > INT32_MAX ? -1 : size;
}

// Allocates and registers a block but links it nowhere. Only the block header is filled in; item
// headers stay unset until AllocItem flags them and pushes them on the free list.
PBlockHeader TBlockManager::NewBlock(uint16_t ItemCount) {
  const int64_t size = BlockSize(ItemCount);
  if (size < 0) {
    throw Exception(Format("Memory can't be allocated for %s rows, size of %s each",
                           std::to_string(ItemCount).c_str(), std::to_string(RecordSize).c_str()));
  }
  auto block = static_cast<PBlockHeader>(Marshal::AllocHGlobal(static_cast<size_t>(size)));
  const auto start = reinterpret_cast<uintptr_t>(block);
  try {
    // Registering may itself run out of memory. The block is then given back before the exception
    // goes on, since no caller has its address yet. The stride is stored with the block, so later
    // lookups do not depend on the current RecordSize.
    live_[start] = LiveBlock{start + static_cast<uintptr_t>(size),
                             static_cast<uintptr_t>(item_header::Size) + static_cast<uintptr_t>(RecordSize),
                             nextSerial_++};
  } catch (...) {
    Marshal::FreeHGlobal(block);
    throw;
  }
  BlockHeader::SetItemCount(block, ItemCount);
  BlockHeader::SetUsedItems(block, 0);
  BlockHeader::SetPrev(block, nullptr);
  BlockHeader::SetNext(block, nullptr);
  return block;
}

// Everything that can raise happens in NewBlock, before the list or the caller's Block is touched.
// A listed block becomes the new head, and its Prev is already null from NewBlock.
void TBlockManager::AllocBlock(PBlockHeader& Block, uint16_t ItemCount, bool StandAlone) {
  PBlockHeader block = NewBlock(ItemCount);
  if (!StandAlone) {
    BlockHeader::SetNext(block, FirstBlock);
    if (FirstBlock) BlockHeader::SetPrev(FirstBlock, block);
    FirstBlock = block;
  }
  Block = block;
}

// The replacement is allocated first, so a failure leaves the old block in place and linked. With
// a null Block there is no position to take over, and the new block stays outside the list.
void TBlockManager::ReallocBlock(PBlockHeader& Block, uint16_t ItemCount) {
  PBlockHeader block = NewBlock(ItemCount);
  PBlockHeader old = Block;
  if (old) {
    PBlockHeader prev = BlockHeader::Prev(old);
    PBlockHeader next = BlockHeader::Next(old);
    BlockHeader::SetPrev(block, prev);
    BlockHeader::SetNext(block, next);
    if (prev) BlockHeader::SetNext(prev, block);
    if (next) BlockHeader::SetPrev(next, block);
    if (FirstBlock == old) FirstBlock = block;
    Release(old);
  }
  Block = block;
}

// Only the block list is repaired here, not the free item list. That is why FreeItem takes the
// block's free items out of their list before it calls this.
void TBlockManager::FreeBlock(PBlockHeader Block, bool StandAlone) {
  if (!Block) return;
  if (!StandAlone) {
    PBlockHeader prev = BlockHeader::Prev(Block);
    PBlockHeader next = BlockHeader::Next(Block);
    if (prev) BlockHeader::SetNext(prev, next);
    if (next) BlockHeader::SetPrev(next, prev);
    if (FirstBlock == Block) FirstBlock = next;
  }
  Release(Block);
}

void TBlockManager::FreeAllBlocks() {
  PBlockHeader block = FirstBlock;
  while (block) {
    // The link lives inside the block's own memory, so it has to be read before Release.
    PBlockHeader next = BlockHeader::Next(block);
    Release(block);
    block = next;
  }
  FirstBlock = nullptr;
  // Free items live in the listed blocks just released, so the list head would otherwise point
  // into freed memory.
  FirstFree = nullptr;
  rollbacks_.clear();
}

// The common end of each block: it counts the bytes for ReturnFreedPages, drops the registry entry
// and frees the memory. The registered end address supplies both the size and the upper bound of
// the rollback keys to erase, so the entry is erased last. A block at 1000 ending at 4220 adds
// 3220 bytes and drops the keys from 1000 to 4219.
void TBlockManager::Release(PBlockHeader Block) noexcept {
  const auto start = reinterpret_cast<uintptr_t>(Block);
  if (auto it = live_.find(start); it != live_.end()) {
    freedBytes_ += static_cast<size_t>(it->second.end - start);
    // Entries of items of this block (as edited rows or as keys) go with it.
    if (!rollbacks_.empty()) rollbacks_.erase(rollbacks_.lower_bound(start), rollbacks_.lower_bound(it->second.end));
    live_.erase(it);
  }
  Marshal::FreeHGlobal(Block);
}

void TBlockManager::ReturnFreedPages(size_t Threshold) noexcept {
  // The second test keeps a Threshold of 0 from trimming the heap when nothing was freed since the
  // last call.
  if (freedBytes_ < Threshold || freedBytes_ == 0) return;
  freedBytes_ = 0;
#if defined(__GLIBC__)
  // Free chunks inside the heap (not only at its top) lose their pages.
  malloc_trim(0);
#endif
}

// Finds the block by address alone. upper_bound gives the first block starting after p, so the
// entry before it is the only one that can contain p. With a block at 1000, a 20-byte header and a
// stride of 128, items start at 1020, 1148 and so on; 1150 is refused because 130 % 128 is 2.
const std::pair<const uintptr_t, TBlockManager::LiveBlock>* TBlockManager::LiveEntryOf(uintptr_t p) const noexcept {
  if (live_.empty()) return nullptr;
  auto it = live_.upper_bound(p);
  if (it == live_.begin()) return nullptr;
  --it;
  const uintptr_t first = it->first + static_cast<uintptr_t>(block_header::Size);
  const LiveBlock& b = it->second;
  if (p < first || p >= b.end || b.stride == 0) return nullptr;
  if ((p - first) % b.stride != 0) return nullptr;
  return &*it;
}

// Serials start at 1, which leaves 0 free to mean no live block. The heap may reuse an address for
// a later block, but the serial then differs, so comparing it with a remembered one exposes a
// stale pointer.
uint64_t TBlockManager::ItemBlockSerial(const void* Item) const noexcept {
  if (!Item) return 0;
  const auto* e = LiveEntryOf(reinterpret_cast<uintptr_t>(Item));
  return e ? e->second.serial : 0;
}

PBlockHeader TBlockManager::BlockOf(const void* Item) const noexcept {
  if (!Item) return nullptr;
  const auto* e = LiveEntryOf(reinterpret_cast<uintptr_t>(Item));
  return e ? reinterpret_cast<PBlockHeader>(e->first) : nullptr;
}

// A second call for the same item replaces the entry. The item that held the earlier copy is not
// freed here.
void TBlockManager::SetRollback(PItemHeader Item, PItemHeader Value) {
  const auto key = reinterpret_cast<uintptr_t>(Item);
  if (!Value) {
    if (!rollbacks_.empty()) rollbacks_.erase(key);
    return;
  }
  rollbacks_[key] = Value;
}

// Adds at the head, so the item freed last is handed out first. The caller sets the free flag
// beforehand.
void TBlockManager::PushFree(PItemHeader Item) noexcept {
  ItemHeader::SetPrev(Item, nullptr);
  ItemHeader::SetNext(Item, FirstFree);
  if (FirstFree) ItemHeader::SetPrev(FirstFree, Item);
  FirstFree = Item;
}

// The item's own links are left stale, which is fine in FreeItem because the whole block is freed
// right after.
void TBlockManager::UnlinkFree(PItemHeader Item) noexcept {
  PItemHeader prev = ItemHeader::Prev(Item);
  PItemHeader next = ItemHeader::Next(Item);
  if (prev) ItemHeader::SetNext(prev, next);
  else if (FirstFree == Item) FirstFree = next;
  if (next) ItemHeader::SetPrev(next, prev);
}

void TBlockManager::AllocItem(PItemHeader& Item) {
  if (!FirstFree) {
    PBlockHeader block = nullptr;
    AllocBlock(block, DefaultItemCount, false);
    PItemHeader item = FirstItemOf(block);
    // Items are pushed in address order, so the last one ends up at the head: with 25 items, the
    // item at index 24 is handed out first.
    for (uint16_t i = 0; i < DefaultItemCount; ++i, item = NextItemInBlock(item)) {
      ItemHeader::SetFlag(item, ItemFlagFree);
      PushFree(item);
    }
    BlockHeader::SetUsedItems(block, 0);
    if (!FirstFree) BlockAssert("AllocItem failed");  // DefaultItemCount was 0
  }
  PItemHeader item = FirstFree;
  // The flag and the owning block are both checked before any change, so a failed check leaves the
  // free list and the use count as they were.
  if (ItemHeader::Flag(item) != ItemFlagFree) BlockAssert("AllocItem failed");
  PBlockHeader block = BlockOf(item);
  if (!block) BlockAssert("AllocItem failed");
  ItemHeader::SetFlag(item, ItemFlagUsed);
  FirstFree = ItemHeader::Next(item);
  if (FirstFree) ItemHeader::SetPrev(FirstFree, nullptr);
  ItemHeader::SetPrev(item, nullptr);
  ItemHeader::SetNext(item, nullptr);
  BlockHeader::SetUsedItems(block, static_cast<uint16_t>(BlockHeader::UsedItems(block) + 1));
  // Only the flag and the links have been set; status, order fields and record bytes keep whatever
  // they held, and the caller has to fill them.
  Item = item;
}

// Null is ignored. An item that already carries the free flag fails the assertion, which stops it
// from entering the free list twice.
void TBlockManager::FreeItem(PItemHeader Item) {
  if (!Item) return;
  if (ItemHeader::Flag(Item) != ItemFlagUsed) BlockAssert("FreeItem failed");
  PBlockHeader block = BlockOf(Item);
  if (!block) BlockAssert("FreeItem failed");
  const uint16_t used = BlockHeader::UsedItems(block);
  if (used == 1) {
    // Last live item: check every other item first, so that a failed check
    // changes nothing, then drop them from the free list with the block.
    const uint16_t count = BlockHeader::ItemCount(block);
    PItemHeader it = FirstItemOf(block);
    for (uint16_t i = 0; i < count; ++i, it = NextItemInBlock(it)) {
      if (it != Item && ItemHeader::Flag(it) != ItemFlagFree) BlockAssert("FreeItem failed");
    }
    ItemHeader::SetFlag(Item, ItemFlagFree);  // its rollback entry goes with the block
    it = FirstItemOf(block);
    for (uint16_t i = 0; i < count; ++i, it = NextItemInBlock(it)) {
      // Item itself was in use and so is not in the free list. The others must leave it now, or
      // the list would run through the freed block.
      if (it != Item) UnlinkFree(it);
    }
    FreeBlock(block, false);
    return;
  }
  // Rollback entries are keyed by address. If this one stayed, the next row given the same item
  // would appear to have a saved copy.
  SetRollback(Item, nullptr);
  ItemHeader::SetFlag(Item, ItemFlagFree);
  PushFree(Item);
  BlockHeader::SetUsedItems(block, static_cast<uint16_t>(used - 1));
}

void TBlockManager::PutRecord(PItemHeader Item, const void* Rec) noexcept {
  Buffer::BlockCopyPtr(Rec, 0, GetRecordBuf(Item), 0, RecordSize);
}

void TBlockManager::GetRecord(PItemHeader Item, void* Rec) const noexcept {
  Buffer::BlockCopyPtr(GetRecordBuf(Item), 0, Rec, 0, RecordSize);
}

// Copies the record buffer only; links, status, order and flag of Dest stay its own.
void TBlockManager::CopyRecord(PItemHeader Source, PItemHeader Dest) noexcept {
  Buffer::BlockCopyPtr(GetRecordBuf(Source), 0, GetRecordBuf(Dest), 0, RecordSize);
}

}  // namespace tavrin
