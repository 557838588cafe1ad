// The read-ahead reader and its thread (see tds_reader.h).
#include "tds/tds_reader.h"

#include <chrono>

#include "tds/tds_command_context.h"
#include "tds/tds_messages.h"
#include "tds/tds_streams.h"

namespace tavrin {

void TTDSAutoResetEvent::SetEvent() {
  {
    std::lock_guard<std::mutex> g(Mutex);
    Signaled = true;
  }
  Cond.notify_one();
}

void TTDSAutoResetEvent::ResetEvent() {
  std::lock_guard<std::mutex> g(Mutex);
  Signaled = false;
}

bool TTDSAutoResetEvent::WaitFor(uint32_t TimeoutMs) {
  // The main thread runs what worker threads hand it with Synchronize; a
  // long wait for the server must not hold them up (nor deadlock one that
  // the server's answer depends on).
  return TThread::WaitServingSynchronize(TimeoutMs, [this](uint32_t SliceMs) {
    std::unique_lock<std::mutex> g(Mutex);
    const auto signaled = [this] { return Signaled; };
    if (SliceMs == INFINITE)
      Cond.wait(g, signaled);
    else if (!Cond.wait_for(g, std::chrono::milliseconds(SliceMs), signaled))
      return false;
    Signaled = false;
    return true;
  });
}

// ---------------------------------------------------------------------------
// TTDSReadThread

TTDSReadThread::TTDSReadThread(TCriticalSection& AReaderLock, TTDSAutoResetEvent& APacketEvent)
    : ReaderLock(AReaderLock), PacketEvent(APacketEvent) {
  Start();
}

TTDSReadThread::~TTDSReadThread() {
  {
    std::lock_guard<TCriticalSection> g(ReaderLock);
    RequestStop();
  }
  WaitFor();
}

void TTDSReadThread::Attach(TTDSReadMemoryStream* AStream) {
  Stream = AStream;
  Filling.store(AStream, std::memory_order_release);
  WorkEvent.SetEvent();
}

void TTDSReadThread::Detach() {
  WorkEvent.ResetEvent();
  Stream = nullptr;
  Filling.store(nullptr, std::memory_order_release);
}

std::exception_ptr TTDSReadThread::TakePendingError() {
  std::exception_ptr e = PendingError;
  PendingError = nullptr;
  return e;
}

void TTDSReadThread::RequestStop() {
  StopRequested = true;
  Terminate();
  Attach(nullptr);  // wakes the wait for work
}

void TTDSReadThread::Execute() {
  for (;;) {
    WorkEvent.WaitFor(INFINITE);
    bool leave = false;
    {
      std::lock_guard<TCriticalSection> g(ReaderLock);
      if (StopRequested) {
        leave = true;
      } else {
        bool done = true;
        if (Stream) {
          try {
            done = Stream->FillPacket();
          } catch (...) {
            // Every failure is handed to the caller: a thread that ended
            // silently would leave the caller waiting for data forever.
            PendingError = std::current_exception();
            done = true;
          }
        }
        if (done) Detach();
      }
      PacketEvent.SetEvent();
    }
    if (leave) return;
  }
}

// ---------------------------------------------------------------------------
// TTDSReader

TTDSReader::~TTDSReader() {
  if (!Thread) return;
  {
    std::lock_guard<TCriticalSection> g(ReaderLock);
    Thread->RequestStop();
    PacketEvent.SetEvent();
  }
  Thread->WaitFor();
  Thread.reset();
}

void TTDSReader::StartReadAhead(TTDSReadMemoryStream& Stream) {
  // Already filling this stream: nothing to start. The thread holds the lock
  // through each packet read and takes it again at once while packets keep
  // coming, so a caller that waited for it here could wait until the whole
  // response was in (on a busy processor), its rows and an attention with it.
  // Thread is set once, by the connection's own caller.
  if (Thread && Thread->Fills(&Stream)) return;
  std::lock_guard<TCriticalSection> g(ReaderLock);
  if (!Thread) Thread = std::make_unique<TTDSReadThread>(ReaderLock, PacketEvent);
  Thread->Attach(&Stream);
  PacketEvent.ResetEvent();
}

void TTDSReader::StopReadAhead() {
  std::lock_guard<TCriticalSection> g(ReaderLock);
  if (Thread) Thread->Detach();
  PacketEvent.SetEvent();
}

void TTDSReader::CheckThreadError() {
  std::lock_guard<TCriticalSection> g(ReaderLock);
  if (!Thread) return;
  if (std::exception_ptr e = Thread->TakePendingError()) std::rethrow_exception(e);
}

void TTDSReader::WaitForPacket(TTDSReadMemoryStream& Stream) {
  if (ReaderLock.TryEnter()) {
    std::lock_guard<TCriticalSection> g(ReaderLock, std::adopt_lock);
    CheckThreadError();
    if (!Thread || Thread->IsIdle()) {
      // No fill is in progress here, so a complete response with nothing
      // left unread really has ended: reading on would wait forever.
      TTDSCommandContext* context = Stream.GetContext();
      if (context->GetResponseComplete() && !Stream.HasMoreData())
        throw Exception(tdsmsg::SUnexpectedEndOfResponse);
      Stream.FillPacket();
      return;
    }
    // The thread has work but is between turns (not yet woken, or about to
    // take its next packet): it signals after that turn, which cannot end
    // before this lock is left. Returning instead would make the caller
    // spin on the lock until the thread got a processor.
  }
  // The thread is reading a packet; it signals after its turn. The wait is
  // bounded: the caller comes back (as after a stale signal) and looks
  // again, so a signal that was missed cannot leave it waiting forever while
  // the thread sits idle.
  PacketEvent.WaitFor(kPacketWaitSliceMs);
}

void TTDSReader::ReadRemaining(TTDSReadMemoryStream& Stream) {
  std::lock_guard<TCriticalSection> g(ReaderLock);
  CheckThreadError();
  if (Stream.GetContext()->GetResponseComplete()) return;
  if (Thread && !Thread->IsIdle()) Thread->Detach();
  while (!Stream.FillPacket()) {
  }
}

void TTDSReader::DiscardPackets(TTDSReadMemoryStream& Stream) {
  std::lock_guard<TCriticalSection> g(ReaderLock);
  CheckThreadError();
  if (Stream.GetContext()->GetResponseComplete()) return;
  if (Thread && !Thread->IsIdle()) Thread->Detach();
  while (!Stream.SkipPacket()) {
  }
}

void TTDSReader::FinishReadAhead() {
  std::lock_guard<TCriticalSection> g(ReaderLock);
  if (!Thread || Thread->IsIdle()) return;
  TTDSReadMemoryStream* stream = Thread->GetStream();
  Thread->Detach();
  if (!stream) return;
  while (!stream->FillPacket()) {
  }
}

void TTDSReader::ForgetStream(TTDSReadMemoryStream& Stream) {
  std::lock_guard<TCriticalSection> g(ReaderLock);
  if (Thread && Thread->GetStream() == &Stream) Thread->Detach();
}

bool TTDSReader::HasThread() {
  std::lock_guard<TCriticalSection> g(ReaderLock);
  return Thread != nullptr;
}

bool TTDSReader::IsReadingAhead() {
  std::lock_guard<TCriticalSection> g(ReaderLock);
  return Thread && !Thread->IsIdle();
}

bool TTDSReader::IsQuiet() {
  if (!ReaderLock.TryEnter()) return false;
  ReaderLock.Leave();
  return true;
}

}  // namespace tavrin
