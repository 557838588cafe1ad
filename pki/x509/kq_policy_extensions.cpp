// Policies, policy mappings and their extensions (see kq_policy_extensions.h).
#include "pki/x509/kq_policy_extensions.h"

#include "base/ascii.h"
#include "base/kq_errors.h"

namespace tavrin {

namespace {

// Decodes the certificate policies and policy mappings extensions and renders them as text. Each
// constructor calls Decode, which parses the value with an ASN.1 description and copies the
// identifiers and texts into owned objects, from which ToString later works. A policy accepts two
// kinds of qualifier, a CPS pointer and a user notice, told apart by the identifiers defined here;
// another identifier raises an error. Policies and mappings are collected in temporaries first, so
// an item that cannot be read leaves the earlier content in place.
const char* const kCPSQualifier = "1.3.6.1.5.5.7.2.1";
const char* const kUserNoticeQualifier = "1.3.6.1.5.5.7.2.2";

// Being noreturn, it can end a branch: QualifierOfForm relies on it not to go on and return an
// alternative of the wrong form.
[[noreturn]] void RaiseWrongData() { throw EKqError(seWrongExtensionData); }

// The text of an optional string element, empty when absent.
std::string OptionalText(TKqLexemInfo& Parent, const char* Name) {
  const TKqLexemInfo* e = Parent.GetLexem(Name);
  // Absent and empty strings both come back empty, so later code cannot tell them apart.
  return e->GetIsNull() ? std::string() : e->GetAsString();
}

// The selected alternative of "Qualifier" must be Alternative: a CPS pointer
// is an IA5String, a user notice a SEQUENCE.
TKqLexemInfo& QualifierOfForm(TKqLexemInfo& Info, const char* Alternative) {
  TKqLexemInfo* chosen = Info.GetLexem("Qualifier");
  // The chosen element's Name says which form was encoded. This rejects an identifier and form
  // that disagree, such as the CPS identifier followed by a user notice.
  if (!SameTextAscii(chosen->Name, Alternative)) RaiseWrongData();
  return *chosen;
}

}  // namespace

// ---------------------------------------------------------------------------
// TKqPolicy

std::unique_ptr<TKqPersistent> TKqPolicy::Clone() const {
  // Goes through Assign, so a field added to the policy is cloned only once Assign copies it.
  auto copy = std::make_unique<TKqPolicy>();
  copy->Assign(this);
  return copy;
}

void TKqPolicy::Assign(const TKqPersistent* Source) {
  if (!Source || !Source->InheritsFrom(TKqPolicy::StaticClassInfo())) RaiseAssignError(this, Source);
  if (Source == this) return;
  const auto* src = static_cast<const TKqPolicy*>(Source);
  PolicyIdentifier = src->PolicyIdentifier;
  Qualifiers = src->Qualifiers;
}

void TKqPolicy::ReadFromLexem(TKqLexemInfo& Item) {
  std::string identifier = Item.GetLexem("Identifier")->GetAsOID();
  TKqLexemInfo* infos = Item.GetLexem("Qualifiers");
  // Sized in advance, one default entry per item, so the references taken in the loop stay valid
  // because the vector never grows. With no items the policy simply has no qualifiers.
  std::vector<TKqQualifier> qualifiers(static_cast<size_t>(infos->GetItemCount()));
  for (int j = 0; j < infos->GetItemCount(); ++j) {
    TKqLexemInfo& info = *infos->GetItem(j);
    TKqQualifier& q = qualifiers[static_cast<size_t>(j)];
    q.QualifierId = info.GetLexem("QualifierId")->GetAsOID();
    // Only the fields of the matching kind are filled; for a CPS pointer, Organization and
    // ExplicitText stay empty.
    if (q.QualifierId == kCPSQualifier) {
      q.CPSuri = QualifierOfForm(info, "CPSuri").GetAsString();
    } else if (q.QualifierId == kUserNoticeQualifier) {
      TKqLexemInfo& notice = QualifierOfForm(info, "UserNotice");
      q.Organization = OptionalText(notice, "Organization");
      q.ExplicitText = OptionalText(notice, "ExplicitText");
    } else {
      // One unknown qualifier fails the whole policy, and with it the list being read, rather than
      // being skipped.
      RaiseWrongData();
    }
  }
  PolicyIdentifier = std::move(identifier);
  Qualifiers = std::move(qualifiers);
}

void TKqPolicyList::ReadFromLexem(TKqLexemInfo& Element) {
  std::vector<std::unique_ptr<TKqPolicy>> read;
  for (int i = 0; i < Element.GetItemCount(); ++i) {
    auto policy = std::make_unique<TKqPolicy>();
    policy->ReadFromLexem(*Element.GetItem(i));
    read.push_back(std::move(policy));
  }
  // The old policies go only after every new one has been read; clearing earlier would lose them
  // when an item raises.
  Clear();
  for (auto& policy : read) Add(std::move(policy));
}

// ---------------------------------------------------------------------------
// TKqPolicyMapping

TKqPolicyMapping::TKqPolicyMapping(const std::string& IssuerDomainPolicy, const std::string& SubjectDomainPolicy)
    : IssuerDomainPolicy(std::make_unique<TKqOId>(IssuerDomainPolicy)),
      SubjectDomainPolicy(std::make_unique<TKqOId>(SubjectDomainPolicy)) {}

std::unique_ptr<TKqPersistent> TKqPolicyMapping::Clone() const {
  auto copy = std::make_unique<TKqPolicyMapping>();
  copy->Assign(this);
  return copy;
}

void TKqPolicyMapping::Assign(const TKqPersistent* Source) {
  if (!Source || !Source->InheritsFrom(TKqPolicyMapping::StaticClassInfo())) RaiseAssignError(this, Source);
  if (Source == this) return;
  const auto* src = static_cast<const TKqPolicyMapping*>(Source);
  // TKqOId::Assign copies dotted value and name together, without asking the registry again, and
  // fires the change events of the identifier being written.
  IssuerDomainPolicy->Assign(src->IssuerDomainPolicy.get());
  SubjectDomainPolicy->Assign(src->SubjectDomainPolicy.get());
}

// ---------------------------------------------------------------------------
// Certificate policies

TKqCertPoliciesExtension::TKqCertPoliciesExtension(const std::string& OIdText, bool Critical, const TBytes& Value)
    : TKqCertificateExtension(OIdText, Critical, Value) {
  // The base constructor cannot reach this class's override of a virtual method, so decoding is
  // started here.
  Decode(GetValue());
}

void TKqCertPoliciesExtension::Decode(const TBytes& Value) {
  DecodeWith(asn1_CERTIFICATE_POLICIES_EXTENSION_DESC, Value,
             [&](TKqASN1Compiler& c) { Policies->ReadFromLexem(*c.GetItem("Policies")); });
}

std::string TKqCertPoliciesExtension::ToString() const {
  const std::string sep = std::string("; ") + KqExtensionLineBreak;
  std::string out;
  for (int i = 0; i < Policies->GetCount(); ++i) {
    const TKqPolicy& p = *Policies->GetPolicy(i);
    const std::string n = std::to_string(i + 1);
    if (i) out += sep;
    // The policy number starts at 1 and is reused by its qualifiers: for i = 1 and j = 0 the
    // headings are "[2]Certificate Policy: " and "[2,1]Policy Qualifier Info: ".
    out += "[" + n + "]Certificate Policy: " + KqExtensionLineBreak + "Policy Identifier=" +
           OIdDisplayName(p.PolicyIdentifier);
    for (size_t j = 0; j < p.Qualifiers.size(); ++j) {
      const TKqQualifier& q = p.Qualifiers[j];
      out += sep + "[" + n + "," + std::to_string(j + 1) + "]Policy Qualifier Info: " + KqExtensionLineBreak +
             "Policy Qualifier Id=" + OIdDisplayName(q.QualifierId) + "; Qualifier: ";
      if (q.QualifierId == kCPSQualifier) {
        out += q.CPSuri;
      } else if (q.QualifierId == kUserNoticeQualifier) {
        // An empty organization is left out with its label, but the explicit text label is always
        // written, so a notice with neither text ends in "Explicit Text=".
        if (!q.Organization.empty()) out += "Organization=" + q.Organization + "; ";
        out += "Explicit Text=" + q.ExplicitText;
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Policy mappings

TKqCertPolicyMappingsExtension::TKqCertPolicyMappingsExtension(const std::string& OIdText, bool Critical,
                                                               const TBytes& Value)
    : TKqCertificateExtension(OIdText, Critical, Value) {
  Decode(GetValue());
}

void TKqCertPolicyMappingsExtension::Decode(const TBytes& Value) {
  // Collects the mappings outside the member, because the loop can raise halfway through;
  // PolicyMappings is assigned only after DecodeWith has returned.
  TKqPolicyMappingList mappings;
  DecodeWith(asn1_POLICY_MAPPINGS_EXTENSION_DESC, Value, [&](TKqASN1Compiler& c) {
    TKqLexemInfo* items = c.GetItem("PolicyMappings");
    for (int i = 0; i < items->GetItemCount(); ++i) {
      TKqLexemInfo* item = items->GetItem(i);
      // The mapping's constructor builds both identifiers through TKqOId::SetValue, which also
      // looks up the registry names that ToString prints.
      mappings.Add(std::make_unique<TKqPolicyMapping>(item->GetLexem("IssuerDomainPolicy")->GetAsOID(),
                                                      item->GetLexem("SubjectDomainPolicy")->GetAsOID()));
    }
  });
  PolicyMappings->Assign(&mappings);
}

std::string TKqCertPolicyMappingsExtension::ToString() const {
  std::string out;
  for (int i = 0; i < PolicyMappings->GetCount(); ++i) {
    const TKqPolicyMapping& m = *PolicyMappings->GetPolicyMapping(i);
    if (i) out += std::string("; ") + KqExtensionLineBreak;
    // Entries are not numbered, and each side shows its name or, without one, its dotted value:
    // unnamed 1.2.3 and 1.2.4 give "Issuer Domain Policy=1.2.3, Subject Domain Policy=1.2.4".
    out += "Issuer Domain Policy=" + m.GetIssuerDomainPolicy().GetName() +
           ", Subject Domain Policy=" + m.GetSubjectDomainPolicy().GetName();
  }
  return out;
}

}  // namespace tavrin
