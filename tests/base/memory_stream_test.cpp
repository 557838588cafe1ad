// MemoryStream: reads and seeks bounded by the logical size, growth, writes
// after Close, ToArray by position, and argument checks.
#include "base/memory_stream.h"

#include <gtest/gtest.h>

#include <numeric>

#include "base/clr_exceptions.h"

namespace tavrin {
namespace {

// Capacity 16 holding 0..15, Size 10: bytes 10..15 lie past the logical end.
MemoryStream SpareCapacityStream() {
  MemoryStream ms(16);
  TBytes data(16);
  std::iota(data.begin(), data.end(), uint8_t{0});
  ms.Write(data, 0, 16);
  ms.SetSize(10);
  ms.SetPosition(0);
  return ms;
}

TEST(KqMemoryStreamTest, ReadStopsAtSize) {
  MemoryStream ms = SpareCapacityStream();
  ASSERT_EQ(16, ms.Capacity());
  TBytes out(16, 0xEE);
  EXPECT_EQ(10, ms.Read(out, 0, 16));
  EXPECT_EQ(10, ms.GetPosition());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(i, out[i]);
  EXPECT_EQ(0xEE, out[10]);  // nothing past Size
  EXPECT_EQ(0, ms.Read(out, 0, 16));
  EXPECT_EQ(-1, ms.ReadByte());
  EXPECT_EQ(10, ms.GetPosition());

  ms.SetPosition(8);
  EXPECT_EQ(8, ms.ReadByte());
  EXPECT_EQ(9, ms.ReadByte());
  EXPECT_EQ(-1, ms.ReadByte());

  ms.SetPosition(7);
  uint8_t raw[8] = {};
  EXPECT_EQ(3, ms.Read(raw, 2, 8 - 2));
  EXPECT_EQ(7, raw[2]);
  EXPECT_EQ(9, raw[4]);
}

TEST(KqMemoryStreamTest, SeekIsBoundedBySize) {
  MemoryStream ms = SpareCapacityStream();
  const struct {
    int64_t offset;
    int32_t origin;
    int32_t expected;
  } cases[] = {
      {5, 2, 5},    // back from Size, not from the capacity
      {-3, 0, 0},   // clamped at 0
      {4, 0, 4},
      {3, 1, 7},
      {100, 1, 10},  // clamped at Size
      {0, 2, 10},
      {-5, 2, 10},
      {12, 0, 10},
      {1, 7, 10},   // unknown origin keeps the position
      {INT64_MIN, 1, 0},
      {INT64_MAX, 0, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, ms.Seek(c.offset, c.origin)) << c.offset << "," << c.origin;
}

TEST(KqMemoryStreamTest, WriteGrowsAndTracksSize) {
  MemoryStream ms(4);
  TBytes abc = {'a', 'b', 'c'};
  ms.Write(abc, 0, 3);
  EXPECT_EQ(3, ms.GetSize());
  EXPECT_EQ(4, ms.Capacity());
  ms.Write(abc, 1, 2);  // 5 > 4: grows to max(4 + 2, 5)
  EXPECT_EQ(6, ms.Capacity());
  EXPECT_EQ(5, ms.GetSize());
  ms.WriteByte('!');
  ms.WriteByte('?');  // 7 > 6: grows to max(9, 7)
  EXPECT_EQ(9, ms.Capacity());
  EXPECT_EQ((TBytes{'a', 'b', 'c', 'b', 'c', '!', '?'}), ms.ToArray());

  ms.SetPosition(2);
  ms.Write(abc, 0, 1);  // overwrite inside: Size stays
  EXPECT_EQ(7, ms.GetSize());
  EXPECT_EQ((TBytes{'a', 'b', 'a'}), ms.ToArray());  // by Position, not Size

  ms.Write(abc, 0, 0);
  ms.Write(abc, 0, -1);
  EXPECT_EQ(3, ms.GetPosition());

  ms.SetPosition(20);  // past Size: Size follows
  EXPECT_EQ(20, ms.GetSize());
  EXPECT_GE(ms.Capacity(), 20);
  EXPECT_EQ(&ms.GetBuffer(), &ms.GetBuffer());  // the buffer itself
}

TEST(KqMemoryStreamTest, WriteAfterCloseAndFromOwnBuffer) {
  MemoryStream ms(0);
  TBytes data(10, 7);
  ms.Write(data, 0, 10);
  ms.Close();
  EXPECT_EQ(0, ms.Capacity());
  EXPECT_EQ(10, ms.GetSize());
  EXPECT_EQ(10, ms.GetPosition());
  TBytes out(4);
  ms.SetPosition(0);
  EXPECT_EQ(0, ms.Read(out, 0, 4));  // nothing left to read
  ms.Write(data, 0, 4);               // within Size, but the buffer is gone
  EXPECT_GE(ms.Capacity(), 4);
  EXPECT_EQ((TBytes{7, 7, 7, 7}), ms.ToArray());

  // A source inside the stream's own buffer, with a write that grows it.
  MemoryStream self(4);
  TBytes four = {1, 2, 3, 4};
  self.Write(four, 0, 4);
  self.Write(self.GetBuffer().data(), 0, 4);
  EXPECT_EQ((TBytes{1, 2, 3, 4, 1, 2, 3, 4}), self.ToArray());
}

TEST(KqMemoryStreamTest, BadArgumentsRaise) {
  MemoryStream ms(4);
  TBytes small(3);
  EXPECT_THROW(MemoryStream(-1), ArgumentException);
  EXPECT_THROW(ms.Write(small, 2, 2), ArgumentException);
  EXPECT_THROW(ms.Write(small, -1, 1), ArgumentException);
  EXPECT_THROW(ms.SetSize(-1), ArgumentException);
  ms.Write(small, 0, 3);
  ms.SetPosition(0);
  EXPECT_THROW(ms.Read(small, 1, 3), ArgumentException);
  EXPECT_EQ(0, ms.GetPosition());
  EXPECT_THROW(ms.Write(static_cast<const void*>(nullptr), 0, 1), ArgumentException);
}

TEST(KqMemoryStreamTest, NegativePositionReadsAndWritesNothing) {
  MemoryStream ms(4);
  ms.SetPosition(-2);
  TBytes b = {1};
  ms.Write(b, 0, 1);
  EXPECT_EQ(0, ms.GetSize());
  EXPECT_EQ(0, ms.Read(b, 0, 1));
  EXPECT_EQ(-1, ms.ReadByte());
  EXPECT_TRUE(ms.ToArray().empty());
}

}  // namespace
}  // namespace tavrin
