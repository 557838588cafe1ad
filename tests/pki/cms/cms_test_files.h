// Certificates and messages made by openssl for the message-syntax tests,
// once per test executable, and the parsed views the tests read them
// through. Certificates (all leaves of "CMS Root" unless said otherwise):
//   rsa      RSA, serial 00A1B2, subject key identifier
//   sibling  RSA, serial 00A1B3 (the next serial of the same issuer)
//   twin     RSA, serial 00A1B2 but issued by "Other Root"
//   ec       EC P-256, serial 7F01, subject key identifier
//   noski    EC P-256, version 1: no extensions at all
//   k0a0b    noski's key with the subject key identifier 0A 0B
//   (each also as <name>.der)
// Messages (DER): sign and sign_keyid (`cms -sign` by rsa, the second with
// -keyid), env and env_keyid (`cms -encrypt -recip rsa`), env_ec and
// env_ec_keyid (the same for ec: key agreement), sign_0a0b (-sign -keyid by
// k0a0b); sign.print is `cms -cmsout -print` of sign.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_test_util.h"
#include "pki/cms/kq_cms_types.h"
#include "pki/x509/kq_certificate.h"

namespace tavrin::cmstest {

class TCMSTestFiles {
 public:
  static const TCMSTestFiles& Get();

  std::string Path(const std::string& Name) const { return dir_.File(Name); }
  TBytes Bytes(const std::string& Name) const { return asn1test::ReadFileBytes(Path(Name)); }
  std::string Text(const std::string& Name) const;

 private:
  TCMSTestFiles();
  asn1test::ScratchDir dir_;
};

// The certificate names of the header, in that order.
extern const char* const kCertificateNames[6];

std::unique_ptr<TKqCertificate> LoadCertificate(const std::string& Name);
// The same holding its private key (<Name>.key), for signing and decrypting.
std::unique_ptr<TKqCertificate> LoadCertificateWithKey(const std::string& Name);

// Runs Script (after "from asn1crypto import cms, core, x509" and the
// datetime imports) with python3 and returns its output lines.
std::vector<std::string> AsnOracle(const std::string& Script, const std::string& Args = "");

// The `openssl cms -inform` name of Encoding for our message, which
// openssl reads as it stands (our S/MIME form carries its own headers of
// SMIMEType, "signed-data" or "enveloped-data").
const char* OpensslInput(TBytes& Message, TKqCMSEncoding Encoding, const std::string& SMIMEType);

// A message parsed through its template: signed data for names starting
// with "sign", enveloped data otherwise (Bytes, when given, instead of the
// file's bytes).
class TParsedMessage {
 public:
  explicit TParsedMessage(const std::string& Name, const TBytes* Bytes = nullptr);
  // The first SignerInfo.
  TKqLexemInfo* SignerInfo() const;
  // The selected alternative of the first RecipientInfo ("ktri", "kari").
  TKqLexemInfo* RecipientInfo() const;
  // The CHOICE that names the certificate: "Sid", "RecipientIdentifier" or
  // the "Rid" of the first RecipientEncryptedKey.
  TKqLexemInfo* IdentifierChoice() const;

 private:
  bool signed_;
  std::unique_ptr<TKqASN1Compiler> compiler_ = std::make_unique<TKqASN1Compiler>();
};

}  // namespace tavrin::cmstest
