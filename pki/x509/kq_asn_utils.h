// TKqASNUtils: the class functions through which the certificate, CRL and
// message units fill the objects of this one from parsed elements and lock
// the identifiers they hand out. Never instantiated.
#pragma once

#include "base/rtl_classes.h"
#include "pki/asn1/asn1_lexems.h"
#include "pki/x509/kq_algorithm_identifier.h"
#include "pki/x509/kq_attributes.h"
#include "pki/x509/kq_distinguished_name.h"
#include "pki/x509/kq_extensions.h"
#include "pki/x509/kq_oid.h"

namespace tavrin {

class TKqASNUtils {
 public:
  TKqASNUtils() = delete;

  // An AlgorithmIdentifier element, into an identifier of any class
  // (read-only or not).
  static void ReadAlgorithmIdentifier(TKqASN1AlgorithmIdentifier& Identifier, TKqLexemInfo& Element) {
    Identifier.ReadFromLexem(Element);
  }
  // A Name array; a null Element leaves the name empty.
  static void ReadDistinguishedName(TKqDistinguishedName& Name, TKqLexemInfo* Element) {
    Name.ReadFromLexem(Element);
  }
  // An array of Attribute; the list is replaced only when every item reads.
  static void ReadAttributes(TKqPKCS7Attributes& Attributes, TKqLexemInfo& Element) {
    Attributes.ReadFromLexem(Element);
  }
  static void ReadExtensions(TKqExtensions& Extensions, TKqLexemInfo* Element) {
    Extensions.ReadFromElement(Element);
  }
  // The method the identifier calls with itself before, respectively
  // after, each change of its value.
  static void SetOIdOnChanging(TKqOId& OId, const TNotifyEvent& Event) { OId.OnChanging = Event; }
  static void SetOIdOnChanged(TKqOId& OId, const TNotifyEvent& Event) { OId.OnChanged = Event; }
  // While set, every change raises EKqError 219.
  static void SetOIdReadOnly(TKqOId& OId, bool ReadOnly) noexcept { OId.SetReadOnly(ReadOnly); }
  // The flag of the identifier and of its algorithm OId.
  static void SetAlgorithmIdentifierReadOnly(TKqASN1AlgorithmIdentifier& Identifier, bool ReadOnly) noexcept {
    Identifier.SetReadOnly(ReadOnly);
  }
};

}  // namespace tavrin
