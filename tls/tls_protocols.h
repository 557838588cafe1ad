// The protocol services of TLS 1.0, 1.1 and 1.2: the master secret, the key
// block and the record keys built from it, the Finished verify_data, and in
// TLS 1.2 the signature schemes of CertificateRequest, CertificateVerify and
// the ServerKeyExchange signature (RFC 5246 7.4.1.4.1, with the schemes of
// RFC 8446 4.2.3).
// The key block and Finished live in tls_protocols.cpp, the signatures in
// tls12_signatures.cpp: the cipher headers and the certificate headers
// cannot share a source.
// Invariants: the PRF's hash is the negotiated suite's; key-block bytes
// and PRF inputs are wiped as soon as the ciphers and MACs hold their
// keys; a received Finished is compared in constant time; a TLS 1.2 peer's
// signature is accepted only under a scheme this side offered, and this
// side signs only under a scheme both sides list and its key can make.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crypto/tls_types.h"
#include "tls/tls_handshake_protocol.h"
#include "tls/tls_prf.h"

namespace tavrin {

// The six secrets of a TLS 1.0 to 1.2 key block, in the order they are
// read from PRF(master secret, "key expansion", server random + client
// random). Wiped when the holder goes.
struct TTlsKeyBlock {
  TBytes ClientMACKey, ServerMACKey;
  TBytes ClientKey, ServerKey;
  TBytes ClientIV, ServerIV;

  TTlsKeyBlock() = default;
  TTlsKeyBlock(const TTlsKeyBlock&) = delete;
  TTlsKeyBlock& operator=(const TTlsKeyBlock&) = delete;
  ~TTlsKeyBlock();
  size_t Length() const noexcept;
};

class TTlsCustomHandshakeProtocol : public THandshakeProtocolService {
 public:
  TAVRIN_CLASS(TTlsCustomHandshakeProtocol, THandshakeProtocolService)

  using THandshakeProtocolService::THandshakeProtocolService;

  // Both directions whatever Direction says: the client writes with the
  // client keys, the server with the server keys.
  std::unique_ptr<TCipherSuite> CreateCipherSuite(const TCipherDefinition& Suite,
                                                  TKqKeyDirection Direction) override;
  // 48 bytes of PRF(PreMaster, Label, Seed).
  void DeriveMasterSecret(const TBytes& PreMaster, const TBytes& Seed, const std::string& Label) override;
  void WriteFinished(THandshakeMessage& Message) override;
  // The body must be exactly 12 bytes (decode_error, seInvalidMessage) and
  // equal the peer's verify_data (decrypt_error,
  // seHashVerificationNotCorrespond).
  void VerifyFinished(THandshakeMessage& Message) override;

  virtual TPseudoRandomDeriveBytesClass GetPRFClass() const = 0;

  // The key block of Suite (or of the session's suite) for the current
  // master secret and randoms.
  void ComputeKeyBlock(const TCipherDefinition& Suite, TTlsKeyBlock& Block);
  void ComputeKeyBlock(TTlsKeyBlock& Block);
  // The 12 bytes of verify_data of this end (Own) or of the peer.
  TBytes VerifyData(bool Own);

 protected:
  // The suite hash of the negotiated suite.
  TKqHashAlgorithm SuiteHash() const;
};

class TTls10HandshakeProtocol : public TTlsCustomHandshakeProtocol {
 public:
  TAVRIN_CLASS(TTls10HandshakeProtocol, TTlsCustomHandshakeProtocol)
  using TTlsCustomHandshakeProtocol::TTlsCustomHandshakeProtocol;

  // MD5 + SHA-1 in TLS mode.
  std::unique_ptr<THashAlgorithm> CreateTranscriptHash() override;
  TKqSSLProtocol GetProtocol() const override { return spTls1; }
  TPseudoRandomDeriveBytesClass GetPRFClass() const override;
};

class TTls11HandshakeProtocol : public TTlsCustomHandshakeProtocol {
 public:
  TAVRIN_CLASS(TTls11HandshakeProtocol, TTlsCustomHandshakeProtocol)
  using TTlsCustomHandshakeProtocol::TTlsCustomHandshakeProtocol;

  // MD5 + SHA-1 in TLS mode, as in TLS 1.0.
  std::unique_ptr<THashAlgorithm> CreateTranscriptHash() override;
  TKqSSLProtocol GetProtocol() const override { return spTls11; }
  TPseudoRandomDeriveBytesClass GetPRFClass() const override;
};

class TTls12HandshakeProtocol : public TTlsCustomHandshakeProtocol {
 public:
  TAVRIN_CLASS(TTls12HandshakeProtocol, TTlsCustomHandshakeProtocol)
  using TTlsCustomHandshakeProtocol::TTlsCustomHandshakeProtocol;

  // SHA-384 when the suite hash is SHA-384, else SHA-256.
  std::unique_ptr<THashAlgorithm> CreateTranscriptHash() override;
  TKqSSLProtocol GetProtocol() const override { return spTls12; }
  TPseudoRandomDeriveBytesClass GetPRFClass() const override;

  // The 13 acceptable schemes, with their 2-byte length.
  void WriteSignatureAlgorithms(THandshakeMessage& Message) override;
  // The known schemes of a CertificateRequest, in the peer's order; a
  // length of 0 keeps the list.
  void ReadSignatureAlgorithms(THandshakeMessage& Message) override;
  void WriteCertificateVerify(THandshakeMessage& Message, TKqCertificate* Certificate) override;
  void VerifyCertificateVerify(THandshakeMessage& Message, TKqCertificate* Certificate) override;
  void SignServerKeyExchange(THandshakeMessage& Message, TKqCertificate* Certificate) override;
  void VerifyServerKeyExchange(THandshakeMessage& Message, TKqCertificate* Certificate) override;

  const std::vector<TKqSSLSignatureScheme>& PeerSchemes() const noexcept { return PeerSignatureSchemes; }

 private:
  // The schemes this side offered in its hello (the ClientHello list of
  // the options), the default offer when it sent none.
  std::vector<TKqSSLSignatureScheme> OwnSchemes() const;
  // The schemes the client's ClientHello listed; empty when it had none.
  std::vector<TKqSSLSignatureScheme> ClientHelloSchemes() const;
  // The scheme code at the message's position; an unknown one is
  // decrypt_error with seInvalidSignatureSchemeAlgorithm.
  TKqSSLSignatureScheme ReadScheme(THandshakeMessage& Message);
  // A non-empty signature with a 16-bit length that ends the body, else
  // decode_error; then the signature must hold over Data (decrypt_error,
  // seHashVerificationNotCorrespond).
  void CheckSignature(THandshakeMessage& Message, TKqCertificate& Certificate, TKqSSLSignatureScheme Scheme,
                      const TBytes& Data);

  std::vector<TKqSSLSignatureScheme> PeerSignatureSchemes;
};

// Makes the service of a protocol for Layer (TLS 1.0 to 1.3; SSL 3.0 only
// when Layer's options enable spSsl3, else null), taking over Previous's
// transcript and master secret when given.
std::unique_ptr<THandshakeProtocolService> CreateTlsHandshakeProtocol(THandshakeLayer& Layer,
                                                                      TKqSSLProtocol Protocol,
                                                                      THandshakeProtocolService* Previous);

}  // namespace tavrin
