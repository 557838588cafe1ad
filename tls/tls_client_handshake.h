// The client side of the TLS handshake for SSL 3.0 to TLS 1.3: the
// ClientHello with its default extensions (for TLS 1.3 the supported
// versions, a fresh key share and a random legacy session id), the checks
// of every server message and of their order, the client flight,
// resumption of a saved session by ticket or session id, renegotiation,
// and for TLS 1.3 the HelloRetryRequest, the encrypted server flight,
// NewSessionTicket, KeyUpdate and post-handshake authentication.
// Invariants: a message is handled only when the one received before it
// may precede it (the order check runs before any handler); a
// ServerKeyExchange comes for exactly the DHE, ECDHE and anonymous suites;
// renegotiation runs only after a handshake that confirmed RFC 5746, and
// HandshakeDone is reset from its ClientHello on; the
// key-exchange secrets live no longer than the handshake that made them;
// a TLS 1.3 ClientHello never carries a share or a PSK of an earlier
// handshake, and a second ClientHello keeps the first one's random and
// session id; after a TLS 1.3 handshake the transcript is kept only when
// post_handshake_auth was offered, and each post-handshake
// CertificateRequest is answered over it and that request's own messages.
#pragma once

#include "tls/tls_handshake_layer.h"
#include "tls/tls_key_exchange.h"

namespace tavrin {

class TTLSHelloExtension;
class TTLSHelloExtensions;
class TTls13HandshakeProtocol;

class TClientHandshakeLayer : public THandshakeLayer {
 public:
  TClientHandshakeLayer(TRecordLayer& RecordLayer, TKqSecurityOptions& Options);
  ~TClientHandshakeLayer() override;

  // The base's secrets, then the key-exchange values.
  void ClearSecrets() noexcept override;
  // Builds and sends a ClientHello. Without ClientHelloExtensions EKqError
  // seInvalidInputArgs; no offered suite usable under Protocols
  // seInvalidCipherAlgorithm, before anything is sent.
  void StartHandshake() override;
  // Nothing while a handshake runs. Without secure renegotiation confirmed
  // by the server (RFC 5746) EKqError seRenegotiationDenied, nothing sent.
  // Otherwise HandshakeDone is reset from the new ClientHello on (the
  // handshaking flag follows at the ServerHello) until the handshake ends
  // or the server refuses it with a no_renegotiation warning.
  void Renegotiate() override;
  // The base's alert handling; a no_renegotiation warning answering our
  // renegotiating ClientHello also ends that handshake before it began.
  TKqSSLStatus ProcessAlert(TRecordMessage& Record) override;
  // Below TLS 1.3 without secure renegotiation confirmed: EKqError
  // seRenegotiationDenied before anything is sent (the automatic rekey
  // passes over such a connection instead).
  void RequestRenegotiation() override;
  void ProcessHandshakeMessage(THandshakeMessage& Message) override;
  void AfterHandshakeMessage(TKqHandshakeType Type) override;

  bool GetRetryReceived() const noexcept { return RetryReceived; }
  bool GetCertificateRequested() const noexcept { return CertificateRequested; }

 private:
  void PrepareDefaultExtensions(TTLSHelloExtensions& Hello);
  // Unexpected_message (87) when Type may not follow the last message.
  void CheckOrder(TKqHandshakeType Type);
  void ProcessServerHello(THandshakeMessage& Message);
  void CheckServerHelloExtensions(bool ServerVersionTls12, TKqSSLProtocol& Protocol);
  // The server's application_layer_protocol_negotiation against ours:
  // no_application_protocol (120) unless it names one protocol we offered.
  void CheckSelectedProtocol(const TTLSHelloExtension& Selected, const TTLSHelloExtension& Offered);
  void ProcessCertificateRequest(THandshakeMessage& Message);
  void ProcessServerFinished(THandshakeMessage& Message);
  void ProcessNewSessionTicket(THandshakeMessage& Message);
  void ProcessHelloRequest(THandshakeMessage& Message);
  void SendClientFlight();
  // TLS 1.3
  void ProcessTls13ServerHello(const TBytes& SessionId);
  void AfterTls13ServerHello();
  void ProcessEncryptedExtensions(THandshakeMessage& Message);
  void SendTls13ClientFlight();
  // Certificate, CertificateVerify when there is a certificate, Finished.
  void AnswerPostHandshakeCertificateRequest();
  // The TLS 1.3 service; seInternalError under another.
  TTls13HandshakeProtocol& Tls13Service();
  void WriteClientHello();
  // pre_shared_key and psk_key_exchange_modes for the session's newest
  // ticket, when it is one of a TLS 1.3 session that may be resumed.
  void OfferPsk(TTLSHelloExtensions& Hello);
  // The binder of OutMessage's pre_shared_key, over the transcript so far
  // and the hello up to its binders.
  void WritePskBinder();
  void EndHandshake();

  TClientKeyExchange KeyExchange;
  bool RetryReceived = false;
  bool CertificateRequested = false;
  // A HelloRequest that arrived while a handshake ran: ignored, and the
  // order check goes on from the message before it.
  bool HelloRequestIgnored = false;
  TKqHandshakeType OrderBeforeHelloRequest = htNothing;
  // A renegotiating ClientHello went out and no ServerHello answered yet.
  bool RenegotiationHelloSent = false;
  // The hello as sent, for a second ClientHello after a HelloRetryRequest.
  uint16_t HelloVersion = 0;
  TKqSSLProtocol HelloProtocol = spTls12;
  // The versions the hello can negotiate (enabled, and run by an offered
  // suite): what a ServerHello may choose, and what the downgrade
  // sentinel is judged by.
  TKqSSLProtocols HelloProtocols;
  TBytes HelloSessionId, HelloSuites, HelloMethods;
  TKqSSLCipherAlgorithm RetrySuite = caNone;
  // The suite of the offered PSK's session; caNone when none is offered.
  TKqSSLCipherAlgorithm PskSuite = caNone;
  bool TicketReceived = false;
};

}  // namespace tavrin
