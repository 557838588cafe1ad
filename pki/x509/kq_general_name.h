// X.509 general names (alternative names, distribution points, access
// locations): one name with its kind and text, and an owning list of them.
// Invariants: NameType is the name of the GeneralName alternative it was
// read from ("DNSName", "IPAddress", ...; other readers also use
// "Relative Name", or leave it empty); Value is the name as text; the
// directory name is held only by names that carry one, and is empty for the
// others. Reading replaces a name only when the whole alternative could be
// read.
#pragma once

#include <memory>
#include <string>

#include "base/kq_collections.h"
#include "base/rtl_classes.h"
#include "pki/asn1/asn1_lexems.h"
#include "pki/x509/kq_distinguished_name.h"
#include "pki/x509/kq_persistent_list.h"

namespace tavrin {

class TKqGeneralName : public TKqPersistent {
 public:
  TAVRIN_CLASS(TKqGeneralName, TKqPersistent)

  TKqGeneralName() = default;
  TKqGeneralName(const TKqGeneralName&) = delete;
  TKqGeneralName& operator=(const TKqGeneralName&) = delete;

  std::unique_ptr<TKqPersistent> Clone() const override;
  // NameType, Value and the directory name of another general name; a null
  // Source or another class raises EKqError 6.
  void Assign(const TKqPersistent* Source) override;

  // Reads the selected alternative of a GeneralName CHOICE (what GetLexem
  // of "Name" gives).
  void ReadFromLexem(TKqLexemInfo& Alternative);
  // "DNSName=h.example", "Directory Address: ...", "OtherName: ...", or
  // Value alone when NameType is empty.
  std::string ToString() const;
  // Two directory names compare as names; any other pair compares the
  // Value texts, ASCII case ignored (the kinds are not compared).
  bool Equals(const TKqGeneralName* Other) const;
  // Name is not null, this name carries a directory name (its kind is
  // "DirectoryName", or its directory name has RDNs) and the two are equal.
  bool EqualsDirectoryName(const TKqDistinguishedName* Name) const;
  // Copies Name into the directory name (a null Name raises EKqError 6).
  void SetDirectoryName(const TKqDistinguishedName* Name) { DirectoryName->Assign(Name); }
  TKqDistinguishedName& GetDirectoryName() noexcept { return *DirectoryName; }
  const TKqDistinguishedName& GetDirectoryName() const noexcept { return *DirectoryName; }

  std::string NameType;
  std::string Value;

 private:
  std::unique_ptr<TKqDistinguishedName> DirectoryName = std::make_unique<TKqDistinguishedName>();
};

class TKqGeneralNames : public TKqTypedPersistentList<TKqGeneralName> {
 public:
  TAVRIN_CLASS(TKqGeneralNames, TKqPersistentObjectList)

  TKqGeneralName* GetName(int Index) const { return Item(Index); }
  // A null GeneralName raises EKqError 2 and changes nothing.
  void SetName(int Index, std::unique_ptr<TKqGeneralName>&& GeneralName) {
    SetTypedItem(Index, std::move(GeneralName));
  }

  // The first name whose NameType equals NameType, ASCII case ignored, or
  // null.
  TKqGeneralName* FindByType(const std::string& NameType) const;
  // Some name's directory name equals Name (TKqGeneralName::EqualsDirectoryName).
  bool ContainsDirectoryName(const TKqDistinguishedName* Name) const;
  // The same number of names, equal pairwise in order; false for null.
  bool Equals(const TKqGeneralNames* Other) const;
  // Appends one name per item of a GeneralNames array (the list is not
  // cleared), read from the item's "Name"; a null Element adds nothing.
  // Nothing is appended unless every item could be read.
  void ReadFromLexem(TKqLexemInfo* Element);
  // The names' texts joined by "; ".
  std::string ToString() const;
};

}  // namespace tavrin
