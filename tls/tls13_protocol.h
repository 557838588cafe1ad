// The TLS 1.3 protocol service (RFC 8446): the key schedule with its
// secrets, the AEAD keys made from the traffic secrets, the TLS 1.3 forms
// of Certificate, CertificateRequest, CertificateVerify, Finished and
// NewSessionTicket, and the PSK binders. THMACDeriveKeyBytes is the
// HKDF-Expand stream (RFC 5869) the schedule runs on.
// Invariants: every hash, HMAC and length is the suite's hash (SHA-384 for
// a SHA-384 suite, else SHA-256); each secret is wiped as soon as the next
// one is derived from it, and every secret is wiped when the service goes;
// Finished and binders are compared in constant time; a peer's
// CertificateVerify is accepted only under a TLS 1.3 scheme (no PKCS#1,
// no SHA-1) that fits its key and, for ECDSA, its curve.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/hash/hash_algorithm.h"
#include "crypto/hash/hmac.h"
#include "crypto/tls_types.h"
#include "tls/tls_handshake_protocol.h"

namespace tavrin {

// The ServerHello.random that marks a HelloRetryRequest (RFC 8446 4.1.3).
inline constexpr uint8_t kHelloRetryRequestRandom[32] = {
    0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
    0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

class THMACDeriveKeyBytes {
 public:
  // No hash class or an empty key: EKqError seInvalidInputArgs.
  THMACDeriveKeyBytes(const THashAlgorithmClass* HashClass, const TBytes& Key, const TBytes& Info);
  THMACDeriveKeyBytes(const THMACDeriveKeyBytes&) = delete;
  THMACDeriveKeyBytes& operator=(const THMACDeriveKeyBytes&) = delete;
  ~THMACDeriveKeyBytes();

  // The next Count bytes of the stream; a negative Count, or more than the
  // 255 blocks HKDF allows, raises EKqError seInvalidInputArgs.
  TBytes GetBytes(int32_t Count);

 private:
  std::unique_ptr<THMAC> Mac;
  TBytes Info;
  uint8_t Counter = 0;
  TBytes Block;
  size_t Position = 0;
};

// HMAC keyed with Salt (zeros of the hash size when empty) over Input.
TBytes HkdfExtract(TKqHashAlgorithm Hash, const TBytes& Salt, const TBytes& Input);
// HKDF-Expand(Secret, HkdfLabel, Length) with the "tls13 " prefix. A
// context above 255 bytes or a label above 249 raises EKqError
// seInvalidInputArgs; the service turns that into decode_error.
TBytes HkdfExpandLabel(TKqHashAlgorithm Hash, const TBytes& Secret, const std::string& Label, const TBytes& Context,
                       int32_t Length);

class TTls13HandshakeProtocol : public THandshakeProtocolService {
 public:
  TAVRIN_CLASS(TTls13HandshakeProtocol, THandshakeProtocolService)

  TTls13HandshakeProtocol(THandshakeLayer& Layer, TKqSSLConnectionEnd Entity);
  TTls13HandshakeProtocol(THandshakeProtocolService* Previous, TKqSSLConnectionEnd Entity);
  ~TTls13HandshakeProtocol() override;

  // The transcript becomes message_hash (254) over the saved ClientHello
  // hash (RFC 8446 4.4.1).
  void RestartTranscript() override;
  // AEAD suites only (else EKqError seInvalidInputArgs). kdWrite fills the
  // write half from this end's current traffic secret, kdRead the read
  // half from the peer's, kdBoth both.
  std::unique_ptr<TCipherSuite> CreateCipherSuite(const TCipherDefinition& Suite, TKqKeyDirection Direction) override;
  void SaveClientHelloHash() override;
  // Without a PSK.
  void StartKeySchedule() override;
  void StartKeySchedule(const TBytes& Psk);
  // The (EC)DHE secret enters here. (The base's slot without it stays
  // visible and reachable.)
  using THandshakeProtocolService::DeriveHandshakeSecrets;
  void DeriveHandshakeSecrets(const TBytes& Shared);
  void DeriveApplicationSecrets() override;
  void DeriveResumptionSecret() override;
  void UpdateClientTrafficSecret() override;
  void UpdateServerTrafficSecret() override;
  void DeriveMasterSecret(const TBytes&, const TBytes&, const std::string&) override {}

  // Empty context during the handshake, 16 random bytes after it.
  void WriteCertificateRequest(THandshakeMessage& Message, const TKqDistinguishedNameList* Authorities) override;
  // Keeps the context and the peer's signature_algorithms; an empty list.
  std::unique_ptr<TKqDistinguishedNameList> ReadCertificateRequest(THandshakeMessage& Message) override;
  void WriteSignatureAlgorithms(THandshakeMessage&) override {}
  void ReadSignatureAlgorithms(THandshakeMessage&) override {}
  void WriteCertificate(THandshakeMessage& Message, TKqCertificateList* Certificates) override;
  void ReadCertificate(THandshakeMessage& Message, TKqCertificateList& List) override;
  void WriteCertificateVerify(THandshakeMessage& Message, TKqCertificate* Certificate) override;
  void VerifyCertificateVerify(THandshakeMessage& Message, TKqCertificate* Certificate) override;
  void WriteFinished(THandshakeMessage& Message) override;
  void VerifyFinished(THandshakeMessage& Message) override;
  void WriteNewSessionTicket(THandshakeMessage& Message, TKqSSLSessionInfo& Session) override;
  void ReadNewSessionTicket(THandshakeMessage& Message, TKqSSLSessionInfo& Session) override;
  // The first identity whose TLS 1.3 ticket decodes and whose suite has
  // the hash of the layer's suite (when one is set) is the one chosen: its
  // binder over the ClientHello cut before its binders list must hold, else
  // the handshake ends with decrypt_error. Index is the chosen one, or -1
  // when no identity qualified.
  void SelectResumption(THandshakeMessage& Message, TTLSHelloExtensions& Extensions, TKqSSLSessionInfo& Session,
                        int32_t& Index) override;
  // Message is the complete ClientHello (header included) ending with a
  // pre_shared_key of one identity; its binder is overwritten in place and
  // the key schedule is left started with the ticket's PSK.
  using THandshakeProtocolService::WritePskBinder;
  void WritePskBinder(TBytes& Message, const TBytes& ResumptionSecret, const TBytes& Nonce);
  std::unique_ptr<THashAlgorithm> CreateTranscriptHash() override;
  TKqSSLProtocol GetProtocol() const override { return spTls13; }

  // Post-handshake authentication runs over the handshake's transcript and
  // its own messages alone (RFC 8446 4.4.1): Keep marks the transcript so
  // far as the handshake's, Restore drops (and wipes) what followed it.
  void KeepHandshakeContext() noexcept { HandshakeContextLength = TranscriptLength; }
  void RestoreHandshakeContext() noexcept;

  // The suite hash and its length.
  TKqHashAlgorithm Hash() const;
  int32_t HashLength() const;
  // The binder of a ClientHello prefix under the PSK of that ticket; the
  // key schedule is left started with that PSK.
  TBytes ComputeBinder(const TBytes& ResumptionSecret, const TBytes& Nonce, const uint8_t* Prefix, int32_t Length);

  // Read-only views for checks against key logs.
  const TBytes& ChainSecret() const noexcept { return Chain; }
  const TBytes& ClientHandshakeSecret() const noexcept { return ClientHandshakeTraffic; }
  const TBytes& ServerHandshakeSecret() const noexcept { return ServerHandshakeTraffic; }
  const TBytes& ClientApplicationSecret() const noexcept { return ClientApplicationTraffic; }
  const TBytes& ServerApplicationSecret() const noexcept { return ServerApplicationTraffic; }
  const TBytes& ResumptionMasterSecret() const noexcept { return ResumptionMaster; }
  const TBytes& BinderKey() const noexcept { return BinderKeyValue; }
  const TBytes& OwnRequestContext() const noexcept { return OwnContext; }
  const TBytes& ReceivedRequestContext() const noexcept { return ReceivedContext; }
  const std::vector<TKqSSLSignatureScheme>& PeerSchemes() const noexcept { return PeerSignatureSchemes; }

 private:
  // Both ends' secrets of a stage from th, which also become the current
  // ones.
  void DeriveTrafficSecrets(const TBytes& Stage, const std::string& ClientLabel, const std::string& ServerLabel,
                            TBytes& Client, TBytes& Server);
  // Application becomes its "traffic upd" successor, also in Current.
  void UpdateTrafficSecret(TBytes& Application, TBytes& Current);
  TBytes DeriveSecret(const TBytes& Secret, const std::string& Label, const TBytes& Context);
  TBytes ExpandLabel(const TBytes& Secret, const std::string& Label, const TBytes& Context, int32_t Length);
  const TBytes& EmptyHash();
  TBytes CertificateVerifyContent(bool Server);
  TBytes FinishedData(bool Own);
  TKqSSLSignatureScheme ChooseScheme(TKqCertificate& Certificate);
  void WipeAll() noexcept;

  TBytes EmptyHashValue;
  TBytes ClientHelloHash;
  TBytes Chain;
  TBytes BinderKeyValue, BinderFinishedKey;
  TBytes ClientTraffic, ServerTraffic;
  TBytes ClientHandshakeTraffic, ServerHandshakeTraffic;
  TBytes ClientApplicationTraffic, ServerApplicationTraffic;
  TBytes ResumptionMaster;
  TBytes OwnContext, ReceivedContext;
  bool HandshakeDone = false;
  int32_t HandshakeContextLength = -1;
  std::vector<TKqSSLSignatureScheme> PeerSignatureSchemes;
};

}  // namespace tavrin
