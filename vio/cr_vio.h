// The transport interface ("Vio") every byte-stream connection of the system
// is built on, and the receive thread that serves its asynchronous reads.
//
// A TCRVio offers one raw receive and one raw send (ReadNoWait, WriteNoWait:
// one step each, 0 bytes and LastError/LastErrorCode on failure), blocking
// Read/Write loops over them, a wait for readable data in milliseconds, and a
// close that runs once per open period and then fires OnClose once.
// Invariants:
//  - 0 <= ReadBufferPos <= ReadBufferCount <= size of ReadBuffer; both counts
//    are 0 whenever the read-ahead buffer is empty.
//  - Closed only goes false -> true under Lock (TryConnect clears it again).
//  - The receive thread is created once per Vio and re-armed for each
//    asynchronous read; it never stops itself and it releases the transport
//    handle when it ends.
// Two families share this one design and differ only in when OnClose runs:
// vfDatabase (the database connection's transports) calls it while Lock is
// held, vfSecure (the secure library's own transports) after releasing it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/net_exceptions.h"
#include "base/rtl_classes.h"
#include "base/rtl_threads.h"
#include "base/rtl_types.h"

namespace tavrin {

// Address-family choice of the socket transports; ivIPBoth tries IPv6 first.
enum TIPVersion : int { ivIPv4 = 0, ivIPv6 = 1, ivIPBoth = 2 };

// Which family a transport belongs to (see the file comment).
enum TVioFamily : int { vfDatabase = 0, vfSecure = 1 };

namespace crvio {
inline constexpr const char* SVioError = "Input/Output error";
// The "must be overridden" text of the data-access messages, used for the
// operations a transport does not offer.
inline constexpr const char* SFunctionMustBeOverriden = "The %s function must be overriden";
}  // namespace crvio

// The asynchronous result of BeginRead/EndRead carries nothing; the handle is
// always null.
struct TAsyncResult;
using TAsyncCallback = TMethod<void(TAsyncResult* AsyncResult)>;

class TCRVio;

// Receive thread of an asynchronous Vio (4 MiB stack, started at once).
// While armed (StartEvent set) it waits for readable data and calls Callback
// under its own Lock; Disarm takes that lock, so a running callback has
// finished when Disarm returns (unless Disarm runs inside the callback).
class TAsyncThread : public TThread {
 public:
  ~TAsyncThread() override;

  // Stores the read and the callback and sets StartEvent.
  void Arm(TCRVio* Vio, TAsyncCallback Callback, TBytes* Buffer, int32_t Offset, int32_t Count);
  // As Arm, but only when no callback is pending; false otherwise.
  bool ArmIfIdle(TCRVio* Vio, TAsyncCallback Callback, TBytes* Buffer, int32_t Offset, int32_t Count);
  // Resets StartEvent, then clears Callback under Lock.
  void Disarm();
  bool CallbackPending();
  // Marks the thread terminated and wakes it from its wait for StartEvent.
  void Stop();
  bool IsDone() const noexcept { return Done.load(std::memory_order_acquire); }

  // The read named by BeginRead (read on the thread that ends it).
  TBytes* GetBuffer();
  int32_t GetOffset();
  int32_t GetCount();

 protected:
  TAsyncThread() = default;

  std::atomic<bool> Done{false};
  TCriticalSection Lock;
  TEvent StartEvent{false};
  TCRVio* Vio = nullptr;  // not owned
  TAsyncCallback Callback;
  TBytes* Buffer = nullptr;  // the caller's array; it must outlive the read
  int32_t Offset = 0;
  int32_t Count = 0;
};

class TAsyncReceiveThread final : public TAsyncThread {
 public:
  // Creates the thread armed with the read, stores it in ThreadRef and only
  // then starts it.
  static void Create(std::shared_ptr<TAsyncReceiveThread>& ThreadRef, TCRVio* Vio, TAsyncCallback Callback,
                     TBytes* Buffer, int32_t Offset, int32_t Count);
  ~TAsyncReceiveThread() override;

 protected:
  void Execute() override;
};

class TCRVio : public TObject {
  TAVRIN_CLASS(TCRVio, TObject)

 public:
  static constexpr int32_t ReadBufferSize = 32768;
  // Reads below this size go through the read-ahead buffer.
  static constexpr int32_t ReadAheadLimit = 2048;

  explicit TCRVio(TVioFamily Family = vfDatabase);
  TCRVio(const TCRVio&) = delete;
  TCRVio& operator=(const TCRVio&) = delete;
  // Closes (exceptions swallowed) and stops the receive thread. A transport
  // that overrides ShutdownIO, ReleaseHandle or WaitForData must call
  // CloseOnDestroy() in its own destructor, while its overrides still run.
  // A Vio must not be destroyed from inside its own receive callback.
  ~TCRVio() override;

  TVioFamily GetFamily() const noexcept { return Family; }

  // Time-outs in whole seconds.
  virtual int32_t GetTimeout();
  virtual void SetTimeout(int32_t Value);
  virtual int32_t GetConnectionTimeout();
  virtual void SetConnectionTimeout(int32_t Value);
  virtual int32_t GetSendTimeout();
  virtual void SetSendTimeout(int32_t Value);
  virtual int32_t GetReceiveTimeout();
  virtual void SetReceiveTimeout(int32_t Value);

  virtual bool GetConnected();
  virtual void ShutdownIO();
  virtual void ReleaseHandle();
  virtual bool DataAvailable();
  virtual bool TryConnect();
  virtual void Connect() = 0;
  virtual void Close();

  // One receive / one send; 0 on end of data or failure (see LastError).
  virtual int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) = 0;
  virtual int32_t WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) = 0;
  virtual int32_t Read(uint8_t* Buffer, int32_t Offset, int32_t Count);
  // At most Count bytes, in one receive at most: the bytes held in the
  // read-ahead buffer (a proxy's reply may have brought the tunnel's first
  // ones) when there are any, else one ReadNoWait.
  int32_t ReadSome(uint8_t* Buffer, int32_t Offset, int32_t Count);
  // Bytes wait in the read-ahead buffer: a wait on the socket would not
  // see them.
  bool HasBufferedData() const noexcept { return HasReadAhead(); }
  virtual int32_t Write(const uint8_t* Buffer, int32_t Offset, int32_t Count);
  // Milliseconds; -1 waits without limit, 0 polls.
  virtual bool WaitForData(int32_t Timeout);
  // Called before a blocking read. On the main thread a transport whose wait
  // is a cheap poll waits here, in slices that serve the synchronise queue,
  // until a read has something to return, for at most the receive
  // time-out; bytes held in the read-ahead buffer count as there, so
  // nothing already buffered is waited for. False when the time-out ran
  // out: LastError then holds the failure the read itself would have met.
  // Elsewhere, and here in the base, true at once (the read waits itself).
  virtual bool WaitReadable();

  // One asynchronous read into Buffer (which must live until EndRead or
  // Close); Callback runs on the receive thread, normally calls EndRead and
  // may call BeginRead again. State is ignored; the result is always null.
  // Bytes in the read-ahead buffer come first, without a wait.
  virtual TAsyncResult* BeginRead(TBytes& Buffer, int32_t Offset, int32_t Count, void* State,
                                  TAsyncCallback Callback);
  virtual int32_t EndRead(TAsyncResult* AsyncResult);

  void SetOnClose(TNotifyEvent Handler);
  // The handler the next close will fire (read under Lock), so a wrapper can
  // keep it and chain to it.
  TNotifyEvent GetOnClose() {
    std::lock_guard<TCriticalSection> guard(Lock);
    return OnClose;
  }
  // Set before switching the continuous mode on.
  void SetOnAsyncReceive(TNotifyEvent Handler);
  void SetAsyncReceiveActive(bool Value);
  bool GetAsyncReceiveActive() const noexcept { return AsyncReceiveActive.load(); }
  void TerminateAsyncReceive();
  // Waits until the receive thread has ended; returns at once when there is
  // no thread or when called on the receive thread itself.
  void WaitForReceiveThreadDone();

  bool GetClosed() const noexcept { return Closed.load(std::memory_order_acquire); }
  std::string GetLastError() const;
  int32_t GetLastErrorCode() const noexcept { return LastErrorCode.load(std::memory_order_relaxed); }

 protected:
  friend class TAsyncReceiveThread;

  void SetLastError(std::string Msg, int32_t Code);
  void ClearLastError();
  void SetLastErrorCode(int32_t Code) noexcept { LastErrorCode.store(Code, std::memory_order_relaxed); }

  bool HasReadAhead() const noexcept { return ReadBufferPos < ReadBufferCount; }
  void FireOnClose();
  void StopAsyncThread();
  // Close with every exception swallowed, then stop the receive thread.
  void CloseOnDestroy() noexcept;

  std::atomic<bool> Closed{false};
  TNotifyEvent OnClose;
  std::shared_ptr<TAsyncReceiveThread> AsyncThread;  // guarded by Lock
  std::atomic<bool> AsyncReceiveActive{false};
  TNotifyEvent OnAsyncReceive;
  TEvent ReceiveThreadDone{false};
  TCriticalSection Lock;  // guards OnClose, Closed and AsyncThread

  TBytes ReadBuffer;
  int32_t ReadBufferCount = 0;
  int32_t ReadBufferPos = 0;

 private:
  void DoAsyncReceive(TAsyncResult* AsyncResult);
  std::shared_ptr<TAsyncReceiveThread> GetAsyncThread();
  void ArmOrCreate(TAsyncCallback Callback, TBytes* Buffer, int32_t Offset, int32_t Count);
  int32_t CopyFromReadBuffer(uint8_t* Buffer, int32_t& Offset, int32_t& Count);

  const TVioFamily Family;
  // LastError may be written by the receive thread (WaitForData) while the
  // driving thread reads; both fields are kept thread-safe.
  mutable std::mutex LastErrorMutex;
  std::string LastError;
  std::atomic<int32_t> LastErrorCode{0};
};

}  // namespace tavrin
