// One storage item in a stream: certificates and CRLs as PEM (any of their
// forms on reading), keys as key files, and the "KQ" record that users are
// kept in and that older stores used for keys. A record is the header
// "KQE1", "KQP1", "KQE2" or "KQP2" followed by the Base64 of the body and
// its SHA-1 digest, in lines of 64 characters; "E" bodies are encrypted
// under the storage cipher, variant 1 digests the stored body and variant 2
// the plain one.
// Invariants:
//  - the record format and its cipher (an unsalted SHA-1 of the password as
//    key, a zero IV, no authentication beyond the digest) are weak and are
//    kept only so that stored records stay readable; digests are compared
//    in constant time;
//  - every buffer that held a password digest or a decrypted body is wiped
//    when released;
//  - the item's loading flag is set for the whole of a read and cleared at
//    its end, also after a failure.
#include <cstring>
#include <string>

#include "base/base64.h"
#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/cipher_factory.h"
#include "crypto/kq_utils.h"
#include "pki/keys/kq_key.h"
#include "pki/storage/kq_storage.h"
#include "pki/x509/kq_certificate.h"
#include "pki/x509/kq_crl.h"

namespace tavrin {

namespace {

constexpr size_t kHeaderSize = 4;
constexpr size_t kDigestSize = 20;
constexpr int kRecordLineLength = 64;
constexpr uint8_t kKeyRecordVersion = 1;

TBytes Sha1Of(const uint8_t* Data, size_t Count) {
  return CipherFactory::CreateHash(haSHA1)->ComputeHashRange(Data, 0, static_cast<int64_t>(Count));
}

bool DigestHolds(const TBytes& Payload, size_t BodyLength) {
  const TBytes digest = Sha1Of(Payload.data(), BodyLength);
  return SecureCompare(digest.data(), Payload.data() + BodyLength, kDigestSize) == 0;
}

// Restores the loading flag whatever way a read ends.
class TLoadingScope {
 public:
  explicit TLoadingScope(TKqStorageItem& Item) noexcept : item_(Item) { item_.SetLoading(true); }
  ~TLoadingScope() { item_.SetLoading(false); }
  TLoadingScope(const TLoadingScope&) = delete;
  TLoadingScope& operator=(const TLoadingScope&) = delete;

 private:
  TKqStorageItem& item_;
};

// A key record body: version, private flag, then an unencrypted IETF
// private-key blob or an SSH public-key blob.
void ReadKeyRecord(TKqKey& Key, const TBytes& Body) {
  Key.SetReady(false);
  if (Body.size() < 2 || Body[0] != kKeyRecordVersion) throw EKqError(seWrongDataFormat);
  TBytes data(Body.begin() + 2, Body.end());
  TWipeBytesOnExit wipe(data);
  if (Body[1] != 0)
    Key.ImportIETFPrivateKey(data, std::string());
  else
    Key.ImportSSHPublicKey(data);
  if (!Key.Ready()) throw EKqError(seBrokenKey);
}

}  // namespace

TSymmetricAlgorithmPtr TKqStorage::CreateStorageCipher(TKqSymmetricAlgorithm Algorithm, const std::string& Password) {
  TBytes key = Sha1Of(reinterpret_cast<const uint8_t*>(Password.data()), Password.size());
  TWipeBytesOnExit wipe(key);
  const size_t keySize = static_cast<size_t>(CipherFactory::GetKeySize(Algorithm));
  if (key.size() > keySize) SecureZero(key.data() + keySize, key.size() - keySize);
  key.resize(keySize, 0);
  const TBytes iv(static_cast<size_t>(CipherFactory::GetBlockSize(Algorithm)), 0);
  return CipherFactory::CreateCipher(Algorithm, key, iv);
}

bool TKqStorage::DecodeRecord(const TBytes& Data, TKqSymmetricAlgorithm Algorithm, const std::string& Password,
                              TBytes& Body) {
  if (Data.size() < kHeaderSize) return false;
  const std::string header(Data.begin(), Data.begin() + kHeaderSize);
  if (header != "KQE1" && header != "KQP1" && header != "KQE2" && header != "KQP2") return false;
  TBytes payload = TBase64::DecodeRange(Data, kHeaderSize, Data.size() - kHeaderSize);
  TWipeBytesOnExit wipe(payload);
  if (payload.size() <= kDigestSize + 4) throw EKqError(seWrongDataFormat);
  const size_t bodyLength = payload.size() - kDigestSize;
  const bool firstVariant = header[3] == '1';
  if (firstVariant && !DigestHolds(payload, bodyLength)) throw EKqError(seWrongDataFormat);
  if (!Password.empty() && header[2] == 'E')
    CreateStorageCipher(Algorithm, Password)->Decrypt(payload.data(), static_cast<int32_t>(bodyLength));
  if (!firstVariant && !DigestHolds(payload, bodyLength)) throw EKqError(seWrongDataFormat);
  WipeBytes(Body);
  Body.assign(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(bodyLength));
  return true;
}

void TKqStorage::EncodeRecord(TStream& Stream, TKqStorageItem& Writer, TBytes& Body, TKqSymmetricAlgorithm Algorithm,
                              const std::string& Password) {
  TBytes payload = Body;
  TWipeBytesOnExit wipePayload(payload);
  const TBytes digest = Sha1Of(Body.data(), Body.size());
  const char* header = "KQP2";
  if (!Password.empty()) {
    CreateStorageCipher(Algorithm, Password)->Encrypt(payload.data(), static_cast<int32_t>(payload.size()));
    header = "KQE2";
  }
  payload.insert(payload.end(), digest.begin(), digest.end());
  TBytes text(header, header + kHeaderSize);
  const TBytes encoded = TBase64::Encode(payload);
  text.insert(text.end(), encoded.begin(), encoded.end());
  Writer.WriteLines(Stream, text, kRecordLineLength, false);
}

void TKqStorage::LoadItemFromStream(TStream& Stream, TKqStorageItem* Item, TKqSymmetricAlgorithm Algorithm,
                                    const std::string& Password) {
  const int64_t position = Stream.GetPosition();
  if (Stream.GetSize() - position <= static_cast<int64_t>(kHeaderSize)) throw EKqError(seWrongDataFormat);
  if (Item->Loading()) return;
  TLoadingScope loading(*Item);

  if (auto* certificate = dynamic_cast<TKqCertificate*>(Item)) {
    certificate->ImportFromStream(Stream);
    return;
  }
  if (auto* crl = dynamic_cast<TKqCRL*>(Item)) {
    crl->ImportFromStream(Stream);
    return;
  }
  const int64_t count = std::min<int64_t>(Stream.GetSize() - position, TKqKey::ImportSizeLimit);
  TBytes data(static_cast<size_t>(count));
  TWipeBytesOnExit wipeData(data);
  Stream.ReadBuffer(data.data(), count);
  TBytes body;
  TWipeBytesOnExit wipeBody(body);
  auto* key = dynamic_cast<TKqKey*>(Item);
  if (!DecodeRecord(data, Algorithm, Password, body)) {
    if (!key) throw EKqError(seWrongDataFormat);
    Stream.SetPosition(position);
    key->Import(Stream, Password);
    return;
  }
  if (key)
    ReadKeyRecord(*key, body);
  else
    Item->ReadData(body);
}

void TKqStorage::SaveItemToStream(TStream& Stream, TKqStorageItem* Item, TKqSymmetricAlgorithm Algorithm,
                                  const std::string& Password) {
  if (!Item->Ready())
    throw EKqError::CreateFmt(KqErrorMessage(seObjNotReady), {Item->ClassName()}, seObjNotReady);
  if (auto* key = dynamic_cast<TKqKey*>(Item)) {
    if (key->GetIsPrivate())
      key->ExportTo(Stream, false, Password, Algorithm, kfPKCS8enc, std::string());
    else
      key->ExportTo(Stream, true, std::string(), Algorithm, kfPKCS1, std::string());
    return;
  }
  if (auto* certificate = dynamic_cast<TKqCertificate*>(Item)) {
    certificate->ExportToStream(Stream, cfPEM);
    return;
  }
  if (auto* crl = dynamic_cast<TKqCRL*>(Item)) {
    crl->ExportToStream(Stream, cfPEM);
    return;
  }
  TBytes body;
  TWipeBytesOnExit wipe(body);
  Item->WriteData(body);
  EncodeRecord(Stream, *Item, body, Algorithm, Password);
}

}  // namespace tavrin
