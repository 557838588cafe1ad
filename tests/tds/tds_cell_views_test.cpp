// Row cells as views into the read stream's packet blocks: values that lie
// whole in a block are read in place, values that straddle blocks or come in
// several PLP chunks are gathered, and the blocks a row points into stay
// mapped until the row is done with (past the read of the next token, and
// past a reset of the stream for the next reply). A view left on a freed
// block would read unmapped memory (a fault under any build) or another
// reply's bytes (a wrong value).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reply_fixtures.h"
#include "scripted_peer.h"
#include "tds/tds_command_context.h"
#include "tds/tds_protocol.h"
#include "tds/tds_streams.h"

namespace tavrin {
namespace {

using tdstest::Bytes;
using W = tdstest::TokenWriter;

constexpr int64_t BlockData = TTDSReadMemoryStream::BlockDataSize;

Bytes Done(uint64_t Count) { return W().u8(TDS_TOKEN_DONE).u16(0x10).u16(0xC1).u64(Count).B; }

// Byte I of the value in column Col of row Row: every cell distinct.
uint8_t ValueByte(size_t Row, int Col, size_t I) { return static_cast<uint8_t>(Row * 7 + static_cast<size_t>(Col) * 61 + I * 13 + 1); }

// One reply of fixed-layout rows: INT, varbinary(8) of 8 bytes, varbinary(3)
// of 3 bytes, varbinary(max) of 5 bytes (one chunk, or two on every third
// row). The first column's name is NamePad characters longer, which moves
// where the first block boundary falls within a row.
struct SweepReply {
  Bytes Body;
  std::vector<std::vector<Bytes>> Rows;          // expected value bytes per column
  std::vector<std::vector<int64_t>> Starts;      // stream offset of each value's first byte
  std::vector<std::vector<bool>> Straddles;      // a value's bytes in two blocks, or in two chunks

  SweepReply(size_t RowCount, size_t NamePad) {
    W w;
    w.u8(TDS_TOKEN_COLMETADATA).u16(4);
    w.u32(0).u16(1).u8(INTNTYPE).u8(4).bvar("i" + std::string(NamePad, 'x'));
    w.u32(0).u16(1).u8(BIGVARBINTYPE).u16(8).bvar("a");
    w.u32(0).u16(1).u8(BIGVARBINTYPE).u16(3).bvar("b");
    w.u32(0).u16(1).u8(BIGVARBINTYPE).u16(0xFFFF).bvar("p");
    const int sizes[4] = {4, 8, 3, 5};
    for (size_t r = 0; r < RowCount; ++r) {
      w.u8(TDS_TOKEN_ROW);
      std::vector<Bytes> row(4);
      std::vector<int64_t> starts(4);
      std::vector<bool> straddles(4);
      for (int c = 0; c < 4; ++c) {
        for (int i = 0; i < sizes[c]; ++i) row[static_cast<size_t>(c)].push_back(ValueByte(r, c, static_cast<size_t>(i)));
        const bool chunked = c == 3 && r % 3 == 0;
        if (c == 0) w.u8(4);
        if (c == 1 || c == 2) w.u16(static_cast<uint16_t>(sizes[c]));
        if (c == 3) w.u64(5).u32(chunked ? 2 : 5);
        const int64_t start = static_cast<int64_t>(w.B.size());
        const Bytes& v = row[static_cast<size_t>(c)];
        if (chunked)
          w.raw(Bytes(v.begin(), v.begin() + 2)).u32(3).raw(Bytes(v.begin() + 2, v.end()));
        else
          w.raw(v);
        const int64_t last = static_cast<int64_t>(w.B.size()) - 1;
        if (c == 3) w.u32(0);
        starts[static_cast<size_t>(c)] = start;
        straddles[static_cast<size_t>(c)] = chunked || start / BlockData != last / BlockData;
      }
      Rows.push_back(std::move(row));
      Starts.push_back(std::move(starts));
      Straddles.push_back(std::move(straddles));
    }
    w.raw(Done(RowCount));
    Body = std::move(w.B);
  }
};

// Rows of 42 bytes (46 with the extra chunk: 130 bytes for every three
// rows), the first block boundary moved across every byte of those three
// (so across each cell, its length prefixes and the next row's token),
// over small packets: every value reads intact, no value that straddles
// blocks or chunks is a view, and the cells are checked only after ReadRow
// has read on to the next token, so a row whose next token lies in the next
// block shows whether its block was kept for it.
TEST(CellViewsTest, BlockBoundaryAtEveryPositionOfARow) {
  constexpr size_t RowCount = 3200;  // past the second block boundary (the first block is never freed)
  constexpr size_t PeriodBytes = 130;
  size_t views = 0;
  size_t gathered = 0;
  for (size_t pad = 0; pad < PeriodBytes; ++pad) {
    SCOPED_TRACE(pad);
    const SweepReply reply(RowCount, pad);
    ASSERT_EQ(reply.Starts[3][0] - reply.Starts[0][0], static_cast<int64_t>(PeriodBytes));
    auto s = std::make_unique<tdstest::ReplySession<>>(tdstest::AnswerOnce(tdstest::Reply(reply.Body, 512)));
    s->Request();
    TTDS7CommandContext& c = *s->Ctx;
    c.ReadResponseStart();
    TTDSCellValues cells(4);
    for (size_t r = 0; r < RowCount; ++r) {
      ASSERT_TRUE(c.ReadRow(cells, false)) << r;
      for (size_t col = 0; col < 4; ++col) {
        ASSERT_FALSE(cells[col].IsNull);
        ASSERT_EQ(cells[col].CopyBytes(), reply.Rows[r][col]) << "row " << r << " column " << col;
        if (cells[col].IsView()) {
          ++views;
          EXPECT_FALSE(reply.Straddles[r][col]) << "row " << r << " column " << col << " at " << reply.Starts[r][col];
        } else {
          ++gathered;
        }
      }
    }
    EXPECT_FALSE(c.ReadRow(cells, false));
    EXPECT_EQ(c.RowsAffected, static_cast<int64_t>(RowCount));
  }
  EXPECT_GT(views, gathered);  // most values lie whole in a block
  EXPECT_GT(gathered, 0u);
}

// A peer that answers each request with the reply the test set last.
struct TwoReplies : tdstest::MessageLog, tdstest::ReplySession<> {
  TwoReplies() : tdstest::ReplySession<>(Script(true)) {}
};

Bytes OneRowReply(uint8_t Fill) {
  W w;
  w.u8(TDS_TOKEN_COLMETADATA).u16(1).u32(0).u16(1).u8(BIGVARBINTYPE).u16(16).bvar("v");
  w.u8(TDS_TOKEN_ROW).u16(16).raw(Bytes(16, Fill));
  w.raw(Done(1));
  return w.B;
}

// The row still held when the stream is reset for the next reply keeps its
// bytes: the next reply goes into a fresh first block, not under the view.
// A released row's blocks are reused as before.
TEST(CellViewsTest, HeldRowKeepsItsBytesAcrossTheNextReply) {
  TwoReplies s;
  TTDS7CommandContext& c = *s.Ctx;
  s.SetAnswer([](const tdstest::Message&) { return OneRowReply(0xAA); });
  s.Request();
  c.ReadResponseStart();
  TTDSCellValues first(1);
  ASSERT_TRUE(c.ReadRow(first, false));
  ASSERT_TRUE(first[0].IsView());
  EXPECT_FALSE(c.ReadRow(first, false));
  c.ResetReadState();

  s.SetAnswer([](const tdstest::Message&) { return OneRowReply(0x55); });
  s.Request();
  c.ReadResponseStart();
  EXPECT_EQ(first[0].CopyBytes(), Bytes(16, 0xAA));
  TTDSCellValues second(1);
  ASSERT_TRUE(c.ReadRow(second, false));
  EXPECT_EQ(second[0].CopyBytes(), Bytes(16, 0x55));
  c.ReleaseRow();
  EXPECT_FALSE(c.ReadRow(second, false));
  c.ResetReadState();

  // A copy owns its bytes, whatever the stream does next.
  s.SetAnswer([](const tdstest::Message&) { return OneRowReply(0x33); });
  const TTDSCellValue kept = second[0];
  EXPECT_FALSE(kept.IsView());
  s.Request();
  c.ReadResponseStart();
  ASSERT_TRUE(c.ReadRow(second, false));
  EXPECT_EQ(second[0].CopyBytes(), Bytes(16, 0x33));
  EXPECT_EQ(kept.CopyBytes(), Bytes(16, 0x55));
}

// Two rows of INT, varbinary(8), varbinary(max), varbinary(8): the first
// with a large value that puts the second row past the first block, the
// second with a value of LargeBytes in PLP chunks of Chunk bytes.
struct LargeValueReply {
  static constexpr size_t FirstLarge = 70000;
  static constexpr size_t LargeBytes = 1u << 20;
  Bytes Body;
  std::vector<std::vector<Bytes>> Rows;

  explicit LargeValueReply(size_t Chunk) {
    W w;
    w.u8(TDS_TOKEN_COLMETADATA).u16(4);
    w.u32(0).u16(1).u8(INTNTYPE).u8(4).bvar("i");
    w.u32(0).u16(1).u8(BIGVARBINTYPE).u16(8).bvar("a");
    w.u32(0).u16(1).u8(BIGVARBINTYPE).u16(0xFFFF).bvar("p");
    w.u32(0).u16(1).u8(BIGVARBINTYPE).u16(8).bvar("b");
    for (size_t r = 0; r < 2; ++r) {
      const size_t sizes[4] = {4, 8, r == 0 ? FirstLarge : LargeBytes, 8};
      std::vector<Bytes> row(4);
      for (size_t c = 0; c < 4; ++c)
        for (size_t i = 0; i < sizes[c]; ++i) row[c].push_back(ValueByte(r, static_cast<int>(c), i));
      w.u8(TDS_TOKEN_ROW).u8(4).raw(row[0]).u16(8).raw(row[1]).u64(row[2].size());
      for (size_t at = 0; at < row[2].size(); at += Chunk) {
        const size_t n = std::min(Chunk, row[2].size() - at);
        w.u32(static_cast<uint32_t>(n)).raw(Bytes(row[2].begin() + static_cast<std::ptrdiff_t>(at),
                                                 row[2].begin() + static_cast<std::ptrdiff_t>(at + n)));
      }
      w.u32(0).u16(8).raw(row[3]);
      Rows.push_back(std::move(row));
    }
    w.raw(Done(2));
    Body = std::move(w.B);
  }
};

void ExpectCells(const TTDSCellValues& Cells, const std::vector<Bytes>& Row) {
  for (size_t col = 0; col < Row.size(); ++col) EXPECT_EQ(Cells[col].CopyBytes(), Row[col]) << "column " << col;
}

// A large value gathered into its cell does not keep the blocks it came in:
// they go as the cursor leaves them, while the row is still held, and only
// the blocks its small cells are views into stay (through the read of the
// next token and a reset for the next reply) until the row is released.
// The reply comes in 4 KiB packets and nothing is read ahead, so the live
// blocks are those the cursor has passed and kept, plus the one under it.
TEST(CellViewsTest, LargeValueBlocksGoBeforeTheRowIsReleased) {
  for (const size_t chunk : {size_t{8000}, LargeValueReply::LargeBytes}) {
    SCOPED_TRACE(chunk);
    const LargeValueReply reply(chunk);
    TwoReplies s;
    TTDS7CommandContext& c = *s.Ctx;
    c.NoReadAhead = true;
    s.SetAnswer([&](const tdstest::Message&) { return reply.Body; });
    s.Request();
    c.ReadResponseStart();
    TTDSReadMemoryStream& in = c.GetReadStream();
    TTDSCellValues cells(4);
    ASSERT_TRUE(c.ReadRow(cells, false));
    ExpectCells(cells, reply.Rows[0]);
    ASSERT_TRUE(c.ReadRow(cells, false));
    for (const size_t col : {size_t{0}, size_t{1}, size_t{3}}) ASSERT_TRUE(cells[col].IsView()) << col;
    ASSERT_FALSE(cells[2].IsView());
    // The second row took the cursor across some sixteen blocks; kept are at
    // most block 0, the blocks of the leading cells and of the first chunk,
    // and the one under the cursor (the trailing cell's).
    const int32_t passed = in.GetBlockCount();
    EXPECT_GE(passed, static_cast<int32_t>(LargeValueReply::LargeBytes / BlockData) + 2);
    EXPECT_LE(in.GetLiveBlockCount(), 4) << "of " << passed;
    ExpectCells(cells, reply.Rows[1]);
    EXPECT_FALSE(c.ReadRow(cells, false));

    // Still held across the next reply, the trailing cell's block included.
    c.ResetReadState();
    s.SetAnswer([](const tdstest::Message&) { return OneRowReply(0x5A); });
    s.Request();
    c.ReadResponseStart();
    ExpectCells(cells, reply.Rows[1]);
    c.ReleaseRow();
    EXPECT_EQ(in.GetLiveBlockCount(), 1);
    TTDSCellValues next(1);
    ASSERT_TRUE(c.ReadRow(next, false));
    EXPECT_EQ(next[0].CopyBytes(), Bytes(16, 0x5A));
  }
}

}  // namespace
}  // namespace tavrin
