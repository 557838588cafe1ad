// The read-ahead reader of a connection. TTDSReader serialises every packet
// read of the connection (ReaderLock) and runs one TTDSReadThread that
// appends the next packets of a response to the attached read stream while
// the caller decodes the earlier ones. A failure met by the thread is kept
// and raised in the caller's thread at its next wait. The thread is never
// started for MARS connections (the token reader does not ask for it).
// Invariants: Stream and PendingError are touched only under ReaderLock; the
// caller never blocks on ReaderLock while waiting for data, nor spins on it:
// while the thread has work the caller sleeps on PacketEvent, which the
// thread sets after every turn;
// the thread is created once, reused, and joined when the reader goes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include "base/rtl_threads.h"

namespace tavrin {

class TTDSReadMemoryStream;

// Auto-reset event: a wait consumes the signal.
class TTDSAutoResetEvent {
 public:
  void SetEvent();
  void ResetEvent();
  // For at most TimeoutMs (INFINITE: no limit); true when the event was
  // signalled. On the main thread the wait also serves Synchronize requests
  // (TThread::WaitServingSynchronize).
  bool WaitFor(uint32_t TimeoutMs = INFINITE);

 private:
  std::mutex Mutex;
  std::condition_variable Cond;
  bool Signaled = false;
};

class TTDSReadThread final : public TThread {
 public:
  TTDSReadThread(TCriticalSection& ReaderLock, TTDSAutoResetEvent& PacketEvent);
  ~TTDSReadThread() override;

  // Both under ReaderLock.
  void Attach(TTDSReadMemoryStream* AStream);
  void Detach();
  bool IsIdle() const { return !WorkEvent.IsSet(); }
  // Without ReaderLock: true while the thread is attached to AStream.
  bool Fills(const TTDSReadMemoryStream* AStream) const noexcept {
    return Filling.load(std::memory_order_acquire) == AStream;
  }
  TTDSReadMemoryStream* GetStream() const noexcept { return Stream; }
  // Under ReaderLock: the kept failure, cleared.
  std::exception_ptr TakePendingError();
  // Under ReaderLock: ends the loop at its next turn.
  void RequestStop();

 protected:
  void Execute() override;

 private:
  TCriticalSection& ReaderLock;
  TTDSAutoResetEvent& PacketEvent;
  TEvent WorkEvent{false};
  TTDSReadMemoryStream* Stream = nullptr;
  // Stream, for the lock-free look of Fills.
  std::atomic<const TTDSReadMemoryStream*> Filling{nullptr};
  std::exception_ptr PendingError;
  bool StopRequested = false;
};

class TTDSReader {
 public:
  // How long WaitForPacket waits for the thread's signal before it looks
  // again.
  static constexpr int32_t kPacketWaitSliceMs = 100;

  TTDSReader() = default;
  TTDSReader(const TTDSReader&) = delete;
  TTDSReader& operator=(const TTDSReader&) = delete;
  // Wakes and joins the thread. A packet the thread is reading is finished
  // first; the protocol unblocks a stuck read before it destroys the reader.
  ~TTDSReader();

  void StartReadAhead(TTDSReadMemoryStream& Stream);
  void StopReadAhead();
  void WaitForPacket(TTDSReadMemoryStream& Stream);
  void ReadRemaining(TTDSReadMemoryStream& Stream);
  void DiscardPackets(TTDSReadMemoryStream& Stream);
  void FinishReadAhead();
  void CheckThreadError();
  // Detaches the thread when Stream is the one it fills (a stream that goes
  // away must not be written to afterwards).
  void ForgetStream(TTDSReadMemoryStream& Stream);

  bool HasThread();
  bool IsReadingAhead();
  // True when the reader's lock is free at this moment (no packet read is in
  // progress); used before shutdown to decide whether a read must be broken.
  bool IsQuiet();

 private:
  TCriticalSection ReaderLock;
  TTDSAutoResetEvent PacketEvent;
  std::unique_ptr<TTDSReadThread> Thread;
};

}  // namespace tavrin
