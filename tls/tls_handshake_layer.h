// The handshake layer as the record layer sees it: the object that receives
// the handshake, ChangeCipherSpec and alert records, sends alerts, starts
// and ends handshakes and rekeys, and tells which protocol version runs.
// The client and server layers derive from THandshakeLayer; this file holds
// the part every layer shares with the record layer: the handshaking flag
// (mirrored by the record layer's HandshakeDone event), the pending-rekey
// flag, the session record and the sending of alerts. EKqAlertError is the
// exception of a protocol error found locally, raised after its alert was
// written.
// Invariants: a layer belongs to exactly one record layer, which creates it
// through its THandshakeLayerClass and destroys it before anything else of
// its own; the handshaking flag changes only through SetHandshaking, so the
// HandshakeDone event is signalled exactly while the flag is false.
#pragma once

#include <cstdint>
#include <memory>

#include "base/kq_errors.h"
#include "tls/tls_session.h"
#include "tls/tls_settings.h"

namespace tavrin {

class TRecordLayer;
class TRecordMessage;

// A protocol error found here: the alert was sent, then this was raised.
class EKqAlertError : public EKqError {
 public:
  explicit EKqAlertError(TKqErrorCode code) : EKqError(code) {}
  TAVRIN_EXCEPTION_CLASS(EKqAlertError, EKqError)
};

// The alert's description byte (RFC 5246, RFC 8446).
uint8_t AlertDescriptionToByte(TKqAlertDescription Description) noexcept;
// The description of a byte; false for a byte no description has.
bool ByteToAlertDescription(uint8_t Value, TKqAlertDescription& Description) noexcept;
// The level an alert of that description goes out with: warning for the
// certificate complaints, user_canceled and no_renegotiation, else fatal.
TKqAlertLevel AlertLevelOf(TKqAlertDescription Description) noexcept;

class THandshakeLayer {
 public:
  THandshakeLayer(TRecordLayer& RecordLayer, TKqSecurityOptions& Options);
  THandshakeLayer(const THandshakeLayer&) = delete;
  THandshakeLayer& operator=(const THandshakeLayer&) = delete;
  virtual ~THandshakeLayer();

  // The version the records are built and read for; before the version is
  // negotiated, the lowest one enabled.
  virtual TKqSSLProtocol GetProtocol() const = 0;

  // The client writes its first hello; a server waits.
  virtual void StartHandshake() = 0;
  // A renegotiation (TLS 1.3: a KeyUpdate asking for one in return) unless
  // one is running or pending.
  virtual void RequestRekey() = 0;
  // close_notify, once.
  virtual void SendCloseNotify() = 0;

  // The records of these three types, unprotected: RecordMessage.Payload()
  // from ReadPos, PayloadLength bytes (never 0: the record layer refuses
  // empty ones). Each returns the status the receive loop goes on with.
  virtual TKqSSLStatus ProcessHandshake(TRecordMessage& Record) = 0;
  virtual TKqSSLStatus ProcessChangeCipherSpec(TRecordMessage& Record) = 0;
  virtual TKqSSLStatus ProcessAlert(TRecordMessage& Record) = 0;

  // Writes the alert as one record (its level by AlertLevelOf), then
  // raises EKqAlertError with ErrorCode.
  [[noreturn]] virtual void SendAlertAndRaise(TKqAlertDescription Description, TKqErrorCode ErrorCode);

  bool GetHandshaking() const noexcept { return Handshaking; }
  // A change also resets (true) or signals (false) the record layer's
  // HandshakeDone.
  void SetHandshaking(bool Value);
  // This side asked for a renegotiation or key update that has not ended.
  bool GetRekeyPending() const noexcept { return RekeyPending; }
  void SetRekeyPending(bool Value) noexcept { RekeyPending = Value; }

  TKqSSLSessionInfo& SessionInfo() noexcept { return Session; }
  TRecordLayer& RecordLayer() noexcept { return Records; }
  TKqSecurityOptions& Options() noexcept { return Settings; }

 private:
  TRecordLayer& Records;
  TKqSecurityOptions& Settings;
  TKqSSLSessionInfo Session;
  bool Handshaking = true;
  bool RekeyPending = false;
};

// The class reference of a handshake layer: makes a new layer of that class.
using THandshakeLayerClass = std::unique_ptr<THandshakeLayer> (*)(TRecordLayer& RecordLayer,
                                                                  TKqSecurityOptions& Options);

template <class T>
std::unique_ptr<THandshakeLayer> CreateHandshakeLayer(TRecordLayer& RecordLayer, TKqSecurityOptions& Options) {
  return std::make_unique<T>(RecordLayer, Options);
}

}  // namespace tavrin
