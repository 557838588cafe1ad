// The elliptic-curve branches of the DER key entries: SubjectPublicKeyInfo
// (RFC 5480, and RFC 8410 or the ENUMERATED-parameter form for curve25519),
// the SEC 1 ECPrivateKey, PKCS#8 PrivateKeyInfo, the bare curve25519 private
// key, and the X9.62 domain parameters over prime and binary fields.
// Invariants:
//  - a domain is either a named curve of the curve table or explicit values
//    that equal a row of it (field, A, B, base point, order and a given
//    cofactor): a made-up curve or generator never becomes a key's engine;
//  - the public point of a private key is always computed from the private
//    value, never taken from the file;
//  - curve25519 keys are written with 1.3.101.110 (X25519 mode) or
//    1.3.101.112 (Ed25519 mode) and no parameters, as RFC 8410 has them;
//  - buffers that held private values are wiped before they are released.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/cipher_suites.h"
#include "crypto/ec/ec_curve_table.h"
#include "crypto/ec/curve25519.h"
#include "crypto/ec/ec_x25519.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/keyfiles/kq_key_oids.h"
#include "pki/keys/kq_key.h"

namespace tavrin {

namespace {

constexpr const char* kECPublicKeyOID = keyoid::kECPublicKey;
constexpr const char* kECRestrictedOID = keyoid::kECRestricted;
constexpr const char* kCurve25519OID = keyoid::kCurve25519;
constexpr const char* kX25519OID = keyoid::kX25519;
constexpr const char* kEd25519OID = keyoid::kEd25519;
constexpr const char* kPrimeFieldOID = "1.2.840.10045.1.1";
constexpr const char* kBinaryFieldOID = "1.2.840.10045.1.2";
constexpr const char* kTrinomialOID = "1.2.840.10045.1.2.3.2";
constexpr const char* kPentanomialOID = "1.2.840.10045.1.2.3.3";
// Above the degree of every binary field of the curve table, so that a
// file cannot make the reader build an enormous polynomial.
constexpr int64_t kMaxFieldDegree = 1024;

using TBigIntegerPtr = std::unique_ptr<TBigInteger>;

[[noreturn]] void RaiseUnknownParameters() { throw EKqError(seUnknownECParametersFormat); }

// The identifier of a SubjectPublicKeyInfo, whose algorithm SEQUENCE shares
// the element name.
TKqLexemInfo& KeyAlgorithm(TKqASN1Compiler& Compiler) {
  return *Compiler.GetItem("Algorithm")->FindLexem("Algorithm");
}

TBigIntegerPtr UnsignedOf(const TBytes& Bytes) { return TBigInteger::CreateFromBytes(Bytes); }

// A small positive INTEGER of a field description (a degree or an exponent).
int SmallInteger(TKqLexemInfo& Node, const char* Name) {
  const TBytes bytes = Node.GetLexem(Name)->GetAsBigInteger();
  if (bytes.size() > 2) RaiseUnknownParameters();
  int64_t value = 0;
  for (uint8_t b : bytes) value = value << 8 | b;
  if (value <= 0 || value > kMaxFieldDegree) RaiseUnknownParameters();
  return static_cast<int>(value);
}

TKqECCryptographyBI& Weierstrass(TKqCustomECCryptography& Engine) {
  auto* engine = dynamic_cast<TKqECCryptographyBI*>(&Engine);
  if (!engine) RaiseUnknownParameters();
  return *engine;
}

// The order of the group divided by N, rounded: (q + 1) / N to the nearest
// integer, which Hasse's bound makes exact for the curves of the table.
TBigIntegerPtr TableCofactor(const TKqECCryptographyBI& Row) {
  TBigIntegerPtr q;
  if (Row.IsBinaryField()) {
    q = TBigInteger::Create();
    q->SetBit(Row.P->BitCount() - 1);
  } else {
    q = TBigInteger::CreateCopy(*Row.P);
  }
  const TBigIntegerPtr twiceN = Row.N->MultiplyInt(2);
  return q->AddInt(1)->MultiplyInt(2)->Add(*Row.N)->Divide(*twiceN);
}

bool SameValue(const TBigIntegerPtr& A, const TBigIntegerPtr& B) { return A && B && A->Compare(*B) == 0; }

// The row of the curve table whose values the explicit engine carries, or
// EKqError 222. Base is the encoded base point of the file; the engine's own
// field must be prepared.
const TKqECParameters& MatchingRow(const TKqECCryptographyBI& Engine, const TBytes& Base, const TBigInteger* Cofactor) {
  for (const TKqECParameters& row : KqECParametersTable()) {
    if (&row.CryptographyClass->ClassInfo() != &Engine.ClassInfo()) continue;
    if (TBigInteger::CreateFromString(row.P, 16)->Compare(*Engine.P) != 0) continue;
    const std::unique_ptr<TKqCustomECCryptography> candidate = row.CryptographyClass->CreateWithParams(row);
    const auto& named = static_cast<const TKqECCryptographyBI&>(*candidate);
    if (!SameValue(named.A, Engine.A) || !SameValue(named.B, Engine.B) || !SameValue(named.N, Engine.N) ||
        named.Size != Engine.Size)
      continue;  // binary fields are shared by two curves
    if (Cofactor && TableCofactor(named)->Compare(*Cofactor) != 0) RaiseUnknownParameters();
    // The base point is decoded on the named curve: one off that curve is
    // the engine's point error, another point of it is not this curve's.
    const std::unique_ptr<TKqCustomECPoint> g =
        named.DecodePoint(Base, 0, static_cast<int>(Base.size()));
    if (!g->IsEqual(named.G.get())) RaiseUnknownParameters();
    return row;
  }
  RaiseUnknownParameters();
}

// The minimal big-endian bytes of a coefficient (one zero byte for zero).
TBytes MinimalBytes(const TBigIntegerPtr& Value) {
  if (!Value) throw EKqError(seUnsupportedECParameters);
  return Value->GetBytes();
}

// Fills the domain CHOICE Node (the template's or the [0] element of an
// ECPrivateKey) with the key's parameters.
void FillDomain(TKqLexemInfo& Node, const TKqECData& EC) {
  if (!EC.ECCryptography) throw EKqError(seECCryptographyNotInitialized);
  const TKqCustomECCryptography& engine = *EC.ECCryptography;
  if (engine.IsNamedCurve) {
    Node.SelectChoice("Named");
    Node.GetActualLexem()->SetAsOID(TCipherSuites::ECNameToOID(EC.ECName));
    return;
  }
  const auto* bi = dynamic_cast<const TKqECCryptographyBI*>(&engine);
  if (!bi || !bi->P || !bi->G || !bi->N) throw EKqError(seUnsupportedECParameters);
  Node.SelectChoice("Specified");
  TKqLexemInfo& explicitParams = *Node.GetActualLexem();
  explicitParams.FindLexem("Version")->SetAsInteger(1);
  TKqLexemInfo& fieldID = *explicitParams.FindLexem("FieldID");
  TKqLexemInfo& fieldParams = *fieldID.FindLexem("Params");
  if (!bi->IsBinaryField()) {
    fieldID.FindLexem("FieldType")->SetAsOID(kPrimeFieldOID);
    fieldParams.SelectChoice("PrimeP");
    TBytes p;
    bi->IntToFixedBytes(*bi->P, p);
    fieldParams.GetActualLexem()->SetAsBigInteger(p);
  } else {
    fieldID.FindLexem("FieldType")->SetAsOID(kBinaryFieldOID);
    fieldParams.SelectChoice("CharacteristicTwo");
    TKqLexemInfo& two = *fieldParams.GetActualLexem();
    const std::vector<int32_t> exponents = bi->P->GetPolynomialExponents();
    TKqLexemInfo& basis = *two.FindLexem("Params");
    if (exponents.size() == 3) {
      two.FindLexem("Basis")->SetAsOID(kTrinomialOID);
      basis.SelectChoice("Trinomial");
      basis.GetActualLexem()->SetAsInteger(exponents[1]);
    } else if (exponents.size() == 5) {
      two.FindLexem("Basis")->SetAsOID(kPentanomialOID);
      basis.SelectChoice("Pentanomial");
      TKqLexemInfo& penta = *basis.GetActualLexem();
      penta.FindLexem("k1")->SetAsInteger(exponents[3]);
      penta.FindLexem("k2")->SetAsInteger(exponents[2]);
      penta.FindLexem("k3")->SetAsInteger(exponents[1]);
    } else {
      throw EKqError(seUnsupportedECParameters);
    }
    two.FindLexem("M")->SetAsInteger(exponents[0]);
  }
  TKqLexemInfo& curve = *explicitParams.FindLexem("Curve");
  curve.FindLexem("A")->SetAsBytes(MinimalBytes(bi->A));
  curve.FindLexem("B")->SetAsBytes(MinimalBytes(bi->B));
  if (!bi->Seed.empty()) curve.FindLexem("Seed")->SetAsBytes(bi->Seed);
  TBytes base;
  bi->EncodePoint(base, bi->G.get());
  explicitParams.FindLexem("Base")->SetAsBytes(base);
  explicitParams.FindLexem("Order")->SetAsBigInteger(bi->N->GetBytes());
  // A domain read without a cofactor is written without one.
  if (bi->Cofactor > 0) explicitParams.FindLexem("Cofactor")->SetAsInteger(bi->Cofactor);
}

TKqX25519PreHashType ModeOf(const TKqCustomECCryptography& Engine) {
  return static_cast<const TKqECCryptographyX25519&>(Engine).Mode;
}

bool IsCurve25519(const TKqECData& EC) {
  return EC.ECCryptography && dynamic_cast<const TKqECCryptographyX25519*>(EC.ECCryptography.get()) != nullptr;
}

TBytes EncodedPoint(const TKqECData& EC) {
  if (!EC.PublicPoint) throw EKqError(seKeyNotReady);
  TBytes point;
  EC.ECCryptography->EncodePoint(point, EC.PublicPoint.get());
  return point;
}

// The private value as Size bytes (wiped by the caller).
TBytes PrivateBytes(const TKqECData& EC) {
  const auto* d = dynamic_cast<const TBigInteger*>(EC.PrivateKey.get());
  if (!d) throw EKqError(seKeyNotReady);
  TBytes bytes;
  EC.ECCryptography->IntToFixedBytes(*d, bytes);
  return bytes;
}

void Compile(TKqASN1Compiler& Compiler, TKqASN1Description Description) {
  try {
    Compiler.Compile(Description);
  } catch (const EKqError&) {
    throw EKqError(seWrongDataFormat);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Domain parameters

void TKqKey::ReadECDomainParameters(const TBytes& Data) {
  if (Data.empty()) RaiseUnknownParameters();
  TKqASN1Compiler c;
  if (!c.Parse(asn1_EC_DOMAIN_PARAMS_DESC, Data)) RaiseUnknownParameters();
  LoadECDomainParameters(*c.GetRoot()->GetActualLexem());
}

void TKqKey::LoadECDomainParameters(TKqLexemInfo& Element) {
  if (SameTextAscii(Element.Name, "Named")) {
    const TKqECName name = TCipherSuites::OIDToECName(Element.GetAsOID());
    const TKqECParameters& row = KqECParameters(name);
    ec_.ECCryptography = row.CryptographyClass->CreateWithParams(row);
    ec_.ECName = name;
    return;
  }
  if (!SameTextAscii(Element.Name, "Specified")) RaiseUnknownParameters();

  TKqLexemInfo& fieldID = *Element.FindLexem("FieldID");
  const std::string fieldType = fieldID.FindLexem("FieldType")->GetAsOID();
  TKqLexemInfo& fieldParams = *fieldID.GetLexem("Params");
  std::unique_ptr<TKqECCryptographyBI> engine;
  if (fieldType == kPrimeFieldOID) {
    if (!SameTextAscii(fieldParams.Name, "PrimeP")) RaiseUnknownParameters();
    engine = std::make_unique<TKqECCryptographyFp>();
    engine->P = UnsignedOf(fieldParams.GetAsBigInteger());
  } else if (fieldType == kBinaryFieldOID) {
    if (!SameTextAscii(fieldParams.Name, "CharacteristicTwo")) RaiseUnknownParameters();
    engine = std::make_unique<TKqECCryptographyF2m>();
    const int m = SmallInteger(fieldParams, "M");
    auto p = TBigInteger::CreateFromInt(1);
    p->SetBit(m);
    TKqLexemInfo& basis = *fieldParams.GetLexem("Params");
    if (SameTextAscii(basis.Name, "Trinomial")) {
      const int k = SmallInteger(fieldParams, "Trinomial");
      if (k >= m) RaiseUnknownParameters();
      p->SetBit(k);
    } else if (SameTextAscii(basis.Name, "Pentanomial")) {
      for (const char* name : {"k1", "k2", "k3"}) {
        const int k = SmallInteger(basis, name);
        if (k >= m) RaiseUnknownParameters();
        p->SetBit(k);
      }
    } else {
      RaiseUnknownParameters();
    }
    engine->P = std::move(p);
  } else {
    RaiseUnknownParameters();
  }
  if (engine->P->IsNotPositive()) RaiseUnknownParameters();
  engine->Size = (engine->P->BitCount() + 7) / 8;
  TKqLexemInfo& curve = *Element.FindLexem("Curve");
  engine->A = UnsignedOf(curve.FindLexem("A")->GetAsBytes());
  engine->B = UnsignedOf(curve.FindLexem("B")->GetAsBytes());
  TKqLexemInfo& seed = *curve.FindLexem("Seed");
  if (!seed.GetIsNull()) engine->Seed = seed.GetAsBytes();
  engine->N = UnsignedOf(Element.FindLexem("Order")->GetAsBigInteger());
  TKqLexemInfo& cofactorNode = *Element.FindLexem("Cofactor");
  TBigIntegerPtr cofactor;
  if (!cofactorNode.GetIsNull()) {
    TBytes content = cofactorNode.GetAsBytes();
    // A negative cofactor is no cofactor of any curve.
    if (content.empty() || (content[0] & 0x80)) RaiseUnknownParameters();
    cofactor = UnsignedOf(cofactorNode.GetAsBigInteger());
  }
  const TBytes base = Element.FindLexem("Base")->GetAsBytes();
  const TKqECParameters& row = MatchingRow(*engine, base, cofactor.get());
  // The cofactor equals the row's, which is small.
  engine->Cofactor = cofactor ? static_cast<int32_t>(cofactor->ToInt32()) : 0;
  engine->PrepareField();
  auto g = engine->DecodePoint(base, 0, static_cast<int>(base.size()));
  engine->G.reset(static_cast<TKqECPointBI*>(g.release()));
  // The row is known, so the key carries its name; the form of the
  // parameters (IsNamedCurve false) is what the writers keep.
  ec_.ECName = row.ECName;
  ec_.ECCryptography = std::move(engine);
}

void TKqKey::WriteECDomainParameters(TBytes& Data) const {
  TKqASN1Compiler c;
  try {
    c.Compile(asn1_EC_DOMAIN_PARAMS_DESC);
  } catch (const EKqError&) {
    RaiseUnknownParameters();
  }
  FillDomain(*c.GetRoot(), ec_);
  Data = c.Build();
}

// ---------------------------------------------------------------------------
// curve25519 parameters

void TKqKey::SetCurve25519Parameters(const TBytes& Parameters, TKqX25519PreHashType Mode) {
  ec_.ECName = x25519;
  auto engine = std::make_unique<TKqECCryptographyX25519>();
  engine->Mode = Mode;
  if (!Parameters.empty()) {
    TKqASN1Compiler c;
    if (!c.Parse(asn1_X25519_PUBLIC_KEY_PARAMS_DESC, Parameters)) RaiseUnknownParameters();
    const TBytes value = c.GetItem("Parameters")->GetAsBytes();
    if (value == TBytes{1})
      engine->Mode = phPure;
    else if (value == TBytes{2})
      engine->Mode = phHash;
    else
      RaiseUnknownParameters();
  }
  ec_.ECCryptography = std::move(engine);
}

void TKqKey::GetCurve25519Parameters(TBytes& Parameters) const {
  if (!IsCurve25519(ec_)) throw EKqError(seECCryptographyNotInitialized);
  TKqASN1Compiler c;
  try {
    c.Compile(asn1_X25519_PUBLIC_KEY_PARAMS_DESC);
  } catch (const EKqError&) {
    throw EKqError(seUnsupportedECParameters);
  }
  switch (ModeOf(*ec_.ECCryptography)) {
    case phPure:
      c.GetItem("Parameters")->SetAsInteger(1);
      break;
    case phHash:
      c.GetItem("Parameters")->SetAsInteger(2);
      break;
    default:
      throw EKqError(seUnsupportedECParameters);
  }
  Parameters = c.Build();
}

// ---------------------------------------------------------------------------
// Readers

void TKqKey::ImportECPKCS1(const TBytes& Data, bool IsPublic) {
  SetAlgorithm(aaEC);
  if (!IsPublic) {
    ImportECPrivateKey(Data, TBytes());
    if (!Ready()) ImportCurve25519PrivateKey(Data, phPure);
    return;
  }
  TKqASN1Compiler c;
  if (!c.Parse(asn1_EC_PUBLIC_KEY_DESC, Data)) return;
  const std::string oid = KeyAlgorithm(c).GetAsOID();
  TKqLexemInfo& parametersNode = *c.GetItem("Parameters");
  const TBytes parameters = parametersNode.GetIsNull() ? TBytes() : parametersNode.GetEncodedData();
  if (oid == kECPublicKeyOID) {
    ReadECDomainParameters(parameters);
  } else if (oid == kECRestrictedOID) {
    TKqASN1Compiler restrictions;
    if (parameters.empty() || !restrictions.Parse(asn1_EC_PK_RESTRICTIONS_DESC, parameters))
      RaiseUnknownParameters();
    LoadECDomainParameters(*restrictions.GetItem("EcDomain"));
  } else if (oid == kCurve25519OID || oid == kX25519OID) {
    SetCurve25519Parameters(parameters, phPure);
  } else if (oid == kEd25519OID) {
    SetCurve25519Parameters(parameters, phHash);
  } else {
    RaiseUnknownParameters();
  }
  const TBytes point = c.GetItem("SubjectPublicKey")->GetAsBytes();
  ec_.PublicPoint = ec_.ECCryptography->DecodePoint(point, 0, static_cast<int>(point.size()));
  MarkReady();
}

void TKqKey::ImportECPKCS8(const std::string& AlgorithmOID, const TBytes& Parameters, const TBytes& PrivateKey) {
  SetAlgorithm(aaEC);
  if (AlgorithmOID == kECPublicKeyOID)
    ImportECPrivateKey(PrivateKey, Parameters);
  else if (AlgorithmOID == kX25519OID)
    ImportCurve25519PrivateKey(PrivateKey, phPure);
  else if (AlgorithmOID == kEd25519OID)
    ImportCurve25519PrivateKey(PrivateKey, phHash);
}

void TKqKey::ImportECPrivateKey(const TBytes& Data, const TBytes& Parameters) {
  SetAlgorithm(aaEC);
  TKqASN1Compiler c;
  if (!c.Parse(asn1_EC_PRIVATE_KEY_DESC, Data)) return;
  TKqLexemInfo& params = *c.GetItem("Params");
  if (!params.GetIsNull())
    LoadECDomainParameters(*params.GetActualLexem());
  else
    ReadECDomainParameters(Parameters);  // 222 when empty: no domain at all
  TKqECCryptographyBI& engine = Weierstrass(*ec_.ECCryptography);
  TBytes value = c.GetItem("PrivateKey")->GetAsBytes();
  TWipeBytesOnExit wipe(value);
  TBigIntegerPtr d = UnsignedOf(value);
  ec_.PublicPoint = engine.MulPoint(engine.G.get(), d.get());
  ec_.PrivateKey = std::move(d);
  MarkReady();
}

void TKqKey::ImportCurve25519PrivateKey(const TBytes& Data, TKqX25519PreHashType Mode) {
  SetAlgorithm(aaEC);
  TKqASN1Compiler c;
  if (!c.Parse(asn1_EC_POINT_DESC, Data)) return;
  TBytes value = c.GetRoot()->GetAsBytes();
  TWipeBytesOnExit wipe(value);
  if (value.size() != curve25519::kKeySize) return;
  auto engine = std::make_unique<TKqECCryptographyX25519>();
  engine->Mode = Mode;
  std::unique_ptr<T32BytesField> secret = T32BytesField::CreateFromBytes(value);
  ec_.PublicPoint = engine->ComputePublicKey(*secret);
  ec_.ECName = x25519;
  ec_.ECCryptography = std::move(engine);
  ec_.PrivateKey = std::move(secret);
  MarkReady();
}

void TKqKey::ImportECCertificateKey(const TBytes& PointBytes, const TBytes& Parameters) {
  SetAlgorithm(aaEC);
  ReadECDomainParameters(Parameters);
  ec_.PublicPoint = ec_.ECCryptography->DecodePoint(PointBytes, 0, static_cast<int>(PointBytes.size()));
  MarkReady();
}

void TKqKey::ImportCurve25519CertificateKey(const TBytes& PointBytes, TKqX25519PreHashType Mode) {
  SetAlgorithm(aaEC);
  SetCurve25519Parameters(TBytes(), Mode);
  ec_.PublicPoint = ec_.ECCryptography->DecodePoint(PointBytes, 0, static_cast<int>(PointBytes.size()));
  MarkReady();
}

// ---------------------------------------------------------------------------
// Writers

void TKqKey::ExportECPKCS1(TBytes& Data, bool PublicOnly, const std::string& Passphrase,
                           TKqSymmetricAlgorithm Cipher) {
  if (!ec_.ECCryptography) throw EKqError(seECCryptographyNotInitialized);
  const bool curve25519 = IsCurve25519(ec_);
  TKqASN1Compiler c;
  if (PublicOnly || !GetIsPrivate()) {
    Compile(c, asn1_EC_PUBLIC_KEY_DESC);
    if (curve25519) {
      KeyAlgorithm(c).SetAsOID(ModeOf(*ec_.ECCryptography) == phHash ? kEd25519OID : kX25519OID);
    } else {
      TBytes domain;
      WriteECDomainParameters(domain);
      KeyAlgorithm(c).SetAsOID(kECPublicKeyOID);
      c.GetItem("Parameters")->SetEncodedData(domain);
    }
    c.GetItem("SubjectPublicKey")->SetAsBytes(EncodedPoint(ec_));
    Data = c.Build();
    return;
  }
  if (curve25519) {
    // Such a key has no SEC 1 form; its private file is the OpenSSH one.
    ExportOpenSSHPrivateKey(Data, Passphrase, Cipher);
    return;
  }
  Compile(c, asn1_EC_PRIVATE_KEY_DESC);
  c.GetItem("Version")->SetAsInteger(1);
  TBytes value = PrivateBytes(ec_);
  TWipeBytesOnExit wipe(value);
  c.GetItem("PrivateKey")->SetAsBytes(value);
  FillDomain(*c.GetRoot()->FindLexem("Params"), ec_);
  c.GetItem("PublicKey")->SetAsBytes(EncodedPoint(ec_));
  Data = c.Build();
}

void TKqKey::ExportECPKCS8(TBytes& Data) {
  if (!ec_.ECCryptography) throw EKqError(seECCryptographyNotInitialized);
  // PrivateKeyInfo has no public form.
  if (!GetIsPrivate()) throw EKqError(seNotCompatibleFormatWithPublicKeyOnly);
  TKqASN1Compiler c;
  if (IsCurve25519(ec_)) {
    Compile(c, asn1_Ed25519_PKCS8_KEY_DESC);
    c.GetItem("Version")->SetAsInteger(0);
    c.GetItem("Algorithm")->SetAsOID(ModeOf(*ec_.ECCryptography) == phHash ? kEd25519OID : kX25519OID);
    const auto* secret = dynamic_cast<const T32BytesField*>(ec_.PrivateKey.get());
    if (!secret) throw EKqError(seKeyNotReady);
    TBytes value = secret->GetBytes();
    TWipeBytesOnExit wipe(value);
    c.GetItem("PrivateKeyPoint")->SetAsBytes(value);
    Data = c.Build();
    return;
  }
  Compile(c, asn1_EC_PKCS8_KEY_DESC);
  TBytes domain;
  WriteECDomainParameters(domain);
  c.GetItem("Version")->SetAsInteger(0);
  c.GetItem("Parameters")->SetEncodedData(domain);
  TKqLexemInfo& inner = *c.GetItem("PrivateKey");
  inner.FindLexem("Version")->SetAsInteger(1);
  TBytes value = PrivateBytes(ec_);
  TWipeBytesOnExit wipe(value);
  inner.FindLexem("PrivateKey")->SetAsBytes(value);
  inner.FindLexem("PublicKey")->SetAsBytes(EncodedPoint(ec_));
  Data = c.Build();
}

}  // namespace tavrin
