// Ticket keys, the ticket clock and the sealed ticket format.
#include "tls/tls_session_ticket.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/cipher_factory.h"
#include "crypto/cipher_suites.h"
#include "crypto/hash/hmac.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/kq_utils.h"
#include "crypto/random/kq_random.h"
#include "tls/tls_session.h"

namespace tavrin {

namespace {

// Offsets of the sealed ticket.
constexpr size_t kIvOffset = 16;
// Each offset is the previous field's offset plus its length: the session id at 53 with 32 bytes
// puts the secret's length at 85. Resizing one field therefore moves all that follow, and
// SealTicket and OpenTicket both depend on the same table.
constexpr size_t kSealedOffset = 32;
constexpr size_t kAgeAddOffset = 36;
constexpr size_t kNonceOffset = 40;
constexpr size_t kProtocolOffset = 48;
constexpr size_t kSuiteOffset = 49;
constexpr size_t kCompressionOffset = 51;
constexpr size_t kSessionIdLengthOffset = 52;
constexpr size_t kSessionIdOffset = 53;
constexpr size_t kMasterSecretLengthOffset = 85;
constexpr size_t kMasterSecretOffset = 86;
constexpr size_t kPaddingOffset = 134;
constexpr size_t kMacOffset = 160;
// 160 - 32 = 128 bytes, exactly eight AES blocks. CBC runs without padding here, so a changed
// layout must keep this a multiple of 16.
constexpr size_t kSealedLength = kMacOffset - kSealedOffset;
constexpr size_t kNonceLength = 8;
constexpr size_t kMaxSessionId = 32;
constexpr size_t kMaxMasterSecret = 48;
constexpr size_t kAesKeyLength = 16;

std::atomic<TTicketClock> gClock{nullptr};

// The key pairs of the process. Wiped when the library stops and again when
// the process unloads the module.
struct TTicketKeyStore {
  std::mutex TicketKeyLock;
  TBytes CurrentTicketName, CurrentTicketKey;
  TBytes PreviousTicketName, PreviousTicketKey;
  uint32_t TicketKeyTime = 0;

  // Takes no lock itself: ClearTicketKeys holds TicketKeyLock around it, while the destructor runs
  // without it.
  void Clear() noexcept {
    WipeBytes(CurrentTicketName);
    WipeBytes(CurrentTicketKey);
    WipeBytes(PreviousTicketName);
    WipeBytes(PreviousTicketKey);
    TicketKeyTime = 0;
  }
  ~TTicketKeyStore() { Clear(); }
};

// Built on first use, which C++ makes thread-safe, so no caller depends on the initialization
// order of other globals.
TTicketKeyStore& Store() {
  static TTicketKeyStore store;
  return store;
}

bool StartsWith(const TBytes& Ticket, const TBytes& Name) {
  // An empty name must never match: comparing zero bytes gives equality, and a store without keys
  // would then claim every ticket.
  return !Name.empty() && Ticket.size() >= Name.size() && std::memcmp(Ticket.data(), Name.data(), Name.size()) == 0;
}

TBytes Hmac256(const TBytes& Key, const uint8_t* Data, size_t Count) {
  THMAC mac(&THash_SHA2_256::StaticClassType(), Key);
  return mac.ComputeHashRange(Data, 0, static_cast<int64_t>(Count));
}

// The cipher key and the MAC key of a stored ticket key.
struct TTicketSubkeys {
  TBytes Enc, Mac;
  explicit TTicketSubkeys(const TBytes& Key) {
    constexpr std::string_view enc = "enc", mac = "mac";
    Enc = Hmac256(Key, reinterpret_cast<const uint8_t*>(enc.data()), enc.size());
    // HMAC-SHA-256 yields 32 bytes and the cipher key takes 16. Shrinking the vector leaves the
    // other 16 in its unused capacity, beyond the reach of a later wipe by size, so they are
    // zeroed first.
    SecureZero(Enc.data() + kAesKeyLength, Enc.size() - kAesKeyLength);
    Enc.resize(kAesKeyLength);
    Mac = Hmac256(Key, reinterpret_cast<const uint8_t*>(mac.data()), mac.size());
  }
  ~TTicketSubkeys() {
    WipeBytes(Enc);
    WipeBytes(Mac);
  }
  TTicketSubkeys(const TTicketSubkeys&) = delete;
  TTicketSubkeys& operator=(const TTicketSubkeys&) = delete;
};

// Works in place on exactly kSealedLength bytes, so Data must point to that many. Each call
// creates its own cipher from key and IV, so no chaining state passes from one ticket to the next.
void CbcTransform(const TBytes& Key, const uint8_t* Iv, uint8_t* Data, bool Encrypt) {
  const TBytes iv(Iv, Iv + 16);
  TSymmetricAlgorithmPtr cipher = CipherFactory::CreateCipher(saAES128_cbc, Key, iv);
  if (Encrypt)
    cipher->Encrypt(Data, static_cast<int32_t>(kSealedLength));
  else
    cipher->Decrypt(Data, static_cast<int32_t>(kSealedLength));
}

}  // namespace

uint32_t TicketClockNow() {
  // Loaded once, so the null test and the call see the same pointer even when SetTicketClock runs
  // in between.
  const TTicketClock clock = gClock.load();
  return clock ? clock() : TlsUnixTime();
}

void SetTicketClock(TTicketClock Clock) noexcept { gClock.store(Clock); }

void CurrentTicketKeys(TBytes& Name, TBytes& Key) {
  TTicketKeyStore& s = Store();
  std::lock_guard<std::mutex> guard(s.TicketKeyLock);
  const uint32_t now = TicketClockNow();
  // Unsigned: a clock that went backwards gives a huge age and rotates.
  if (s.CurrentTicketName.empty() || static_cast<uint32_t>(now - s.TicketKeyTime) > kTicketKeyRotation) {
    // The new pair is drawn into locals before the store is touched. If the random generator
    // throws, the old pair and its time stay as they were.
    TBytes name(kTicketNameLength), key(kTicketKeyLength);
    TIntfPtr<IKqRandom> random = RequireRandomGenerator();
    random->RandomRange(name, 0, static_cast<int>(name.size()));
    random->RandomRange(key, 0, static_cast<int>(key.size()));
    WipeBytes(s.PreviousTicketName);
    WipeBytes(s.PreviousTicketKey);
    // The outgoing pair becomes the previous one, and the one before it is gone for good. With
    // rotations at t=0 and t=90000, a ticket sealed at t=10 still finds its key until the next
    // rotation. An age of exactly 86400 does not rotate yet; 86401 does.
    s.PreviousTicketName.swap(s.CurrentTicketName);
    s.PreviousTicketKey.swap(s.CurrentTicketKey);
    s.CurrentTicketName.swap(name);
    s.CurrentTicketKey.swap(key);
    s.TicketKeyTime = now;
  }
  Name = s.CurrentTicketName;
  // The caller's array may hold an older key, which assignment could release or partly leave
  // behind unwiped.
  WipeBytes(Key);
  Key = s.CurrentTicketKey;
}

TBytes TicketKeyForName(const TBytes& Ticket) {
  TTicketKeyStore& s = Store();
  // The key is copied out under the lock, so a rotation right afterwards cannot change what the
  // caller holds. An empty result needs no special handling before OpenTicket, which rejects an
  // empty key.
  std::lock_guard<std::mutex> guard(s.TicketKeyLock);
  if (StartsWith(Ticket, s.CurrentTicketName)) return s.CurrentTicketKey;
  if (StartsWith(Ticket, s.PreviousTicketName)) return s.PreviousTicketKey;
  return TBytes();
}

void ClearTicketKeys() noexcept {
  TTicketKeyStore& s = Store();
  std::lock_guard<std::mutex> guard(s.TicketKeyLock);
  s.Clear();
}

TBytes TicketNonceBytes(uint32_t Counter) {
  TBytes nonce(kNonceLength, 0);
  // The counter fills the low four bytes and the upper four stay zero: 258 gives 00 00 00 00 00 00
  // 01 02.
  PutUInt64BE(Counter, nonce, 0);
  return nonce;
}

TBytes SealTicket(const TBytes& Name, const TBytes& Key, const TKqNewSessionTicket& Ticket,
                  const TKqSSLSessionInfo& Session, TKqSSLProtocol Protocol) {
  const TBytes& id = Session.SessionId;
  const TBytes& secret = Session.GetMasterSecret();
  // Checked before any copying, since the memcpy calls below rely on these limits to stay inside
  // their fields.
  if (Name.size() != kTicketNameLength || Key.empty() || Ticket.Nonce.size() != kNonceLength ||
      id.size() > kMaxSessionId || secret.empty() || secret.size() > kMaxMasterSecret)
    throw EKqError(seInternalError);
  // Zero-filled, so a short session id or secret is followed by zeros within its field instead of
  // stale memory.
  TBytes out(kTicketLength, 0);
  TWipeBytesOnExit wipeOnError(out);
  std::memcpy(out.data(), Name.data(), kTicketNameLength);
  TIntfPtr<IKqRandom> random = RequireRandomGenerator();
  // A fresh IV for each ticket keeps equal sessions under the same key from producing equal
  // ciphertext.
  random->RandomRange(out, static_cast<int>(kIvOffset), 16);
  PutUInt32LE(Ticket.ReceivedTime, out, kSealedOffset);
  PutUInt32LE(Ticket.AgeAdd, out, kAgeAddOffset);
  std::memcpy(out.data() + kNonceOffset, Ticket.Nonce.data(), kNonceLength);
  // The version comes from the Protocol argument; Session.Protocol is not consulted.
  out[kProtocolOffset] = static_cast<uint8_t>(Protocol);
  TCipherSuites::WriteCipherCode(Session.CipherAlgorithm, out, static_cast<int32_t>(kSuiteOffset));
  out[kCompressionOffset] = Session.Compression == csRequired ? 1 : 0;
  out[kSessionIdLengthOffset] = static_cast<uint8_t>(id.size());
  if (!id.empty()) std::memcpy(out.data() + kSessionIdOffset, id.data(), id.size());
  out[kMasterSecretLengthOffset] = static_cast<uint8_t>(secret.size());
  std::memcpy(out.data() + kMasterSecretOffset, secret.data(), secret.size());
  random->RandomRange(out, static_cast<int>(kPaddingOffset), static_cast<int>(kMacOffset - kPaddingOffset));

  const TTicketSubkeys keys(Key);
  CbcTransform(keys.Enc, out.data() + kIvOffset, out.data() + kSealedOffset, true);
  // Computed after encryption and over the name and IV too, so a change to any of the first 160
  // bytes is detected before decryption.
  const TBytes mac = Hmac256(keys.Mac, out.data(), kMacOffset);
  std::memcpy(out.data() + kMacOffset, mac.data(), mac.size());
  TBytes sealed;
  // The swap leaves out empty, so the wipe guard has nothing to erase on success. On an exception
  // before this point it clears the plaintext secret.
  sealed.swap(out);
  return sealed;
}

bool OpenTicket(const TBytes& Key, TKqNewSessionTicket& Ticket, TKqSSLSessionInfo& Session) {
  const TBytes& in = Ticket.Ticket;
  if (in.size() != kTicketLength || Key.empty()) return false;
  const TTicketSubkeys keys(Key);
  const TBytes mac = Hmac256(keys.Mac, in.data(), kMacOffset);
  if (SecureCompare(mac.data(), in.data() + kMacOffset, mac.size()) != 0) return false;

  // Decryption works on a copy, so Ticket.Ticket keeps its sealed bytes whatever the outcome.
  TBytes plain(in.begin() + kSealedOffset, in.begin() + kMacOffset);
  TWipeBytesOnExit wipePlain(plain);
  CbcTransform(keys.Enc, in.data() + kIvOffset, plain.data(), false);
  // Offsets below are those of the ticket, less the sealed part's start.
  auto at = [&plain](size_t Offset) { return plain.data() + (Offset - kSealedOffset); };
  const uint8_t protocol = *at(kProtocolOffset);
  const TKqSSLCipherAlgorithm suite =
      TCipherSuites::CodeToCipherAlgorithm(static_cast<uint16_t>(LoadBE<uint16_t>(at(kSuiteOffset))));
  const size_t idLength = *at(kSessionIdLengthOffset);
  const size_t secretLength = *at(kMasterSecretLengthOffset);
  // Every check comes before the first write to Ticket or Session, which is what leaves both
  // untouched on false. The length limits also keep the copies below within their fields.
  if (protocol > static_cast<uint8_t>(spTls13) || suite == caNone || idLength > kMaxSessionId ||
      secretLength == 0 || secretLength > kMaxMasterSecret)
    return false;

  Ticket.ReceivedTime = LoadLE<uint32_t>(at(kSealedOffset));
  Ticket.AgeAdd = LoadLE<uint32_t>(at(kAgeAddOffset));
  // The nonce goes to the session, not to Ticket.Nonce. Fields the format has no place for, such
  // as ExtendedMasterSecret, keep their earlier values.
  Session.TicketNonce.assign(at(kNonceOffset), at(kNonceOffset) + kNonceLength);
  Session.Protocol = static_cast<TKqSSLProtocol>(protocol);
  Session.CipherAlgorithm = suite;
  Session.Compression = *at(kCompressionOffset) == 1 ? csRequired : csNone;
  Session.SessionId.assign(at(kSessionIdOffset), at(kSessionIdOffset) + idLength);
  TBytes secret(at(kMasterSecretOffset), at(kMasterSecretOffset) + secretLength);
  // SetMasterSecret stores its own copy, so this temporary can be wiped on return without
  // affecting the session.
  TWipeBytesOnExit wipeSecret(secret);
  Session.SetMasterSecret(secret);
  return true;
}

}  // namespace tavrin
