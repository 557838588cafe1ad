// The transport interface: read-ahead Read, retrying Write, close once with
// its notification, and the receive thread of the asynchronous forms.
// Lock order: the receive thread's Lock may be held when the Vio's Lock is
// taken (a callback may call Close), never the other way round: this unit
// never takes a thread's Lock, and never waits for the thread to end, while
// holding the Vio's Lock. A database-family OnClose handler runs under the
// Vio's Lock and so must not arm or disarm the receive thread.
#include "vio/cr_vio.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tavrin {

// ---------------------------------------------------------------------------
// TAsyncThread

TAsyncThread::~TAsyncThread() {
  Stop();
}

void TAsyncThread::Arm(TCRVio* AVio, TAsyncCallback ACallback, TBytes* ABuffer, int32_t AOffset, int32_t ACount) {
  {
    std::lock_guard<TCriticalSection> guard(Lock);
    Vio = AVio;
    Callback = ACallback;
    Buffer = ABuffer;
    Offset = AOffset;
    Count = ACount;
  }
  StartEvent.SetEvent();
}

bool TAsyncThread::ArmIfIdle(TCRVio* AVio, TAsyncCallback ACallback, TBytes* ABuffer, int32_t AOffset,
                             int32_t ACount) {
  {
    std::lock_guard<TCriticalSection> guard(Lock);
    if (Callback) return false;
    Vio = AVio;
    Callback = ACallback;
    Buffer = ABuffer;
    Offset = AOffset;
    Count = ACount;
  }
  StartEvent.SetEvent();
  return true;
}

void TAsyncThread::Disarm() {
  StartEvent.ResetEvent();
  std::lock_guard<TCriticalSection> guard(Lock);
  Callback = nullptr;
}

bool TAsyncThread::CallbackPending() {
  std::lock_guard<TCriticalSection> guard(Lock);
  return Callback.Assigned();
}

void TAsyncThread::Stop() {
  Terminate();
  StartEvent.SetEvent();
}

TBytes* TAsyncThread::GetBuffer() {
  std::lock_guard<TCriticalSection> guard(Lock);
  return Buffer;
}

int32_t TAsyncThread::GetOffset() {
  std::lock_guard<TCriticalSection> guard(Lock);
  return Offset;
}

int32_t TAsyncThread::GetCount() {
  std::lock_guard<TCriticalSection> guard(Lock);
  return Count;
}

// ---------------------------------------------------------------------------
// TAsyncReceiveThread

void TAsyncReceiveThread::Create(std::shared_ptr<TAsyncReceiveThread>& ThreadRef, TCRVio* AVio,
                                 TAsyncCallback ACallback, TBytes* ABuffer, int32_t AOffset, int32_t ACount) {
  // make_shared cannot reach the protected constructor.
  std::shared_ptr<TAsyncReceiveThread> t(new TAsyncReceiveThread());
  // Not running and not yet shared: armed without its lock (the caller
  // holds the Vio's lock, which must never come before the thread's).
  t->Vio = AVio;
  t->Callback = ACallback;
  t->Buffer = ABuffer;
  t->Offset = AOffset;
  t->Count = ACount;
  t->StartEvent.SetEvent();
  ThreadRef = t;
  try {
    t->Start();
  } catch (...) {
    ThreadRef.reset();
    throw;
  }
}

TAsyncReceiveThread::~TAsyncReceiveThread() {
  // Execute belongs to this class: end it before the members go.
  Stop();
  WaitFor();
}

void TAsyncReceiveThread::Execute() {
  TCRVio* vio;  // fixed for the thread's life; a re-arm writes the same value under Lock
  {
    std::lock_guard<TCriticalSection> guard(Lock);
    vio = Vio;
  }
  vio->ReceiveThreadDone.ResetEvent();
  try {
    while (!Terminated() && !vio->GetClosed()) {
      if (StartEvent.WaitFor(INFINITE) != TWaitResult::wrSignaled) continue;
      if (Terminated() || vio->GetClosed()) break;
      // Bytes a proxy's reply brought along wait in the read-ahead buffer,
      // where no wait on the socket sees them.
      if (!vio->HasBufferedData() && !vio->WaitForData(-1)) continue;
      if (Terminated() || vio->GetClosed()) break;
      std::lock_guard<TCriticalSection> guard(Lock);
      if (Callback) Callback(nullptr);
    }
  } catch (...) {
    // A failing wait or callback ends the thread; the Vio is closed below.
  }
  try {
    vio->ReleaseHandle();
    vio->Close();
  } catch (...) {
  }
  {
    std::lock_guard<TCriticalSection> guard(Lock);
    Callback = nullptr;
  }
  vio->ReceiveThreadDone.SetEvent();
  Done.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// TCRVio

TCRVio::TCRVio(TVioFamily AFamily) : Family(AFamily) {}

TCRVio::~TCRVio() {
  CloseOnDestroy();
}

void TCRVio::CloseOnDestroy() noexcept {
  try {
    Close();
  } catch (...) {
  }
  try {
    StopAsyncThread();
  } catch (...) {
  }
}

int32_t TCRVio::GetTimeout() { return GetReceiveTimeout(); }

void TCRVio::SetTimeout(int32_t Value) {
  SetReceiveTimeout(Value);
  SetConnectionTimeout(Value);
}

int32_t TCRVio::GetConnectionTimeout() { return 0; }
void TCRVio::SetConnectionTimeout(int32_t) {}
int32_t TCRVio::GetSendTimeout() { return 0; }
void TCRVio::SetSendTimeout(int32_t) {}
int32_t TCRVio::GetReceiveTimeout() { return 0; }
void TCRVio::SetReceiveTimeout(int32_t) {}

bool TCRVio::GetConnected() { return !GetClosed(); }
void TCRVio::ShutdownIO() {}
void TCRVio::ReleaseHandle() {}
bool TCRVio::DataAvailable() { return WaitForData(0); }

bool TCRVio::TryConnect() {
  Closed.store(false, std::memory_order_release);
  ReadBufferCount = 0;
  ReadBufferPos = 0;
  ReadBuffer.assign(ReadBufferSize, 0);
  return false;
}

void TCRVio::Close() {
  if (!GetClosed()) {
    std::unique_lock<TCriticalSection> guard(Lock);
    if (!GetClosed()) {
      Closed.store(true, std::memory_order_release);
      guard.unlock();
      try {
        ShutdownIO();
        bool hasThread;
        {
          std::lock_guard<TCriticalSection> g(Lock);
          hasThread = AsyncThread != nullptr;
        }
        if (hasThread)
          StopAsyncThread();
        else
          ReleaseHandle();
      } catch (...) {
        FireOnClose();
        throw;
      }
      FireOnClose();
      return;
    }
  }
  StopAsyncThread();
}

void TCRVio::FireOnClose() {
  std::unique_lock<TCriticalSection> guard(Lock);
  TNotifyEvent handler = OnClose;
  OnClose = nullptr;
  if (!handler) return;
  if (Family == vfSecure) guard.unlock();
  try {
    handler(this);
  } catch (...) {
    // A failing close handler must not stop the close.
  }
}

void TCRVio::StopAsyncThread() {
  std::shared_ptr<TAsyncReceiveThread> t;
  {
    std::lock_guard<TCriticalSection> guard(Lock);
    if (!AsyncThread) return;
    // A thread never stops itself: it ends on its own once it sees Closed.
    if (AsyncThread->ThreadID() == std::this_thread::get_id()) return;
    t = std::move(AsyncThread);
  }
  t->Stop();
  t->WaitFor();
}

int32_t TCRVio::CopyFromReadBuffer(uint8_t* Buffer, int32_t& Offset, int32_t& Count) {
  int32_t n = std::min(Count, ReadBufferCount - ReadBufferPos);
  if (n <= 0) return 0;
  std::copy_n(ReadBuffer.data() + ReadBufferPos, n, Buffer + Offset);
  ReadBufferPos += n;
  Offset += n;
  Count -= n;
  if (ReadBufferPos == ReadBufferCount) {
    ReadBufferPos = 0;
    ReadBufferCount = 0;
  }
  return n;
}

int32_t TCRVio::Read(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (Count <= 0) return 0;
  int32_t result = CopyFromReadBuffer(Buffer, Offset, Count);
  if (Count == 0) return result;
  // The read-ahead buffer is empty here.
  if (Count < ReadAheadLimit) {
    if (ReadBuffer.size() < static_cast<size_t>(ReadBufferSize)) ReadBuffer.assign(ReadBufferSize, 0);
    int32_t n = ReadNoWait(ReadBuffer.data(), 0, ReadBufferSize);
    ReadBufferPos = 0;
    ReadBufferCount = n > 0 ? n : 0;
    if (ReadBufferCount == 0 && GetLastErrorCode() != 0) return result;
    result += CopyFromReadBuffer(Buffer, Offset, Count);
  }
  while (Count > 0) {
    int32_t n = ReadNoWait(Buffer, Offset, Count);
    if (n <= 0) break;
    result += n;
    Offset += n;
    Count -= n;
  }
  return result;
}

int32_t TCRVio::ReadSome(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (Count <= 0) return 0;
  if (HasReadAhead()) return CopyFromReadBuffer(Buffer, Offset, Count);
  return ReadNoWait(Buffer, Offset, Count);
}

int32_t TCRVio::Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  int attempts = 3;
  int32_t result = 0;
  while (Count > 0) {
    int32_t n = WriteNoWait(Buffer, Offset, Count);
    if (n > 0) {
      Count -= n;
      Offset += n;
      result += n;
      attempts = 3;
    } else {
      if (GetLastErrorCode() != 0 || attempts == 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      --attempts;
    }
  }
  return result;
}

bool TCRVio::WaitForData(int32_t) {
  throw Exception(Format(crvio::SFunctionMustBeOverriden, "TCRVio.WaitForData"));
}

bool TCRVio::WaitReadable() { return true; }

std::shared_ptr<TAsyncReceiveThread> TCRVio::GetAsyncThread() {
  std::lock_guard<TCriticalSection> guard(Lock);
  return AsyncThread;
}

void TCRVio::ArmOrCreate(TAsyncCallback Callback, TBytes* Buffer, int32_t Offset, int32_t Count) {
  std::shared_ptr<TAsyncReceiveThread> existing;
  std::shared_ptr<TAsyncReceiveThread> finished;
  {
    std::lock_guard<TCriticalSection> guard(Lock);
    // A thread that ended (the Vio was closed from inside a callback) is
    // replaced: arming it would wait for ever.
    if (AsyncThread && AsyncThread->IsDone()) finished = std::move(AsyncThread);
    if (!AsyncThread) {
      ReceiveThreadDone.ResetEvent();
      TAsyncReceiveThread::Create(AsyncThread, this, Callback, Buffer, Offset, Count);
    } else {
      existing = AsyncThread;
    }
  }
  if (finished) finished->WaitFor();
  if (existing) existing->Arm(this, Callback, Buffer, Offset, Count);
}

TAsyncResult* TCRVio::BeginRead(TBytes& Buffer, int32_t Offset, int32_t Count, void* /*State*/,
                                TAsyncCallback Callback) {
  if (Offset < 0 || Count < 0 || static_cast<size_t>(Offset) + static_cast<size_t>(Count) > Buffer.size())
    throw Exception(crvio::SVioError);
  std::shared_ptr<TAsyncReceiveThread> t = GetAsyncThread();
  if (t && !t->IsDone()) {
    if (!t->ArmIfIdle(this, Callback, &Buffer, Offset, Count)) throw Exception(crvio::SVioError);
    return nullptr;
  }
  ArmOrCreate(Callback, &Buffer, Offset, Count);
  return nullptr;
}

int32_t TCRVio::EndRead(TAsyncResult* /*AsyncResult*/) {
  std::shared_ptr<TAsyncReceiveThread> t = GetAsyncThread();
  if (!t || !t->CallbackPending()) throw Exception(crvio::SVioError);
  t->Disarm();
  int32_t n = 0;
  if (GetConnected()) {
    TBytes* buffer = t->GetBuffer();
    int32_t count = t->GetCount();
    if (buffer && count > 0) n = ReadSome(buffer->data(), t->GetOffset(), count);
  }
  if (n < 1) {
    // End of data: the thread ends and closes the Vio (woken so it also ends
    // when EndRead runs outside the callback).
    t->Stop();
    std::string error = GetLastError();
    if (!error.empty() && !GetClosed()) throw SocketException(error, GetLastErrorCode());
    return n < 0 ? 0 : n;
  }
  return n;
}

void TCRVio::SetOnClose(TNotifyEvent Handler) {
  std::lock_guard<TCriticalSection> guard(Lock);
  OnClose = Handler;
}

void TCRVio::SetOnAsyncReceive(TNotifyEvent Handler) {
  std::lock_guard<TCriticalSection> guard(Lock);
  OnAsyncReceive = Handler;
}

void TCRVio::DoAsyncReceive(TAsyncResult*) {
  TNotifyEvent handler;
  {
    std::lock_guard<TCriticalSection> guard(Lock);
    handler = OnAsyncReceive;
  }
  if (handler) handler(this);
}

void TCRVio::SetAsyncReceiveActive(bool Value) {
  if (Value != AsyncReceiveActive.load()) {
    AsyncReceiveActive.store(Value);
    if (Value) {
      ArmOrCreate(TAsyncCallback::Bind<&TCRVio::DoAsyncReceive>(this), nullptr, 0, 0);
      return;
    }
  }
  if (!Value) {
    std::shared_ptr<TAsyncReceiveThread> t = GetAsyncThread();
    if (t) t->Disarm();
  }
}

void TCRVio::TerminateAsyncReceive() {
  std::shared_ptr<TAsyncReceiveThread> t = GetAsyncThread();
  if (t) t->Stop();
}

void TCRVio::WaitForReceiveThreadDone() {
  std::shared_ptr<TAsyncReceiveThread> t = GetAsyncThread();
  if (!t || t->ThreadID() == std::this_thread::get_id()) return;
  ReceiveThreadDone.WaitFor(INFINITE);
}

std::string TCRVio::GetLastError() const {
  std::lock_guard<std::mutex> guard(LastErrorMutex);
  return LastError;
}

void TCRVio::SetLastError(std::string Msg, int32_t Code) {
  {
    std::lock_guard<std::mutex> guard(LastErrorMutex);
    LastError = std::move(Msg);
  }
  SetLastErrorCode(Code);
}

void TCRVio::ClearLastError() { SetLastError(std::string(), 0); }

}  // namespace tavrin
