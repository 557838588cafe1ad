// key_share: making the key pairs and exponents of its entries, the body in
// the client's and the server's form, and the checks on received values.
#include "tls/tls_key_share.h"

#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/cipher_suites.h"
#include "crypto/ec/ec_curve_table.h"
#include "crypto/ec/ec_x25519.h"
#include "crypto/random/kq_random.h"
#include "tls/tls_negotiated_extensions.h"

namespace tavrin {

namespace {

// Builds and parses the key_share body, keeping the entries in a fixed array whose first
// EntryCount slots are in use. AppendEntry refuses duplicate groups; local keys are made at once
// by the Add methods, or on demand by KeyExchange while WriteBody runs. ReadBody clears the
// extension, then lets ReadEntry check and store the peer's public values. Entity picks the wire
// form: a client writes a length-prefixed list and reads a single entry, a server the reverse.
[[noreturn]] void RaiseWrongData() { throw EKqError(seWrongExtensionData); }

// Rounds up to whole bytes: 2048 bits give (2048 + 7) / 8 = 256. KeyExchange writes this length
// and ReadEntry demands it, so both sides of the exchange agree on it.
int32_t PrimeByteLength(TKqFiniteFieldGroupType Group) { return (GetFFDHEPrime(Group).BitCount() + 7) / 8; }

// The point's first coordinate is zero: the point at infinity, (0, y) on a
// Weierstrass curve, or the all-zero X25519 u-coordinate, whose shared
// secret is zero whatever the private key.
bool FirstCoordinateIsZero(const TKqCustomECPoint& Point) {
  if (const auto* bi = dynamic_cast<const TKqECPointBI*>(&Point)) return !bi->X || bi->X->IsZero();
  if (const auto* u = dynamic_cast<const TKqECPointX25519*>(&Point)) {
    // ORs all the bytes together, so the result is zero only when every byte is.
    uint8_t any = 0;
    for (uint8_t b : u->Value) any |= b;
    return any == 0;
  }
  return false;
}

}  // namespace

// Group keeps its old value, so a reset slot still names a group; only EntryCount tells whether a
// slot is in use.
void TTLSKeyShareEntry::Reset() noexcept {
  Key.reset();
  PeerPoint.reset();
  PrivateValue.reset();
  PublicValue.reset();
}

int TTLSKeyShareExtension::IndexOfGroup(TKqKExNamedGroupType Group) const noexcept {
  // Stops at EntryCount because unused slots also carry a Group: a fresh slot says kex_x25519 and
  // would be found in an empty extension.
  for (int i = 0; i < EntryCount; ++i)
    if (Entries[static_cast<size_t>(i)].Group == Group) return i;
  return -1;
}

const TTLSKeyShareEntry& TTLSKeyShareExtension::Entry(int Index) const {
  // Also catches the -1 that IndexOfGroup returns for an absent group, before the cast turns it
  // into a huge index.
  if (Index < 0 || Index >= EntryCount) ListIndexError(Index);
  return Entries[static_cast<size_t>(Index)];
}

TTLSKeyShareEntry& TTLSKeyShareExtension::AppendEntry(TKqKExNamedGroupType Group) {
  // Guards the later lookups too, since WriteBody uses Group as an index into KqNamedGroupCodes.
  if (static_cast<size_t>(Group) >= kKqKExNamedGroupCount) throw EKqError(seInvalidInputArgs);
  if (IndexOfGroup(Group) >= 0) throw EKqError(seDuplicateKExNamedGroup);
  // Distinct groups always fit.
  TTLSKeyShareEntry& item = Entries[static_cast<size_t>(EntryCount++)];
  item.Reset();
  item.Group = Group;
  return item;
}

namespace {

// Relies on curve groups having the same numeric values as their TKqECName; ReadEntry makes the
// same cast. The key is stored only once generation has succeeded.
void GenerateCurveKey(TTLSKeyShareEntry& Item) {
  auto key = std::make_unique<TKqKey>();
  key->GenerateEC(static_cast<TKqECName>(Item.Group), nullptr);
  Item.Key = std::move(key);
}

void GenerateFiniteFieldKey(TTLSKeyShareEntry& Item) {
  const TKqFiniteFieldGroupType group = FiniteFieldGroupOf(Item.Group);
  const TBigInteger& p = GetFFDHEPrime(group);
  // Half as many bits as p: for a 2048-bit prime, 2048 / 16 = 128 bytes, which is a 1024-bit
  // exponent.
  TBytes secret(static_cast<size_t>(p.BitCount() / 16));
  // Declared before the bytes are filled, so they are wiped on an exception as well as on a normal
  // return.
  TWipeBytesOnExit wipe(secret);
  RequireRandomGenerator()->Random(secret.data(), static_cast<int>(secret.size()));
  auto exponent = TBigInteger::CreateFromBytes(secret);
  // Must come before the move below, which leaves exponent null. If ModPow throws, the entry has
  // neither value replaced.
  Item.PublicValue = GetFFDHEGenerator().ModPow(*exponent, p);
  Item.PrivateValue = std::move(exponent);
}

void GenerateKeys(TTLSKeyShareEntry& Item) {
  if (IsFiniteFieldGroup(Item.Group))
    GenerateFiniteFieldKey(Item);
  else
    GenerateCurveKey(Item);
}

}  // namespace

void TTLSKeyShareExtension::AddWithKeys(TKqKExNamedGroupType Group) {
  // Stays outside the try block: when it throws, nothing was appended and EntryCount must not be
  // decremented.
  TTLSKeyShareEntry& item = AppendEntry(Group);
  try {
    GenerateKeys(item);
  } catch (...) {
    // No half-made entry stays behind.
    item.Reset();
    // Removes the right entry because AppendEntry always puts the new one last.
    --EntryCount;
    throw;
  }
}

void TTLSKeyShareExtension::AddKey(TKqKExNamedGroupType Group) {
  if (IsFiniteFieldGroup(Group)) throw EKqError(seInvalidInputArgs);
  AddWithKeys(Group);
}

void TTLSKeyShareExtension::AddFiniteFieldKey(TKqFiniteFieldGroupType Group) {
  // Checked here because the value is converted to a named group before AppendEntry can test its
  // range.
  if (static_cast<size_t>(Group) >= kKqFiniteFieldGroupCount) throw EKqError(seInvalidInputArgs);
  AddWithKeys(FiniteFieldNamedGroup(Group));
}

void TTLSKeyShareExtension::AddGroup(TKqKExNamedGroupType Group) {
  if (IsFiniteFieldGroup(Group))
    AddFiniteFieldKey(FiniteFieldGroupOf(Group));
  else
    AddKey(Group);
}

void TTLSKeyShareExtension::Clear() noexcept {
  // Walks the whole array, not just the first EntryCount slots. HelloRetryRequest is left as it
  // is.
  for (TTLSKeyShareEntry& item : Entries) item.Reset();
  EntryCount = 0;
  Grease = gtNone;
}

TBytes TTLSKeyShareExtension::KeyExchange(TTLSKeyShareEntry& Item) {
  if (IsFiniteFieldGroup(Item.Group)) {
    // One missing half regenerates both, so the pair always belongs together. An entry filled by
    // ReadEntry has only the peer's PublicValue, which a new local pair would replace.
    if (!Item.PrivateValue || !Item.PublicValue) GenerateFiniteFieldKey(Item);
    // A public value may have fewer bytes than p, so the full length is requested; a reader
    // refuses any other.
    return Item.PublicValue->GetBytesFixed(PrimeByteLength(FiniteFieldGroupOf(Item.Group)));
  }
  if (!Item.Key) GenerateCurveKey(Item);
  const TKqECData& ec = Item.Key->ECData();
  TBytes point;
  ec.ECCryptography->EncodePoint(point, ec.PublicPoint.get());
  return point;
}

void TTLSKeyShareExtension::WriteBody(THandshakeMessage& Message) {
  // Called first so that a missing generator raises before anything is written to Message.
  RequireRandomGenerator();
  if (Entity == ceServer) {
    if (EntryCount == 0) throw EKqError(seInvalidInputArgs);
    TTLSKeyShareEntry& first = Entries[0];
    Message.WriteInt16(KqNamedGroupCodes[first.Group]);
    // The server form has no list length: group, then share. A HelloRetryRequest ends after the
    // two group bytes.
    if (!HelloRetryRequest) Message.WriteBuf16(KeyExchange(first));
    return;
  }
  // Shares are encoded before the first write because the list length precedes them. A failure
  // while making keys therefore leaves Message unchanged.
  std::array<TBytes, kKqKExNamedGroupCount> shares;
  // The Grease entry takes 2 bytes of group, 2 of length and 1 of data.
  size_t total = Grease != gtNone ? 5 : 0;
  for (int i = 0; i < EntryCount; ++i) {
    shares[static_cast<size_t>(i)] = KeyExchange(Entries[static_cast<size_t>(i)]);
    // The 4 bytes are the group code and the share's length. A single 32-byte share gives 36, or
    // 41 with Grease.
    total += shares[static_cast<size_t>(i)].size() + 4;
  }
  if (total > 0xFFFF) throw EKqError(seInvalidInputArgs);
  Message.WriteInt16(static_cast<uint16_t>(total));
  if (Grease != gtNone) {
    Message.WriteInt16(GreaseTypeValue(Grease));
    Message.WriteBuf16(TBytes{0});
  }
  for (int i = 0; i < EntryCount; ++i) {
    Message.WriteInt16(KqNamedGroupCodes[Entries[static_cast<size_t>(i)].Group]);
    Message.WriteBuf16(shares[static_cast<size_t>(i)]);
  }
}

// Consumes at least the two group bytes or throws, which is what ends the loop in ReadBody.
bool TTLSKeyShareExtension::ReadEntry(THandshakeMessage& Message) {
  const uint16_t code = Message.ReadInt16();
  TKqKExNamedGroupType group;
  if (!NamedGroupFromCode(code, group)) {
    if (Entity == ceClient) throw EKqError(seInvalidEllipticCurveName);
    // A client may offer groups (GREASE among them) this side does not
    // know: their shares are passed over.
    if (Message.Remaining() > 1) {
      const uint16_t length = Message.ReadInt16();
      // Skip would refuse this length as well, but with seInvalidMessage instead of
      // seWrongExtensionData.
      if (length > Message.Remaining()) RaiseWrongData();
      Message.Skip(length);
    }
    return false;
  }
  // Raises seDuplicateKExNamedGroup when the group appeared earlier in the list.
  TTLSKeyShareEntry& item = AppendEntry(group);
  // Two bytes or more after the group are a key_exchange; nothing is the
  // group-only form of a HelloRetryRequest.
  if (Message.Remaining() <= 1) return true;
  const uint16_t length = Message.ReadInt16();
  if (length > Message.Remaining()) RaiseWrongData();
  if (IsFiniteFieldGroup(group)) {
    const TKqFiniteFieldGroupType ff = FiniteFieldGroupOf(group);
    // Checked before the value is read, so a shortened or padded number is refused whatever its
    // value.
    if (length != PrimeByteLength(ff)) RaiseWrongData();
    TBytes value;
    Message.ReadBytes(value, length);
    item.PublicValue = TBigInteger::CreateFromBytes(value);
    // 2 .. p - 2: 0, 1 and p - 1 confine the shared secret to {0, 1, p - 1}.
    if (item.PublicValue->Compare(*TBigInteger::CreateFromInt(2)) < 0 ||
        item.PublicValue->Compare(*GetFFDHEPrime(ff).SubtractInt(2)) > 0)
      RaiseWrongData();
    return true;
  }
  const TKqECParameters& row = KqECParameters(static_cast<TKqECName>(group));
  std::unique_ptr<TKqCustomECCryptography> engine = row.CryptographyClass->CreateWithParams(row);
  // The start index is taken before Skip moves Position past the point; DecodePoint then reads in
  // place from the whole message array, not from a copy.
  const int32_t at = Message.GetPosition();
  Message.Skip(length);
  // The engine checks the encoding, the range of the coordinates and the
  // curve equation.
  item.PeerPoint = engine->DecodePoint(Message.GetData(), at, length);
  if (FirstCoordinateIsZero(*item.PeerPoint)) throw EKqError(seWrongECPointFormat);
  return true;
}

void TTLSKeyShareExtension::ReadBody(THandshakeMessage& Message) {
  Clear();
  if (Message.Remaining() == 0) return;
  if (Entity == ceServer) {
    // The client_shares vector fills the body.
    const int32_t length = Message.ReadInt16();
    // A length beyond the body is seInvalidMessage, while one that leaves bytes over is
    // seWrongExtensionData. With 36 bytes after the length field, only 36 passes.
    if (length > Message.Remaining()) throw EKqError(seInvalidMessage);
    if (length < Message.Remaining()) RaiseWrongData();
  }
  while (Message.Remaining() > 0) ReadEntry(Message);
  // Known groups only reach this count, since ReadEntry throws on an unknown one for a client.
  if (Entity == ceClient && EntryCount != 1) throw EKqError(seInvalidEllipticCurveName);
}

void TTLSKeyShareExtension::AssignFieldsTo(TTLSHelloExtension& Dest) const {
  // Dest must really be a key_share extension, as the cast is unchecked. Clear resets Grease, so
  // it has to run before Grease is copied.
  auto& d = static_cast<TTLSKeyShareExtension&>(Dest);
  d.Clear();
  d.Grease = Grease;
  d.HelloRetryRequest = HelloRetryRequest;
  for (int i = 0; i < EntryCount; ++i) d.AppendEntry(Entries[static_cast<size_t>(i)].Group);
}

}  // namespace tavrin
