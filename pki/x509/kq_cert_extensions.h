// The certificate extensions that describe the key and its holder: basic
// constraints (old and new forms), key usage, extended key usage, subject
// and authority key identifiers (new and old forms), alternative names and
// subject directory attributes. Each decodes its value in its constructor
// with one template of the catalogue and renders a one-line text.
// Invariant (from the base): the typed fields describe Value, and a value
// that does not decode raises EKqError 122 without changing them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pki/x509/kq_attributes.h"
#include "pki/x509/kq_certificate_extension.h"
#include "pki/x509/kq_general_name.h"
#include "pki/x509/kq_oid.h"

namespace tavrin {

// 2.5.29.19, or the old 2.5.29.10 whose SubjectType bit string carries the
// CA flag in its top bit.
class TKqCertBasicConstraintsExtension : public TKqCertificateExtension {
 public:
  TAVRIN_CLASS(TKqCertBasicConstraintsExtension, TKqCertificateExtension)
  TAVRIN_EXTENSION_CLASS(TKqCertBasicConstraintsExtension)

  TKqCertBasicConstraintsExtension(const std::string& OIdText, bool Critical, const TBytes& Value);

  // "Subject Type=CA; Path Length Constraint=0", "...End Entity...=None".
  std::string ToString() const override;

  bool GetCA() const noexcept { return CA; }
  bool GetHasPathLenConstraint() const noexcept { return HasPathLenConstraint; }
  // 0 without a constraint. A length outside 0..2^31-1 does not decode.
  int32_t GetPathLenConstraint() const noexcept { return PathLenConstraint; }

 protected:
  void Decode(const TBytes& Value) override;

 private:
  bool CA = false;
  bool HasPathLenConstraint = false;
  int32_t PathLenConstraint = 0;
};

class TKqCertKeyUsageExtension : public TKqCertificateExtension {
 public:
  TAVRIN_CLASS(TKqCertKeyUsageExtension, TKqCertificateExtension)
  TAVRIN_EXTENSION_CLASS(TKqCertKeyUsageExtension)

  TKqCertKeyUsageExtension(const std::string& OIdText, bool Critical, const TBytes& Value);

  // The flags' display names joined by ", ".
  std::string ToString() const override;

  // Bits of the first two octets only; later octets are ignored.
  TKqKeyUsage GetKeyUsage() const noexcept { return KeyUsage; }

 protected:
  void Decode(const TBytes& Value) override;

 private:
  TKqKeyUsage KeyUsage;
};

class TKqCertExtendedKeyUsageExtension : public TKqCertificateExtension {
 public:
  TAVRIN_CLASS(TKqCertExtendedKeyUsageExtension, TKqCertificateExtension)
  TAVRIN_EXTENSION_CLASS(TKqCertExtendedKeyUsageExtension)

  TKqCertExtendedKeyUsageExtension(const std::string& OIdText, bool Critical, const TBytes& Value);

  // "Server Authentication (1.3.6.1.5.5.7.3.1), ..." (the dotted text
  // stands for the name of an identifier the registry does not know).
  std::string ToString() const override;

  const TKqOIds& GetKeyPurposes() const noexcept { return *KeyPurposes; }

 protected:
  void Decode(const TBytes& Value) override;

 private:
  std::unique_ptr<TKqOIds> KeyPurposes = std::make_unique<TKqOIds>();
};

class TKqCertSubjectKeyIdExtension : public TKqCertificateExtension {
 public:
  TAVRIN_CLASS(TKqCertSubjectKeyIdExtension, TKqCertificateExtension)
  TAVRIN_EXTENSION_CLASS(TKqCertSubjectKeyIdExtension)

  TKqCertSubjectKeyIdExtension(const std::string& OIdText, bool Critical, const TBytes& Value);

  std::string ToString() const override { return KeyIdentifier; }

  // Lower-case hexadecimal.
  const std::string& GetKeyIdentifier() const noexcept { return KeyIdentifier; }

 protected:
  void Decode(const TBytes& Value) override;

 private:
  std::string KeyIdentifier;
};

// 2.5.29.35 (issuer as general names), or the old 2.5.29.1 (issuer as a
// list of directory names, each kept as a general name without a kind).
class TKqCertAuthorityKeyIdExtension : public TKqCertificateExtension {
 public:
  TAVRIN_CLASS(TKqCertAuthorityKeyIdExtension, TKqCertificateExtension)
  TAVRIN_EXTENSION_CLASS(TKqCertAuthorityKeyIdExtension)

  TKqCertAuthorityKeyIdExtension(const std::string& OIdText, bool Critical, const TBytes& Value);

  // "KeyID=...", then the issuer and the serial number when present.
  std::string ToString() const override;

  // Lower-case hexadecimal, empty when absent.
  const std::string& GetKeyIdentifier() const noexcept { return KeyIdentifier; }
  // Upper-case hexadecimal of the INTEGER's content octets, empty when absent.
  const std::string& GetSerialNumber() const noexcept { return SerialNumber; }
  const TKqGeneralNames& GetCertIssuer() const noexcept { return *CertIssuer; }

 protected:
  void Decode(const TBytes& Value) override;

 private:
  std::string KeyIdentifier;
  std::string SerialNumber;
  std::unique_ptr<TKqGeneralNames> CertIssuer = std::make_unique<TKqGeneralNames>();
};

// Subject and issuer alternative names share this reader; the list creates
// only the two subclasses.
class TKqCertAlternativeNameExtension : public TKqCertificateExtension {
 public:
  TAVRIN_CLASS(TKqCertAlternativeNameExtension, TKqCertificateExtension)
  TAVRIN_EXTENSION_CLASS(TKqCertAlternativeNameExtension)

  TKqCertAlternativeNameExtension(const std::string& OIdText, bool Critical, const TBytes& Value);

  // The names' texts joined by "; ".
  std::string ToString() const override { return GeneralNames->ToString(); }

  const TKqGeneralNames& GetGeneralNames() const noexcept { return *GeneralNames; }

 protected:
  void Decode(const TBytes& Value) override;

 private:
  std::unique_ptr<TKqGeneralNames> GeneralNames = std::make_unique<TKqGeneralNames>();
};

class TKqCertSubjectAlternativeNameExtension : public TKqCertAlternativeNameExtension {
 public:
  TAVRIN_CLASS(TKqCertSubjectAlternativeNameExtension, TKqCertAlternativeNameExtension)
  TAVRIN_EXTENSION_CLASS(TKqCertSubjectAlternativeNameExtension)
  using TKqCertAlternativeNameExtension::TKqCertAlternativeNameExtension;
};

class TKqCertIssuerAlternativeNameExtension : public TKqCertAlternativeNameExtension {
 public:
  TAVRIN_CLASS(TKqCertIssuerAlternativeNameExtension, TKqCertAlternativeNameExtension)
  TAVRIN_EXTENSION_CLASS(TKqCertIssuerAlternativeNameExtension)
  using TKqCertAlternativeNameExtension::TKqCertAlternativeNameExtension;
};

class TKqCertSubjectDirectoryAttributesExtension : public TKqCertificateExtension {
 public:
  TAVRIN_CLASS(TKqCertSubjectDirectoryAttributesExtension, TKqCertificateExtension)
  TAVRIN_EXTENSION_CLASS(TKqCertSubjectDirectoryAttributesExtension)

  TKqCertSubjectDirectoryAttributesExtension(const std::string& OIdText, bool Critical, const TBytes& Value);

  // "<type name>: <value>, <value>", attributes separated by "; " CR LF.
  std::string ToString() const override;

  const TKqPKCS7Attributes& GetAttributes() const noexcept { return *Attributes; }

 protected:
  void Decode(const TBytes& Value) override;

 private:
  std::unique_ptr<TKqPKCS7Attributes> Attributes = std::make_unique<TKqPKCS7Attributes>();
};

}  // namespace tavrin
