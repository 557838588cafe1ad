// The client handshake layer: ClientHello, the ServerHello checks in their
// fixed order, the order table of the server's messages, the client
// flight, the end of the handshake and renegotiation.
#include "tls/tls_client_handshake.h"

#include <cstring>
#include <memory>
#include <string>

#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/cipher_suites.h"
#include "pki/x509/kq_certificate.h"
#include "tls/tls13_protocol.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_key_share.h"
#include "tls/tls_negotiated_extensions.h"
#include "tls/tls_protocols.h"
#include "tls/tls_record_layer.h"

namespace tavrin {

namespace {

// The ServerHello.random that marks a HelloRetryRequest (RFC 8446 4.1.3).
constexpr uint8_t kHelloRetryRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                           0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                           0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// The downgrade sentinels of RFC 8446 4.1.3: "DOWNGRD" and 0x01 (a TLS 1.2
// answer) or 0x00 (TLS 1.1 and older).
constexpr uint8_t kDowngradeTls12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0x01};
constexpr uint8_t kDowngradeTls11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0x00};

// The groups offered when the options name none: the curves every current
// peer has, strongest-by-speed first.
constexpr TKqKExNamedGroupType kDefaultGroups[] = {kex_x25519, kex_secp256r1, kex_secp384r1};

bool SharesProtocol(TKqSSLCipherAlgorithm Suite, TKqSSLProtocols Protocols) {
  if (Suite == caNone) return false;
  return (KqCipherSuite(Suite).Definition.Protocols.ToBits() & Protocols.ToBits()) != 0;
}

bool IsEcdheOrTls13(TKqSSLCipherAlgorithm Suite) {
  if (Suite == caNone) return false;
  const TKqKeyExchangeKind kind = KeyExchangeKindOf(Suite);
  return kind == kekECDHE || kind == kekKeyShare;
}

// A suite whose ServerKeyExchange carries the key agreement.
bool HasServerKeyExchange(TKqKeyExchangeKind Kind) {
  return Kind == kekDHE || Kind == kekECDHE || Kind == kekAnonymousDH;
}

}  // namespace

TClientHandshakeLayer::TClientHandshakeLayer(TRecordLayer& RecordLayer, TKqSecurityOptions& Options)
    : THandshakeLayer(RecordLayer, Options, &CreateTlsHandshakeProtocol), KeyExchange(*this) {}

TClientHandshakeLayer::~TClientHandshakeLayer() { TClientHandshakeLayer::ClearSecrets(); }

void TClientHandshakeLayer::ClearSecrets() noexcept {
  THandshakeLayer::ClearSecrets();
  KeyExchange.ClearSecrets();
}

// ---------------------------------------------------------------------------
// ClientHello

void TClientHandshakeLayer::PrepareDefaultExtensions(TTLSHelloExtensions& Hello) {
  bool curves = false;
  for (TKqSSLCipherAlgorithm suite : Options().CipherAlgorithms)
    if (SharesProtocol(suite, Options().Protocols) && IsEcdheOrTls13(suite)) curves = true;
  if (!curves) {
    Hello.Remove<TTLSEllipticCurvePointFormatsExtension>();
    Hello.Remove<TTLSSupportedGroupsExtension>();
    return;
  }
  Hello.FindOrAdd<TTLSEllipticCurvePointFormatsExtension>()->PointFormats = TKqECPointFormats{ecpfUncompressed};
  auto* groups = Hello.FindOrAdd<TTLSSupportedGroupsExtension>();
  uint8_t draw = 0;
  Random().Random(&draw, 1);
  groups->Grease = static_cast<TKqGreaseType>(static_cast<int>(gt0A0A) + (draw & 0x0F));
  Hello.FindOrAdd<TTLSGreaseExtension>();
  if (groups->Count() > 0) return;
  for (TKqKExNamedGroupType group : kDefaultGroups) groups->AddGroup(group);
}

void TClientHandshakeLayer::StartHandshake() {
  TTLSHelloExtensions& hello = RequireClientHelloExtensions();
  FinishedSent = false;
  CertificateRequested = false;
  ExtendedMasterSecret = false;
  auto* renegotiation = hello.Find<TTLSRenegotiationIndicationExtension>();
  if (!ParametersFixed) {
    // A list kept from an earlier connection carries that connection's
    // verify data and confirmation.
    if (renegotiation) {
      renegotiation->Renegotiating = false;
      renegotiation->SecureRenegotiation = false;
      renegotiation->ClearVerifyData();
    }
    PrepareDefaultExtensions(hello);
  }

  TKqSSLSessionInfo& session = SessionInfo();
  const bool renegotiating = ParametersFixed;
  // The service was made for the lowest enabled protocol, which also
  // replaced the saved session's protocol: the saved one is resumed.
  const TKqSSLSessionInfo* saved = Options().SessionInfo;
  const bool resume = !ParametersFixed && session.GetValid() && saved && saved->GetValid() &&
                      Options().Protocols.Contains(saved->Protocol) && saved->Protocol != spTls13 &&
                      !session.GetMasterSecret().empty();
  if (!resume) {
    Abbreviated = false;
  } else {
    SwitchProtocol(saved->Protocol);
    ProtocolService()->SetMasterSecret(session.GetMasterSecret());
    ParametersFixed = true;
    Abbreviated = true;
  }

  auto* ticket = hello.Find<TTLSSessionTicketExtension>();
  if (ticket) {
    ticket->Ticket.clear();
    if (resume && session.Tickets().Count() > 0)
      ticket->Ticket = session.Tickets().GetItem(session.Tickets().Count() - 1)->Ticket;
  }

  uint16_t clientVersion;
  TKqSSLProtocol helloProtocol = GetProtocol();
  TBytes suites;
  TBytes methods;
  TBytes sessionId = renegotiating ? TBytes() : session.SessionId;
  bool offerTls13 = false;
  // The versions this hello can negotiate: an enabled version counts only
  // when an offered suite runs under it.
  TKqSSLProtocols negotiable;
  if (ParametersFixed) {
    clientVersion = TKqSSLVersionHelper::ProtocolToVersion(GetProtocol());
    negotiable = TKqSSLProtocols{GetProtocol()};
    suites.resize(2);
    TCipherSuites::WriteCipherCode(session.CipherAlgorithm, suites, 0);
    TKqCompressionHelper::CompressionToMethods(session.Compression, methods);
  } else {
    for (TKqSSLCipherAlgorithm suite : Options().CipherAlgorithms) {
      if (!SharesProtocol(suite, Options().Protocols)) continue;
      for (int p = spSsl3; p <= spTls13; ++p) {
        const auto protocol = static_cast<TKqSSLProtocol>(p);
        if (Options().Protocols.Contains(protocol) && KqCipherSuite(suite).Definition.Protocols.Contains(protocol))
          negotiable.Include(protocol);
      }
      suites.resize(suites.size() + 2);
      TCipherSuites::WriteCipherCode(suite, suites, static_cast<int32_t>(suites.size() - 2));
    }
    if (suites.empty()) throw EKqError(seInvalidCipherAlgorithm);
    offerTls13 = negotiable.Contains(spTls13);
    const TKqSSLProtocol highest = TKqSSLVersionHelper::HighestProtocol(negotiable);
    // TLS 1.3 goes on the wire as 1.2 with supported_versions naming it.
    helloProtocol = highest;
    clientVersion = TKqSSLVersionHelper::ProtocolToVersion(highest == spTls13 ? spTls12 : highest);
    TKqCompressionHelper::CompressionToMethods(Options().Compression, methods);
    if (hello.Find<TTLSCookieExtension>()) throw EKqError(seCookiesInInitialClientHello);
  }
  if (renegotiating && renegotiation) renegotiation->StartRenegotiation();

  // Shares and PSK offers belong to one handshake only; an old list may
  // still hold them.
  hello.Remove<TTLSPreSharedKeyExtension>();
  hello.Remove<TTLSPskKeyExchangeModesExtension>();
  RetrySuite = caNone;
  PskSuite = caNone;
  TicketReceived = false;
  if (!offerTls13) {
    hello.Remove<TTLSKeyShareExtension>();
    hello.Remove<TTLSSupportedVersionsExtension>();
  } else {
    auto* versions = hello.FindOrAdd<TTLSSupportedVersionsExtension>();
    versions->Versions = TKqSSLProtocols{spTls13};
    // Every version the hello can negotiate is listed (RFC 8446 4.2.1): a
    // server that reads the list and stops below TLS 1.3 finds what it may
    // pick, and nothing an offered suite cannot run under.
    for (TKqSSLProtocol older : {spTls12, spTls11, spTls1})
      if (negotiable.Contains(older)) versions->Versions.Include(older);
    auto* shares = hello.FindOrAdd<TTLSKeyShareExtension>();
    shares->Clear();
    const auto* groups = hello.Find<TTLSSupportedGroupsExtension>();
    shares->AddGroup(groups && groups->Count() > 0 ? groups->GetGroup(0) : kex_x25519);
    // A random legacy session id keeps middleboxes seeing a resumption.
    sessionId.resize(32);
    Random().Random(sessionId.data(), 32);
    OfferPsk(hello);
  }

  uint8_t time[4];
  UnixTimeBytes(time);
  std::memcpy(Randoms().data(), time, 4);
  Random().Random(Randoms().data() + 4, 28);

  HelloVersion = clientVersion;
  HelloProtocol = helloProtocol;
  HelloProtocols = negotiable;
  // A renegotiation is a full handshake: no session is offered for it.
  HelloSessionId = sessionId;
  HelloSuites = suites;
  HelloMethods = methods;
  WriteClientHello();
}

void TClientHandshakeLayer::WriteClientHello() {
  THandshakeMessage& m = OutMessage();
  m.Init(htClientHello);
  m.WriteInt16(HelloVersion);
  m.WriteBytes(Randoms(), 0, 32);
  m.WriteBuf8(HelloSessionId);
  m.WriteBuf16(HelloSuites);
  m.WriteBuf8(HelloMethods);
  TTLSHelloExtensions::WriteExtensions(RequireClientHelloExtensions(), m, ceClient, HelloProtocol);
  if (PskSuite != caNone) WritePskBinder();
  SendOutWithHeader();
  LastMessageType = htClientHello;
}

void TClientHandshakeLayer::OfferPsk(TTLSHelloExtensions& Hello) {
  PskSuite = caNone;
  // Only the ticket of a TLS 1.3 session carries a PSK, and only one whose
  // suite is still offered and whose lifetime has not run out.
  const TKqSSLSessionInfo& session = SessionInfo();
  const TKqSSLSessionInfo* saved = Options().SessionInfo;
  // (The session's own protocol was replaced by the lowest enabled one.)
  if (!saved || !saved->GetValid() || saved->Protocol != spTls13 || !session.GetValid() ||
      session.Tickets().Count() == 0 || session.GetMasterSecret().empty())
    return;
  bool offered = false;
  for (TKqSSLCipherAlgorithm suite : Options().CipherAlgorithms) offered = offered || suite == session.CipherAlgorithm;
  if (!offered || !KqCipherSuite(session.CipherAlgorithm).Definition.Protocols.Contains(spTls13)) return;
  const TKqNewSessionTicket& ticket = *session.Tickets().GetItem(session.Tickets().Count() - 1);
  const uint32_t now = TlsUnixTime();
  if (now >= ticket.ReceivedTime && now - ticket.ReceivedTime > ticket.Lifetime) return;
  // The binder is made under the TLS 1.3 service of the session's suite.
  SwitchProtocol(spTls13);
  PskSuite = session.CipherAlgorithm;
  // psk_dhe_ke only: a key share is always sent, for forward secrecy.
  Hello.FindOrAdd<TTLSPskKeyExchangeModesExtension>()->Modes = TKqPskKeyExchangeModes{kemPskWithECDHE};
  auto* psk = Hello.FindOrAdd<TTLSPreSharedKeyExtension>();
  psk->ClearTickets();
  psk->AddTicket(ticket);
  psk->BinderHash = KqCipherSuite(PskSuite).Definition.HashAlgorithm == haSHA2_384 ? haSHA2_384 : haSHA2_256;
}

void TClientHandshakeLayer::WritePskBinder() {
  TTls13HandshakeProtocol* service = &Tls13Service();
  THandshakeMessage& m = OutMessage();
  m.WriteHeader();
  const TKqSSLSessionInfo& session = SessionInfo();
  const TKqNewSessionTicket& ticket = *session.Tickets().GetItem(session.Tickets().Count() - 1);
  const int32_t length = service->HashLength();
  const int32_t start = m.GetBodyStart() - 4;
  const int32_t end = m.GetBodyEnd();
  // The binder covers the transcript so far (after a HelloRetryRequest:
  // message_hash and the retry) and this hello up to its binders list.
  const int32_t cut = end - length - 3;
  TBytes prefix(service->GetTranscript().begin(), service->GetTranscript().begin() + service->GetTranscriptLength());
  prefix.insert(prefix.end(), m.GetData().begin() + start, m.GetData().begin() + cut);
  const TBytes binder = service->ComputeBinder(session.GetMasterSecret(), ticket.Nonce, prefix.data(),
                                               static_cast<int32_t>(prefix.size()));
  for (int32_t i = 0; i < length; ++i) m.SetInt8At(binder[static_cast<size_t>(i)], end - length + i);
}

void TClientHandshakeLayer::Renegotiate() {
  if (GetHandshaking()) return;
  // Renegotiating without RFC 5746 opens the splicing attack.
  if (!SecureRenegotiationConfirmed()) throw EKqError(seRenegotiationDenied);
  // For writers the handshake runs from its ClientHello on: application
  // data written meanwhile would reach the server between that hello and
  // its answer, inside its handshake. HandshakeDone, which writers wait
  // on, is reset before the hello takes the write lock, so a writer's
  // record goes either before the hello or after the handshake. The
  // handshaking flag itself turns at the ServerHello: data the server sent
  // before it read our hello is still received.
  RecordLayer().HandshakeDone().ResetEvent();
  RenegotiationHelloSent = true;
  try {
    StartHandshake();
  } catch (...) {
    RenegotiationHelloSent = false;
    RecordLayer().HandshakeDone().SetEvent();
    throw;
  }
}

TKqSSLStatus TClientHandshakeLayer::ProcessAlert(TRecordMessage& Record) {
  const bool refusal = RenegotiationHelloSent && Record.PayloadLength == 2 &&
                       Record.Payload()[Record.ReadPos] == 1 &&
                       Record.Payload()[Record.ReadPos + 1] == AlertDescriptionToByte(adNoRenegotiation);
  const TKqSSLStatus status = THandshakeLayer::ProcessAlert(Record);
  if (refusal) {
    // The server keeps the connection as it was (RFC 5246 7.2.2): the
    // refused hello leaves nothing behind, and the next message may again
    // be a HelloRequest.
    RenegotiationHelloSent = false;
    LastMessageType = htFinished;
    ReleaseTranscript();
    SetRekeyPending(false);
    RecordLayer().HandshakeDone().SetEvent();
  }
  return status;
}

void TClientHandshakeLayer::RequestRenegotiation() {
  if (!GetHandshaking() && GetProtocol() != spTls13 && !SecureRenegotiationConfirmed())
    throw EKqError(seRenegotiationDenied);
  RequestRekey();
}

// ---------------------------------------------------------------------------
// Order

void TClientHandshakeLayer::CheckOrder(TKqHandshakeType Type) {
  const TKqHandshakeType last = LastMessageType;
  bool accepted = false;
  if (GetProtocol() == spTls13) {
    const bool handshaking = GetHandshaking();
    switch (Type) {
      case htServerHello:
        accepted = last == htClientHello;
        break;
      case htEncryptedExtensions:
        accepted = handshaking && last == htServerHello && !RetryReceived;
        break;
      case htCertificateRequest:
        // After the handshake only a client that offered post_handshake_auth
        // may be asked (RFC 8446 4.6.2), also after a PSK handshake.
        accepted = handshaking ? !Abbreviated && last == htEncryptedExtensions : PostHandshakeAuthOffered();
        break;
      case htCertificate:
        accepted = handshaking && !Abbreviated && (last == htEncryptedExtensions || last == htCertificateRequest);
        break;
      case htCertificateVerify:
        accepted = handshaking && last == htCertificate;
        break;
      case htFinished:
        accepted = handshaking && (last == htCertificateVerify || (Abbreviated && last == htEncryptedExtensions));
        break;
      case htNewSessionTicket:
      case htKeyUpdate:
        // Both may come at any time after the handshake (RFC 8446 4.6).
        accepted = !handshaking;
        break;
      default:
        break;
    }
    if (!accepted) SendAlertAndRaise(adUnexpectedMessage, seUnexpectedPacketType);
    return;
  }
  const bool haveSuite = SessionInfo().CipherAlgorithm != caNone && last != htClientHello;
  const TKqKeyExchangeKind kind = haveSuite ? KeyExchangeKindOf(SessionInfo().CipherAlgorithm) : kekRSA;
  switch (Type) {
    case htHelloRequest:
      // Also while a handshake runs, which ignores it (RFC 5246 7.4.1.1),
      // but never between ChangeCipherSpec and Finished.
      accepted = last == htFinished ||
                 (last != htChangeCipherSpec && (GetHandshaking() || RenegotiationHelloSent || last == htClientHello));
      break;
    case htServerHello:
      accepted = last == htClientHello;
      break;
    case htNewSessionTicket:
      accepted = last == (Abbreviated ? htServerHello : htServerHelloDone);
      break;
    case htCertificate:
      accepted = last == htServerHello && kind != kekAnonymousDH;
      break;
    case htServerKeyExchange:
      accepted = HasServerKeyExchange(kind) && last == (kind == kekAnonymousDH ? htServerHello : htCertificate);
      break;
    case htCertificateRequest:
      accepted = kind != kekAnonymousDH && last == (HasServerKeyExchange(kind) ? htServerKeyExchange : htCertificate);
      break;
    case htServerHelloDone:
      accepted = last == htCertificateRequest || last == (HasServerKeyExchange(kind) ? htServerKeyExchange : htCertificate);
      break;
    case htFinished:
      accepted = last == htChangeCipherSpec;
      break;
    default:
      break;
  }
  if (!accepted) SendAlertAndRaise(adUnexpectedMessage, seUnexpectedPacketType);
}

void TClientHandshakeLayer::ProcessHandshakeMessage(THandshakeMessage& Message) {
  const TKqHandshakeType type = Message.GetMessageType();
  CheckOrder(type);
  switch (type) {
    case htHelloRequest:
      ProcessHelloRequest(Message);
      break;
    case htServerHello:
      ProcessServerHello(Message);
      break;
    case htCertificate:
      ProcessCertificate(Message);
      break;
    case htServerKeyExchange:
      KeyExchange.ReadServerKeyExchange(Message, OfferedGroups(&RequireClientHelloExtensions()));
      break;
    case htCertificateRequest:
      ProcessCertificateRequest(Message);
      break;
    case htServerHelloDone:
      if (Message.BodyLength() != 0) throw EKqError(seInvalidMessage);
      Abbreviated = false;
      break;
    case htFinished:
      ProcessServerFinished(Message);
      break;
    case htNewSessionTicket:
      ProcessNewSessionTicket(Message);
      break;
    case htEncryptedExtensions:
      ProcessEncryptedExtensions(Message);
      break;
    case htCertificateVerify:
      VerifyPeerCertificateVerify(Message);
      break;
    case htKeyUpdate:
      ProcessKeyUpdate(Message);
      break;
    default:
      break;
  }
}

void TClientHandshakeLayer::AfterHandshakeMessage(TKqHandshakeType Type) {
  switch (Type) {
    case htHelloRequest:
      if (HelloRequestIgnored) {
        // The request left no trace: the order goes on from the message
        // before it.
        LastMessageType = OrderBeforeHelloRequest;
        HelloRequestIgnored = false;
        return;
      }
      Renegotiate();
      break;
    case htServerHello:
      if (GetProtocol() == spTls13) AfterTls13ServerHello();
      break;
    case htCertificateRequest:
      // After our close_notify the request stays unanswered: nothing more
      // goes out.
      if (!GetHandshaking() && !CloseNotifySent()) AnswerPostHandshakeCertificateRequest();
      break;
    case htServerHelloDone:
      SendClientFlight();
      break;
    case htFinished:
      if (GetProtocol() == spTls13)
        SendTls13ClientFlight();
      else
        EndHandshake();
      break;
    case htKeyUpdate:
      AnswerKeyUpdate();
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// ServerHello

void TClientHandshakeLayer::ProcessServerHello(THandshakeMessage& Message) {
  TTLSHelloExtensions& received = RequireServerHelloExtensions();
  RenegotiationHelloSent = false;
  SetRekeyPending(false);
  SetHandshaking(true);
  TKqSSLSessionInfo& session = SessionInfo();

  if (Message.Remaining() < 2) throw EKqError(seInvalidMessage);
  const uint8_t major = Message.ReadInt8();
  const uint8_t minor = Message.ReadInt8();
  // A version this hello did not offer ends the handshake here (RFC 5246
  // E.1, RFC 8446 4.1.3): one above the hello's, or no version at all
  // (such as 0x7f7f), is never read as the nearest one we know.
  const uint16_t serverVersion = static_cast<uint16_t>((major << 8) | minor);
  if (serverVersion < 0x0300 || serverVersion > HelloVersion)
    SendAlertAndRaise(adProtocolVersion, seNotAgreeOnProtocol);
  TKqSSLProtocol protocol = minor == 3 ? spTls12 : minor == 2 ? spTls11 : minor == 1 ? spTls1 : spSsl3;
  const bool serverVersionTls12 = protocol == spTls12;

  Message.ReadBytesInto(Randoms(), 32, 32);
  if (std::memcmp(Randoms().data() + 32, kHelloRetryRandom, 32) == 0) {
    if (RetryReceived) SendAlertAndRaise(adUnexpectedMessage, seUnexpectedPacketType);
    RetryReceived = true;
  } else {
    RetryReceived = false;
  }

  const uint8_t idLength = Message.ReadInt8();
  if (idLength > 32) throw EKqError(seInvalidMessage);
  TBytes sessionId;
  Message.ReadBytes(sessionId, idLength);

  const TKqSSLCipherAlgorithm suite = TCipherSuites::CodeToCipherAlgorithm(Message.ReadInt16());
  bool offered = false;
  for (TKqSSLCipherAlgorithm s : Options().CipherAlgorithms) offered = offered || (s == suite && suite != caNone);
  if (!offered) SendAlertAndRaise(adIllegalParameter, seVerifyEncAlgFailed);

  const TKqCompression compression = TKqCompressionHelper::MethodToCompression(Message.ReadInt8());
  if (Options().Compression != csAllowed && Options().Compression != compression)
    SendAlertAndRaise(adIllegalParameter, seVerifyCompressAlgFailed);

  if (ParametersFixed) {
    if (suite != session.CipherAlgorithm) SendAlertAndRaise(adIllegalParameter, seVerifyEncAlgFailed);
    if (compression != session.Compression) SendAlertAndRaise(adIllegalParameter, seVerifyCompressAlgFailed);
  } else {
    session.CipherAlgorithm = suite;
    session.Compression = compression;
    session.DisableInsertEmptyFragment = Options().DisableInsertEmptyFragment;
  }

  received.Clear();
  if (Message.Remaining() > 0) ReadHelloExtensions(received, Message, ceClient);
  CheckServerHelloExtensions(serverVersionTls12, protocol);

  // A HelloRetryRequest exists in TLS 1.3 only, and the hello answering
  // the retried one may not leave it.
  if ((RetryReceived || RetrySuite != caNone) && protocol != spTls13)
    SendAlertAndRaise(adIllegalParameter, seNotAgreeOnProtocol);
  // Below the versions offered (only TLS 1.3 suites, or a version only
  // disabled ones run under): nothing to agree on.
  if (!ParametersFixed && !HelloProtocols.Contains(protocol))
    SendAlertAndRaise(adProtocolVersion, seNotAgreeOnProtocol);

  SwitchProtocol(protocol);

  if (protocol == spTls13) {
    // Only a client that offered TLS 1.3 gets here (supported_versions is
    // refused unless offered).
    ProcessTls13ServerHello(sessionId);
    return;
  }
  session.SessionId = sessionId;
  RetryReceived = false;
  if (ParametersFixed && (session.ExtendedMasterSecret != 0) != ExtendedMasterSecret)
    throw EKqError::CreateFmt(KqErrorMessage(seUnsupportedExtension),
                              {TTLSExtendedMasterSecretExtension::StaticClassInfo().Name}, seUnsupportedExtension);
  session.ExtendedMasterSecret = ExtendedMasterSecret ? 1 : 0;
  const auto* own = RequireClientHelloExtensions().Find<TTLSRenegotiationIndicationExtension>();
  if (own && own->SecureRenegotiation && !received.Find<TTLSRenegotiationIndicationExtension>())
    throw EKqError(seRenegotiationDenied);

  if (ParametersFixed && protocol != session.Protocol) SendAlertAndRaise(adIllegalParameter, seNotAgreeOnProtocol);
  session.Protocol = protocol;

  if (!RetryReceived) {
    // Judged by what the hello offered, not by what is enabled: a hello
    // that could not negotiate TLS 1.3 takes a TLS 1.3 server's TLS 1.2
    // answer, sentinel and all (RFC 8446 4.1.3).
    const uint8_t* tail = Randoms().data() + 64 - 8;
    const TKqSSLProtocols& offered = HelloProtocols;
    bool downgraded = false;
    if (offered.Contains(spTls13) && protocol != spTls13)
      downgraded = std::memcmp(tail, kDowngradeTls12, 8) == 0 || std::memcmp(tail, kDowngradeTls11, 8) == 0;
    else if (!offered.Contains(spTls13) && offered.Contains(spTls12) && protocol <= spTls11)
      downgraded = std::memcmp(tail, kDowngradeTls11, 8) == 0;
    if (downgraded) SendAlertAndRaise(adIllegalParameter, seIllegalRandomParameter);
  }

  if (!KqCipherSuite(suite).Definition.Protocols.Contains(protocol)) throw EKqError(seInvalidCipherAlgorithm);
  ParametersFixed = true;
}

void TClientHandshakeLayer::CheckServerHelloExtensions(bool ServerVersionTls12, TKqSSLProtocol& Protocol) {
  TTLSHelloExtensions& received = RequireServerHelloExtensions();
  TTLSHelloExtensions& hello = RequireClientHelloExtensions();
  bool sawFragmentLength = false;
  bool sawRecordSizeLimit = false;
  auto unsupported = [](const TTLSHelloExtension& Extension) {
    throw EKqError::CreateFmt(KqErrorMessage(seUnsupportedExtension), {Extension.ClassName()},
                              seUnsupportedExtension);
  };
  for (int i = 0; i < received.Count(); ++i) {
    TTLSHelloExtension* extension = received.Items(i);
    switch (extension->GetExtensionType()) {
      case etUnknown:
        throw EKqError::CreateFmt(KqErrorMessage(seUnknownExtensionClass),
                                  {std::to_string(extension->GetExtensionTypeCode())}, seUnknownExtensionClass);
      // Our GREASE values are never to be answered (RFC 8701 3).
      case etGrease:
      case etSignatureAlgorithms:
      case etSignatureAlgorithmsCert:
      case etPostHandshakeAuth:
        unsupported(*extension);
        break;
      case etCookie:
        if (!RetryReceived) unsupported(*extension);
        if (hello.Find<TTLSCookieExtension>()) throw EKqError(seCookiesInInitialClientHello);
        hello.Add(extension->Clone());
        continue;
      default:
        break;
    }
    TTLSHelloExtension* mine = hello.Find(extension->GetClass());
    if (!mine) unsupported(*extension);
    switch (extension->GetExtensionType()) {
      case etSupportedVersions: {
        if (!ServerVersionTls12)
          throw EKqError::CreateFmt(KqErrorMessage(seUnsupportedExtension), {std::to_string(43)},
                                    seUnsupportedExtension);
        if (static_cast<TTLSSupportedVersionsExtension*>(extension)->SelectedVersion != spTls13)
          throw EKqError(seWrongExtensionData);
        Protocol = spTls13;
        break;
      }
      case etExtendedMasterSecret:
        ExtendedMasterSecret = true;
        break;
      case etMaxFragmentLength: {
        auto* value = static_cast<TTLSMaxFragmentLengthExtension*>(extension);
        if (sawRecordSizeLimit ||
            value->MaxFragmentLength != static_cast<TTLSMaxFragmentLengthExtension*>(mine)->MaxFragmentLength)
          SendAlertAndRaise(adIllegalParameter, seWrongExtensionData);
        sawFragmentLength = true;
        RecordLayer().SetMaxFragmentLength(value->GetFragmentLength());
        break;
      }
      case etRecordSizeLimit:
        if (sawFragmentLength) SendAlertAndRaise(adIllegalParameter, seWrongExtensionData);
        sawRecordSizeLimit = true;
        RecordLayer().SetPeerRecordSizeLimit(static_cast<TTLSRecordSizeLimitExtension*>(extension)->GetRecordSizeLimit());
        break;
      case etRenegotiationIndication:
        static_cast<TTLSRenegotiationIndicationExtension*>(mine)->CheckReceived(
            *static_cast<TTLSRenegotiationIndicationExtension*>(extension));
        break;
      case etApplicationLayerProtocolNegotiation:
        CheckSelectedProtocol(*extension, *mine);
        break;
      default:
        break;
    }
  }
  if (Protocol != spTls13) return;
  // RFC 8446 4.1.3: TLS 1.3 has no renegotiation, and its ServerHello
  // carries the hello extensions only.
  if (received.Find<TTLSRenegotiationIndicationExtension>())
    SendAlertAndRaise(adIllegalParameter, seRenegotiationDenied);
  for (int i = 0; i < received.Count(); ++i) {
    const TTLSExtensionType kind = received.Items(i)->GetExtensionType();
    if (kind != etSupportedVersions && kind != etKeyShare && kind != etPreSharedKey && kind != etCookie)
      unsupported(*received.Items(i));
  }
}

void TClientHandshakeLayer::CheckSelectedProtocol(const TTLSHelloExtension& Selected,
                                                  const TTLSHelloExtension& Offered) {
  // The server names exactly one protocol, and one of ours (RFC 7301 3.1,
  // 3.2): anything else would have the application speak a protocol it
  // never asked for.
  const TStringList& chosen = static_cast<const TTLSApplicationLayerProtocolNegotiationExtension&>(Selected).Protocols;
  const TStringList& ours = static_cast<const TTLSApplicationLayerProtocolNegotiationExtension&>(Offered).Protocols;
  bool offered = false;
  for (int i = 0; chosen.Count() == 1 && i < ours.Count() && !offered; ++i)
    offered = ours.Strings(i) == chosen.Strings(0);
  if (!offered) SendAlertAndRaise(adNoApplicationProtocol, seWrongExtensionData);
}

// ---------------------------------------------------------------------------
// TLS 1.3

void TClientHandshakeLayer::ProcessTls13ServerHello(const TBytes& SessionId) {
  TKqSSLSessionInfo& session = SessionInfo();
  TTLSHelloExtensions& received = RequireServerHelloExtensions();
  TTLSHelloExtensions& hello = RequireClientHelloExtensions();
  // The echo must be the id we sent (RFC 8446 4.1.3).
  if (SessionId != HelloSessionId) SendAlertAndRaise(adIllegalParameter, seIllegalSessionIDParameter);
  if (!KqCipherSuite(session.CipherAlgorithm).Definition.Protocols.Contains(spTls13) ||
      (RetrySuite != caNone && RetrySuite != session.CipherAlgorithm))
    SendAlertAndRaise(adIllegalParameter, seVerifyEncAlgFailed);
  auto* own = hello.Find<TTLSKeyShareExtension>();
  auto* share = received.Find<TTLSKeyShareExtension>();
  if (RetryReceived) {
    // RFC 8446 4.1.4: a retry selects no PSK, and it must change the
    // second hello: a cookie to echo, or a group to share that was offered
    // and not shared yet.
    if (received.Find<TTLSPreSharedKeyExtension>()) SendAlertAndRaise(adIllegalParameter, seWrongExtensionData);
    if (!share && !received.Find<TTLSCookieExtension>()) SendAlertAndRaise(adIllegalParameter, seVerifyKeyExAlgFailed);
    if (share) {
      if (share->Count() != 1) SendAlertAndRaise(adIllegalParameter, seVerifyKeyExAlgFailed);
      const TKqKExNamedGroupType requested = share->GetGroup(0);
      if (!OfferedGroups(&hello).Contains(requested) || (own && own->IndexOfGroup(requested) >= 0))
        SendAlertAndRaise(adIllegalParameter, seVerifyKeyExAlgFailed);
    }
    RetrySuite = session.CipherAlgorithm;
    if (PskSuite != caNone && KqCipherSuite(PskSuite).Definition.HashAlgorithm !=
                                  KqCipherSuite(RetrySuite).Definition.HashAlgorithm) {
      // The binder cannot be made under another hash: no PSK then.
      hello.Remove<TTLSPreSharedKeyExtension>();
      hello.Remove<TTLSPskKeyExchangeModesExtension>();
      PskSuite = caNone;
    }
    // Without a group asked for, the shares go again as they were.
    if (share) {
      auto* fresh = hello.FindOrAdd<TTLSKeyShareExtension>();
      fresh->Clear();
      fresh->AddGroup(share->GetGroup(0));
    }
    // The transcript goes on from message_hash over the first ClientHello;
    // the HelloRetryRequest is added after this.
    ProtocolService()->SaveClientHelloHash();
    ProtocolService()->RestartTranscript();
    return;
  }
  if (!share) SendAlertAndRaise(adMissingExtension, seVerifyKeyExAlgFailed);
  hello.Remove<TTLSCookieExtension>();
  if (const auto* selected = received.Find<TTLSPreSharedKeyExtension>()) {
    // One identity was offered, under the key schedule of its suite's hash.
    if (PskSuite == caNone || selected->SelectedIdentity != 0 ||
        KqCipherSuite(PskSuite).Definition.HashAlgorithm !=
            KqCipherSuite(session.CipherAlgorithm).Definition.HashAlgorithm)
      SendAlertAndRaise(adIllegalParameter, seWrongExtensionData);
  }
  session.SessionId.clear();
  session.Protocol = spTls13;
  session.ExtendedMasterSecret = 0;
  Abbreviated = received.Find<TTLSPreSharedKeyExtension>() != nullptr;
  ParametersFixed = true;
}

void TClientHandshakeLayer::AfterTls13ServerHello() {
  if (RetryReceived) {
    // The same random and session id, the new share, the cookie.
    WriteClientHello();
    return;
  }
  TTls13HandshakeProtocol& service = Tls13Service();
  if (!Abbreviated) service.StartKeySchedule();
  auto* own = RequireClientHelloExtensions().Find<TTLSKeyShareExtension>();
  DeriveKeyShareHandshakeSecrets(*this, own, RequireServerHelloExtensions().Find<TTLSKeyShareExtension>());
  // The private values are needed no longer.
  if (own) own->Clear();
}

void TClientHandshakeLayer::ProcessEncryptedExtensions(THandshakeMessage& Message) {
  TTLSHelloExtensions& received = RequireServerHelloExtensions();
  TTLSHelloExtensions list;
  ReadHelloExtensions(list, Message, ceClient);
  TTLSHelloExtensions& hello = RequireClientHelloExtensions();
  for (int i = 0; i < list.Count(); ++i) {
    TTLSHelloExtension* extension = list.Items(i);
    const TTLSExtensionType kind = extension->GetExtensionType();
    if (kind == etRenegotiationIndication) SendAlertAndRaise(adUnsupportedExtension, seRenegotiationDenied);
    const bool helloOnly = kind == etSupportedVersions || kind == etKeyShare || kind == etPreSharedKey ||
                           kind == etCookie || kind == etPskKeyExchangeModes || kind == etPostHandshakeAuth ||
                           kind == etSignatureAlgorithms || kind == etSignatureAlgorithmsCert;
    TTLSHelloExtension* mine = kind == etUnknown || kind == etGrease ? nullptr : hello.Find(extension->GetClass());
    if (!mine || helloOnly)
      throw EKqError::CreateFmt(KqErrorMessage(seUnsupportedExtension), {extension->ClassName()},
                                seUnsupportedExtension);
    if (kind == etMaxFragmentLength) {
      auto* value = static_cast<TTLSMaxFragmentLengthExtension*>(extension);
      if (value->MaxFragmentLength != static_cast<TTLSMaxFragmentLengthExtension*>(mine)->MaxFragmentLength)
        SendAlertAndRaise(adIllegalParameter, seWrongExtensionData);
      RecordLayer().SetMaxFragmentLength(value->GetFragmentLength());
    } else if (kind == etRecordSizeLimit) {
      RecordLayer().SetPeerRecordSizeLimit(
          static_cast<TTLSRecordSizeLimitExtension*>(extension)->GetRecordSizeLimit());
    } else if (kind == etApplicationLayerProtocolNegotiation) {
      CheckSelectedProtocol(*extension, *mine);
    }
    received.Add(extension->Clone());
  }
}

void TClientHandshakeLayer::SendTls13ClientFlight() {
  THandshakeProtocolService& service = *ProtocolService();
  service.DeriveApplicationSecrets();
  InstallKeys(kdRead);
  // The middlebox-compatibility record, once per handshake (RFC 8446 D.4).
  SendChangeCipherSpec();
  if (CertificateRequested) {
    SendCertificate(&OwnCertificates());
    if (OwnCertificate()) SendCertificateVerify(OwnCertificate());
  }
  SendFinished();
  service.DeriveResumptionSecret();
  InstallKeys(kdWrite);
  SetHandshaking(false);
  ClearSecrets();
  // A post-handshake CertificateRequest needs the transcript; nothing else
  // does.
  if (PostHandshakeAuthOffered())
    Tls13Service().KeepHandshakeContext();
  else
    ReleaseTranscript();
}

TTls13HandshakeProtocol& TClientHandshakeLayer::Tls13Service() {
  auto* service = dynamic_cast<TTls13HandshakeProtocol*>(ProtocolService());
  if (!service) throw EKqError(seInternalError);
  return *service;
}

void TClientHandshakeLayer::AnswerPostHandshakeCertificateRequest() {
  // RFC 8446 4.6.2: the answer is always Certificate (empty when the
  // application gave none) and Finished, under the application keys; the
  // resumption secret stays as it was.
  SendCertificate(&OwnCertificates());
  if (OwnCertificate()) SendCertificateVerify(OwnCertificate());
  SendFinished();
  // The next request is answered over the handshake's transcript again.
  Tls13Service().RestoreHandshakeContext();
}

// ---------------------------------------------------------------------------
// The rest of the server flight

void TClientHandshakeLayer::ProcessCertificateRequest(THandshakeMessage& Message) {
  std::unique_ptr<TKqDistinguishedNameList> authorities = ProtocolService()->ReadCertificateRequest(Message);
  OwnCertificates().Clear();
  if (authorities && Options().OnCertificateRequest) Options().OnCertificateRequest(authorities.get(), OwnCertificates());
  // A post-handshake request is answered at once and leaves the
  // handshake's flag alone.
  if (GetHandshaking()) CertificateRequested = !Abbreviated;
}

void TClientHandshakeLayer::SendClientFlight() {
  if (CertificateRequested) SendCertificate(&OwnCertificates());
  KeyExchange.WriteClientKeyExchange(OutMessage());
  SendOutWithHeader();
  KeyExchange.DeriveMasterSecret();
  if (CertificateRequested && OwnCertificate()) SendCertificateVerify(OwnCertificate());
  SendChangeCipherSpec();
  SendFinished();
  // The empty record before the first data of a CBC connection keeps the
  // chained IV of TLS 1.0 and older from being known to an attacker.
  if (KqCipherSuite(SessionInfo().CipherAlgorithm).Definition.CipherMode == cmCBC &&
      !Options().DisableInsertEmptyFragment)
    RecordLayer().WriteRecords(nullptr, 0, ctApplicationData);
}

void TClientHandshakeLayer::ProcessServerFinished(THandshakeMessage& Message) {
  if (GetProtocol() == spTls13) {
    ProtocolService()->VerifyFinished(Message);
    return;
  }
  if (auto* info = RequireClientHelloExtensions().Find<TTLSRenegotiationIndicationExtension>())
    info->SetServerVerifyData(Message.GetData(), Message.GetBodyStart(), Message.BodyLength());
  ProtocolService()->VerifyFinished(Message);
}

void TClientHandshakeLayer::EndHandshake() {
  if (!FinishedSent) {
    SendChangeCipherSpec();
    SendFinished();
  }
  SetHandshaking(false);
  // A session with a master secret kept for it (a session id or a ticket
  // came) may be resumed.
  SessionInfo().SetValid(!SessionInfo().GetMasterSecret().empty());
  ClearSecrets();
  ReleaseTranscript();
}

void TClientHandshakeLayer::ProcessNewSessionTicket(THandshakeMessage& Message) {
  if (GetProtocol() == spTls13) {
    // Each ticket is one more way back in (RFC 8446 4.6.1); those of this
    // connection are kept, those of an earlier one belong to another
    // resumption secret.
    if (!TicketReceived) SessionInfo().Tickets().Clear();
    TicketReceived = true;
    ProtocolService()->ReadNewSessionTicket(Message, SessionInfo());
    SessionInfo().SetValid(true);
    return;
  }
  if (!RequireServerHelloExtensions().Find<TTLSSessionTicketExtension>()) throw EKqError(seSessionTicketDenied);
  // The newest ticket replaces the one the session held (RFC 5077 3.3).
  SessionInfo().Tickets().Clear();
  ProtocolService()->ReadNewSessionTicket(Message, SessionInfo());
}

void TClientHandshakeLayer::ProcessHelloRequest(THandshakeMessage& Message) {
  if (Message.BodyLength() != 0) throw EKqError(seInvalidMessage);
  // A handshake is under way from our ClientHello on, also a renegotiation
  // of our own whose hello the server has not answered yet.
  // After our close_notify no ClientHello may follow: the request is
  // ignored, as a client may (RFC 5246 7.4.1.1).
  HelloRequestIgnored =
      GetHandshaking() || RenegotiationHelloSent || LastMessageType != htFinished || CloseNotifySent();
  OrderBeforeHelloRequest = LastMessageType;
  if (HelloRequestIgnored) return;
  if (!SecureRenegotiationConfirmed()) throw EKqError(seRenegotiationDenied);
}

}  // namespace tavrin
