// Record blocks: the packed header layouts, item life cycle, freeing of
// empty blocks and the size limit of a block.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "base/rtl_exception.h"
#include "memdata/block_manager.h"

namespace tavrin {
namespace {

int CountBlocks(const TBlockManager& bm) {
  int n = 0;
  for (PBlockHeader b = bm.FirstBlock; b; b = BlockHeader::Next(b)) ++n;
  return n;
}

int CountFree(const TBlockManager& bm) {
  int n = 0;
  for (PItemHeader i = bm.FirstFree; i; i = ItemHeader::Next(i)) ++n;
  return n;
}

TEST(BlockManagerTest, HeadersArePackedAtFixedOffsets) {
  EXPECT_EQ(block_header::Size, 20);
  EXPECT_EQ(item_header::Size, 28);
  uint8_t raw[64] = {};
  auto item = reinterpret_cast<PItemHeader>(raw);
  ItemHeader::SetStatus(item, isDeleted);
  ItemHeader::SetUpdateResult(item, urSuspended);
  ItemHeader::SetOrder(item, 0x01020304);
  ItemHeader::SetOrigOrder(item, -2);
  ItemHeader::SetFlag(item, ItemFlagUsed);
  ItemHeader::SetFilterResult(item, fsOmitted);
  EXPECT_EQ(raw[16], 3);
  EXPECT_EQ(raw[17], 6);
  const uint8_t order[] = {0x04, 0x03, 0x02, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0xEE, 0x02};
  EXPECT_EQ(std::memcmp(raw + 18, order, sizeof order), 0);
}

TEST(BlockManagerTest, ItemsComeFromBlocksOf25AndEmptyBlocksGoBack) {
  TBlockManager bm;
  bm.RecordSize = 10;
  std::vector<PItemHeader> items(25);
  for (auto& it : items) bm.AllocItem(it);
  ASSERT_EQ(CountBlocks(bm), 1);
  EXPECT_EQ(bm.FirstFree, nullptr);
  PBlockHeader block = bm.FirstBlock;
  EXPECT_EQ(BlockHeader::ItemCount(block), 25);
  EXPECT_EQ(BlockHeader::UsedItems(block), 25);
  std::set<PItemHeader> distinct(items.begin(), items.end());
  EXPECT_EQ(distinct.size(), 25u);
  for (PItemHeader it : items) {
    EXPECT_EQ(bm.BlockOf(it), block);
    EXPECT_EQ(ItemHeader::Flag(it), ItemFlagUsed);
    std::memset(TBlockManager::GetRecordBuf(it), 0x77, 10);  // the record buffer is usable
  }

  // The 26th item opens a second block.
  PItemHeader extra = nullptr;
  bm.AllocItem(extra);
  EXPECT_EQ(CountBlocks(bm), 2);
  bm.FreeItem(extra);
  EXPECT_EQ(CountBlocks(bm), 1);  // its block had no other live item

  for (int i = 0; i < 24; ++i) bm.FreeItem(items[i]);
  EXPECT_EQ(CountBlocks(bm), 1);  // one live item keeps the block
  EXPECT_EQ(CountFree(bm), 24);
  EXPECT_EQ(BlockHeader::UsedItems(block), 1);
  bm.FreeItem(items[24]);
  EXPECT_EQ(CountBlocks(bm), 0);
  EXPECT_EQ(bm.FirstFree, nullptr);
}

// The saved copy of an edited row lives beside the items: it is found
// again for its item only, and goes when the item, its block or every
// block is freed, so a later item at the same address starts without one.
TEST(BlockManagerTest, RollbackEntriesLiveAsLongAsTheirItem) {
  TBlockManager bm;
  bm.RecordSize = 8;
  std::vector<PItemHeader> items(30);
  for (auto& it : items) bm.AllocItem(it);
  EXPECT_EQ(bm.BlockOf(items[0]), bm.BlockOf(items[24]));
  EXPECT_NE(bm.BlockOf(items[0]), bm.BlockOf(items[25]));
  EXPECT_EQ(bm.BlockOf(static_cast<uint8_t*>(static_cast<void*>(items[3])) + 1), nullptr);  // not an item start
  for (PItemHeader it : items) EXPECT_EQ(bm.Rollback(it), nullptr);

  bm.SetRollback(items[1], items[20]);
  bm.SetRollback(items[2], items[21]);
  bm.SetRollback(items[26], items[27]);
  EXPECT_EQ(bm.Rollback(items[1]), items[20]);
  EXPECT_EQ(bm.Rollback(items[2]), items[21]);
  EXPECT_EQ(bm.Rollback(items[20]), nullptr);
  bm.SetRollback(items[1], nullptr);
  EXPECT_EQ(bm.Rollback(items[1]), nullptr);
  EXPECT_EQ(bm.Rollback(items[2]), items[21]);

  // A freed item loses its entry; the address handed out again has none.
  bm.FreeItem(items[2]);
  EXPECT_EQ(bm.Rollback(items[2]), nullptr);
  PItemHeader again = nullptr;
  bm.AllocItem(again);
  EXPECT_EQ(again, items[2]);
  EXPECT_EQ(bm.Rollback(again), nullptr);

  // Freeing the second block (its last items) drops the entries of its items.
  for (int i = 25; i < 30; ++i) bm.FreeItem(items[i]);
  EXPECT_EQ(CountBlocks(bm), 1);
  bm.SetRollback(items[5], items[6]);
  bm.FreeAllBlocks();
  EXPECT_EQ(bm.Rollback(items[5]), nullptr);
  EXPECT_EQ(bm.Rollback(items[26]), nullptr);
}

TEST(BlockManagerTest, FreeingAnItemTwiceIsCaught) {
  TBlockManager bm;
  bm.RecordSize = 4;
  PItemHeader a = nullptr, b = nullptr;
  bm.AllocItem(a);
  bm.AllocItem(b);
  bm.FreeItem(a);
  EXPECT_THROW(bm.FreeItem(a), EAssertionFailed);
  EXPECT_EQ(CountFree(bm), 24);  // the failed call changed nothing
  bm.FreeItem(b);
  EXPECT_EQ(CountBlocks(bm), 0);
}

TEST(BlockManagerTest, RecordsAreCopiedWhole) {
  TBlockManager bm;
  bm.RecordSize = 6;
  PItemHeader a = nullptr, b = nullptr;
  bm.AllocItem(a);
  bm.AllocItem(b);
  const uint8_t rec[6] = {1, 2, 3, 4, 5, 6};
  bm.PutRecord(a, rec);
  bm.CopyRecord(a, b);
  uint8_t out[6] = {};
  bm.GetRecord(b, out);
  EXPECT_EQ(std::memcmp(out, rec, 6), 0);
}

TEST(BlockManagerTest, StandAloneAndReallocatedBlocks) {
  TBlockManager bm;
  bm.RecordSize = 8;
  PBlockHeader listed = nullptr, alone = nullptr;
  bm.AllocBlock(listed, 3);
  bm.AllocBlock(alone, 5, true);
  EXPECT_EQ(CountBlocks(bm), 1);
  EXPECT_EQ(BlockHeader::Prev(alone), nullptr);
  EXPECT_EQ(BlockHeader::Next(alone), nullptr);
  EXPECT_EQ(BlockHeader::ItemCount(alone), 5);

  PBlockHeader second = nullptr;
  bm.AllocBlock(second, 2);  // new head
  EXPECT_EQ(bm.FirstBlock, second);
  PBlockHeader old = listed;
  bm.ReallocBlock(listed, 7);
  EXPECT_NE(listed, old);
  EXPECT_EQ(BlockHeader::ItemCount(listed), 7);
  EXPECT_EQ(BlockHeader::UsedItems(listed), 0);
  EXPECT_EQ(BlockHeader::Next(second), listed);
  EXPECT_EQ(BlockHeader::Prev(listed), second);
  EXPECT_EQ(CountBlocks(bm), 2);

  bm.FreeBlock(second);
  EXPECT_EQ(bm.FirstBlock, listed);
  EXPECT_EQ(BlockHeader::Prev(listed), nullptr);
  bm.FreeBlock(alone, true);
  EXPECT_EQ(CountBlocks(bm), 1);
}

// The size of a block is computed in 64 bits whatever the item count, so a
// large record size fails cleanly instead of wrapping to a short block.
TEST(BlockManagerTest, BlockBeyondTwoGigabytesIsRefused) {
  struct Case {
    uint16_t items;
    int32_t recordSize;
    const char* message;
  };
  const Case cases[] = {
      {200, 20000000, "Memory can't be allocated for 200 rows, size of 20000000 each"},
      {201, 20000000, "Memory can't be allocated for 201 rows, size of 20000000 each"},
      {25, 0x7FFFFFF0, "Memory can't be allocated for 25 rows, size of 2147483632 each"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    TBlockManager bm;
    bm.RecordSize = c.recordSize;
    PBlockHeader block = nullptr;
    try {
      bm.AllocBlock(block, c.items);
      FAIL() << "oversized block allocated";
    } catch (const EAssertionFailed&) {
      FAIL() << "wrong class";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(bm.FirstBlock, nullptr);
    bm.DefaultItemCount = c.items;
    PItemHeader item = nullptr;
    EXPECT_THROW(bm.AllocItem(item), Exception);
    EXPECT_EQ(item, nullptr);
    EXPECT_EQ(bm.FirstFree, nullptr);
  }
  // Just inside the limit the size is still accepted.
  TBlockManager bm;
  bm.RecordSize = (0x7FFFFFFF - block_header::Size) / 200 - item_header::Size;
  EXPECT_GT(bm.BlockSize(200), 0);
  EXPECT_EQ(bm.BlockSize(201), -1);
}

}  // namespace
}  // namespace tavrin
