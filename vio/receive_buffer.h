// TReceiveBuffer: a thread-safe byte queue between one writer (the receiving
// side) and one reader, stored in a chain of equal blocks so appending never
// moves data and each block is freed as soon as it has been read.
// Invariants:
//  - The chain is never empty; blocks between the oldest (read) block and
//    the newest (write) block are full.
//  - Buffered bytes = (blocks - 1) * BlockSize + WritePos - ReadPos.
//  - The chain, both positions and Closed change only under BlockLock; only
//    the copying of bytes happens outside it (the writer copies beyond
//    WritePos, the reader below it, so they never touch the same bytes).
//  - ReadPos < BlockSize between calls.
// There is no cap on the buffered bytes: the producers bound it (the SSH
// channel window, the TLS record flow).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "base/kq_errors.h"
#include "base/rtl_classes.h"
#include "base/rtl_stream.h"
#include "base/rtl_threads.h"

namespace tavrin {

class TReceiveBuffer : public TObject {
  TAVRIN_CLASS(TReceiveBuffer, TObject)

 public:
  explicit TReceiveBuffer(int32_t BlockSize);
  TReceiveBuffer(const TReceiveBuffer&) = delete;
  TReceiveBuffer& operator=(const TReceiveBuffer&) = delete;
  ~TReceiveBuffer() override;

  // Appends Count bytes (nothing for Count < 1), then calls OnDataReceived.
  void Write(const uint8_t* Buffer, int32_t Offset, int32_t Count);
  // Takes up to Count bytes; a null Buffer discards them.
  int32_t Read(uint8_t* Buffer, int32_t Offset, int32_t Count);
  // Moves every buffered byte into Stream; returns the count moved.
  int64_t ReadToStream(TStream& Stream);
  int64_t GetDataLength();

  // Waits until Count bytes are buffered (Timeout ms, -1 without limit, 0
  // poll). Status: seSuccess, seConnectionTimeout or seSocketClosed.
  bool WaitForData(int32_t Count, int32_t Timeout, TKqErrorCode& Status);
  bool WaitForData(int32_t Count, int32_t Timeout);

  // No more data will come: waiters wake; buffered bytes stay readable.
  void SetClosed();
  bool GetClosed();
  void SetOnDataReceived(TNotifyEvent Handler);
  TNotifyEvent GetOnDataReceived();

  // The byte at Index from the first unread one; EKqError seNotEnoughData
  // beyond the buffered bytes.
  uint8_t PeekByte(int64_t Index);
  // Offset (from the first unread byte) of the first Value at or after
  // StartOffset, or -1.
  int64_t IndexOf(uint8_t Value, int64_t StartOffset);

  int32_t GetBlockSize() const noexcept { return BlockSize; }
  int32_t GetBlockCount();

 private:
  int64_t DataLengthLocked() const noexcept;
  // After the reader advanced ReadPos to BlockSize (under BlockLock): reuse
  // the only block or free the oldest one. Returns false when the reused
  // block leaves nothing more to read.
  bool AdvanceBlockLocked();

  std::deque<std::unique_ptr<uint8_t[]>> Blocks;  // oldest first
  uint8_t* ReadBlock = nullptr;
  uint8_t* WriteBlock = nullptr;
  int32_t ReadPos = 0;
  int32_t WritePos = 0;
  const int32_t BlockSize;
  TEvent DataEvent{false};
  TCriticalSection CallbackLock;
  TCriticalSection BlockLock;
  bool Closed = false;
  TNotifyEvent OnDataReceived;
};

}  // namespace tavrin
