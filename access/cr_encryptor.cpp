// TCREncryptor: key set-up, the stored form of field values (see
// cr_encryptor.h), its text carriers, the piece-by-piece decryption of
// blobs, and the parameter hooks through which a parameter description with
// an encryptor encrypts what is set into it.
// Every encryption and decryption starts with PrepareCipher, which keys the
// cipher on first use (and for RC4 every time, so that each value starts a
// fresh key stream) and sets the IV the operation needs.
#include "access/cr_encryptor.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "base/ascii.h"
#include "base/byte_conv.h"
#include "base/cr_functions.h"
#include "base/encoding.h"
#include "base/secure_wipe.h"
#include "crypto/cipher/symmetric_algorithm.h"
#include "crypto/cipher_factory.h"
#include "crypto/hash/hash_algorithm.h"
#include "crypto/kq_utils.h"
#include "crypto/sys_random.h"
#include "memdata/blob.h"
#include "memdata/data_types.h"

namespace tavrin {

namespace {

// The first 16 bytes of each value stored with a header. DecryptValue recognises stored values by
// them, so changing one byte would make existing values pass as ordinary, non-encrypted data.
constexpr uint8_t kTag[16] = {0xC5, 0x44, 0xE5, 0x29, 0x2C, 0x9C, 0x42, 0xA5,
                              0xB9, 0x4F, 0xE2, 0x79, 0x12, 0x70, 0x29, 0x01};
constexpr int32_t kTagSize = 16;
// The stored form carries 8 IV bytes whatever the cipher's block size; SetStoredIV fills up the
// rest.
constexpr int32_t kIVSize = 8;
// Layout of a stored value: tag at 0 to 15, IV at 16 to 23, check value at 24 to 27, length at 28
// to 31, plain bytes from 32, then random filler and, if used, the hash. Encipherment runs from 24
// up to the hash.
constexpr int32_t kHeadSize = kTagSize + kIVSize;  // tag and IV, in the clear
constexpr int32_t kPlainHeadSize = 8;              // check value and length, enciphered
// Written at offset 24 and never read back.
constexpr uint32_t kCheckValue = 0x43524531;
// Stored values must stay addressable by the cipher's 32-bit counts.
constexpr uint32_t kMaxPlainLength = static_cast<uint32_t>(std::numeric_limits<int32_t>::max() - 256);

// Takes the whole character code, so a wide character such as 0x0130 gives -1 and is not mistaken
// for the digit whose code equals its low byte.
int NibbleOf(unsigned c) noexcept {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return -1;
}

// The character at index I of ANSI (Wide false) or UTF-16LE text.
unsigned CharAt(const uint8_t* Text, size_t I, bool Wide) noexcept {
  return Wide ? static_cast<unsigned>(LoadLE<uint16_t>(Text + 2 * I)) : Text[I];
}

// Strictly decodes Chars hexadecimal characters into Chars / 2 bytes at
// Dest (which may be Text itself: each byte lands before the characters it
// came from are needed again). False, with nothing written, for an odd
// count or a character that is not a hex digit.
bool DecodeHex(const uint8_t* Text, size_t Chars, bool Wide, uint8_t* Dest) noexcept {
  // The whole text is checked before the first write, because callers decode in place and must
  // keep the original text when it turns out not to be hexadecimal.
  if (Chars % 2 != 0) return false;
  for (size_t i = 0; i < Chars; ++i)
    if (NibbleOf(CharAt(Text, i, Wide)) < 0) return false;
  // Byte i replaces position i while its digits sit at 2i and 2i + 1. For "4A6F", 0x4A lands on
  // the first character after both its digits were read, and the second byte reads characters 2
  // and 3, still intact.
  for (size_t i = 0; i < Chars / 2; ++i)
    Dest[i] = static_cast<uint8_t>(NibbleOf(CharAt(Text, 2 * i, Wide)) << 4 | NibbleOf(CharAt(Text, 2 * i + 1, Wide)));
  return true;
}

// Characters up to the terminating zero, at most Limit.
size_t TextLength(const uint8_t* Text, size_t Limit, bool Wide) noexcept {
  // Limit counts characters, so wide text may be read for up to 2 * Limit bytes.
  size_t n = 0;
  while (n < Limit && CharAt(Text, n, Wide) != 0) ++n;
  return n;
}

std::string UpperHex(const TBytes& Bytes) { return UpperCaseAscii(BytesToHex(Bytes)); }

TBytes WideBytesOf(const std::string& Ascii) {
  TBytes out(Ascii.size() * 2);
  for (size_t i = 0; i < Ascii.size(); ++i) StoreLE<uint16_t>(out.data() + 2 * i, static_cast<uint8_t>(Ascii[i]));
  return out;
}

TBytes BytesOfText(const std::string& Text) { return TBytes(Text.begin(), Text.end()); }

TBytes BytesOfWide(const WideString& Text) {
  TBytes out(Text.size() * 2);
  for (size_t i = 0; i < Text.size(); ++i) StoreLE<uint16_t>(out.data() + 2 * i, static_cast<uint16_t>(Text[i]));
  return out;
}

// 8-bit text ends at its first zero byte.
std::string AnsiTextOf(const Variant& V) {
  std::string s = V.AsString();
  if (const size_t z = s.find('\0'); z != std::string::npos) s.resize(z);
  return s;
}

bool IsByteArray(const Variant& V) noexcept { return V.VarType() == (varArray | varByte); }

[[noreturn]] void RaiseTypeNumber(uint16_t DataType) { RaiseEncryptionNotSupported(std::to_string(DataType)); }

// Calls Visit (data pointer, count) for each run of the blob's content that
// lies in [Start, Start + Count), in order.
template <class F>
void ForEachSpan(TBlob& Blob, int64_t Start, int64_t Count, F&& Visit) {
  // The sum is formed in 64 bits, so a start and count near the 32-bit limit cannot overflow.
  const int64_t end = Start + Count;
  int64_t pos = 0;
  for (PPieceHeader p = Blob.GetFirstPiece(); p && pos < end; p = p->Next) {
    // Clips the wanted range to this piece. With pieces of 30 and 50 bytes, Start 24 and Count 40,
    // the first visit gets 6 bytes at offset 24 and the second 34 bytes at offset 0. An empty
    // piece gives no visit.
    const int64_t a = std::max<int64_t>(pos, Start);
    const int64_t b = std::min<int64_t>(pos + p->Used, end);
    if (a < b) Visit(TBlob::GetPieceData(p) + (a - pos), static_cast<int32_t>(b - a));
    pos += p->Used;
  }
}

// Installs the parameter hooks below (defined with them).
void RegisterParamEncryptionHooks() noexcept;

// Wipes a plain buffer on scope exit.
struct TWipeOnExitRaw {
  // The buffer is not owned: declare the guard after it, so that the wipe runs while the buffer
  // still exists, also when an exception leaves the scope.
  void* p;
  size_t n;
  ~TWipeOnExitRaw() { SecureZero(p, n); }
};

}  // namespace

void RaiseEncryptionNotSupported(const std::string& What) {
  throw Exception(std::string("Data type can't be encrypted: ") + What);
}

// ---------------------------------------------------------------------------
// Construction and keys.

TCREncryptor::TCREncryptor()
    : SHA1Hash(CipherFactory::CreateHash(haSHA1)),
      MD5Hash(CipherFactory::CreateHash(haMD5)),
      SHA256Hash(CipherFactory::CreateHash(haSHA2_256)),
      SHA512Hash(CipherFactory::CreateHash(haSHA2_512)) {
  // A description can get an encryptor's method only once an encryptor
  // exists; from then on its values go through the hooks.
  RegisterParamEncryptionHooks();
}

TCREncryptor::~TCREncryptor() {
  DropCipher();
  WipeBytes(KeyMaterial);
  WipeBytes(Key);
  SecureZero(Scratch, sizeof(Scratch));
}

// The next PrepareCipher creates and keys a new cipher. Until then BlockSize and SetStoredIV must
// not be called, as they dereference Cipher.
void TCREncryptor::DropCipher() noexcept { Cipher = nullptr; }

void TCREncryptor::SetEncryptionAlgorithm(TCREncryptionAlgorithm Value) {
  if (Value == EncryptionAlgorithm) return;
  EncryptionAlgorithm = Value;
  // Password and Key stay; the next operation keys the new algorithm from them.
  DropCipher();
}

void TCREncryptor::SetPassword(const TSecretString& Value) {
  if (Value.View() == Password.View()) return;
  Password = Value;
  // The explicit key must go first, since PrepareCipher prefers Key to the password and would
  // otherwise keep using it.
  WipeBytes(Key);
  WipeBytes(KeyMaterial);
  DeriveKeyMaterial();
  DropCipher();
  // Keying at once makes an unusable password fail here and not at the first value. Replacing a
  // password with an empty one raises, and by then the previous keys are already gone.
  PrepareCipher();
}

void TCREncryptor::SetKey(const TBytes& Bytes, int32_t Offset, int32_t Count) {
  // The signs are tested before the casts, because a negative number would turn into a huge
  // size_t. Count 0 passes this test but leaves Key and Password both empty, so PrepareCipher
  // raises.
  if (Offset < 0 || Count < 0 || static_cast<size_t>(Offset) + static_cast<size_t>(Count) > Bytes.size())
    throw Exception("Invalid input arguments");
  WipeBytes(Key);
  Key.assign(Bytes.begin() + Offset, Bytes.begin() + Offset + Count);
  // Clearing the old password also lets SetPassword act when it is later given that same text
  // again.
  Password.Wipe();
  WipeBytes(KeyMaterial);
  DropCipher();
  PrepareCipher();
}

// Joins four digests of the password's UTF-16LE bytes: SHA-1 (20 bytes), MD5 (16), SHA-256 (32)
// and SHA-512 (64), 132 bytes in all. PrepareCipher cuts keys from the front, so a 16-byte key
// lies within SHA-1, while a 32-byte key is SHA-1 plus 12 bytes of MD5. Changing the order or the
// text encoding would make values stored under a password unreadable. HashAlgorithm has no
// influence here.
void TCREncryptor::DeriveKeyMaterial() {
  if (Password.empty()) return;
  WideString wide = Utf8DecodeToWide(reinterpret_cast<const uint8_t*>(Password.data()), Password.size());
  TBytes w = BytesOfWide(wide);
  SecureZero(wide.data(), wide.size() * sizeof(char16_t));
  TWipeBytesOnExit wipeW(w);
  WipeBytes(KeyMaterial);
  for (THashAlgorithm* h : {SHA1Hash.get(), MD5Hash.get(), SHA256Hash.get(), SHA512Hash.get()}) {
    h->Initialize();
    TBytes d = h->ComputeHash(w);
    KeyMaterial.insert(KeyMaterial.end(), d.begin(), d.end());
    WipeBytes(d);
  }
}

// Chooses the hash on each call, so HashAlgorithm can change without dropping the cipher. The IV
// is left to the caller, which follows up with ClearIV or SetStoredIV.
void TCREncryptor::PrepareCipher() {
  switch (HashAlgorithm) {
    case TCRHashAlgorithm::haSHA1: CurrentHash = SHA1Hash.get(); break;
    case TCRHashAlgorithm::haMD5: CurrentHash = MD5Hash.get(); break;
    case TCRHashAlgorithm::haSHA2_256: CurrentHash = SHA256Hash.get(); break;
    case TCRHashAlgorithm::haSHA2_512: CurrentHash = SHA512Hash.get(); break;
    default: throw Exception("Invalid hash algorithm");
  }
  if (!Cipher) {
    TKqSymmetricAlgorithmEx algorithm;
    switch (EncryptionAlgorithm) {
      case eaTripleDES: algorithm = sa_TripleDES; break;
      case eaBlowfish: algorithm = sa_Blowfish; break;
      case eaAES128: algorithm = sa_AES128; break;
      case eaAES192: algorithm = sa_AES192; break;
      case eaAES256: algorithm = sa_AES256; break;
      case eaCast128: algorithm = sa_Cast128; break;
      case eaRC4: algorithm = sa_RC4; break;
      default: throw Exception("Invalid cipher algorithm");
    }
    Cipher = CipherFactory::CreateCipherEx(algorithm, cmCBC);
  }
  if (Cipher->IsInitialized() && EncryptionAlgorithm != eaRC4) return;
  // An explicit key wins over the password and is passed whole, without being cut to the
  // algorithm's key size.
  if (!Key.empty()) {
    Cipher->SetKey(Key);
    return;
  }
  if (Password.empty()) throw Exception(SInvalidKey);
  int32_t length;
  // AES lengths are fixed by name, since the AES family as a whole accepts up to 256 bits. For the
  // others MaxSize is in bits: a maximum of 448 gives 56 bytes, capped at 32, and 128 gives 16.
  switch (EncryptionAlgorithm) {
    case eaAES128: length = 16; break;
    case eaAES192: length = 24; break;
    case eaAES256: length = 32; break;
    default: length = std::min<int32_t>(Cipher->GetKeySizes().MaxSize / 8, 32); break;
  }
  // The length is at most 32, well within the 132 bytes DeriveKeyMaterial produces for a non-empty
  // password.
  TBytes key(KeyMaterial.begin(), KeyMaterial.begin() + length);
  TWipeBytesOnExit wipeKey(key);
  Cipher->SetKey(key);
}

int32_t TCREncryptor::BlockSize() const { return Cipher->GetBlockSize(); }

// Zero means that no hash is stored, and the layout arithmetic uses it that way. CurrentHash is
// chosen by PrepareCipher, which must have run before.
int32_t TCREncryptor::HashSize() const { return DataHeader == ehTagAndHash ? CurrentHash->HashSize() : 0; }

// Pads the 8 stored bytes with zeros to a full block: an 8-byte block takes them as they are, a
// 16-byte block gets eight zeros behind them. The block must be at least 8 bytes long for the copy
// to fit.
void TCREncryptor::SetStoredIV(const uint8_t* IV8) {
  TBytes iv(static_cast<size_t>(BlockSize()), 0);
  std::memcpy(iv.data(), IV8, kIVSize);
  Cipher->SetIVRange(iv.data(), 0, static_cast<int32_t>(iv.size()));
}

// Inverting each bit is its own inverse (0x3C becomes 0xC3 and then 0x3C again), which is why
// UnscrambleBytes simply calls this.
TBytes TCREncryptor::ScrambleBytes(const TBytes& Bytes) const {
  TBytes out(Bytes);
  for (uint8_t& b : out) b = static_cast<uint8_t>(~b);
  return out;
}

TBytes TCREncryptor::UnscrambleBytes(const TBytes& Bytes) const { return ScrambleBytes(Bytes); }

// ---------------------------------------------------------------------------
// Encryption.

void TCREncryptor::EncryptBuffer(TBytes& Result, const uint8_t* Data, uint32_t& Length) {
  // A null pointer is accepted for an empty value only.
  if (Data == nullptr && Length != 0) throw EAssertionFailed("Assertion failure (CREncryption): no data");
  if (Length > kMaxPlainLength) throw Exception(SInvalidEncDataSize);
  PrepareCipher();
  const auto n = static_cast<int32_t>(Length);
  // Without a header the result is just the cipher text, as long as the input, so Length already
  // holds the right size. With no IV stored, encryption and decryption both start from the cleared
  // one.
  if (DataHeader == ehNone) {
    Result.assign(Data, Data + n);
    if (n == 0) return;
    Cipher->ClearIV();
    Cipher->Encrypt(Result.data(), n);
    return;
  }
  const int32_t b = BlockSize();
  const int32_t h = HashSize();
  // Rounds up to a multiple of the block and always adds at least one filler byte. With n = 5, a
  // 20-byte hash and a 16-byte block, 33 / 16 + 1 = 3 blocks give 48, and 15 bytes are filler.
  // With n = 8 and no hash, 16 / 16 + 1 = 2 blocks give 32, with 16 bytes of filler.
  const int32_t e = b * ((n + kPlainHeadSize + h) / b + 1);
  Result.assign(static_cast<size_t>(kHeadSize + e), 0);
  uint8_t* r = Result.data();
  std::memcpy(r, kTag, kTagSize);
  SystemRandomBytes(r + kTagSize, kIVSize);
  StoreLE<uint32_t>(r + kHeadSize, kCheckValue);
  StoreLE<uint32_t>(r + kHeadSize + 4, static_cast<uint32_t>(n));
  if (n > 0) std::memcpy(r + kHeadSize + kPlainHeadSize, Data, static_cast<size_t>(n));
  // The filler is random and is never checked on reading; the stored length tells where the value
  // ends.
  SystemRandomBytes(r + kHeadSize + kPlainHeadSize + n, static_cast<size_t>(e - h - kPlainHeadSize - n));
  // The hash covers only the n plain bytes, not the check value, length or filler. It fills the
  // last h bytes and is left out of the count given to Encrypt, so it is stored unenciphered.
  if (h > 0) {
    CurrentHash->Initialize();
    TBytes digest = CurrentHash->ComputeHashRange(Data, 0, n);
    std::memcpy(r + kHeadSize + e - h, digest.data(), static_cast<size_t>(h));
  }
  // The random IV must already be in the buffer, since the cipher has to start from the same bytes
  // that DecryptValue will read back.
  SetStoredIV(r + kTagSize);
  Cipher->Encrypt(r + kHeadSize, e - h);
  // Length goes in as the plain size and comes out as the stored size.
  Length = static_cast<uint32_t>(kHeadSize + e);
}

TBytes TCREncryptor::EncryptBytes(const uint8_t* Data, uint32_t& Length) {
  TBytes r;
  EncryptBuffer(r, Data, Length);
  return r;
}

Variant TCREncryptor::EncryptValue(const uint8_t* Data, uint16_t DataType, uint32_t& Length) {
  // Refused types raise before anything is enciphered. Blobs have no case of their own: the
  // parameter hooks send their content as dtBytes or as one of the memo types.
  if (DataType != dtString && DataType != dtWideString && DataType != dtBytes && DataType != dtMemo &&
      DataType != dtWideMemo)
    RaiseTypeNumber(DataType);
  TBytes stored;
  EncryptBuffer(stored, Data, Length);
  if (DataType == dtBytes) return Variant::FromBytes(std::move(stored));
  const std::string hex = UpperHex(stored);
  // The string types and dtMemo report characters, dtWideMemo bytes. Five plain bytes with a
  // 16-byte block and no hash are stored in 24 + 16 = 40 bytes: Length is 80 for dtWideString and
  // 160 for dtWideMemo.
  Length = static_cast<uint32_t>(hex.size());
  switch (DataType) {
    case dtString: return Variant(hex);
    case dtWideString: return Variant(WideString(hex.begin(), hex.end()));
    case dtMemo: return Variant::FromBytes(BytesOfText(hex));
    default:  // dtWideMemo
      Length = static_cast<uint32_t>(hex.size() * 2);
      return Variant::FromBytes(WideBytesOf(hex));
  }
}

// ---------------------------------------------------------------------------
// Decryption.

bool TCREncryptor::HashMatches(const uint8_t* Computed, const uint8_t* Stored) {
  const auto h = static_cast<size_t>(HashSize());
  if (SecureCompare(Computed, Stored, h) == 0) return true;
  // A false result makes the callers report ddtError with Length 0, while ihIgnoreError lets the
  // value through as if it matched. Any other setting raises, at a point where the plain bytes are
  // already in the caller's buffer or blob.
  switch (InvalidHashAction) {
    case ihSkipData: return false;
    case ihIgnoreError: return true;
    default: throw EInvalidHash(SInvalidHash);
  }
}

// Works in place: Data is the value's buffer or, for dtBlob, the TBlob itself. For text, Length
// comes in as a number of characters and goes out as a number of plain bytes. A value not
// recognised as stored keeps its data and Length and is reported as ddtNonEncrypted.
void TCREncryptor::DecryptValue(void* Data, uint16_t DataType, uint32_t& Length,
                                TCRDecryptedDataType& DecryptedDataType) {
  if (Data == nullptr) throw EAssertionFailed("Assertion failure (CREncryption): no data");
  PrepareCipher();
  auto* d = static_cast<uint8_t*>(Data);
  const bool wide = DataType == dtWideString || DataType == dtWideMemo;

  // With no tag to look for, binary data and blobs are always decrypted; only text can be
  // recognised as not stored, by failing to decode as hexadecimal.
  if (DataHeader == ehNone) {
    DecryptedDataType = ddtNonEncrypted;
    if (DataType == dtBlob) {
      DecryptBlobPlain(*static_cast<TBlob*>(Data), Length);
      DecryptedDataType = ddtDecrypted;
      return;
    }
    size_t n = Length;
    switch (DataType) {
      // Strings end at their terminating zero, whereas memo text uses the full Length.
      case dtString: case dtWideString:
        n = TextLength(d, Length, wide);
        [[fallthrough]];
      case dtMemo: case dtWideMemo:
        // Text that is not hexadecimal cannot be a stored value: kept as it is.
        if (!DecodeHex(d, n, wide, d)) return;
        n /= 2;
        break;
      case dtBytes: break;
      default: RaiseTypeNumber(DataType);
    }
    if (n > kMaxPlainLength) throw Exception(SInvalidEncDataSize);
    Cipher->ClearIV();
    Cipher->Decrypt(d, static_cast<int32_t>(n));
    Length = static_cast<uint32_t>(n);
    DecryptedDataType = ddtDecrypted;
    return;
  }

  DecryptedDataType = ddtNonEncrypted;
  // Scratch is a member and receives the first decrypted block, so it is wiped on every way out,
  // exceptions included.
  TWipeOnExitRaw wipeScratch{Scratch, sizeof(Scratch)};
  switch (DataType) {
    case dtString: case dtMemo: case dtWideString: case dtWideMemo: {
      const size_t chars = (DataType == dtString || DataType == dtWideString) ? TextLength(d, Length, wide) : Length;
      if (chars < 2 * kTagSize) return;
      // The tag is decoded into Scratch from the first 32 characters only, so ordinary text is
      // turned away before its buffer is touched.
      if (!DecodeHex(d, 2 * kTagSize, wide, Scratch) || std::memcmp(Scratch, kTag, kTagSize) != 0) return;
      // Text that begins with the tag but is not hexadecimal throughout is also left alone and
      // reported as not encrypted.
      if (!DecodeHex(d, chars, wide, d)) return;
      Length = static_cast<uint32_t>(chars / 2);
      break;
    }
    case dtBytes:
      if (Length < static_cast<uint32_t>(kTagSize) || std::memcmp(d, kTag, kTagSize) != 0) return;
      break;
    case dtBlob: {
      auto& blob = *static_cast<TBlob*>(Data);
      if (blob.GetSize() < kTagSize || blob.Read(0, kTagSize, Scratch) != kTagSize ||
          std::memcmp(Scratch, kTag, kTagSize) != 0)
        return;
      DecryptBlob(blob, Length, DecryptedDataType);
      return;
    }
    default: RaiseTypeNumber(DataType);
  }

  const int32_t b = BlockSize();
  const int32_t h = HashSize();
  // The shortest possible value is the 24-byte head, the 8 enciphered head bytes and the hash: 52
  // bytes with a 20-byte hash.
  if (Length < static_cast<uint32_t>(h + kHeadSize + kPlainHeadSize) || Length > kMaxPlainLength)
    throw Exception(SInvalidEncDataSize);
  auto len = static_cast<int32_t>(Length) - kHeadSize;
  SetStoredIV(d + kTagSize);
  if (DataType == dtBytes) {
    // A fixed-length binary column pads the stored value with zeros.
    const int32_t given = len;
    while (len > b && d[kHeadSize + len - 1] == 0) --len;
    // Stripping may also remove zeros that belong to the value, so the length is rounded up to a
    // whole block. With a 16-byte block and a 72-byte value in a 100-byte column, 76 bytes shrink
    // to 48; if the last hash byte is itself zero they shrink to 47 and round back to 48. Rounding
    // past the given length means that bytes are missing.
    len = (len + b - 1) / b * b;
    if (len > given) throw Exception(SInvalidEncDataSize);
  }
  // EncryptBuffer makes cipher text and hash together a multiple of the block, even where the
  // cipher text alone is not.
  if (len % b != 0) throw Exception(SInvalidEncDataSize);
  const int32_t c = len - h;  // cipher text
  // The first block holds the length, so it is decrypted in Scratch and checked before any cipher
  // text in the buffer is replaced.
  const int32_t first = std::min(b, c);
  std::memcpy(Scratch, d + kHeadSize, static_cast<size_t>(first));
  Cipher->Decrypt(Scratch, first);
  const uint32_t n = LoadLE<uint32_t>(Scratch + 4);
  // The length comes from decrypted data, and a wrong key makes it arbitrary. It must fit behind
  // the 8 head bytes: 28 bytes of cipher text allow at most 20.
  if (n > static_cast<uint32_t>(c - kPlainHeadSize)) throw EInvalidEncData(SInvalidEncDataText);
  // Stored hash first: the plain bytes are moved over the head below.
  uint8_t stored[64];
  TWipeOnExitRaw wipeStored{stored, sizeof(stored)};
  if (h > 0) std::memcpy(stored, d + kHeadSize + c, static_cast<size_t>(h));
  std::memmove(d, Scratch + kPlainHeadSize, static_cast<size_t>(first - kPlainHeadSize));
  // Decryption continues the chain begun in Scratch. With a 16-byte block the first one carries 8
  // plain bytes, so n = 5 skips this step, while n = 20 decrypts from offset 40 and moves the
  // result to offset 8. Filler may move along; Length cuts it off.
  if (n > static_cast<uint32_t>(first - kPlainHeadSize)) {
    uint8_t* rest = d + kHeadSize + first;
    Cipher->Decrypt(rest, c - first);
    std::memmove(d + first - kPlainHeadSize, rest, static_cast<size_t>(c - first));
  }
  DecryptedDataType = ddtDecrypted;
  Length = n;
  if (h == 0) return;
  CurrentHash->Initialize();
  TBytes digest = CurrentHash->ComputeHashRange(d, 0, n);
  if (!HashMatches(digest.data(), stored)) {
    Length = 0;
    DecryptedDataType = ddtError;
  }
}

// Decrypts Count bytes of the blob's content from Start in place, in CBC
// order across its pieces; a block split between pieces is put together in
// a buffer, decrypted and written back where its bytes came from.
void TCREncryptor::DecryptPieces(TBlob& Blob, int32_t Start, int32_t Count) {
  const int32_t b = BlockSize();
  // Each fragment holds at least one byte, so a block of up to 64 bytes never needs more than 64
  // fragments.
  uint8_t block[64];
  TWipeOnExitRaw wipeBlock{block, sizeof(block)};
  struct TFragment {
    uint8_t* p;
    int32_t n;
  } fragments[64];
  int32_t pending = 0, fragmentCount = 0;
  auto flush = [&] {
    Cipher->Decrypt(block, pending);
    int32_t at = 0;
    for (int32_t i = 0; i < fragmentCount; ++i) {
      std::memcpy(fragments[i].p, block + at, static_cast<size_t>(fragments[i].n));
      at += fragments[i].n;
    }
    pending = fragmentCount = 0;
  };
  ForEachSpan(Blob, Start, Count, [&](uint8_t* p, int32_t n) {
    while (n > 0) {
      // Whole blocks are decrypted in place only while no split block is waiting, which keeps the
      // chain in order. With a 16-byte block and pieces of 30 and 34 bytes, 16 are done in place
      // and 14 wait; the next piece adds 2, the block is flushed, and the last 32 are done in
      // place.
      if (pending == 0 && n >= b) {
        const int32_t whole = n / b * b;
        Cipher->Decrypt(p, whole);
        p += whole;
        n -= whole;
        continue;
      }
      const int32_t take = std::min(b - pending, n);
      std::memcpy(block + pending, p, static_cast<size_t>(take));
      fragments[fragmentCount++] = {p, take};
      pending += take;
      p += take;
      n -= take;
      if (pending == b) flush();
    }
  });
  // The cipher text may end inside a block when the hash size is not a multiple of it: 28 bytes
  // with a 16-byte block leave 12 for this last call.
  if (pending > 0) flush();
}

void TCREncryptor::DecryptBlobPlain(TBlob& Blob, uint32_t& Length) {
  Cipher->ClearIV();
  const int32_t size = Blob.GetSize();
  DecryptPieces(Blob, 0, size);
  Length = static_cast<uint32_t>(size);
}

void TCREncryptor::DecryptBlob(TBlob& Blob, uint32_t& Length, TCRDecryptedDataType& DecryptedDataType) {
  const int32_t b = BlockSize();
  const int32_t h = HashSize();
  const int32_t size = Blob.GetSize();
  if (size < h + kHeadSize + kPlainHeadSize) throw Exception(SInvalidEncDataSize);
  const int32_t len = size - kHeadSize;
  uint8_t iv[kIVSize];
  Blob.Read(kTagSize, kIVSize, iv);
  SetStoredIV(iv);
  // Unlike dtBytes values, blobs are not searched for zero padding, so their size must match
  // exactly.
  if (len % b != 0) throw Exception(SInvalidEncDataSize);
  const int32_t c = len - h;
  const int32_t first = std::min(b, c);
  // The length is checked before anything in the blob changes: a wrong key
  // leaves the stored value as it was.
  Blob.Read(kHeadSize, first, Scratch);
  Cipher->Decrypt(Scratch, first);
  const uint32_t n = LoadLE<uint32_t>(Scratch + 4);
  if (n > static_cast<uint32_t>(c - kPlainHeadSize)) throw EInvalidEncData(SInvalidEncDataText);
  Cipher->ResetFeedback();  // the same chain again, now in the pieces
  DecryptPieces(Blob, kHeadSize, c);

  uint8_t stored[64];
  TWipeOnExitRaw wipeStored{stored, sizeof(stored)};
  // The hash is still as stored, because DecryptPieces stopped after the c bytes of cipher text.
  // It has to be read now, before Truncate cuts it off.
  if (h > 0) Blob.Read(kHeadSize + c, h, stored);
  // Cut to the plain bytes: the value ends after them, and the 32-byte head
  // leaves the front of the chain.
  Blob.GetData()->Truncate(kHeadSize + kPlainHeadSize + static_cast<int32_t>(n));
  // The head may span several pieces. With pieces of 20 and 50 bytes the first loses all 20 and
  // stays in the chain empty, and the second loses 12 and keeps 38.
  int32_t head = kHeadSize + kPlainHeadSize;
  for (PPieceHeader p = Blob.GetFirstPiece(); p && head > 0; p = p->Next) {
    const int32_t r = std::min(head, p->Used);
    uint8_t* data = TBlob::GetPieceData(p);
    std::memmove(data, data + r, static_cast<size_t>(p->Used - r));
    p->Used -= r;
    head -= r;
  }
  DecryptedDataType = ddtDecrypted;
  Length = static_cast<uint32_t>(Blob.GetSize());
  if (h == 0) return;
  CurrentHash->Initialize();
  ForEachSpan(Blob, 0, n, [&](uint8_t* p, int32_t k) { CurrentHash->HashCore(p, 0, k); });
  TBytes digest = CurrentHash->HashFinal();
  // The hash object is shared by later operations, so it is started afresh once the digest is
  // taken.
  CurrentHash->Initialize();
  // After a mismatch the blob still contains the decrypted bytes; only Length 0 and ddtError tell
  // the caller not to use them.
  if (!HashMatches(digest.data(), stored)) {
    Length = 0;
    DecryptedDataType = ddtError;
  }
}

// ---------------------------------------------------------------------------
// Bound methods.

TBytesEncryptionMethod TCREncryptorUtils::GetBytesEncryptionMethod(TCREncryptor* Encryptor) {
  return TBytesEncryptionMethod::Bind<&TCREncryptor::EncryptBytes>(Encryptor);
}

TEncryptionMethod TCREncryptorUtils::GetEncryptionMethod(TCREncryptor* Encryptor) {
  return TEncryptionMethod::Bind<&TCREncryptor::EncryptValue>(Encryptor);
}

TDecryptionMethod TCREncryptorUtils::GetDecryptionMethod(TCREncryptor* Encryptor) {
  return TDecryptionMethod::Bind<&TCREncryptor::DecryptValue>(Encryptor);
}

// ---------------------------------------------------------------------------
// Parameter hooks.

namespace {

Variant EncryptParamValue(const TParamDesc& Param, const Variant& V) {
  // Null and unassigned values pass through unencrypted, so a null parameter stays null.
  if (V.IsEmpty() || V.IsNull()) return V;
  TBytes plain;
  // The type handed to the encryptor: the parameter's many types are reduced to the five that
  // EncryptValue accepts.
  uint16_t carried;
  switch (Param.GetDataType()) {
    case dtString: case dtExtString:
      plain = BytesOfText(AnsiTextOf(V));
      carried = dtString;
      break;
    case dtWideString: case dtExtWideString:
      plain = BytesOfWide(V.AsWideString());
      carried = dtWideString;
      break;
    case dtBytes: case dtVarBytes: case dtExtVarBytes: case dtBlob:
      // A binary parameter set from anything but a byte array is taken as text, which ends at its
      // first zero byte.
      plain = IsByteArray(V) ? V.Bytes() : BytesOfText(AnsiTextOf(V));
      carried = dtBytes;
      break;
    case dtMemo:
      plain = BytesOfText(AnsiTextOf(V));
      carried = dtMemo;
      break;
    case dtWideMemo:
      plain = BytesOfWide(V.AsWideString());
      carried = dtWideMemo;
      break;
    default: RaiseTypeNumber(Param.GetDataType());
  }
  TWipeBytesOnExit wipePlain(plain);
  auto length = static_cast<uint32_t>(plain.size());
  Variant encrypted = Param.GetEncryptor()(plain.data(), carried, length);
  // The call has replaced length with the size of its result. With TCREncryptor, zero means an
  // empty value without a header; with a header even an empty value takes 24 bytes plus at least
  // one block.
  if (length == 0) return V;
  return encrypted;
}

TSharedObject* EncryptParamBlob(const TParamDesc& Param, TSharedObject* Object) {
  const TDataType type = Param.GetDataType();
  if (type != dtBlob && type != dtMemo && type != dtWideMemo) RaiseTypeNumber(type);
  if (Object == nullptr || !Object->InheritsFrom(TBlob::StaticClassInfo())) RaiseTypeNumber(type);
  const auto& source = *static_cast<TBlob*>(Object);
  // The encrypted content goes into a new blob, so the object the caller passed in keeps its plain
  // value.
  TSharedRef<TBlob> copy = source.CreateNew();
  copy->Assign(source);
  TBytes plain = copy->GetAsBytes();
  TWipeBytesOnExit wipePlain(plain);
  uint16_t carried = dtBytes;
  // The blob's own encoding decides, not the parameter's type, because the bytes were taken from
  // the blob as they are. A dtMemo parameter holding a Unicode blob therefore gets wide
  // hexadecimal text.
  if (type != dtBlob) carried = copy->IsUnicode() ? dtWideMemo : dtMemo;
  auto length = static_cast<uint32_t>(plain.size());
  Variant encrypted = Param.GetEncryptor()(plain.data(), carried, length);
  // A zero length leaves the copy with its plain content.
  if (length != 0) copy->SetAsBytes(IsByteArray(encrypted) ? encrypted.Bytes() : BytesOfText(encrypted.AsString()));
  // The reference held here passes to the caller, who must release it.
  return copy.Detach();
}

// Each encryptor's constructor comes through here, and repeating the call only installs the same
// two functions again.
void RegisterParamEncryptionHooks() noexcept { SetParamEncryptionHooks(&EncryptParamValue, &EncryptParamBlob); }

}  // namespace

}  // namespace tavrin
