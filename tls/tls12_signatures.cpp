// The TLS 1.2 signatures: signature_algorithms of CertificateRequest,
// CertificateVerify both ways and the ServerKeyExchange signature.
#include <algorithm>

#include "base/kq_errors.h"
#include "pki/x509/kq_certificate.h"
#include "tls/tls_handshake_layer.h"
#include "tls/tls_negotiated_extensions.h"
#include "tls/tls_protocols.h"
#include "tls/tls_signature_schemes.h"

namespace tavrin {

namespace {

// The enum is walked by ordinal, so the schemes must run without a gap from 0 to
// kKqSSLSignatureSchemeCount - 1. The result keeps that order, and it is also the order
// WriteSignatureAlgorithms puts on the wire.
std::vector<TKqSSLSignatureScheme> AcceptableSchemes() {
  std::vector<TKqSSLSignatureScheme> out;
  for (size_t i = 0; i < kKqSSLSignatureSchemeCount; ++i) {
    const auto scheme = static_cast<TKqSSLSignatureScheme>(i);
    if (IsAcceptableSignatureScheme(scheme)) out.push_back(scheme);
  }
  return out;
}

bool Contains(const std::vector<TKqSSLSignatureScheme>& List, TKqSSLSignatureScheme Scheme) {
  return std::find(List.begin(), List.end(), Scheme) != List.end();
}

}  // namespace

// An empty result means that the hello named no schemes. OwnSchemes then takes the whole
// acceptable list, and SignServerKeyExchange keeps its default for the key kind.
std::vector<TKqSSLSignatureScheme> TTls12HandshakeProtocol::ClientHelloSchemes() const {
  return OfferedSignatureSchemes(Layer.Options().ClientHelloExtensions);
}

std::vector<TKqSSLSignatureScheme> TTls12HandshakeProtocol::OwnSchemes() const {
  // A server offers what its CertificateRequest writes.
  if (Entity == ceServer) return AcceptableSchemes();
  // A client is held to what its hello offered, so both its own signatures and the server's are
  // checked against the same list.
  std::vector<TKqSSLSignatureScheme> own = ClientHelloSchemes();
  return own.empty() ? AcceptableSchemes() : own;
}

void TTls12HandshakeProtocol::WriteSignatureAlgorithms(THandshakeMessage& Message) {
  const std::vector<TKqSSLSignatureScheme> schemes = AcceptableSchemes();
  // The length counts bytes, not schemes: three schemes give a length of 6 followed by 6 bytes of
  // codes.
  Message.WriteInt16(static_cast<uint16_t>(2 * schemes.size()));
  for (TKqSSLSignatureScheme s : schemes) Message.WriteInt16(KqSignatureSchemeCodes[s]);
}

void TTls12HandshakeProtocol::ReadSignatureAlgorithms(THandshakeMessage& Message) {
  if (Message.Remaining() < 2) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  const int32_t length = Message.ReadInt16();
  if (length == 0) return;
  // Each code takes two bytes, so an odd length cannot be a list of schemes. The second test keeps
  // the loop below from reading past the message.
  if (length % 2 != 0 || length > Message.Remaining()) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  PeerSignatureSchemes.clear();
  for (int32_t i = 0; i < length / 2; ++i) {
    const TKqSSLSignatureScheme scheme = SignatureSchemeFromCode(Message.ReadInt16());
    // Codes this library does not know are passed over instead of ending the handshake. A repeated
    // scheme keeps its first place, so the list stays in the peer's order, which
    // WriteCertificateVerify follows.
    if (scheme != kKqUnknownSignatureScheme && !Contains(PeerSignatureSchemes, scheme))
      PeerSignatureSchemes.push_back(scheme);
  }
}

// Shared by both verifying methods. It moves the read position past the two code bytes, so
// CheckSignature must come after it.
TKqSSLSignatureScheme TTls12HandshakeProtocol::ReadScheme(THandshakeMessage& Message) {
  if (Message.Remaining() < 2) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  const TKqSSLSignatureScheme scheme = SignatureSchemeFromCode(Message.ReadInt16());
  if (scheme == kKqUnknownSignatureScheme) Layer.SendAlertAndRaise(adDecryptError, seInvalidSignatureSchemeAlgorithm);
  return scheme;
}

void TTls12HandshakeProtocol::CheckSignature(THandshakeMessage& Message, TKqCertificate& Certificate,
                                             TKqSSLSignatureScheme Scheme, const TBytes& Data) {
  if (Message.Remaining() < 2) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  const int32_t length = Message.ReadInt16();
  // The signature is the last field of the message. Requiring the length to match the rest exactly
  // refuses both a cut signature and trailing bytes.
  if (length == 0 || length != Message.Remaining()) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  TBytes signature;
  Message.ReadBytes(signature, length);
  if (!VerifyWithScheme(Certificate, Scheme, Data, signature))
    Layer.SendAlertAndRaise(adDecryptError, seHashVerificationNotCorrespond);
}

void TTls12HandshakeProtocol::WriteCertificateVerify(THandshakeMessage& Message, TKqCertificate* Certificate) {
  if (!Certificate) throw EKqError(seInvalidInputArgs);
  const TKqSignatureKeyKind kind = SignatureKeyKind(*Certificate);
  const std::vector<TKqSSLSignatureScheme> own = OwnSchemes();
  // The peer's order decides: the first of its schemes that fits the key and is also in the own
  // list is taken. With an RSASSA-PSS key and a peer list of ECDSA first and ssRSA_PSS_PSS_SHA256
  // second, the first does not fit the key and the second is used.
  const auto chosen = std::find_if(PeerSignatureSchemes.begin(), PeerSignatureSchemes.end(),
                                   [&](TKqSSLSignatureScheme s) { return SchemeFitsKey(s, kind) && Contains(own, s); });
  if (chosen == PeerSignatureSchemes.end())
    Layer.SendAlertAndRaise(adUnsupportedCertificate, seCertificateNotCorrespondToCertificateRequest);
  // TLS 1.2 signs the handshake messages themselves, and the digest depends on the scheme chosen,
  // so the raw bytes are passed on instead of a finished hash. Only the first TranscriptLength
  // bytes of the buffer belong to the transcript.
  const TBytes transcript(Transcript.begin(), Transcript.begin() + TranscriptLength);
  TBytes signature;
  SignWithScheme(*Certificate, *chosen, transcript, signature);
  Message.WriteInt16(KqSignatureSchemeCodes[*chosen]);
  Message.WriteBuf16(signature);
}

void TTls12HandshakeProtocol::VerifyCertificateVerify(THandshakeMessage& Message, TKqCertificate* Certificate) {
  if (!Certificate) throw EKqError(sePeerCertificateNotReceived);
  const TKqSSLSignatureScheme scheme = ReadScheme(Message);
  if (!SchemeFitsKey(scheme, SignatureKeyKind(*Certificate)))
    Layer.SendAlertAndRaise(adDecryptError, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  // Tested after the key fit, so a scheme of the wrong key type gets decrypt_error, while one that
  // fits the key but was not offered gets insufficient_security.
  if (!Contains(OwnSchemes(), scheme))
    Layer.SendAlertAndRaise(adInsufficientSecurity, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  const TBytes transcript(Transcript.begin(), Transcript.begin() + TranscriptLength);
  CheckSignature(Message, *Certificate, scheme, transcript);
}

void TTls12HandshakeProtocol::SignServerKeyExchange(THandshakeMessage& Message, TKqCertificate* Certificate) {
  if (!Certificate) throw EKqError(seServerCertificateNotSpecified);
  const TKqSignatureKeyKind kind = SignatureKeyKind(*Certificate);
  // This test must stay ahead of the default below, whose last branch takes every remaining kind
  // for Ed25519.
  if (kind != skRSA && kind != skRSAPSS && kind != skECDSA && kind != skEd25519)
    Layer.SendAlertAndRaise(adUnsupportedCertificate, seCannotSignData);
  // An RSASSA-PSS key has no PKCS#1 v1.5 fallback: its first PSS scheme.
  TKqSSLSignatureScheme scheme = kind == skRSA      ? ssRSA_PKCS1_SHA256
                                 : kind == skRSAPSS ? ssRSA_PSS_PSS_SHA256
                                 : kind == skECDSA  ? ssECDSA_SECP256r1_SHA256
                                                    : ssEd25519;
  // The first scheme of the client's list that fits the key replaces the default; the server's own
  // preference plays no part.
  for (TKqSSLSignatureScheme s : ClientHelloSchemes()) {
    if (SchemeFitsKey(s, kind) && IsAcceptableSignatureScheme(s)) {
      scheme = s;
      break;
    }
  }
  TBytes data = Layer.Randoms();
  const TBytes& body = Message.GetData();
  // The signature covers the randoms followed by the body as written so far. The key exchange
  // parameters must therefore be complete before this call, and the scheme and signature are
  // appended only after the copy.
  data.insert(data.end(), body.begin() + Message.GetBodyStart(), body.begin() + Message.GetBodyEnd());
  TBytes signature;
  SignWithScheme(*Certificate, scheme, data, signature);
  Message.WriteInt16(KqSignatureSchemeCodes[scheme]);
  Message.WriteBuf16(signature);
}

void TTls12HandshakeProtocol::VerifyServerKeyExchange(THandshakeMessage& Message, TKqCertificate* Certificate) {
  if (!Certificate) throw EKqError(seServerCertificateNotReceived);
  TBytes data = Layer.Randoms();
  const TBytes& body = Message.GetData();
  // The signed part ends at the read position, so the caller must have read the parameters to
  // their last byte and no further. The copy is taken before ReadScheme moves the position on.
  data.insert(data.end(), body.begin() + Message.GetBodyStart(), body.begin() + Message.GetPosition());
  const TKqSSLSignatureScheme scheme = ReadScheme(Message);
  if (!SchemeFitsKey(scheme, SignatureKeyKind(*Certificate)))
    Layer.SendAlertAndRaise(adDecryptError, seHashVerificationNotCorrespond);
  if (!Contains(OwnSchemes(), scheme))
    Layer.SendAlertAndRaise(adInsufficientSecurity, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  CheckSignature(Message, *Certificate, scheme, data);
}

}  // namespace tavrin
