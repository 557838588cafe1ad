// The root of the certificate extension model: TKqCertificateExtension (an
// object identifier, the critical flag and the raw value), its class
// reference (the virtual constructor the extension list creates subclasses
// through), the key usage flags and revocation reasons with the one table of
// their display names, and the decoding frame every subclass shares.
// Invariants: Value is exactly the content of the extension's OCTET STRING;
// a subclass's typed fields always describe Value: a decoder replaces them
// only when the whole value was read, and a value its template cannot read
// raises EKqError 122 and changes nothing. A class that decodes runs its
// Decode in its own constructor (the base constructor cannot reach it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/kq_collections.h"
#include "base/kq_errors.h"
#include "base/kq_small_set.h"
#include "base/rtl_classes.h"
#include "base/rtl_types.h"
#include "pki/asn1/asn1_compiler.h"
#include "pki/asn1/asn1_templates.h"
#include "pki/x509/kq_oid.h"

namespace tavrin {

// The two bytes that end a line inside the texts of extensions.
inline constexpr const char* KqExtensionLineBreak = "\r\n";

enum TKqKeyUsageFlag : uint8_t {
  kfDigitalSignature,
  kfNonRepudiation,
  kfKeyEncipherment,
  kfDataEncipherment,
  kfKeyAgreement,
  kfKeyCertSign,
  kfCRLSign,
  kfEncipherOnly,
  kfDecipherOnly,
};
using TKqKeyUsage = TKqSmallSet<TKqKeyUsageFlag, uint16_t>;

enum TKqCRLReason : uint8_t {
  crKeyCompromise,
  crCACompromise,
  crAffiliationChanged,
  crSuperseded,
  crCessationOfOperation,
  crCertificateHold,
  crPrivilegeWithdrawn,
  crAACompromise,
  crRemoveFromCRL,
  crUnspecified,
};
using TKqCRLReasons = TKqSmallSet<TKqCRLReason, uint16_t>;

// Display names ("Digital Signature", "Key Compromise", ...); both come from
// one table of the nine key usage and ten reason texts.
const char* KeyUsageFlagName(TKqKeyUsageFlag Flag) noexcept;
const char* CRLReasonName(TKqCRLReason Reason) noexcept;
// The names of the members present, in enumeration order, joined by ", ".
std::string KeyUsageText(TKqKeyUsage Usage);
std::string CRLReasonsText(TKqCRLReasons Reasons);

// The registry name of a dotted identifier, or the dotted text itself when
// the registry has none.
std::string OIdDisplayName(const std::string& Dotted);

class TKqCertificateExtension;
// Create(OIdText, Critical, Value) builds an extension of the referenced
// class and decodes Value.
using TKqCertificateExtensionClass = TClassRef<TKqCertificateExtension, const std::string&, bool, const TBytes&>;

// Declares the class reference functions of an extension class (inside its
// body, after TAVRIN_CLASS).
#define TAVRIN_EXTENSION_CLASS(Name)                                                  \
  static const ::tavrin::TKqCertificateExtensionClass& Class() {                     \
    return ::tavrin::TKqCertificateExtensionClass::Of<Name>();                        \
  }                                                                                   \
  const ::tavrin::TKqCertificateExtensionClass& GetClass() const override { return Class(); }

class TKqCertificateExtension : public TKqPersistent {
 public:
  TAVRIN_CLASS(TKqCertificateExtension, TKqPersistent)

  // The generic extension: it keeps the raw value only.
  TKqCertificateExtension(const std::string& OIdText, bool Critical, const TBytes& Value);
  TKqCertificateExtension(const TKqCertificateExtension&) = delete;
  TKqCertificateExtension& operator=(const TKqCertificateExtension&) = delete;

  static const TKqCertificateExtensionClass& Class() {
    return TKqCertificateExtensionClass::Of<TKqCertificateExtension>();
  }
  virtual const TKqCertificateExtensionClass& GetClass() const { return Class(); }

  // A new extension of this object's class built from its OId, Critical
  // and Value (so decoded afresh).
  std::unique_ptr<TKqPersistent> Clone() const override;
  // OId, Critical and Value of any extension, then Decode of the copied
  // value; a value this class cannot decode raises its error and leaves
  // the object as it was. A null Source or another class: EKqError 6.
  void Assign(const TKqPersistent* Source) override;
  // The value as lower-case hexadecimal (subclasses render their fields).
  virtual std::string ToString() const;

  const TKqOId& GetOId() const noexcept { return *OId; }
  bool GetCritical() const noexcept { return Critical; }
  const TBytes& GetValue() const noexcept { return Value; }

 protected:
  // Decodes Value into the subclass's fields (nothing here).
  virtual void Decode(const TBytes& /*Value*/) {}

  // Parses Value with Template and runs Read over the tree. Data that does
  // not fit the template, and fields whose content cannot be read, raise
  // EKqError 122 "Wrong extension data"; other errors pass as they are.
  template <class F>
  static void DecodeWith(TKqASN1Description Template, const TBytes& Value, F&& Read) {
    TKqASN1Compiler compiler;
    try {
      if (!compiler.Parse(Template, Value)) throw EKqError(seWrongExtensionData);
      Read(compiler);
    } catch (const EKqError& e) {
      if (e.ErrorCode == seWrongDataFormat || e.ErrorCode == seCannotConvert) throw EKqError(seWrongExtensionData);
      throw;
    }
  }

 private:
  std::unique_ptr<TKqOId> OId;
  bool Critical = false;
  TBytes Value;
};

}  // namespace tavrin
