// The hello extensions whose content the handshakes negotiate or check:
// renegotiation_info (RFC 5746) with its verify-data check, the signature
// scheme lists signature_algorithms and signature_algorithms_cert,
// supported_groups, and pre_shared_key with the tickets a client presents.
// key_share, which owns key pairs, has its own file (tls_key_share.h).
// Invariants: a scheme or group list holds at most one entry per value when
// filled locally (a received list is taken as sent, up to the room of the
// enumeration) and never more than the enumeration has values; indexes are
// checked (EListError "List index out of bounds (%d)"); a received
// pre_shared_key has exactly one binder per identity; verify data are
// compared in constant time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/kq_base_utils.h"
#include "base/kq_errors.h"
#include "base/rtl_types.h"
#include "crypto/tls_types.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_session.h"
#include "tls/tls_settings.h"

namespace tavrin {

// The hash and the signature algorithm a signature scheme carries: what a
// TLS 1.2 peer names as a (hash, signature) pair. Ed25519 has no separate
// hash (haNone).
struct TKqSignatureSchemeAlgorithms {
  TKqHashAlgorithm Hash;
  TKqAsymmetricAlgorithm Signature;
};
// EKqError seInvalidInputArgs for a value outside the enumeration.
const TKqSignatureSchemeAlgorithms& SignatureSchemeAlgorithms(TKqSSLSignatureScheme Scheme);

// The group of an IANA supported-groups code; false for a code no group has
// (GREASE values among them).
bool NamedGroupFromCode(uint16_t Code, TKqKExNamedGroupType& Group) noexcept;

// The group of a finite-field group type, and back (the ordinal past
// kex_ffDHE2048); IsFiniteFieldGroup tells which groups have one.
inline TKqKExNamedGroupType FiniteFieldNamedGroup(TKqFiniteFieldGroupType Group) noexcept {
  return static_cast<TKqKExNamedGroupType>(static_cast<int>(kex_ffDHE2048) + static_cast<int>(Group));
}
inline bool IsFiniteFieldGroup(TKqKExNamedGroupType Group) noexcept { return Group >= kex_ffDHE2048; }
inline TKqFiniteFieldGroupType FiniteFieldGroupOf(TKqKExNamedGroupType Group) noexcept {
  return static_cast<TKqFiniteFieldGroupType>(static_cast<int>(Group) - static_cast<int>(kex_ffDHE2048));
}

// An ordered list of the values of a one-byte enumeration, with room for
// each value once.
template <class E, size_t N>
class TKqEnumList {
 public:
  int Count() const noexcept { return Used; }
  // Index outside 0 .. Count - 1: EListError "List index out of bounds (%d)".
  E Get(int Index) const;
  bool Contains(E Value) const noexcept;
  // A value already listed raises EKqError seDuplicateKExNamedGroup; one
  // outside the enumeration seInvalidInputArgs.
  void Add(E Value);
  // As received: no duplicate check; nothing once the list is full.
  void Append(E Value) noexcept {
    if (static_cast<size_t>(Used) < N) Items[static_cast<size_t>(Used++)] = Value;
  }
  void Clear() noexcept { Used = 0; }

 private:
  std::array<E, N> Items{};
  int Used = 0;
};

// ---------------------------------------------------------------------------
// renegotiation_info

class TTLSRenegotiationIndicationExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSRenegotiationIndicationExtension, TTLSHelloExtension, etRenegotiationIndication)

  void StartRenegotiation() noexcept { Renegotiating = true; }
  // Count bytes of Buffer from Offset become the local verify data of that
  // side, and what was received for it is emptied. A range outside Buffer
  // raises EKqError seInvalidInputArgs.
  void SetClientVerifyData(const TBytes& Buffer, int32_t Offset, int32_t Count);
  void SetServerVerifyData(const TBytes& Buffer, int32_t Offset, int32_t Count);
  void ClearVerifyData() noexcept;
  // Run on the local extension with the peer's: takes the received verify
  // data and checks them. The role is the one Received was read in (a
  // server checks the client's part only). First handshake: anything
  // received raises seInvalidMessage, nothing sets SecureRenegotiation.
  // Renegotiating: without SecureRenegotiation seRenegotiationDenied; an
  // empty client part seInvalidMessage; a part that differs from the local
  // verify data seInvalidRenegotiationInfo.
  void CheckReceived(const TTLSRenegotiationIndicationExtension& Received);

  // Not renegotiating: an empty renegotiated_connection. Renegotiating: a
  // client's verify data; a server's, then its own.
  void WriteBody(THandshakeMessage& Message) override;
  // A client splits the server's value into two halves: an odd length
  // cannot be two verify data of one size and raises
  // seInvalidRenegotiationInfo.
  void ReadBody(THandshakeMessage& Message) override;

  bool Renegotiating = false;
  TBytes ClientVerifyData;
  TBytes ServerVerifyData;
  TBytes ReceivedClientVerifyData;
  TBytes ReceivedServerVerifyData;
  bool SecureRenegotiation = false;

 protected:
  void AssignFieldsTo(TTLSHelloExtension& Dest) const override;
};

// ---------------------------------------------------------------------------
// signature_algorithms, signature_algorithms_cert

class TTLSSignatureAlgorithmsExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSSignatureAlgorithmsExtension, TTLSHelloExtension, etSignatureAlgorithms)

  // The default offer: every scheme but the two SHA-1 ones, in enumeration
  // order, Ed25519 last. SHA-1 schemes are offered only when added
  // explicitly (AddScheme).
  static std::unique_ptr<TTLSSignatureAlgorithmsExtension> CreateDefault();

  int Count() const noexcept { return Schemes.Count(); }
  TKqSSLSignatureScheme GetScheme(int Index) const { return Schemes.Get(Index); }
  bool Contains(TKqSSLSignatureScheme Scheme) const noexcept { return Schemes.Contains(Scheme); }
  // Appends; a scheme already listed raises EKqError seDuplicateKExNamedGroup.
  void AddScheme(TKqSSLSignatureScheme Scheme) { Schemes.Add(Scheme); }
  // Appends the first scheme in enumeration order with that hash and
  // signature algorithm: (SHA-256, RSA) is rsa_pkcs1_sha256, not a PSS
  // scheme. None: EKqError seInvalidSignatureSchemeAlgorithm.
  void AddByHashAndSignature(TKqHashAlgorithm Hash, TKqAsymmetricAlgorithm Signature);
  void Clear() noexcept { Schemes.Clear(); }

  void WriteBody(THandshakeMessage& Message) override;
  // Known codes in the order received; unknown ones are passed over.
  void ReadBody(THandshakeMessage& Message) override;

 protected:
  void FillDefault();
  void AssignFieldsTo(TTLSHelloExtension& Dest) const override;

 private:
  TKqEnumList<TKqSSLSignatureScheme, kKqSSLSignatureSchemeCount> Schemes;
};

// The schemes a peer accepts in certificates (RFC 8446 4.2.3): the same
// content and format under its own type.
class TTLSSignatureAlgorithmsCertExtension : public TTLSSignatureAlgorithmsExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSSignatureAlgorithmsCertExtension, TTLSSignatureAlgorithmsExtension,
                       etSignatureAlgorithmsCert)

  static std::unique_ptr<TTLSSignatureAlgorithmsCertExtension> CreateDefault();
};

// ---------------------------------------------------------------------------
// supported_groups

class TTLSSupportedGroupsExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSSupportedGroupsExtension, TTLSHelloExtension, etSupportedGroups)

  int Count() const noexcept { return Groups.Count(); }
  TKqKExNamedGroupType GetGroup(int Index) const { return Groups.Get(Index); }
  bool Contains(TKqKExNamedGroupType Group) const noexcept { return Groups.Contains(Group); }
  // Appends; a group already listed raises EKqError seDuplicateKExNamedGroup.
  void AddGroup(TKqKExNamedGroupType Group) { Groups.Add(Group); }
  // The group of the curve's ordinal.
  void AddGroup(TKqECName Curve) { Groups.Add(static_cast<TKqKExNamedGroupType>(Curve)); }
  void AddFiniteFieldGroup(TKqFiniteFieldGroupType Group);
  void Clear() noexcept {
    Groups.Clear();
    Grease = gtNone;
  }

  // With Grease set, its value comes first and counts in the length.
  void WriteBody(THandshakeMessage& Message) override;
  // Known codes in the order received; unknown ones (GREASE among them) are
  // passed over. Grease is left as it is.
  void ReadBody(THandshakeMessage& Message) override;

  TKqGreaseType Grease = gtNone;

 protected:
  void AssignFieldsTo(TTLSHelloExtension& Dest) const override;

 private:
  TKqEnumList<TKqKExNamedGroupType, kKqKExNamedGroupCount> Groups;
};

// ---------------------------------------------------------------------------
// pre_shared_key

class TTLSPreSharedKeyExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSPreSharedKeyExtension, TTLSHelloExtension, etPreSharedKey)

  int TicketCount() const noexcept { return Tickets.Count(); }
  // Index outside 0 .. TicketCount - 1: EListError.
  TKqNewSessionTicket* GetTicket(int Index) const { return Tickets.GetItem(Index); }
  // A copy of that ticket's opaque bytes.
  TBytes GetTicketBytes(int Index) const { return GetTicket(Index)->Ticket; }
  // Adds a copy of Ticket of Ticket's own class.
  void AddTicket(const TKqNewSessionTicket& Ticket);
  void ClearTickets() { Tickets.Clear(); }

  // A server writes SelectedIdentity. A client writes each ticket with its
  // obfuscated age (a ticket older than its Lifetime raises EKqError
  // seSesionTicketTimeExpired), then one binder of the digest size of
  // BinderHash per ticket, zeros that the handshake overwrites once the
  // transcript is known.
  void WriteBody(THandshakeMessage& Message) override;
  // A server reads the identities into new TKqNewSessionTicketExt tickets
  // (Lifetime holding the obfuscated age) and gives each its binder; a
  // binder count other than the identity count, or an entry that leaves its
  // list, raises seWrongExtensionData. A client reads SelectedIdentity.
  void ReadBody(THandshakeMessage& Message) override;

  TKqNewSessionTicketList Tickets;
  uint16_t SelectedIdentity = 0;
  TKqHashAlgorithm BinderHash = haSHA2_256;

 protected:
  void AssignFieldsTo(TTLSHelloExtension& Dest) const override;
};

// ---------------------------------------------------------------------------

template <class E, size_t N>
E TKqEnumList<E, N>::Get(int Index) const {
  if (Index < 0 || Index >= Used) ListIndexError(Index);
  return Items[static_cast<size_t>(Index)];
}

template <class E, size_t N>
bool TKqEnumList<E, N>::Contains(E Value) const noexcept {
  for (int i = 0; i < Used; ++i)
    if (Items[static_cast<size_t>(i)] == Value) return true;
  return false;
}

template <class E, size_t N>
void TKqEnumList<E, N>::Add(E Value) {
  if (static_cast<size_t>(Value) >= N) throw EKqError(seInvalidInputArgs);
  if (Contains(Value)) throw EKqError(seDuplicateKExNamedGroup);
  // Distinct values of the enumeration always fit.
  Items[static_cast<size_t>(Used++)] = Value;
}

}  // namespace tavrin
