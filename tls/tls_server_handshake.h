// The server side of the TLS handshake for SSL 3.0 to TLS 1.3: the
// ClientHello checks and choices (version, ticket resumption, suite in the
// client's order, compression, renegotiation_info and the extended master
// secret), the ServerHello with the downgrade sentinels, the server
// flights of full and resumed handshakes, the client's flight with its
// certificate (checked for the clientAuth purpose), NewSessionTicket,
// renegotiation in both directions and the order of the client's messages.
// For TLS 1.3: the key share choice among NamedGroups with one
// HelloRetryRequest at most, the ServerHello with the middlebox
// ChangeCipherSpec, the encrypted flight (EncryptedExtensions,
// CertificateRequest, Certificate, CertificateVerify, Finished), the
// client's flight, tickets and the KeyUpdate answer.
// Invariants: a message is handled only when the one received before it
// may precede it; a ticket resumes only in the version it was sealed for,
// with a suite the client offers and with the extended master secret; the
// suite's key exchange always matches the own certificate's key; a
// renegotiating ClientHello is answered only after a first handshake that
// confirmed RFC 5746 and only when renegotiation is allowed (or this side
// asked for it), otherwise it gets a no_renegotiation warning and nothing
// of the connection changes; key-exchange secrets and the premaster live
// no longer than the handshake that made them; a TLS 1.3 key share is
// taken only for a group in NamedGroups, and a second ClientHello must
// bring the share asked for and keep the suite.
#pragma once

#include <cstdint>
#include <memory>

#include "tls/tls_handshake_layer.h"
#include "tls/tls_key_exchange.h"
#include "tls/tls_session.h"

namespace tavrin {

class TTLSHelloExtensions;

class TServerHandshakeLayer : public THandshakeLayer {
 public:
  TServerHandshakeLayer(TRecordLayer& RecordLayer, TKqSecurityOptions& Options);
  ~TServerHandshakeLayer() override;

  // The base's reset; the retry flag cleared, the resumed session made.
  void Reset() override;
  // The base's secrets, the key-exchange values and the premaster.
  void ClearSecrets() noexcept override;
  // A server waits for the client: nothing happens.
  void StartHandshake() override {}
  // A HelloRequest (not in the transcript) unless a handshake runs; the
  // next ClientHello is then a renegotiation this side asked for.
  void Renegotiate() override;
  void ProcessHandshakeMessage(THandshakeMessage& Message) override;
  void AfterHandshakeMessage(TKqHandshakeType Type) override;

  // The version the ClientHello announced (legacy_version, or the best
  // supported_versions entry both sides have).
  TKqSSLProtocol GetClientVersion() const noexcept { return ClientVersion; }
  bool GetRetrySent() const noexcept { return RetrySent; }
  bool GetCertificateRequested() const noexcept { return CertificateRequested; }

 private:
  // Unexpected_message (87) when Type may not follow the last message.
  void CheckOrder(TKqHandshakeType Type);
  // Whether a ClientHello after a completed handshake is to be answered
  // with no_renegotiation and otherwise left without effect.
  bool RefusesRenegotiation();
  void ProcessClientHello(THandshakeMessage& Message);
  void ReadClientExtensions(THandshakeMessage& Message);
  // Step through the received extensions: versions, the extended master
  // secret, fragment limits, the seen-flags and the place of
  // pre_shared_key.
  void CheckClientExtensions();
  TKqSSLProtocol ChooseVersion();
  void TryResumption(THandshakeMessage& Message, TKqSSLProtocol Protocol);
  void CheckRenegotiationInfo(bool Scsv);
  void ChooseSuite();
  void ChooseCompression(const TBytes& Methods);
  // Whether the own certificate can authenticate Suite's key exchange and
  // a group for it can be agreed.
  bool SuiteUsable(TKqSSLCipherAlgorithm Suite, TKqKey* Key);
  void SendServerHello();
  void SendServerFlight();
  void SendNewSessionTicket();
  void ProcessClientFinished(THandshakeMessage& Message);
  void EndHandshake();
  // TLS 1.3
  // The order table once the ServerHello went out, and after the handshake.
  bool Tls13Accepts(TKqHandshakeType Type) const;
  // The TLS 1.3 checks and choices after the version: compression, the
  // required extensions, suite, own certificate and key share group.
  void ProcessTls13ClientHello(THandshakeMessage& Message, const TBytes& Methods);
  // Abbreviated when a TLS 1.3 ticket offered under psk_dhe_ke has a good
  // binder and its hash is Suite's; the key schedule is then started with
  // its PSK.
  void TryTls13Resumption(THandshakeMessage& Message, TKqSSLCipherAlgorithm Suite);
  // The suite, in the client's order, among those both sides allow.
  TKqSSLCipherAlgorithm ChooseTls13Suite() const;
  // The group of the client's first share that NamedGroups and its
  // supported_groups hold; false when none is.
  bool ChooseShareGroup(TKqKExNamedGroupType& Group) const;
  // A ServerHello (or, with Retry, a HelloRetryRequest) with the echoed id.
  void SendTls13ServerHello(bool Retry);
  void SendTls13ServerFlight();
  void EndTls13Handshake();

  TServerKeyExchange KeyExchange;
  std::unique_ptr<TKqSSLSessionInfo> ResumedSession;
  TKqSSLProtocol ClientVersion = spTls12;
  // legacy_version as it came, for the RSA premaster's version check.
  uint16_t ClientWireVersion = 0;
  TKqSSLCipherAlgorithmArray OfferedSuites;
  bool RetrySent = false;
  // Set while the ClientHello just read is to get a HelloRetryRequest.
  bool RetryNeeded = false;
  // What a HelloRetryRequest asked for: the second hello must bring it.
  TKqKExNamedGroupType RetryGroup = kex_x25519;
  TKqSSLCipherAlgorithm RetrySuite = caNone;
  bool SignatureAlgorithmsSeen = false;
  bool SupportedGroupsSeen = false;
  bool KeyShareSeen = false;
  bool RenegotiationInfoSeen = false;
  bool CertificateRequested = false;
  // This side sent a HelloRequest that no ClientHello answered yet.
  bool HelloRequestSent = false;
  // The last ClientHello was refused with no_renegotiation.
  bool HelloRefused = false;
};

// The class reference a TSecureController takes for a server connection.
THandshakeLayerClass ServerHandshakeLayerClass() noexcept;

}  // namespace tavrin
