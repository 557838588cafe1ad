// General names and general name lists (see kq_general_name.h).
#include "pki/x509/kq_general_name.h"

#include <vector>

#include "base/ascii.h"
#include "base/kq_errors.h"

namespace tavrin {

namespace {

// Reads X.509 general names from decoded ASN.1 into a kind, a display text and, for directory
// names, a structured name, then compares and prints them. The kind stored on reading steers the
// later steps: it picks the text form and decides whether equality looks at structured names or at
// texts. The list reads, compares and prints by delegating to its single names. Kinds are matched
// with ASCII case ignored.
constexpr const char* kDirectoryName = "DirectoryName";

// "first=second" from two elements of an alternative. The explicitly tagged
// ANY elements give the wrapped encoding as characters, as GetAsString
// renders them.
std::string PairText(TKqLexemInfo& Alternative, const char* First, const char* Second) {
  return Alternative.GetLexem(First)->GetAsString() + "=" + Alternative.GetLexem(Second)->GetAsString();
}

}  // namespace

// ---------------------------------------------------------------------------
// TKqGeneralName

std::unique_ptr<TKqPersistent> TKqGeneralName::Clone() const {
  // The copy constructor is deleted, so copying is default construction plus Assign; a new field
  // has to be added to Assign to be cloned.
  auto copy = std::make_unique<TKqGeneralName>();
  copy->Assign(this);
  return copy;
}

void TKqGeneralName::Assign(const TKqPersistent* Source) {
  // The static_cast below is valid only because null and foreign classes are turned away here.
  if (!Source || !Source->InheritsFrom(TKqGeneralName::StaticClassInfo())) RaiseAssignError(this, Source);
  if (Source == this) return;
  const auto* src = static_cast<const TKqGeneralName*>(Source);
  // Copies content into the directory object this name already owns, so the two names never share
  // one. It runs before the plain fields, so if it raises, NameType and Value are still the old
  // ones.
  DirectoryName->Assign(src->DirectoryName.get());
  NameType = src->NameType;
  Value = src->Value;
}

void TKqGeneralName::ReadFromLexem(TKqLexemInfo& Alternative) {
  const std::string kind = Alternative.Name;
  auto directory = std::make_unique<TKqDistinguishedName>();
  std::string text;
  if (SameTextAscii(kind, "OtherName")) {
    text = PairText(Alternative, "TypeId", "Value");
  } else if (SameTextAscii(kind, kDirectoryName)) {
    directory->ReadFromLexem(&Alternative);
    text = directory->ToString();
  } else if (SameTextAscii(kind, "EdiPartyName")) {
    text = PairText(Alternative, "NameAssigner", "PartyName");
  } else {
    text = Alternative.GetAsString();
  }
  // Members change only from here on; the reads above may raise and touch locals alone. Moving in
  // the fresh directory object also drops a directory name left by an earlier read when the new
  // kind is a different one.
  NameType = kind;
  Value = std::move(text);
  DirectoryName = std::move(directory);
}

std::string TKqGeneralName::ToString() const {
  if (NameType.empty()) return Value;
  if (SameTextAscii(NameType, kDirectoryName)) return "Directory Address: " + Value;
  // OtherName and EdiPartyName values already contain an equals sign from PairText, so the colon
  // keeps the kind apart: "OtherName" with Value "a=b" gives "OtherName: a=b".
  if (SameTextAscii(NameType, "OtherName") || SameTextAscii(NameType, "EdiPartyName") ||
      SameTextAscii(NameType, "Relative Name"))
    return NameType + ": " + Value;
  return NameType + "=" + Value;
}

bool TKqGeneralName::Equals(const TKqGeneralName* Other) const {
  if (!Other) return false;
  if (SameTextAscii(NameType, kDirectoryName) && SameTextAscii(Other->NameType, kDirectoryName))
    return DirectoryName->Equals(Other->DirectoryName.get());
  // Also reached when just one side is a directory name; its rendered text is then compared with
  // the other's Value.
  return SameTextAscii(Value, Other->Value);
}

bool TKqGeneralName::EqualsDirectoryName(const TKqDistinguishedName* Name) const {
  // A name of another kind holds an empty directory name, which must not
  // pass for an empty Name.
  const bool carries = SameTextAscii(NameType, kDirectoryName) || DirectoryName->GetRDNCount() > 0;
  return Name && carries && DirectoryName->Equals(Name);
}

// ---------------------------------------------------------------------------
// TKqGeneralNames

TKqGeneralName* TKqGeneralNames::FindByType(const std::string& NameType) const {
  for (int i = 0; i < GetCount(); ++i)
    if (SameTextAscii(GetName(i)->NameType, NameType)) return GetName(i);
  return nullptr;
}

bool TKqGeneralNames::ContainsDirectoryName(const TKqDistinguishedName* Name) const {
  for (int i = 0; i < GetCount(); ++i)
    if (GetName(i)->EqualsDirectoryName(Name)) return true;
  return false;
}

bool TKqGeneralNames::Equals(const TKqGeneralNames* Other) const {
  // Equal counts keep the index into Other in range below. Two empty lists are equal.
  if (!Other || Other->GetCount() != GetCount()) return false;
  for (int i = 0; i < GetCount(); ++i)
    if (!GetName(i)->Equals(Other->GetName(i))) return false;
  return true;
}

void TKqGeneralNames::ReadFromLexem(TKqLexemInfo* Element) {
  if (!Element) return;
  std::vector<std::unique_ptr<TKqGeneralName>> read;
  read.reserve(static_cast<size_t>(Element->GetItemCount()));
  for (int i = 0; i < Element->GetItemCount(); ++i) {
    auto name = std::make_unique<TKqGeneralName>();
    name->ReadFromLexem(*Element->GetItem(i)->GetLexem("Name"));
    read.push_back(std::move(name));
  }
  // Unlike the access and policy list readers, this one appends: a list holding 2 names that reads
  // 3 more ends with 5.
  for (auto& name : read) Add(std::move(name));
}

std::string TKqGeneralNames::ToString() const {
  std::string out;
  for (int i = 0; i < GetCount(); ++i) {
    if (i) out += "; ";
    out += GetName(i)->ToString();
  }
  return out;
}

}  // namespace tavrin
