// Elliptic-curve points and engines: the abstract point and engine every curve
// uses, their class references, the key's EC record, and the engines for short
// Weierstrass curves with TBigInteger coordinates, over prime fields
// (TKqECCryptographyFp, Jacobian coordinates) and binary fields GF(2^m)
// (TKqECCryptographyF2m, López–Dahab coordinates when a is 0 or 1, affine
// otherwise).
//
// Invariants:
//  - A point's Z = 0 (or a missing Z) is the point at infinity, Z = 1 an
//    affine point. Points handed to callers, base points and decoded points
//    are affine; only the inside of a scalar multiplication is projective.
//  - An engine is read-only once its curve values are present and
//    PrepareField has run (CreateWithParams, Assign, or a key-file reader
//    filling an engine made with Create); SSHSignatureFormat alone may change.
//    Any number of threads may then use it at once.
//  - Every point and integer an operation returns is new and owned by the
//    caller; temporaries are freed (and their words wiped) on every path.
//
// Timing: MulPoint's scalar is a private key, so it never drives a branch or
// a table index at the point level: the scalar is blinded as k + r·C (r 64
// random bits, C the group's order N·h) and shifted by a multiple of C so
// that its top bit sits at a fixed place, then a Montgomery ladder runs over
// bitlen(C) + 65 bits with one addition, one doubling and one masked swap per
// bit. TBigInteger itself is variable-time, so this hardens the legacy curves
// rather than making them constant-time. MulPointPublic keeps the faster
// width-5 NAF (digits, branches and table indexes follow the scalar) for
// public scalars: signature verification. The one field inversion per
// multiplication (ToAffine) follows a sequence set by the field alone
// (Fermat's Z^(P-2) on prime fields, the fixed-sequence polynomial inverse on
// binary fields), never Euclid's value-driven branches.
//
// ECDSA: the nonce is RFC 6979's deterministic k (HMAC over the hash whose
// size matches the digest, else SHA-256), so a weak or repeated random draw
// cannot reveal the key; k^-1 mod N is the constant-time inverse. The digest
// becomes an integer by its leftmost bitlen(N) bits (SEC 1). Signatures are
// DER SEQUENCE { INTEGER r, INTEGER s } read strictly (only the minimal
// encoding), or SSH's two mpints; a negative value in either answers false.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/kq_base_utils.h"
#include "base/rtl_classes.h"
#include "base/rtl_types.h"
#include "crypto/bigint/big_integer.h"
#include "crypto/ec/ec_curve_table.h"

namespace tavrin {

class IKqRandom;
class TKqECPointBI;
struct TKqECData;
class TKqCustomECCryptography;

// ---------------------------------------------------------------------------
// Points.

class TKqCustomECPoint : public TObject {
 public:
  TAVRIN_CLASS(TKqCustomECPoint, TObject)

  // Source null: nothing. A source of another point class raises EConvertError
  // "Cannot assign a <source class> to a <own class>".
  virtual void Assign(const TKqCustomECPoint* Source) = 0;
  virtual bool IsEqual(const TKqCustomECPoint* Other) const = 0;
};

using TKqECPointClass = TClassRef<TKqCustomECPoint>;

class TKqECPointBI : public TKqCustomECPoint {
 public:
  TAVRIN_CLASS(TKqECPointBI, TKqCustomECPoint)

  // Any coordinate may be missing. See the file comment for what Z means.
  std::unique_ptr<TBigInteger> X;
  std::unique_ptr<TBigInteger> Y;
  std::unique_ptr<TBigInteger> Z;

  // The coordinates become copies of Source's; a missing one stays missing.
  void Assign(const TKqCustomECPoint* Source) override;
  // True when Other is a TKqECPointBI and every coordinate present here is
  // present and equal there. Representations are compared, so both points
  // must be affine for the answer to mean the same curve point.
  bool IsEqual(const TKqCustomECPoint* Other) const override;

  // Z missing or zero.
  bool IsInfinity() const noexcept;
  // Z present and equal to 1.
  bool IsAffine() const noexcept;
};

// ---------------------------------------------------------------------------
// Engines.

// Signature encodings of Sign and Verify: DER for X.509, CMS and TLS; the SSH
// blob of two mpints (RFC 5656 section 3.1.2 without the name and framing).
enum TKqECSignatureFormat { esfDER, esfSSH };

// Class reference of the engines: Create is the plain virtual constructor,
// CreateWithParams builds an engine for a row of the curve table.
class TKqECCryptographyClass : public TClassRef<TKqCustomECCryptography> {
 public:
  using TClassRef::TClassRef;

  template <class T>
  static const TKqECCryptographyClass& Of() {
    static const TKqECCryptographyClass ref{T::StaticClassInfo(), &Construct<T>};
    return ref;
  }

  std::unique_ptr<TKqCustomECCryptography> CreateWithParams(const TKqECParameters& Params) const;
};

class TKqCustomECCryptography : public TObject {
 public:
  TAVRIN_CLASS(TKqCustomECCryptography, TObject)

  TKqCustomECCryptography() = default;
  TKqCustomECCryptography(const TKqCustomECCryptography&) = delete;
  TKqCustomECCryptography& operator=(const TKqCustomECCryptography&) = delete;

  // True for an engine made from a row of the curve table; the key-file
  // writers choose the named or the explicit parameter form by it.
  bool IsNamedCurve = false;
  // Bytes of one field element or coordinate; 0 until the engine is filled.
  int32_t Size = 0;
  // Signature encoding of Sign and Verify: SSH mpint pairs when set, DER
  // otherwise. Assign does not copy it.
  bool SSHSignatureFormat = false;

  virtual int GetBitCount() const = 0;
  // Source null: nothing. Source of another class than this engine's own:
  // EConvertError "Cannot assign a %s to a %s". Otherwise IsNamedCurve and
  // Size are copied (descendants copy their curve values).
  virtual void Assign(const TKqCustomECCryptography* Source);
  virtual bool IsEqual(const TKqCustomECCryptography* Other) const = 0;
  virtual const TKqECPointClass& GetPointClass() const = 0;
  virtual const TClassRef<TPersistent>& GetPrivateKeyClass() const = 0;
  // PrivateKey · Point as a new affine point.
  virtual std::unique_ptr<TKqCustomECPoint> MulPoint(const TKqCustomECPoint* Point,
                                                     const TPersistent* PrivateKey) const = 0;
  // A new point from the octet string Data[Offset .. Offset + Count - 1].
  virtual std::unique_ptr<TKqCustomECPoint> DecodePoint(const TBytes& Data, int Offset,
                                                        int Count) const = 0;
  virtual void EncodePoint(TBytes& Data, const TKqCustomECPoint* Point) const = 0;
  virtual void GenerateKeyPair(TKqECData& ECData, IKqRandom* Random) = 0;
  // Sign and Verify in the encoding SSHSignatureFormat selects.
  virtual void Sign(TBytes& Signature, const TBytes& Hash, const TPersistent* PrivateKey,
                    const TKqCustomECPoint* PublicPoint) = 0;
  virtual bool Verify(const TBytes& Hash, const TBytes& Signature, const TKqCustomECPoint* PublicPoint) = 0;
  // The same with the encoding given per call, so that a shared engine never
  // depends on a flag another caller set. An engine whose signatures have one
  // encoding only (Ed25519) keeps these defaults, which ignore Format.
  virtual void Sign(TBytes& Signature, const TBytes& Hash, const TPersistent* PrivateKey,
                    const TKqCustomECPoint* PublicPoint, TKqECSignatureFormat Format);
  virtual bool Verify(const TBytes& Hash, const TBytes& Signature, const TKqCustomECPoint* PublicPoint,
                      TKqECSignatureFormat Format);
  // The encoding of the plain Sign and Verify.
  TKqECSignatureFormat DefaultSignatureFormat() const noexcept { return SSHSignatureFormat ? esfSSH : esfDER; }

  // Value's minimal big-endian bytes, left-padded with zeros to Size bytes
  // when shorter (a longer value is returned whole). EKqError 149 for a
  // negative value.
  void IntToFixedBytes(const TBigInteger& Value, TBytes& Data) const;

 protected:
  friend class TKqECCryptographyClass;
  // The work of CreateWithParams after construction: IsNamedCurve and Size
  // from the row (descendants read their curve values).
  virtual void InitWithParams(const TKqECParameters& Params);
};

// Raises the EConvertError of Assign for two unrelated classes.
[[noreturn]] void RaiseECAssignError(const TObject& Source, const TObject& Dest);

// Weierstrass engine with TBigInteger arithmetic. P is the field prime, or for
// a binary field the reduction polynomial (bit i = coefficient of x^i); A and
// B are the curve coefficients, N the order of the base point G.
class TKqECCryptographyBI : public TKqCustomECCryptography {
 public:
  TAVRIN_CLASS(TKqECCryptographyBI, TKqCustomECCryptography)

  std::unique_ptr<TBigInteger> P;
  std::unique_ptr<TBigInteger> A;
  std::unique_ptr<TBigInteger> B;
  std::unique_ptr<TBigInteger> N;
  std::unique_ptr<TKqECPointBI> G;
  // Kept from explicit domain parameters so that they can be written back;
  // never used in the arithmetic.
  TBytes Seed;
  int32_t Cofactor = 0;

  // The bit length of P (m + 1 on a binary field); 0 when P is missing.
  int GetBitCount() const override;
  // Copies Seed, Cofactor, P, A, B, N (a missing value stays missing) and G,
  // then prepares the field.
  void Assign(const TKqCustomECCryptography* Source) override;
  // Same class, same Size, P, A, B, N present and equal, base points equal.
  bool IsEqual(const TKqCustomECCryptography* Other) const override;
  const TKqECPointClass& GetPointClass() const override;
  const TClassRef<TPersistent>& GetPrivateKeyClass() const override;
  // Point must be an affine TKqECPointBI and PrivateKey a TBigInteger, else
  // EKqError 2; a negative scalar raises 149; a result at infinity (scalar 0
  // or a multiple of the point's order) raises 221. The blinded ladder (file
  // comment) draws its blinding from the system's random source.
  std::unique_ptr<TKqCustomECPoint> MulPoint(const TKqCustomECPoint* Point,
                                             const TPersistent* PrivateKey) const override;
  // Scalar · Point by the width-5 NAF, for public scalars only. The result is
  // affine, or the point at infinity (Z = 0) instead of an error. Point must
  // be affine (EKqError 2); a negative scalar raises 149.
  std::unique_ptr<TKqECPointBI> MulPointPublic(const TKqECPointBI& Point, const TBigInteger& Scalar) const;
  // Scalar · Point by the blinded ladder, with the blinding drawn from Random
  // (null: the system's random source). The same checks and errors as
  // MulPoint.
  std::unique_ptr<TKqECPointBI> MulPointSecret(const TKqECPointBI& Point, const TBigInteger& Scalar,
                                               IKqRandom* Random) const;
  // SEC 1 uncompressed form: 0x04 || X || Y with Size bytes each, or the one
  // byte 0x00 for the point at infinity. Anything else, a coordinate outside
  // the field, or a point off the curve raises EKqError 226; a range that
  // leaves Data raises 2.
  std::unique_ptr<TKqCustomECPoint> DecodePoint(const TBytes& Data, int Offset, int Count) const override;
  // The form DecodePoint reads; the coordinates are written as stored, so the
  // point must be affine. EKqError 2 for another point class.
  void EncodePoint(TBytes& Data, const TKqCustomECPoint* Point) const override;
  // PrivateKey := GenerateScalar (Random), PublicPoint := PrivateKey · G by
  // the ladder; EKqError 227 when that point is not on the curve.
  void GenerateKeyPair(TKqECData& ECData, IKqRandom* Random) override;
  // ECDSA. PrivateKey must be a TBigInteger in 1 .. N-1 (EKqError 2
  // otherwise); PublicPoint is not used. Writes the signature in Format.
  void Sign(TBytes& Signature, const TBytes& Hash, const TPersistent* PrivateKey,
            const TKqCustomECPoint* PublicPoint) override;
  void Sign(TBytes& Signature, const TBytes& Hash, const TPersistent* PrivateKey,
            const TKqCustomECPoint* PublicPoint, TKqECSignatureFormat Format) override;
  // False for a signature that does not verify, has r or s outside 1 .. N-1
  // or negative, or a public point at infinity. A DER signature that is not
  // the minimal encoding of SEQUENCE { INTEGER, INTEGER } raises 167; an SSH
  // blob that ends early raises the reader's 35. PublicPoint must be a
  // TKqECPointBI with X and Y (EKqError 2).
  bool Verify(const TBytes& Hash, const TBytes& Signature, const TKqCustomECPoint* PublicPoint) override;
  bool Verify(const TBytes& Hash, const TBytes& Signature, const TKqCustomECPoint* PublicPoint,
              TKqECSignatureFormat Format) override;

  // A uniformly random integer in 1 .. N-1 from Random (null: the library's
  // RandomGenerator, and the plain exception "Internal Error" when that is
  // missing). The random bytes are wiped. EKqError 225 without N.
  std::unique_ptr<TBigInteger> GenerateScalar(IKqRandom* Random) const;
  // The leftmost bitlen(N) bits of a digest as an integer (SEC 1 4.1.3 step
  // 5; RFC 6979's bits2int): the whole digest when it is not longer.
  std::unique_ptr<TBigInteger> HashToInteger(const TBytes& Hash) const;
  // RFC 6979's nonce for the private key D and the digest Hash, with HMAC
  // over the hash class whose size equals the digest's (SHA-1, SHA-224,
  // SHA-256, SHA-384, SHA-512), SHA-256 for any other size. Attempt 0 is the
  // first candidate; each further attempt is the next one (for an r or s of
  // zero).
  std::unique_ptr<TBigInteger> DeterministicNonce(const TBigInteger& D, const TBytes& Hash, int Attempt) const;

  // Field and group operations. Result may be the same object as an operand.
  virtual void NegatePoint(TKqECPointBI& Point) const = 0;
  virtual void AddPoints(const TKqECPointBI& P1, const TKqECPointBI& P2, TKqECPointBI& Result) const = 0;
  virtual void DoublePoint(const TKqECPointBI& Point, TKqECPointBI& Result) const = 0;
  // Projective to affine; EKqError 221 for the point at infinity.
  virtual void ToAffine(TKqECPointBI& Point) const = 0;
  virtual bool IsBinaryField() const { return false; }
  // The curve equation on the stored (affine) X and Y. EKqError 225 when the
  // engine lacks P, A or B; 2 when the point lacks X or Y.
  virtual bool IsOnCurve(const TKqECPointBI& Point) const = 0;
  // Checks the curve values the arithmetic needs (EKqError 225) and prepares
  // P's reduction data once.
  virtual void PrepareField() = 0;

  // Width-5 non-adjacent form of a non-negative Scalar, least significant
  // digit first; every digit is 0 or odd with |d| <= 15. EKqError 220 when the
  // recoding comes out inconsistent, 149 for a negative scalar.
  std::vector<int> ComputeWNAF(const TBigInteger& Scalar) const;
  // Fixed-width constant-time forms an engine may offer for its curve:
  // Scalar · Point made affine, and the signature's s = K^-1 (E + D·R)
  // mod N. They give what the generic code gives, or nullptr when the
  // engine has none for these parameters (the generic code then runs).
  virtual std::unique_ptr<TKqECPointBI> FixedMulSecret(const TKqECPointBI&, const TBigInteger&) const {
    return nullptr;
  }
  virtual std::unique_ptr<TBigInteger> FixedSignatureS(const TBigInteger&, const TBigInteger&, const TBigInteger&,
                                                       const TBigInteger&) const {
    return nullptr;
  }
  // u1·G + u2·Q made affine (or at infinity) for Verify's public values,
  // with w = S^-1, u1 = E·w and u2 = R·w mod N (0 < R, S < N).
  virtual std::unique_ptr<TKqECPointBI> FixedVerifySum(const TKqECPointBI&, const TBigInteger&, const TBigInteger&,
                                                       const TBigInteger&) const {
    return nullptr;
  }
  // Z := 0, created when missing.
  static void SetInfinity(TKqECPointBI& Point);
  // Dest's coordinates become copies of Source's; nothing for one object.
  static void CopyPoint(const TKqECPointBI& Source, TKqECPointBI& Dest);

 protected:
  void InitWithParams(const TKqECParameters& Params) override;
  // EKqError 225 unless P, A and B are present.
  void RequireCurve() const;
  // EKqError 2 unless the point has X and Y.
  static void RequireXY(const TKqECPointBI& Point);
  // A sum with an operand at infinity: Result := a copy of the other operand
  // and true. Otherwise checks that both operands have X and Y and that the
  // curve is present, and answers false.
  bool SumWithInfinity(const TKqECPointBI& P1, const TKqECPointBI& P2, TKqECPointBI& Result) const;
  // Point := (X, Y, Z), taking ownership (the operations compute every new
  // coordinate before storing, so a result may replace an operand).
  static void SetCoordinates(TKqECPointBI& Point, std::unique_ptr<TBigInteger> X, std::unique_ptr<TBigInteger> Y,
                             std::unique_ptr<TBigInteger> Z);
  // True when V is a reduced element of the field (below P, or of degree
  // below m).
  bool IsFieldElement(const TBigInteger& V) const;

  // The ladder's field-specific parts. Start: R0 := Base, R1 := 2·Base.
  // Step: R1 := R0 + R1, R0 := 2·R0 (R1 - R0 stays Base). Finish: R0 made
  // affine (EKqError 221 at infinity); R1 may be used up.
  virtual void LadderStart(const TKqECPointBI& Base, TKqECPointBI& R0, TKqECPointBI& R1) const = 0;
  virtual void LadderStep(const TKqECPointBI& Base, TKqECPointBI& R0, TKqECPointBI& R1) const = 0;
  virtual void LadderFinish(const TKqECPointBI& Base, TKqECPointBI& R0, TKqECPointBI& R1) const = 0;
  // False when the ladder's formulas cannot take Base (binary fields: x = 0,
  // the point of order 2); such a point is public and goes through the NAF.
  virtual bool LadderAccepts(const TKqECPointBI&) const { return true; }
  // The order of the curve's group, N·h, with h rounded from (q + 1) / N.
  std::unique_ptr<TBigInteger> GroupOrder() const;

 private:
  void SignWith(TBytes& Signature, const TBytes& Hash, const TBigInteger& D, TKqECSignatureFormat Format) const;
};

// y^2 = x^3 + ax + b over GF(p), computed in Jacobian coordinates
// (x = X/Z^2, y = Y/Z^3) with Barrett reduction modulo P.
class TKqECCryptographyFp : public TKqECCryptographyBI {
 public:
  TAVRIN_CLASS(TKqECCryptographyFp, TKqECCryptographyBI)

  static const TKqECCryptographyClass& Class() { return TKqECCryptographyClass::Of<TKqECCryptographyFp>(); }

  void NegatePoint(TKqECPointBI& Point) const override;
  void AddPoints(const TKqECPointBI& P1, const TKqECPointBI& P2, TKqECPointBI& Result) const override;
  void DoublePoint(const TKqECPointBI& Point, TKqECPointBI& Result) const override;
  void ToAffine(TKqECPointBI& Point) const override;
  bool IsOnCurve(const TKqECPointBI& Point) const override;
  void PrepareField() override;
  // Fixed-width paths for the secp256r1, secp384r1 and secp521r1
  // parameters (ec_fixed_curve.h); other parameters get nullptr.
  std::unique_ptr<TKqECPointBI> FixedMulSecret(const TKqECPointBI& Point, const TBigInteger& Scalar) const override;
  std::unique_ptr<TBigInteger> FixedSignatureS(const TBigInteger& K, const TBigInteger& D, const TBigInteger& R,
                                               const TBigInteger& E) const override;
  std::unique_ptr<TKqECPointBI> FixedVerifySum(const TKqECPointBI& Q, const TBigInteger& E, const TBigInteger& R,
                                               const TBigInteger& S) const override;

 protected:
  // Jacobian addition and doubling on the two points.
  void LadderStart(const TKqECPointBI& Base, TKqECPointBI& R0, TKqECPointBI& R1) const override;
  void LadderStep(const TKqECPointBI& Base, TKqECPointBI& R0, TKqECPointBI& R1) const override;
  void LadderFinish(const TKqECPointBI& Base, TKqECPointBI& R0, TKqECPointBI& R1) const override;
};

// y^2 + xy = x^3 + ax^2 + b over GF(2^m). López–Dahab coordinates
// (x = X/Z, y = Y/Z^2) when a is 0 or 1, whose addition is mixed: its second
// operand must be affine (EKqError 2 otherwise); affine coordinates for any
// other a.
class TKqECCryptographyF2m : public TKqECCryptographyBI {
 public:
  TAVRIN_CLASS(TKqECCryptographyF2m, TKqECCryptographyBI)

  static const TKqECCryptographyClass& Class() { return TKqECCryptographyClass::Of<TKqECCryptographyF2m>(); }

  // Bit length of A, set by PrepareField: 0 or 1 means a = 0 or a = 1.
  int32_t ABitCount = 0;

  void NegatePoint(TKqECPointBI& Point) const override;
  void AddPoints(const TKqECPointBI& P1, const TKqECPointBI& P2, TKqECPointBI& Result) const override;
  void DoublePoint(const TKqECPointBI& Point, TKqECPointBI& Result) const override;
  void ToAffine(TKqECPointBI& Point) const override;
  bool IsBinaryField() const override { return true; }
  bool IsOnCurve(const TKqECPointBI& Point) const override;
  void PrepareField() override;

 protected:
  // López–Dahab's x-only ladder (X and Z only; a does not enter it) with the
  // y-coordinate recovered at the end, for every a.
  void LadderStart(const TKqECPointBI& Base, TKqECPointBI& R0, TKqECPointBI& R1) const override;
  void LadderStep(const TKqECPointBI& Base, TKqECPointBI& R0, TKqECPointBI& R1) const override;
  void LadderFinish(const TKqECPointBI& Base, TKqECPointBI& R0, TKqECPointBI& R1) const override;
  bool LadderAccepts(const TKqECPointBI& Base) const override;

 private:
  bool UsesLopezDahab() const noexcept { return ABitCount <= 1; }
  void AddAffine(const TKqECPointBI& P1, const TKqECPointBI& P2, TKqECPointBI& Result) const;
};

// ---------------------------------------------------------------------------
// The EC part of a key. Its holder owns the three objects; PrivateKey is a
// TBigInteger for the Weierstrass engines.

struct TKqECData {
  TKqECName ECName = x25519;
  std::unique_ptr<TKqCustomECCryptography> ECCryptography;
  std::unique_ptr<TKqCustomECPoint> PublicPoint;
  std::unique_ptr<TPersistent> PrivateKey;
};

namespace ec_testing {
// Test-only: while a trace is installed on a thread (TScopedOpTrace), the
// field arithmetic and the ladder's swaps on that thread append one letter
// per operation, so that a test can compare operation sequences.
struct TECOpTrace {
  std::string Ops;
};
// constinit: no dynamic initialisation, so other libraries reach it directly
// rather than through a TLS wrapper that resolves to null across them.
extern constinit thread_local TECOpTrace* ActiveOpTrace;
// The number of traces installed on any thread. RecordOp runs in every
// field operation; the thread-local lookup (a call in position-independent
// code) is made only while some trace exists.
extern constinit std::atomic<int> InstalledOpTraces;
inline __attribute__((always_inline)) void RecordOp(char Op) {
  if (InstalledOpTraces.load(std::memory_order_relaxed) != 0 && ActiveOpTrace) [[unlikely]]
    ActiveOpTrace->Ops.push_back(Op);
}
class TScopedOpTrace {
 public:
  explicit TScopedOpTrace(TECOpTrace& Trace) : previous_(ActiveOpTrace) {
    InstalledOpTraces.fetch_add(1);
    ActiveOpTrace = &Trace;
  }
  ~TScopedOpTrace() {
    ActiveOpTrace = previous_;
    InstalledOpTraces.fetch_sub(1);
  }
  TScopedOpTrace(const TScopedOpTrace&) = delete;
  TScopedOpTrace& operator=(const TScopedOpTrace&) = delete;

 private:
  TECOpTrace* previous_;
};
}  // namespace ec_testing

}  // namespace tavrin
