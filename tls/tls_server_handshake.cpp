// The server handshake layer: the ClientHello steps in their fixed order,
// the ServerHello, the server flights, the order table of the client's
// messages, the end of the handshake, NewSessionTicket and renegotiation;
// for TLS 1.3 the key share choice, HelloRetryRequest, the encrypted
// flight and the KeyUpdate answer.
#include "tls/tls_server_handshake.h"

#include <cstring>
#include <memory>

#include "base/kq_errors.h"
#include "crypto/cipher_suites.h"
#include "pki/keys/kq_key.h"
#include "pki/x509/kq_certificate.h"
#include "tls/tls13_protocol.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_key_share.h"
#include "tls/tls_negotiated_extensions.h"
#include "tls/tls_protocols.h"
#include "tls/tls_record_layer.h"

namespace tavrin {

namespace {

// The downgrade sentinels of RFC 8446 4.1.3.
constexpr uint8_t kDowngradeTls12[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0x01};
// The choice between the two sentinels is made in SendServerHello, which writes the chosen one
// over the last 8 bytes of the server random.
constexpr uint8_t kDowngradeTls11[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0x00};

// TLS_EMPTY_RENEGOTIATION_INFO_SCSV (RFC 5746 3.3).
constexpr uint16_t kRenegotiationScsv = 0x00FF;

// The highest version this layer answers with.
constexpr TKqSSLProtocol kHighestServed = spTls13;

// A range test on the enumeration: it holds only while the ECDHE_ECDSA suites stay together
// between these two values. SuiteUsable uses it to decide whether an ECDHE suite needs an EC or an
// RSA key.
bool IsEcdsaSuite(TKqSSLCipherAlgorithm Suite) {
  return Suite >= caECDHE_ECDSA_RC4_128_SHA && Suite <= caECDHE_ECDSA_CHACHA20_POLY1305_SHA256;
}

}  // namespace

// The base constructor runs before this class's members exist, so the retry state and
// ResumedSession are set up here by an explicit call of this class's own Reset.
TServerHandshakeLayer::TServerHandshakeLayer(TRecordLayer& RecordLayer, TKqSecurityOptions& Options)
    : THandshakeLayer(RecordLayer, Options, &CreateTlsHandshakeProtocol), KeyExchange(*this) {
  TServerHandshakeLayer::Reset();
}

// The call is qualified because a destructor dispatches to its own class only. It runs while
// KeyExchange and ResumedSession still exist, so their secrets are cleared before the members are
// destroyed.
TServerHandshakeLayer::~TServerHandshakeLayer() { TServerHandshakeLayer::ClearSecrets(); }

void TServerHandshakeLayer::Reset() {
  THandshakeLayer::Reset();
  RetrySent = false;
  RetryNeeded = false;
  RetrySuite = caNone;
  // An object that exists already is kept; both resumption paths clear it before they fill it, so
  // nothing from an earlier attempt is read as a new result.
  if (!ResumedSession) ResumedSession = std::make_unique<TKqSSLSessionInfo>();
}

void TServerHandshakeLayer::ClearSecrets() noexcept {
  THandshakeLayer::ClearSecrets();
  KeyExchange.ClearSecrets();
  // The pointer is null until the first Reset has created the object, hence the test.
  if (ResumedSession) ResumedSession->Clear();
}

// Asks the client for a new handshake and returns without waiting for it. A call during a
// handshake does nothing, and one under TLS 1.3 or without confirmed RFC 5746 support raises. The
// handshake itself starts when the client's hello arrives in ProcessClientHello.
void TServerHandshakeLayer::Renegotiate() {
  if (GetHandshaking()) return;
  // Renegotiating without RFC 5746 opens the splicing attack.
  if (GetProtocol() == spTls13 || !SecureRenegotiationConfirmed()) throw EKqError(seRenegotiationDenied);
  if (auto* info = RequireServerHelloExtensions().Find<TTLSRenegotiationIndicationExtension>())
    info->StartRenegotiation();
  // HelloRequest belongs to no handshake transcript, so the message gets its header here and goes
  // straight to the record layer, the way EndTls13Handshake sends its tickets, instead of through
  // SendOutWithHeader.
  THandshakeMessage& m = OutMessage();
  m.Init(htHelloRequest);
  m.WriteHeader();
  RecordLayer().SendHandshakeMessage(m);
  // Lets RefusesRenegotiation admit the answering hello even where AcceptClientRenegotiation is
  // off. ProcessClientHello clears it, so one request admits one handshake.
  HelloRequestSent = true;
}

// ---------------------------------------------------------------------------
// Order

bool TServerHandshakeLayer::Tls13Accepts(TKqHandshakeType Type) const {
  // The paths accepted here are ClientHello, Finished when no certificate was requested, and
  // otherwise ClientHello, Certificate, CertificateVerify, Finished, where an empty Certificate
  // skips CertificateVerify.
  const TKqHandshakeType last = LastMessageType;
  // Once the handshake has ended only KeyUpdate is left; a ClientHello is refused here as well,
  // since TLS 1.3 has no renegotiation.
  if (!GetHandshaking()) return Type == htKeyUpdate;
  switch (Type) {
    case htCertificate:
      return CertificateRequested && last == htClientHello;
    case htCertificateVerify:
      // An empty Certificate leaves no remote certificate and so no key to check a signature with,
      // which makes a CertificateVerify after it unexpected.
      return last == htCertificate && GetRemoteCertificate() != nullptr;
    case htFinished:
      // A certificate proves nothing without its CertificateVerify (RFC
      // 8446 4.4.3): Finished follows Certificate only when it was empty.
      return (!CertificateRequested && last == htClientHello) || last == htCertificateVerify ||
             (last == htCertificate && GetRemoteCertificate() == nullptr);
    default:
      return false;
  }
}

// Tells whether a ClientHello is to be turned down with a warning instead of being processed. The
// first hello of a connection and a hello within a running handshake, such as the one after a
// HelloRetryRequest, are not renegotiations and pass.
bool TServerHandshakeLayer::RefusesRenegotiation() {
  if (GetHandshaking() || !ParametersFixed) return false;
  // After our close_notify no handshake can be answered.
  if (CloseNotifySent() || !SecureRenegotiationConfirmed()) return true;
  // With secure renegotiation confirmed, a client may start one by itself only if the option
  // allows it; otherwise it has to be answering our HelloRequest.
  return !Options().AcceptClientRenegotiation && !HelloRequestSent;
}

void TServerHandshakeLayer::CheckOrder(TKqHandshakeType Type) {
  const TKqHandshakeType last = LastMessageType;
  bool accepted = false;
  // The TLS 1.3 table applies only after the real ServerHello. SendTls13ServerFlight leaves
  // ParametersFixed false after a retry request, so the second ClientHello is still judged by the
  // table below.
  if (GetProtocol() == spTls13 && ParametersFixed) {
    if (!Tls13Accepts(Type)) SendAlertAndRaise(adUnexpectedMessage, seUnexpectedPacketType);
    return;
  }
  switch (Type) {
    case htClientHello:
      // The second hello answers a HelloRetryRequest.
      accepted = last == htNothing || (last == htFinished && !GetHandshaking()) ||
                 (RetrySent && GetHandshaking() && last == htClientHello);
      break;
    case htCertificate:
      // A resumed handshake sends no CertificateRequest, so a client certificate is welcome only
      // in a full handshake that asked for one.
      accepted = last == htClientHello && CertificateRequested && !Abbreviated;
      break;
    case htCertificateVerify:
      // The signature is expected only from a client that sent a certificate; after an empty
      // Certificate message the pointer is null and the message is refused.
      accepted = last == htClientKeyExchange && GetRemoteCertificate() != nullptr;
      break;
    case htClientKeyExchange:
      // A client that was asked for a certificate must send the Certificate message even if it is
      // empty, so ClientKeyExchange then follows Certificate and not ClientHello directly.
      accepted = !Abbreviated && last == (CertificateRequested ? htCertificate : htClientHello);
      break;
    case htFinished:
      // ChangeCipherSpec is no handshake message but is tracked in LastMessageType all the same,
      // so that a Finished which arrives before the switch of keys is refused.
      accepted = last == htChangeCipherSpec;
      break;
    default:
      break;
  }
  if (!accepted) SendAlertAndRaise(adUnexpectedMessage, seUnexpectedPacketType);
}

// Checks the order and takes in one message. The answers are left to AfterHandshakeMessage, which
// reads what is stored here, such as HelloRefused, RetryNeeded and Abbreviated, so the two
// switches have to be changed together.
void TServerHandshakeLayer::ProcessHandshakeMessage(THandshakeMessage& Message) {
  const TKqHandshakeType type = Message.GetMessageType();
  CheckOrder(type);
  switch (type) {
    case htClientHello:
      // Decided before ProcessClientHello runs, because that method sets the handshaking state and
      // clears HelloRequestSent, and the decision reads both.
      HelloRefused = RefusesRenegotiation();
      if (HelloRefused) {
        // Answered with a warning; the connection goes on as it was.
        const uint8_t alert[2] = {1, AlertDescriptionToByte(adNoRenegotiation)};
        WriteUnlessClosed(alert, 2, ctAlert);
        return;
      }
      ProcessClientHello(Message);
      break;
    case htCertificate:
      ProcessCertificate(Message);
      break;
    case htCertificateVerify:
      VerifyPeerCertificateVerify(Message);
      break;
    case htClientKeyExchange:
      // A malformed message has to reach the client as decode_error. An EKqAlertError passes
      // unchanged because its alert has been sent already, and any error other than
      // seInvalidMessage is raised as it is, without being turned into a decoding failure.
      try {
        KeyExchange.ReadClientKeyExchange(Message, ClientWireVersion);
      } catch (const EKqAlertError&) {
        throw;
      } catch (const EKqError& e) {
        if (e.ErrorCode != seInvalidMessage) throw;
        SendAlertAndRaise(adDecodeError, seInvalidMessage);
      }
      break;
    case htFinished:
      ProcessClientFinished(Message);
      break;
    case htKeyUpdate:
      ProcessKeyUpdate(Message);
      break;
    default:
      break;
  }
}

void TServerHandshakeLayer::AfterHandshakeMessage(TKqHandshakeType Type) {
  switch (Type) {
    case htClientHello:
      if (HelloRefused) {
        // Neither the order nor the transcript keeps a trace of it.
        HelloRefused = false;
        // A renegotiation can only be refused after a finished handshake, so this puts back the
        // state in which CheckOrder accepts a later ClientHello.
        LastMessageType = htFinished;
        ReleaseTranscript();
        return;
      }
      if (GetProtocol() == spTls13)
        SendTls13ServerFlight();
      else
        SendServerFlight();
      break;
    case htClientKeyExchange:
      // The extended master secret is computed over the transcript up to and including
      // ClientKeyExchange (RFC 7627), so the derivation waits until that message has been
      // processed.
      KeyExchange.DeriveMasterSecret();
      break;
    case htFinished:
      if (GetProtocol() == spTls13)
        EndTls13Handshake();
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
// ClientHello

void TServerHandshakeLayer::ProcessClientHello(THandshakeMessage& Message) {
  // The steps depend on each other: the extensions can change the client's version, the version
  // decides which service judges a ticket, and resumption and compression settle whether
  // ChooseSuite needs a certificate. The TLS 1.3 branch leaves once the version is known.
  TTLSHelloExtensions& received = RequireClientHelloExtensions();
  TTLSHelloExtensions& reply = RequireServerHelloExtensions();
  SetHandshaking(true);
  SetRekeyPending(false);
  // These flags belong to one handshake and would mislead a renegotiation if they survived:
  // FinishedSent would keep EndHandshake from sending the server's Finished, and
  // CertificateRequested would make CheckOrder wait for a certificate nobody asked for.
  FinishedSent = false;
  HelloRequestSent = false;
  CertificateRequested = false;
  Abbreviated = false;
  TKqSSLSessionInfo& session = SessionInfo();
  if (ParametersFixed) {
    // A renegotiation asks anew for a client certificate: the one of the
    // last handshake must not stand in for an answer to this one.
    session.RemoteCertificate = nullptr;
    SetRemoteCertificate(TKqCertificatePtr());
  }

  // A cut field is a malformed hello.
  auto need = [&](int32_t Count) {
    if (Message.Remaining() < Count) SendAlertAndRaise(adDecodeError, seInvalidMessage);
  };
  // The fixed start of the hello: 2 bytes of version, 32 of random and 1 for the length of the
  // session id, 35 in all.
  need(2 + 32 + 1);
  const uint8_t major = Message.ReadInt8();
  const uint8_t minor = Message.ReadInt8();
  if (major < 3) SendAlertAndRaise(adProtocolVersion, seNotAgreeOnProtocol);
  // The raw number is kept beside the mapped one because the RSA premaster secret repeats the
  // version the client offered, whichever version is chosen in the end; ReadClientKeyExchange
  // receives it for that. Major 3 and minor 3 give 0x0303.
  ClientWireVersion = static_cast<uint16_t>(major << 8 | minor);
  // Minor 1 maps to TLS 1.0 and minor 2 to TLS 1.1, while 3.3 and everything above it count as TLS
  // 1.2. TLS 1.3 is never reached through this field; only supported_versions can raise
  // ClientVersion to it.
  ClientVersion = major > 3 || minor > 2 ? spTls12 : minor == 2 ? spTls11 : minor == 1 ? spTls1 : spSsl3;

  // Randoms holds both sides' values: the client's at 0..31, and the server's at 32..63, written
  // when the ServerHello is sent.
  Message.ReadBytesInto(Randoms(), 0, 32);
  const uint8_t idLength = Message.ReadInt8();
  if (idLength > 32) SendAlertAndRaise(adDecodeError, seInvalidMessage);
  need(idLength);
  // The id is stored in the session because a resumed handshake and every TLS 1.3 ServerHello echo
  // it.
  Message.ReadBytes(session.SessionId, idLength);

  need(2);
  const int32_t suitesLength = Message.ReadInt16();
  // Each suite takes two bytes, so an odd length cannot be a list of suites, and an empty list
  // offers nothing to choose from.
  if (suitesLength == 0 || suitesLength % 2 != 0) SendAlertAndRaise(adDecodeError, seInvalidMessage);
  need(suitesLength);
  OfferedSuites.clear();
  bool scsv = false;
  for (int32_t i = 0; i < suitesLength / 2; ++i) {
    const uint16_t code = Message.ReadInt16();
    if (code == kRenegotiationScsv) scsv = true;
    // The codes stay in the client's order, since ChooseSuite and ChooseTls13Suite both take the
    // first usable entry. An entry that maps to caNone is skipped there.
    OfferedSuites.push_back(TCipherSuites::CodeToCipherAlgorithm(code));
  }
  need(1);
  const int32_t methodCount = Message.ReadInt8();
  if (methodCount == 0 || methodCount > 3) SendAlertAndRaise(adDecodeError, seInvalidMessage);
  need(methodCount);
  TBytes methods;
  Message.ReadBytes(methods, methodCount);
  for (uint8_t method : methods) TKqCompressionHelper::MethodToCompression(method);

  ExtendedMasterSecret = false;
  // Cleared before the extensions are read, because CheckClientExtensions only ever sets them; a
  // leftover true would pass for an extension this hello lacks.
  SignatureAlgorithmsSeen = SupportedGroupsSeen = KeyShareSeen = RenegotiationInfoSeen = false;
  // Both directions go back to 16384 bytes, so a limit agreed in an earlier handshake does not
  // outlast it unless this hello asks for one again.
  RecordLayer().SetMaxFragmentLength(TRecordLayer::kMaxPlaintext);
  // What the last handshake answered is not this one's answer; only the
  // renegotiation state of this connection carries over.
  if (!ParametersFixed) reply.Remove<TTLSRenegotiationIndicationExtension>();
  reply.Remove<TTLSExtendedMasterSecretExtension>();
  reply.Remove<TTLSSessionTicketExtension>();
  reply.Remove<TTLSMaxFragmentLengthExtension>();
  reply.Remove<TTLSRecordSizeLimitExtension>();
  reply.Remove<TTLSEllipticCurvePointFormatsExtension>();
  reply.Remove<TTLSSupportedVersionsExtension>();
  reply.Remove<TTLSKeyShareExtension>();
  reply.Remove<TTLSPreSharedKeyExtension>();

  received.Clear();
  ReadClientExtensions(Message);
  CheckClientExtensions();

  const TKqSSLProtocol protocol = ChooseVersion();
  // The hello that answers a HelloRetryRequest stays at TLS 1.3.
  if (RetrySent && protocol != spTls13) SendAlertAndRaise(adIllegalParameter, seNotAgreeOnProtocol);
  // Must come before the steps below: SuiteUsable compares suites with GetProtocol, and the
  // resumption code calls the protocol service.
  SwitchProtocol(protocol);
  if (protocol == spTls13) {
    ProcessTls13ClientHello(Message, methods);
    return;
  }
  // A renegotiation never resumes. Abbreviated was set to false above and stays so, which leads to
  // a full handshake.
  if (!ParametersFixed) TryResumption(Message, protocol);

  CheckRenegotiationInfo(scsv);
  if (protocol == spSsl3) {
    // SSL 3.0 does without the extended master secret even if the client sent the extension, so
    // the flag must not reach the session or the key derivation.
    ExtendedMasterSecret = false;
  } else if (ExtendedMasterSecret) {
    reply.FindOrAdd<TTLSExtendedMasterSecretExtension>();
  } else if (Options().ExtendedMasterSecretMode == emsmRequire) {
    SendAlertAndRaise(adHandshakeFailure, seExtendedMasterSecretModeRequired);
  }
  // A resumed session keeps the master secret it had, which only the
  // extended master secret binds to its handshake (RFC 7627 5.3).
  if (!ExtendedMasterSecret) Abbreviated = false;

  // Has to precede ChooseSuite: a different compression method cancels the resumption, and
  // ChooseSuite must know that to fetch a certificate and pick a suite for the full handshake.
  ChooseCompression(methods);
  ChooseSuite();

  // The application gets its say once everything is negotiated and before any ServerHello is
  // written, so a cancelled handshake ends with an alert and no reply.
  if (Options().OnAfterClientHello) {
    bool cancel = false;
    Options().OnAfterClientHello(nullptr, cancel);
    if (cancel) SendAlertAndRaise(adHandshakeFailure, seSSLNegotiationCommandFailed);
  }
}

void TServerHandshakeLayer::ReadClientExtensions(THandshakeMessage& Message) {
  ReadHelloExtensions(RequireClientHelloExtensions(), Message, ceServer);
  // The extensions are the last field of a hello, so bytes left over after them mean a malformed
  // message.
  if (Message.Remaining() != 0) SendAlertAndRaise(adDecodeError, seInvalidMessage);
}

// Applies the received extensions in the order they were sent: some change the record limits or
// the reply at once, others only set a flag that a later step tests.
void TServerHandshakeLayer::CheckClientExtensions() {
  TTLSHelloExtensions& received = RequireClientHelloExtensions();
  TTLSHelloExtensions& reply = RequireServerHelloExtensions();
  bool sawRecordSizeLimit = false;
  for (int i = 0; i < received.Count(); ++i) {
    TTLSHelloExtension* extension = received.Items(i);
    switch (extension->GetExtensionType()) {
      case etSupportedVersions: {
        const TKqSSLProtocols offered = static_cast<TTLSSupportedVersionsExtension*>(extension)->Versions;
        TKqSSLProtocols common;
        for (TKqSSLProtocol p : {spSsl3, spTls1, spTls11, spTls12, spTls13})
          if (offered.Contains(p) && Options().Protocols.Contains(p)) common.Include(p);
        if (common.Empty()) SendAlertAndRaise(adProtocolVersion, seNotAgreeOnProtocol);
        // Replaces the version from the fixed field with the highest one both sides allow. If the
        // client lists TLS 1.3 and 1.2 and the options allow 1.2 and 1.1, the result is TLS 1.2,
        // which ChooseVersion then takes as its ceiling.
        ClientVersion = TKqSSLVersionHelper::HighestProtocol(common);
        break;
      }
      case etExtendedMasterSecret:
        if (Options().ExtendedMasterSecretMode != emsmDisable) ExtendedMasterSecret = true;
        break;
      case etMaxFragmentLength: {
        // record_size_limit wins over max_fragment_length in either order (RFC 8449): if it came
        // first this extension is ignored, and if it comes later its own case undoes what is set
        // here.
        if (sawRecordSizeLimit) break;
        auto* value = static_cast<TTLSMaxFragmentLengthExtension*>(extension);
        RecordLayer().SetMaxFragmentLength(value->GetFragmentLength());
        reply.FindOrAdd<TTLSMaxFragmentLengthExtension>()->MaxFragmentLength = value->MaxFragmentLength;
        break;
      }
      case etRecordSizeLimit:
        sawRecordSizeLimit = true;
        reply.Remove<TTLSMaxFragmentLengthExtension>();
        // Takes back the limit on both directions that an earlier max_fragment_length may have
        // set, before the peer's own limit is applied to sending.
        RecordLayer().SetMaxFragmentLength(TRecordLayer::kMaxPlaintext);
        RecordLayer().SetPeerRecordSizeLimit(
            static_cast<TTLSRecordSizeLimitExtension*>(extension)->GetRecordSizeLimit());
        // An option of 0 means that no limit of our own is announced, although the client's limit
        // has been applied above.
        if (Options().RecordSizeLimit > 0)
          reply.FindOrAdd<TTLSRecordSizeLimitExtension>()->SetRecordSizeLimit(Options().RecordSizeLimit);
        break;
      case etRenegotiationIndication:
        RenegotiationInfoSeen = true;
        break;
      case etSignatureAlgorithms:
        SignatureAlgorithmsSeen = true;
        break;
      case etSupportedGroups:
        SupportedGroupsSeen = true;
        break;
      case etKeyShare:
        KeyShareSeen = true;
        break;
      case etPreSharedKey:
        // The PSK binders cover the hello up to the place where they stand, so pre_shared_key must
        // be the last extension (RFC 8446 4.2.11).
        if (i != received.Count() - 1) SendAlertAndRaise(adIllegalParameter, seInvalidMessage);
        break;
      default:
        break;
    }
  }
}

TKqSSLProtocol TServerHandshakeLayer::ChooseVersion() {
  TKqSSLProtocol ceiling = ClientVersion < kHighestServed ? ClientVersion : kHighestServed;
  // A renegotiation keeps the version of the connection.
  if (ParametersFixed && ceiling > GetProtocol()) ceiling = GetProtocol();
  // Walks down from the ceiling to the first enabled version, which relies on the enumeration
  // rising without gaps from SSL 3.0. With a ceiling of TLS 1.2 and only 1.3 and 1.0 enabled, it
  // passes 1.2 and 1.1 and returns 1.0.
  for (int p = static_cast<int>(ceiling); p >= static_cast<int>(spSsl3); --p)
    if (Options().Protocols.Contains(static_cast<TKqSSLProtocol>(p))) return static_cast<TKqSSLProtocol>(p);
  throw EKqError(seNotAgreeOnProtocol);
}

void TServerHandshakeLayer::TryResumption(THandshakeMessage& Message, TKqSSLProtocol Protocol) {
  // (TLS 1.3 resumes by pre_shared_key instead.)
  if (!RequireClientHelloExtensions().Find<TTLSSessionTicketExtension>()) return;
  // The empty extension in the reply promises a NewSessionTicket, and SendServerFlight and
  // EndHandshake look for it to decide whether to send one. With a ticket count of 0 nothing is
  // promised.
  if (Options().SessionTicketCount > 0)
    RequireServerHelloExtensions().FindOrAdd<TTLSSessionTicketExtension>()->Ticket.clear();
  ResumedSession->Clear();
  int32_t index = -1;
  ProtocolService()->SelectResumption(Message, RequireClientHelloExtensions(), *ResumedSession, index);
  // A session goes on only in the version it was made in: anything else
  // would change the keys' derivation under the client's feet.
  Abbreviated = index == 0 && ResumedSession->Protocol == Protocol && Protocol != spTls13 &&
                !ResumedSession->GetMasterSecret().empty();
}

// Checks the client's renegotiation_info against the state kept in the reply extension. In a first
// handshake ProcessClientHello has just removed that extension, so the state starts fresh; in a
// renegotiation it carries the data of the last handshake.
void TServerHandshakeLayer::CheckRenegotiationInfo(bool Scsv) {
  TTLSHelloExtensions& reply = RequireServerHelloExtensions();
  auto* own = reply.Find<TTLSRenegotiationIndicationExtension>();
  const auto* info = RequireClientHelloExtensions().Find<TTLSRenegotiationIndicationExtension>();
  // The signalling suite stands for an empty renegotiation_info, and only
  // in a first handshake (RFC 5746 3.6, 3.7).
  if (Scsv && ParametersFixed) SendAlertAndRaise(adHandshakeFailure, seRenegotiationDenied);
  TTLSRenegotiationIndicationExtension empty;
  empty.Entity = ceServer;
  // Turns the signalling suite into an empty extension, so that both forms go through the same
  // CheckReceived below. A real extension takes precedence.
  if (!info && Scsv) info = &empty;
  if (!info) {
    // A first handshake may go on without either signal, and no reply extension is created then.
    // In a renegotiation the absence is always fatal.
    if ((own && own->SecureRenegotiation) || ParametersFixed)
      SendAlertAndRaise(adMissingExtension, seRenegotiationDenied);
    return;
  }
  if (!own) {
    own = reply.FindOrAdd<TTLSRenegotiationIndicationExtension>();
    own->ClearVerifyData();
    own->SecureRenegotiation = false;
  }
  // In a renegotiation the client's value must match the verify data of its last Finished, which
  // ProcessClientFinished stored; in a first handshake it must be empty (RFC 5746 3.6, 3.7).
  own->Renegotiating = ParametersFixed;
  try {
    own->CheckReceived(*info);
  } catch (const EKqAlertError&) {
    throw;
  } catch (const EKqError& e) {
    SendAlertAndRaise(adHandshakeFailure, e.ErrorCode);
  }
}

void TServerHandshakeLayer::ChooseCompression(const TBytes& Methods) {
  TKqCompression chosen;
  switch (Options().Compression) {
    case csNone:
      chosen = csNone;
      break;
    case csRequired:
      chosen = csRequired;
      break;
    default:
      // Whether to compress is the server's to decide; "allowed" decides
      // nothing.
      throw EKqError(seInternalError);
  }
  // Method 0 is null and 1 is DEFLATE. With csRequired the wanted method is 1, so a client that
  // lists only 0 gets handshake_failure, not an uncompressed connection.
  const uint8_t wanted = chosen == csNone ? 0 : 1;
  bool offered = false;
  for (uint8_t method : Methods) offered = offered || method == wanted;
  if (!offered) SendAlertAndRaise(adHandshakeFailure, seVerifyCompressAlgFailed);
  // A ticket made under the other compression setting is no error; the handshake just becomes a
  // full one.
  if (Abbreviated && ResumedSession->Compression != chosen) Abbreviated = false;
  if (ParametersFixed) {
    if (SessionInfo().Compression != chosen) SendAlertAndRaise(adHandshakeFailure, seVerifyCompressAlgFailed);
  } else {
    SessionInfo().Compression = chosen;
  }
}

// A suite has to pass three gates: it exists in the chosen version, the options list it, and the
// certificate's key fits its key exchange. Without a key each kind of exchange fails, so a server
// without a certificate ends up with no suite.
bool TServerHandshakeLayer::SuiteUsable(TKqSSLCipherAlgorithm Suite, TKqKey* Key) {
  if (Suite == caNone || !KqCipherSuite(Suite).Definition.Protocols.Contains(GetProtocol())) return false;
  bool allowed = false;
  for (TKqSSLCipherAlgorithm own : Options().CipherAlgorithms) allowed = allowed || own == Suite;
  if (!allowed) return false;
  const auto* groups = Options().ClientHelloExtensions->Find<TTLSSupportedGroupsExtension>();
  switch (KeyExchangeKindOf(Suite)) {
    case kekRSA:
      // An RSASSA-PSS key signs and never decrypts a premaster.
      return Key && Key->GetAlgorithm() == aaRSA && !Key->GetIsRSASSAPSS();
    case kekDHE: {
      TKqFiniteFieldGroupType group;
      // The group found here is dropped; only the fact that one can be agreed on counts. The test
      // keeps a suite from being chosen whose ServerKeyExchange could not be written.
      return Key && Key->GetAlgorithm() == aaRSA && TServerKeyExchange::SelectDHEGroup(groups, Options(), group);
    }
    case kekECDHE: {
      TKqKExNamedGroupType group;
      // The certificate signs the ECDHE parameters, so its key type must match the suite's
      // authentication: EC for the ECDSA suites, RSA for the others.
      const TKqAsymmetricAlgorithm wanted = IsEcdsaSuite(Suite) ? aaEC : aaRSA;
      return Key && Key->GetAlgorithm() == wanted && TServerKeyExchange::SelectECDHEGroup(groups, Options(), group);
    }
    default:
      // Anonymous suites are not served; TLS 1.3 suites have their own
      // choice.
      return false;
  }
}

void TServerHandshakeLayer::ChooseSuite() {
  TKqSSLSessionInfo& session = SessionInfo();
  auto offered = [this](TKqSSLCipherAlgorithm Suite) {
    for (TKqSSLCipherAlgorithm s : OfferedSuites)
      if (s == Suite) return true;
    return false;
  };
  TKqSSLCipherAlgorithm suite = caNone;
  if (Abbreviated) {
    // A resumed session must go on with its own suite. If the client no longer offers it, the
    // options no longer allow it or the version lacks it, the handshake falls back to a full one.
    const TKqSSLCipherAlgorithm kept = ResumedSession->CipherAlgorithm;
    bool allowed = false;
    for (TKqSSLCipherAlgorithm own : Options().CipherAlgorithms) allowed = allowed || own == kept;
    if (kept != caNone && offered(kept) && allowed && KqCipherSuite(kept).Definition.Protocols.Contains(GetProtocol()))
      suite = kept;
    else
      Abbreviated = false;
  }
  if (!Abbreviated) {
    // The certificate decides which key exchanges can be authenticated,
    // so it is asked for before the suite is chosen.
    OwnCertificates().Clear();
    if (Options().OnCertificateRequest) Options().OnCertificateRequest(nullptr, OwnCertificates());
    TKqKey* key = nullptr;
    if (TKqCertificate* certificate = OwnCertificate()) {
      try {
        key = certificate->GetKey();
      } catch (const EKqError& e) {
        // A key of an unsupported algorithm leaves the pointer null, as if there were no
        // certificate. No suite passes then, and the client gets handshake_failure below.
        if (e.ErrorCode != seInvalidPublicKeyAlgorithm) throw;
      }
    }
    // The client's order among the suites both sides allow.
    for (TKqSSLCipherAlgorithm candidate : OfferedSuites) {
      if (SuiteUsable(candidate, key)) {
        suite = candidate;
        break;
      }
    }
    if (suite == caNone) SendAlertAndRaise(adHandshakeFailure, seVerifyEncAlgFailed);
    if (KeyExchangeKindOf(suite) == kekECDHE && !SupportedGroupsSeen)
      SendAlertAndRaise(adMissingExtension, seMissingExtension);
  }

  // A renegotiation must arrive at the suite and the extended master secret setting the connection
  // already has; a difference is refused and the session is not changed.
  if (ParametersFixed) {
    if (suite != session.CipherAlgorithm) SendAlertAndRaise(adHandshakeFailure, seVerifyEncAlgFailed);
    if ((session.ExtendedMasterSecret != 0) != ExtendedMasterSecret)
      SendAlertAndRaise(adHandshakeFailure, seExtendedMasterSecretModeRequired);
  } else {
    session.CipherAlgorithm = suite;
    session.ExtendedMasterSecret = ExtendedMasterSecret ? 1 : 0;
    session.DisableInsertEmptyFragment = Options().DisableInsertEmptyFragment;
  }
  if (Abbreviated) {
    session.Compression = ResumedSession->Compression;
    // No key exchange takes place in a resumed handshake, so the old master secret has to be in
    // the session before SendServerFlight switches ciphers.
    session.SetMasterSecret(ResumedSession->GetMasterSecret());
  }
  // The reply names point formats only if the client sent the extension, since a server may not
  // answer with an extension that was not offered.
  if (KeyExchangeKindOf(suite) == kekECDHE &&
      RequireClientHelloExtensions().Find<TTLSEllipticCurvePointFormatsExtension>())
    RequireServerHelloExtensions().FindOrAdd<TTLSEllipticCurvePointFormatsExtension>()->PointFormats =
        TKqECPointFormats{ecpfUncompressed};
}

// ---------------------------------------------------------------------------
// ServerHello and the server flight

void TServerHandshakeLayer::SendServerHello() {
  TTLSHelloExtensions& reply = RequireServerHelloExtensions();
  TKqSSLSessionInfo& session = SessionInfo();
  const TKqSSLProtocol protocol = GetProtocol();
  // No session id is issued: tickets are the only way back in. A resumed
  // handshake echoes the client's id, which is how RFC 5077 3.4 tells the
  // client that its ticket was taken.
  if (!Abbreviated) session.SessionId.clear();

  uint8_t time[4];
  UnixTimeBytes(time);
  // The server random is 4 bytes of time at 32..35 and 28 random bytes at 36..63.
  std::memcpy(Randoms().data() + 32, time, 4);
  Random().Random(Randoms().data() + 36, 28);
  const TKqSSLProtocols& enabled = Options().Protocols;
  uint8_t* tail = Randoms().data() + 64 - 8;
  // Marks the random when a higher enabled version was passed over. With TLS 1.1 chosen and 1.2
  // enabled, bytes 56..63 take the first sentinel; with 1.2 chosen and 1.3 enabled, the second. It
  // must follow the random fill, which would overwrite it, and leaves 20 random bytes at 36..55.
  if ((enabled.Contains(spTls12) || enabled.Contains(spTls13)) && protocol <= spTls11)
    std::memcpy(tail, kDowngradeTls11, 8);
  else if (enabled.Contains(spTls13) && protocol == spTls12)
    std::memcpy(tail, kDowngradeTls12, 8);

  THandshakeMessage& m = OutMessage();
  m.Init(htServerHello);
  m.WriteInt16(TKqSSLVersionHelper::ProtocolToVersion(protocol));
  m.WriteBytes(Randoms(), 32, 32);
  m.WriteBuf8(session.SessionId);
  TBytes code(2);
  TCipherSuites::WriteCipherCode(session.CipherAlgorithm, code, 0);
  m.WriteBytes(code);
  m.WriteInt8(session.Compression == csRequired ? 1 : 0);
  TTLSHelloExtensions::WriteExtensions(reply, m, ceServer, protocol);
  SendOutWithHeader();
  // From here on any new ClientHello counts as a renegotiation: version, compression and suite can
  // no longer change, and RefusesRenegotiation starts to apply.
  ParametersFixed = true;
}

void TServerHandshakeLayer::SendNewSessionTicket() {
  // SSL 3.0 has no such message.
  if (GetProtocol() == spSsl3) return;
  THandshakeMessage& m = OutMessage();
  m.Init(htNewSessionTicket);
  ProtocolService()->WriteNewSessionTicket(m, SessionInfo());
  // Up to TLS 1.2 the ticket is part of the handshake that the Finished messages cover (RFC 5077
  // 3.3), so it goes the way of the other handshake messages, unlike the tickets in
  // EndTls13Handshake.
  SendOutWithHeader();
}

void TServerHandshakeLayer::SendServerFlight() {
  SendServerHello();
  const bool ticket = RequireServerHelloExtensions().Find<TTLSSessionTicketExtension>() != nullptr;
  // In a resumed handshake the server finishes first. EndHandshake later sees FinishedSent and
  // does not send the closing messages a second time.
  if (Abbreviated) {
    if (ticket) SendNewSessionTicket();
    SendChangeCipherSpec();
    SendFinished();
    return;
  }
  SendCertificate(&OwnCertificates());
  const auto* groups = RequireClientHelloExtensions().Find<TTLSSupportedGroupsExtension>();
  // A false result means that the suite needs no such message, as with plain RSA key exchange,
  // where the certificate's key is enough.
  if (KeyExchange.WriteServerKeyExchange(OutMessage(), groups)) SendOutWithHeader();
  if (Options().RequestClientCertificate) {
    THandshakeMessage& m = OutMessage();
    m.Init(htCertificateRequest);
    ProtocolService()->WriteCertificateRequest(m, Options().AcceptableCertificateAuthorities);
    SendOutWithHeader();
    // Makes CheckOrder demand a Certificate before ClientKeyExchange.
    CertificateRequested = true;
  }
  OutMessage().Init(htServerHelloDone);
  SendOutWithHeader();
}

// ---------------------------------------------------------------------------
// The client's Finished and the end

void TServerHandshakeLayer::ProcessClientFinished(THandshakeMessage& Message) {
  // The client's verify data is what its next renegotiation_info must repeat. Without the
  // extension the connection cannot renegotiate, so there is nothing to keep.
  if (auto* info = RequireServerHelloExtensions().Find<TTLSRenegotiationIndicationExtension>())
    info->SetClientVerifyData(Message.GetData(), Message.GetBodyStart(), Message.BodyLength());
  ProtocolService()->VerifyFinished(Message);
}

void TServerHandshakeLayer::EndHandshake() {
  // In a full handshake the server answers the client's Finished with its own, preceded by the
  // promised ticket and the switch of keys. The secrets are cleared only after that, because the
  // server's Finished is computed from them.
  if (!FinishedSent) {
    if (RequireServerHelloExtensions().Find<TTLSSessionTicketExtension>() && Options().SessionTicketCount > 0)
      SendNewSessionTicket();
    SendChangeCipherSpec();
    SendFinished();
  }
  SetHandshaking(false);
  ClearSecrets();
  ReleaseTranscript();
}

// ---------------------------------------------------------------------------
// TLS 1.3

TKqSSLCipherAlgorithm TServerHandshakeLayer::ChooseTls13Suite() const {
  for (TKqSSLCipherAlgorithm candidate : OfferedSuites) {
    if (candidate == caNone || !KqCipherSuite(candidate).Definition.Protocols.Contains(spTls13)) continue;
    for (TKqSSLCipherAlgorithm own : const_cast<TServerHandshakeLayer*>(this)->Options().CipherAlgorithms)
      if (own == candidate) return candidate;
  }
  return caNone;
}

// Picks the first key share, in the client's order, whose group is enabled here and also named in
// supported_groups. With shares for x25519 and secp256r1 and only secp256r1 enabled, it returns
// secp256r1. False leads to a HelloRetryRequest, or to an alert if one was sent already.
bool TServerHandshakeLayer::ChooseShareGroup(TKqKExNamedGroupType& Group) const {
  auto& self = const_cast<TServerHandshakeLayer&>(*this);
  TTLSHelloExtensions& received = self.RequireClientHelloExtensions();
  const auto* shares = received.Find<TTLSKeyShareExtension>();
  const TKqKExNamedGroupTypes offered = OfferedGroups(&received);
  if (!shares) return false;
  for (int i = 0; i < shares->Count(); ++i) {
    const TKqKExNamedGroupType g = shares->GetGroup(i);
    if (self.Options().NamedGroups.Contains(g) && offered.Contains(g)) {
      Group = g;
      return true;
    }
  }
  return false;
}

void TServerHandshakeLayer::TryTls13Resumption(THandshakeMessage& Message, TKqSSLCipherAlgorithm Suite) {
  TTLSHelloExtensions& received = RequireClientHelloExtensions();
  Abbreviated = false;
  const auto* modes = received.Find<TTLSPskKeyExchangeModesExtension>();
  // psk_ke alone would give up forward secrecy: a full handshake then.
  if (ParametersFixed || !modes || !modes->Modes.Contains(kemPskWithECDHE) ||
      !received.Find<TTLSPreSharedKeyExtension>())
    return;
  ResumedSession->Clear();
  int32_t index = -1;
  ProtocolService()->SelectResumption(Message, received, *ResumedSession, index);
  // A ticket resumes only in its own version, and its PSK only under a
  // suite of the same hash (RFC 8446 4.2.11).
  const TKqSSLCipherAlgorithm kept = ResumedSession->CipherAlgorithm;
  // The index may be any position, because pre_shared_key can list several identities; the ticket
  // path below TLS 1.3 accepts only 0.
  const bool usable = index >= 0 && ResumedSession->Protocol == spTls13 && kept != caNone &&
                      KqCipherSuite(kept).Definition.Protocols.Contains(spTls13) &&
                      KqCipherSuite(kept).Definition.HashAlgorithm == KqCipherSuite(Suite).Definition.HashAlgorithm;
  if (!usable) {
    // Leaves nothing of the rejected session behind when the handshake goes on as a full one.
    ResumedSession->Clear();
    return;
  }
  Abbreviated = true;
  // Tells the client which of its identities was taken. The extension was removed from the reply
  // at the start of the hello, so its presence alone marks a resumption.
  RequireServerHelloExtensions().FindOrAdd<TTLSPreSharedKeyExtension>()->SelectedIdentity =
      static_cast<uint16_t>(index);
}

void TServerHandshakeLayer::ProcessTls13ClientHello(THandshakeMessage& Message, const TBytes& Methods) {
  TTLSHelloExtensions& received = RequireClientHelloExtensions();
  TKqSSLSessionInfo& session = SessionInfo();
  // TLS 1.3 knows the null method only (RFC 8446 4.1.2).
  if (Methods.size() != 1 || Methods[0] != 0) SendAlertAndRaise(adIllegalParameter, seVerifyCompressAlgFailed);
  session.Compression = csNone;
  ExtendedMasterSecret = false;
  if (!SupportedGroupsSeen || !KeyShareSeen) SendAlertAndRaise(adMissingExtension, seMissingExtension);

  const TKqSSLCipherAlgorithm suite = ChooseTls13Suite();
  if (suite == caNone) SendAlertAndRaise(adHandshakeFailure, seVerifyEncAlgFailed);
  // The retry request already named a suite, and the transcript was restarted with that suite's
  // hash, so the second hello may not lead to another one.
  if (RetrySent && suite != RetrySuite) SendAlertAndRaise(adIllegalParameter, seVerifyEncAlgFailed);
  // The binder check looks only at tickets of the chosen suite's hash.
  session.CipherAlgorithm = suite;
  TryTls13Resumption(Message, suite);
  // Only the hash of the ticket's suite has to match, so that suite may differ from the chosen
  // one; the chosen one is what must stand after the resumption attempt.
  session.CipherAlgorithm = suite;
  session.ExtendedMasterSecret = 0;
  session.DisableInsertEmptyFragment = Options().DisableInsertEmptyFragment;

  if (!Abbreviated) {
    // A certificate is needed, and signature_algorithms to sign with it.
    if (!SignatureAlgorithmsSeen) SendAlertAndRaise(adMissingExtension, seMissingExtension);
    OwnCertificates().Clear();
    if (Options().OnCertificateRequest) Options().OnCertificateRequest(nullptr, OwnCertificates());
    // Refused before anything is sent, because the flight of a full handshake needs a certificate
    // to sign with.
    if (!OwnCertificate()) SendAlertAndRaise(adHandshakeFailure, seCertificateNotExists);
  }

  TKqKExNamedGroupType group;
  RetryNeeded = false;
  if (ChooseShareGroup(group)) {
    // The second hello must bring the share that was asked for.
    if (RetrySent && group != RetryGroup) SendAlertAndRaise(adIllegalParameter, seVerifyKeyExAlgFailed);
  } else {
    // One retry only, and only for a group both sides name.
    if (RetrySent) SendAlertAndRaise(adIllegalParameter, seVerifyKeyExAlgFailed);
    const auto* groups = received.Find<TTLSSupportedGroupsExtension>();
    bool found = false;
    // The client's order decides here too: the first enabled group of its supported_groups is the
    // one it is asked to send a share for.
    for (int i = 0; groups && i < groups->Count() && !found; ++i) {
      if (Options().NamedGroups.Contains(groups->GetGroup(i))) {
        group = groups->GetGroup(i);
        found = true;
      }
    }
    if (!found) SendAlertAndRaise(adHandshakeFailure, seVerifyKeyExAlgFailed);
    RetryNeeded = true;
  }
  TTLSHelloExtensions& reply = RequireServerHelloExtensions();
  reply.FindOrAdd<TTLSSupportedVersionsExtension>()->SelectedVersion = spTls13;
  auto* share = reply.FindOrAdd<TTLSKeyShareExtension>();
  share->Clear();
  // The flag selects the form of the extension: a retry request carries only the group, a real
  // ServerHello also the server's public value (RFC 8446 4.2.8).
  share->HelloRetryRequest = RetryNeeded;
  if (RetryNeeded) {
    // Kept for the second hello, which is checked against this group and suite.
    RetryGroup = group;
    RetrySuite = suite;
    share->AddGroup(group);
  } else {
    share->AddGroup(group);
  }

  // With a retry this callback runs twice, once for each hello, so a handler must not take a call
  // for a new connection.
  if (Options().OnAfterClientHello) {
    bool cancel = false;
    Options().OnAfterClientHello(nullptr, cancel);
    if (cancel) SendAlertAndRaise(adHandshakeFailure, seSSLNegotiationCommandFailed);
  }
}

// A HelloRetryRequest is a ServerHello with a fixed random (RFC 8446 4.1.3), so one writer serves
// both and the remaining differences come from the reply extensions.
void TServerHandshakeLayer::SendTls13ServerHello(bool Retry) {
  TKqSSLSessionInfo& session = SessionInfo();
  if (Retry)
    std::memcpy(Randoms().data() + 32, kHelloRetryRequestRandom, 32);
  else
    Random().Random(Randoms().data() + 32, 32);
  THandshakeMessage& m = OutMessage();
  m.Init(htServerHello);
  // The legacy field stays at TLS 1.2; the version really chosen travels in the supported_versions
  // extension.
  m.WriteInt16(TKqSSLVersionHelper::ProtocolToVersion(spTls12));
  m.WriteBytes(Randoms(), 32, 32);
  // The legacy id is echoed (RFC 8446 4.1.3).
  m.WriteBuf8(session.SessionId);
  TBytes code(2);
  TCipherSuites::WriteCipherCode(session.CipherAlgorithm, code, 0);
  m.WriteBytes(code);
  m.WriteInt8(0);
  TTLSHelloExtensions::WriteExtensions(RequireServerHelloExtensions(), m, ceServer, spTls13);
  SendOutWithHeader();
}

void TServerHandshakeLayer::SendTls13ServerFlight() {
  THandshakeProtocolService& service = *ProtocolService();
  TTLSHelloExtensions& reply = RequireServerHelloExtensions();
  // The hash of the first hello must be saved before the transcript restarts, and both must happen
  // before the retry request is sent, so that the request is the next message after message_hash.
  if (RetryNeeded) {
    // The transcript goes on from message_hash over the first hello.
    service.SaveClientHelloHash();
    service.RestartTranscript();
    // A retry request names no PSK (RFC 8446 4.1.4): the second hello's
    // offer, with binders over the retry, is judged anew.
    reply.Remove<TTLSPreSharedKeyExtension>();
    SendTls13ServerHello(true);
    SendChangeCipherSpec();
    RetryNeeded = false;
    // Lets CheckOrder accept one more ClientHello directly after the first, and makes a further
    // failure to find a share fatal, so a client cannot be asked twice.
    RetrySent = true;
    // Nothing of the retry's answer stays for the real ServerHello.
    reply.Remove<TTLSKeyShareExtension>();
    return;
  }
  SendTls13ServerHello(false);
  ParametersFixed = true;
  // The middlebox-compatibility record, in the clear (RFC 8446 D.4).
  SendChangeCipherSpec();
  // A resumption's schedule was started with its PSK by the binder check.
  if (!Abbreviated) dynamic_cast<TTls13HandshakeProtocol&>(service).StartKeySchedule();
  // The handshake traffic secrets cover the transcript through ServerHello, so this has to come
  // after the ServerHello is sent and before EncryptedExtensions, the first encrypted message.
  DeriveKeyShareHandshakeSecrets(*this, RequireClientHelloExtensions().Find<TTLSKeyShareExtension>(),
                                 reply.Find<TTLSKeyShareExtension>());
  // The own private value is needed no longer.
  if (auto* share = reply.Find<TTLSKeyShareExtension>()) share->Clear();

  THandshakeMessage& m = OutMessage();
  m.Init(htEncryptedExtensions);
  // EncryptedExtensions must carry a length field even when the list is empty. If the body did not
  // grow, two zero bytes are written for it.
  const int32_t before = m.GetBodyEnd();
  TTLSHelloExtensions::WriteExtensions(reply, m, ceServer, spTls13);
  if (m.GetBodyEnd() == before) m.WriteInt16(0);
  SendOutWithHeader();
  if (Abbreviated) {
    // The PSK stands for the certificates (RFC 8446 2.2).
    SendFinished();
    // The application secrets cover the transcript up to the server's Finished, so they are
    // derived right after it. Only writing moves to them now; the client's remaining messages
    // still arrive under the handshake keys.
    service.DeriveApplicationSecrets();
    InstallKeys(kdWrite);
    return;
  }
  if (Options().RequestClientCertificate) {
    THandshakeMessage& request = OutMessage();
    request.Init(htCertificateRequest);
    service.WriteCertificateRequest(request, Options().AcceptableCertificateAuthorities);
    SendOutWithHeader();
    // Set in a full handshake only; Tls13Accepts then waits for a Certificate before the client's
    // Finished.
    CertificateRequested = true;
  }
  SendCertificate(&OwnCertificates());
  SendCertificateVerify(OwnCertificate());
  SendFinished();
  service.DeriveApplicationSecrets();
  InstallKeys(kdWrite);
}

void TServerHandshakeLayer::EndTls13Handshake() {
  THandshakeProtocolService& service = *ProtocolService();
  // The client's Finished was the last message under its handshake keys, so reading moves to the
  // application keys only now.
  InstallKeys(kdRead);
  // The resumption secret covers the transcript through the client's Finished, and the PSK of each
  // ticket comes from it, so it must exist before the loop and the transcript may be released only
  // afterwards.
  service.DeriveResumptionSecret();
  for (uint32_t i = 0; i < Options().SessionTicketCount; ++i) {
    // Tickets belong to no transcript.
    THandshakeMessage& m = OutMessage();
    m.Init(htNewSessionTicket);
    service.WriteNewSessionTicket(m, SessionInfo());
    m.WriteHeader();
    RecordLayer().SendHandshakeMessage(m);
  }
  SetHandshaking(false);
  ClearSecrets();
  ReleaseTranscript();
}

// Hands out a function pointer that creates this layer, the form in which TRecordLayer takes its
// handshake layer class and keeps it to build a new one on Reset.
THandshakeLayerClass ServerHandshakeLayerClass() noexcept { return &CreateHandshakeLayer<TServerHandshakeLayer>; }

}  // namespace tavrin
