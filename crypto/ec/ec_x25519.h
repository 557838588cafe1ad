// The curve25519 engine of the x25519 row: X25519 key agreement and Ed25519
// signatures behind the common engine slots, with the 32-byte private value
// T32BytesField and the 32-byte public point TKqECPointX25519.
//
// Invariants:
//  - Size is always 32 and IsNamedCurve false; Mode (set by whoever makes
//    the key) says whether the private value is an X25519 scalar or an
//    Ed25519 seed. Only ComputePublicKey (and so GenerateKeyPair) reads it.
//  - Private values are wiped when they are freed or overwritten.
//  - The arithmetic lives in crypto/ec/curve25519.h, which keeps every
//    operation on secrets constant-time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "crypto/ec/ec_cryptography.h"

namespace tavrin {

// The private value of a curve25519 key: the X25519 scalar (unclamped, as
// drawn or read) or the Ed25519 seed.
class T32BytesField : public TPersistent {
 public:
  TAVRIN_CLASS(T32BytesField, TPersistent)

  std::array<uint8_t, 32> Value{};

  T32BytesField() = default;
  ~T32BytesField() override;
  T32BytesField(const T32BytesField&) = delete;
  T32BytesField& operator=(const T32BytesField&) = delete;

  // The first 32 bytes of Data, or 32 zero bytes when Data is shorter.
  static std::unique_ptr<T32BytesField> CreateFromBytes(const TBytes& Data);

  // Another T32BytesField: its bytes. Anything else (null included): the
  // conversion error of TPersistent.
  void Assign(const TPersistent* Source) override;
  // The 32 bytes are equal (compared in constant time).
  bool IsEqual(const T32BytesField& Other) const;
  // A new 32-byte array.
  TBytes GetBytes() const;
};

// A curve25519 public key: an X25519 u-coordinate (little-endian) or an
// encoded Ed25519 point.
class TKqECPointX25519 : public TKqCustomECPoint {
 public:
  TAVRIN_CLASS(TKqECPointX25519, TKqCustomECPoint)

  std::array<uint8_t, 32> Value{};

  void Assign(const TKqCustomECPoint* Source) override;
  bool IsEqual(const TKqCustomECPoint* Other) const override;
};

enum TKqX25519PreHashType : int { phPure = 0, phHash = 1, phCtx = 2 };

class TKqECCryptographyX25519 : public TKqCustomECCryptography {
 public:
  TAVRIN_CLASS(TKqECCryptographyX25519, TKqCustomECCryptography)

  static const TKqECCryptographyClass& Class() { return TKqECCryptographyClass::Of<TKqECCryptographyX25519>(); }

  // phPure: an X25519 key; phHash: an Ed25519 key; phCtx is not offered.
  TKqX25519PreHashType Mode = phPure;

  TKqECCryptographyX25519();

  int GetBitCount() const override { return Size * 8; }
  // The inherited checks and copies, then Mode.
  void Assign(const TKqCustomECCryptography* Source) override;
  // Same class and Size.
  bool IsEqual(const TKqCustomECCryptography* Other) const override;
  const TKqECPointClass& GetPointClass() const override;
  const TClassRef<TPersistent>& GetPrivateKeyClass() const override;
  // X25519(PrivateKey, Point) as a new point; Point must be a
  // TKqECPointX25519 and PrivateKey a T32BytesField, else EKqError 2. The
  // result is returned unchecked: the callers reject an all-zero secret.
  std::unique_ptr<TKqCustomECPoint> MulPoint(const TKqCustomECPoint* Point,
                                             const TPersistent* PrivateKey) const override;
  // Exactly 32 bytes copied without validation; any other Count gives
  // EKqError 226, a range outside Data EKqError 2.
  std::unique_ptr<TKqCustomECPoint> DecodePoint(const TBytes& Data, int Offset, int Count) const override;
  void EncodePoint(TBytes& Data, const TKqCustomECPoint* Point) const override;
  // 32 random bytes from Random (RandomGenerator when null; "Internal Error"
  // when that is missing too) and the public key ComputePublicKey gives.
  void GenerateKeyPair(TKqECData& ECData, IKqRandom* Random) override;
  // The Ed25519 signature of Message (Hash carries the whole message) with
  // the seed PrivateKey. PublicPoint must be the seed's own public key:
  // otherwise EKqError 144 and nothing is signed. Wrong classes: EKqError 2.
  void Sign(TBytes& Signature, const TBytes& Hash, const TPersistent* PrivateKey,
            const TKqCustomECPoint* PublicPoint) override;
  // The Ed25519 verification of Signature over Message (in Hash); false for
  // any malformed signature or key. EKqError 2 for a wrong point class.
  bool Verify(const TBytes& Hash, const TBytes& Signature, const TKqCustomECPoint* PublicPoint) override;

  // A new public point for PrivateKey: X25519(PrivateKey, 9) in phPure, the
  // Ed25519 public key of the seed in phHash, EKqError 228 in any other mode.
  std::unique_ptr<TKqECPointX25519> ComputePublicKey(const T32BytesField& PrivateKey) const;

 protected:
  // The row's numbers are not used: the result is that of the constructor.
  void InitWithParams(const TKqECParameters& Params) override;
};

}  // namespace tavrin
