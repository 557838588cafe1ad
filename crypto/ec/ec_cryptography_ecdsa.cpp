// ECDSA and key pairs of the Weierstrass engines (SEC 1 section 4.1): random
// scalars, RFC 6979 nonces, signing, verification and the two signature
// encodings.
//
// Secrets: the private key and the nonce enter only the blinded ladder
// (k·G), the constant-time inverse (k^-1 mod N) and N's Barrett products;
// their byte forms are wiped after use. Verification handles public values
// only and takes the NAF path.
//
// Signatures read strictly: DER must be the one minimal encoding of
// SEQUENCE { INTEGER r, INTEGER s } with nothing after it (EKqError 167
// otherwise), and an SSH blob exactly two mpints; a negative r or s answers
// false. So no second byte string verifies for a signature already seen.
#include <memory>

#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/ec/ec_cryptography.h"
#include "crypto/hash/hmac.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/kq_utils.h"
#include "crypto/random/kq_random.h"
#include "crypto/ssh_data_stream.h"

namespace tavrin {

namespace {

using Int = std::unique_ptr<TBigInteger>;

// The leftmost Bits bits of Data as an integer.
Int LeftmostBits(const TBytes& Data, int Bits) {
  Int v = TBigInteger::CreateFromBytes(Data);
  const int64_t excess = static_cast<int64_t>(Data.size()) * 8 - Bits;
  return excess > 0 ? v->ShiftRight(static_cast<int>(excess)) : std::move(v);
}

const THashAlgorithmClass& NonceHashFor(size_t DigestSize) {
  switch (DigestSize) {
    case 20: return THash_SHA1::StaticClassType();
    case 28: return THash_SHA2_224::StaticClassType();
    case 48: return THash_SHA2_384::StaticClassType();
    case 64: return THash_SHA2_512::StaticClassType();
    default: return THash_SHA2_256::StaticClassType();
  }
}

// ---- DER SEQUENCE { INTEGER r, INTEGER s }

void AppendDerLength(TBytes& Out, size_t Length) {
  if (Length < 0x80) {
    Out.push_back(static_cast<uint8_t>(Length));
  } else if (Length <= 0xFF) {
    Out.push_back(0x81);
    Out.push_back(static_cast<uint8_t>(Length));
  } else {
    Out.push_back(0x82);
    Out.push_back(static_cast<uint8_t>(Length >> 8));
    Out.push_back(static_cast<uint8_t>(Length));
  }
}

TBytes DerInteger(const TBigInteger& V) {
  TBytes content = V.GetBytes();
  if (content[0] & 0x80) content.insert(content.begin(), 0x00);
  TBytes out{0x02};
  AppendDerLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

TBytes EncodeDerSignature(const TBigInteger& R, const TBigInteger& S) {
  const TBytes r = DerInteger(R), s = DerInteger(S);
  TBytes out{0x30};
  AppendDerLength(out, r.size() + s.size());
  out.insert(out.end(), r.begin(), r.end());
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

[[noreturn]] void RaiseWrongFormat() { throw EKqError(seWrongDataFormat); }

class TDerSignatureReader {
 public:
  explicit TDerSignatureReader(const TBytes& Data) : data_(Data) {}

  // r and s; a negative INTEGER comes back as null.
  void Read(Int& R, Int& S) {
    if (Byte() != 0x30) RaiseWrongFormat();
    const size_t length = Length();
    if (length != data_.size() - pos_) RaiseWrongFormat();
    R = Integer();
    S = Integer();
    if (pos_ != data_.size()) RaiseWrongFormat();
  }

 private:
  uint8_t Byte() {
    if (pos_ >= data_.size()) RaiseWrongFormat();
    return data_[pos_++];
  }
  // Definite length in its shortest form only.
  size_t Length() {
    const uint8_t first = Byte();
    if (first < 0x80) return first;
    const int count = first & 0x7F;
    if (count == 0 || count > 2) RaiseWrongFormat();
    size_t length = 0;
    for (int i = 0; i < count; ++i) length = (length << 8) | Byte();
    if (length < 0x80 || (count == 2 && length <= 0xFF)) RaiseWrongFormat();
    return length;
  }
  Int Integer() {
    if (Byte() != 0x02) RaiseWrongFormat();
    const size_t length = Length();
    if (length == 0 || length > data_.size() - pos_) RaiseWrongFormat();
    const uint8_t* c = data_.data() + pos_;
    // A leading 00 before a clear top bit, or FF before a set one, is padding
    // that the minimal encoding leaves out.
    if (length > 1 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80)))) RaiseWrongFormat();
    pos_ += length;
    if (c[0] & 0x80) return nullptr;
    return TBigInteger::CreateFromBytes(c, length);
  }

  const TBytes& data_;
  size_t pos_ = 0;
};

// ---- SSH: mpint r, mpint s

TBytes EncodeSshSignature(const TBigInteger& R, const TBigInteger& S) {
  TSSH2DataStream out;
  out.WriteBigInteger(R);
  out.WriteBigInteger(S);
  return out.ToBytes();
}

// Null for a negative mpint (top bit set without the 00 in front).
Int SshMPInt(TSSH2DataReader& Reader) {
  const TBytes bytes = Reader.ReadString();
  if (!bytes.empty() && (bytes[0] & 0x80)) return nullptr;
  return TBigInteger::CreateFromBytes(bytes);
}

}  // namespace

// ---------------------------------------------------------------------------
// Scalars and nonces

std::unique_ptr<TBigInteger> TKqECCryptographyBI::GenerateScalar(IKqRandom* Random) const {
  if (!N || N->IsNotPositive()) throw EKqError(seECCryptographyNotInitialized);
  TIntfPtr<IKqRandom> library;
  if (!Random) {
    library = RequireRandomGenerator();
    Random = library.get();
  }
  const int bits = N->BitCount();
  TBytes buffer(static_cast<size_t>(bits + 7) / 8);
  TWipeBytesOnExit wipe{buffer};
  const Int one = TBigInteger::CreateFromInt(1);
  for (;;) {
    Random->RandomRange(buffer, 0, static_cast<int>(buffer.size()));
    buffer[0] &= static_cast<uint8_t>(0xFF >> (buffer.size() * 8 - bits));
    Int v = TBigInteger::CreateFromBytes(buffer);
    if (v->GreaterOrEqual(*one) && v->LessThan(*N)) return v;
  }
}

std::unique_ptr<TBigInteger> TKqECCryptographyBI::HashToInteger(const TBytes& Hash) const {
  if (!N) throw EKqError(seECCryptographyNotInitialized);
  return LeftmostBits(Hash, N->BitCount());
}

// RFC 6979 section 3.2, with the candidate loop of step h.
std::unique_ptr<TBigInteger> TKqECCryptographyBI::DeterministicNonce(const TBigInteger& D, const TBytes& Hash,
                                                                     int Attempt) const {
  if (!N) throw EKqError(seECCryptographyNotInitialized);
  N->PrepareBarrett();
  const int qlen = N->BitCount();
  const int rlen = (qlen + 7) / 8;
  const THashAlgorithmClass& hash = NonceHashFor(Hash.size());
  const size_t hlen = static_cast<size_t>(hash.GetHashSize());

  TBytes x = D.GetBytesFixed(rlen);
  TBytes h = LeftmostBits(Hash, qlen)->BarrettReduce(*N)->GetBytesFixed(rlen);  // bits2octets
  TBytes v(hlen, 0x01), k(hlen, 0x00), msg, t;
  TWipeBytesOnExit w1{x}, w2{h}, w3{v}, w4{k}, w5{msg}, w6{t};
  // One keyed HMAC object per value of K: each K serves the V update that
  // follows it and every candidate block after it, and keying costs two
  // compressions and the object's set-up.
  std::unique_ptr<THMAC> mac = THMAC::Create(&hash, k);
  // K and V are the generator's secret state: a replaced value is wiped
  // before its buffer goes back to the heap.
  auto replace = [](TBytes& dst, TBytes&& src) {
    WipeBytes(dst);
    dst = std::move(src);
  };
  auto update = [&](const TBytes& data) {
    replace(k, mac->ComputeHash(data));
    mac = THMAC::Create(&hash, k);
    replace(v, mac->ComputeHash(v));
  };
  auto seed = [&](uint8_t separator) {
    msg = v;
    msg.push_back(separator);
    msg.insert(msg.end(), x.begin(), x.end());
    msg.insert(msg.end(), h.begin(), h.end());
    update(msg);
  };
  auto next = [&] {
    msg = v;
    msg.push_back(0x00);
    update(msg);
  };
  seed(0x00);
  seed(0x01);
  const Int one = TBigInteger::CreateFromInt(1);
  for (;;) {
    t.clear();
    while (t.size() * 8 < static_cast<size_t>(qlen)) {
      replace(v, mac->ComputeHash(v));
      t.insert(t.end(), v.begin(), v.end());
    }
    Int candidate = LeftmostBits(t, qlen);
    if (candidate->GreaterOrEqual(*one) && candidate->LessThan(*N) && Attempt-- == 0) return candidate;
    next();
  }
}

// ---------------------------------------------------------------------------
// Key pairs

void TKqECCryptographyBI::GenerateKeyPair(TKqECData& ECData, IKqRandom* Random) {
  RequireCurve();
  if (!G) throw EKqError(seECCryptographyNotInitialized);
  Int d = GenerateScalar(Random);
  std::unique_ptr<TKqECPointBI> q = MulPointSecret(*G, *d, Random);
  if (!IsOnCurve(*q)) throw EKqError(seWrongEllipticCurvesParameters);
  ECData.PrivateKey = std::move(d);
  ECData.PublicPoint = std::move(q);
}

// ---------------------------------------------------------------------------
// Signing

void TKqECCryptographyBI::Sign(TBytes& Signature, const TBytes& Hash, const TPersistent* PrivateKey,
                               const TKqCustomECPoint* PublicPoint) {
  Sign(Signature, Hash, PrivateKey, PublicPoint, DefaultSignatureFormat());
}

void TKqECCryptographyBI::Sign(TBytes& Signature, const TBytes& Hash, const TPersistent* PrivateKey,
                               const TKqCustomECPoint*, TKqECSignatureFormat Format) {
  const auto* d = dynamic_cast<const TBigInteger*>(PrivateKey);
  if (!d) throw EKqError(seInvalidInputArgs);
  SignWith(Signature, Hash, *d, Format);
}

void TKqECCryptographyBI::SignWith(TBytes& Signature, const TBytes& Hash, const TBigInteger& D,
                                   TKqECSignatureFormat Format) const {
  RequireCurve();
  if (!N || !G) throw EKqError(seECCryptographyNotInitialized);
  if (D.IsNotPositive() || D.GreaterOrEqual(*N)) throw EKqError(seInvalidInputArgs);
  N->PrepareBarrett();
  const Int e = HashToInteger(Hash);
  for (int attempt = 0;; ++attempt) {
    const Int k = DeterministicNonce(D, Hash, attempt);
    const std::unique_ptr<TKqECPointBI> point = MulPointSecret(*G, *k, nullptr);
    const Int r = point->X->Modulo(*N);
    if (r->IsZero()) continue;
    Int s = FixedSignatureS(*k, D, *r, *e);
    if (!s) s = k->ModInverseConstTime(*N)->MulMod(*e->Add(*D.MulMod(*r, *N)), *N);
    if (s->IsZero()) continue;
    Signature = Format == esfSSH ? EncodeSshSignature(*r, *s) : EncodeDerSignature(*r, *s);
    return;
  }
}

// ---------------------------------------------------------------------------
// Verification

bool TKqECCryptographyBI::Verify(const TBytes& Hash, const TBytes& Signature, const TKqCustomECPoint* PublicPoint) {
  return Verify(Hash, Signature, PublicPoint, DefaultSignatureFormat());
}

bool TKqECCryptographyBI::Verify(const TBytes& Hash, const TBytes& Signature, const TKqCustomECPoint* PublicPoint,
                                 TKqECSignatureFormat Format) {
  const auto* q = dynamic_cast<const TKqECPointBI*>(PublicPoint);
  if (!q) throw EKqError(seInvalidInputArgs);
  RequireCurve();
  if (!N || !G) throw EKqError(seECCryptographyNotInitialized);
  Int r, s;
  if (Format == esfSSH) {
    TSSH2DataReader reader(Signature);
    r = SshMPInt(reader);
    s = SshMPInt(reader);
    if (reader.Rest() != 0) return false;
  } else {
    TDerSignatureReader(Signature).Read(r, s);
  }
  if (!r || !s) return false;
  const Int one = TBigInteger::CreateFromInt(1);
  if (r->LessThan(*one) || r->GreaterOrEqual(*N) || s->LessThan(*one) || s->GreaterOrEqual(*N)) return false;
  if (q->IsInfinity()) return false;
  if (!q->X || !q->Y) throw EKqError(seInvalidInputArgs);
  if (!q->IsAffine()) throw EKqError(seInvalidInputArgs);

  N->PrepareBarrett();
  const Int e = HashToInteger(Hash);
  std::unique_ptr<TKqECPointBI> sum = FixedVerifySum(*q, *e, *r, *s);
  if (!sum) {
    const Int w = s->ModInverse(*N);
    const Int u1 = e->MulMod(*w, *N);
    const Int u2 = r->MulMod(*w, *N);
    sum = MulPointPublic(*q, *u2);
    // e ≡ 0 (mod N) makes u1 zero: the sum is u2·Q alone.
    if (!u1->IsZero()) {
      const std::unique_ptr<TKqECPointBI> p1 = MulPointPublic(*G, *u1);
      AddPoints(*p1, *sum, *sum);
    }
  }
  if (sum->IsInfinity()) return false;
  ToAffine(*sum);
  return sum->X->Modulo(*N)->IsEqual(*r);
}

}  // namespace tavrin
