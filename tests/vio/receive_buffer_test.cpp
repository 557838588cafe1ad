// The block-chained receive queue: block accounting, waits and their
// statuses, inspection without consuming, and a large producer/consumer run.
#include "vio/receive_buffer.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/rtl_streams.h"

namespace tavrin {
namespace {

// The low byte of i * 131 steps through all 256 values, and the shifted term moves it on by one
// every 512 bytes. Bytes 65536 apart therefore differ by 128, so a swapped or repeated block of
// that size shows up in a plain comparison.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed = 0) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((i + seed) * 131 + ((i + seed) >> 9));
  return v;
}

TEST(TReceiveBuffer, BlocksAreAddedAndFreedAsBytesComeAndGo) {
  TReceiveBuffer rb(65536);
  const auto data = Pattern(100000);
  // 100000 bytes fill one block of 65536 and put 34464 in a second.
  rb.Write(data.data(), 0, static_cast<int32_t>(data.size()));
  EXPECT_EQ(rb.GetBlockCount(), 2);
  EXPECT_EQ(rb.GetDataLength(), 100000);

  std::vector<uint8_t> out(100000);
  // Crosses the block boundary: 65536 bytes from the first block and 4464 from the second, which
  // leaves 30000.
  ASSERT_EQ(rb.Read(out.data(), 0, 70000), 70000);
  EXPECT_EQ(rb.GetBlockCount(), 1) << "the consumed first block is freed";
  EXPECT_EQ(rb.GetDataLength(), 30000);
  // The request is larger than the 30000 bytes of room left in out; it fits because the count is
  // cut to what is buffered.
  ASSERT_EQ(rb.Read(out.data(), 70000, 50000), 30000) << "a read takes what there is";
  EXPECT_EQ(out, data);
  EXPECT_EQ(rb.Read(out.data(), 0, 10), 0);
}

TEST(TReceiveBuffer, FullyReadSingleBlockIsReused) {
  TReceiveBuffer rb(64);
  const auto data = Pattern(64);
  rb.Write(data.data(), 0, 64);
  std::vector<uint8_t> out(64);
  ASSERT_EQ(rb.Read(out.data(), 0, 64), 64);
  EXPECT_EQ(out, data);
  EXPECT_EQ(rb.GetDataLength(), 0);
  // The block was filled and read to its end, so without the restart these 10 bytes would need a
  // second block.
  rb.Write(data.data(), 0, 10);
  EXPECT_EQ(rb.GetBlockCount(), 1) << "writing restarts at the start of the same block";
  EXPECT_EQ(rb.GetDataLength(), 10);
  ASSERT_EQ(rb.Read(out.data(), 0, 64), 10);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 10, data.begin()));
}

TEST(TReceiveBuffer, NullBufferDiscardsAndStreamTakesEverything) {
  TReceiveBuffer rb(16);
  const auto data = Pattern(48);  // 3 blocks
  rb.Write(data.data(), 0, 48);
  rb.Write(data.data(), 0, 0);  // nothing for a count below 1
  EXPECT_EQ(rb.GetBlockCount(), 3);
  EXPECT_EQ(rb.Read(nullptr, 0, 10), 10);
  EXPECT_EQ(rb.GetDataLength(), 38);
  TMemoryStream stream;
  // Gathers the rest across blocks: 6 bytes left in the first, then 16 and 16.
  EXPECT_EQ(rb.ReadToStream(stream), 38);
  EXPECT_EQ(rb.GetDataLength(), 0);
  ASSERT_EQ(stream.Size(), 38);
  EXPECT_TRUE(std::equal(data.begin() + 10, data.end(), stream.Memory()));
  EXPECT_EQ(rb.ReadToStream(stream), 0);
}

TEST(TReceiveBuffer, PeekAndIndexOfDoNotConsume) {
  TReceiveBuffer rb(16);
  std::vector<uint8_t> data(40, 0);
  data[21] = 7;  // offset 5 of the second block
  data[39] = 9;
  rb.Write(data.data(), 0, 40);
  ASSERT_EQ(rb.Read(nullptr, 0, 3), 3);  // ReadPos 3
  // Offsets count from the read position, not from the start of a block, so the byte written at 21
  // is found at 18.
  EXPECT_EQ(rb.IndexOf(7, 0), 16 + 5 - 3);
  // The start offset is itself searched: 18 still finds the byte, 19 is already past it.
  EXPECT_EQ(rb.IndexOf(7, 18), 18);
  EXPECT_EQ(rb.IndexOf(7, 19), -1);
  EXPECT_EQ(rb.IndexOf(9, 0), 36);
  EXPECT_EQ(rb.IndexOf(5, 0), -1);
  // A start beyond the data is simply not found, whereas PeekByte raises for such an offset.
  EXPECT_EQ(rb.IndexOf(0, 1000), -1);
  EXPECT_EQ(rb.PeekByte(18), 7);
  EXPECT_EQ(rb.PeekByte(36), 9);
  EXPECT_EQ(rb.GetDataLength(), 37);
  // With 37 bytes buffered the last valid offset is 36, so 37 is the first one refused.
  for (int64_t bad : {int64_t{37}, int64_t{1000}, int64_t{-1}}) {
    try {
      rb.PeekByte(bad);
      ADD_FAILURE() << "no exception at " << bad;
    } catch (const EKqError& e) {
      EXPECT_EQ(e.ErrorCode, seNotEnoughData);
    }
  }
}

TEST(TReceiveBuffer, WaitStatuses) {
  TReceiveBuffer rb(16);
  const auto data = Pattern(5);
  rb.Write(data.data(), 0, 5);
  TKqErrorCode status = seSuccess;
  // A zero time-out reports at once. The status starts as seSuccess, so the next check proves that
  // the call sets it.
  EXPECT_FALSE(rb.WaitForData(10, 0, status));
  EXPECT_EQ(status, seConnectionTimeout);
  EXPECT_TRUE(rb.WaitForData(5, 0, status));
  EXPECT_EQ(status, seSuccess);
  EXPECT_FALSE(rb.WaitForData(10, 30, status)) << "a short wait runs out";
  EXPECT_EQ(status, seConnectionTimeout);
}

TEST(TReceiveBuffer, WaitEndsWhenTheTenthByteArrives) {
  // Blocks of 4 spread the ten bytes over three blocks, so the wait has to count the total, not
  // one block.
  TReceiveBuffer rb(4);
  const auto data = Pattern(10);
  rb.Write(data.data(), 0, 9);
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    rb.Write(data.data(), 9, 1);
  });
  TKqErrorCode status = seSocketClosed;
  EXPECT_TRUE(rb.WaitForData(10, 20000, status));
  EXPECT_EQ(status, seSuccess);
  writer.join();
}

TEST(TReceiveBuffer, SetClosedWakesAWaiterAndKeepsBufferedBytes) {
  // Closing must end both an unlimited wait (-1) and one that still has most of its time left.
  for (int32_t timeout : {-1, 20000}) {
    TReceiveBuffer rb(16);
    const auto data = Pattern(5);
    rb.Write(data.data(), 0, 5);
    std::atomic<bool> waiting{false};
    TKqErrorCode status = seSuccess;
    bool result = true;
    std::thread reader([&] {
      waiting = true;
      result = rb.WaitForData(10, timeout, status);
    });
    while (!waiting) std::this_thread::yield();
    // The flag is set just before the call, so this pause gives the reader time to be really
    // waiting when the close comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rb.SetClosed();
    reader.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(status, seSocketClosed);
    EXPECT_TRUE(rb.GetClosed());
    std::vector<uint8_t> out(10);
    ASSERT_EQ(rb.Read(out.data(), 0, 10), 5);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin()));
    // Enough bytes still succeed after the close.
    rb.Write(data.data(), 0, 5);
    // The byte count decides before the closed state does, so a reader can drain what is left.
    EXPECT_TRUE(rb.WaitForData(5, -1, status));
    EXPECT_EQ(status, seSuccess);
  }
}

class TDataProbe : public TObject {
 public:
  void Received(TObject* sender) {
    ++calls;
    // Overwritten on each call, so it tells about the latest sender only.
    ok = sender == rb;
  }
  TReceiveBuffer* rb = nullptr;
  int calls = 0;
  bool ok = false;
};

TEST(TReceiveBuffer, DataCallbackRunsAfterEachWriteUntilRemoved) {
  TReceiveBuffer rb(16);
  TDataProbe probe;
  probe.rb = &rb;
  rb.SetOnDataReceived(TNotifyEvent::Bind<&TDataProbe::Received>(&probe));
  const auto data = Pattern(40);
  rb.Write(data.data(), 0, 40);  // one call for a write over three blocks
  rb.Write(data.data(), 0, 1);
  EXPECT_EQ(probe.calls, 2);
  EXPECT_TRUE(probe.ok);
  rb.SetOnDataReceived(nullptr);
  rb.Write(data.data(), 0, 1);
  EXPECT_EQ(probe.calls, 2);
}

TEST(TReceiveBuffer, FiftyMegabytesFromWriterToReaderArriveIntact) {
  constexpr size_t kTotal = 50u * 1024 * 1024;
  TReceiveBuffer rb(65536);
  std::thread writer([&] {
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int32_t> size(1, 100000);
    std::vector<uint8_t> chunk(100000);
    size_t sent = 0;
    while (sent < kTotal) {
      // The last chunk is cut so that the total is exactly kTotal.
      const int32_t n = static_cast<int32_t>(std::min<size_t>(size(rng), kTotal - sent));
      // Each byte depends only on its absolute position, so the reader can recompute it however
      // the stream is cut up.
      for (int32_t i = 0; i < n; ++i) chunk[i] = static_cast<uint8_t>((sent + i) * 2654435761u >> 13);
      rb.Write(chunk.data(), 0, n);
      sent += static_cast<size_t>(n);
    }
    // Comes after the last write; without it the reader's unlimited wait would never end.
    rb.SetClosed();
  });
  std::mt19937 rng(54321);
  std::uniform_int_distribution<int32_t> size(1, 150000);
  std::vector<uint8_t> buf(150000);
  size_t got = 0;
  size_t mismatches = 0;
  for (;;) {
    const int32_t want = size(rng);
    TKqErrorCode status;
    rb.WaitForData(1, -1, status);
    const int32_t n = rb.Read(buf.data(), 0, want);
    // Leaves only when closed and drained. While bytes remain the wait reports seSuccess even
    // after the close, so the tail is still read.
    if (n == 0 && status == seSocketClosed && rb.GetDataLength() == 0) break;
    for (int32_t i = 0; i < n; ++i)
      if (buf[i] != static_cast<uint8_t>((got + i) * 2654435761u >> 13)) ++mismatches;
    got += static_cast<size_t>(n);
  }
  writer.join();
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(mismatches, 0u);
  // 800 blocks' worth of data has passed through, yet only one block is left once all is read.
  EXPECT_EQ(rb.GetBlockCount(), 1);
}

TEST(TReceiveBuffer, RefusesANonPositiveBlockSize) {
  EXPECT_THROW(TReceiveBuffer(0), EKqError);
}

}  // namespace
}  // namespace tavrin
