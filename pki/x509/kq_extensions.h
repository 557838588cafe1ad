// TKqExtensions: the owning list of a certificate's or revocation list's
// extensions, filled from a parsed "Extensions" element with one object of
// the class its identifier names (the generic class for any other), and
// searched by exact class.
// Invariants: extensions stay in the order read, duplicates included; every
// item is a TKqCertificateExtension (the list's class check).
#pragma once

#include <memory>

#include "pki/asn1/asn1_lexems.h"
#include "pki/x509/kq_certificate_extension.h"
#include "pki/x509/kq_persistent_list.h"

namespace tavrin {

class TKqExtensions : public TKqTypedPersistentList<TKqCertificateExtension> {
 public:
  TAVRIN_CLASS(TKqExtensions, TKqPersistentObjectList)

  TKqCertificateExtension* GetExtension(int Index) const { return Item(Index); }
  // A null Extension raises EKqError 2 and changes nothing.
  void SetExtension(int Index, std::unique_ptr<TKqCertificateExtension>&& Extension) {
    SetTypedItem(Index, std::move(Extension));
  }

  // Clears the list, then appends one extension per item of Element (a null
  // Element leaves it empty). An extension that does not decode raises its
  // error; the extensions before it stay in the list.
  void ReadFromElement(TKqLexemInfo* Element);
  // The first extension whose class is exactly ExtensionClass (a subclass
  // does not match), or null.
  TKqCertificateExtension* FindExtension(const TKqCertificateExtensionClass& ExtensionClass) const;
  template <class T>
  T* Find() const {
    return static_cast<T*>(FindExtension(T::Class()));
  }

  // The class the list creates for a dotted identifier.
  static const TKqCertificateExtensionClass& ClassForOId(const std::string& OIdText);
};

}  // namespace tavrin
