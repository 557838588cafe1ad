// The TLS 1.3 service: HKDF, the key schedule of RFC 8446 7.1, traffic
// keys, Finished, the certificate messages, tickets and PSK binders.
#include "tls/tls13_protocol.h"

#include <algorithm>

#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/cipher_factory.h"
#include "crypto/cipher_suites.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/kq_utils.h"
#include "crypto/random/kq_random.h"
#include "pki/keys/kq_key.h"
#include "pki/x509/kq_certificate.h"
#include "tls/tls_handshake_layer.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_negotiated_extensions.h"
#include "tls/tls_session.h"
#include "tls/tls_signature_schemes.h"

namespace tavrin {

namespace {

constexpr uint8_t kMessageHashType = 254;
// The nonce length of AES-GCM, the only cipher mode CreateCipherSuite accepts.
constexpr int32_t kIvLength = 12;
constexpr size_t kRequestContextLength = 16;
// RFC 8446 4.6.1: no ticket lives longer than seven days.
constexpr uint32_t kMaxTicketLifetime = 604800;
// certificate_authorities (RFC 8446 4.2.4).
constexpr uint16_t kCertificateAuthoritiesCode = 47;

// HMAC in one step over a plain range, so that callers can pass part of a buffer without copying
// it.
TBytes Hmac(TKqHashAlgorithm Hash, const TBytes& Key, const uint8_t* Data, size_t Length) {
  THMAC mac(CipherFactory::GetHashClass(Hash), Key);
  return mac.ComputeHashRange(Data, 0, static_cast<int64_t>(Length));
}

}  // namespace

// --- HKDF

THMACDeriveKeyBytes::THMACDeriveKeyBytes(const THashAlgorithmClass* HashClass, const TBytes& Key, const TBytes& Data)
    : Info(Data) {
  // Key is the pseudorandom key of HKDF-Expand and Data its info string. An empty key means a
  // secret that was never derived or is already wiped, so it is refused instead of giving
  // predictable output.
  if (!HashClass || Key.empty()) throw EKqError(seInvalidInputArgs);
  Mac = std::make_unique<THMAC>(HashClass, Key);
}

THMACDeriveKeyBytes::~THMACDeriveKeyBytes() {
  // Both may hold secret material: Block is output keying material, part of which may not have
  // been handed out yet.
  WipeBytes(Info);
  WipeBytes(Block);
}

// The output is one continuous stream across calls. With SHA-256, GetBytes(16) followed by
// GetBytes(32) gives the first half of T(1), then its second half together with the first half of
// T(2).
TBytes THMACDeriveKeyBytes::GetBytes(int32_t Count) {
  if (Count < 0) throw EKqError(seInvalidInputArgs);
  TBytes out;
  out.reserve(static_cast<size_t>(Count));
  while (out.size() < static_cast<size_t>(Count)) {
    if (Position == Block.size()) {
      // The block number is a single byte, so HKDF ends after 255 blocks, which is 8160 bytes with
      // SHA-256. A longer request throws, even though HkdfExpandLabel accepts lengths up to 65535.
      if (Counter == 255) throw EKqError(seInvalidInputArgs);
      ++Counter;
      // T(i) = HMAC(PRK, T(i-1) | info | i)
      TBytes input = Block;
      // In the first round Block is still empty, which is the empty T(0) of the definition.
      input.insert(input.end(), Info.begin(), Info.end());
      input.push_back(Counter);
      // The input contains the previous block, which is key material, so this copy is wiped at the
      // end of each round, also when the HMAC throws.
      TWipeBytesOnExit wipeInput(input);
      TBytes next = Mac->ComputeHash(input);
      WipeBytes(Block);
      Block = std::move(next);
      Position = 0;
    }
    // Takes what is left of the block or what is still wanted, whichever is less; the unused rest
    // stays for the next call.
    const size_t take = std::min(Block.size() - Position, static_cast<size_t>(Count) - out.size());
    out.insert(out.end(), Block.begin() + static_cast<std::ptrdiff_t>(Position),
               Block.begin() + static_cast<std::ptrdiff_t>(Position + take));
    Position += take;
  }
  return out;
}

TBytes HkdfExtract(TKqHashAlgorithm Hash, const TBytes& Salt, const TBytes& Input) {
  // HKDF defines a missing salt as one hash length of zero bytes.
  const TBytes zeros(static_cast<size_t>(CipherFactory::GetHashSize(Hash)), 0);
  return Hmac(Hash, Salt.empty() ? zeros : Salt, Input.data(), Input.size());
}

TBytes HkdfExpandLabel(TKqHashAlgorithm Hash, const TBytes& Secret, const std::string& Label, const TBytes& Context,
                       int32_t Length) {
  static const std::string kPrefix = "tls13 ";
  // The length field has two bytes and the label and context lengths one byte each. The label
  // limit includes the six characters of the prefix, which leaves 249 for Label.
  if (Context.size() > 255 || kPrefix.size() + Label.size() > 255 || Length < 0 || Length > 0xFFFF)
    throw EKqError(seInvalidInputArgs);
  // Reserved whole first: one allocation, and no growth path from a
  // fixed-size start for GCC's -O3 bounds analysis to misread.
  TBytes info;
  info.reserve(3 + kPrefix.size() + Label.size() + 1 + Context.size());
  // The info string is the HkdfLabel structure: length, label with its size, context with its
  // size. For Label "key", a length of 16 and no context it is 00 10, 09, "tls13 key", 00, which
  // makes 13 bytes.
  info.assign({static_cast<uint8_t>(Length >> 8), static_cast<uint8_t>(Length),
               static_cast<uint8_t>(kPrefix.size() + Label.size())});
  info.insert(info.end(), kPrefix.begin(), kPrefix.end());
  info.insert(info.end(), Label.begin(), Label.end());
  info.push_back(static_cast<uint8_t>(Context.size()));
  info.insert(info.end(), Context.begin(), Context.end());
  return THMACDeriveKeyBytes(CipherFactory::GetHashClass(Hash), Secret, info).GetBytes(Length);
}

// --- the service

TTls13HandshakeProtocol::TTls13HandshakeProtocol(THandshakeLayer& L, TKqSSLConnectionEnd E)
    : THandshakeProtocolService(L, E) {}

TTls13HandshakeProtocol::TTls13HandshakeProtocol(THandshakeProtocolService* Previous, TKqSSLConnectionEnd E)
    : THandshakeProtocolService(Previous, E) {}

TTls13HandshakeProtocol::~TTls13HandshakeProtocol() { WipeAll(); }

// Any new field that holds a secret has to be added to this list, since the destructor relies on
// it. The request contexts and the cached empty hash are left out because they are not secret.
void TTls13HandshakeProtocol::WipeAll() noexcept {
  for (TBytes* b : {&ClientHelloHash, &Chain, &BinderKeyValue, &BinderFinishedKey, &ClientTraffic, &ServerTraffic,
                    &ClientHandshakeTraffic, &ServerHandshakeTraffic, &ClientApplicationTraffic,
                    &ServerApplicationTraffic, &ResumptionMaster})
    WipeBytes(*b);
}

// Everything that is not a SHA-384 suite uses SHA-256. The answer follows the suite set at the
// moment of the call, so the suite must be in place before any secret is derived; SelectResumption
// sets it ahead of ComputeBinder for this reason.
TKqHashAlgorithm TTls13HandshakeProtocol::Hash() const {
  return KqCipherSuite(CipherAlgorithm()).Definition.HashAlgorithm == haSHA2_384 ? haSHA2_384 : haSHA2_256;
}

int32_t TTls13HandshakeProtocol::HashLength() const { return CipherFactory::GetHashSize(Hash()); }

std::unique_ptr<THashAlgorithm> TTls13HandshakeProtocol::CreateTranscriptHash() {
  return CipherFactory::CreateHash(Hash());
}

const TBytes& TTls13HandshakeProtocol::EmptyHash() {
  // Computed once and then kept, so it belongs to the hash in force at the first call. The suite
  // may change later only to one with the same hash.
  if (EmptyHashValue.empty()) EmptyHashValue = CipherFactory::CreateHash(Hash())->ComputeHash(TBytes());
  return EmptyHashValue;
}

TBytes TTls13HandshakeProtocol::ExpandLabel(const TBytes& Secret, const std::string& Label, const TBytes& Context,
                                            int32_t Length) {
  // Checked here as well as in HkdfExpandLabel so that the peer receives an alert; the check there
  // only throws.
  if (Context.size() > 255) Layer.SendAlertAndRaise(adDecodeError, seInvalidInputArgs);
  return HkdfExpandLabel(Hash(), Secret, Label, Context, Length);
}

// Context must already be a hash, either of the transcript or of the empty string. The
// Derive-Secret of the RFC hashes the messages itself, whereas here the caller does it.
TBytes TTls13HandshakeProtocol::DeriveSecret(const TBytes& Secret, const std::string& Label, const TBytes& Context) {
  return ExpandLabel(Secret, Label, Context, HashLength());
}

void TTls13HandshakeProtocol::RestartTranscript() {
  // After a HelloRetryRequest the first ClientHello is represented in the transcript by its hash
  // alone. SaveClientHelloHash must have run before, while the transcript still held that hello.
  // The hash is copied ahead of Clear, so that nothing Clear drops can affect it.
  const TBytes saved = ClientHelloHash;
  Clear();
  // Clear also drops the master secret, which TLS 1.3 does not use.
  const uint8_t header[4] = {kMessageHashType, 0, 0, static_cast<uint8_t>(saved.size())};
  AppendTranscript(header, 4);
  AppendTranscript(saved.data(), static_cast<int32_t>(saved.size()));
}

void TTls13HandshakeProtocol::RestoreHandshakeContext() noexcept {
  // A negative length means that no context is marked, and one that is not shorter than the
  // transcript leaves nothing to cut off.
  if (HandshakeContextLength < 0 || HandshakeContextLength >= TranscriptLength) return;
  SecureZero(Transcript.data() + HandshakeContextLength, static_cast<size_t>(TranscriptLength - HandshakeContextLength));
  TranscriptLength = HandshakeContextLength;
  // No transcript has the length -1, so a digest kept for the longer transcript cannot be taken
  // for that of the shortened one.
  HashedLength = -1;
}

void TTls13HandshakeProtocol::SaveClientHelloHash() {
  WipeBytes(ClientHelloHash);
  // Has to run while the transcript holds only the first ClientHello, and after the suite is
  // known, because the suite decides the hash.
  ClientHelloHash = TranscriptHash();
}

void TTls13HandshakeProtocol::StartKeySchedule() { StartKeySchedule(TBytes()); }

// Starts the schedule again from the early secret, whatever state it was in. Afterwards Chain
// holds the salt for DeriveHandshakeSecrets, and the binder keys exist only if a PSK was given.
// Those of an earlier attempt are wiped in either case.
void TTls13HandshakeProtocol::StartKeySchedule(const TBytes& Psk) {
  const TBytes zeros(static_cast<size_t>(HashLength()), 0);
  // Without a PSK the schedule still runs this step, with one hash length of zeros in its place,
  // so the later stages are the same for full and resumed handshakes.
  TBytes early = HkdfExtract(Hash(), zeros, Psk.empty() ? zeros : Psk);
  TWipeBytesOnExit wipeEarly(early);
  WipeBytes(BinderKeyValue);
  WipeBytes(BinderFinishedKey);
  if (!Psk.empty()) {
    // The label "res binder" is for PSKs that come from a ticket, the only kind ComputeBinder
    // makes. The Finished key derived from it is what the binder's HMAC uses.
    BinderKeyValue = DeriveSecret(early, "res binder", EmptyHash());
    BinderFinishedKey = ExpandLabel(BinderKeyValue, "finished", TBytes(), HashLength());
  }
  WipeBytes(Chain);
  // The early secret itself is not kept. Only its "derived" form goes on to the next stage, from
  // which the earlier secret cannot be computed.
  Chain = DeriveSecret(early, "derived", EmptyHash());
}

void TTls13HandshakeProtocol::DeriveTrafficSecrets(const TBytes& Stage, const std::string& ClientLabel,
                                                   const std::string& ServerLabel, TBytes& Client, TBytes& Server) {
  // Both secrets bind the transcript as it stands now, so the moment of the call matters: the
  // handshake stage needs it to end with ServerHello, the application stage with the server's
  // Finished.
  const TBytes th = TranscriptHash();
  WipeBytes(Client);
  WipeBytes(Server);
  Client = DeriveSecret(Stage, ClientLabel, th);
  Server = DeriveSecret(Stage, ServerLabel, th);
  WipeBytes(ClientTraffic);
  WipeBytes(ServerTraffic);
  // Client and Server keep the secrets of their stage, while ClientTraffic and ServerTraffic are
  // the current ones that CreateCipherSuite reads. Moving to the application stage replaces the
  // current pair but leaves the handshake pair, which a Finished still to come needs.
  ClientTraffic = Client;
  ServerTraffic = Server;
}

void TTls13HandshakeProtocol::DeriveHandshakeSecrets(const TBytes& Shared) {
  // An empty Chain means that StartKeySchedule has not run or that the schedule is already over.
  if (Chain.empty()) throw EKqError(seInvalidInputArgs);
  TBytes hs = HkdfExtract(Hash(), Chain, Shared);
  TWipeBytesOnExit wipeHs(hs);
  DeriveTrafficSecrets(hs, "c hs traffic", "s hs traffic", ClientHandshakeTraffic, ServerHandshakeTraffic);
  WipeBytes(Chain);
  // Replaced only after the old value has served as the salt above; it is now the salt for
  // DeriveApplicationSecrets.
  Chain = DeriveSecret(hs, "derived", EmptyHash());
}

void TTls13HandshakeProtocol::DeriveApplicationSecrets() {
  if (Chain.empty()) throw EKqError(seInvalidInputArgs);
  const TBytes zeros(static_cast<size_t>(HashLength()), 0);
  TBytes master = HkdfExtract(Hash(), Chain, zeros);
  WipeBytes(Chain);
  // Chain now holds the master secret itself, not a "derived" salt, because no further extract
  // follows. DeriveResumptionSecret still needs it.
  Chain = std::move(master);
  DeriveTrafficSecrets(Chain, "c ap traffic", "s ap traffic", ClientApplicationTraffic, ServerApplicationTraffic);
}

void TTls13HandshakeProtocol::DeriveResumptionSecret() {
  if (Chain.empty()) throw EKqError(seInvalidInputArgs);
  WipeBytes(ResumptionMaster);
  // The transcript must reach to the client's Finished here, since both sides have to hash the
  // same messages to agree on the tickets' secret.
  ResumptionMaster = DeriveSecret(Chain, "res master", TranscriptHash());
  // Ends the schedule: with Chain empty, each of the stage methods throws until StartKeySchedule
  // runs again. From here on WriteCertificateRequest also gives its requests a random context.
  WipeBytes(Chain);
  HandshakeDone = true;
}

// The next secret comes from the application secret of that side, and the old one is wiped, so
// earlier traffic keys cannot be computed from the new state. Ciphers already made keep their old
// key: the caller has to build a new suite for that direction with CreateCipherSuite.
void TTls13HandshakeProtocol::UpdateTrafficSecret(TBytes& Application, TBytes& Current) {
  TBytes next = ExpandLabel(Application, "traffic upd", TBytes(), HashLength());
  WipeBytes(Application);
  Application = std::move(next);
  WipeBytes(Current);
  Current = Application;
}

// The two update methods name the side that sends, not the own side: a client calls this one for
// its own writing, a server for its reading.
void TTls13HandshakeProtocol::UpdateClientTrafficSecret() {
  UpdateTrafficSecret(ClientApplicationTraffic, ClientTraffic);
}

void TTls13HandshakeProtocol::UpdateServerTrafficSecret() {
  UpdateTrafficSecret(ServerApplicationTraffic, ServerTraffic);
}

std::unique_ptr<TCipherSuite> TTls13HandshakeProtocol::CreateCipherSuite(const TCipherDefinition& Suite,
                                                                         TKqKeyDirection Direction) {
  // Key and IV are derived for GCM alone, so a suite of another mode is refused before any key is
  // made.
  if (!Suite.CipherClass || Suite.CipherMode != cmGCM)
    throw EKqError(seInvalidInputArgs);
  const bool client = Entity == ceClient;
  auto suite = std::make_unique<TCipherSuite>();
  // The key and the IV come from the same secret under different labels. An empty secret means
  // that no stage has been derived yet, so it throws here instead of installing a key made from
  // nothing.
  auto install = [&](const TBytes& Secret, TSymmetricAlgorithmPtr& Cipher, TBytes& IV) {
    if (Secret.empty()) throw EKqError(seInvalidInputArgs);
    TBytes key = ExpandLabel(Secret, "key", TBytes(), Suite.KeySize);
    TWipeBytesOnExit wipeKey(key);
    Cipher = Suite.CipherClass->Create();
    Cipher->SetMode(Suite.CipherMode);
    Cipher->SetKey(key);
    IV = ExpandLabel(Secret, "iv", TBytes(), kIvLength);
  };
  // Each side writes under its own secret and reads under the other's: a server asked for kdRead
  // gets the client's. A direction not asked for stays without a cipher, so one direction can
  // change keys while the other goes on.
  if (Direction == kdWrite || Direction == kdBoth)
    install(client ? ClientTraffic : ServerTraffic, suite->WriteCipher, suite->WriteIV);
  if (Direction == kdRead || Direction == kdBoth)
    install(client ? ServerTraffic : ClientTraffic, suite->ReadCipher, suite->ReadIV);
  return suite;
}

// --- Finished

TBytes TTls13HandshakeProtocol::FinishedData(bool Own) {
  // Finds whose Finished is meant. A server verifying passes Own as false, and false == false
  // gives true, the client's; a server writing gives false == true, its own.
  const bool client = (Entity == ceClient) == Own;
  const TBytes& handshake = client ? ClientHandshakeTraffic : ServerHandshakeTraffic;
  // Post-handshake authentication keys its Finished with the current secret.
  const TBytes& base = handshake.empty() ? (client ? ClientTraffic : ServerTraffic) : handshake;
  if (base.empty()) throw EKqError(seInvalidInputArgs);
  TBytes key = ExpandLabel(base, "finished", TBytes(), HashLength());
  TWipeBytesOnExit wipeKey(key);
  // The hash must end just before the Finished being computed, so that message may join the
  // transcript only after this call.
  const TBytes& th = TranscriptHash();
  return Hmac(Hash(), key, th.data(), th.size());
}

void TTls13HandshakeProtocol::WriteFinished(THandshakeMessage& Message) {
  TBytes data = FinishedData(true);
  TWipeBytesOnExit wipe(data);
  Message.WriteBytes(data);
  // The handshake secret of the own side has done its work. Once it is empty, FinishedData falls
  // back to the current traffic secret for a later Finished, so within the handshake this must not
  // run twice.
  WipeBytes(Entity == ceClient ? ClientHandshakeTraffic : ServerHandshakeTraffic);
}

void TTls13HandshakeProtocol::VerifyFinished(THandshakeMessage& Message) {
  const int32_t length = HashLength();
  // The body is exactly one digest, with no length field in front. Checked first so that the read
  // and the comparison below both have their full length.
  if (Message.Remaining() != length) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  TBytes expected = FinishedData(false);
  TWipeBytesOnExit wipe(expected);
  TBytes received;
  Message.ReadBytes(received, length);
  // Wiped before the comparison, because a mismatch leaves the method by an exception.
  WipeBytes(Entity == ceClient ? ServerHandshakeTraffic : ClientHandshakeTraffic);
  if (SecureCompare(expected.data(), received.data(), static_cast<size_t>(length)) != 0)
    Layer.SendAlertAndRaise(adDecryptError, seHashVerificationNotCorrespond);
}

// --- CertificateRequest and Certificate

void TTls13HandshakeProtocol::WriteCertificateRequest(THandshakeMessage& Message, const TKqDistinguishedNameList*) {
  // The context stays empty during the handshake and is random afterwards, which ties an answer to
  // its request. ReadCertificate compares the client's copy with OwnContext, so a new request
  // replaces the one an answer would have matched.
  WipeBytes(OwnContext);
  if (HandshakeDone) {
    OwnContext.resize(kRequestContextLength);
    RequireRandomGenerator()->RandomRange(OwnContext, 0, static_cast<int>(OwnContext.size()));
  }
  Message.WriteBuf8(OwnContext);
  // The place of the extension block's length, which is reserved now and filled in once the size
  // is known. If the place is 10 and the body then ends at 30, the length written is 30 - 10 - 2 =
  // 18.
  const int32_t block = Message.GetBodyEnd();
  Message.Reserve(2);
  const std::unique_ptr<TTLSSignatureAlgorithmsExtension> list = TTLSSignatureAlgorithmsExtension::CreateDefault();
  list->Entity = Entity;
  TTLSHelloExtensions::WriteExtension(Message, *list);
  Message.SetInt16At(static_cast<uint32_t>(Message.GetBodyEnd() - block - 2), block);
}

std::unique_ptr<TKqDistinguishedNameList> TTls13HandshakeProtocol::ReadCertificateRequest(THandshakeMessage& Message) {
  if (Message.Remaining() < 1) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  const int32_t length = Message.ReadInt8();
  if (length > Message.Remaining()) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  WipeBytes(ReceivedContext);
  // Kept because WriteCertificate has to send the same context back.
  Message.ReadBytes(ReceivedContext, length);
  TTLSHelloExtensions extensions;
  try {
    TTLSHelloExtensions::ReadExtensions(extensions, Message, Entity);
  } catch (const EKqAlertError&) {
    throw;
  } catch (const EKqError&) {
    Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  }
  if (Message.Remaining() != 0) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  // RFC 8446 4.3.2: signature_algorithms is required; the client signs
  // under one of these.
  PeerSignatureSchemes.clear();
  if (const auto* list = extensions.Find<TTLSSignatureAlgorithmsExtension>())
    for (int i = 0; i < list->Count(); ++i) PeerSignatureSchemes.push_back(list->GetScheme(i));
  // The acceptable authorities travel in certificate_authorities (RFC 8446
  // 4.2.4), which the extension list keeps as an unknown one; without it
  // the list is empty, as a TLS 1.2 request naming no authority.
  auto names = std::make_unique<TKqDistinguishedNameList>();
  for (int i = 0; i < extensions.Count(); ++i) {
    const TTLSHelloExtension* extension = extensions.Items(i);
    if (extension->GetExtensionType() != etUnknown || extension->GetExtensionTypeCode() != kCertificateAuthoritiesCode)
      continue;
    // The body framed as a message of its own, so that the TLS 1.2 reader
    // parses it and must consume it whole.
    const TBytes& data = static_cast<const TTLSUnknownExtension*>(extension)->Data;
    TBytes framed;
    framed.reserve(4 + data.size());
    // A handshake header takes a three-byte length, but an extension has at most 65535 bytes, so
    // the first length byte is 0. A body of 300 bytes gets 0, 1, 44.
    framed.assign({TKqLayersHelper::HandshakeTypeToByte(htCertificateRequest), 0,
                   static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())});
    framed.insert(framed.end(), data.begin(), data.end());
    THandshakeMessage body(framed, 0);
    ReadAuthorities(body, *names);
    // authorities<3..2^16-1>: an empty list is malformed.
    if (body.Remaining() != 0 || names->GetCount() == 0) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  }
  return names;
}

void TTls13HandshakeProtocol::WriteCertificate(THandshakeMessage& Message, TKqCertificateList* Certificates) {
  // A server's certificate message has an empty context. A client repeats the one from the
  // CertificateRequest, which ReadCertificateRequest must have stored first.
  Message.WriteBuf8(Entity == ceServer ? TBytes() : ReceivedContext);
  const int32_t total = Message.GetBodyEnd();
  Message.Reserve(3);
  // A null list is written like an empty one: a message with no certificates, which is how a
  // client says that it has none to offer.
  const int count = Certificates ? Certificates->GetCount() : 0;
  for (int i = 0; i < count; ++i) {
    Message.WriteBuf24(Certificates->GetCertificate(i)->GetRawData());
    // Each entry ends with its own extension block, here always empty.
    Message.WriteInt16(0);
  }
  // Fills in the three reserved bytes; the length does not count those three themselves.
  Message.SetInt24At(static_cast<uint32_t>(Message.GetBodyEnd() - total - 3), total);
}

void TTls13HandshakeProtocol::ReadCertificate(THandshakeMessage& Message, TKqCertificateList& List) {
  if (Message.Remaining() < 1) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  const int32_t length = Message.ReadInt8();
  // The context must be the one this side sent. A client sends no request, so its OwnContext is
  // empty and a server's message with a context is refused.
  if (length > Message.Remaining() || static_cast<size_t>(length) != OwnContext.size())
    Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  TBytes context;
  Message.ReadBytes(context, length);
  // Two empty contexts already match by length, and their data pointers need not be valid.
  if (length > 0 && SecureCompare(context.data(), OwnContext.data(), OwnContext.size()) != 0)
    Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  if (Message.Remaining() < 3) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  const uint32_t total = Message.ReadInt24();
  if (total != static_cast<uint32_t>(Message.Remaining())) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  // Each round consumes one entry and its extension block, so the loop ends exactly at the end of
  // the message or raises an alert. An empty list adds nothing to List and is not an error here;
  // the caller has to decide whether a certificate was needed.
  for (int index = 0; Message.Remaining() > 0; ++index) {
    ReadCertificateEntry(Message, List, index);
    // Each entry's own extensions (status_request and the like) are not used.
    if (Message.Remaining() < 2) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
    const int32_t extensions = Message.ReadInt16();
    if (extensions > Message.Remaining()) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
    Message.Skip(extensions);
  }
}

// --- CertificateVerify

namespace {

// Whether TLS 1.3 lets Scheme sign with this key: no PKCS#1 (RFC 8446
// 4.4.3), no SHA-1, and an ECDSA scheme only on its own curve.
bool Tls13SchemeFits(TKqSSLSignatureScheme Scheme, TKqCertificate& Certificate) {
  // The unknown scheme has to be sorted out first, since it has no row to look up.
  if (Scheme == kKqUnknownSignatureScheme || !IsAcceptableSignatureScheme(Scheme)) return false;
  const TKqSignatureSchemeRow& row = SignatureSchemeRow(Scheme);
  if (row.Padding == pmPKCS1) return false;
  const TKqSignatureKeyKind kind = SignatureKeyKind(Certificate);
  if (!SchemeFitsKey(Scheme, kind)) return false;
  if (kind != skECDSA) return true;
  // Only an ECDSA key gets this far, so the curve is read only where there is one. In TLS 1.3 the
  // scheme names the curve as well as the hash: a P-384 key fits ssECDSA_SECP384r1_SHA384 and not
  // the P-256 scheme, even though both are ECDSA.
  const TKqECName curve = Certificate.GetKey()->ECData().ECName;
  switch (Scheme) {
    case ssECDSA_SECP256r1_SHA256:
      return curve == secp256r1;
    case ssECDSA_SECP384r1_SHA384:
      return curve == secp384r1;
    case ssECDSA_SECP521r1_SHA512:
      return curve == secp521r1;
    // A key on any other curve has no scheme here, so ChooseScheme refuses its certificate.
    default:
      return false;
  }
}

std::vector<TKqSSLSignatureScheme> HelloSchemes(THandshakeLayer& Layer) {
  return OfferedSignatureSchemes(Layer.Options().ClientHelloExtensions);
}

}  // namespace

TKqSSLSignatureScheme TTls13HandshakeProtocol::ChooseScheme(TKqCertificate& Certificate) {
  TKqSSLSignatureScheme fallback = kKqUnknownSignatureScheme;
  // The first scheme in enum order that fits the key. Finding one also proves that the certificate
  // can sign under TLS 1.3 at all; without one the handshake ends before either list is looked at.
  for (size_t i = 0; i < kKqSSLSignatureSchemeCount && fallback == kKqUnknownSignatureScheme; ++i)
    if (Tls13SchemeFits(static_cast<TKqSSLSignatureScheme>(i), Certificate))
      fallback = static_cast<TKqSSLSignatureScheme>(i);
  if (fallback == kKqUnknownSignatureScheme) Layer.SendAlertAndRaise(adUnsupportedCertificate, seCannotSignData);
  const std::vector<TKqSSLSignatureScheme> hello = HelloSchemes(Layer);
  if (Entity == ceServer) {
    // The client's order.
    for (TKqSSLSignatureScheme s : hello)
      if (Tls13SchemeFits(s, Certificate)) return s;
    // When the client's list holds no scheme for this key, the server still signs with its
    // fallback and leaves it to the client to accept or refuse.
    return fallback;
  }
  // A client answers under a scheme the CertificateRequest lists and that it
  // offered itself (all it can make when its hello named none).
  for (TKqSSLSignatureScheme s : PeerSignatureSchemes)
    if (Tls13SchemeFits(s, Certificate) && (hello.empty() || std::find(hello.begin(), hello.end(), s) != hello.end()))
      return s;
  // A list was given but nothing in it can be used. The fallback is only for a request whose list
  // came out empty.
  if (!PeerSignatureSchemes.empty())
    Layer.SendAlertAndRaise(adUnsupportedCertificate, seCertificateNotCorrespondToCertificateRequest);
  return fallback;
}

TBytes TTls13HandshakeProtocol::CertificateVerifyContent(bool Server) {
  // The signed content is 64 spaces, the label, a zero byte and the transcript hash; with SHA-256
  // that is 64 + 33 + 1 + 32 = 130 bytes. Server tells who signs, not who calls. The different
  // labels keep a signature made by one side from passing for one of the other.
  TBytes content(64, 0x20);
  const std::string label = Server ? "TLS 1.3, server CertificateVerify" : "TLS 1.3, client CertificateVerify";
  content.insert(content.end(), label.begin(), label.end());
  content.push_back(0);
  const TBytes& th = TranscriptHash();
  content.insert(content.end(), th.begin(), th.end());
  return content;
}

void TTls13HandshakeProtocol::WriteCertificateVerify(THandshakeMessage& Message, TKqCertificate* Certificate) {
  if (!Certificate) throw EKqError(seInvalidInputArgs);
  const TKqSSLSignatureScheme scheme = ChooseScheme(*Certificate);
  TBytes signature;
  // The transcript hash in the content must reach to the own Certificate message and must not yet
  // include this one.
  SignWithScheme(*Certificate, scheme, CertificateVerifyContent(Entity == ceServer), signature);
  Message.WriteInt16(KqSignatureSchemeCodes[scheme]);
  Message.WriteBuf16(signature);
}

void TTls13HandshakeProtocol::VerifyCertificateVerify(THandshakeMessage& Message, TKqCertificate* Certificate) {
  if (!Certificate) throw EKqError(sePeerCertificateNotReceived);
  if (Message.Remaining() < 2) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  const TKqSSLSignatureScheme scheme = SignatureSchemeFromCode(Message.ReadInt16());
  if (scheme == kKqUnknownSignatureScheme) Layer.SendAlertAndRaise(adDecryptError, seInvalidSignatureSchemeAlgorithm);
  const TKqSignatureSchemeRow& row = SignatureSchemeRow(scheme);
  // The order of these tests decides the alert. Tls13SchemeFits would refuse a PKCS#1 scheme too,
  // but with decrypt_error, so the more telling alerts come first; a PKCS#1 scheme with SHA-1 is
  // reported for its hash.
  if (row.Digest == haSHA1) Layer.SendAlertAndRaise(adInsufficientSecurity, seInvalidHashAlgorithm);
  if (row.Padding == pmPKCS1)
    Layer.SendAlertAndRaise(adIllegalParameter, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  if (!Tls13SchemeFits(scheme, *Certificate))
    Layer.SendAlertAndRaise(adDecryptError, seCertificateNotCorrespondToRequiredSignatureAlgorithms);
  if (Message.Remaining() < 2) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  const int32_t length = Message.ReadInt16();
  if (length == 0 || length != Message.Remaining()) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  TBytes signature;
  Message.ReadBytes(signature, length);
  // The signer is the other side, so a client checks against the server's label and a server
  // against the client's.
  if (!VerifyWithScheme(*Certificate, scheme, CertificateVerifyContent(Entity == ceClient), signature))
    Layer.SendAlertAndRaise(adDecryptError, seHashVerificationNotCorrespond);
}

// --- tickets

void TTls13HandshakeProtocol::WriteNewSessionTicket(THandshakeMessage& Message, TKqSSLSessionInfo& Session) {
  // Tickets can be written only after DeriveResumptionSecret.
  if (ResumptionMaster.empty()) throw EKqError(seInvalidInputArgs);
  // For TLS 1.3 the session's master secret field carries the resumption master secret. It must be
  // set before CreateTicket, since SelectResumption takes it from the session when the ticket
  // comes back.
  Session.SetMasterSecret(ResumptionMaster);
  const std::unique_ptr<TKqNewSessionTicketExt> ticket = CreateTicket(Session);
  Message.WriteInt32(ticket->Lifetime);
  Message.WriteInt32(ticket->AgeAdd);
  Message.WriteBuf8(ticket->Nonce);
  Message.WriteBuf16(ticket->Ticket);
  Message.WriteInt16(0);
}

void TTls13HandshakeProtocol::ReadNewSessionTicket(THandshakeMessage& Message, TKqSSLSessionInfo& Session) {
  auto ticket = std::make_unique<TKqNewSessionTicketExt>();
  // The fixed start has 4 bytes of lifetime, 4 of age_add and 1 of nonce length.
  if (Message.Remaining() < 9) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  ticket->Lifetime = std::min(Message.ReadInt32(), kMaxTicketLifetime);
  ticket->AgeAdd = Message.ReadInt32();
  const int32_t nonce = Message.ReadInt8();
  // The 2 is the ticket's length field, which has to follow the nonce. Likewise, the 2 in the test
  // for the ticket stands for the length of the extension block behind it.
  if (nonce + 2 > Message.Remaining()) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  Message.ReadBytes(ticket->Nonce, nonce);
  const int32_t length = Message.ReadInt16();
  if (length == 0 || length + 2 > Message.Remaining()) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  Message.ReadBytes(ticket->Ticket, length);
  try {
    TTLSHelloExtensions::ReadExtensions(ticket->Extensions(), Message, Entity);
  } catch (const EKqAlertError&) {
    throw;
  } catch (const EKqError&) {
    Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  }
  if (Message.Remaining() != 0) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  ticket->ReceivedTime = TlsUnixTime();
  // The session takes the ticket only after the whole message has been read, so a malformed one
  // leaves the session's tickets as they were.
  Session.Tickets().Add(std::move(ticket));
  // Without a resumption secret the session keeps what it had, instead of having its secret
  // overwritten with an empty one.
  if (!ResumptionMaster.empty()) Session.SetMasterSecret(ResumptionMaster);
}

// --- PSK binders

TBytes TTls13HandshakeProtocol::ComputeBinder(const TBytes& ResumptionSecret, const TBytes& Nonce,
                                              const uint8_t* Prefix, int32_t Length) {
  // The PSK comes from the resumption secret and the ticket's nonce, so several tickets of one
  // connection give different PSKs.
  TBytes psk = ExpandLabel(ResumptionSecret, "resumption", Nonce, HashLength());
  TWipeBytesOnExit wipePsk(psk);
  // This also restarts the real key schedule, not just the binder's keys: Chain afterwards belongs
  // to this PSK. If the PSK is accepted, the handshake goes on from there; if not,
  // StartKeySchedule has to run again without it.
  StartKeySchedule(psk);
  const TBytes digest = CipherFactory::CreateHash(Hash())->ComputeHashRange(Prefix, 0, Length);
  return Hmac(Hash(), BinderFinishedKey, digest.data(), digest.size());
}

void TTls13HandshakeProtocol::WritePskBinder(TBytes& Message, const TBytes& ResumptionSecret, const TBytes& Nonce) {
  const int32_t length = HashLength();
  // The message must end in a binders list with exactly one binder: two bytes of list length, one
  // of binder length, then the binder. With SHA-256 and 200 bytes the cut is at 200 - 32 - 3 =
  // 165, the byte at 167 must be 32, and the binder fills 168 to 199.
  const int32_t cut = static_cast<int32_t>(Message.size()) - length - 3;
  if (cut < 4 || Message[static_cast<size_t>(cut) + 2] != length) throw EKqError(seInvalidInputArgs);
  // The lengths earlier in the hello are covered too, so they must already count the binder, whose
  // place has to be in the message before this call.
  const TBytes binder = ComputeBinder(ResumptionSecret, Nonce, Message.data(), cut);
  std::copy(binder.begin(), binder.end(), Message.end() - length);
}

void TTls13HandshakeProtocol::SelectResumption(THandshakeMessage& Message, TTLSHelloExtensions& Extensions,
                                               TKqSSLSessionInfo& Session, int32_t& Index) {
  // Stays -1 unless a binder holds, which tells the caller to go on with a full handshake.
  Index = -1;
  auto* psk = Extensions.Find<TTLSPreSharedKeyExtension>();
  if (!psk || psk->TicketCount() == 0) return;
  // The binders list closes the ClientHello (pre_shared_key is last): its
  // length comes from the binders as parsed, whatever their sizes.
  int64_t binders = 2;
  for (int i = 0; i < psk->TicketCount(); ++i) binders += 1 + static_cast<int64_t>(psk->GetTicket(i)->Binder.size());
  // The binder covers the four header bytes of the handshake message as well, so the count begins
  // 4 bytes ahead of the body.
  const int64_t whole = Message.GetBodyEnd() - (Message.GetBodyStart() - 4);
  // Leaves at least the header in front of the cut, so the range hashed below cannot start outside
  // the message.
  if (binders > whole - 4) Layer.SendAlertAndRaise(adDecodeError, seInvalidMessage);
  const uint8_t* start = Message.GetData().data() + (Message.GetBodyStart() - 4);
  const int32_t cut = static_cast<int32_t>(whole - binders);
  // After a HelloRetryRequest the binders cover the transcript so far
  // (message_hash and the retry) before the truncated hello (RFC 8446
  // 4.2.11.2), as the client makes them; before the first hello's it is
  // empty.
  TBytes covered(GetTranscript().begin(), GetTranscript().begin() + GetTranscriptLength());
  TWipeBytesOnExit wipeCovered(covered);
  covered.insert(covered.end(), start, start + cut);
  // Remembered because trying a ticket puts the ticket's suite into the session info; a failed
  // binder has to put this one back.
  const TKqSSLCipherAlgorithm negotiated = Layer.SessionInfo().CipherAlgorithm;
  for (int i = 0; i < psk->TicketCount(); ++i) {
    TKqNewSessionTicket& ticket = *psk->GetTicket(i);
    // A ticket that does not open is no error: the client may hold one this server cannot read, so
    // the next is tried.
    if (!DecodeTicket(ticket, Session)) continue;
    // A ticket of an earlier version holds no resumption secret: its
    // identity is passed over like one that does not open.
    if (Session.Protocol != spTls13) {
      // Decoding has already filled Session, so the secret of a ticket passed over is taken out
      // again before the next try or the return.
      Session.SetMasterSecret(TBytes());
      continue;
    }
    // Under another hash than the suite already chosen the PSK cannot be
    // used (RFC 8446 4.2.11), and the values kept for that hash would be
    // left behind for the wrong one.
    if (negotiated != caNone && Session.CipherAlgorithm != caNone &&
        KqCipherSuite(Session.CipherAlgorithm).Definition.HashAlgorithm !=
            KqCipherSuite(negotiated).Definition.HashAlgorithm) {
      Session.SetMasterSecret(TBytes());
      continue;
    }
    // Must come before ComputeBinder, because Hash() follows the suite and the binder has to be
    // made with the ticket's hash.
    Layer.SessionInfo().CipherAlgorithm = Session.CipherAlgorithm;
    TBytes binder = ComputeBinder(Session.GetMasterSecret(), Session.TicketNonce, covered.data(),
                                  static_cast<int32_t>(covered.size()));
    TWipeBytesOnExit wipeBinder(binder);
    // The sizes are compared first, as SecureCompare takes one length for both sides and the
    // client chose the size of its binder.
    if (ticket.Binder.size() == binder.size() &&
        SecureCompare(ticket.Binder.data(), binder.data(), binder.size()) == 0) {
      // Session keeps the ticket's secret and Chain the schedule started from its PSK, so the
      // handshake can go on without deriving them again. Later tickets are not looked at.
      Index = i;
      return;
    }
    // The binder of the one PSK chosen must hold, or the hello was not
    // sent by the ticket's holder or was changed on its way: the handshake
    // ends (RFC 8446 4.2.11).
    Session.SetMasterSecret(TBytes());
    // Everything this attempt left behind is cleared before the alert, because SendAlertAndRaise
    // leaves the method by an exception and nothing after it would run.
    WipeBytes(Chain);
    WipeBytes(BinderKeyValue);
    WipeBytes(BinderFinishedKey);
    Layer.SessionInfo().CipherAlgorithm = negotiated;
    Layer.SendAlertAndRaise(adDecryptError, seHashVerificationNotCorrespond);
  }
}

}  // namespace tavrin
