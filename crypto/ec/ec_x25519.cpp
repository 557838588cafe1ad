// The curve25519 engine: argument checks, the mode, key pairs and the
// private and public value classes around the arithmetic of curve25519.h.
#include "crypto/ec/ec_x25519.h"

#include <cstring>

#include "base/kq_errors.h"
#include "crypto/ec/curve25519.h"
#include "crypto/kq_utils.h"
#include "crypto/random/kq_random.h"

namespace tavrin {

namespace {

[[noreturn]] void RaiseInvalidArgs() { throw EKqError(seInvalidInputArgs); }

// A pointer dynamic_cast gives null both for a null argument and for another class, so the two
// cases raise the same error. The returned reference borrows the caller's object.
const TKqECPointX25519& RequirePoint(const TKqCustomECPoint* Point) {
  const auto* p = dynamic_cast<const TKqECPointX25519*>(Point);
  if (!p) RaiseInvalidArgs();
  return *p;
}

const T32BytesField& RequirePrivate(const TPersistent* PrivateKey) {
  const auto* k = dynamic_cast<const T32BytesField*>(PrivateKey);
  if (!k) RaiseInvalidArgs();
  return *k;
}

}  // namespace

// ---------------------------------------------------------------------------
// T32BytesField

T32BytesField::~T32BytesField() { SecureZero(Value.data(), Value.size()); }

// Value starts zeroed, so short input is not copied in part: 31 bytes give 32 zeros, 40 bytes give
// the first 32. Neither case is reported to the caller.
std::unique_ptr<T32BytesField> T32BytesField::CreateFromBytes(const TBytes& Data) {
  auto field = std::make_unique<T32BytesField>();
  if (Data.size() >= field->Value.size()) std::memcpy(field->Value.data(), Data.data(), field->Value.size());
  return field;
}

void T32BytesField::Assign(const TPersistent* Source) {
  if (const auto* src = dynamic_cast<const T32BytesField*>(Source)) {
    // The array assignment replaces all 32 old bytes in place, so nothing of the previous private
    // value stays in this object.
    Value = src->Value;
    return;
  }
  TPersistent::Assign(Source);
}

bool T32BytesField::IsEqual(const T32BytesField& Other) const {
  // SecureCompare returns 0 for a match, as memcmp does.
  return SecureCompare(Value.data(), Other.Value.data(), Value.size()) == 0;
}

TBytes T32BytesField::GetBytes() const { return TBytes(Value.begin(), Value.end()); }

// ---------------------------------------------------------------------------
// TKqECPointX25519

void TKqECPointX25519::Assign(const TKqCustomECPoint* Source) {
  // A null source leaves the point unchanged, unlike T32BytesField::Assign, which hands null to
  // the base class.
  if (!Source) return;
  const auto* src = dynamic_cast<const TKqECPointX25519*>(Source);
  if (!src) RaiseECAssignError(*Source, *this);
  Value = src->Value;
}

bool TKqECPointX25519::IsEqual(const TKqCustomECPoint* Other) const {
  const auto* o = dynamic_cast<const TKqECPointX25519*>(Other);
  // The bytes are public, so a plain memcmp will do here. A null or foreign Other compares unequal
  // instead of raising.
  return o && std::memcmp(Value.data(), o->Value.data(), Value.size()) == 0;
}

// ---------------------------------------------------------------------------
// TKqECCryptographyX25519

TKqECCryptographyX25519::TKqECCryptographyX25519() { Size = curve25519::kKeySize; }

void TKqECCryptographyX25519::InitWithParams(const TKqECParameters&) {}

void TKqECCryptographyX25519::Assign(const TKqCustomECCryptography* Source) {
  if (!Source) return;
  TKqCustomECCryptography::Assign(Source);  // checks the class
  // The unchecked cast relies on the class check of the base call, so this line must stay after
  // it.
  Mode = static_cast<const TKqECCryptographyX25519&>(*Source).Mode;
}

bool TKqECCryptographyX25519::IsEqual(const TKqCustomECCryptography* Other) const {
  // Comparing ClassInfo addresses demands the exact class, so a descendant with its own class info
  // is unequal. Mode takes no part: a phPure engine equals a phHash one.
  return Other && &Other->ClassInfo() == &ClassInfo() && Other->Size == Size;
}

const TKqECPointClass& TKqECCryptographyX25519::GetPointClass() const {
  return TKqECPointClass::Of<TKqECPointX25519>();
}

const TClassRef<TPersistent>& TKqECCryptographyX25519::GetPrivateKeyClass() const {
  return TClassRef<TPersistent>::Of<T32BytesField>();
}

std::unique_ptr<TKqCustomECPoint> TKqECCryptographyX25519::MulPoint(const TKqCustomECPoint* Point,
                                                                    const TPersistent* PrivateKey) const {
  const TKqECPointX25519& u = RequirePoint(Point);
  const T32BytesField& k = RequirePrivate(PrivateKey);
  auto result = std::make_unique<TKqECPointX25519>();
  // The output comes first, then the scalar, then the u-coordinate. All three are plain byte
  // arrays, so swapped arguments would still compile.
  curve25519::X25519(result->Value.data(), k.Value.data(), u.Value.data());
  return result;
}

std::unique_ptr<TKqCustomECPoint> TKqECCryptographyX25519::DecodePoint(const TBytes& Data, int Offset,
                                                                       int Count) const {
  // Tested before the range, so a wrong Count gives the format error even when Offset is bad too.
  // It also fixes Count at 32, which makes the cast to size_t below harmless.
  if (Count != Size) throw EKqError(seWrongECPointFormat);
  // Offset is compared with the size first so that the subtraction cannot wrap. With 40 bytes of
  // Data, Offset 8 leaves 32 and passes, while Offset 9 leaves 31 and raises.
  if (Offset < 0 || static_cast<size_t>(Offset) > Data.size() ||
      static_cast<size_t>(Count) > Data.size() - static_cast<size_t>(Offset))
    RaiseInvalidArgs();
  auto point = std::make_unique<TKqECPointX25519>();
  std::memcpy(point->Value.data(), Data.data() + Offset, point->Value.size());
  return point;
}

void TKqECCryptographyX25519::EncodePoint(TBytes& Data, const TKqCustomECPoint* Point) const {
  const TKqECPointX25519& p = RequirePoint(Point);
  // Replaces whatever Data held with the bare 32 bytes, with no prefix or length in front.
  Data.assign(p.Value.begin(), p.Value.end());
}

void TKqECCryptographyX25519::GenerateKeyPair(TKqECData& ECData, IKqRandom* Random) {
  // Declared outside the if so that the fallback generator is held until the function returns;
  // Random is only a raw pointer to it.
  TIntfPtr<IKqRandom> shared;
  if (!Random) {
    shared = RequireRandomGenerator();
    Random = shared.get();
  }
  auto key = std::make_unique<T32BytesField>();
  Random->Random(key->Value.data(), static_cast<int>(key->Value.size()));
  // Computed before ECData is touched: if the mode is not supported this throws, ECData keeps its
  // old pair and the new key is wiped by its destructor. Mode must therefore be set before the
  // call.
  std::unique_ptr<TKqECPointX25519> pub = ComputePublicKey(*key);
  ECData.PrivateKey = std::move(key);
  ECData.PublicPoint = std::move(pub);
}

void TKqECCryptographyX25519::Sign(TBytes& Signature, const TBytes& Hash, const TPersistent* PrivateKey,
                                   const TKqCustomECPoint* PublicPoint) {
  const TKqECPointX25519& pub = RequirePoint(PublicPoint);
  const T32BytesField& seed = RequirePrivate(PrivateKey);
  // The signature is built in a local buffer and moved out only on success, so Signature keeps its
  // old content when signing throws.
  TBytes sig(curve25519::kSignatureSize);
  if (!curve25519::Ed25519Sign(sig.data(), Hash.data(), Hash.size(), seed.Value.data(), pub.Value.data()))
    throw EKqError(seBrokenKey);
  Signature = std::move(sig);
}

bool TKqECCryptographyX25519::Verify(const TBytes& Hash, const TBytes& Signature,
                                     const TKqCustomECPoint* PublicPoint) {
  const TKqECPointX25519& pub = RequirePoint(PublicPoint);
  return curve25519::Ed25519Verify(Hash.data(), Hash.size(), Signature.data(), Signature.size(),
                                   pub.Value.data());
}

std::unique_ptr<TKqECPointX25519> TKqECCryptographyX25519::ComputePublicKey(const T32BytesField& PrivateKey) const {
  auto point = std::make_unique<TKqECPointX25519>();
  switch (Mode) {
    case phPure: {
      // The first byte is 9 and the rest are zero, which is the number 9 in little-endian order,
      // the base point of X25519.
      static const uint8_t kBaseU[32] = {9};
      curve25519::X25519(point->Value.data(), PrivateKey.Value.data(), kBaseU);
      break;
    }
    case phHash:
      curve25519::Ed25519PublicKey(point->Value.data(), PrivateKey.Value.data());
      break;
    // phCtx ends here, as does any other integer cast to the enum.
    default:
      throw EKqError(sePreHashTypeNotSupported);
  }
  return point;
}

}  // namespace tavrin
