// Certificate policies and policy mappings: the items (TKqPolicy with its
// qualifiers, TKqPolicyMapping), their owning lists and the two extensions
// that carry them.
// Invariants: a policy's qualifiers are CPS pointers or user notices only
// (any other qualifier, or a qualifier of the wrong form, does not decode);
// a list reader replaces the list only when every item was read; items copy
// deeply.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pki/asn1/asn1_lexems.h"
#include "pki/x509/kq_certificate_extension.h"
#include "pki/x509/kq_oid.h"
#include "pki/x509/kq_persistent_list.h"

namespace tavrin {

// One PolicyQualifierInfo: the identifier in dotted form, then the CPS
// pointer's URI or the user notice's organization and explicit text (the
// notice numbers are not kept).
struct TKqQualifier {
  std::string QualifierId;
  std::string CPSuri;
  std::string Organization;
  std::string ExplicitText;

  friend bool operator==(const TKqQualifier&, const TKqQualifier&) = default;
};

class TKqPolicy : public TKqPersistent {
 public:
  TAVRIN_CLASS(TKqPolicy, TKqPersistent)

  TKqPolicy() = default;
  TKqPolicy(const TKqPolicy&) = delete;
  TKqPolicy& operator=(const TKqPolicy&) = delete;

  std::unique_ptr<TKqPersistent> Clone() const override;
  // Identifier and qualifiers of another policy; a null Source or another
  // class raises EKqError 6.
  void Assign(const TKqPersistent* Source) override;

  // Reads one PolicyInformation item; the policy changes only when the
  // whole item was read. An unknown qualifier, or a CPS pointer or user
  // notice of the wrong form, raises EKqError 122.
  void ReadFromLexem(TKqLexemInfo& Item);

  // Dotted form.
  std::string PolicyIdentifier;
  std::vector<TKqQualifier> Qualifiers;
};

class TKqPolicyList : public TKqTypedPersistentList<TKqPolicy> {
 public:
  TAVRIN_CLASS(TKqPolicyList, TKqPersistentObjectList)

  TKqPolicy* GetPolicy(int Index) const { return Item(Index); }
  // A null Policy raises EKqError 2 and changes nothing.
  void SetPolicy(int Index, std::unique_ptr<TKqPolicy>&& Policy) { SetTypedItem(Index, std::move(Policy)); }

  // Replaces the list by the items of a "Policies" array.
  void ReadFromLexem(TKqLexemInfo& Element);
};

class TKqPolicyMapping : public TKqPersistent {
 public:
  TAVRIN_CLASS(TKqPolicyMapping, TKqPersistent)

  TKqPolicyMapping() = default;
  TKqPolicyMapping(const std::string& IssuerDomainPolicy, const std::string& SubjectDomainPolicy);
  TKqPolicyMapping(const TKqPolicyMapping&) = delete;
  TKqPolicyMapping& operator=(const TKqPolicyMapping&) = delete;

  std::unique_ptr<TKqPersistent> Clone() const override;
  // Both identifiers of another mapping; a null Source or another class
  // raises EKqError 6.
  void Assign(const TKqPersistent* Source) override;

  TKqOId& GetIssuerDomainPolicy() noexcept { return *IssuerDomainPolicy; }
  const TKqOId& GetIssuerDomainPolicy() const noexcept { return *IssuerDomainPolicy; }
  TKqOId& GetSubjectDomainPolicy() noexcept { return *SubjectDomainPolicy; }
  const TKqOId& GetSubjectDomainPolicy() const noexcept { return *SubjectDomainPolicy; }

 private:
  std::unique_ptr<TKqOId> IssuerDomainPolicy = std::make_unique<TKqOId>();
  std::unique_ptr<TKqOId> SubjectDomainPolicy = std::make_unique<TKqOId>();
};

class TKqPolicyMappingList : public TKqTypedPersistentList<TKqPolicyMapping> {
 public:
  TAVRIN_CLASS(TKqPolicyMappingList, TKqPersistentObjectList)

  TKqPolicyMapping* GetPolicyMapping(int Index) const { return Item(Index); }
  // A null Mapping raises EKqError 2 and changes nothing.
  void SetPolicyMapping(int Index, std::unique_ptr<TKqPolicyMapping>&& Mapping) {
    SetTypedItem(Index, std::move(Mapping));
  }
};

class TKqCertPoliciesExtension : public TKqCertificateExtension {
 public:
  TAVRIN_CLASS(TKqCertPoliciesExtension, TKqCertificateExtension)
  TAVRIN_EXTENSION_CLASS(TKqCertPoliciesExtension)

  TKqCertPoliciesExtension(const std::string& OIdText, bool Critical, const TBytes& Value);

  // "[1]Certificate Policy: " CR LF "Policy Identifier=..." with the
  // qualifiers after it, policies separated by "; " CR LF.
  std::string ToString() const override;

  const TKqPolicyList& GetPolicies() const noexcept { return *Policies; }

 protected:
  void Decode(const TBytes& Value) override;

 private:
  std::unique_ptr<TKqPolicyList> Policies = std::make_unique<TKqPolicyList>();
};

class TKqCertPolicyMappingsExtension : public TKqCertificateExtension {
 public:
  TAVRIN_CLASS(TKqCertPolicyMappingsExtension, TKqCertificateExtension)
  TAVRIN_EXTENSION_CLASS(TKqCertPolicyMappingsExtension)

  TKqCertPolicyMappingsExtension(const std::string& OIdText, bool Critical, const TBytes& Value);

  // "Issuer Domain Policy=..., Subject Domain Policy=...", separated by
  // "; " CR LF.
  std::string ToString() const override;

  const TKqPolicyMappingList& GetPolicyMappings() const noexcept { return *PolicyMappings; }

 protected:
  void Decode(const TBytes& Value) override;

 private:
  std::unique_ptr<TKqPolicyMappingList> PolicyMappings = std::make_unique<TKqPolicyMappingList>();
};

}  // namespace tavrin
