// The shared part of the handshake layers: alert codes and levels, the
// handshaking flag, reassembly and dispatch of handshake messages, the
// ChangeCipherSpec, alert, KeyUpdate and rekey rules, the protocol switch
// and the common send routines.
#include "tls/tls_handshake_layer.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "base/byte_conv.h"
#include "base/kq_base_utils.h"
#include "base/secure_wipe.h"
#include "crypto/cipher_suites.h"
#include "pki/keys/kq_key.h"
#include "pki/x509/kq_certificate.h"
#include "tls/tls_certificate_chain.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_key_exchange.h"
#include "tls/tls_negotiated_extensions.h"
#include "tls/tls_record_layer.h"

namespace tavrin {

namespace {

// By TKqAlertDescription ordinal.
constexpr std::array<uint8_t, kKqAlertDescriptionCount> kAlertCodes{
    0,  10, 20, 21, 22, 30, 40, 42, 43, 44, 45, 46, 47, 48, 49, 50,
    51, 60, 70, 71, 80, 86, 90, 100, 109, 110, 112, 113, 115, 116, 120};

}  // namespace

// An ordinal past the end of the table falls back to the internal_error code, so a bad enum value
// still yields a byte that can be sent instead of a read past the array.
uint8_t AlertDescriptionToByte(TKqAlertDescription Description) noexcept {
  const size_t i = static_cast<size_t>(Description);
  return i < kAlertCodes.size() ? kAlertCodes[i] : kAlertCodes[static_cast<size_t>(adInternalError)];
}

// Searches the table that AlertDescriptionToByte indexes, so the two stay inverses of each other.
// When no entry matches, Description keeps the value the caller gave it.
bool ByteToAlertDescription(uint8_t Value, TKqAlertDescription& Description) noexcept {
  for (size_t i = 0; i < kAlertCodes.size(); ++i) {
    if (kAlertCodes[i] == Value) {
      Description = static_cast<TKqAlertDescription>(i);
      return true;
    }
  }
  return false;
}

TKqAlertLevel AlertLevelOf(TKqAlertDescription Description) noexcept {
  switch (Description) {
    // The certificate complaints end the handshake, so they go out fatal:
    // a peer may ignore a warning and leave this side waiting.
    case adCloseNotify:
    case adUserCanceled:
    case adNoRenegotiation:
      return alWarning;
    default:
      return alFatal;
  }
}

// The saved session is assigned before the service is installed because InstallService overwrites
// Session.Protocol. A layer resuming a session therefore still starts at the lowest enabled
// protocol and moves up through SwitchProtocol. Reset is called by its qualified name: the derived
// layer does not exist yet, so its override cannot run here.
THandshakeLayer::THandshakeLayer(TRecordLayer& RecordLayer, TKqSecurityOptions& Options,
                                 THandshakeProtocolFactory ProtocolFactory)
    : Records(RecordLayer),
      Settings(Options),
      Factory(ProtocolFactory),
      Fragments(32768),
      RandomGenerator(RequireRandomGenerator()),
      RandomBytes(64),
      OwnCertificateList(NewCertificateList()) {
  // Settings refers to the caller's options, so the capped lifetime is visible there too.
  Settings.SessionTicketLifetime = std::min(Settings.SessionTicketLifetime, kKqMaxSessionTicketLifetime);
  if (Settings.SessionInfo && Settings.SessionInfo->GetValid()) Session.Assign(Settings.SessionInfo);
  if (Factory) InstallService(Factory(*this, TKqSSLVersionHelper::LowestProtocol(Settings.Protocols), nullptr));
  THandshakeLayer::Reset();
}

// The transcript goes first, while the service that holds it still exists. The whole fragment
// buffer is wiped, not just FragmentCount bytes, because bytes of messages already dispatched may
// remain beyond that count.
THandshakeLayer::~THandshakeLayer() {
  ReleaseTranscript();
  THandshakeLayer::ClearSecrets();
  SecureZero(Fragments.data(), Fragments.size());
}

void THandshakeLayer::Reset() {
  ChangeCipherSpecSent = false;
  Abbreviated = false;
}

// RandomBytes keeps its 64 bytes and is merely zeroed, so the client and server halves can be
// filled again in place. With the pending suite gone, the next PendingSuite call builds one from
// the secrets current at that time.
void THandshakeLayer::ClearSecrets() noexcept {
  SecureZero(RandomBytes.data(), RandomBytes.size());
  PendingCipherSuite.reset();
}

// A null service is refused before the assignment, so the previous one stays in place on failure.
// On success the old service is destroyed by the move, and Session.Protocol follows the new one.
void THandshakeLayer::InstallService(std::unique_ptr<THandshakeProtocolService> Value) {
  if (!Value) throw EKqError(seInternalError);
  Service = std::move(Value);
  Session.Protocol = Service->GetProtocol();
}

THandshakeProtocolService& THandshakeLayer::RequireService() const {
  if (!Service) throw EKqError(seInternalError);
  return *Service;
}

TKqSSLProtocol THandshakeLayer::GetProtocol() const { return RequireService().GetProtocol(); }

void THandshakeLayer::SetHandshaking(bool Value) {
  // The event is touched on a real change alone. Handshaking starts out true, so passing true to a
  // new layer does nothing, to the event either.
  if (Handshaking == Value) return;
  Handshaking = Value;
  if (Value)
    Records.HandshakeDone().ResetEvent();
  else
    Records.HandshakeDone().SetEvent();
}

void THandshakeLayer::SendAlertAndRaise(TKqAlertDescription Description, TKqErrorCode ErrorCode) {
  // On the wire an alert is two bytes, the level (1 warning, 2 fatal) and then the description.
  const uint8_t alert[2] = {static_cast<uint8_t>(AlertLevelOf(Description) == alWarning ? 1 : 2),
                            AlertDescriptionToByte(Description)};
  // After our close_notify the error still ends the connection here; the
  // peer was told we send nothing more.
  WriteUnlessClosed(alert, 2, ctAlert);
  throw EKqAlertError(ErrorCode);
}

// The check and the write happen under one hold of the write lock, so no close_notify from another
// thread can slip in between them. The lock has to be re-entrant: message handlers run while
// ProcessHandshake already holds it.
bool THandshakeLayer::WriteUnlessClosed(const uint8_t* Data, int32_t Count, TKqContentType Type) {
  std::lock_guard<TCriticalSection> writing(Records.WriteLockObject());
  if (CloseNotifySent()) return false;
  Records.WriteRecords(Data, Count, Type);
  return true;
}

// The shutdown state hides the last handshake message from callers. The order checks in this layer
// read LastMessageType directly, so a close_notify does not disturb them.
TKqHandshakeType THandshakeLayer::GetLastMessageType() const noexcept {
  const bool sent = ShutdownSent.load(std::memory_order_acquire);
  const bool received = ShutdownReceived.load(std::memory_order_acquire);
  if (sent && received) return htShuttedDown;
  if (sent) return htShuttdownSent;
  if (received) return htShuttdownRecv;
  return LastMessageType;
}

void THandshakeLayer::ReadHelloExtensions(TTLSHelloExtensions& List, THandshakeMessage& Message,
                                          TKqSSLConnectionEnd End) {
  try {
    TTLSHelloExtensions::ReadExtensions(List, Message, End);
  } catch (const EKqAlertError&) {
    // EKqAlertError derives from EKqError, so it has to be caught first. Its alert is already
    // written, and falling into the next handler would send a second one.
    throw;
  } catch (const EKqError& e) {
    // A malformed block becomes decode_error, while any other EKqError means the bytes parsed but
    // the value was refused, hence illegal_parameter with the original error code.
    if (e.ErrorCode == seInvalidMessage) SendAlertAndRaise(adDecodeError, seInvalidMessage);
    SendAlertAndRaise(adIllegalParameter, e.ErrorCode);
  } catch (const std::exception&) {
    SendAlertAndRaise(adDecodeError, seInvalidMessage);
  }
}

// Replaces the layer's own reference alone. Session.RemoteCertificate, which ProcessCertificate
// sets together with it, is left as it was.
void THandshakeLayer::SetRemoteCertificate(TKqCertificatePtr Value) {
  RemoteCertificate = std::move(Value);
}

namespace {

// Messages after which TLS 1.3 changes keys, so nothing may follow them in
// their record (RFC 8446 5.1).
bool EndsTls13Record(TKqHandshakeType Type) {
  return Type == htServerHello || Type == htFinished || Type == htKeyUpdate;
}

// Tickets and key updates come after a TLS 1.3 handshake and belong to no
// transcript (RFC 8446 4.4.1); HelloRequest is outside every transcript.
bool OutsideTranscript(TKqHandshakeType Type, TKqSSLProtocol Protocol) {
  return Type == htHelloRequest || Type == htKeyUpdate || (Type == htNewSessionTicket && Protocol == spTls13);
}

bool MustStartRecord(TKqHandshakeType Type) {
  return Type == htClientHello || Type == htServerHello || Type == htEndOfEarlyData || Type == htKeyUpdate;
}

}  // namespace

// Walks the buffer message by message and stops at the first incomplete one, whose bytes the
// caller must keep. Example: 10 bytes holding a message with a 2-byte body and then a 4-byte
// header announcing 5 more. The first is dispatched, the second breaks the loop, and the result is
// 6. Continued says that the buffer begins with bytes of an earlier record.
int32_t THandshakeLayer::DispatchMessages(const TBytes& Data, int32_t Offset, int32_t Count, bool Continued) {
  int32_t pos = Offset;
  const int32_t end = Offset + Count;
  bool first = true;
  while (end - pos >= 4) {
    const int32_t bodyLength = static_cast<int32_t>(LoadBE24(Data.data() + pos + 1));
    // Judged from the header before any of the body is awaited, so a peer cannot make the layer
    // collect an oversized message. The largest body accepted is 262144 - 4 = 262140 bytes.
    if (bodyLength > kMaxHandshakeMessage - 4) SendAlertAndRaise(adDecodeError, seInvalidMessage);
    if (end - pos - 4 < bodyLength) break;
    THandshakeMessage message(Data, pos);
    const TKqHandshakeType type = message.GetMessageType();
    // A message that began in an earlier record.
    const bool split = Continued && first;
    // The types of MustStartRecord are refused both after another message in the buffer and when
    // begun in an earlier record. Finished is refused in the second case alone, so it may follow
    // other messages within its record.
    if ((MustStartRecord(type) && (split || !first)) || (type == htFinished && split))
      SendAlertAndRaise(adUnexpectedMessage, seUnexpectedPacketType);
    // The handler runs before the message joins the transcript, because the checks of Finished and
    // CertificateVerify cover the messages before them. It also still sees the previous
    // LastMessageType. AfterHandshakeMessage comes last, so replies written there enter the
    // transcript after the message they answer.
    ProcessHandshakeMessage(message);
    LastMessageType = type;
    // The protocol is read after processing, since the message itself may have switched the
    // service.
    if (Service && !OutsideTranscript(type, Service->GetProtocol())) Service->AddToTranscript(message);
    AfterHandshakeMessage(type);
    pos += 4 + bodyLength;
    first = false;
    // Even one leftover byte counts, a partial header included: it arrived under the old keys and
    // would otherwise be joined to data read under the new ones.
    if (pos < end && EndsTls13Record(type) && GetProtocol() == spTls13)
      SendAlertAndRaise(adUnexpectedMessage, seUnexpectedPacketType);
  }
  // A header cut by the record boundary can already be judged by nothing;
  // a complete one was checked above.
  return pos - Offset;
}

// Without a pending fragment the messages are dispatched straight from the record, and just the
// incomplete tail is copied. Otherwise the record is appended to the fragment first. Example: 3
// bytes left over and a new record of 20 give 23 bytes to dispatch. The write lock is held
// throughout, so replies from the handlers are not interleaved with other threads' records.
TKqSSLStatus THandshakeLayer::ProcessHandshake(TRecordMessage& Record) {
  if (Record.PayloadLength <= 0) SendAlertAndRaise(adDecodeError, seInvalidMessage);
  std::lock_guard<TCriticalSection> guard(Records.WriteLockObject());
  const TBytes& payload = Record.Payload();
  const int32_t count = Record.PayloadLength;
  if (FragmentCount == 0) {
    const int32_t used = DispatchMessages(payload, Record.ReadPos, count, false);
    const int32_t rest = count - used;
    if (rest > 0) {
      // Nothing is pending on this path, so the old contents of the buffer do not matter when it
      // grows.
      if (Fragments.size() < static_cast<size_t>(rest)) Fragments.resize(static_cast<size_t>(rest));
      std::memcpy(Fragments.data(), payload.data() + Record.ReadPos + used, static_cast<size_t>(rest));
    }
    FragmentCount = rest;
  } else {
    // The pending message is at most kMaxHandshakeMessage long (its header
    // was checked once whole), so this stays bounded.
    const int64_t total = int64_t{FragmentCount} + count;
    if (Fragments.size() < static_cast<size_t>(total)) {
      // Grown by hand instead of with resize, so that the old buffer is wiped before its memory is
      // released.
      TBytes grown(static_cast<size_t>(total));
      std::memcpy(grown.data(), Fragments.data(), static_cast<size_t>(FragmentCount));
      SecureZero(Fragments.data(), Fragments.size());
      Fragments.swap(grown);
    }
    std::memcpy(Fragments.data() + FragmentCount, payload.data() + Record.ReadPos, static_cast<size_t>(count));
    const int32_t held = static_cast<int32_t>(total);
    // The dispatched data is Fragments itself, so nothing a handler calls may resize or overwrite
    // that buffer before this returns.
    const int32_t used = DispatchMessages(Fragments, 0, held, true);
    const int32_t rest = held - used;
    // The tail moves to the front, where the next record is appended to it. The ranges can
    // overlap, hence memmove; with nothing consumed the tail is already in place.
    if (rest > 0 && used > 0) std::memmove(Fragments.data(), Fragments.data() + used, static_cast<size_t>(rest));
    FragmentCount = rest;
  }
  // A partial header is judged as soon as it is whole.
  if (FragmentCount >= 4 && static_cast<int32_t>(LoadBE24(Fragments.data() + 1)) > kMaxHandshakeMessage - 4)
    SendAlertAndRaise(adDecodeError, seInvalidMessage);
  return ssOK;
}

// One suite serves both directions: ProcessChangeCipherSpec moves out its read half and
// SendChangeCipherSpec its write half, in either order. The secrets must be derived before the
// first call. The same object comes back, emptied halves included, until ClearSecrets frees it.
TCipherSuite& THandshakeLayer::PendingSuite() {
  if (!PendingCipherSuite)
    PendingCipherSuite = RequireService().CreateCipherSuite(KqCipherSuite(Session.CipherAlgorithm).Definition, kdBoth);
  if (!PendingCipherSuite) throw EKqError(seInternalError);
  return *PendingCipherSuite;
}

TKqSSLStatus THandshakeLayer::ProcessChangeCipherSpec(TRecordMessage& Record) {
  if (Record.PayloadLength != 1 || Record.Payload()[static_cast<size_t>(Record.ReadPos)] != 1)
    SendAlertAndRaise(adDecodeError, seInvalidMessage);
  // No keys change here and LastMessageType stays as it was, so the record leaves the handshake
  // order untouched.
  if (GetProtocol() == spTls13) {
    // The middlebox-compatibility record: accepted and otherwise ignored.
    if (LastMessageType != htClientHello && LastMessageType != htServerHello)
      SendAlertAndRaise(adUnexpectedMessage, seUnexpectedPacketType);
    return ssMessageIncomplete;
  }
  TKqHandshakeType expected;
  bool alternative = false;
  if (Settings.Entity == ceServer) {
    // A client that sent a certificate must have proved possession of its key first: with
    // RemoteCertificate set, a ChangeCipherSpec straight after ClientKeyExchange is refused. In an
    // abbreviated handshake the client answers with nothing between its hello and this record.
    expected = Abbreviated ? htClientHello : RemoteCertificate ? htCertificateVerify : htClientKeyExchange;
  } else {
    expected = Abbreviated ? htServerHello : htServerHelloDone;
    // A server that issues a ticket sends it just before its ChangeCipherSpec, in full and
    // abbreviated handshakes alike.
    alternative = LastMessageType == htNewSessionTicket;
  }
  if (LastMessageType != expected && !alternative) SendAlertAndRaise(adUnexpectedMessage, seUnexpectedPacketType);
  TCipherSuite& suite = PendingSuite();
  // From the next record on, the peer's data is read with the new keys. The suite object outlives
  // this call, so its copy of the IV is wiped here instead of lingering until ClearSecrets.
  Records.SetReadCipher(std::move(suite.ReadCipher), suite.ReadIV, std::move(suite.ReadMAC));
  SecureZero(suite.ReadIV.data(), suite.ReadIV.size());
  suite.ReadIV.clear();
  // This also makes a second ChangeCipherSpec in a row fail, since no expected value above matches
  // it.
  LastMessageType = htChangeCipherSpec;
  return ssMessageIncomplete;
}

TKqSSLStatus THandshakeLayer::ProcessAlert(TRecordMessage& Record) {
  if (Record.PayloadLength != 2) SendAlertAndRaise(adDecodeError, seInvalidMessage);
  const uint8_t* alert = Record.Payload().data() + Record.ReadPos;
  const uint8_t code = alert[1];
  // TLS 1.3 knows no warnings but these two (RFC 8446 6).
  const bool tls13Fatal = code != 0 && code != 90 && GetProtocol() == spTls13;
  // Raised as a plain EKqError, because no alert is sent in reply to a fatal one. Example: level 1
  // with code 46 raises under TLS 1.3, but below it falls through to ssOK and is ignored.
  if (alert[0] == 2 || tls13Fatal)
    throw EKqError::CreateFmt(KqErrorMessage(seFailureAlert), {static_cast<int>(code)}, seFailureAlert);
  if (code == 0) {
    // The record layer's write lock before the handshake's, the order
    // every writer takes them in (SendCloseNotify).
    std::lock_guard<TCriticalSection> writing(Records.WriteLockObject());
    std::lock_guard<TCriticalSection> guard(Lock);
    // Set before the answer, so GetLastMessageType reports both sides closed once SendCloseNotify
    // has run. If ours went out earlier, that call writes nothing.
    ShutdownReceived.store(true, std::memory_order_release);
    SendCloseNotify();
    return ssShuttedDown;
  }
  return ssOK;
}

void THandshakeLayer::SendCloseNotify() {
  // Writers hold the record layer's write lock when they reach the
  // handshake's (a shutdown from the controller, handshake messages): take
  // them in that order here too, or a close_notify answered on the reader
  // while the owner shuts down deadlocks the two.
  std::lock_guard<TCriticalSection> writing(Records.WriteLockObject());
  std::lock_guard<TCriticalSection> guard(Lock);
  // Tested under both locks, so of two threads closing at once just one writes the alert.
  if (CloseNotifySent()) return;
  const uint8_t alert[2] = {1, 0};
  // Marked before the write: the write itself may ask for a rekey (the
  // sequence limit), which must already find the side closed.
  ShutdownSent.store(true, std::memory_order_release);
  Records.WriteRecords(alert, 2, ctAlert);
}

void THandshakeLayer::RequestRekey() {
  std::lock_guard<TCriticalSection> writing(Records.WriteLockObject());
  // A closed side starts nothing: a rekey would put records after our
  // close_notify.
  if (Handshaking || RekeyPending || CloseNotifySent()) return;
  if (GetProtocol() == spTls13) {
    // Set before sending, because writing the KeyUpdate may itself ask for a rekey; that nested
    // request then returns at the check above. The peer's own KeyUpdate clears it in
    // ProcessKeyUpdate.
    RekeyPending = true;
    SendKeyUpdate(kurUpdateRequested);
    return;
  }
  // Renegotiating without RFC 5746 opens the splicing attack; without it
  // the keys stay as they are.
  if (!SecureRenegotiationConfirmed()) return;
  RekeyPending = true;
  Renegotiate();
}

// A missing hello list or a missing extension counts as not confirmed, which makes RequestRekey
// leave the keys alone.
bool THandshakeLayer::SecureRenegotiationConfirmed() const {
  const TTLSHelloExtensions* own =
      Settings.Entity == ceServer ? Settings.ServerHelloExtensions : Settings.ClientHelloExtensions;
  const auto* info = own ? own->Find<TTLSRenegotiationIndicationExtension>() : nullptr;
  return info && info->SecureRenegotiation;
}

void THandshakeLayer::SendKeyUpdate(TKqKeyUpdateRequest Request) {
  std::lock_guard<TCriticalSection> writing(Records.WriteLockObject());
  // Our write keys only protect what we send; after our close_notify that
  // is nothing, so neither the message nor the new keys are needed.
  if (CloseNotifySent()) return;
  Out.Init(htKeyUpdate);
  Out.WriteInt8(Request == kurUpdateRequested ? 1 : 0);
  Out.WriteHeader();
  // The message must leave under the old keys, since the peer switches only after reading it. Then
  // the secret of this side's sending direction advances and the new write keys are installed, all
  // under the write lock so that no other record falls in between. It bypasses SendOutMessage
  // because a KeyUpdate belongs to no transcript.
  Records.SendHandshakeMessage(Out);
  if (Settings.Entity == ceServer)
    RequireService().UpdateServerTrafficSecret();
  else
    RequireService().UpdateClientTrafficSecret();
  InstallKeys(kdWrite);
}

void THandshakeLayer::ProcessKeyUpdate(THandshakeMessage& Message) {
  if (Message.BodyLength() != 1) SendAlertAndRaise(adDecodeError, seInvalidMessage);
  // Any KeyUpdate from the peer ends the wait, including one that crossed ours on the way.
  RekeyPending = false;
  const uint8_t value = Message.ReadInt8();
  if (value > 1) SendAlertAndRaise(adIllegalParameter, seInvalidMessage);
  // The request is just noted here and answered later by AnswerKeyUpdate. Example: value 1 at a
  // server advances the client's secret, renews the read keys, and leaves a KeyUpdate with value 0
  // to be sent.
  KeyUpdateRequested = value == 1;
  if (Settings.Entity == ceServer)
    RequireService().UpdateClientTrafficSecret();
  else
    RequireService().UpdateServerTrafficSecret();
  InstallKeys(kdRead);
}

// The answer does not ask for another update, or the two sides would go on answering each other.
// As the request is a single flag, several received before this call get one answer.
void THandshakeLayer::AnswerKeyUpdate() {
  if (!KeyUpdateRequested) return;
  KeyUpdateRequested = false;
  SendKeyUpdate(kurUpdateNotRequested);
}

void THandshakeLayer::SwitchProtocol(TKqSSLProtocol Protocol) {
  const TKqSSLProtocol current = GetProtocol();
  // Confirming the current version is accepted even after ParametersFixed; the checks below
  // concern real changes.
  if (Protocol == current) return;
  if (ParametersFixed || !Settings.Protocols.Contains(Protocol) || !Factory)
    SendAlertAndRaise(adProtocolVersion, seNotAgreeOnProtocol);
  // The old service must stay alive while the factory runs, because the new one takes over its
  // transcript and master secret. InstallService destroys it afterwards.
  InstallService(Factory(*this, Protocol, Service.get()));
}

// Unlike PendingSuite this builds a new suite on each call, from the secrets the service holds at
// that moment. Callers therefore advance the traffic secret and set Session.CipherAlgorithm
// beforehand.
void THandshakeLayer::InstallKeys(TKqKeyDirection Direction) {
  std::unique_ptr<TCipherSuite> suite =
      RequireService().CreateCipherSuite(KqCipherSuite(Session.CipherAlgorithm).Definition, Direction);
  if (!suite) throw EKqError(seInternalError);
  if (Direction == kdWrite || Direction == kdBoth)
    Records.SetWriteCipher(std::move(suite->WriteCipher), suite->WriteIV, std::move(suite->WriteMAC));
  if (Direction == kdRead || Direction == kdBoth)
    Records.SetReadCipher(std::move(suite->ReadCipher), suite->ReadIV, std::move(suite->ReadMAC));
}

void THandshakeLayer::SendChangeCipherSpec() {
  if (ChangeCipherSpecSent) return;
  const uint8_t one = 1;
  // Written before the cipher changes, so this record still goes out under the old protection and
  // the Finished after it is the first under the new keys. Under TLS 1.3 it is sent for
  // compatibility alone and changes no keys.
  Records.WriteRecords(&one, 1, ctChangeCipherSpec);
  ChangeCipherSpecSent = true;
  if (GetProtocol() == spTls13) return;
  TCipherSuite& suite = PendingSuite();
  Records.SetWriteCipher(std::move(suite.WriteCipher), suite.WriteIV, std::move(suite.WriteMAC));
  SecureZero(suite.WriteIV.data(), suite.WriteIV.size());
  suite.WriteIV.clear();
}

void THandshakeLayer::SendFinished() {
  THandshakeProtocolService& service = RequireService();
  Out.Init(htFinished);
  // Computed before SendOutMessage adds this Finished to the transcript, since the verify data
  // covers the messages before it.
  service.WriteFinished(Out);
  Out.WriteHeader();
  TTLSHelloExtensions* own =
      Settings.Entity == ceServer ? Settings.ServerHelloExtensions : Settings.ClientHelloExtensions;
  // The verify data is kept in this side's renegotiation_info, because a later renegotiation has
  // to present it to prove that it continues this connection (RFC 5746).
  if (auto* info = own ? own->Find<TTLSRenegotiationIndicationExtension>() : nullptr) {
    if (Settings.Entity == ceServer)
      info->SetServerVerifyData(Out.GetData(), Out.GetBodyStart(), Out.BodyLength());
    else
      info->SetClientVerifyData(Out.GetData(), Out.GetBodyStart(), Out.BodyLength());
  }
  SendOutMessage();
  FinishedSent = true;
  // Lets the next handshake on this connection send its own ChangeCipherSpec.
  ChangeCipherSpecSent = false;
}

TTLSHelloExtensions& THandshakeLayer::RequireClientHelloExtensions() {
  if (!Settings.ClientHelloExtensions) throw EKqError(seInvalidInputArgs);
  return *Settings.ClientHelloExtensions;
}

TTLSHelloExtensions& THandshakeLayer::RequireServerHelloExtensions() {
  if (!Settings.ServerHelloExtensions) throw EKqError(seInvalidInputArgs);
  return *Settings.ServerHelloExtensions;
}

void THandshakeLayer::SendOutWithHeader() {
  Out.WriteHeader();
  SendOutMessage();
}

// The header must be written by now, as the transcript covers it too. Out is the one buffer for
// outgoing messages, so a message has to be sent before the next Init.
void THandshakeLayer::SendOutMessage() {
  RequireService().AddToTranscript(Out);
  Records.SendHandshakeMessage(Out);
}

void THandshakeLayer::SendCertificate(TKqCertificateList* Certificates) {
  Out.Init(htCertificate);
  RequireService().WriteCertificate(Out, Certificates);
  Out.WriteHeader();
  SendOutMessage();
}

// The signature covers the transcript so far, so this side's Certificate must already have gone
// through SendOutMessage.
void THandshakeLayer::SendCertificateVerify(TKqCertificate* Certificate) {
  Out.Init(htCertificateVerify);
  RequireService().WriteCertificateVerify(Out, Certificate);
  Out.WriteHeader();
  SendOutMessage();
}

// Relies on ProcessCertificate having stored the peer's certificate, and has to run before the
// message itself joins the transcript, as it does when called from ProcessHandshakeMessage.
void THandshakeLayer::VerifyPeerCertificateVerify(THandshakeMessage& Message) {
  RequireService().VerifyCertificateVerify(Message, RemoteCertificate.get());
}

void THandshakeLayer::ProcessCertificate(THandshakeMessage& Message) {
  // Both references are dropped first, so a message that fails below cannot leave an earlier
  // certificate standing as the peer's.
  RemoteCertificate.reset();
  Session.RemoteCertificate.reset();
  TKqCertificateListPtr received = NewCertificateList();
  RequireService().ReadCertificate(Message, *received);
  if (received->GetCount() == 0) {
    if (Settings.Entity != ceServer) SendAlertAndRaise(adDecodeError, sePeerCertificateNotReceived);
    // A client without a certificate: whether that will do is the
    // handler's call (and the server layer's, which knows what it asked).
    if (Settings.OnServerCertificateValidation) {
      TKqCertificateStatusSet status;
      Settings.OnServerCertificateValidation(nullptr, nullptr, received.get(), status);
      if (!status.Empty()) SendAlertAndRaise(adBadCertificate, seCertificateNotValid);
    }
    // RemoteCertificate stays empty, and ProcessChangeCipherSpec then expects ClientKeyExchange
    // instead of CertificateVerify.
    return;
  }
  // Removing the leaf takes it out of the list's ownership, so it can outlive this call in the
  // layer and the session. The remaining certificates are freed with the list on return.
  std::unique_ptr<TKqStorageItem> leaf = received->Remove(received->GetCertificate(0));
  RemoteCertificate = TKqCertificatePtr(static_cast<TKqCertificate*>(leaf.release()));
  Session.RemoteCertificate = RemoteCertificate;

  TKqKey* key = nullptr;
  try {
    key = RemoteCertificate->GetKey();
  } catch (const EKqError& e) {
    // An unsupported key algorithm leaves key null, so the check below reports it to the peer with
    // an alert. Other errors pass on unchanged.
    if (e.ErrorCode != seInvalidPublicKeyAlgorithm) throw;
  }
  if (!key || key->GetAlgorithm() == aaDSA) SendAlertAndRaise(adHandshakeFailure, seInvalidPublicKeyAlgorithm);
  // A 1023-bit RSA key is refused and a 1024-bit one passes. These key checks run even when
  // verification is switched off below.
  if (key->GetAlgorithm() == aaRSA && key->GetBitCount() < 1024)
    SendAlertAndRaise(adInsufficientSecurity, seErrorPublicKeyLength);

  bool needVerify = !Settings.TrustServerCertificate;
  // The handler is asked only while verification is still on, so it can waive the check but not
  // bring it back once TrustServerCertificate is set.
  if (needVerify && Settings.OnNeedVerifyCertificate) Settings.OnNeedVerifyCertificate(needVerify);
  if (!needVerify) return;
  std::vector<TKqCertificate*> chain{RemoteCertificate.get()};
  // Starts at 0 because the leaf has left the list. Example: leaf, A and B received leave a count
  // of 2, and the chain becomes leaf, A, B. The pointers are borrowed and last as long as the
  // list.
  for (int i = 0; i < received->GetCount(); ++i) chain.push_back(received->GetCertificate(i));
  TKqCertificateStatus reported;
  if (TLSCertificateStatusToReport(VerifyRemoteCertificate(chain), Settings, reported))
    SendAlertAndRaise(adBadCertificate, CertificateStatusErrorCode(reported));
}

TKqCertificateStatusSet THandshakeLayer::VerifyRemoteCertificate(std::span<TKqCertificate* const> List) {
  if (List.empty()) SendAlertAndRaise(adHandshakeFailure, seCertificateNotExists);
  Settings.SortCertificateChain = true;
  // The name found is stored in the options and stays there, so later verifications check against
  // it too.
  if (Settings.ServerHostName.empty()) Settings.ServerHostName = GetServerName();
  // A server's key under RSA key transport below TLS 1.3 carries the
  // premaster secret and signs nothing; every other leaf key signs (a
  // ServerKeyExchange, TLS 1.3's CertificateVerify, a client's).
  const bool keyTransport = Settings.Entity == ceClient && GetProtocol() != spTls13 &&
                            Session.CipherAlgorithm != caNone && KeyExchangeKindOf(Session.CipherAlgorithm) == kekRSA;
  // Example: a client on TLS 1.2 with an RSA key transport suite has the leaf checked for
  // enciphering keys; a server checking a client's leaf under the same suite has it checked for
  // signing.
  return TKqTLSCertificateChain::VerifyChain(List, Settings,
                                             keyTransport ? TKqLeafKeyUse::EnciphersKeys : TKqLeafKeyUse::Signs);
}

std::string THandshakeLayer::GetServerName() const {
  if (!Settings.ClientHelloExtensions) return std::string();
  const auto* extension = Settings.ClientHelloExtensions->Find<TTLSServerNameExtension>();
  if (!extension || extension->ServerNames.Count() == 0) return std::string();
  // With three names the entry at index 2 is returned. A missing list, a missing extension or an
  // empty name list gives an empty string.
  return extension->ServerNames.Strings(extension->ServerNames.Count() - 1);
}

void THandshakeLayer::UnixTimeBytes(uint8_t (&Bytes)[4]) {
  // The cast keeps the low 32 bits, so the value wraps to 0 after 4294967295.
  StoreBE<uint32_t>(Bytes, static_cast<uint32_t>(GetUnixTimeLocal()));
}

// The service itself stays installed and is only emptied; a layer without one has nothing to do.
void THandshakeLayer::ReleaseTranscript() noexcept {
  if (Service) Service->Clear();
}

TKqCertificate* THandshakeLayer::OwnCertificate() const {
  return FirstCertificate(*OwnCertificateList);
}

bool THandshakeLayer::PostHandshakeAuthOffered() const {
  // The protocol is asked first, so below TLS 1.3 the answer is false whatever the hello list
  // holds.
  return GetProtocol() == spTls13 && Settings.ClientHelloExtensions &&
         Settings.ClientHelloExtensions->Find<TTLSPostHandshakeAuthExtension>() != nullptr;
}

}  // namespace tavrin
