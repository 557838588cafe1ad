// The hello-extension list and the fixed-format extensions. The kind table
// below is the one place that joins a wire type to a class (the negotiated
// kinds' classes live in tls_negotiated_extensions.h and tls_key_share.h);
// codes no kind has are read as TTLSUnknownExtension, which keeps their
// code and bytes.
#include "tls/tls_hello_extensions.h"

#include <arpa/inet.h>

#include <array>

#include "base/kq_errors.h"
#include "crypto/sys_random.h"
#include "tls/tls_key_share.h"
#include "tls/tls_negotiated_extensions.h"

namespace tavrin {

namespace {

// Indexed by the ordinal of TTLSExtensionType, so the entries must stay in the order of that enum,
// and kKindClasses in the same order. The compiler checks neither: an entry left out shifts the
// ones after it and leaves a zero at the end, which is the code of server_name.
constexpr std::array<uint16_t, kTLSExtensionTypeCount> kExtensionTypeCodes{
    0xFFFF,  // etUnknown (placeholder)
    0,       // server_name
    1,       // max_fragment_length
    28,      // record_size_limit
    23,      // extended_master_secret
    35,      // session_ticket
    13,      // signature_algorithms
    5,       // status_request
    18,      // signed_certificate_timestamp
    16,      // application_layer_protocol_negotiation
    30032,   // channel ID
    10,      // supported_groups
    11,      // ec_point_formats
    65281,   // renegotiation_info
    21,      // padding
    43,      // supported_versions
    45,      // psk_key_exchange_modes
    41,      // pre_shared_key
    42,      // early_data
    44,      // cookie
    50,      // signature_algorithms_cert
    51,      // key_share
    49,      // post_handshake_auth
    0x7A7A,  // etGrease (placeholder)
};

using TClassGetter = const TTLSHelloExtensionClass& (*)();

// The class of each kind, or null for a kind without a class of its own.
constexpr std::array<TClassGetter, kTLSExtensionTypeCount> kKindClasses{
    &TTLSUnknownExtension::Class,
    &TTLSServerNameExtension::Class,
    &TTLSMaxFragmentLengthExtension::Class,
    &TTLSRecordSizeLimitExtension::Class,
    &TTLSExtendedMasterSecretExtension::Class,
    &TTLSSessionTicketExtension::Class,
    &TTLSSignatureAlgorithmsExtension::Class,
    &TTLSCertificateStatusRequestExtension::Class,
    &TTLSSignedCertificateTimestampExtension::Class,
    &TTLSApplicationLayerProtocolNegotiationExtension::Class,
    &TTLSChannelIdExtension::Class,
    &TTLSSupportedGroupsExtension::Class,
    &TTLSEllipticCurvePointFormatsExtension::Class,
    &TTLSRenegotiationIndicationExtension::Class,
    &TTLSClientHelloPaddingExtension::Class,
    &TTLSSupportedVersionsExtension::Class,
    &TTLSPskKeyExchangeModesExtension::Class,
    &TTLSPreSharedKeyExtension::Class,
    &TTLSEarlyDataExtension::Class,
    &TTLSCookieExtension::Class,
    &TTLSSignatureAlgorithmsCertExtension::Class,
    &TTLSKeyShareExtension::Class,
    &TTLSPostHandshakeAuthExtension::Class,
    &TTLSGreaseExtension::Class,
};

// Being [[noreturn]], it can end a branch of a reader with no return or else after it.
[[noreturn]] void RaiseWrongData() { throw EKqError(seWrongExtensionData); }

// Tells an address from a host name by trying to parse it. Brackets around an IPv6 address are
// taken off first, so "[::1]" is tested as "::1" and matches AF_INET6, while "example.com" fails
// both parses. inet_pton wants all four decimal parts, so a short form such as "127.1" counts as a
// name.
bool IsIpLiteral(const std::string& Name) {
  std::string host = Name;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Takes Count bytes from the current position; the caller has already read the length prefix that
// gives Count.
std::string ReadText(THandshakeMessage& Message, int32_t Count) {
  TBytes bytes;
  Message.ReadBytes(bytes, Count);
  // Text is held in UTF-8, so the bytes are the text.
  return std::string(bytes.begin(), bytes.end());
}

// Confines the message's reads to the next Count bytes for its lifetime.
class TReadLimit {
 public:
  // Count must already be known to fit in the outer message, as ReadExtensions checks before it
  // makes one. The old end is saved before it is replaced, and Remaining() then counts down to the
  // end of this one extension.
  TReadLimit(THandshakeMessage& Message, int32_t Count) : Message(Message), OuterEnd(Message.GetBodyEnd()) {
    Message.SetBodyEnd(Message.GetPosition() + Count);
  }
  // Runs during unwinding too, so a body reader that throws still leaves the message with its
  // outer end.
  ~TReadLimit() { Message.SetBodyEnd(OuterEnd); }
  // A copy would put the outer end back a second time, possibly after another limit had been set.
  TReadLimit(const TReadLimit&) = delete;
  TReadLimit& operator=(const TReadLimit&) = delete;

 private:
  THandshakeMessage& Message;
  // The end in force before the limit; the destructor puts it back.
  const int32_t OuterEnd;
};

TBytes TextBytes(const std::string& Text) { return TBytes(Text.begin(), Text.end()); }

// A body made of one vector of entries: the vector's length must be
// exactly what the extension holds after it.
void CheckWholeList(THandshakeMessage& Message, uint32_t Length) {
  // Call this right after the length has been read, while nothing of the list is consumed. In a
  // 7-byte body with a 2-byte length, Remaining() is then 5, and a stated length of 4 or 6 raises.
  // Comparing in 64 bits keeps a large unsigned length from turning negative.
  if (static_cast<int64_t>(Length) != Message.Remaining()) RaiseWrongData();
}

// A one-byte count, then one byte per member; bytes above Last name no
// member and are passed over. An empty body gives the empty set.
template <class E>
TKqSmallSet<E> ReadByteSet(THandshakeMessage& Message, E Last) {
  TKqSmallSet<E> set;
  if (Message.Remaining() == 0) return set;
  const uint8_t count = Message.ReadInt8();
  CheckWholeList(Message, count);
  // A count of 255 is the largest, and i stops on reaching it, so the 8-bit counter does not wrap.
  for (uint8_t i = 0; i < count; ++i) {
    const uint8_t value = Message.ReadInt8();
    // With Last = 2, the body 03 00 01 07 gives the members 0 and 1; 07 is consumed but not
    // included. A repeated byte changes nothing, as the result is a set.
    if (value <= Last) set.Include(static_cast<E>(value));
  }
  return set;
}

}  // namespace

uint16_t TLSExtensionTypeCode(TTLSExtensionType Kind) noexcept {
  const size_t k = static_cast<size_t>(Kind);
  // An ordinal outside the enum is answered with the etUnknown placeholder, 0xFFFF, and does not
  // index past the table.
  return k < kTLSExtensionTypeCount ? kExtensionTypeCodes[k] : kExtensionTypeCodes[etUnknown];
}

uint16_t GreaseTypeValue(TKqGreaseType Type) noexcept {
  const unsigned t = static_cast<unsigned>(Type);
  // gtNone and ordinals past gtFAFA give 0, which is no GREASE value, so the subtraction below
  // cannot wrap.
  if (t == 0 || t >= kKqGreaseTypeCount) return 0;
  const unsigned nibble = t - 1;
  // Builds one byte and repeats it in both halves. For gt3A3A, ordinal 4, the nibble is 3, the
  // byte is 0x3A, and 0x3A * 0x0101 = 0x3A3A. The largest, 0xFA * 0x0101, still fits in 16 bits.
  return static_cast<uint16_t>(((nibble << 4) | 0x0A) * 0x0101);
}

bool IsGreaseValue(uint16_t Code) noexcept {
  // Both tests are needed: 0x1A2A passes the first, as both low nibbles are A, but its two bytes
  // differ.
  return (Code & 0x0F0F) == 0x0A0A && (Code >> 8) == (Code & 0xFF);
}

// ---------------------------------------------------------------------------
// TTLSHelloExtension

uint16_t TTLSHelloExtension::GetExtensionTypeCode() const { return TLSExtensionTypeCode(GetExtensionType()); }

// Create gives an object of the same dynamic class, which is what AssignTo demands before it
// copies the fields.
std::unique_ptr<TTLSHelloExtension> TTLSHelloExtension::Clone() const {
  std::unique_ptr<TTLSHelloExtension> copy = GetClass().Create();
  copy->Assign(this);
  return copy;
}

void TTLSHelloExtension::AssignTo(TPersistent& Dest) const {
  // The classes are compared for identity, not for descent. This exact match is what makes the
  // static_cast in each AssignFieldsTo override valid.
  if (&Dest.ClassInfo() != &ClassInfo()) {
    TPersistent::AssignTo(Dest);
    return;
  }
  auto& target = static_cast<TTLSHelloExtension&>(Dest);
  target.Entity = Entity;
  AssignFieldsTo(target);
}

// ---------------------------------------------------------------------------
// TTLSHelloExtensions

int TTLSHelloExtensions::Add(std::unique_ptr<TTLSHelloExtension>&& Extension) {
  // A null pointer is refused before anything is read through it.
  if (!Extension) throw EKqError(seInvalidInputArgs);
  const TTLSExtensionType kind = Extension->GetExtensionType();
  const uint16_t code = Extension->GetExtensionTypeCode();
  for (int i = 0; i < Count(); ++i) {
    const TTLSHelloExtension* item = Items(i);
    // Unknown extensions share one kind, so they are told apart by wire code; other kinds are
    // compared by kind. Two GREASE extensions with different values therefore still count as
    // duplicates.
    const bool duplicate =
        kind == etUnknown ? item->GetExtensionTypeCode() == code : item->GetExtensionType() == kind;
    if (!duplicate) continue;
    if (kind == etGrease) return -1;
    throw EKqError::CreateFmt(KqErrorMessage(seExtensionClassDuplicated), {Extension->ClassName()},
                              seExtensionClassDuplicated);
  }
  // The list takes the raw pointer first and the unique_ptr lets go afterwards. If the list
  // insertion throws, the caller's pointer still owns the extension.
  const int index = List.Add(Extension.get());
  Extension.release();
  return index;
}

void TTLSHelloExtensions::Assign(const TTLSHelloExtensions& Source) {
  // Without this test, assigning a list to itself would clear it before anything was copied.
  if (&Source == this) return;
  Clear();
  for (int i = 0; i < Source.Count(); ++i) {
    std::unique_ptr<TTLSHelloExtension> copy = Source.Items(i)->Clone();
    if (Add(std::move(copy)) < 0) continue;  // a source never holds two GREASE extensions
  }
}

// Searches from index From upwards and accepts derived classes as well. WriteExtensions passes 1
// to ask whether an entry sits anywhere but in front.
int TTLSHelloExtensions::IndexOfClass(const TTLSHelloExtensionClass& Class, int From) const {
  for (int i = From; i < Count(); ++i)
    if (Items(i)->InheritsFrom(Class.ClassInfo())) return i;
  return -1;
}

TTLSHelloExtension* TTLSHelloExtensions::Find(const TTLSHelloExtensionClass& Class) const {
  const int i = IndexOfClass(Class, 0);
  return i < 0 ? nullptr : Items(i);
}

TTLSHelloExtension* TTLSHelloExtensions::FindOrAdd(const TTLSHelloExtensionClass& Class) {
  if (TTLSHelloExtension* found = Find(Class)) return found;
  std::unique_ptr<TTLSHelloExtension> created = Class.Create();
  // The plain pointer is taken before the move, because a successful Add leaves created empty.
  TTLSHelloExtension* result = created.get();
  Add(std::move(created));
  return result;
}

void TTLSHelloExtensions::Remove(const TTLSHelloExtensionClass& Class) {
  const int i = IndexOfClass(Class, 0);
  if (i >= 0) List.Delete(i);
}

void TTLSHelloExtensions::WriteExtension(THandshakeMessage& Message, TTLSHelloExtension& Extension) {
  Message.WriteInt16(Extension.GetExtensionTypeCode());
  // Remembers where the length field stands, since the size of the body is known only after
  // WriteBody has run.
  const int32_t lengthAt = Message.GetBodyEnd();
  Message.Reserve(2);
  Extension.WriteBody(Message);
  // The 2 bytes of the length field are not part of the length. If the field is at offset 100 and
  // the body ends at 107, 5 is written.
  Message.SetInt16At(static_cast<uint32_t>(Message.GetBodyEnd() - lengthAt - 2), lengthAt);
}

void TTLSHelloExtensions::WriteExtensions(TTLSHelloExtensions& List, THandshakeMessage& Message,
                                          TKqSSLConnectionEnd Entity, TKqSSLProtocol Protocol) {
  if (List.Count() == 0) return;
  const int32_t blockAt = Message.GetBodyEnd();
  Message.Reserve(2);
  // Padding left from an earlier write was sized for that message, so it goes before the new size
  // is worked out. This also keeps the Add further down from meeting a duplicate.
  List.Remove<TTLSClientHelloPaddingExtension>();

  // The search starts at 1, so the result is -1 both when there is no GREASE extension and when it
  // is already first.
  const int grease = List.IndexOfClass(TTLSGreaseExtension::Class(), 1);
  if (grease > 0) List.List.Exchange(0, grease);
  // The swap puts pre_shared_key last, as TLS 1.3 requires, and moves the former last entry into
  // its place. The loop stops one short of the end because an entry already there needs no move.
  for (int i = 0; i + 1 < List.Count(); ++i) {
    if (List.Items(i)->GetExtensionType() == etPreSharedKey) {
      List.List.Exchange(i, List.Count() - 1);
      break;
    }
  }

  // TLS 1.3 splits the server's extensions over two messages: the four hello kinds go in
  // ServerHello, the others in EncryptedExtensions. Both passes can use the same list, as each
  // skips what belongs to the other. For other messages and protocols both flags are false and
  // nothing is filtered.
  const bool tls13 = Protocol == spTls13;
  const bool serverHello = tls13 && Message.GetMessageType() == htServerHello;
  const bool encryptedExtensions = tls13 && Message.GetMessageType() == htEncryptedExtensions;
  bool pskWritten = false;
  for (int i = 0; i < List.Count(); ++i) {
    TTLSHelloExtension& ext = *List.Items(i);
    // Must be set before IsWritten and WriteBody, as both may depend on which end is writing.
    ext.Entity = Entity;
    const TTLSExtensionType kind = ext.GetExtensionType();
    const bool helloKind =
        kind == etSupportedVersions || kind == etPreSharedKey || kind == etCookie || kind == etKeyShare;
    if ((serverHello && !helloKind) || (encryptedExtensions && helloKind)) continue;
    if (!ext.IsWritten()) continue;
    // Set only when the extension really goes out, since it decides whether padding may follow.
    if (kind == etPreSharedKey) pskWritten = true;
    WriteExtension(Message, ext);
  }

  if (Entity == ceClient) {
    // The handshake message with its header, plus a padding header.
    const int32_t b = Message.BodyLength() + 8;
    // With a BodyLength of 200, b is 208 and the padding 304, so 4 + 200 + 4 + 304 = 512. When
    // pre_shared_key was written nothing is added, because it has to remain the last extension.
    if (b < 512 && !pskWritten) {
      auto padding = std::make_unique<TTLSClientHelloPaddingExtension>();
      padding->PaddingLength = static_cast<uint32_t>(512 - b);
      padding->Entity = Entity;
      // The reference is taken before the move; the object stays alive in List while it is
      // written.
      TTLSHelloExtension& ref = *padding;
      List.Add(std::move(padding));
      WriteExtension(Message, ref);
    }
  }
  // Comes after the padding so that the block length covers it too.
  Message.SetInt16At(static_cast<uint32_t>(Message.GetBodyEnd() - blockAt - 2), blockAt);
}

void TTLSHelloExtensions::ReadExtensions(TTLSHelloExtensions& List, THandshakeMessage& Message,
                                         TKqSSLConnectionEnd Entity) {
  // A hello may end without an extensions block; List is then left as it was.
  if (Message.Remaining() == 0) return;
  int32_t left = Message.ReadInt16();
  if (left > Message.Remaining()) throw EKqError(seInvalidMessage);
  // left counts the bytes of the block not yet claimed by an extension. Each needs 4 bytes for
  // type and length, so 1 to 3 bytes at the end of the block raise.
  while (left >= 1) {
    if (left < 4) throw EKqError(seInvalidMessage);
    const uint16_t code = Message.ReadInt16();
    const int32_t length = Message.ReadInt16();
    // Checked before the limit is set, so an extension cannot reach past its block. With 9 bytes
    // left, a length of 5 just fits and leaves 0; a length of 6 raises.
    if (length + 4 > left) throw EKqError(seInvalidMessage);
    left -= length + 4;

    int kind = 0;
    std::unique_ptr<TTLSHelloExtension> ext = ClassByCode(code, kind).Create();
    // Here Entity is the end that is reading. It must be set before ReadBody, because some bodies
    // have one format or rule for a client and another for a server.
    ext->Entity = Entity;
    // The object keeps the code it was read with.
    if (kind == etUnknown) static_cast<TTLSUnknownExtension&>(*ext).ExtensionTypeCode = code;
    // Replaces the random value drawn by the constructor.
    if (kind == etGrease) static_cast<TTLSGreaseExtension&>(*ext).Value = code;

    {
      // The inner block ends the limit before the next header is read; otherwise that read would
      // still be confined to this extension's bytes.
      TReadLimit limit(Message, length);
      ext->ReadBody(Message);
      if (Message.Remaining() != 0) throw EKqError(seWrongExtensionData);
    }
    // A second GREASE extension is dropped (freed with ext).
    List.Add(std::move(ext));
  }
}

// The placeholders take part in the scan and still give the right kind: 0xFFFF finds etUnknown and
// 0x7A7A finds etGrease. The other GREASE values miss the table and are caught by the test after
// it.
const TTLSHelloExtensionClass& TTLSHelloExtensions::ClassByCode(uint16_t Code, int& KindOrdinal) {
  for (size_t k = 0; k < kTLSExtensionTypeCount; ++k) {
    if (kExtensionTypeCodes[k] != Code) continue;
    if (kKindClasses[k] == nullptr) break;
    KindOrdinal = static_cast<int>(k);
    // The table holds getters, not objects, because each Class() builds its static object on the
    // first call.
    return kKindClasses[k]();
  }
  if (IsGreaseValue(Code)) {
    KindOrdinal = etGrease;
    return TTLSGreaseExtension::Class();
  }
  KindOrdinal = etUnknown;
  return TTLSUnknownExtension::Class();
}

// ---------------------------------------------------------------------------
// Fixed-format bodies

void TTLSUnknownExtension::WriteBody(THandshakeMessage& Message) { Message.WriteBytes(Data); }

void TTLSUnknownExtension::ReadBody(THandshakeMessage& Message) { Message.ReadBytes(Data, Message.Remaining()); }

void TTLSUnknownExtension::AssignFieldsTo(TTLSHelloExtension& Dest) const {
  auto& d = static_cast<TTLSUnknownExtension&>(Dest);
  d.ExtensionTypeCode = ExtensionTypeCode;
  d.Data = Data;
}

bool TTLSServerNameExtension::IsWritten() const {
  // A server's extension goes out even without names, since its empty body is the acknowledgement.
  if (Entity != ceClient) return true;
  for (int i = 0; i < ServerNames.Count(); ++i)
    if (!ServerNames.Strings(i).empty() && !IsIpLiteral(ServerNames.Strings(i))) return true;
  return false;
}

void TTLSServerNameExtension::WriteBody(THandshakeMessage& Message) {
  if (Entity != ceClient) return;
  const int32_t listAt = Message.GetBodyEnd();
  Message.Reserve(2);
  for (int i = 0; i < ServerNames.Count(); ++i) {
    const std::string& name = ServerNames.Strings(i);
    // Must skip the same names as IsWritten, which keeps a client from sending a list with no
    // entries.
    if (name.empty() || IsIpLiteral(name)) continue;
    Message.WriteInt8(0);  // host_name
    Message.WriteBuf16(TextBytes(name));
  }
  Message.SetInt16At(static_cast<uint32_t>(Message.GetBodyEnd() - listAt - 2), listAt);
}

void TTLSServerNameExtension::ReadBody(THandshakeMessage& Message) {
  ServerNames.Clear();
  // An empty body is what a server sends to acknowledge the name, so it is accepted and leaves the
  // list empty.
  if (Message.Remaining() == 0) return;
  const uint16_t listLength = Message.ReadInt16();
  CheckWholeList(Message, listLength);
  while (Message.Remaining() > 0) {
    // Entries of a type other than 0 (host_name) raise; they are not skipped.
    if (Message.ReadInt8() != 0) RaiseWrongData();
    const uint16_t length = Message.ReadInt16();
    ServerNames.Add(ReadText(Message, length));
  }
}

void TTLSServerNameExtension::AssignFieldsTo(TTLSHelloExtension& Dest) const {
  static_cast<TTLSServerNameExtension&>(Dest).ServerNames.Assign(&ServerNames);
}

void TTLSMaxFragmentLengthExtension::WriteBody(THandshakeMessage& Message) {
  if (MaxFragmentLength > mfl_2_12) throw EKqError(seInvalidInputArgs);
  // The enum starts at 0 and the wire codes at 1, so mfl_2_10 (1) is sent as 2; ReadBody subtracts
  // the 1 again.
  Message.WriteInt8(static_cast<uint8_t>(MaxFragmentLength + 1));
}

void TTLSMaxFragmentLengthExtension::ReadBody(THandshakeMessage& Message) {
  const uint8_t code = Message.ReadInt8();
  if (code < 1 || code > 4) RaiseWrongData();
  MaxFragmentLength = static_cast<TKqMaxFragmentLengthType>(code - 1);
}

int32_t TTLSMaxFragmentLengthExtension::GetFragmentLength() const noexcept {
  // mfl_2_9 gives 512 << 0 = 512 and mfl_2_12 gives 512 << 3 = 4096.
  return MaxFragmentLength <= mfl_2_12 ? 512 << MaxFragmentLength : 16384;
}

void TTLSMaxFragmentLengthExtension::AssignFieldsTo(TTLSHelloExtension& Dest) const {
  static_cast<TTLSMaxFragmentLengthExtension&>(Dest).MaxFragmentLength = MaxFragmentLength;
}

void TTLSRecordSizeLimitExtension::SetRecordSizeLimit(uint32_t Value) {
  // The range is checked on the 32-bit value, before narrowing to 16 bits could turn a large
  // number into an acceptable one. When it raises, the old limit stays.
  if (Value < kMinLimit || Value > kMaxLimit) RaiseWrongData();
  RecordSizeLimit = static_cast<uint16_t>(Value);
}

void TTLSRecordSizeLimitExtension::WriteBody(THandshakeMessage& Message) { Message.WriteInt16(RecordSizeLimit); }

void TTLSRecordSizeLimitExtension::ReadBody(THandshakeMessage& Message) {
  uint32_t value = Message.ReadInt16();
  // The cap has to come before SetRecordSizeLimit, which would raise. A server reading 65535
  // stores 16385, while a client reading it gets the error; a value below 64 raises at either end.
  if (Entity == ceServer && value > kMaxLimit) value = kMaxLimit;
  SetRecordSizeLimit(value);
}

void TTLSRecordSizeLimitExtension::AssignFieldsTo(TTLSHelloExtension& Dest) const {
  static_cast<TTLSRecordSizeLimitExtension&>(Dest).RecordSizeLimit = RecordSizeLimit;
}

void TTLSExtendedMasterSecretExtension::ReadBody(THandshakeMessage& Message) {
  // The extension is a bare flag: its presence is the whole message, so a byte of content is an
  // error.
  if (Message.Remaining() != 0) RaiseWrongData();
}

void TTLSSessionTicketExtension::WriteBody(THandshakeMessage& Message) { Message.WriteBytes(Ticket); }

void TTLSSessionTicketExtension::ReadBody(THandshakeMessage& Message) {
  // The ticket has no length field of its own; its size is that of the extension.
  Message.ReadBytes(Ticket, Message.Remaining());
}

void TTLSSessionTicketExtension::AssignFieldsTo(TTLSHelloExtension& Dest) const {
  static_cast<TTLSSessionTicketExtension&>(Dest).Ticket = Ticket;
}

void TTLSCertificateStatusRequestExtension::WriteBody(THandshakeMessage& Message) {
  Message.WriteInt8(1);  // ocsp
  // The two zero lengths stand for an empty responder list and empty request extensions, which
  // makes the body 5 bytes.
  Message.WriteInt16(0);
  Message.WriteInt16(0);
}

void TTLSCertificateStatusRequestExtension::ReadBody(THandshakeMessage& Message) {
  // A server answers with an empty body; a client's request carries the
  // status type, the responder list and the request extensions.
  if (Message.Remaining() == 0) return;
  // The fields are stepped over and not kept. If the lengths do not add up to the body, the bytes
  // left over make ReadExtensions raise.
  Message.ReadInt8();
  Message.Skip(Message.ReadInt16());
  Message.Skip(Message.ReadInt16());
}

void TTLSSignedCertificateTimestampExtension::ReadBody(THandshakeMessage& Message) {
  // The content is not kept, but it must be consumed or ReadExtensions would take the leftover
  // bytes for an error.
  Message.Skip(Message.Remaining());
}

void TTLSApplicationLayerProtocolNegotiationExtension::WriteBody(THandshakeMessage& Message) {
  const int32_t listAt = Message.GetBodyEnd();
  Message.Reserve(2);
  // Each name has a 1-byte length. "h2" and "http/1.1" take 3 + 9 = 12 bytes, so the list length
  // patched in below is 12.
  for (int i = 0; i < Protocols.Count(); ++i) Message.WriteBuf8(TextBytes(Protocols.Strings(i)));
  Message.SetInt16At(static_cast<uint32_t>(Message.GetBodyEnd() - listAt - 2), listAt);
}

void TTLSApplicationLayerProtocolNegotiationExtension::ReadBody(THandshakeMessage& Message) {
  // Clearing first means that reading into a used object does not add to the earlier names.
  Protocols.Clear();
  if (Message.Remaining() == 0) return;
  const uint16_t listLength = Message.ReadInt16();
  CheckWholeList(Message, listLength);
  while (Message.Remaining() > 0) {
    const uint8_t length = Message.ReadInt8();
    Protocols.Add(ReadText(Message, length));
  }
}

void TTLSApplicationLayerProtocolNegotiationExtension::AssignFieldsTo(TTLSHelloExtension& Dest) const {
  static_cast<TTLSApplicationLayerProtocolNegotiationExtension&>(Dest).Protocols.Assign(&Protocols);
}

void TTLSChannelIdExtension::ReadBody(THandshakeMessage& Message) { Message.Skip(Message.Remaining()); }

void TTLSEllipticCurvePointFormatsExtension::WriteBody(THandshakeMessage& Message) {
  // Writing can change the object: an empty set becomes uncompressed, in line with the one format
  // sent. The bytes below do not depend on the set.
  if (PointFormats.Empty()) PointFormats = TKqECPointFormats{ecpfUncompressed};
  Message.WriteInt8(1);
  Message.WriteInt8(0);
}

void TTLSEllipticCurvePointFormatsExtension::ReadBody(THandshakeMessage& Message) {
  PointFormats = ReadByteSet(Message, ecpfAnsiX962CompressedChar2);
}

void TTLSEllipticCurvePointFormatsExtension::AssignFieldsTo(TTLSHelloExtension& Dest) const {
  static_cast<TTLSEllipticCurvePointFormatsExtension&>(Dest).PointFormats = PointFormats;
}

void TTLSClientHelloPaddingExtension::WriteBody(THandshakeMessage& Message) {
  // The extension's length field has 16 bits, so a larger padding is refused before any space is
  // reserved.
  if (PaddingLength > 0xFFFF) throw EKqError(seInvalidInputArgs);
  Message.Reserve(static_cast<int32_t>(PaddingLength));
}

void TTLSClientHelloPaddingExtension::ReadBody(THandshakeMessage& Message) {
  // The length has to be taken before Skip, which brings Remaining() down to 0. The padding bytes
  // themselves are not examined.
  PaddingLength = static_cast<uint32_t>(Message.Remaining());
  Message.Skip(Message.Remaining());
}

void TTLSClientHelloPaddingExtension::AssignFieldsTo(TTLSHelloExtension& Dest) const {
  static_cast<TTLSClientHelloPaddingExtension&>(Dest).PaddingLength = PaddingLength;
}

TTLSGreaseExtension::TTLSGreaseExtension() {
  uint8_t draw = 0;
  SystemRandomBytes(&draw, 1);
  // The low four bits plus 1 give 1 to 16, which leaves out gtNone. As 256 is a multiple of 16,
  // each value is equally likely. A draw of 0x2C gives 12 + 1 = 13, gtCACA, so Value is 0xCACA.
  Value = GreaseTypeValue(static_cast<TKqGreaseType>(1 + (draw & 0x0F)));
}

void TTLSGreaseExtension::ReadBody(THandshakeMessage& Message) {
  // RFC 8701 lets a client put anything in it; a server must not send one
  // with content.
  if (Entity == ceClient && Message.Remaining() >= 2) RaiseWrongData();
  Message.Skip(Message.Remaining());
}

void TTLSGreaseExtension::AssignFieldsTo(TTLSHelloExtension& Dest) const {
  // A clone is created with a random value of its own; this makes it carry the value of its
  // source.
  static_cast<TTLSGreaseExtension&>(Dest).Value = Value;
}

void TTLSEarlyDataExtension::WriteBody(THandshakeMessage& Message) {
  // Zero is sent as an empty body, which ReadBody turns back into 0. TLS 1.3 carries the 4-byte
  // size in a session ticket message and leaves the body empty in the hellos.
  if (MaxEarlyDataSize != 0) Message.WriteInt32(MaxEarlyDataSize);
}

void TTLSEarlyDataExtension::ReadBody(THandshakeMessage& Message) {
  if (Message.Remaining() == 0) {
    MaxEarlyDataSize = 0;
  } else if (Message.Remaining() == 4) {
    MaxEarlyDataSize = Message.ReadInt32();
  } else {
    RaiseWrongData();
  }
}

void TTLSEarlyDataExtension::AssignFieldsTo(TTLSHelloExtension& Dest) const {
  static_cast<TTLSEarlyDataExtension&>(Dest).MaxEarlyDataSize = MaxEarlyDataSize;
}

void TTLSSupportedVersionsExtension::WriteBody(THandshakeMessage& Message) {
  // A server names the one version it chose, as two bare bytes without a list length; a client
  // sends a list.
  if (Entity == ceServer) {
    Message.WriteInt8(3);
    Message.WriteInt8(4);
    return;
  }
  const int32_t listAt = Message.GetBodyEnd();
  Message.Reserve(1);
  if (Versions.Contains(spTls13)) {
    // The newest version goes first, as the list is in order of preference. With TLS 1.3 and TLS
    // 1.2 held, the body is 06 03 04 7F 1C 03 03.
    Message.WriteInt16(0x0304);
    Message.WriteInt16(0x7F1C);
  }
  if (Versions.Contains(spTls12)) Message.WriteInt16(0x0303);
  if (Versions.Contains(spTls11)) Message.WriteInt16(0x0302);
  if (Versions.Contains(spTls1)) Message.WriteInt16(0x0301);
  Message.SetInt8At(static_cast<uint32_t>(Message.GetBodyEnd() - listAt - 1), listAt);
}

void TTLSSupportedVersionsExtension::ReadBody(THandshakeMessage& Message) {
  // Both results are reset first, so a reused object keeps nothing from an earlier read. A client
  // then fills SelectedVersion and a server fills Versions; the other one stays at its reset
  // value.
  Versions = TKqSSLProtocols{};
  SelectedVersion = spSsl3;
  if (Entity == ceClient) {
    const uint16_t version = Message.ReadInt16();
    if (version != 0x0304 && version != 0x7F1C) RaiseWrongData();
    SelectedVersion = spTls13;
    return;
  }
  const uint8_t listLength = Message.ReadInt8();
  CheckWholeList(Message, listLength);
  // An odd length leaves one byte unread: 5 gives two versions and 1 byte over, for which
  // ReadExtensions raises.
  for (int i = 0; i < listLength / 2; ++i) {
    const uint8_t major = Message.ReadInt8();
    const uint8_t minor = Message.ReadInt8();
    // Passes over GREASE values and the draft code 7F 1C, so a server counts TLS 1.3 as offered
    // only when 03 04 is in the list.
    if (major != 3) continue;
    switch (minor) {
      case 4: Versions.Include(spTls13); break;
      case 3: Versions.Include(spTls12); break;
      case 2: Versions.Include(spTls11); break;
      case 1: Versions.Include(spTls1); break;
      default: break;
    }
  }
}

void TTLSSupportedVersionsExtension::AssignFieldsTo(TTLSHelloExtension& Dest) const {
  auto& d = static_cast<TTLSSupportedVersionsExtension&>(Dest);
  d.Versions = Versions;
  d.SelectedVersion = SelectedVersion;
}

void TTLSPskKeyExchangeModesExtension::WriteBody(THandshakeMessage& Message) {
  if (Modes.Contains(kemPskOnly) && Modes.Contains(kemPskWithECDHE)) {
    Message.WriteInt8(2);
    Message.WriteInt8(0);
    Message.WriteInt8(1);
  } else {
    Message.WriteInt8(1);
    // The single byte is the mode's ordinal, 1 for kemPskWithECDHE. With neither mode held, 0 is
    // sent, the same as for kemPskOnly.
    Message.WriteInt8(Modes.Contains(kemPskWithECDHE) ? 1 : 0);
  }
}

void TTLSPskKeyExchangeModesExtension::ReadBody(THandshakeMessage& Message) {
  Modes = ReadByteSet(Message, kemPskWithECDHE);
}

void TTLSPskKeyExchangeModesExtension::AssignFieldsTo(TTLSHelloExtension& Dest) const {
  static_cast<TTLSPskKeyExchangeModesExtension&>(Dest).Modes = Modes;
}

void TTLSCookieExtension::WriteBody(THandshakeMessage& Message) { Message.WriteBuf16(Cookie); }

// The cookie has its own 2-byte length inside the body. One shorter than the body leaves bytes
// over, and ReadExtensions raises for them.
void TTLSCookieExtension::ReadBody(THandshakeMessage& Message) { Message.ReadBytes(Cookie, Message.ReadInt16()); }

void TTLSCookieExtension::AssignFieldsTo(TTLSHelloExtension& Dest) const {
  static_cast<TTLSCookieExtension&>(Dest).Cookie = Cookie;
}

void TTLSPostHandshakeAuthExtension::ReadBody(THandshakeMessage& Message) {
  // Another bare flag: the client offers the feature by sending the extension, and content raises.
  if (Message.Remaining() != 0) RaiseWrongData();
}

}  // namespace tavrin
