// Attributes and attribute lists (see kq_attributes.h).
#include "pki/x509/kq_attributes.h"

#include <vector>

#include "base/kq_errors.h"
#include "pki/asn1/asn1_compiler.h"

namespace tavrin {

// ---------------------------------------------------------------------------
// TKqASN1Attribute

TKqASN1Attribute::TKqASN1Attribute(const std::string& OIDText, const TBytes& Bytes, TKqASN1DataType ValueType)
    : ValueType(ValueType), Value(Bytes) {
  // The body runs after every member is built, so the TKqOId made by its default initializer
  // already exists here and only needs its text.
  OId->SetValue(OIDText);
}

std::unique_ptr<TKqASN1Attribute> TKqASN1Attribute::CreateFromText(const std::string& OIDText,
                                                                   const std::string& Text,
                                                                   TKqASN1DataType ValueType) {
  // A free-standing element of the type converts the text as a value of
  // that type inside any template would be converted.
  TKqLexemInfo n;
  // The type goes in before the text because the conversion depends on it. GetAsBytes then hands
  // over the octets that become Value.
  n.DataType = ValueType;
  n.SetAsString(Text);
  return std::make_unique<TKqASN1Attribute>(OIDText, n.GetAsBytes(), ValueType);
}

std::unique_ptr<TKqPersistent> TKqASN1Attribute::Clone() const {
  // The copy gets a TKqOId of its own and Assign fills it, so later changes to either object do
  // not reach the other.
  auto copy = std::make_unique<TKqASN1Attribute>();
  copy->Assign(this);
  return copy;
}

void TKqASN1Attribute::Assign(const TKqPersistent* Source) {
  // This test must stay ahead of the static_cast below, which checks nothing itself. Objects of
  // derived classes pass too.
  if (!Source || !Source->InheritsFrom(TKqASN1Attribute::StaticClassInfo())) RaiseAssignError(this, Source);
  if (Source == this) return;
  const auto* src = static_cast<const TKqASN1Attribute*>(Source);
  // The OID is copied into the existing TKqOId, so references taken from GetOId stay valid. It
  // goes first: a read-only OID raises here, before the type or value has changed.
  OId->Assign(src->OId.get());
  ValueType = src->ValueType;
  Value = src->Value;
}

bool TKqASN1Attribute::ValueEquals(const TKqASN1Attribute& Other) const noexcept {
  // The octets 41 42 as a UTF8String and as a PrintableString are different values here, although
  // both read "AB".
  return ValueType == Other.ValueType && Value == Other.Value;
}

std::string TKqASN1Attribute::GetValueAsString() const {
  TKqLexemInfo n;
  n.DataType = ValueType;
  n.SetAsBytes(Value);
  return n.GetAsString();
}

TBytes TKqASN1Attribute::Encode() const {
  TKqASN1Compiler c;
  c.Compile(asn1_ATTR_AND_VALUE_DESC);
  c.GetItem("AttrType")->SetAsOID(OId->GetValue());
  TKqLexemInfo* value = c.GetItem("AttrValue");
  // The type comes from the attribute and not from the template, so a value read as one string
  // type is written as that type again.
  value->SetDataType(ValueType);
  value->SetAsBytes(Value);
  return c.Build();
}

// ---------------------------------------------------------------------------
// TKqPKCS7Attribute

std::unique_ptr<TKqPersistent> TKqPKCS7Attribute::Clone() const {
  auto copy = std::make_unique<TKqPKCS7Attribute>();
  copy->Assign(this);
  return copy;
}

void TKqPKCS7Attribute::Assign(const TKqPersistent* Source) {
  if (!Source || !Source->InheritsFrom(TKqPKCS7Attribute::StaticClassInfo())) RaiseAssignError(this, Source);
  if (Source == this) return;
  const auto* src = static_cast<const TKqPKCS7Attribute*>(Source);
  OId->Assign(src->OId.get());
  Values->Assign(src->Values.get());
}

void TKqPKCS7Attribute::ReadFromLexem(TKqLexemInfo& Element) {
  // Everything is read into locals first. An exception in the loop leaves OId and Values as they
  // were.
  const std::string oid = Element.GetLexem("Type")->GetAsOID();
  TKqLexemInfo* values = Element.GetLexem("Values");
  TKqASN1Attributes read;
  for (int i = 0; i < values->GetItemCount(); ++i) {
    TKqLexemInfo* v = values->GetItem(i)->GetLexem("Value");
    // Each value gets its own copy of the attribute's OID, so two values make two TKqASN1Attribute
    // objects with equal OID text. A later SetOId on the attribute does not update them.
    read.Add(std::make_unique<TKqASN1Attribute>(oid, v->GetAsBytes(), v->GetDataType()));
  }
  OId->SetValue(oid);
  Values->Assign(&read);
}

TBytes TKqPKCS7Attribute::Encode() const {
  TKqASN1Compiler c;
  c.Compile(asn1_ATTRIBUTE_DESC);
  c.GetItem("Type")->SetAsOID(OId->GetValue());
  TKqLexemInfo* values = c.GetItem("Values");
  // The items must exist before the loop below can fill them by index.
  values->SetItemCount(Values->GetCount());
  // Attribute values are a SET of at least one in X.501; an attribute
  // without values still writes its SET, so the result reads back.
  values->Status.Exclude(lsIsNull);
  for (int i = 0; i < Values->GetCount(); ++i) {
    const TKqASN1Attribute* a = Values->GetAttribute(i);
    // Just the type and octets of a value are written. Its own OID is ignored, since "Type" above
    // already carries the attribute's.
    TKqLexemInfo* v = values->GetItem(i)->GetLexem("Value");
    v->SetDataType(a->ValueType);
    v->SetAsBytes(a->Value);
  }
  return c.Build();
}

TKqASN1Attribute* TKqPKCS7Attribute::AddValue(std::unique_ptr<TKqASN1Attribute>&& Attribute) {
  // The pointer is taken before the move, which leaves Attribute empty. The list owns the object
  // afterwards, so the caller must not delete the result.
  TKqASN1Attribute* added = Attribute.get();
  Values->Add(std::move(Attribute));
  return added;
}

TKqASN1Attribute* TKqPKCS7Attribute::AddValue(const TBytes& Bytes, TKqASN1DataType ValueType) {
  return AddValue(std::make_unique<TKqASN1Attribute>(OId->GetValue(), Bytes, ValueType));
}

TKqASN1Attribute* TKqPKCS7Attribute::AddValueText(const std::string& Text, TKqASN1DataType ValueType) {
  return AddValue(TKqASN1Attribute::CreateFromText(OId->GetValue(), Text, ValueType));
}

// ---------------------------------------------------------------------------
// TKqPKCS7Attributes

void TKqPKCS7Attributes::ReadFromLexem(TKqLexemInfo& Element) {
  // Unlike the single attribute's reader, this one moves the parsed objects into the list instead
  // of cloning them, so they wait in a vector until the last item has been read.
  std::vector<std::unique_ptr<TKqPKCS7Attribute>> read;
  read.reserve(static_cast<size_t>(Element.GetItemCount()));
  for (int i = 0; i < Element.GetItemCount(); ++i) {
    auto a = std::make_unique<TKqPKCS7Attribute>();
    a->ReadFromLexem(*Element.GetItem(i));
    read.push_back(std::move(a));
  }
  // Nothing is removed before this point, so a malformed third item still leaves the old list
  // whole.
  Clear();
  for (auto& a : read) Add(std::move(a));
}

TBytes TKqPKCS7Attributes::Encode() const {
  TKqASN1Compiler c;
  // GetDescription is virtual, so a derived list can change the outer template while the items are
  // encoded the same way.
  c.Compile(GetDescription());
  TKqLexemInfo* top = c.GetRoot();
  top->SetItemCount(GetCount());
  // Each item takes the finished encoding of one attribute as its bytes. The template's own item
  // fields are not filled one by one.
  for (int i = 0; i < GetCount(); ++i) top->GetItem(i)->SetAsBytes(GetAttribute(i)->Encode());
  return c.Build();
}

}  // namespace tavrin
