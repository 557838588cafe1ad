// TSecureController: one TLS connection over a transport it never sees.
// Outgoing records leave through OnSendDataToTarget, raw bytes are pulled
// through OnReceiveDataFromSource, and the end of the connection is told
// through OnClose. The controller owns the record layer (and through it the
// handshake layer), the buffer of received raw bytes and the buffer of
// decrypted application data. Connect runs the handshake on the caller's
// thread; WriteData and ReadData then carry application data.
// Invariants:
//  - Closed changes once, false to true, under Lock; StoredError is set
//    only by the thread that closed the connection and taken out (raised
//    once) by CheckError; Lock is never held while an event or the record
//    layer runs;
//  - every alert the record or handshake layer writes before it raises
//    reaches the peer: the output is flushed on the way out of every
//    processing step, unless the connection is closed;
//  - records leave in the order they were written and none stays behind
//    in the pipe: whoever puts records into it sets OutputPending once
//    they are readable and then tries the flush; the flush's holder takes
//    the flag and sends until it finds the flag clear after its release,
//    so a thread that finds the flush held may leave its records to it;
//  - a reader never waits for a writer's send: after processing it only
//    tries the flush, leaves its records (alerts, key update answers,
//    handshake messages) to a writer counted in ActiveWriters (from
//    before the writer's records to after its flush, and it looks at the
//    flag once more when it stops counting), and never sends records of a
//    writer still counted: finding one after reading the pipe, it leaves
//    everything there for that writer. A writer blocked on a full
//    transport thus never keeps the reader of its connection from
//    draining. Only a failed processing step waits for the flush, so that
//    its alert goes out before the connection closes;
//  - fed record by record, a read asks the source for a header (5 bytes)
//    and then exactly the rest of that record, never beyond it;
//  - ReadData gives 0 only after the peer's close_notify, and from then on;
//    a source that ends without one is a closed connection
//    (seConnectionClosed), never a clean end of data;
//  - after a fatal alert, sent or received, the connection is closed: the
//    stream cannot be read on past a record that failed;
//  - application data never goes out while a handshake runs; for a
//    renegotiating client that is from its ClientHello to the end of the
//    handshake or the server's refusal;
//  - Close calls OnClose twice (once inside CloseWithError, guarded, and
//    once more unguarded) unless the handler clears the controller's
//    OnClose from inside itself, which is what an owner that wants one
//    call does.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/kq_errors.h"
#include "base/rtl_classes.h"
#include "base/rtl_exception.h"
#include "base/rtl_threads.h"
#include "tls/tls_handshake_layer.h"
#include "tls/tls_settings.h"

namespace tavrin {

class TRecordLayer;
class TRecordMessage;
class TReceiveBuffer;
class TKqCertificate;
class TKqSSLSessionInfo;

// The reading time-out of ReadData with WaitForReceivedData: its text (the
// milliseconds waited) and the SocketException code it carries.
inline constexpr const char* SReadingTimedOut = "The reading timed out after %d milliseconds";
inline constexpr int32_t kReadingTimedOutCode = 503;

class TSecureController {
 public:
  // Sends Count bytes from Buffer + Offset; raises when it cannot.
  using TSendDataEvent = std::function<void(const uint8_t* Buffer, int32_t Offset, int32_t Count)>;
  // Places at most Count bytes at Buffer + Offset and returns how many; 0
  // or less means the source is closed.
  using TReceiveDataEvent = std::function<int32_t(uint8_t* Buffer, int32_t Offset, int32_t Count)>;
  using TCloseEvent = std::function<void(TSecureController& Sender)>;

  // Received raw bytes are asked for in pieces of this size when no
  // particular count is needed.
  static constexpr int32_t kReadChunk = 0x9000;
  static constexpr int32_t kReceiveBlockSize = 16384;

  // Options must outlive the controller.
  TSecureController(TKqSecurityOptions& Options, THandshakeLayerClass HandshakeLayerClass);
  TSecureController(const TSecureController&) = delete;
  TSecureController& operator=(const TSecureController&) = delete;
  // Closes (errors swallowed) unless Options.SkipCloseOnDestroy.
  virtual ~TSecureController();

  // Checks the events and options, then runs the handshake to its end (a
  // server with StartBackgroundReceive returns at once: its handshake runs
  // as data arrives).
  virtual void Connect();
  // Count bytes as application data; returns Count. While a handshake
  // runs (a renegotiation, or the first one that another thread or a
  // background receiver completes) it waits up to Options.Timeout, where 0
  // means no limit: then only the handshake's end or the connection's close
  // ends the wait. seInvalidOperation after this side's close_notify.
  int32_t WriteData(const uint8_t* Buffer, int32_t Offset, int32_t Count);
  // Up to Count decrypted bytes; 0 once the peer's close_notify ended the
  // connection and everything before it was read (and on every read
  // after that).
  int32_t ReadData(uint8_t* Buffer, int32_t Offset, int32_t Count);
  // The receive buffer's wait for Count bytes (Timeout ms, -1 no limit).
  bool WaitForData(int32_t Count, int32_t Timeout);
  int64_t DataLength();
  // A renegotiation (TLS 1.3: a KeyUpdate); seInvalidOperation while one
  // runs, once closed or after this side's close_notify.
  void Renegotiate();
  // close_notify; nothing once closed, seInvalidOperation while handshaking.
  void Shutdown();
  // Ends the connection without an error and without close_notify.
  void Close();
  // Ends the connection keeping a copy of Error (null: no error).
  void CloseWithError(const Exception* Error);
  // Raises the stored error, once.
  void CheckError();
  // A new handshake layer without keys, then Connect again.
  virtual void RestartHandshake();

  // A copy of the stored error (null: none); the error stays stored.
  std::unique_ptr<Exception> StoredErrorValue();
  TKqCertificate* RemoteCertificate();
  TKqSSLSessionInfo& SessionInfo();
  TNotifyEvent GetOnDataReceived();
  void SetOnDataReceived(TNotifyEvent Handler);

  bool GetClosed() const noexcept { return Closed.load(std::memory_order_acquire); }
  TKqSecurityOptions& Options() noexcept { return Settings; }
  TRecordLayer& RecordLayer() noexcept { return *Records; }

  TSendDataEvent OnSendDataToTarget;
  TReceiveDataEvent OnReceiveDataFromSource;
  TCloseEvent OnClose;

 protected:
  // The client starts the handshake; then records are read and processed
  // until it is complete.
  void RunHandshake();
  // Count < 1: one read of up to kReadChunk bytes, unless unprocessed bytes
  // wait; otherwise exactly Count bytes, in as many reads as it takes.
  void ReadFromSource(int32_t Count);
  // Processes the received records, reading what completes the current
  // one; flushes the output afterwards, also when an exception passes.
  TKqSSLStatus ProcessIncoming();
  // Hands the outgoing records to OnSendDataToTarget; a failure closes the
  // connection with that failure stored. Without Wait (a reader), a flush
  // another thread holds is left to that thread, which sends these records
  // too, and records are left to a counted writer.
  void FlushOutput(bool Wait = true);
  // Sends what the pipe holds; the caller holds the flush. A Reader finding
  // a writer counted leaves it all in the pipe, marked pending, and gives
  // false.
  bool SendPending(bool Reader);

  TRecordMessage& Incoming() noexcept { return *RecordMessage; }
  TReceiveBuffer& Received() noexcept { return *ReceiveBuffer; }
  // The handshake layer is handshaking (HandshakeDone not signalled).
  bool Handshaking() const;
  // A fatal alert met by ProcessIncoming closes the connection without a
  // stored error, since its caller gets the exception. A reader with no
  // caller (a background receiver) keeps it here instead, for the next
  // operation to raise; other errors and a stored one are left alone.
  void KeepAlertError(const EKqError& Error);

 private:
  // Waits for a running handshake to end before application data goes; a
  // connection closed meanwhile raises its stored error, else "closed".
  void WaitHandshakeDone();
  // The source ended before close_notify, or the controller was closed.
  [[noreturn]] void RaiseClosed();
  int32_t ReadWaiting(uint8_t* Buffer, int32_t Offset, int32_t Count);
  // A read with nothing buffered on a closed connection: the stored error,
  // else 0 after close_notify, else seConnectionClosed.
  int32_t EndOfData();

  TKqSecurityOptions& Settings;
  std::atomic<bool> Closed{false};
  // The peer's close_notify was processed.
  std::atomic<bool> ShutdownReceived{false};
  // Records wait in the pipe: set once they are readable, before a flush
  // is tried; taken by the thread that holds the flush.
  std::atomic<bool> OutputPending{false};
  // Threads in WriteData from their records to the end of their flush.
  std::atomic<int32_t> ActiveWriters{0};
  TCriticalSection Lock;
  std::unique_ptr<Exception> StoredError;
  std::unique_ptr<TRecordMessage> RecordMessage;
  std::unique_ptr<TRecordLayer> Records;
  std::unique_ptr<TReceiveBuffer> ReceiveBuffer;
};

}  // namespace tavrin
