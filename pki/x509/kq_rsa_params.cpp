// RSASSA-PSS and RSAES-OAEP parameters (see kq_rsa_params.h). Both share
// the first two fields, hash and mask generation, with the same element
// names in their templates; they are read and written by one pair of
// routines here.
#include "pki/x509/kq_rsa_params.h"

#include <limits>

#include "base/kq_errors.h"
#include "crypto/cipher_factory.h"
#include "pki/asn1/asn1_compiler.h"

namespace tavrin {

namespace {

struct THashFields {
  TKqHashAlgorithm Hash = haSHA1;
  TKqHashAlgorithm MaskGenHash = haSHA1;
};

// Parses Bytes with Description into Compiler and reads the two fields
// both parameter sets have.
THashFields ParseHashFields(TKqASN1Compiler& Compiler, TKqASN1Description Description, const TBytes& Bytes) {
  if (Bytes.empty()) throw EKqError(seInvalidInputArgs);
  if (!Compiler.Parse(Description, Bytes)) throw EKqError(seWrongDataFormat);
  THashFields f;
  TKqLexemInfo* hash = Compiler.GetItem("HashAlgorithm");
  if (!hash->GetIsNull()) f.Hash = CipherFactory::OIDToHashAlgorithm(hash->GetLexem("Algorithm")->GetAsOID());
  TKqLexemInfo* mgf = Compiler.GetItem("MaskGenAlgorithm");
  if (!mgf->GetIsNull()) {
    if (mgf->GetLexem("Algorithm")->GetAsOID() != KqMGF1OID) throw EKqError(seUnknownMGFId);
    TKqLexemInfo* mgfHash = mgf->GetLexem("Parameters");
    if (!mgfHash->GetIsNull())
      f.MaskGenHash = CipherFactory::OIDToHashAlgorithm(mgfHash->GetLexem("Algorithm")->GetAsOID());
  }
  return f;
}

// Sets the fields that differ from the defaults; hash identifiers are
// written without parameters.
void WriteHashFields(TKqASN1Compiler& Compiler, TKqHashAlgorithm Hash, const std::string& MaskGen,
                     TKqHashAlgorithm MaskGenHash) {
  if (Hash != haSHA1)
    Compiler.GetItem("HashAlgorithm")->GetLexem("Algorithm")->SetAsOID(CipherFactory::HashAlgorithmToOID(Hash));
  if (MaskGenHash != haSHA1) {
    TKqLexemInfo* mgf = Compiler.GetItem("MaskGenAlgorithm");
    mgf->GetLexem("Algorithm")->SetAsOID(MaskGen);
    mgf->GetLexem("Parameters")->GetLexem("Algorithm")->SetAsOID(CipherFactory::HashAlgorithmToOID(MaskGenHash));
  }
}

// An optional INTEGER that must fit a signed 32-bit field and, as a salt
// length or trailer, cannot be negative (the sign is checked here: the
// lexem's integer reader takes every content as unsigned).
int32_t ReadCount(TKqLexemInfo* Element, int32_t Absent) {
  if (Element->GetIsNull()) return Absent;
  const TBytes content = Element->GetAsBytes();
  if (content.empty() || content.size() > sizeof(int64_t) || (content[0] & 0x80)) throw EKqError(seWrongDataFormat);
  const int64_t v = Element->GetAsInteger();
  if (v > std::numeric_limits<int32_t>::max()) throw EKqError(seWrongDataFormat);
  return static_cast<int32_t>(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// TKqPSSParams

void TKqPSSParams::SetDefaults() {
  HashAlgorithm = haSHA1;
  MaskGenAlgorithm = KqMGF1OID;
  MaskGenHashAlgorithm = haSHA1;
  SaltLength = 20;
  TrailerField = 0;
}

void TKqPSSParams::Assign(const TKqPSSParams* Source) {
  if (!Source) throw EKqError(seInvalidInputArgs);
  HashAlgorithm = Source->HashAlgorithm;
  MaskGenAlgorithm = Source->MaskGenAlgorithm;
  MaskGenHashAlgorithm = Source->MaskGenHashAlgorithm;
  SaltLength = Source->SaltLength;
  TrailerField = Source->TrailerField;
}

void TKqPSSParams::Decode(const TBytes& Bytes) {
  TKqASN1Compiler c;
  const THashFields f = ParseHashFields(c, asn1_RSASSA_PSS_PARAMS_DESC, Bytes);
  const int32_t salt = ReadCount(c.GetItem("SaltLength"), 20);
  const int32_t trailer = ReadCount(c.GetItem("TrailerField"), 0);
  HashAlgorithm = f.Hash;
  MaskGenAlgorithm = KqMGF1OID;
  MaskGenHashAlgorithm = f.MaskGenHash;
  SaltLength = salt;
  TrailerField = trailer;
}

bool TKqPSSParams::Permits(const TKqPSSParams& Used) const noexcept {
  return HashAlgorithm == Used.HashAlgorithm && MaskGenAlgorithm == Used.MaskGenAlgorithm &&
         MaskGenHashAlgorithm == Used.MaskGenHashAlgorithm && Used.SaltLength >= SaltLength;
}

TBytes TKqPSSParams::Encode() const {
  // The INTEGER writer knows no negative numbers; such a setting is refused
  // rather than written as 0.
  if (SaltLength < 0 || TrailerField < 0) throw EKqError(seInvalidInputArgs);
  TKqASN1Compiler c;
  c.Compile(asn1_RSASSA_PSS_PARAMS_DESC);
  WriteHashFields(c, HashAlgorithm, MaskGenAlgorithm, MaskGenHashAlgorithm);
  if (SaltLength != 20) c.GetItem("SaltLength")->SetAsInteger(SaltLength);
  if (TrailerField != 0) c.GetItem("TrailerField")->SetAsInteger(TrailerField);
  return c.Build();
}

// ---------------------------------------------------------------------------
// TKqOAEPParams

void TKqOAEPParams::SetDefaults() {
  SetHashAlgorithm(haSHA1);
  MaskGenAlgorithm = KqMGF1OID;
  MaskGenHashAlgorithm = haSHA1;
}

void TKqOAEPParams::Assign(const TKqOAEPParams* Source) {
  if (!Source) throw EKqError(seInvalidInputArgs);
  SetHashAlgorithm(Source->HashAlgorithm);
  MaskGenAlgorithm = Source->MaskGenAlgorithm;
  MaskGenHashAlgorithm = Source->MaskGenHashAlgorithm;
}

void TKqOAEPParams::Decode(const TBytes& Bytes) {
  TKqASN1Compiler c;
  const THashFields f = ParseHashFields(c, asn1_RSAES_OAEP_PARAMS_DESC, Bytes);
  SetHashAlgorithm(f.Hash);
  MaskGenAlgorithm = KqMGF1OID;
  MaskGenHashAlgorithm = f.MaskGenHash;
}

TBytes TKqOAEPParams::Encode() const {
  TKqASN1Compiler c;
  c.Compile(asn1_RSAES_OAEP_PARAMS_DESC);
  WriteHashFields(c, HashAlgorithm, MaskGenAlgorithm, MaskGenHashAlgorithm);
  return c.Build();
}

void TKqOAEPParams::SetHashAlgorithm(TKqHashAlgorithm Algorithm) {
  if (Algorithm == HashAlgorithm) return;
  HashAlgorithm = Algorithm;
  LabelHash.clear();
}

TBytes TKqOAEPParams::GetLabelHash() {
  if (LabelHash.empty()) LabelHash = CipherFactory::CreateHash(HashAlgorithm)->ComputeHash(TBytes());
  return LabelHash;
}

}  // namespace tavrin
