// The block-chained receive queue. Lock order: BlockLock alone or
// CallbackLock alone; the writer releases BlockLock before it takes
// CallbackLock to run the data callback.
#include "vio/receive_buffer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace tavrin {

// Starts with one block, and AdvanceBlockLocked never frees the last, so ReadBlock and WriteBlock
// always point to a real block. The size check also keeps zero out of the divisions in PeekByte
// and IndexOf.
TReceiveBuffer::TReceiveBuffer(int32_t ABlockSize) : BlockSize(ABlockSize) {
  if (ABlockSize < 1) throw EKqError(seInvalidInputArgs);
  Blocks.push_back(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(BlockSize)));
  ReadBlock = WriteBlock = Blocks.back().get();
}

TReceiveBuffer::~TReceiveBuffer() = default;

int64_t TReceiveBuffer::DataLengthLocked() const noexcept {
  if (Blocks.empty()) return 0;
  // Blocks before the last count as full, less what was read from the first: with BlockSize 10,
  // three blocks, WritePos 4 and ReadPos 7 this is 20 + 4 - 7 = 17.
  return static_cast<int64_t>(Blocks.size() - 1) * BlockSize + WritePos - ReadPos;
}

int64_t TReceiveBuffer::GetDataLength() {
  std::lock_guard<TCriticalSection> guard(BlockLock);
  return DataLengthLocked();
}

int32_t TReceiveBuffer::GetBlockCount() {
  std::lock_guard<TCriticalSection> guard(BlockLock);
  return static_cast<int32_t>(Blocks.size());
}

// Positions change under BlockLock but bytes are copied outside it, which allows for one writer
// and one reader at a time. With BlockSize 10 and WritePos 8, five bytes go as 2 into this block
// and 3 into a new one.
void TReceiveBuffer::Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (Count < 1) return;
  const uint8_t* src = Buffer + Offset;
  while (Count > 0) {
    uint8_t* dst;
    int32_t room;
    {
      std::lock_guard<TCriticalSection> guard(BlockLock);
      if (WritePos == BlockSize) {
        Blocks.push_back(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(BlockSize)));
        WriteBlock = Blocks.back().get();
        WritePos = 0;
      }
      dst = WriteBlock + WritePos;
      room = BlockSize - WritePos;
    }
    // The reader never reads at or beyond WritePos: copy outside the lock.
    const int32_t n = std::min(Count, room);
    std::memcpy(dst, src, static_cast<size_t>(n));
    {
      std::lock_guard<TCriticalSection> guard(BlockLock);
      // Only now may the reader see these bytes; moving WritePos before the copy would expose
      // unwritten memory.
      WritePos += n;
      DataEvent.SetEvent();
    }
    src += n;
    Count -= n;
  }
  // The handler runs once per non-empty Write, on the writer's thread, after all bytes are queued.
  // Holding CallbackLock makes another thread's SetOnDataReceived wait until a running handler
  // returns.
  std::lock_guard<TCriticalSection> guard(CallbackLock);
  if (OnDataReceived) OnDataReceived(this);
}

bool TReceiveBuffer::AdvanceBlockLocked() {
  if (Blocks.size() == 1) {
    // The only block is full and fully read (WritePos is BlockSize too):
    // start it over instead of freeing it.
    ReadPos = 0;
    WritePos = 0;
    return false;
  }
  Blocks.pop_front();
  ReadBlock = Blocks.front().get();
  ReadPos = 0;
  return true;
}

// Takes what is queued, up to Count, without waiting for more. A null Buffer discards the bytes
// instead of copying them.
int32_t TReceiveBuffer::Read(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  int32_t remaining = Count;
  uint8_t* dst = Buffer ? Buffer + Offset : nullptr;
  while (remaining > 0) {
    const uint8_t* src;
    int32_t available;
    {
      std::lock_guard<TCriticalSection> guard(BlockLock);
      available = ReadBlock == WriteBlock ? WritePos - ReadPos : BlockSize - ReadPos;
      src = ReadBlock + ReadPos;
    }
    if (available < 1) break;
    const int32_t n = std::min(available, remaining);
    if (dst) {
      std::memcpy(dst, src, static_cast<size_t>(n));
      dst += n;
    }
    remaining -= n;
    std::lock_guard<TCriticalSection> guard(BlockLock);
    ReadPos += n;
    if (ReadPos == BlockSize && !AdvanceBlockLocked()) break;
  }
  return Count > 0 ? Count - remaining : 0;
}

int64_t TReceiveBuffer::ReadToStream(TStream& Stream) {
  int64_t moved = 0;
  for (;;) {
    const uint8_t* src;
    int32_t available;
    {
      std::lock_guard<TCriticalSection> guard(BlockLock);
      available = ReadBlock == WriteBlock ? WritePos - ReadPos : BlockSize - ReadPos;
      src = ReadBlock + ReadPos;
    }
    if (available < 1) break;
    // ReadPos moves after this call, so a piece whose WriteBuffer raises stays queued. No lock is
    // held, so a slow stream does not hold up Write.
    Stream.WriteBuffer(src, available);
    moved += available;
    std::lock_guard<TCriticalSection> guard(BlockLock);
    ReadPos += available;
    if (ReadPos == BlockSize && !AdvanceBlockLocked()) break;
  }
  return moved;
}

bool TReceiveBuffer::WaitForData(int32_t Count, int32_t Timeout, TKqErrorCode& Status) {
  Status = seConnectionTimeout;
  // A plain poll: Closed is not consulted, so too little data gives seConnectionTimeout even on a
  // closed queue.
  if (Timeout == 0) {
    const bool ok = GetDataLength() >= Count;
    if (ok) Status = seSuccess;
    return ok;
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const uint32_t limit = static_cast<uint32_t>(Timeout);  // -1: without limit
  for (;;) {
    {
      std::lock_guard<TCriticalSection> guard(BlockLock);
      // Data is checked before Closed, so bytes still queued at the close can satisfy a wait.
      if (DataLengthLocked() >= Count) {
        Status = seSuccess;
        return true;
      }
      if (Closed) {
        Status = seSocketClosed;
        return false;
      }
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (limit != INFINITE && static_cast<uint64_t>(elapsed) > limit) return false;
      // Reset under the lock the writer sets it under: no wake-up is lost.
      DataEvent.ResetEvent();
    }
    // BlockLock is released here, as Write and SetClosed need it to signal. A wake-up may bring
    // fewer than Count bytes, hence the loop.
    if (DataEvent.WaitFor(limit) != TWaitResult::wrSignaled) return false;
  }
}

bool TReceiveBuffer::WaitForData(int32_t Count, int32_t Timeout) {
  TKqErrorCode status;
  return WaitForData(Count, Timeout, status);
}

void TReceiveBuffer::SetClosed() {
  std::lock_guard<TCriticalSection> guard(BlockLock);
  // Setting the event before the flag is harmless: a woken waiter needs BlockLock to look at
  // Closed.
  DataEvent.SetEvent();
  Closed = true;
}

bool TReceiveBuffer::GetClosed() {
  std::lock_guard<TCriticalSection> guard(BlockLock);
  return Closed;
}

void TReceiveBuffer::SetOnDataReceived(TNotifyEvent Handler) {
  std::lock_guard<TCriticalSection> guard(CallbackLock);
  OnDataReceived = Handler;
}

TNotifyEvent TReceiveBuffer::GetOnDataReceived() {
  std::lock_guard<TCriticalSection> guard(CallbackLock);
  return OnDataReceived;
}

uint8_t TReceiveBuffer::PeekByte(int64_t Index) {
  std::lock_guard<TCriticalSection> guard(BlockLock);
  if (Index < 0 || Index >= DataLengthLocked()) throw EKqError(seNotEnoughData);
  // Index counts from the first unread byte: with BlockSize 10, ReadPos 7 and Index 5, p is 12,
  // which is byte 2 of the second block.
  const int64_t p = ReadPos + Index;
  return Blocks[static_cast<size_t>(p / BlockSize)][static_cast<size_t>(p % BlockSize)];
}

// The result counts from the first unread byte, as PeekByte's Index does; a negative StartOffset
// is taken as 0.
int64_t TReceiveBuffer::IndexOf(uint8_t Value, int64_t StartOffset) {
  std::lock_guard<TCriticalSection> guard(BlockLock);
  if (StartOffset < 0) StartOffset = 0;
  if (StartOffset >= DataLengthLocked()) return -1;
  const int64_t p = ReadPos + StartOffset;
  size_t b = static_cast<size_t>(p / BlockSize);
  int32_t off = static_cast<int32_t>(p % BlockSize);
  for (; b < Blocks.size(); ++b, off = 0) {
    const int32_t end = b + 1 == Blocks.size() ? WritePos : BlockSize;
    const uint8_t* blk = Blocks[b].get();
    // The last block is empty for a moment when Write has added it but not yet moved WritePos.
    if (off >= end) continue;
    const void* hit = std::memchr(blk + off, Value, static_cast<size_t>(end - off));
    if (hit)
      return static_cast<int64_t>(b) * BlockSize + (static_cast<const uint8_t*>(hit) - blk) - ReadPos;
  }
  return -1;
}

}  // namespace tavrin
