// Object types, attributes and attribute paths. A path resolves step by step
// from the object type down through structured attributes; a path that does
// not resolve yields no chain (the partial chain is freed).
#include "memdata/object_types.h"

#include <cctype>
#include <utility>

#include "base/ascii.h"
#include "base/rtl_sysutils.h"

namespace tavrin {

namespace {

// Only plain digits pass, so a sign, blank or empty text between brackets fails the path. An
// accepted index is therefore never negative, which leaves -1 free to mark a link that is no array
// element.
bool IsWholeNumber(const std::string& s, int32_t& out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return TryStrToInt(s, out);
}

// upperName must already be in upper case, since only the attribute's side is converted here. Null
// entries are skipped and the first match wins.
TAttribute* FindByName(const TObjectType& type, const std::string& upperName) {
  for (int i = 0; i < type.GetAttributeCount(); ++i) {
    TAttribute* a = type.GetAttribute(i);
    if (a && UpperCaseAscii(a->GetName()) == upperName) return a;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// TAttribute.

TAttribute::~TAttribute() { TSharedObject::Free(std::exchange(objectType_, nullptr)); }

void TAttribute::SetObjectType(TObjectType* Value) {
  if (Value == objectType_) return;
  // The new type gains its reference before the old one loses its own: the old type may, through
  // its attributes, hold the last other reference to the new one.
  if (Value) Value->AddRef();
  TObjectType* old = std::exchange(objectType_, Value);
  TSharedObject::Free(old);
}

// ---------------------------------------------------------------------------
// TAttributeChain.

TAttributeChain::~TAttributeChain() {
  // Both directions are cut before each delete, so the neighbour's destructor runs only away from
  // this link and never comes back to it.
  if (TAttributeChain* p = std::exchange(prev_, nullptr)) {
    p->next_ = nullptr;
    delete p;
  }
  if (TAttributeChain* n = std::exchange(next_, nullptr)) {
    n->prev_ = nullptr;
    delete n;
  }
}

std::unique_ptr<TAttributeChain> TAttributeChain::Create(TAttribute* Attribute, int32_t Index) {
  return std::unique_ptr<TAttributeChain>(new TAttributeChain(Attribute, Index));
}

TAttributeChain* TAttributeChain::Append(TAttribute* Attribute, int32_t Index) {
  if (TAttributeChain* old = std::exchange(next_, nullptr)) {
    // Without this cut, deleting the old successor would run back through prev_ and free this link
    // too.
    old->prev_ = nullptr;
    delete old;
  }
  std::unique_ptr<TAttributeChain> link(new TAttributeChain(Attribute, Index));
  link->prev_ = this;
  next_ = link.release();
  return next_;
}

TAttributeChain* TAttributeChain::First() noexcept {
  TAttributeChain* c = this;
  while (c->prev_) c = c->prev_;
  return c;
}

TAttributeChain* TAttributeChain::Last() noexcept {
  TAttributeChain* c = this;
  while (c->next_) c = c->next_;
  return c;
}

// An indexed link prints as [n] without its attribute name or a dot, so the links Items, ELEMENT
// (index 2) and Code give Items[2].Code.
std::string TAttributeChain::AsString() const {
  std::string s;
  for (const TAttributeChain* c = this; c; c = c->next_) {
    if (c->index_ >= 0) {
      s += "[" + std::to_string(c->index_) + "]";
    } else {
      if (c != this) s += ".";
      if (c->attribute_) s += c->attribute_->GetName();
    }
  }
  return s;
}

// ---------------------------------------------------------------------------
// TObjectType.

TAttribute* TObjectType::AddAttribute(std::unique_ptr<TAttribute> Attribute) {
  TAttribute* a = Attribute.get();
  // Ownership is released only after Add returns; if Add throws, the parameter still frees the
  // attribute.
  attributes_.Add(a);
  Attribute.release();
  return a;
}

// Each pass takes one step off the path. Items[2].Code takes three: Items with index -1 leaves
// "[2].Code", then ELEMENT with index 2 leaves "Code", then Code ends the loop. Every early return
// frees the links built so far through chain.
std::unique_ptr<TAttributeChain> TObjectType::GetAttributeChain(const std::string& Path) const {
  const TObjectType* type = this;
  std::unique_ptr<TAttributeChain> chain;  // owns every link
  TAttributeChain* last = nullptr;
  std::string rest = Path;
  for (;;) {
    // Reached when the path goes on below an attribute that has no object type.
    if (!type) return nullptr;
    rest = Trim(rest);
    const size_t dot = rest.find('.');
    const size_t bracket = rest.find('[');
    std::string name;
    int32_t index = -1;
    bool hadDot = false, hadBracket = false;
    if (!rest.empty() && rest[0] == '[') {
      const size_t close = rest.find(']');
      if (close == std::string::npos) return nullptr;
      if (!IsWholeNumber(Trim(rest.substr(1, close - 1)), index)) return nullptr;
      rest = rest.substr(close + 1);
      if (!rest.empty() && rest[0] == '.') {
        rest = rest.substr(1);
        hadDot = true;
      }
      name = "ELEMENT";
      hadBracket = true;
    } else if (dot == std::string::npos || (bracket != std::string::npos && bracket < dot)) {
      if (bracket != std::string::npos) {
        name = rest.substr(0, bracket);
        rest = rest.substr(bracket);
        hadBracket = true;
      } else {
        name = rest;
        rest.clear();
      }
    } else {
      name = rest.substr(0, dot);
      rest = rest.substr(dot + 1);
      hadDot = true;
    }

    TAttribute* attr = FindByName(*type, UpperCaseAscii(Trim(name)));
    if (!attr) return nullptr;
    if (!chain) {
      chain = TAttributeChain::Create(attr, index);
      last = chain.get();
    } else {
      last = last->Append(attr, index);
    }
    // Only a step followed by a dot needs a structured kind; a bracket step relies on the next
    // pass finding a type with an ELEMENT attribute.
    if (hadDot && !IsStructuredDataType(attr->DataType)) return nullptr;
    type = attr->GetObjectType();
    if (!(hadDot || (hadBracket && !Trim(rest).empty()))) break;
  }
  // Hand over the innermost link; it owns the chain just as the first did.
  chain.release();
  // Releasing chain first keeps the links from having two owners.
  return std::unique_ptr<TAttributeChain>(last);
}

// The attribute outlives the chain freed here, because links only point at attributes and the
// object type owns them.
TAttribute* TObjectType::FindAttribute(const std::string& Path) const {
  std::unique_ptr<TAttributeChain> chain = GetAttributeChain(Path);
  return chain ? chain->Attribute() : nullptr;
}

TAttribute* TObjectType::AttributeByName(const std::string& Path) const {
  // Goes through the virtual FindAttribute, so an override also decides what this method finds;
  // AttributeChainByName does not consult it.
  TAttribute* a = FindAttribute(Path);
  if (!a) throw Exception(Format("Attribute %s not found", Path.c_str()));
  return a;
}

std::unique_ptr<TAttributeChain> TObjectType::AttributeChainByName(const std::string& Path) const {
  std::unique_ptr<TAttributeChain> chain = GetAttributeChain(Path);
  if (!chain) throw Exception(Format("Attribute %s not found", Path.c_str()));
  TAttributeChain* first = chain.release()->First();
  return std::unique_ptr<TAttributeChain>(first);
}

// ---------------------------------------------------------------------------
// TDBObject.

TDBObject::~TDBObject() { TSharedObject::Free(std::exchange(objectType_, nullptr)); }

void TDBObject::SetObjectType(TObjectType* Value) {
  if (Value == objectType_) return;
  // Same order as in TAttribute: reference the new type first, then free the old.
  if (Value) Value->AddRef();
  TObjectType* old = std::exchange(objectType_, Value);
  TSharedObject::Free(old);
}

// The name is ignored, so callers get a found null value for any attribute unless a descendant
// overrides this.
void TDBObject::GetAttributeValue(const std::string&, Variant& Value, bool& IsNull, bool& Found) {
  Value = Variant(int32_t{0});
  IsNull = true;
  Found = true;
}

}  // namespace tavrin
