// renegotiation_info, the signature scheme lists, supported_groups and
// pre_shared_key: their bodies, copies and checks. Every body reader
// consumes exactly the vector its length announces, so what the extension
// list checks after it (no byte left) holds.
#include "tls/tls_negotiated_extensions.h"

#include <algorithm>

#include "base/kq_errors.h"
#include "crypto/cipher_factory.h"
#include "crypto/cipher_suites.h"
#include "crypto/kq_utils.h"

namespace tavrin {

namespace {

// Indexed by TKqSSLSignatureScheme.
constexpr std::array<TKqSignatureSchemeAlgorithms, kKqSSLSignatureSchemeCount> kSchemeAlgorithms{{
    {haSHA2_256, aaRSA},  // rsa_pkcs1_sha256
    {haSHA2_384, aaRSA},  // rsa_pkcs1_sha384
    {haSHA2_512, aaRSA},  // rsa_pkcs1_sha512
    {haSHA2_256, aaEC},   // ecdsa_secp256r1_sha256
    {haSHA2_384, aaEC},   // ecdsa_secp384r1_sha384
    {haSHA2_512, aaEC},   // ecdsa_secp521r1_sha512
    {haSHA2_256, aaRSA},  // rsa_pss_rsae_sha256
    {haSHA2_384, aaRSA},  // rsa_pss_rsae_sha384
    {haSHA2_512, aaRSA},  // rsa_pss_rsae_sha512
    {haSHA2_256, aaRSA},  // rsa_pss_pss_sha256
    {haSHA2_384, aaRSA},  // rsa_pss_pss_sha384
    {haSHA2_512, aaRSA},  // rsa_pss_pss_sha512
    {haNone, aaEC},       // ed25519
    {haSHA1, aaRSA},      // rsa_pkcs1_sha1
    {haSHA1, aaEC},       // ecdsa_sha1
}};

[[noreturn]] void RaiseWrongData() { throw EKqError(seWrongExtensionData); }

// The 2-byte length of a list that fills the rest of the body. A length
// past the body is a read past its end; one short of it leaves bytes no
// entry owns.
int32_t ReadWholeListLength(THandshakeMessage& Message) {
  const int32_t length = Message.ReadInt16();
  // Only a length equal to the bytes left passes. With 10 bytes left, an announced 12 raises
  // seInvalidMessage, 8 raises seWrongExtensionData, and 10 is returned.
  if (length > Message.Remaining()) throw EKqError(seInvalidMessage);
  if (length < Message.Remaining()) RaiseWrongData();
  return length;
}

// A list of 2-byte codes, as signature_algorithms and supported_groups carry
// them. An empty body is an empty list.
template <class F>
void ReadCodeList(THandshakeMessage& Message, F&& Take) {
  if (Message.Remaining() == 0) return;
  const int32_t length = ReadWholeListLength(Message);
  // An odd length would end in half a code. It is tested before the first Take, so a rejected list
  // hands nothing to the caller; a length of 6 gives three calls.
  if (length % 2 != 0) RaiseWrongData();
  for (int32_t i = 0; i < length / 2; ++i) Take(Message.ReadInt16());
}

TBytes CopyRange(const TBytes& Buffer, int32_t Offset, int32_t Count) {
  // The order of the tests matters: the subtraction runs only once Offset is known to be within
  // the buffer, so it cannot wrap, and Offset + Count is never formed where it could overflow. For
  // 12 bytes and Offset 4, a Count of 8 passes and 9 raises. An Offset equal to the size with
  // Count 0 gives an empty array.
  if (Offset < 0 || Count < 0 || static_cast<size_t>(Offset) > Buffer.size() ||
      static_cast<size_t>(Count) > Buffer.size() - static_cast<size_t>(Offset))
    throw EKqError(seInvalidInputArgs);
  return TBytes(Buffer.begin() + Offset, Buffer.begin() + Offset + Count);
}

// Received verify data must equal the local ones; the bytes are compared in
// constant time (they are the peer's Finished MAC).
bool SameVerifyData(const TBytes& Local, const TBytes& Received) {
  // SecureCompare takes one count for both buffers, so the sizes must be found equal before it
  // runs; otherwise it could read past the shorter one.
  return Local.size() == Received.size() && SecureCompare(Local.data(), Received.data(), Local.size()) == 0;
}

}  // namespace

const TKqSignatureSchemeAlgorithms& SignatureSchemeAlgorithms(TKqSSLSignatureScheme Scheme) {
  const size_t i = static_cast<size_t>(Scheme);
  // The cast to size_t turns a negative value into a huge one, so this single test covers both
  // ends of the range. The reference returned points into a constant table and stays valid after
  // the call.
  if (i >= kSchemeAlgorithms.size()) throw EKqError(seInvalidInputArgs);
  return kSchemeAlgorithms[i];
}

bool NamedGroupFromCode(uint16_t Code, TKqKExNamedGroupType& Group) noexcept {
  // The position of the code in KqNamedGroupCodes is the ordinal of the group, so that table must
  // keep the order of TKqKExNamedGroupType. When the code is not found, Group is left untouched
  // and the caller must not read it.
  const auto at = std::find(KqNamedGroupCodes.begin(), KqNamedGroupCodes.end(), Code);
  if (at == KqNamedGroupCodes.end()) return false;
  Group = static_cast<TKqKExNamedGroupType>(at - KqNamedGroupCodes.begin());
  return true;
}

// ---------------------------------------------------------------------------
// renegotiation_info

void TTLSRenegotiationIndicationExtension::SetClientVerifyData(const TBytes& Buffer, int32_t Offset,
                                                              int32_t Count) {
  // CopyRange throws before anything is assigned, so a bad range leaves both the local and the
  // received data as they were.
  ClientVerifyData = CopyRange(Buffer, Offset, Count);
  ReceivedClientVerifyData.clear();
}

void TTLSRenegotiationIndicationExtension::SetServerVerifyData(const TBytes& Buffer, int32_t Offset,
                                                              int32_t Count) {
  ServerVerifyData = CopyRange(Buffer, Offset, Count);
  ReceivedServerVerifyData.clear();
}

// Renegotiating and SecureRenegotiation keep their values here, so a later CheckReceived still
// takes the branch they select.
void TTLSRenegotiationIndicationExtension::ClearVerifyData() noexcept {
  ClientVerifyData.clear();
  ServerVerifyData.clear();
  ReceivedClientVerifyData.clear();
  ReceivedServerVerifyData.clear();
}

void TTLSRenegotiationIndicationExtension::CheckReceived(const TTLSRenegotiationIndicationExtension& Received) {
  // The received data are stored before any check, so they remain in this object even when a check
  // below throws.
  ReceivedClientVerifyData = Received.ReceivedClientVerifyData;
  ReceivedServerVerifyData = Received.ReceivedServerVerifyData;
  if (!Renegotiating) {
    if (!ReceivedClientVerifyData.empty() || !ReceivedServerVerifyData.empty()) throw EKqError(seInvalidMessage);
    // A renegotiation depends on this flag: the branch below refuses to go on unless an earlier
    // CheckReceived set it or AssignFieldsTo copied it in.
    SecureRenegotiation = true;
    return;
  }
  if (!SecureRenegotiation) throw EKqError(seRenegotiationDenied);
  // Without this test, an empty received part would match local verify data that were never set,
  // since two arrays of size 0 count as equal in size.
  if (ReceivedClientVerifyData.empty()) throw EKqError(seInvalidMessage);
  if (!SameVerifyData(ClientVerifyData, ReceivedClientVerifyData)) throw EKqError(seInvalidRenegotiationInfo);
  // A server reads the client's verify data only.
  if (Received.Entity == ceServer) return;
  // Only data read in the client role get this far. A server's ReadBody leaves the server part
  // empty, so comparing it there would fail against any local value.
  if (!SameVerifyData(ServerVerifyData, ReceivedServerVerifyData)) throw EKqError(seInvalidRenegotiationInfo);
}

void TTLSRenegotiationIndicationExtension::WriteBody(THandshakeMessage& Message) {
  if (!Renegotiating) {
    Message.WriteInt8(0);
    return;
  }
  if (Entity == ceClient) {
    Message.WriteBuf8(ClientVerifyData);
    return;
  }
  // The length covers both verify data as they are, so unequal sizes can
  // never announce a length the bytes do not have.
  const size_t length = ClientVerifyData.size() + ServerVerifyData.size();
  // The length is a single byte, so a sum of 256 would be cut to 0 by the cast. The test precedes
  // the first write, so nothing is written when it raises. Two parts of 12 bytes announce 24.
  if (length > 0xFF) throw EKqError(seInvalidInputArgs);
  Message.WriteInt8(static_cast<uint8_t>(length));
  Message.WriteBytes(ClientVerifyData);
  Message.WriteBytes(ServerVerifyData);
}

void TTLSRenegotiationIndicationExtension::ReadBody(THandshakeMessage& Message) {
  // Both parts are emptied first because the server branch fills only the client's; an older
  // server part would otherwise survive the read.
  ReceivedClientVerifyData.clear();
  ReceivedServerVerifyData.clear();
  const uint8_t length = Message.ReadInt8();
  if (Entity == ceServer) {
    Message.ReadBytes(ReceivedClientVerifyData, length);
    return;
  }
  // A length of 24 gives 12 bytes to each side, the client's first, matching the order in
  // WriteBody. A length of 0 leaves both empty, which is what CheckReceived accepts in a first
  // handshake.
  if (length % 2 != 0) throw EKqError(seInvalidRenegotiationInfo);
  Message.ReadBytes(ReceivedClientVerifyData, length / 2);
  Message.ReadBytes(ReceivedServerVerifyData, length / 2);
}

void TTLSRenegotiationIndicationExtension::AssignFieldsTo(TTLSHelloExtension& Dest) const {
  // The cast is unchecked, so Dest must already be an object of this class.
  auto& d = static_cast<TTLSRenegotiationIndicationExtension&>(Dest);
  d.Renegotiating = Renegotiating;
  d.ClientVerifyData = ClientVerifyData;
  d.ServerVerifyData = ServerVerifyData;
  d.ReceivedClientVerifyData = ReceivedClientVerifyData;
  d.ReceivedServerVerifyData = ReceivedServerVerifyData;
  d.SecureRenegotiation = SecureRenegotiation;
}

// ---------------------------------------------------------------------------
// signature_algorithms

void TTLSSignatureAlgorithmsExtension::FillDefault() {
  // The list must be emptied first, since AddScheme raises on a scheme that is already listed.
  Clear();
  for (size_t i = 0; i < kKqSSLSignatureSchemeCount; ++i) {
    const auto scheme = static_cast<TKqSSLSignatureScheme>(i);
    // Ed25519 is held back here and added after the loop, so its last place does not depend on
    // where the enumeration puts it.
    if (scheme == ssEd25519 || kSchemeAlgorithms[i].Hash == haSHA1) continue;
    AddScheme(scheme);
  }
  AddScheme(ssEd25519);
}

std::unique_ptr<TTLSSignatureAlgorithmsExtension> TTLSSignatureAlgorithmsExtension::CreateDefault() {
  auto ext = std::make_unique<TTLSSignatureAlgorithmsExtension>();
  ext->FillDefault();
  return ext;
}

std::unique_ptr<TTLSSignatureAlgorithmsCertExtension> TTLSSignatureAlgorithmsCertExtension::CreateDefault() {
  // FillDefault is inherited, so both default lists hold the same schemes in the same order; only
  // the class of the object differs.
  auto ext = std::make_unique<TTLSSignatureAlgorithmsCertExtension>();
  ext->FillDefault();
  return ext;
}

void TTLSSignatureAlgorithmsExtension::AddByHashAndSignature(TKqHashAlgorithm Hash,
                                                             TKqAsymmetricAlgorithm Signature) {
  // (haSHA2_384, aaEC) stops at index 4, ecdsa_secp384r1_sha384. The PSS rows repeat pairs of the
  // earlier PKCS#1 rows, so they are never chosen here and need AddScheme. Asking for the same
  // pair twice raises the duplicate error from AddScheme.
  for (size_t i = 0; i < kSchemeAlgorithms.size(); ++i) {
    if (kSchemeAlgorithms[i].Hash == Hash && kSchemeAlgorithms[i].Signature == Signature) {
      AddScheme(static_cast<TKqSSLSignatureScheme>(i));
      return;
    }
  }
  throw EKqError(seInvalidSignatureSchemeAlgorithm);
}

void TTLSSignatureAlgorithmsExtension::WriteBody(THandshakeMessage& Message) {
  // Each code takes two bytes, so 13 schemes announce 26. The list cannot outgrow the enumeration,
  // which keeps the cast from losing bits.
  Message.WriteInt16(static_cast<uint16_t>(Count() * 2));
  for (int i = 0; i < Count(); ++i) Message.WriteInt16(KqSignatureSchemeCodes[GetScheme(i)]);
}

void TTLSSignatureAlgorithmsExtension::ReadBody(THandshakeMessage& Message) {
  // Clearing comes before the length checks, so a rejected list leaves the object empty, not
  // holding its former schemes.
  Clear();
  ReadCodeList(Message, [this](uint16_t Code) {
    const TKqSSLSignatureScheme scheme = TCipherSuites::CodeToSignatureScheme(Code);
    // Append is used because Add would raise on a code the peer sent twice. Repeats are kept, and
    // known codes beyond the room of the list are dropped.
    if (scheme != kKqUnknownSignatureScheme) Schemes.Append(scheme);
  });
}

void TTLSSignatureAlgorithmsExtension::AssignFieldsTo(TTLSHelloExtension& Dest) const {
  static_cast<TTLSSignatureAlgorithmsExtension&>(Dest).Schemes = Schemes;
}

// ---------------------------------------------------------------------------
// supported_groups

void TTLSSupportedGroupsExtension::AddFiniteFieldGroup(TKqFiniteFieldGroupType Group) {
  // FiniteFieldNamedGroup adds the ordinal to kex_ffDHE2048 without a check, so the range has to
  // be tested first. Ordinal 0 gives kex_ffDHE2048 itself.
  if (static_cast<size_t>(Group) >= kKqFiniteFieldGroupCount) throw EKqError(seInvalidInputArgs);
  Groups.Add(FiniteFieldNamedGroup(Group));
}

void TTLSSupportedGroupsExtension::WriteBody(THandshakeMessage& Message) {
  const bool grease = Grease != gtNone;
  // Three groups announce 6 bytes, or 8 with a GREASE value, which Count() does not include.
  Message.WriteInt16(static_cast<uint16_t>(Count() * 2 + (grease ? 2 : 0)));
  if (grease) Message.WriteInt16(GreaseTypeValue(Grease));
  for (int i = 0; i < Count(); ++i) Message.WriteInt16(KqNamedGroupCodes[GetGroup(i)]);
}

void TTLSSupportedGroupsExtension::ReadBody(THandshakeMessage& Message) {
  Groups.Clear();
  ReadCodeList(Message, [this](uint16_t Code) {
    TKqKExNamedGroupType group;
    // The variable group has no initial value; it is read only when the lookup succeeded and set
    // it.
    if (NamedGroupFromCode(Code, group)) Groups.Append(group);
  });
}

void TTLSSupportedGroupsExtension::AssignFieldsTo(TTLSHelloExtension& Dest) const {
  auto& d = static_cast<TTLSSupportedGroupsExtension&>(Dest);
  d.Groups = Groups;
  d.Grease = Grease;
}

// ---------------------------------------------------------------------------
// pre_shared_key

void TTLSPreSharedKeyExtension::AddTicket(const TKqNewSessionTicket& Ticket) {
  std::unique_ptr<TKqNewSessionTicket> copy = Ticket.CreateSameClass();
  copy->Assign(&Ticket);
  // The list takes ownership of the copy; Ticket itself stays with the caller.
  Tickets.Add(std::move(copy));
}

void TTLSPreSharedKeyExtension::WriteBody(THandshakeMessage& Message) {
  if (Entity == ceServer) {
    Message.WriteInt16(SelectedIdentity);
    return;
  }
  // The clock is read once, so the ages of all tickets refer to the same moment.
  const uint32_t now = TlsUnixTime();
  const int32_t identitiesAt = Message.GetBodyEnd();
  // The list length is not known yet. Two bytes are held for it and filled in after the loop.
  Message.Reserve(2);
  for (int i = 0; i < TicketCount(); ++i) {
    const TKqNewSessionTicket& ticket = *GetTicket(i);
    // A ticket stamped after now (the clock was set back) is as young as
    // can be, not four billion seconds old.
    const uint32_t age = now >= ticket.ReceivedTime ? now - ticket.ReceivedTime : 0;
    // An age equal to Lifetime still passes. The exception leaves the body half written with its
    // list length not filled in, so the message cannot be used after it.
    if (ticket.Lifetime < age) throw EKqError(seSesionTicketTimeExpired);
    Message.WriteBuf16(ticket.Ticket);
    // The age goes out in milliseconds. With an age of 10 seconds and an AgeAdd of 4294967295, the
    // sum wraps to 9999.
    Message.WriteInt32(age * 1000u + ticket.AgeAdd);  // modulo 2^32 (RFC 8446 4.2.11.1)
  }
  // The 2 taken off is the length field itself. One 32-byte ticket gives 2 + 32 + 4 = 38.
  Message.SetInt16At(static_cast<uint32_t>(Message.GetBodyEnd() - identitiesAt - 2), identitiesAt);

  // One BinderHash serves every ticket, so it must be set before the body is written. With a
  // 32-byte digest, two tickets make a binder list of 2 * 33 = 66 bytes.
  const int32_t binderSize = CipherFactory::GetHashSize(BinderHash);
  const int32_t bindersAt = Message.GetBodyEnd();
  Message.Reserve(2);
  for (int i = 0; i < TicketCount(); ++i) {
    Message.WriteInt8(static_cast<uint8_t>(binderSize));
    // The room has its final size now, so putting the binders in later moves no byte and changes
    // no length.
    Message.Reserve(binderSize);
  }
  Message.SetInt16At(static_cast<uint32_t>(Message.GetBodyEnd() - bindersAt - 2), bindersAt);
}

void TTLSPreSharedKeyExtension::ReadBody(THandshakeMessage& Message) {
  if (Entity == ceClient) {
    SelectedIdentity = Message.ReadInt16();
    return;
  }
  ClearTickets();
  const int32_t identities = Message.ReadInt16();
  if (identities > Message.Remaining()) throw EKqError(seInvalidMessage);
  const int32_t identitiesEnd = Message.GetPosition() + identities;
  while (Message.GetPosition() < identitiesEnd) {
    auto ticket = std::make_unique<TKqNewSessionTicketExt>();
    // The inner ReadInt16 is an argument, so it runs before ReadBytes does and leaves the position
    // at the first ticket byte.
    Message.ReadBytes(ticket->Ticket, Message.ReadInt16());
    ticket->Lifetime = Message.ReadInt32();  // the obfuscated age
    // An entry can run on into the binders and still be inside the message, so the position is
    // checked after each one. In a list of 20 bytes, a 16-byte ticket ends at 2 + 16 + 4 = 22 and
    // raises.
    if (Message.GetPosition() > identitiesEnd) RaiseWrongData();
    Tickets.Add(std::move(ticket));
  }

  // One binder per identity, in the same order.
  const int32_t binders = ReadWholeListLength(Message);
  const int32_t bindersEnd = Message.GetPosition() + binders;
  int index = 0;
  while (Message.GetPosition() < bindersEnd) {
    // Tested before GetTicket, so a surplus binder is reported as wrong extension data and not as
    // a list index error.
    if (index >= TicketCount()) RaiseWrongData();
    const uint8_t length = Message.ReadInt8();
    Message.ReadBytes(GetTicket(index)->Binder, length);
    ++index;
  }
  // The loop catches too many binders, this line too few: two identities with one binder end with
  // index 1.
  if (index != TicketCount()) RaiseWrongData();
}

void TTLSPreSharedKeyExtension::AssignFieldsTo(TTLSHelloExtension& Dest) const {
  auto& d = static_cast<TTLSPreSharedKeyExtension&>(Dest);
  d.Tickets.Assign(Tickets);
  d.SelectedIdentity = SelectedIdentity;
  d.BinderHash = BinderHash;
}

}  // namespace tavrin
