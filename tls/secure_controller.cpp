// The secure controller: the handshake loop, reading raw bytes exactly up
// to record boundaries, flushing the outgoing records through the send
// event, application data both ways and the close and error rules.
#include "tls/secure_controller.h"

#include <mutex>

#include "base/kq_errors.h"
#include "base/net_exceptions.h"
#include "tls/tls_messages.h"
#include "tls/tls_record_layer.h"
#include "vio/receive_buffer.h"

namespace tavrin {

namespace {

using TLock = std::lock_guard<TCriticalSection>;

constexpr int32_t kRecordHeaderLength = 5;

// Leaves the flush lock its owner entered.
class TFlushHeld {
 public:
  explicit TFlushHeld(TRecordLayer& Layer) : Records(Layer) {}
  TFlushHeld(const TFlushHeld&) = delete;
  TFlushHeld& operator=(const TFlushHeld&) = delete;
  ~TFlushHeld() { Records.LeaveFlushLock(); }

 private:
  TRecordLayer& Records;
};

// Counts a writer from Start to the end of its scope.
class TActiveWriter {
 public:
  explicit TActiveWriter(std::atomic<int32_t>& Count) : Writers(Count) {}
  TActiveWriter(const TActiveWriter&) = delete;
  TActiveWriter& operator=(const TActiveWriter&) = delete;
  ~TActiveWriter() {
    if (Counted) Writers.fetch_sub(1, std::memory_order_seq_cst);
  }
  void Start() {
    Writers.fetch_add(1, std::memory_order_seq_cst);
    Counted = true;
  }

 private:
  std::atomic<int32_t>& Writers;
  bool Counted = false;
};

// A fatal alert, sent by this side (EKqAlertError) or received, ends the
// TLS connection (RFC 5246 7.2.2, RFC 8446 6.2).
bool EndsConnection(const EKqError& E) {
  return E.ErrorCode == seFailureAlert || E.InheritsFrom(EKqAlertError::StaticClassInfo());
}

}  // namespace

TSecureController::TSecureController(TKqSecurityOptions& Options, THandshakeLayerClass HandshakeLayerClass)
    : Settings(Options),
      RecordMessage(std::make_unique<TRecordMessage>()),
      Records(std::make_unique<TRecordLayer>(Options, HandshakeLayerClass)),
      ReceiveBuffer(std::make_unique<TReceiveBuffer>(kReceiveBlockSize)) {}

TSecureController::~TSecureController() {
  if (Settings.SkipCloseOnDestroy) return;
  try {
    Close();
  } catch (...) {
    // A destructor cannot raise; the owner's close handler failed while
    // the controller went away.
  }
}

bool TSecureController::Handshaking() const { return !Records->HandshakeDone().IsSet(); }

void TSecureController::RaiseClosed() { throw EKqError(seConnectionClosed); }

// ---------------------------------------------------------------------------
// Handshake

void TSecureController::Connect() {
  if (!OnSendDataToTarget || !OnReceiveDataFromSource) throw EKqError(seInvalidInputArgs);
  if (Settings.Protocols.Empty()) throw EKqError(seNormalConnectionIsNotSupported);
  if (Settings.CipherAlgorithms.empty()) throw EKqError(seInvalidCipherAlgorithm);
  if (Settings.Entity == ceServer) {
    if (!Settings.OnCertificateRequest) throw EKqError(seServerCertificateNotSpecified);
    if (Settings.StartBackgroundReceive) return;
  }
  RunHandshake();
}

void TSecureController::RunHandshake() {
  CheckError();
  if (GetClosed()) RaiseClosed();
  if (Settings.Entity == ceClient) {
    Records->StartHandshake();
    FlushOutput();
  }
  while (Handshaking()) {
    // A failed send closed the connection: its own error says more than
    // "closed".
    CheckError();
    ReadFromSource(0);
    const TKqSSLStatus status = ProcessIncoming();
    // close_notify in the middle of a handshake: nothing more will come.
    if (status == ssShuttedDown && Handshaking()) {
      CloseWithError(nullptr);
      RaiseClosed();
    }
  }
  // The last flight may have failed to leave.
  CheckError();
}

void TSecureController::RestartHandshake() {
  Records->Reset();
  Connect();
}

// ---------------------------------------------------------------------------
// Raw bytes in and records out

void TSecureController::ReadFromSource(int32_t Count) {
  if (!OnReceiveDataFromSource) throw EKqError(seInvalidInputArgs);
  TRecordMessage& m = *RecordMessage;
  if (Count < 1) {
    if (m.WritePos > m.ReadPos) return;
    if (GetClosed()) RaiseClosed();
    m.EnsureFree(kReadChunk);
    const int32_t got = OnReceiveDataFromSource(m.Data.data(), m.WritePos, kReadChunk);
    if (got < 1) RaiseClosed();
    if (got > kReadChunk) throw EKqError(seInvalidInputArgs);
    m.WritePos += got;
    return;
  }
  m.EnsureFree(Count);
  int32_t remaining = Count;
  while (remaining > 0) {
    if (GetClosed()) RaiseClosed();
    const int32_t got = OnReceiveDataFromSource(m.Data.data(), m.WritePos, remaining);
    if (got < 1) RaiseClosed();
    // More than asked would overrun the buffer and the record boundary.
    if (got > remaining) throw EKqError(seInvalidInputArgs);
    m.WritePos += got;
    remaining -= got;
  }
}

TKqSSLStatus TSecureController::ProcessIncoming() {
  TKqSSLStatus status = ssMessageIncomplete;
  try {
    int32_t needed = 0;
    status = Records->ProcessRecords(*RecordMessage, *ReceiveBuffer, needed);
    while (needed >= 1 && status != ssShuttedDown) {
      ReadFromSource(needed);
      status = Records->ProcessRecords(*RecordMessage, *ReceiveBuffer, needed);
    }
  } catch (const EKqError& e) {
    // The alert written just before the raise goes out first, before the
    // connection closes under a writer that would have sent it.
    if (!GetClosed()) FlushOutput(true);
    if (EndsConnection(e)) CloseWithError(nullptr);
    throw;
  } catch (...) {
    if (!GetClosed()) FlushOutput(true);
    throw;
  }
  if (status == ssShuttedDown) ShutdownReceived.store(true, std::memory_order_release);
  // Never behind a writer's blocked send: this thread must go on draining
  // the transport for the peer's own writes to end.
  if (!GetClosed()) FlushOutput(false);
  return status;
}

void TSecureController::FlushOutput(bool Wait) {
  const bool reader = !Wait;
  // The records are readable in the pipe before this: whoever takes the
  // flag next reads them.
  OutputPending.store(true, std::memory_order_seq_cst);
  std::unique_ptr<Exception> failure;
  for (;;) {
    // A writer's send may block until the peer reads: a reader leaves its
    // records to a writer that is on its way to sending (it looks at the
    // flag once more after it stopped counting, see WriteData), and keeps
    // draining. The flag was set before this look.
    if (reader && ActiveWriters.load(std::memory_order_seq_cst) > 0) break;
    if (Wait)
      Records->EnterFlushLock();
    else if (!Records->TryEnterFlushLock())
      break;  // the holder looks at the flag after its release
    Wait = false;
    {
      const TFlushHeld held(*Records);
      try {
        // Records written while this thread sends are taken in the same
        // round: their writer may have found the flush held.
        while (OutputPending.exchange(false, std::memory_order_seq_cst))
          if (!SendPending(reader)) break;
      } catch (const Exception& e) {
        failure = CloneKqException(&e);
      } catch (const std::exception& e) {
        failure = std::make_unique<Exception>(e.what());
      }
    }
    // A thread that found the flush held between the last take and the
    // release left its records to no one: try once more.
    if (failure || !OutputPending.load(std::memory_order_seq_cst)) break;
  }
  // Outside the flush lock: closing takes the write lock.
  if (failure) CloseWithError(failure.get());
}

bool TSecureController::SendPending(bool Reader) {
  TKqPipeReader& reader = Records->PipeReader();
  TKqReadResult result;
  if (!reader.TryRead(result) || !result.Buffer) return true;
  const TKqReadOnlySequence& pending = *result.Buffer;
  // A writer counts itself before its records and stops only after its
  // flush, which this thread holds: records of a writer in what was read
  // show as a count here. They stay in the pipe, with this reader's before
  // them, for that writer to send.
  if (Reader && ActiveWriters.load(std::memory_order_seq_cst) > 0) {
    reader.AdvanceTo(pending.GetStart());
    OutputPending.store(true, std::memory_order_seq_cst);
    return false;
  }
  // Consumed whatever happens: records that could not leave are not sent
  // later out of order.
  try {
    if (!pending.GetIsEmpty() && !OnSendDataToTarget) throw EKqError(seInvalidInputArgs);
    TKqSequencePosition position = pending.GetStart();
    TKqMemoryRef piece;
    while (pending.TryGet(position, piece))
      if (piece.Length > 0) OnSendDataToTarget(piece.Ptr(), 0, piece.Length);
  } catch (...) {
    reader.AdvanceTo(pending.GetEnd());
    throw;
  }
  reader.AdvanceTo(pending.GetEnd());
  return true;
}

// ---------------------------------------------------------------------------
// Application data

void TSecureController::WaitHandshakeDone() {
  if (!Handshaking()) return;
  const TWaitResult waited = Records->HandshakeDone().WaitFor(Settings.EffectiveTimeout());
  // A handshake that failed closed the connection: its own error first.
  if (GetClosed()) {
    CheckError();
    RaiseClosed();
  }
  if (waited == TWaitResult::wrTimeout) throw EKqError(seTimeoutSession);
}

int32_t TSecureController::WriteData(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (Count < 0 || Offset < 0 || (Buffer == nullptr && Count > 0)) throw EKqError(seInvalidInputArgs);
  CheckError();
  if (GetClosed()) RaiseClosed();
  // Nothing follows this side's close_notify.
  if (Records->HandshakeLayer().CloseNotifySent()) throw EKqError(seInvalidOperation);
  {
    // From its records on, this writer sends what readers leave pending;
    // once it stops counting, it looks again (a reader may have left
    // records just before).
    TActiveWriter active(ActiveWriters);
    for (;;) {
      WaitHandshakeDone();
      // Under the write lock, which every handshake message takes too, and
      // the client's renegotiation turns to handshaking before its hello
      // does: no handshake starts between the check and the records.
      std::lock_guard<TCriticalSection> writing(Records->WriteLockObject());
      if (Handshaking()) continue;
      active.Start();
      Records->WriteRecords(Buffer ? Buffer + Offset : nullptr, Count, ctApplicationData);
      break;
    }
    FlushOutput();
  }
  if (OutputPending.load(std::memory_order_seq_cst)) FlushOutput();
  CheckError();
  return Count;
}

int32_t TSecureController::ReadData(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  // Count 0 would copy nothing and read the connection forever.
  if (Buffer == nullptr || Offset < 0 || Count < 1) throw EKqError(seInvalidInputArgs);
  if (Settings.WaitForReceivedData) return ReadWaiting(Buffer, Offset, Count);
  int32_t copied = ReceiveBuffer->Read(Buffer, Offset, Count);
  while (copied == 0) {
    if (GetClosed()) return EndOfData();
    // Bytes left over are the start of a record: only what completes it
    // is read.
    if (RecordMessage->WritePos == RecordMessage->ReadPos) ReadFromSource(kRecordHeaderLength);
    const TKqSSLStatus status = ProcessIncoming();
    copied = ReceiveBuffer->Read(Buffer, Offset, Count);
    if (status == ssShuttedDown) {
      CloseWithError(nullptr);
      break;
    }
  }
  return copied;
}

int32_t TSecureController::ReadWaiting(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  CheckError();
  const uint32_t timeout = Settings.EffectiveTimeout();
  TKqErrorCode status = seSuccess;
  ReceiveBuffer->WaitForData(1, timeout == INFINITE ? -1 : static_cast<int32_t>(timeout), status);
  if (status == seConnectionTimeout)
    throw SocketException::CreateFmt(SReadingTimedOut, {static_cast<int64_t>(timeout)}, kReadingTimedOutCode);
  const int32_t copied = ReceiveBuffer->Read(Buffer, Offset, Count);
  // Bytes that arrived before a failure are the caller's; the failure is
  // raised by the next call.
  if (copied > 0) return copied;
  return EndOfData();
}

int32_t TSecureController::EndOfData() {
  CheckError();
  if (ShutdownReceived.load(std::memory_order_acquire)) return 0;
  RaiseClosed();
}

bool TSecureController::WaitForData(int32_t Count, int32_t Timeout) {
  return ReceiveBuffer->WaitForData(Count, Timeout);
}

int64_t TSecureController::DataLength() { return ReceiveBuffer->GetDataLength(); }

// ---------------------------------------------------------------------------
// Renegotiation, shutdown and closing

void TSecureController::Renegotiate() {
  if (GetClosed() || Handshaking() || Records->HandshakeLayer().CloseNotifySent()) throw EKqError(seInvalidOperation);
  Records->Renegotiate();
  FlushOutput();
  CheckError();
}

void TSecureController::Shutdown() {
  CheckError();
  if (GetClosed()) return;
  if (Handshaking()) throw EKqError(seInvalidOperation);
  Records->Shutdown();
  FlushOutput();
  CheckError();
}

void TSecureController::CloseWithError(const Exception* Error) {
  if (GetClosed()) return;
  {
    TLock guard(Lock);
    if (GetClosed()) return;
    StoredError = CloneKqException(Error);
    Closed.store(true, std::memory_order_release);
  }
  try {
    // A copy: the handler may clear OnClose while it runs.
    const TCloseEvent handler = OnClose;
    if (handler) handler(*this);
  } catch (...) {
    // The connection is closed either way; Close calls the handler once
    // more without this guard, so a handler's failure can still be seen.
  }
  {
    TLock writing(Records->WriteLockObject());
    Records->SetHandshaking(false);
    // A renegotiating client's writers wait from its hello on, before the
    // flag turns: they are let go too.
    Records->HandshakeDone().SetEvent();
  }
  ReceiveBuffer->SetClosed();
}

void TSecureController::Close() {
  CloseWithError(nullptr);
  if (OnClose) {
    const TCloseEvent handler = OnClose;
    handler(*this);
    OnClose = nullptr;
  }
}

void TSecureController::KeepAlertError(const EKqError& Error) {
  if (!EndsConnection(Error)) return;
  TLock guard(Lock);
  if (!StoredError) StoredError = CloneKqException(&Error);
}

void TSecureController::CheckError() {
  std::unique_ptr<Exception> error;
  {
    TLock guard(Lock);
    error = std::move(StoredError);
  }
  if (error) RaiseKqException(*error);
}

// ---------------------------------------------------------------------------
// Accessors

std::unique_ptr<Exception> TSecureController::StoredErrorValue() {
  // A copy: CheckError on another thread may free the stored one.
  TLock guard(Lock);
  return CloneKqException(StoredError.get());
}

TKqCertificate* TSecureController::RemoteCertificate() { return Records->HandshakeLayer().GetRemoteCertificate(); }

TKqSSLSessionInfo& TSecureController::SessionInfo() { return Records->HandshakeLayer().SessionInfo(); }

TNotifyEvent TSecureController::GetOnDataReceived() { return ReceiveBuffer->GetOnDataReceived(); }

void TSecureController::SetOnDataReceived(TNotifyEvent Handler) { ReceiveBuffer->SetOnDataReceived(Handler); }

}  // namespace tavrin
