// The protocol service base: transcript, master secret, the certificate
// messages of TLS 1.2 and older, the MD5 + SHA-1 signatures of TLS 1.1 and
// older, and the session tickets with their TLS 1.2 messages.
#include "tls/tls_handshake_protocol.h"

#include <algorithm>
#include <cstring>

#include "base/secure_wipe.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/kq_utils.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_distinguished_name.h"
#include "pki/x509/kq_padding_mode.h"
#include "tls/ssl3_protocol.h"
#include "tls/tls_handshake_layer.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_session.h"
#include "tls/tls_session_ticket.h"

namespace tavrin {

// ---------------------------------------------------------------------------
// TMD5SHA1CryptoServiceProvider

TMD5SHA1CryptoServiceProvider::TMD5SHA1CryptoServiceProvider()
    : Md5(std::make_unique<THash_MD5>()), Sha1(std::make_unique<THash_SHA1>()) {}

// SetSecret copies the master secret into Secret, so this copy has to be wiped separately from the
// service's own.
TMD5SHA1CryptoServiceProvider::~TMD5SHA1CryptoServiceProvider() { SecureZero(Secret.data(), Secret.size()); }

void TMD5SHA1CryptoServiceProvider::HashCore(const uint8_t* buffer, size_t offset, int64_t count) {
  Md5->HashCore(buffer, offset, count);
  Sha1->HashCore(buffer, offset, count);
}

// The result is 16 MD5 bytes followed by 20 SHA-1 bytes. SignedPart relies on this order when it
// cuts the hash at byte 16.
TBytes TMD5SHA1CryptoServiceProvider::HashFinal() {
  TBytes md5, sha1;
  if (TlsMode) {
    md5 = Md5->HashFinal();
    sha1 = Sha1->HashFinal();
  } else {
    // Secret is first used here, so SetSecret may come after HashCore but must come before
    // HashFinal when TlsMode is false.
    md5 = TSsl3HandshakeMac(haMD5, *Md5, Secret).HashFinal();
    sha1 = TSsl3HandshakeMac(haSHA1, *Sha1, Secret).HashFinal();
  }
  TBytes out(md5);
  out.insert(out.end(), sha1.begin(), sha1.end());
  // Both digests restart, so the object can hash another message; TlsMode and Secret keep their
  // values.
  Initialize();
  return out;
}

void TMD5SHA1CryptoServiceProvider::Initialize() {
  Md5->Initialize();
  Sha1->Initialize();
}

// ---------------------------------------------------------------------------
// Signatures of TLS 1.1 and older

namespace {

// RSA gets all 36 bytes. Any other key, or a certificate without a key object, gets bytes 16 to
// 35, the SHA-1 digest. Hash must therefore hold at least 16 bytes.
TBytes SignedPart(TKqCertificate& Certificate, const TBytes& Hash) {
  TKqKey* key = Certificate.GetKey();
  if (key && key->GetAlgorithm() == aaRSA) return Hash;
  return TBytes(Hash.begin() + 16, Hash.end());
}

}  // namespace

void SignMd5Sha1(TKqCertificate& Certificate, const TBytes& Hash, TBytes& Signature) {
  Certificate.SignHash(Signature, SignedPart(Certificate, Hash), haNone, pmPKCS1);
}

// Cuts the hash with the same SignedPart as SignMd5Sha1, so both sides agree on the bytes signed.
// VerifyHash may raise EKqError instead of returning false; VerifySignature handles that case.
bool VerifyMd5Sha1(TKqCertificate& Certificate, const TBytes& Hash, const TBytes& Signature) {
  return Certificate.VerifyHash(SignedPart(Certificate, Hash), Signature, haNone, pmPKCS1);
}

void TKqCertificateDeleter::operator()(TKqCertificate* Certificate) const noexcept { delete Certificate; }

void TKqCertificateListDeleter::operator()(TKqCertificateList* List) const noexcept { delete List; }

TKqCertificateListPtr NewCertificateList() { return TKqCertificateListPtr(new TKqCertificateList(nullptr)); }

TKqCertificate* FirstCertificate(TKqCertificateList& List) {
  return List.GetCount() > 0 ? List.GetCertificate(0) : nullptr;
}

// ---------------------------------------------------------------------------
// THandshakeProtocolService

THandshakeProtocolService::THandshakeProtocolService(THandshakeLayer& Owner, TKqSSLConnectionEnd End)
    : Layer(Owner), Entity(End) {}

namespace {
// Layer is a reference and must be bound in the initializer list, before the constructor body
// could test Previous. The null check therefore sits in this helper.
THandshakeLayer& LayerOf(THandshakeProtocolService* Previous) {
  if (!Previous) throw EKqError(seInvalidInputArgs);
  return Previous->GetLayer();
}
}  // namespace

THandshakeProtocolService::THandshakeProtocolService(THandshakeProtocolService* Previous, TKqSSLConnectionEnd End)
    : Layer(LayerOf(Previous)), Entity(End) {
  // Swapping with the new service's empty array moves the bytes without leaving a second copy
  // behind. The cached hash is not taken over: this service starts with HashedLength -1 and makes
  // its own hash object, since its version may use another hash.
  Transcript.swap(Previous->Transcript);
  TranscriptLength = Previous->TranscriptLength;
  Previous->TranscriptLength = 0;
  // -1 can't equal a transcript length, so the next TranscriptHash recomputes. With 0, an emptied
  // transcript would match and return a stale value.
  Previous->HashedLength = -1;
  MasterSecret.swap(Previous->MasterSecret);
}

THandshakeProtocolService::~THandshakeProtocolService() { Clear(); }

void THandshakeProtocolService::Clear() noexcept {
  // The array keeps its size, so a later AppendTranscript can reuse the buffer; TranscriptLength
  // alone says that it is empty.
  SecureZero(Transcript.data(), static_cast<size_t>(TranscriptLength));
  TranscriptLength = 0;
  HashedLength = -1;
  SecureZero(MasterSecret.data(), MasterSecret.size());
  MasterSecret.clear();
}

void THandshakeProtocolService::AddToTranscript(const THandshakeMessage& Message) {
  // The header lies in the 4 bytes just before the body. The bytes are copied now, so the message
  // must be complete, with its lengths patched, before this call.
  AppendTranscript(Message.GetData(), Message.GetBodyStart() - 4, Message.MessageLength());
}

void THandshakeProtocolService::AppendTranscript(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  // The sign tests come first because a negative value would turn huge as size_t. Two non-negative
  // int32_t values add up to at most 4294967294, so the sum can't wrap even with a 32-bit size_t.
  if (Offset < 0 || Count < 0 || static_cast<size_t>(Offset) + static_cast<size_t>(Count) > Buffer.size())
    throw EKqError(seInvalidInputArgs);
  AppendTranscript(Buffer.data() + Offset, Count);
}

// A count of zero or less does nothing. Buffer must not point into Transcript, because growing
// wipes and frees the old storage before Buffer is read.
void THandshakeProtocolService::AppendTranscript(const uint8_t* Buffer, int32_t Count) {
  if (Count <= 0) return;
  const size_t needed = static_cast<size_t>(TranscriptLength) + static_cast<size_t>(Count);
  if (Transcript.size() < needed) {
    // Grows by half to keep repeated appends cheap: 16384, then 24576, then 36864. A larger need
    // wins, so 40000 bytes appended to an empty array allocate 40000.
    size_t grown = Transcript.empty() ? 16384 : Transcript.size() + Transcript.size() / 2;
    grown = std::max(grown, needed);
    TBytes next(grown);
    if (TranscriptLength > 0) std::memcpy(next.data(), Transcript.data(), static_cast<size_t>(TranscriptLength));
    // After the swap, next frees the old storage at the end of this block, so the old bytes must
    // be wiped before that.
    SecureZero(Transcript.data(), Transcript.size());
    Transcript.swap(next);
  }
  std::memcpy(Transcript.data() + TranscriptLength, Buffer, static_cast<size_t>(Count));
  // Transcript.size() is the allocated size, not the amount of data. Code that reads the array
  // must stop at TranscriptLength.
  TranscriptLength += Count;
}

const TBytes& THandshakeProtocolService::TranscriptHash() {
  // Created on first use because CreateTranscriptHash is a pure virtual slot, which the base
  // constructor could not call.
  if (!TranscriptHashObject) TranscriptHashObject = CreateTranscriptHash();
  if (!TranscriptHashObject) throw EKqError(seInternalError);
  // Growth is detected by length alone. Code that replaces the transcript with other bytes of the
  // same length must also set HashedLength to -1.
  if (TranscriptLength != HashedLength) {
    TranscriptHashObject->HashCore(Transcript.data(), 0, TranscriptLength);
    TranscriptHashValue = TranscriptHashObject->HashFinal();
    TranscriptHashObject->Initialize();
    HashedLength = TranscriptLength;
  }
  // The reference is to a member that a later call overwrites once the transcript has grown; copy
  // it to keep an earlier hash.
  return TranscriptHashValue;
}

void THandshakeProtocolService::ComputeMasterSecret(const TBytes& PreMaster) {
  // The extended form is seeded with the transcript as it stands now, so the ClientKeyExchange
  // must already be appended and no later message may be.
  if (Layer.ExtendedMasterSecret)
    DeriveMasterSecret(PreMaster, TranscriptHash(), "extended master secret");
  else
    DeriveMasterSecret(PreMaster, Layer.Randoms(), "master secret");
  const TKqSecurityOptions& options = Layer.Options();
  const bool ticket =
      options.ServerHelloExtensions && options.ServerHelloExtensions->Find<TTLSSessionTicketExtension>() != nullptr;
  // Without a ticket extension in the ServerHello and with an empty session id, nothing could
  // refer back to this session, so the secret is not copied into it.
  if (ticket || !Layer.SessionInfo().SessionId.empty()) Layer.SessionInfo().SetMasterSecret(MasterSecret);
}

void THandshakeProtocolService::SetMasterSecret(const TBytes& Bytes) {
  // Wiped first because the assignment may free the old storage as it is. Bytes must not be this
  // service's own MasterSecret, or zeros would be stored.
  SecureZero(MasterSecret.data(), MasterSecret.size());
  MasterSecret = Bytes;
}

TKqSSLCipherAlgorithm THandshakeProtocolService::CipherAlgorithm() const {
  return Layer.SessionInfo().CipherAlgorithm;
}

// --- Certificate and CertificateRequest (TLS 1.2 and older)

void THandshakeProtocolService::WriteCertificate(THandshakeMessage& Message, TKqCertificateList* Certificates) {
  // Remembers where the 3-byte list length goes; it is filled in once the entries are written. One
  // certificate of 1000 bytes takes 3 + 1000, so the length becomes 1003. A null or empty list
  // leaves a length of 0.
  const int32_t total = Message.GetBodyEnd();
  Message.Reserve(3);
  const int count = Certificates ? Certificates->GetCount() : 0;
  for (int i = 0; i < count; ++i) Message.WriteBuf24(Certificates->GetCertificate(i)->GetRawData());
  Message.SetInt24At(static_cast<uint32_t>(Message.GetBodyEnd() - total - 3), total);
}

void THandshakeProtocolService::ReadCertificate(THandshakeMessage& Message, TKqCertificateList& List) {
  if (Message.Remaining() < 3) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  const uint32_t total = Message.ReadInt24();
  if (total > static_cast<uint32_t>(Message.Remaining())) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  // Entries are added in wire order. An empty list raises no alert here and adds nothing; whether
  // a certificate is required is for the caller to decide.
  for (int index = 0; Message.Remaining() > 0; ++index) ReadCertificateEntry(Message, List, index);
}

void THandshakeProtocolService::ReadCertificateEntry(THandshakeMessage& Message, TKqCertificateList& List, int Index) {
  if (Message.Remaining() < 3) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  const uint32_t length = Message.ReadInt24();
  if (length > static_cast<uint32_t>(Message.Remaining())) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  TBytes der;
  Message.ReadBytes(der, static_cast<int32_t>(length));
  auto certificate = std::make_unique<TKqCertificate>();
  bool loaded = true;
  try {
    certificate->SetRawData(nullptr, nullptr, der);
  } catch (const EKqError&) {
    // The alert is sent after the handler has ended, so the peer gets decode_error and the caller
    // sees the alert's exception in place of the parser's.
    loaded = false;
  }
  if (!loaded) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  certificate->SetItemName(std::to_string(Index));
  List.Add(std::move(certificate), false);
}

void THandshakeProtocolService::WriteCertificateRequest(THandshakeMessage& Message,
                                                        const TKqDistinguishedNameList* Authorities) {
  // The number of certificate types that follow, one byte each.
  Message.WriteInt8(2);
  Message.WriteInt8(1);   // rsa_sign
  Message.WriteInt8(64);  // ecdsa_sign
  // Does nothing in this base. A version that has a signature algorithm list writes it here,
  // between the types and the authorities, where ReadCertificateRequest looks for it.
  WriteSignatureAlgorithms(Message);
  const int32_t total = Message.WriteInt16(0);
  const int count = Authorities ? Authorities->GetCount() : 0;
  for (int i = 0; i < count; ++i) Message.WriteBuf16(Authorities->GetName(i)->Encode());
  // The 2 bytes of the length field are not counted: one name of 98 bytes takes 2 + 98, so the
  // length becomes 100.
  Message.SetInt16At(static_cast<uint32_t>(Message.GetBodyEnd() - total - 2), total);
}

std::unique_ptr<TKqDistinguishedNameList> THandshakeProtocolService::ReadCertificateRequest(THandshakeMessage& Message) {
  if (Message.Remaining() < 1) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  const int32_t types = Message.ReadInt8();
  if (types > Message.Remaining()) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  // The verdict is held back until the whole body is parsed, so a malformed message still gets
  // decode_error when none of its types is usable.
  bool acceptable = false;
  for (int32_t i = 0; i < types; ++i) {
    const uint8_t type = Message.ReadInt8();
    acceptable = acceptable || type == 1 || type == 64;
  }
  ReadSignatureAlgorithms(Message);
  auto names = std::make_unique<TKqDistinguishedNameList>();
  // A body that ends here yields an empty list, which means no named authorities and differs from
  // the null returned for unusable types.
  if (Message.Remaining() > 0) ReadAuthorities(Message, *names);
  if (!acceptable) return nullptr;
  return names;
}

void THandshakeProtocolService::ReadAuthorities(THandshakeMessage& Message, TKqDistinguishedNameList& Names) {
  if (Message.Remaining() < 2) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  int32_t total = Message.ReadInt16();
  if (total > Message.Remaining()) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  while (total > 0) {
    // Each name is 1 to 2^16 - 1 bytes and lies inside the list.
    if (total < 2) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
    const int32_t length = Message.ReadInt16();
    // The name's own length field uses 2 bytes of the list. With 10 bytes left, a length of 8 fits
    // and 9 is refused. As the list was checked against the body, a name that fits the list also
    // fits the body.
    if (length == 0 || length > total - 2) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
    TBytes der;
    Message.ReadBytes(der, length);
    auto name = std::make_unique<TKqDistinguishedName>();
    if (!name->Decode(der)) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
    Names.Add(std::move(name));
    total -= 2 + length;
  }
}

// --- MD5 + SHA-1 signatures (TLS 1.1 and older)

TBytes THandshakeProtocolService::TranscriptMd5Sha1() {
  TMD5SHA1CryptoServiceProvider hash;
  // SSL 3.0 needs the MACs keyed with MasterSecret, so the secret must be derived before this
  // call. In the other versions the secret is set but does not affect the result.
  hash.TlsMode = GetProtocol() != spSsl3;
  hash.SetSecret(MasterSecret);
  // The transcript must end just before the CertificateVerify, because the signature covers the
  // messages that precede it.
  hash.HashCore(Transcript.data(), 0, TranscriptLength);
  return hash.HashFinal();
}

TBytes THandshakeProtocolService::ServerKeyExchangeHash(const THandshakeMessage& Message, int32_t End) {
  TMD5SHA1CryptoServiceProvider hash;
  const TBytes& randoms = Layer.Randoms();
  hash.HashCore(randoms.data(), 0, static_cast<int64_t>(randoms.size()));
  hash.HashCore(Message.GetData().data(), static_cast<size_t>(Message.GetBodyStart()), End - Message.GetBodyStart());
  return hash.HashFinal();
}

void THandshakeProtocolService::CheckFinished(THandshakeMessage& Message, TBytes& Expected) {
  // Wipes Expected on every way out, including the exceptions raised with the alerts below.
  TWipeBytesOnExit wipe(Expected);
  const int32_t length = static_cast<int32_t>(Expected.size());
  // Equal lengths are also a precondition of the comparison below, which reads Expected.size()
  // bytes from both arrays.
  if (Message.Remaining() != length) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  TBytes received;
  Message.ReadBytes(received, length);
  if (SecureCompare(Expected.data(), received.data(), Expected.size()) != 0)
    Layer.SendAlertAndRaise(adDecryptError, seHashVerificationNotCorrespond);
}

// Certificate is dereferenced without a test; both callers here reject null first.
void THandshakeProtocolService::VerifySignature(THandshakeMessage& Message, TKqCertificate* Certificate,
                                                const TBytes& Hash) {
  if (Message.Remaining() < 2) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  const int32_t length = Message.ReadInt16();
  if (length > Message.Remaining()) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  TBytes signature;
  Message.ReadBytes(signature, length);
  bool valid = false;
  try {
    valid = VerifyMd5Sha1(*Certificate, Hash, signature);
  } catch (const EKqError&) {
    // A signature of the wrong size or form is a failed verification.
    valid = false;
  }
  // Raised outside the try block, so the handler above can't swallow the exception that comes with
  // the alert.
  if (!valid) Layer.SendAlertAndRaise(adDecryptError, seHashVerificationNotCorrespond);
}

void THandshakeProtocolService::WriteCertificateVerify(THandshakeMessage& Message, TKqCertificate* Certificate) {
  // A missing certificate on the signing side is treated as a caller's error and raised locally,
  // without an alert to the peer.
  if (!Certificate) throw EKqError(seInvalidInputArgs);
  TBytes signature;
  SignMd5Sha1(*Certificate, TranscriptMd5Sha1(), signature);
  Message.WriteBuf16(signature);
}

void THandshakeProtocolService::VerifyCertificateVerify(THandshakeMessage& Message, TKqCertificate* Certificate) {
  if (!Certificate) Layer.SendAlertAndRaise(adHandshakeFailure, seServerCertificateNotReceived);
  VerifySignature(Message, Certificate, TranscriptMd5Sha1());
}

void THandshakeProtocolService::SignServerKeyExchange(THandshakeMessage& Message, TKqCertificate* Certificate) {
  if (!Certificate) Layer.SendAlertAndRaise(adHandshakeFailure, seServerCertificateNotSpecified);
  TBytes signature;
  // The hash covers the body written so far, so the key exchange parameters must be complete
  // before this call. The signature is appended after it and stays outside the hash.
  SignMd5Sha1(*Certificate, ServerKeyExchangeHash(Message, Message.GetBodyEnd()), signature);
  Message.WriteBuf16(signature);
}

void THandshakeProtocolService::VerifyServerKeyExchange(THandshakeMessage& Message, TKqCertificate* Certificate) {
  if (!Certificate) Layer.SendAlertAndRaise(adHandshakeFailure, seServerCertificateNotReceived);
  // Call this when the parameters have been read and the position stands at the signature's
  // length. The hash is computed before VerifySignature moves the position, so it covers exactly
  // the parameters.
  VerifySignature(Message, Certificate, ServerKeyExchangeHash(Message, Message.GetPosition()));
}

// ---------------------------------------------------------------------------
// Session tickets

void THandshakeProtocolService::GetTicketKeys(TBytes& Name, TBytes& Key) {
  const TKqSecurityOptions& options = Layer.Options();
  if (options.OnGetTicketNameAndPassword)
    options.OnGetTicketNameAndPassword(this, Name, Key);
  else
    CurrentTicketKeys(Name, Key);
}

TBytes THandshakeProtocolService::FindTicketKey(const TBytes& Ticket) {
  const TKqSecurityOptions& options = Layer.Options();
  if (!options.OnGetPasswordByTicketName) return TicketKeyForName(Ticket);
  TBytes key;
  // The callback receives the whole ticket, not a name cut out of it. If it leaves key empty,
  // DecodeTicket refuses the ticket.
  options.OnGetPasswordByTicketName(this, Ticket, key);
  return key;
}

std::unique_ptr<TKqNewSessionTicketExt> THandshakeProtocolService::CreateTicket(TKqSSLSessionInfo& Session) {
  const TKqSecurityOptions& options = Layer.Options();
  auto ticket = std::make_unique<TKqNewSessionTicketExt>();
  ticket->ReceivedTime = TicketClockNow();
  ticket->Lifetime = options.SessionTicketLifetime;
  RequireRandomGenerator()->Random(&ticket->AgeAdd, sizeof ticket->AgeAdd);
  // The counter advances with each ticket, so tickets of one session are given different counter
  // values for their nonces.
  ticket->Nonce = TicketNonceBytes(Session.TicketNonceCounter++);
  // The callback runs after the time, lifetime, age offset and nonce are set, so it can use or
  // replace them. The built-in keys are not fetched on this path.
  if (options.OnCreateNewSessionTicket) {
    options.OnCreateNewSessionTicket(this, Session, *ticket);
    return ticket;
  }
  TBytes name, key;
  // Set up before the key is fetched, so the key is wiped even if fetching or sealing raises.
  TWipeBytesOnExit wipeKey(key);
  GetTicketKeys(name, key);
  ticket->Ticket = SealTicket(name, key, *ticket, Session, GetProtocol());
  return ticket;
}

bool THandshakeProtocolService::TicketAgeAcceptable(const TKqNewSessionTicket& Ticket) const {
  const uint32_t limit = Layer.Options().SessionTicketLifetime;
  if (Ticket.Lifetime != 0) {
    // The client adds AgeAdd modulo 2^32, and the unsigned subtraction undoes it. With AgeAdd
    // 4294967000 and an age of 5000 ms, Lifetime arrives as 4704 and the difference is 5000 again.
    // The limit is in seconds, hence the 64-bit product with 1000.
    const int32_t ageMs = static_cast<int32_t>(Ticket.Lifetime - Ticket.AgeAdd);
    if (static_cast<int64_t>(ageMs) > static_cast<int64_t>(limit) * 1000) return false;
  }
  // Unsigned: a ticket from the future is as old as it gets.
  return static_cast<uint32_t>(TicketClockNow() - Ticket.ReceivedTime) <= limit;
}

bool THandshakeProtocolService::DecodeTicket(TKqNewSessionTicket& Ticket, TKqSSLSessionInfo& Session) {
  const TKqSecurityOptions& options = Layer.Options();
  bool valid = false;
  if (options.OnDecodeTicket) {
    options.OnDecodeTicket(this, Ticket, Session, valid);
  } else if (Ticket.Ticket.size() >= kTicketLength) {
    TBytes key = FindTicketKey(Ticket.Ticket);
    TWipeBytesOnExit wipeKey(key);
    valid = !key.empty() && OpenTicket(key, Ticket, Session);
  }
  // The age test also applies to tickets accepted by the callback. It reads ReceivedTime and
  // AgeAdd, which SelectResumption does not set, so the decoding step has to fill them in.
  valid = valid && TicketAgeAcceptable(Ticket);
  // Decoding may have filled Session before the ticket was refused. Only the master secret is
  // cleared here, so callers must go by the result and not by the other fields.
  if (!valid) Session.SetMasterSecret(TBytes());
  return valid;
}

void THandshakeProtocolService::WriteNewSessionTicket(THandshakeMessage& Message, TKqSSLSessionInfo& Session) {
  // The secret must be in the session before CreateTicket, which seals the session's state into
  // the ticket.
  Session.SetMasterSecret(MasterSecret);
  const std::unique_ptr<TKqNewSessionTicketExt> ticket = CreateTicket(Session);
  Message.WriteInt32(ticket->Lifetime);
  Message.WriteBuf16(ticket->Ticket);
}

void THandshakeProtocolService::ReadNewSessionTicket(THandshakeMessage& Message, TKqSSLSessionInfo& Session) {
  // 4 bytes of lifetime hint and 2 bytes of ticket length.
  if (Message.Remaining() < 6) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  auto ticket = std::make_unique<TKqNewSessionTicketExt>();
  ticket->Lifetime = Message.ReadInt32();
  const int32_t length = Message.ReadInt16();
  // The ticket must fill the rest of the body exactly: in a body of 198 bytes the length has to be
  // 192.
  if (length != Message.Remaining()) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  Message.ReadBytes(ticket->Ticket, length);
  ticket->ReceivedTime = TicketClockNow();
  Session.Tickets().Add(std::move(ticket));
  Session.SetMasterSecret(MasterSecret);
}

void THandshakeProtocolService::SelectResumption(THandshakeMessage&, TTLSHelloExtensions& Extensions,
                                                 TKqSSLSessionInfo& Session, int32_t& Index) {
  // Set first, so each early return below means no resumption. An empty ticket is a client that
  // supports tickets but has none to offer.
  Index = -1;
  const auto* extension = Extensions.Find<TTLSSessionTicketExtension>();
  if (!extension || extension->Ticket.empty()) return;
  TKqNewSessionTicketExt ticket;
  ticket.Ticket = extension->Ticket;
  if (!DecodeTicket(ticket, Session)) return;
  // The restored secret takes the place of a key exchange, so ComputeMasterSecret is not needed
  // for a resumed session.
  SetMasterSecret(Session.GetMasterSecret());
  Index = 0;
}

}  // namespace tavrin
