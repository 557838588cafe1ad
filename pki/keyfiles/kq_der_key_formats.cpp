// The DER encodings of RSA and DSA keys: PKCS#1 (RFC 8017) and the customary
// DSA sequences, PKCS#8 PrivateKeyInfo (RFC 5208) plain and PBES2-encrypted
// (RFC 8018), the SubjectPublicKeyInfo and key-info forms, the DSA key of a
// certificate, and the kind detection of unlabelled DER. Elliptic-curve keys
// share the entries and branch off to kq_ec_key_formats.cpp.
// Invariants: a reader parses its whole structure before it touches the key,
// so a structure that does not fit changes nothing but the algorithm; the
// material record is then replaced whole, which releases every value of
// the form that was not read. Integers are unsigned magnitudes both ways.
// Every buffer here that held private values is wiped before it is released.
#include <memory>
#include <string>
#include <utility>

#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "crypto/cipher_factory.h"
#include "crypto/random/kq_random.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/keyfiles/kq_block_padding.h"
#include "pki/keys/key_derivation.h"
#include "pki/keyfiles/kq_key_oids.h"
#include "pki/keys/kq_key.h"

namespace tavrin {

namespace {

constexpr const char* kRSAOID = keyoid::kRSA;
constexpr const char* kDSAOID = keyoid::kDSA;
constexpr const char* kECOID = keyoid::kECPublicKey;
constexpr const char* kX25519OID = keyoid::kX25519;
constexpr const char* kEd25519OID = keyoid::kEd25519;
constexpr const char* kHMACSHA256OID = "1.2.840.113549.2.9";
constexpr int32_t kPBKDF2Iterations = 10000;

using TBigIntegerPtr = std::unique_ptr<TBigInteger>;

// The INTEGER element Name below Node as an unsigned magnitude.
TBigIntegerPtr ReadInteger(TKqLexemInfo& Node, const char* Name) {
  TBytes bytes = Node.GetLexem(Name)->GetAsBigInteger();
  TWipeBytesOnExit wipe(bytes);
  return TBigInteger::CreateFromBytes(bytes);
}

void WriteInteger(TKqLexemInfo& Node, const char* Name, const std::unique_ptr<TBigInteger>& Value) {
  if (!Value) throw EKqError(seKeyNotReady);
  TBytes bytes = Value->GetBytes();
  TWipeBytesOnExit wipe(bytes);
  Node.GetLexem(Name)->SetAsBigInteger(bytes);
}

TKqLexemInfo& Root(TKqASN1Compiler& Compiler) { return *Compiler.Tree; }

// The private RSA values of a PKCS#1 RSAPrivateKey below Node.
TKqRSAData ReadRSAPrivate(TKqLexemInfo& Node) {
  TKqRSAData rsa;
  rsa.N = ReadInteger(Node, "PubMod");
  rsa.E = ReadInteger(Node, "PubExp");
  rsa.D = ReadInteger(Node, "D");
  rsa.P = ReadInteger(Node, "P");
  rsa.Q = ReadInteger(Node, "Q");
  rsa.U = ReadInteger(Node, "U");
  return rsa;
}

TKqRSAData ReadRSAPublic(TKqLexemInfo& Node) {
  TKqRSAData rsa;
  rsa.N = ReadInteger(Node, "PubMod");
  rsa.E = ReadInteger(Node, "PubExp");
  return rsa;
}

TKqDSAData ReadDSADomain(TKqLexemInfo& Node) {
  TKqDSAData dsa;
  dsa.P = ReadInteger(Node, "P");
  dsa.Q = ReadInteger(Node, "Q");
  dsa.G = ReadInteger(Node, "G");
  return dsa;
}

// The RSAPrivateKey fields below Node, in PKCS#1 order with "Version" 0.
void WriteRSAPrivate(TKqLexemInfo& Node, const TKqRSAData& Rsa) {
  Node.GetLexem("Version")->SetAsInteger(0);
  WriteInteger(Node, "PubMod", Rsa.N);
  WriteInteger(Node, "PubExp", Rsa.E);
  WriteInteger(Node, "D", Rsa.D);
  WriteInteger(Node, "P", Rsa.P);
  WriteInteger(Node, "Q", Rsa.Q);
  WriteInteger(Node, "DP", Rsa.DP);
  WriteInteger(Node, "DQ", Rsa.DQ);
  WriteInteger(Node, "U", Rsa.U);
}

void WriteDSADomain(TKqLexemInfo& Node, const TKqDSAData& Dsa) {
  WriteInteger(Node, "P", Dsa.P);
  WriteInteger(Node, "Q", Dsa.Q);
  WriteInteger(Node, "G", Dsa.G);
}

void CheckExportable(const TKqKey& Key) {
  if (!Key.Ready()) throw EKqError(seKeyNotReady);
}

}  // namespace

bool TKqKey::DetectDERKeyKind(const TBytes& Data, TKqAsymmetricAlgorithm& Algorithm, bool& IsPublic) {
  // A structure with more integers also fills a template with fewer, so the
  // larger ones come first.
  static constexpr struct {
    TKqASN1Description Template;
    TKqAsymmetricAlgorithm Algorithm;
    bool IsPublic;
  } kKinds[] = {
      {asn1_RSA_PRIVATE_KEY_PKCS1_DESC, aaRSA, false}, {asn1_DSA_PRIVATE_KEY_PKCS1_DESC, aaDSA, false},
      {asn1_DSA_PUBLIC_KEY_PKCS1_DESC, aaDSA, true},   {asn1_RSA_PUBLIC_KEY_PKCS1_DESC, aaRSA, true},
      {asn1_EC_PRIVATE_KEY_DESC, aaEC, false},         {asn1_EC_PUBLIC_KEY_DESC, aaEC, true},
  };
  for (const auto& kind : kKinds) {
    TKqASN1Compiler compiler;
    if (compiler.Parse(kind.Template, Data)) {
      Algorithm = kind.Algorithm;
      IsPublic = kind.IsPublic;
      return true;
    }
  }
  return false;
}

void TKqKey::ImportPKCS1(const TBytes& Data, TKqAsymmetricAlgorithm Algorithm, bool IsPublic) {
  SetAlgorithm(Algorithm);
  TKqASN1Compiler c;
  switch (Algorithm) {
    case aaEC:
      ImportECPKCS1(Data, IsPublic);
      return;
    case aaRSA:
      if (!c.Parse(IsPublic ? asn1_RSA_PUBLIC_KEY_PKCS1_DESC : asn1_RSA_PRIVATE_KEY_PKCS1_DESC, Data)) return;
      if (IsPublic) {
        rsa_ = ReadRSAPublic(Root(c));
      } else {
        rsa_ = ReadRSAPrivate(Root(c));
        CompleteRSAPrivateKey();
      }
      break;
    case aaDSA:
      if (!c.Parse(IsPublic ? asn1_DSA_PUBLIC_KEY_PKCS1_DESC : asn1_DSA_PRIVATE_KEY_PKCS1_DESC, Data)) return;
      {
        TKqDSAData dsa = ReadDSADomain(Root(c));
        // The Y a private key carries is kept as it stands.
        dsa.Y = ReadInteger(Root(c), "Y");
        if (!IsPublic) dsa.X = ReadInteger(Root(c), "X");
        dsa_ = std::move(dsa);
      }
      break;
    default:
      return;
  }
  MarkReady();
}

void TKqKey::ImportOpenSSLDER(const TBytes& Data, bool IsPublic) {
  TKqASN1Compiler c;
  TKqAsymmetricAlgorithm algorithm;
  if (IsPublic) {
    if (c.Parse(asn1_RSA_PUBLIC_KEY_OPENSSL_DESC, Data) || c.Parse(asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2, Data))
      algorithm = aaRSA;
    else if (c.Parse(asn1_DSA_PUBLIC_KEY_OPENSSL_DESC, Data))
      algorithm = aaDSA;
    else
      return;
  } else {
    if (c.Parse(asn1_RSA_PRIVATE_KEY_OPENSSL_DESC, Data))
      algorithm = aaRSA;
    else if (c.Parse(asn1_DSA_PRIVATE_KEY_OPENSSL_DESC, Data))
      algorithm = aaDSA;
    else
      return;
  }
  SetAlgorithm(algorithm);
  if (algorithm == aaDSA) {
    TKqDSAData dsa = ReadDSADomain(Root(c));
    if (IsPublic) {
      dsa.Y = ReadInteger(Root(c), "Y");
      dsa_ = std::move(dsa);
    } else {
      dsa.X = ReadInteger(Root(c), "X");
      dsa_ = std::move(dsa);
      ComputeDSAPublicKey();
    }
  } else if (IsPublic) {
    rsa_ = ReadRSAPublic(Root(c));
  } else {
    rsa_ = ReadRSAPrivate(Root(c));
    CompleteRSAPrivateKey();
  }
  MarkReady();
}

void TKqKey::ImportPKCS8(const TBytes& Data) {
  TKqASN1Compiler c;
  if (!c.Parse(asn1_PKCS8_KEY_DESC, Data)) return;
  const std::string oid = c.GetItem("Algorithm")->GetAsOID();
  TKqLexemInfo* parameters = c.GetItem("Parameters");
  TBytes privateKey = c.GetItem("PrivateKey")->GetAsBytes();
  TWipeBytesOnExit wipe(privateKey);
  if (oid == kRSAOID || oid == keyoid::kRSASSAPSS) {
    SetAlgorithm(aaRSA);
    // Parameters of an RSASSA-PSS key restrict its signatures; they are
    // read before the key so that ones that do not decode leave it as it was.
    std::unique_ptr<TKqPSSParams> restriction;
    if (oid == keyoid::kRSASSAPSS && !parameters->GetIsNull()) {
      restriction = std::make_unique<TKqPSSParams>();
      restriction->Decode(parameters->GetEncodedData());
    }
    TKqASN1Compiler inner;
    if (!inner.Parse(asn1_RSA_PRIVATE_KEY_PKCS1_DESC, privateKey)) return;
    rsa_ = ReadRSAPrivate(Root(inner));
    CompleteRSAPrivateKey();
    if (oid == keyoid::kRSASSAPSS) {
      rsa_.PSSOnly = true;
      // The key's own settings start as the ones it is held to.
      if (restriction) pssParams_->Assign(restriction.get());
      rsa_.PSSRestriction = std::move(restriction);
    }
  } else if (oid == kDSAOID) {
    SetAlgorithm(aaDSA);
    if (parameters->GetIsNull()) return;
    TKqASN1Compiler domain;
    TKqASN1Compiler value;
    if (!domain.Parse(asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC, parameters->GetEncodedData()) ||
        !value.Parse(asn1_DSA_PRIVATE_KEY_PKCS8_DESC, privateKey))
      return;
    TKqDSAData dsa = ReadDSADomain(Root(domain));
    dsa.X = ReadInteger(Root(value), "X");
    dsa_ = std::move(dsa);
    ComputeDSAPublicKey();
  } else if (oid == kECOID || oid == kX25519OID || oid == kEd25519OID) {
    SetAlgorithm(aaEC);
    ImportECPKCS8(oid, parameters->GetIsNull() ? TBytes() : parameters->GetEncodedData(), privateKey);
    return;
  } else {
    return;
  }
  MarkReady();
}

void TKqKey::ImportEncryptedPKCS8(const TBytes& Data, const std::string& Passphrase, bool EmptyAsTerminator) {
  TKqASN1Compiler c;
  if (!c.Parse(asn1_PRIVATE_KEY_PKCS8ENC_DESC, Data)) return;
  TKqLexemInfo* parameters = c.GetItem("Parameters");
  const TSymmetricAlgorithmPtr cipher =
      TKqKeyDerivationProcessor::CreatePBECipher(c.GetItem("Algorithm")->GetAsOID(),
                                                 parameters->GetIsNull() ? TBytes() : parameters->GetEncodedData(),
                                                 Passphrase, EmptyAsTerminator);
  if (!cipher) return;
  TBytes plain = c.GetItem("EncryptedData")->GetAsBytes();
  TWipeBytesOnExit wipe(plain);
  const int32_t blockSize = cipher->GetInputBlockSize();
  // A block cipher needs whole blocks; a stream cipher (PKCS#12's RC4) has
  // no padding to remove.
  if (blockSize > 1 && (plain.empty() || plain.size() % static_cast<size_t>(blockSize) != 0)) return;
  cipher->Decrypt(plain.data(), static_cast<int32_t>(plain.size()));
  // A wrong passphrase mostly ends here, as a padding that does not fit.
  if (blockSize > 1 && !TKqBlockPadding::Unpad(plain, blockSize)) return;
  ImportPKCS8(plain);
}

void TKqKey::ImportDSACertificateKey(const TBytes& KeyBits, const TBytes& Parameters) {
  SetAlgorithm(aaDSA);
  TKqASN1Compiler key;
  TKqASN1Compiler domain;
  if (!key.Parse(asn1_DSA_CERT_PUBLIC_KEY_DESC, KeyBits)) RaiseBrokenKey();
  if (!domain.Parse(asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC, Parameters)) RaiseBrokenKey();
  TKqDSAData dsa = ReadDSADomain(Root(domain));
  dsa.Y = ReadInteger(Root(key), "Y");
  dsa_ = std::move(dsa);
  MarkReady();
}

void TKqKey::ExportPKCS1(TBytes& Data, bool PublicOnly, const std::string& Passphrase,
                         TKqSymmetricAlgorithm Cipher) {
  CheckExportable(*this);
  if (algorithm_ == aaEC) {
    ExportECPKCS1(Data, PublicOnly, Passphrase, Cipher);
    return;
  }
  const bool isPrivate = !PublicOnly && GetIsPrivate();
  TKqASN1Compiler c;
  if (algorithm_ == aaRSA) {
    c.Compile(isPrivate ? asn1_RSA_PRIVATE_KEY_PKCS1_DESC : asn1_RSA_PUBLIC_KEY_PKCS1_DESC);
    if (isPrivate) {
      WriteRSAPrivate(Root(c), rsa_);
    } else {
      WriteInteger(Root(c), "PubMod", rsa_.N);
      WriteInteger(Root(c), "PubExp", rsa_.E);
    }
  } else {
    c.Compile(isPrivate ? asn1_DSA_PRIVATE_KEY_PKCS1_DESC : asn1_DSA_PUBLIC_KEY_PKCS1_DESC);
    if (isPrivate) c.GetItem("Version")->SetAsInteger(0);
    WriteDSADomain(Root(c), dsa_);
    WriteInteger(Root(c), "Y", dsa_.Y);
    if (isPrivate) WriteInteger(Root(c), "X", dsa_.X);
  }
  Data = c.Build();
}

void TKqKey::ExportPKCS8(TBytes& Data) {
  CheckExportable(*this);
  if (algorithm_ == aaEC) {
    ExportECPKCS8(Data);
    return;
  }
  // PrivateKeyInfo has no public form.
  if (!GetIsPrivate()) throw EKqError(seNotCompatibleFormatWithPublicKeyOnly);
  TKqASN1Compiler c;
  if (GetIsRSASSAPSS()) {
    // Its identifier and restriction go with it, so that it reads back as
    // the signature-only key it is.
    TKqASN1Compiler inner;
    inner.Compile(asn1_RSA_PRIVATE_KEY_PKCS1_DESC);
    WriteRSAPrivate(Root(inner), rsa_);
    TBytes privateKey = inner.Build();
    TWipeBytesOnExit wipe(privateKey);
    c.Compile(asn1_PKCS8_KEY_DESC);
    c.GetItem("Version")->SetAsInteger(0);
    c.GetItem("Algorithm")->SetAsOID(keyoid::kRSASSAPSS);
    if (rsa_.PSSRestriction) {
      TBytes parameters = rsa_.PSSRestriction->Encode();
      // Settings at their defaults encode to no fields: an empty SEQUENCE.
      if (parameters.empty()) parameters = {0x30, 0x00};
      c.GetItem("Parameters")->SetEncodedData(parameters);
    }
    c.GetItem("PrivateKey")->SetAsBytes(privateKey);
  } else if (algorithm_ == aaRSA) {
    c.Compile(asn1_RSA_PKCS8_KEY_DESC);
    c.GetItem("Version")->SetAsInteger(0);
    WriteRSAPrivate(*c.GetItem("PrivateKey"), rsa_);
  } else {
    c.Compile(asn1_DSA_PKCS8_KEY_DESC);
    c.GetItem("Version")->SetAsInteger(0);
    WriteDSADomain(*c.GetItem("Parameters"), dsa_);
    WriteInteger(*c.GetItem("PrivateKey"), "X", dsa_.X);
  }
  Data = c.Build();
}

void TKqKey::ExportEncryptedPKCS8(TBytes& Data, const std::string& Passphrase, TKqSymmetricAlgorithm Cipher) {
  // Raises 165 for a cipher without a PBES2 scheme, before any work.
  const std::string schemeOID = CipherFactory::SymmetricAlgorithmToOID(Cipher);
  const TIntfPtr<IKqRandom> random = RequireRandomGenerator();
  TBytes plain;
  TWipeBytesOnExit wipePlain(plain);
  ExportPKCS8(plain);
  const int32_t blockSize = CipherFactory::GetBlockSize(Cipher);
  TKqBlockPadding::Pad(plain, blockSize);

  TBytes salt(static_cast<size_t>(blockSize));
  TBytes iv(static_cast<size_t>(blockSize));
  random->RandomRange(salt, 0, blockSize);
  random->RandomRange(iv, 0, blockSize);
  TBytes key;
  TWipeBytesOnExit wipeKey(key);
  // The PRF is named in the parameters below, so any reader derives alike.
  TKqKeyDerivationProcessor::PBKDF2(key, haSHA2_256, Passphrase, salt, CipherFactory::GetKeySize(Cipher),
                                    kPBKDF2Iterations);
  const TSymmetricAlgorithmPtr cipher = CipherFactory::CreateCipher(Cipher, key, iv);
  cipher->Encrypt(plain.data(), static_cast<int32_t>(plain.size()));

  TKqASN1Compiler c;
  c.Compile(asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC);
  c.GetItem("Salt")->SetAsBytes(salt);
  c.GetItem("Iters")->SetAsInteger(kPBKDF2Iterations);
  c.GetItem("PrfAlgorithm")->SetAsOID(kHMACSHA256OID);
  c.GetItem("PrfParameters")->SetEncodedData({0x05, 0x00});
  c.GetItem("Algo")->SetAsOID(schemeOID);
  c.GetItem("IV")->SetAsBytes(iv);
  c.GetItem("EncryptedData")->SetAsBytes(plain);
  Data = c.Build();
}

}  // namespace tavrin
