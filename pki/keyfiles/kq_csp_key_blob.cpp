// The raw CryptoAPI key blobs, PUBLICKEYBLOB and PRIVATEKEYBLOB, of RSA and
// DSS keys: a 16-byte header (type, version, reserved, algorithm id, magic,
// bit length L, little-endian) and then the key's integers as little-endian
// magnitudes of sizes set by L.
//   RSA: exponent (4), modulus (L/8); private: prime 1, prime 2,
//        exponent 1, exponent 2, coefficient (L/16 each), private exponent (L/8)
//   DSS: P (L/8), Q (20), G (L/8); public Y (L/8), private X (20); the seed
//        block after them is not read
// Invariants: every field is bounds-checked in 64-bit arithmetic before it is
// read, so no L makes a read leave the blob; the material is replaced whole.
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/kq_utils.h"
#include "pki/keys/kq_key.h"

namespace tavrin {

namespace {

constexpr uint8_t kPublicKeyBlob = 6;
constexpr uint8_t kPrivateKeyBlob = 7;
constexpr uint32_t kCalgRSASign = 0x2400;
constexpr uint32_t kCalgRSAKeyx = 0xA400;
constexpr uint32_t kCalgDSSSign = 0x2200;
constexpr size_t kHeaderSize = 16;
constexpr int64_t kDSSQSize = 20;

// Reads the blob's little-endian fields one after another.
class TBlobFields {
 public:
  TBlobFields(const TBytes& Blob, size_t Offset) : blob_(Blob), offset_(static_cast<int64_t>(Offset)) {}

  // The next Count bytes as an unsigned integer; EKqError 2 past the end.
  std::unique_ptr<TBigInteger> Next(int64_t Count) {
    if (Count < 0 || offset_ + Count > static_cast<int64_t>(blob_.size())) throw EKqError(seInvalidInputArgs);
    if (Count == 0) return TBigInteger::CreateFromInt(0);
    TBytes bytes = TBigInteger::BytesLEToBE(blob_, static_cast<int>(offset_), static_cast<int>(Count));
    TWipeBytesOnExit wipe(bytes);
    offset_ += Count;
    return TBigInteger::CreateFromBytes(bytes);
  }
  void Skip(int64_t Count) {
    if (offset_ + Count > static_cast<int64_t>(blob_.size())) throw EKqError(seInvalidInputArgs);
    offset_ += Count;
  }

 private:
  const TBytes& blob_;
  int64_t offset_;
};

bool MagicIs(const TBytes& Blob, const char* Magic) { return std::memcmp(Blob.data() + 8, Magic, 4) == 0; }

}  // namespace

void TKqKey::ImportCSPBlob(const TBytes& Data) {
  if (Data.size() < kHeaderSize) RaiseBrokenKey();
  const uint8_t type = Data[0];
  if (type != kPublicKeyBlob && type != kPrivateKeyBlob) throw EKqError(seWrongDataFormat);
  const bool isPrivate = type == kPrivateKeyBlob;
  const uint32_t algorithmId = GetUInt32LE(Data, 4);
  TKqAsymmetricAlgorithm algorithm;
  if (algorithmId == kCalgRSASign || algorithmId == kCalgRSAKeyx) {
    if (!MagicIs(Data, isPrivate ? "RSA2" : "RSA1")) RaiseBrokenKey();
    algorithm = aaRSA;
  } else if (algorithmId == kCalgDSSSign) {
    if (!MagicIs(Data, isPrivate ? "DSS2" : "DSS1")) RaiseBrokenKey();
    algorithm = aaDSA;
  } else {
    throw EKqError(seWrongDataFormat);
  }
  SetAlgorithm(algorithm);
  const int64_t bits = GetUInt32LE(Data, 12);
  const int64_t bytes = bits / 8;
  const int64_t halfBytes = bits / 16;
  TBlobFields fields(Data, kHeaderSize);
  if (algorithm == aaRSA) {
    TKqRSAData rsa;
    rsa.E = fields.Next(4);
    rsa.N = fields.Next(bytes);
    if (isPrivate) {
      rsa.P = fields.Next(halfBytes);
      rsa.Q = fields.Next(halfBytes);
      // The CRT exponents are computed from D instead.
      fields.Skip(2 * halfBytes);
      rsa.U = fields.Next(halfBytes);
      rsa.D = fields.Next(bytes);
    }
    rsa_ = std::move(rsa);
    if (isPrivate) CompleteRSAPrivateKey();
  } else {
    TKqDSAData dsa;
    dsa.P = fields.Next(bytes);
    dsa.Q = fields.Next(kDSSQSize);
    dsa.G = fields.Next(bytes);
    if (isPrivate)
      dsa.X = fields.Next(kDSSQSize);
    else
      dsa.Y = fields.Next(bytes);
    dsa_ = std::move(dsa);
    if (isPrivate) ComputeDSAPublicKey();
  }
  MarkReady();
}

}  // namespace tavrin
