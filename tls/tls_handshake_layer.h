// The handshake layer as the record layer sees it: the object that receives
// the handshake, ChangeCipherSpec and alert records, sends alerts, starts
// and ends handshakes and rekeys, and tells which protocol version runs.
// The client and server layers derive from THandshakeLayer; this file holds
// the part every layer shares with the record layer: the handshaking flag
// (mirrored by the record layer's HandshakeDone event), the pending-rekey
// flag, the session record, the reassembly of handshake messages from
// records with the record-boundary rules, ChangeCipherSpec, alerts both
// ways with the close_notify sequence, TLS 1.3 KeyUpdate, rekeying, the
// switch between protocol services, the common send routines, and the
// received Certificate message with the trust decision over it
// (tls/tls_certificate_chain.h).
// EKqAlertError is the exception of a protocol error found locally, raised
// after its alert was written.
// Invariants: a layer belongs to exactly one record layer, which creates it
// through its THandshakeLayerClass and destroys it before anything else of
// its own; the handshaking flag changes only through SetHandshaking, so the
// HandshakeDone event is signalled exactly while the flag is false; a
// partial handshake message never grows beyond kMaxHandshakeMessage; once
// ParametersFixed the protocol service no longer changes; once our
// close_notify is written the layer writes nothing more, and the shutdown
// state only moves towards both-closed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/kq_errors.h"
#include "base/rtl_intf.h"
#include "base/rtl_threads.h"
#include "crypto/random/kq_random.h"
#include "tls/tls_handshake_protocol.h"
#include "tls/tls_messages.h"
#include "tls/tls_session.h"
#include "tls/tls_settings.h"

namespace tavrin {

class TRecordLayer;
class TRecordMessage;
class THandshakeLayer;

// Makes the protocol service of Protocol for Layer; with Previous, the new
// service takes over its transcript and master secret (CreateFrom).
using THandshakeProtocolFactory = std::unique_ptr<THandshakeProtocolService> (*)(
    THandshakeLayer& Layer, TKqSSLProtocol Protocol, THandshakeProtocolService* Previous);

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
  // The largest handshake message reassembled, header included; a longer
  // announced length is refused with decode_error.
  static constexpr int32_t kMaxHandshakeMessage = 256 * 1024;

  // Without a factory the layer runs without a protocol service (it then
  // overrides GetProtocol). With one, the service of the lowest enabled
  // protocol is installed. "Internal Error" without the process-wide random
  // generator.
  THandshakeLayer(TRecordLayer& RecordLayer, TKqSecurityOptions& Options,
                  THandshakeProtocolFactory ProtocolFactory = nullptr);
  THandshakeLayer(const THandshakeLayer&) = delete;
  THandshakeLayer& operator=(const THandshakeLayer&) = delete;
  virtual ~THandshakeLayer();

  // --- slots
  // ChangeCipherSpecSent and Abbreviated become false.
  virtual void Reset();
  // Randoms zeroed, the pending suite freed.
  virtual void ClearSecrets() noexcept;
  // The client writes its first hello; a server waits.
  virtual void StartHandshake() = 0;
  // The client sends a new ClientHello, the server a HelloRequest.
  virtual void Renegotiate() = 0;
  virtual void ProcessHandshakeMessage(THandshakeMessage& Message) = 0;
  virtual void AfterHandshakeMessage(TKqHandshakeType Type) = 0;

  // The version the records are built and read for: the service's.
  virtual TKqSSLProtocol GetProtocol() const;

  // A renegotiation (TLS 1.3: a KeyUpdate asking for one in return) unless
  // one is running or pending. Below TLS 1.3 only when the first handshake
  // confirmed secure renegotiation (RFC 5746); otherwise nothing happens.
  virtual void RequestRekey();
  // The application's explicit request (TSecureController::Renegotiate);
  // here the same as RequestRekey.
  virtual void RequestRenegotiation() { RequestRekey(); }
  // Whether this side's renegotiation_info saw the peer confirm secure
  // renegotiation (RFC 5746) in the first handshake.
  bool SecureRenegotiationConfirmed() const;
  // close_notify, once; never raises for the shutdown state. From then on
  // the layer writes nothing: answers and requests the peer's messages
  // would call for are dropped, alerts are raised without going out.
  virtual void SendCloseNotify();
  // Whether this side's close_notify went out (or was written).
  bool CloseNotifySent() const noexcept { return ShutdownSent.load(std::memory_order_acquire); }

  // The records of these three types, unprotected: RecordMessage.Payload()
  // from ReadPos, PayloadLength bytes. Each returns the status the receive
  // loop goes on with.
  virtual TKqSSLStatus ProcessHandshake(TRecordMessage& Record);
  virtual TKqSSLStatus ProcessChangeCipherSpec(TRecordMessage& Record);
  virtual TKqSSLStatus ProcessAlert(TRecordMessage& Record);

  // Writes the alert as one record (its level by AlertLevelOf), then
  // raises EKqAlertError with ErrorCode.
  [[noreturn]] virtual void SendAlertAndRaise(TKqAlertDescription Description, TKqErrorCode ErrorCode);

  // The extension block of a hello (or of EncryptedExtensions) into List,
  // read as End reads it: a cut block is decode_error, a value the list
  // refuses illegal_parameter.
  void ReadHelloExtensions(TTLSHelloExtensions& List, THandshakeMessage& Message, TKqSSLConnectionEnd End);

  // Moves to another protocol's service (the transcript and master secret
  // carry over). Once the parameters are fixed, or for a protocol that is
  // not enabled, another protocol gives protocol_version.
  void SwitchProtocol(TKqSSLProtocol Protocol);
  // A suite for SessionInfo's cipher from the service, installed into the
  // record layer for the direction(s).
  void InstallKeys(TKqKeyDirection Direction);
  void SendKeyUpdate(TKqKeyUpdateRequest Request);
  void ProcessKeyUpdate(THandshakeMessage& Message);
  // After ProcessKeyUpdate: our own KeyUpdate(update_not_requested) when
  // the peer's asked for one.
  void AnswerKeyUpdate();
  void SendChangeCipherSpec();
  void SendFinished();
  void SendCertificate(TKqCertificateList* Certificates);
  void SendCertificateVerify(TKqCertificate* Certificate);
  void VerifyPeerCertificateVerify(THandshakeMessage& Message);

  // A received Certificate message: its first certificate becomes the
  // remote certificate (of the session too), its key is checked (no DSA,
  // no RSA below 1024 bits) and, unless TrustServerCertificate is set or
  // OnNeedVerifyCertificate declines, the list is verified; the highest
  // status bit no Ignore option lets pass goes out as bad_certificate with
  // its error code. An empty list is decode_error at a client; at a server
  // (no client certificate) only OnServerCertificateValidation may object.
  void ProcessCertificate(THandshakeMessage& Message);
  // The status of List (leaf first): an empty one is handshake_failure
  // with seCertificateNotExists. The name checked is Options' ServerHostName,
  // else GetServerName (which then fills ServerHostName).
  TKqCertificateStatusSet VerifyRemoteCertificate(std::span<TKqCertificate* const> List);
  // The last host name of the server_name extension the client offers, or
  // empty.
  std::string GetServerName() const;

  bool GetHandshaking() const noexcept { return Handshaking; }
  // A change also resets (true) or signals (false) the record layer's
  // HandshakeDone.
  void SetHandshaking(bool Value);
  // This side asked for a renegotiation or key update that has not ended.
  bool GetRekeyPending() const noexcept { return RekeyPending.load(std::memory_order_acquire); }
  void SetRekeyPending(bool Value) noexcept { RekeyPending.store(Value, std::memory_order_release); }

  // The current local time, seconds since 1970, as 4 big-endian bytes.
  static void UnixTimeBytes(uint8_t (&Bytes)[4]);
  // Wipes the service's transcript and master secret.
  void ReleaseTranscript() noexcept;
  TKqCertificate* OwnCertificate() const;
  bool PostHandshakeAuthOffered() const;

  TKqSSLSessionInfo& SessionInfo() noexcept { return Session; }
  TRecordLayer& RecordLayer() noexcept { return Records; }
  TKqSecurityOptions& Options() noexcept { return Settings; }
  THandshakeProtocolService* ProtocolService() noexcept { return Service.get(); }
  THandshakeMessage& OutMessage() noexcept { return Out; }
  // Client random (0..31), server random (32..63).
  TBytes& Randoms() noexcept { return RandomBytes; }
  TKqCertificateList& OwnCertificates() noexcept { return *OwnCertificateList; }
  TKqCertificate* GetRemoteCertificate() const noexcept { return RemoteCertificate.get(); }
  void SetRemoteCertificate(TKqCertificatePtr Value);
  // The last handshake message, or once a close_notify went either way the
  // shutdown state (htShuttdownSent, htShuttdownRecv, htShuttedDown).
  TKqHandshakeType GetLastMessageType() const noexcept;
  int32_t GetFragmentCount() const noexcept { return FragmentCount; }

  bool ParametersFixed = false;
  bool FinishedSent = false;
  bool Abbreviated = false;
  bool ExtendedMasterSecret = false;
  bool KeyUpdateRequested = false;
  bool ChangeCipherSpecSent = false;

 protected:
  IKqRandom& Random() noexcept { return *RandomGenerator; }
  // The options' hello lists; EKqError seInvalidInputArgs when one is
  // missing.
  TTLSHelloExtensions& RequireClientHelloExtensions();
  TTLSHelloExtensions& RequireServerHelloExtensions();
  // OutMessage, its header written, into the transcript and out.
  void SendOutWithHeader();
  // The pending suite, created for both directions when missing.
  TCipherSuite& PendingSuite();
  // Writes Data as records of Type unless our close_notify went out;
  // false when dropped.
  bool WriteUnlessClosed(const uint8_t* Data, int32_t Count, TKqContentType Type);
  // The order of the handshake only: the shutdown state is kept apart, so
  // post-handshake messages received after a close_notify cannot undo it.
  TKqHandshakeType LastMessageType = htNothing;

 private:
  void InstallService(std::unique_ptr<THandshakeProtocolService> Value);
  // OutMessage, its header written, into the transcript and out.
  void SendOutMessage();
  THandshakeProtocolService& RequireService() const;
  // The messages complete in Data[Offset, Offset + Count); returns the
  // bytes consumed.
  int32_t DispatchMessages(const TBytes& Data, int32_t Offset, int32_t Count, bool Continued);

  TRecordLayer& Records;
  TKqSecurityOptions& Settings;
  THandshakeProtocolFactory Factory;
  std::unique_ptr<TCipherSuite> PendingCipherSuite;
  TCriticalSection Lock;
  TBytes Fragments;
  int32_t FragmentCount = 0;
  TIntfPtr<IKqRandom> RandomGenerator;
  std::unique_ptr<THandshakeProtocolService> Service;
  THandshakeMessage Out;
  TBytes RandomBytes;
  TKqSSLSessionInfo Session;
  TKqCertificateListPtr OwnCertificateList;
  // Shared with the session record (see TKqSSLSessionInfo).
  std::shared_ptr<TKqCertificate> RemoteCertificate;
  bool Handshaking = true;
  // Set and cleared under the record layer's write lock; the reader checks
  // it for an overdue update without that lock.
  std::atomic<bool> RekeyPending{false};
  // Set under the record layer's write lock (and the handshake's Lock):
  // every writer decides on them holding the write lock; a bare read only
  // reports the state.
  std::atomic<bool> ShutdownSent{false};
  std::atomic<bool> ShutdownReceived{false};
};

// The class reference of a handshake layer: makes a new layer of that class.
using THandshakeLayerClass = std::unique_ptr<THandshakeLayer> (*)(TRecordLayer& RecordLayer,
                                                                  TKqSecurityOptions& Options);

template <class T>
std::unique_ptr<THandshakeLayer> CreateHandshakeLayer(TRecordLayer& RecordLayer, TKqSecurityOptions& Options) {
  return std::make_unique<T>(RecordLayer, Options);
}

}  // namespace tavrin
