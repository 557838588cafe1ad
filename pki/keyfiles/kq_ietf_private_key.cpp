// The SSH2 private key body that "SSH2 ENCRYPTED PRIVATE KEY" blocks carry,
// for RSA and DSA keys (big-endian throughout):
//   uint32 magic 0x3F6FF9EB, uint32 length of the whole structure,
//   string key type, string cipher ("none" or "3des-cbc"), string key data
// and the key data, encrypted whole under "3des-cbc":
//   uint32 length of the integers (padding not counted),
//   RSA: bit-count integers E, D, N, U, Q, P
//   DSA: uint32 0, bit-count integers P, G, Q, Y, X
//   padding to a multiple of 8 when encrypted (bytes of value n, none when
//   already aligned; readers ignore it, since other writers pad at random).
// 3DES-CBC is keyed by MD5(pw) || MD5(pw || MD5(pw))[0..8), the IV is zero.
// Invariants: a magic, key type or cipher the reader does not know, or
// encrypted data that is not whole blocks, means "not this format" and
// leaves the key untouched, so an emptied key stays not Ready; the key is
// filled only once every integer has been read; every buffer that held key
// material or the derived 3DES key is wiped before it is released.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/cipher_factory.h"
#include "crypto/kq_utils.h"
#include "crypto/ssh_data_stream.h"
#include "pki/keyfiles/kq_block_padding.h"
#include "pki/keys/key_derivation.h"
#include "pki/keys/kq_key.h"

namespace tavrin {

namespace {

constexpr uint32_t kMagic = 0x3F6FF9EB;
constexpr const char* kRSAKeyType = "if-modn{sign{rsa-pkcs1-sha1},encrypt{rsa-pkcs1v2-oaep}}";
constexpr const char* kDSAKeyType = "dl-modp{sign{dsa-nist-sha1},dh{plain}}";
constexpr const char* kCipher3DES = "3des-cbc";
constexpr const char* kCipherNone = "none";
constexpr int32_t kCipherBlock = 8;
constexpr size_t kTotalLengthOffset = 4;

// The bit-count integers of the key data, in order. The format's
// coefficient is its first prime's inverse modulo the second; ours is
// Q^-1 mod P, so the first prime field holds this key's Q.
using TRSAField = std::unique_ptr<TBigInteger> TKqRSAData::*;
using TDSAField = std::unique_ptr<TBigInteger> TKqDSAData::*;
constexpr TRSAField kRSALayout[] = {&TKqRSAData::E, &TKqRSAData::D, &TKqRSAData::N,
                                    &TKqRSAData::U, &TKqRSAData::Q, &TKqRSAData::P};
constexpr TDSAField kDSALayout[] = {&TKqDSAData::P, &TKqDSAData::G, &TKqDSAData::Q, &TKqDSAData::Y, &TKqDSAData::X};

std::string ReadText(TSSHDataReader& Reader) {
  const TBytes bytes = Reader.ReadString();
  return std::string(bytes.begin(), bytes.end());
}

// 3DES-CBC under the key derived from Passphrase, with the zero IV.
TSymmetricAlgorithmPtr CreateKeyDataCipher(const std::string& Passphrase) {
  TBytes key;
  TWipeBytesOnExit wipe(key);
  TKqKeyDerivationProcessor::PBKDF1(key, haMD5, Passphrase, TBytes(), CipherFactory::GetKeySize(saTripleDES_cbc),
                                    1, true);
  return CipherFactory::CreateCipher(saTripleDES_cbc, key, TBytes(kCipherBlock, 0));
}

void WriteInteger(TSSHDataStream& Out, const std::unique_ptr<TBigInteger>& Value) {
  if (!Value) throw EKqError(seKeyNotReady);
  Out.WriteBitCountBigInteger(*Value);
}

}  // namespace

void TKqKey::ImportIETFPrivateKey(const TBytes& Data, const std::string& Passphrase) {
  TSSH2DataReader reader(Data);
  if (reader.ReadUInt32() != kMagic) return;
  // The strings carry their own lengths; the total adds nothing to check.
  reader.ReadUInt32();
  const std::string keyType = ReadText(reader);
  TKqAsymmetricAlgorithm algorithm;
  if (keyType == kRSAKeyType) {
    algorithm = aaRSA;
  } else if (keyType == kDSAKeyType) {
    algorithm = aaDSA;
  } else {
    return;
  }
  const std::string cipherName = ReadText(reader);
  const bool encrypted = cipherName == kCipher3DES;
  if (!encrypted && cipherName != kCipherNone) return;
  TBytes keyData = reader.ReadString();
  TWipeBytesOnExit wipeKeyData(keyData);
  if (encrypted) {
    // CBC over a partial block cannot be what a writer produced.
    if (keyData.size() % kCipherBlock != 0) return;
    CreateKeyDataCipher(Passphrase)->Decrypt(keyData.data(), static_cast<int32_t>(keyData.size()));
  }

  TSSH2DataReader material(keyData);
  material.ReadUInt32();  // the integers' length: they end themselves
  if (algorithm == aaDSA) {
    material.ReadUInt32();
    TKqDSAData dsa;
    for (const TDSAField field : kDSALayout) dsa.*field = material.ReadBitCountBigInteger();
    SetAlgorithm(aaDSA);
    dsa_ = std::move(dsa);
  } else {
    TKqRSAData rsa;
    for (const TRSAField field : kRSALayout) rsa.*field = material.ReadBitCountBigInteger();
    SetAlgorithm(aaRSA);
    rsa_ = std::move(rsa);
    // Also where a wrong passphrase that happened to parse is caught.
    CompleteRSAPrivateKey();
  }
  MarkReady();
}

void TKqKey::ExportIETFPrivateKey(TBytes& Data, const std::string& Passphrase) const {
  if (!Ready()) throw EKqError(seKeyNotReady);
  if (algorithm_ == aaEC) throw EKqError(seNotCompatibleFormatWithECKey);
  if (!GetIsPrivate()) throw EKqError(seKeyNotPrivate);

  TSSH2DataStream material;
  material.WriteUInt32(0);  // the integers' length, set below
  if (algorithm_ == aaDSA) {
    material.WriteUInt32(0);
    for (const TDSAField field : kDSALayout) WriteInteger(material, dsa_.*field);
  } else {
    for (const TRSAField field : kRSALayout) WriteInteger(material, rsa_.*field);
  }
  TBytes keyData;
  TWipeBytesOnExit wipeKeyData(keyData);
  {
    TBytes integers = material.ToBytes();
    TWipeBytesOnExit wipeIntegers(integers);
    // Room for the padding first: growing the array later would give back
    // an unwiped copy of the private values.
    keyData.reserve(integers.size() + kCipherBlock);
    keyData.assign(integers.begin(), integers.end());
  }
  PutUInt32BE(static_cast<uint32_t>(keyData.size() - 4), keyData, 0);

  const bool encrypted = !Passphrase.empty();
  if (encrypted) {
    // Unlike PKCS#7, aligned data gets no padding block.
    if (keyData.size() % kCipherBlock != 0) TKqBlockPadding::Pad(keyData, kCipherBlock);
    CreateKeyDataCipher(Passphrase)->Encrypt(keyData.data(), static_cast<int32_t>(keyData.size()));
  }

  TSSH2DataStream out;
  out.WriteUInt32(kMagic);
  out.WriteUInt32(0);  // the total length, set below
  out.WriteAString(algorithm_ == aaDSA ? kDSAKeyType : kRSAKeyType);
  out.WriteAString(encrypted ? kCipher3DES : kCipherNone);
  out.WriteString(keyData);
  Data = out.ToBytes();
  PutUInt32BE(static_cast<uint32_t>(Data.size()), Data, kTotalLengthOffset);
}

}  // namespace tavrin
