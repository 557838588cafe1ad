// S/MIME capabilities (see kq_cms_attributes.h); the signed and unsigned
// lists need nothing beyond their templates.
#include "pki/cms/kq_cms_attributes.h"

#include <memory>
#include <vector>

#include "base/kq_errors.h"
#include "pki/asn1/asn1_compiler.h"

namespace tavrin {

void TKqCMSSMIMEAttributes::Decode(const TBytes& Bytes) {
  if (Bytes.empty()) throw EKqError(seInvalidInputArgs);
  TKqASN1Compiler c;
  if (!c.Parse(asn1_SMIME_ATTRIBUTE_DESC, Bytes)) throw EKqError(seWrongDataFormat);
  TKqLexemInfo* attrs = c.GetItem("Attrs");
  std::vector<std::unique_ptr<TKqASN1Attribute>> read;
  read.reserve(static_cast<size_t>(attrs->GetItemCount()));
  for (int i = 0; i < attrs->GetItemCount(); ++i) {
    TKqLexemInfo* item = attrs->GetItem(i);
    const TKqLexemInfo* value = item->GetLexem("AttrValue");
    // The dtAny stored for a null value is what Encode later tests to leave the parameters out.
    read.push_back(std::make_unique<TKqASN1Attribute>(item->GetLexem("AttrType")->GetAsOID(), value->GetAsBytes(),
                                                      value->GetIsNull() ? dtAny : value->GetDataType()));
  }
  // Nothing above touches the list, so a throw while reading keeps the earlier capabilities.
  Clear();
  for (auto& a : read) Add(std::move(a));
}

TBytes TKqCMSSMIMEAttributes::Encode() const {
  TKqASN1Compiler c;
  c.Compile(asn1_SMIME_ATTRIBUTE_DESC);
  TKqLexemInfo* attrs = c.GetItem("Attrs");
  // Creates the items the loop fills by index: three capabilities give items 0 to 2.
  attrs->SetItemCount(GetCount());
  for (int i = 0; i < GetCount(); ++i) {
    const TKqASN1Attribute* a = GetAttribute(i);
    TKqLexemInfo* item = attrs->GetItem(i);
    item->GetLexem("AttrType")->SetAsOID(a->GetOId().GetValue());
    // A capability without parameters is written without them.
    if (a->ValueType == dtAny && a->Value.empty()) continue;
    TKqLexemInfo* value = item->GetLexem("AttrValue");
    // Value holds content octets without their type, so the type is restored separately; a typed
    // value with no octets is still written.
    value->SetDataType(a->ValueType);
    value->SetAsBytes(a->Value);
  }
  return c.Build();
}

}  // namespace tavrin
