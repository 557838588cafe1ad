// Authority and subject information access: the access description item
// (method and location), its owning list with the reader and text the two
// extensions share, and the two extensions.
// Invariants: the list reader replaces the list only when every item was
// read; items copy deeply.
#pragma once

#include <memory>
#include <string>

#include "pki/asn1/asn1_lexems.h"
#include "pki/x509/kq_certificate_extension.h"
#include "pki/x509/kq_general_name.h"
#include "pki/x509/kq_oid.h"
#include "pki/x509/kq_persistent_list.h"

namespace tavrin {

class TKqInfoAccess : public TKqPersistent {
 public:
  TAVRIN_CLASS(TKqInfoAccess, TKqPersistent)

  TKqInfoAccess() = default;
  TKqInfoAccess(const TKqInfoAccess&) = delete;
  TKqInfoAccess& operator=(const TKqInfoAccess&) = delete;

  std::unique_ptr<TKqPersistent> Clone() const override;
  // Method and location of another access description; a null Source or
  // another class raises EKqError 6.
  void Assign(const TKqPersistent* Source) override;

  TKqOId& GetAccessMethod() noexcept { return *AccessMethod; }
  const TKqOId& GetAccessMethod() const noexcept { return *AccessMethod; }
  TKqGeneralName& GetAccessLocation() noexcept { return *AccessLocation; }
  const TKqGeneralName& GetAccessLocation() const noexcept { return *AccessLocation; }

 private:
  std::unique_ptr<TKqOId> AccessMethod = std::make_unique<TKqOId>();
  std::unique_ptr<TKqGeneralName> AccessLocation = std::make_unique<TKqGeneralName>();
};

class TKqInfoAccessList : public TKqTypedPersistentList<TKqInfoAccess> {
 public:
  TAVRIN_CLASS(TKqInfoAccessList, TKqPersistentObjectList)

  TKqInfoAccess* GetInfoAccess(int Index) const { return Item(Index); }
  // A null Access raises EKqError 2 and changes nothing.
  void SetInfoAccess(int Index, std::unique_ptr<TKqInfoAccess>&& Access) { SetTypedItem(Index, std::move(Access)); }

  // Replaces the list by the items of an array of AccessDescription.
  void ReadFromLexem(TKqLexemInfo& Element);
  // "[i]<Kind> Info Access " CR LF "Access Method=<name> (<dotted>); " CR LF
  // "Alternative Name: <location>", items separated by "; " CR LF.
  std::string ToString(const std::string& Kind) const;
};

class TKqCertAuthorityInfoAccessExtension : public TKqCertificateExtension {
 public:
  TAVRIN_CLASS(TKqCertAuthorityInfoAccessExtension, TKqCertificateExtension)
  TAVRIN_EXTENSION_CLASS(TKqCertAuthorityInfoAccessExtension)

  TKqCertAuthorityInfoAccessExtension(const std::string& OIdText, bool Critical, const TBytes& Value);

  std::string ToString() const override { return AccessDescriptions->ToString("Authority"); }

  const TKqInfoAccessList& GetAccessDescriptions() const noexcept { return *AccessDescriptions; }

 protected:
  void Decode(const TBytes& Value) override;

 private:
  std::unique_ptr<TKqInfoAccessList> AccessDescriptions = std::make_unique<TKqInfoAccessList>();
};

class TKqCertSubjectInfoAccessExtension : public TKqCertificateExtension {
 public:
  TAVRIN_CLASS(TKqCertSubjectInfoAccessExtension, TKqCertificateExtension)
  TAVRIN_EXTENSION_CLASS(TKqCertSubjectInfoAccessExtension)

  TKqCertSubjectInfoAccessExtension(const std::string& OIdText, bool Critical, const TBytes& Value);

  std::string ToString() const override { return AccessDescriptions->ToString("Subject"); }

  const TKqInfoAccessList& GetAccessDescriptions() const noexcept { return *AccessDescriptions; }

 protected:
  void Decode(const TBytes& Value) override;

 private:
  std::unique_ptr<TKqInfoAccessList> AccessDescriptions = std::make_unique<TKqInfoAccessList>();
};

}  // namespace tavrin
