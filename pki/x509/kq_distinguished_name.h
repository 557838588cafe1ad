// X.501 names: the relative distinguished name (a SET of typed attributes),
// the distinguished name (a SEQUENCE of them, the issuer and subject of
// certificates and revocation lists) and a list of names.
// Invariants: attributes keep their ASN.1 value type and content octets as
// read, and are written in list order (SET OF is not sorted), so a name read
// and written again keeps its encoding; RDNs keep encoding order, the first
// RDN first. Lookups by key take a dotted OID or a registry name, ASCII case
// ignored. The reading operations replace the content only when the whole
// element could be read.
#pragma once

#include <memory>
#include <string>

#include "base/kq_collections.h"
#include "base/rtl_classes.h"
#include "base/rtl_types.h"
#include "pki/asn1/asn1_lexems.h"
#include "pki/x509/kq_attributes.h"
#include "pki/x509/kq_persistent_list.h"

namespace tavrin {

class TKqRelativeDistinguishedName : public TKqPersistent {
 public:
  TAVRIN_CLASS(TKqRelativeDistinguishedName, TKqPersistent)

  TKqRelativeDistinguishedName() = default;
  TKqRelativeDistinguishedName(const TKqRelativeDistinguishedName&) = delete;
  TKqRelativeDistinguishedName& operator=(const TKqRelativeDistinguishedName&) = delete;

  std::unique_ptr<TKqPersistent> Clone() const override;
  // Deep copy of the attributes of another RDN; a null Source or another
  // class raises EKqError 6.
  void Assign(const TKqPersistent* Source) override;

  // Takes the attribute over (a null one raises EKqError 2) and returns it.
  TKqASN1Attribute* Add(std::unique_ptr<TKqASN1Attribute>&& Attribute);
  // A new attribute made by TKqASN1Attribute::CreateFromText.
  TKqASN1Attribute* AddValue(const std::string& OIDText, const std::string& Text, TKqASN1DataType ValueType);
  void Clear() { Attributes->Clear(); }
  void Delete(int Index) { Attributes->Delete(Index); }
  // Deletes the first attribute matching Key; nothing when none does.
  void Remove(const std::string& Key);
  int GetCount() const noexcept { return Attributes->GetCount(); }
  TKqASN1Attribute* GetAttribute(int Index) const { return Attributes->GetAttribute(Index); }
  const TKqASN1Attributes& GetAttributes() const noexcept { return *Attributes; }

  // The index of the first attribute matching Key, or -1.
  int IndexOf(const std::string& Key) const;
  // The attribute's registry name (its OID when the registry has none).
  std::string GetName(int Index) const;
  // The attribute's value as text.
  std::string GetValue(int Index) const;
  // The value text of the first attribute matching Key; none: EKqError 208.
  std::string GetValueByName(const std::string& Key) const;

  // Reads an RDN array (the "Attrs" element of a name); a null Element
  // leaves the RDN empty.
  void ReadFromLexem(TKqLexemInfo* Element);
  // The SET in list order. An RDN without attributes writes an empty SET,
  // so a name holding one keeps its number of RDNs.
  TBytes Encode() const;
  // The same attributes, in any order: same OIDs, value types and octets.
  bool Equals(const TKqRelativeDistinguishedName* Other) const;
  // "name=value" per attribute, joined by ", ".
  std::string ToString() const;

 private:
  std::unique_ptr<TKqASN1Attributes> Attributes = std::make_unique<TKqASN1Attributes>();
};

class TKqDistinguishedName : public TKqPersistent {
 public:
  TAVRIN_CLASS(TKqDistinguishedName, TKqPersistent)

  TKqDistinguishedName() = default;
  TKqDistinguishedName(const TKqDistinguishedName&) = delete;
  TKqDistinguishedName& operator=(const TKqDistinguishedName&) = delete;

  std::unique_ptr<TKqPersistent> Clone() const override;
  // Deep copy of the RDNs of another name; a null Source or another class
  // raises EKqError 6.
  void Assign(const TKqPersistent* Source) override;

  // Takes the RDN over (a null one raises EKqError 2) and returns it.
  TKqRelativeDistinguishedName* Add(std::unique_ptr<TKqRelativeDistinguishedName>&& RDN);
  // Appends a new RDN holding that one attribute.
  TKqRelativeDistinguishedName* AddValue(const std::string& OIDText, const std::string& Text,
                                         TKqASN1DataType ValueType);
  void Clear() { RDNs->Clear(); }
  void Delete(int Index) { RDNs->Delete(Index); }
  TKqRelativeDistinguishedName* GetRDN(int Index) const { return RDNs->Item(Index); }
  int GetRDNCount() const noexcept { return RDNs->GetCount(); }

  // Flat access over the attributes of all RDNs, in order. GetName and
  // GetValue raise EListError "List index out of bounds (%d)" for an index
  // outside the attributes.
  int GetCount() const;
  int IndexOf(const std::string& Key) const;
  std::string GetName(int FlatIndex) const;
  std::string GetValue(int FlatIndex) const;
  // The value text of the first attribute matching Key, the RDNs searched
  // in order; none: EKqError 208.
  std::string GetValueByOId(const std::string& Key) const;

  // Reads a name array ("Issuer", "Subject", "Names", ...); a null Element
  // leaves the name empty.
  void ReadFromLexem(TKqLexemInfo* Element);
  // Reads the Count bytes at Offset as a Name. True when they were one;
  // bytes that are not a Name leave the name as it was and give false.
  // A range outside Bytes raises EKqError 2.
  bool Decode(const TBytes& Bytes, int64_t Offset, int64_t Count);
  bool Decode(const TBytes& Bytes) { return Decode(Bytes, 0, static_cast<int64_t>(Bytes.size())); }
  // The Name SEQUENCE; a name without RDNs encodes to no bytes at all.
  TBytes Encode() const;
  // Same number of RDNs, equal pairwise in order.
  bool Equals(const TKqDistinguishedName* Other) const;
  // The RDN texts joined by "; ", the first RDN first.
  std::string ToString() const;

 private:
  // The RDN and the index inside it of flat attribute FlatIndex; false when
  // there is no such attribute.
  bool Locate(int FlatIndex, const TKqRelativeDistinguishedName*& RDN, int& Index) const;

  using TRDNList = TKqTypedPersistentList<TKqRelativeDistinguishedName>;
  std::unique_ptr<TRDNList> RDNs = std::make_unique<TRDNList>();
};

class TKqDistinguishedNameList : public TKqTypedPersistentList<TKqDistinguishedName> {
 public:
  TAVRIN_CLASS(TKqDistinguishedNameList, TKqPersistentObjectList)

  TKqDistinguishedName* GetName(int Index) const { return Item(Index); }
  // A null Name raises EKqError 2 and changes nothing.
  void SetName(int Index, std::unique_ptr<TKqDistinguishedName>&& Name) { SetTypedItem(Index, std::move(Name)); }
};

}  // namespace tavrin
