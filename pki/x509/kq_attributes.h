// Attributes: a type OID with a typed value (TKqASN1Attribute, the
// AttributeTypeAndValue of names and the items of capability lists) or with
// a list of typed values (TKqPKCS7Attribute, the Attribute of X.501 and
// CMS), and owning lists of both.
// Invariants: a value keeps its ASN.1 type and its content octets as read,
// so reading and writing again keeps the encoding choices (string types
// included); values and attributes are written in list order, never sorted.
// Value holds what the lexem's byte accessors give and take (for every type
// but BIT STRING these are the content octets; for BIT STRING the bits
// without the unused-bits count).
#pragma once

#include <memory>
#include <string>

#include "base/kq_collections.h"
#include "base/rtl_classes.h"
#include "base/rtl_types.h"
#include "pki/asn1/asn1_lexems.h"
#include "pki/asn1/asn1_templates.h"
#include "pki/x509/kq_oid.h"
#include "pki/x509/kq_persistent_list.h"

namespace tavrin {

class TKqASN1Attribute : public TKqPersistent {
 public:
  TAVRIN_CLASS(TKqASN1Attribute, TKqPersistent)

  TKqASN1Attribute() = default;
  TKqASN1Attribute(const std::string& OIDText, const TBytes& Bytes, TKqASN1DataType ValueType);
  TKqASN1Attribute(const TKqASN1Attribute&) = delete;
  TKqASN1Attribute& operator=(const TKqASN1Attribute&) = delete;

  // The value is what SetAsString (Text) gives an element of ValueType.
  static std::unique_ptr<TKqASN1Attribute> CreateFromText(const std::string& OIDText, const std::string& Text,
                                                          TKqASN1DataType ValueType);

  std::unique_ptr<TKqPersistent> Clone() const override;
  // OID, type and value of another attribute; a null Source or another
  // class raises EKqError 6.
  void Assign(const TKqPersistent* Source) override;

  // Same type and the same value octets; the OIDs are not compared.
  bool ValueEquals(const TKqASN1Attribute& Other) const noexcept;
  // The value as text, as GetAsString renders an element of its type.
  std::string GetValueAsString() const;
  // The OID element followed by the value element, with no SEQUENCE
  // around them: the content of an AttributeTypeAndValue.
  TBytes Encode() const;

  TKqOId& GetOId() noexcept { return *OId; }
  const TKqOId& GetOId() const noexcept { return *OId; }
  void SetOId(const TKqOId& Source) { OId->Assign(&Source); }

  TKqASN1DataType ValueType = dtAny;
  TBytes Value;

 private:
  std::unique_ptr<TKqOId> OId = std::make_unique<TKqOId>();
};

class TKqASN1Attributes : public TKqTypedPersistentList<TKqASN1Attribute> {
 public:
  TAVRIN_CLASS(TKqASN1Attributes, TKqPersistentObjectList)

  TKqASN1Attribute* GetAttribute(int Index) const { return Item(Index); }
  void SetAttribute(int Index, std::unique_ptr<TKqASN1Attribute>&& Attribute) {
    SetTypedItem(Index, std::move(Attribute));
  }
};

class TKqPKCS7Attribute : public TKqPersistent {
 public:
  TAVRIN_CLASS(TKqPKCS7Attribute, TKqPersistent)

  TKqPKCS7Attribute() = default;
  TKqPKCS7Attribute(const TKqPKCS7Attribute&) = delete;
  TKqPKCS7Attribute& operator=(const TKqPKCS7Attribute&) = delete;

  std::unique_ptr<TKqPersistent> Clone() const override;
  // The OID and clones of the values of another attribute; a null Source
  // or another class raises EKqError 6.
  void Assign(const TKqPersistent* Source) override;

  // Reads an Attribute element ("Type" OID, "Values" SET of "Value"); the
  // attribute is replaced only when the whole element could be read.
  void ReadFromLexem(TKqLexemInfo& Element);
  // SEQ {type, SET {values in list order}}; an attribute without values
  // writes an empty SET.
  TBytes Encode() const;

  // Takes the value over (a null one raises EKqError 2) and returns it.
  TKqASN1Attribute* AddValue(std::unique_ptr<TKqASN1Attribute>&& Attribute);
  // A new value with this attribute's OID text.
  TKqASN1Attribute* AddValue(const TBytes& Bytes, TKqASN1DataType ValueType);
  TKqASN1Attribute* AddValueText(const std::string& Text, TKqASN1DataType ValueType);
  void ClearValues() { Values->Clear(); }
  void DeleteValue(int Index) { Values->Delete(Index); }
  int GetValueCount() const noexcept { return Values->GetCount(); }
  TKqASN1Attribute* GetValue(int Index) const { return Values->GetAttribute(Index); }
  void SetValue(int Index, std::unique_ptr<TKqASN1Attribute>&& Attribute) {
    Values->SetAttribute(Index, std::move(Attribute));
  }
  const TKqASN1Attributes& GetValues() const noexcept { return *Values; }

  TKqOId& GetOId() noexcept { return *OId; }
  const TKqOId& GetOId() const noexcept { return *OId; }
  void SetOId(const TKqOId& Source) { OId->Assign(&Source); }

 private:
  std::unique_ptr<TKqOId> OId = std::make_unique<TKqOId>();
  std::unique_ptr<TKqASN1Attributes> Values = std::make_unique<TKqASN1Attributes>();
};

class TKqPKCS7Attributes : public TKqTypedPersistentList<TKqPKCS7Attribute> {
 public:
  TAVRIN_CLASS(TKqPKCS7Attributes, TKqPersistentObjectList)

  // The template the list is encoded with: a SET OF Attribute here.
  virtual TKqASN1Description GetDescription() const { return asn1_ATTRIBUTES_DESC; }

  // Reads the items of an array element of Attribute; the list is replaced
  // only when every item could be read.
  void ReadFromLexem(TKqLexemInfo& Element);
  // The template of GetDescription with one item per attribute, in list
  // order; an empty list encodes to no bytes.
  TBytes Encode() const;

  TKqPKCS7Attribute* GetAttribute(int Index) const { return Item(Index); }
  void SetAttribute(int Index, std::unique_ptr<TKqPKCS7Attribute>&& Attribute) {
    SetTypedItem(Index, std::move(Attribute));
  }
};

}  // namespace tavrin
