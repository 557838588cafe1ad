// The key_share hello extension (RFC 8446 4.2.8) with the key pairs of its
// entries: elliptic-curve and X25519 pairs made by TKqKey::GenerateEC, and
// finite-field (RFC 7919) private exponents with their public values.
// Invariants: at most one entry per group; entries at or beyond Count hold
// nothing; every key, point and integer an entry holds is owned by it and
// freed (private values wiped) by Clear, by reading into the extension and
// by destruction; a received finite-field value lies in 2 .. p - 2 and has
// the byte length of p; a received curve point was decoded by its curve's
// engine (which checks the curve equation) and has a non-zero first
// coordinate; a client's reading holds exactly one entry.
// Timing: the private exponent of a finite-field entry only enters the
// constant-time exponentiation of TBigInteger::ModPow (odd modulus).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "base/rtl_types.h"
#include "crypto/bigint/big_integer.h"
#include "crypto/ec/ec_cryptography.h"
#include "crypto/tls_types.h"
#include "pki/keys/kq_key.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_negotiated_extensions.h"
#include "tls/tls_settings.h"

namespace tavrin {

// One group's share. For a curve group Key is the local key pair and
// PeerPoint the peer's decoded public point; for a finite-field group
// PrivateValue is the local exponent and PublicValue either its public
// value or, after reading, the peer's.
struct TTLSKeyShareEntry {
  TKqKExNamedGroupType Group = kex_x25519;
  std::unique_ptr<TKqKey> Key;
  std::unique_ptr<TKqCustomECPoint> PeerPoint;
  std::unique_ptr<TBigInteger> PrivateValue;
  std::unique_ptr<TBigInteger> PublicValue;

  // Frees what the entry holds.
  void Reset() noexcept;
};

class TTLSKeyShareExtension : public TTLSHelloExtension {
 public:
  TAVRIN_TLS_EXTENSION(TTLSKeyShareExtension, TTLSHelloExtension, etKeyShare)

  static constexpr int kCapacity = static_cast<int>(kKqKExNamedGroupCount);

  TTLSKeyShareExtension() = default;
  ~TTLSKeyShareExtension() override { Clear(); }

  int Count() const noexcept { return EntryCount; }
  // The index of the group's entry, or -1.
  int IndexOfGroup(TKqKExNamedGroupType Group) const noexcept;

  // A new entry with a freshly generated key pair of the curve group (one
  // below kex_ffDHE2048, else EKqError seInvalidInputArgs). A group already
  // present raises seDuplicateKExNamedGroup.
  void AddKey(TKqKExNamedGroupType Group);
  // A new entry with a private exponent of (bits of p) / 16 random bytes
  // and its public value 2^x mod p; the same duplicate rule.
  void AddFiniteFieldKey(TKqFiniteFieldGroupType Group);
  // AddFiniteFieldKey for a finite-field group, AddKey for any other.
  void AddGroup(TKqKExNamedGroupType Group);
  // Frees every entry's objects; Count 0, Grease gtNone.
  void Clear() noexcept;

  // Index outside 0 .. Count - 1: EListError "List index out of bounds (%d)".
  TKqKExNamedGroupType GetGroup(int Index) const { return Entry(Index).Group; }
  TKqKey* GetKey(int Index) const { return Entry(Index).Key.get(); }
  TKqCustomECPoint* GetPeerPoint(int Index) const { return Entry(Index).PeerPoint.get(); }
  TBigInteger* GetPrivateValue(int Index) const { return Entry(Index).PrivateValue.get(); }
  TBigInteger* GetPublicValue(int Index) const { return Entry(Index).PublicValue.get(); }

  // An entry without keys (a copy, a group set by the handshake) gets them
  // here. A client writes every entry, with Grease first when set; a server
  // its first entry only (EKqError seInvalidInputArgs when it has none),
  // and just the group for a HelloRetryRequest. Without the library's
  // random generator: the plain exception "Internal Error".
  void WriteBody(THandshakeMessage& Message) override;
  // Clears, then reads the entries: a server skips groups it does not know
  // (GREASE among them), a client refuses them and anything but exactly one
  // entry with seInvalidEllipticCurveName. A repeated group raises
  // seDuplicateKExNamedGroup; a finite-field value of another length than p
  // or outside 2 .. p - 2, or an entry that leaves the list,
  // seWrongExtensionData; a point off its curve or with first coordinate 0,
  // seWrongECPointFormat. A client's entry without key_exchange is the
  // group-only form of a HelloRetryRequest.
  void ReadBody(THandshakeMessage& Message) override;

  TKqGreaseType Grease = gtNone;
  // Set by a server for a HelloRetryRequest, whose key_share names the
  // selected group only.
  bool HelloRetryRequest = false;

 protected:
  // Grease, HelloRetryRequest, Count and each entry's group; never keys (a
  // copy makes its own when written).
  void AssignFieldsTo(TTLSHelloExtension& Dest) const override;

 private:
  const TTLSKeyShareEntry& Entry(int Index) const;
  // A new entry for Group at the end (duplicate check included).
  TTLSKeyShareEntry& AppendEntry(TKqKExNamedGroupType Group);
  // AppendEntry with the group's keys generated; nothing is left on failure.
  void AddWithKeys(TKqKExNamedGroupType Group);
  // The key_exchange bytes of an entry, generating its keys when missing.
  TBytes KeyExchange(TTLSKeyShareEntry& Item);
  // One entry of the received list; false for a group passed over.
  bool ReadEntry(THandshakeMessage& Message);

  std::array<TTLSKeyShareEntry, kKqKExNamedGroupCount> Entries;
  int EntryCount = 0;
};

}  // namespace tavrin
