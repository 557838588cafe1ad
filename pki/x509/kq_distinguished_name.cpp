// Relative and distinguished names (see kq_distinguished_name.h).
#include "pki/x509/kq_distinguished_name.h"

#include <vector>

#include "base/ascii.h"
#include "base/kq_errors.h"
#include "pki/asn1/asn1_compiler.h"

namespace tavrin {

namespace {

// A key names an attribute by its dotted OID or by its display name.
bool MatchesKey(const TKqASN1Attribute& Attribute, const std::string& Key) {
  const TKqOId& oid = Attribute.GetOId();
  // For an attribute the registry does not know, the name is the OID itself, so both comparisons
  // then test the same text.
  return SameTextAscii(oid.GetValue(), Key) || SameTextAscii(oid.GetName(), Key);
}

// Being noreturn, this can end a function that returns a value, as in GetValueByOId, with no
// return statement after it.
[[noreturn]] void RaiseNameNotFound(const std::string& Key) {
  throw EKqError::CreateFmt(KqErrorMessage(seDistinguishedNameNotFound), {Key}, seDistinguishedNameNotFound);
}

// The texts of Count parts joined by Separator.
template <class Text>
std::string JoinTexts(int Count, const char* Separator, Text&& PartText) {
  std::string out;
  for (int i = 0; i < Count; ++i) {
    // The separator goes before each part except the first, so a Count of 0 gives an empty text
    // and a Count of 1 has no separator.
    if (i) out += Separator;
    out += PartText(i);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// TKqRelativeDistinguishedName

std::unique_ptr<TKqPersistent> TKqRelativeDistinguishedName::Clone() const {
  auto copy = std::make_unique<TKqRelativeDistinguishedName>();
  copy->Assign(this);
  return copy;
}

void TKqRelativeDistinguishedName::Assign(const TKqPersistent* Source) {
  // This check must come before the static_cast below, which does no checking of its own. A class
  // derived from this one is accepted as well.
  if (!Source || !Source->InheritsFrom(TKqRelativeDistinguishedName::StaticClassInfo()))
    RaiseAssignError(this, Source);
  if (Source == this) return;
  Attributes->Assign(static_cast<const TKqRelativeDistinguishedName*>(Source)->Attributes.get());
}

TKqASN1Attribute* TKqRelativeDistinguishedName::Add(std::unique_ptr<TKqASN1Attribute>&& Attribute) {
  // The pointer is taken before the move, because the unique_ptr no longer gives access to the
  // attribute once the list has it. The list owns the attribute, and callers get a plain pointer.
  TKqASN1Attribute* added = Attribute.get();
  Attributes->Add(std::move(Attribute));
  return added;
}

TKqASN1Attribute* TKqRelativeDistinguishedName::AddValue(const std::string& OIDText, const std::string& Text,
                                                         TKqASN1DataType ValueType) {
  return Add(TKqASN1Attribute::CreateFromText(OIDText, Text, ValueType));
}

void TKqRelativeDistinguishedName::Remove(const std::string& Key) {
  if (int i = IndexOf(Key); i >= 0) Delete(i);
}

int TKqRelativeDistinguishedName::IndexOf(const std::string& Key) const {
  for (int i = 0; i < GetCount(); ++i)
    if (MatchesKey(*GetAttribute(i), Key)) return i;
  return -1;
}

std::string TKqRelativeDistinguishedName::GetName(int Index) const { return GetAttribute(Index)->GetOId().GetName(); }

std::string TKqRelativeDistinguishedName::GetValue(int Index) const {
  return GetAttribute(Index)->GetValueAsString();
}

std::string TKqRelativeDistinguishedName::GetValueByName(const std::string& Key) const {
  const int i = IndexOf(Key);
  if (i < 0) RaiseNameNotFound(Key);
  return GetValue(i);
}

void TKqRelativeDistinguishedName::ReadFromLexem(TKqLexemInfo* Element) {
  // The attributes are collected in a separate list, so an exception from a malformed item leaves
  // the present ones untouched.
  auto read = std::make_unique<TKqASN1Attributes>();
  const int count = Element ? Element->GetItemCount() : 0;
  for (int i = 0; i < count; ++i) {
    TKqLexemInfo* item = Element->GetItem(i);
    const std::string oid = item->GetLexem("AttrType")->GetAsOID();
    const TKqLexemInfo* value = item->GetLexem("AttrValue");
    read->Add(std::make_unique<TKqASN1Attribute>(oid, value->GetAsBytes(), value->GetDataType()));
  }
  // The old list is destroyed here, so a reference obtained earlier from GetAttributes is no
  // longer valid.
  Attributes = std::move(read);
}

TBytes TKqRelativeDistinguishedName::Encode() const {
  TKqASN1Compiler c;
  c.Compile(asn1_RDN_FORMAT);
  TKqLexemInfo* top = c.GetRoot();
  top->SetItemCount(GetCount());
  // The null status is cleared even when there are no attributes, so that an empty RDN is written
  // as an empty SET instead of being left out.
  top->Status.Exclude(lsIsNull);
  for (int i = 0; i < GetCount(); ++i) top->GetItem(i)->GetLexem("Attr")->SetAsBytes(GetAttribute(i)->Encode());
  return c.Build();
}

// Compares without regard to order by finding an unused partner in Other for each attribute. With
// equal counts, a partner for each one here means none is left over there. For example, {x, x}
// against {x, y}: the first x takes index 0, the second finds 0 taken and y different, so the
// result is false.
bool TKqRelativeDistinguishedName::Equals(const TKqRelativeDistinguishedName* Other) const {
  if (!Other || Other->GetCount() != GetCount()) return false;
  // Each attribute takes its own counterpart, so an RDN that names one
  // type twice still equals its copy.
  std::vector<bool> taken(static_cast<size_t>(GetCount()), false);
  for (int i = 0; i < GetCount(); ++i) {
    const TKqASN1Attribute& a = *GetAttribute(i);
    bool found = false;
    for (int j = 0; j < Other->GetCount() && !found; ++j) {
      const TKqASN1Attribute& b = *Other->GetAttribute(j);
      if (taken[static_cast<size_t>(j)] || b.GetOId().GetValue() != a.GetOId().GetValue()) continue;
      if (!a.ValueEquals(b)) continue;
      taken[static_cast<size_t>(j)] = true;
      found = true;
    }
    if (!found) return false;
  }
  return true;
}

std::string TKqRelativeDistinguishedName::ToString() const {
  return JoinTexts(GetCount(), ", ", [this](int i) { return GetName(i) + "=" + GetValue(i); });
}

// ---------------------------------------------------------------------------
// TKqDistinguishedName

std::unique_ptr<TKqPersistent> TKqDistinguishedName::Clone() const {
  auto copy = std::make_unique<TKqDistinguishedName>();
  copy->Assign(this);
  return copy;
}

void TKqDistinguishedName::Assign(const TKqPersistent* Source) {
  if (!Source || !Source->InheritsFrom(TKqDistinguishedName::StaticClassInfo())) RaiseAssignError(this, Source);
  if (Source == this) return;
  RDNs->Assign(static_cast<const TKqDistinguishedName*>(Source)->RDNs.get());
}

TKqRelativeDistinguishedName* TKqDistinguishedName::Add(std::unique_ptr<TKqRelativeDistinguishedName>&& RDN) {
  TKqRelativeDistinguishedName* added = RDN.get();
  RDNs->Add(std::move(RDN));
  return added;
}

TKqRelativeDistinguishedName* TKqDistinguishedName::AddValue(const std::string& OIDText, const std::string& Text,
                                                             TKqASN1DataType ValueType) {
  // The RDN is filled before it joins the name, so a failure while making the attribute leaves the
  // name without a stray empty RDN.
  auto rdn = std::make_unique<TKqRelativeDistinguishedName>();
  rdn->AddValue(OIDText, Text, ValueType);
  return Add(std::move(rdn));
}

int TKqDistinguishedName::GetCount() const {
  int n = 0;
  for (int i = 0; i < GetRDNCount(); ++i) n += GetRDN(i)->GetCount();
  return n;
}

// Returns a flat index: the attributes in the RDNs before the match plus the position inside its
// RDN. With RDNs of 1, 2 and 1 attributes, a match on the second attribute of the second RDN gives
// 1 + 1 = 2.
int TKqDistinguishedName::IndexOf(const std::string& Key) const {
  int before = 0;
  for (int i = 0; i < GetRDNCount(); ++i) {
    const TKqRelativeDistinguishedName* rdn = GetRDN(i);
    if (int k = rdn->IndexOf(Key); k >= 0) return before + k;
    before += rdn->GetCount();
  }
  return -1;
}

// The reverse of the flat numbering in IndexOf: it subtracts the size of each RDN passed until the
// rest falls inside one. With sizes 1, 2 and 1, flat index 3 becomes 2, then 0, which is attribute
// 0 of the third RDN. An empty RDN is stepped over, since no rest is below 0. RDN and Index are
// set only when the result is true.
bool TKqDistinguishedName::Locate(int FlatIndex, const TKqRelativeDistinguishedName*& RDN, int& Index) const {
  // A negative index would pass the "rest <" test of the first RDN, so it is refused before the
  // loop.
  if (FlatIndex < 0) return false;
  int rest = FlatIndex;
  for (int i = 0; i < GetRDNCount(); ++i) {
    const TKqRelativeDistinguishedName* rdn = GetRDN(i);
    if (rest < rdn->GetCount()) {
      RDN = rdn;
      Index = rest;
      return true;
    }
    rest -= rdn->GetCount();
  }
  return false;
}

std::string TKqDistinguishedName::GetName(int FlatIndex) const {
  const TKqRelativeDistinguishedName* rdn = nullptr;
  int k = 0;
  if (!Locate(FlatIndex, rdn, k)) ListIndexError(FlatIndex);
  return rdn->GetName(k);
}

std::string TKqDistinguishedName::GetValue(int FlatIndex) const {
  const TKqRelativeDistinguishedName* rdn = nullptr;
  int k = 0;
  if (!Locate(FlatIndex, rdn, k)) ListIndexError(FlatIndex);
  return rdn->GetValue(k);
}

std::string TKqDistinguishedName::GetValueByOId(const std::string& Key) const {
  for (int i = 0; i < GetRDNCount(); ++i) {
    const TKqRelativeDistinguishedName* rdn = GetRDN(i);
    if (int k = rdn->IndexOf(Key); k >= 0) return rdn->GetValue(k);
  }
  RaiseNameNotFound(Key);
}

void TKqDistinguishedName::ReadFromLexem(TKqLexemInfo* Element) {
  // As for a single RDN, the new list replaces the old one only after each item has been read; a
  // null Element gives a count of 0 and so an empty name.
  auto read = std::make_unique<TRDNList>();
  const int count = Element ? Element->GetItemCount() : 0;
  for (int i = 0; i < count; ++i) {
    auto rdn = std::make_unique<TKqRelativeDistinguishedName>();
    rdn->ReadFromLexem(Element->GetItem(i)->GetLexem("Attrs"));
    read->Add(std::move(rdn));
  }
  RDNs = std::move(read);
}

bool TKqDistinguishedName::Decode(const TBytes& Bytes, int64_t Offset, int64_t Count) {
  TKqASN1Compiler c;
  try {
    if (!c.ParseRange(asn1_DISTINGUISHED_NAMES, Bytes, Offset, Count)) return false;
    ReadFromLexem(c.GetItem("Names"));
  } catch (const EKqError& e) {
    // Bytes that are no encoding at all, or whose OIDs are malformed, are
    // not a Name either; ReadFromLexem has changed nothing by then.
    if (e.ErrorCode != seWrongDataFormat) throw;
    return false;
  }
  return true;
}

TBytes TKqDistinguishedName::Encode() const {
  // A name without RDNs differs here from an RDN without attributes, which still writes an empty
  // SET.
  if (GetRDNCount() == 0) return {};
  TKqASN1Compiler c;
  c.Compile(asn1_DISTINGUISHED_NAME_FORMAT);
  TKqLexemInfo* top = c.GetRoot();
  top->SetItemCount(GetRDNCount());
  // Each RDN supplies its own complete SET, which is put in as already encoded data, in list
  // order.
  for (int i = 0; i < GetRDNCount(); ++i) top->GetItem(i)->SetEncodedData(GetRDN(i)->Encode());
  return c.Build();
}

bool TKqDistinguishedName::Equals(const TKqDistinguishedName* Other) const {
  if (!Other || Other->GetRDNCount() != GetRDNCount()) return false;
  // RDN order counts here, while the order of attributes inside one RDN does not: names with RDNs
  // {a}, {b} and {b}, {a} differ, but a single RDN {a, b} equals {b, a}.
  for (int i = 0; i < GetRDNCount(); ++i)
    if (!GetRDN(i)->Equals(Other->GetRDN(i))) return false;
  return true;
}

std::string TKqDistinguishedName::ToString() const {
  // The two separators show the structure: RDNs of one and two attributes read "a=1; b=2, c=3".
  // Separators inside values are not escaped here, so the text cannot always be split back into
  // its parts.
  return JoinTexts(GetRDNCount(), "; ", [this](int i) { return GetRDN(i)->ToString(); });
}

}  // namespace tavrin
