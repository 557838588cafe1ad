// The base value and the containers of the JSON value tree: path rules,
// cloning, assignment by member name or index, shape comparison and the
// depth-first path search.
#include "json/json_values.h"

#include <string>

#include "base/clr_exceptions.h"
#include "base/cr_functions.h"
#include "json/json_leaves.h"
#include "json/json_serializer.h"

namespace tavrin::json {

// ---------------------------------------------------------------------------
// TCRJSONValue

TCRJSONValue::TCRJSONValue(TCRJSONValue* Parent, TCRJSONTag Tag, int32_t InitialSize)
    : tag_(Tag), parent_(Parent), size_(InitialSize), context_(Parent != nullptr ? Parent->Context() : nullptr) {}

// Returns the value itself so that calls can be chained. The number is stored as given; adding or
// removing children does not update it.
TCRJSONValue* TCRJSONValue::SetSize(int32_t N) {
  size_ = N;
  return this;
}

std::string TCRJSONValue::GetAsString() const {
  TJSONSerializer serializer;
  return serializer.ToText(*this);
}

void* TCRJSONValue::GetValuePtr() { throw Exception("Cannot access ValuePtr"); }

void TCRJSONValue::SetPath(const std::string& Path) { path_ = Path; }

// NewInstance gives an empty value of the same class and Assign fills it. The containers shown
// here override this, because their Assign writes into children that already exist and an empty
// copy has none. SetContext comes last because the constructor has already taken the context of
// the new parent.
std::unique_ptr<TCRJSONValue> TCRJSONValue::Clone(TCRJSONValue* Parent, void* Context) const {
  std::unique_ptr<TCRJSONValue> copy = NewInstance(Parent);
  copy->Assign(*this);
  copy->SetContext(Context);
  return copy;
}

// Call this once the children are in place. SetPath is virtual, so on an object or array it also
// rewrites the paths below: a member "b" first placed under the pathless copy as "b" becomes "a.b"
// when the path "a" is set here.
void TCRJSONValue::FinishClone(TCRJSONValue& Copy, void* Context) const {
  Copy.SetPath(path_);
  Copy.size_ = size_;
  Copy.context_ = Context;
}

// For a container the virtual SetPath has re-derived the paths of the present children before the
// derived class assigns to them.
void TCRJSONValue::Assign(const TCRJSONValue& Source) {
  SetPath(Source.path_);
  size_ = Source.size_;
}

bool TCRJSONValue::IsEqual(const TCRJSONValue& Other) const { return tag_ == Other.tag_; }

TCRJSONValue* TCRJSONValue::SearchPath(const std::string&) const { return nullptr; }

std::string ChildPath(const std::string& ContainerPath, const std::string& Suffix) {
  return ContainerPath.empty() ? Suffix : ContainerPath + "." + Suffix;
}

// A null root is accepted and gives nullptr.
TCRJSONValue* FindByPath(const TCRJSONValue* Root, const std::string& Path) {
  return Root != nullptr ? Root->SearchPath(Path) : nullptr;
}

// ---------------------------------------------------------------------------
// TCRJSONPair

TCRJSONPair::TCRJSONPair(TCRJSONValue* Parent) : TCRJSONValue(Parent, jtPair, 0) {}

// The delegated constructor sets the base fields before the name string is built with this pair as
// its parent.
TCRJSONPair::TCRJSONPair(TCRJSONValue* Parent, const std::string& Name, bool IsWide) : TCRJSONPair(Parent) {
  if (IsWide)
    SetName(std::make_unique<TCRJSONWideString>(this, Name));
  else
    SetName(std::make_unique<TCRJSONAnsiString>(this, Name));
}

// Defined here because the header only forward declares TCRJSONString, and unique_ptr needs the
// complete type to delete the name.
TCRJSONPair::~TCRJSONPair() = default;

void TCRJSONPair::SetName(std::unique_ptr<TCRJSONString> Name) {
  if (Name) Name->SetParent(this);
  name_ = std::move(Name);
}

// The path of the value is not touched. The enclosing object gives it in AddPair, or later when
// its own path changes.
void TCRJSONPair::SetValue(std::unique_ptr<TCRJSONValue> Value) {
  if (Value) Value->SetParent(this);
  value_ = std::move(Value);
}

std::string TCRJSONPair::NameText() const { return name_ ? name_->GetStringValue() : std::string(); }

// The inherited Clone would not do: it would assign to a pair without children, which Assign
// refuses. A missing name or value stays missing in the copy.
std::unique_ptr<TCRJSONValue> TCRJSONPair::Clone(TCRJSONValue* Parent, void* Context) const {
  auto copy = std::make_unique<TCRJSONPair>(Parent);
  if (name_) copy->SetName(CloneChild<TCRJSONString>(*name_, copy.get(), Context));
  if (value_) copy->SetValue(value_->Clone(copy.get(), Context));
  FinishClone(*copy, Context);
  return copy;
}

void TCRJSONPair::Assign(const TCRJSONValue& Source) {
  const TCRJSONPair& source = AssignSource<TCRJSONPair>(Source);
  // All four children are checked before the first write, so a pair lacking one is refused with
  // its fields unchanged.
  if (!name_ || !source.name_ || !value_ || !source.value_) throw JSONException("Invalid value");
  name_->Assign(*source.name_);
  value_->Assign(*source.value_);
  TCRJSONValue::Assign(Source);
}

bool TCRJSONPair::IsEqual(const TCRJSONValue& Other) const {
  if (!TCRJSONValue::IsEqual(Other)) return false;
  const auto* other = dynamic_cast<const TCRJSONPair*>(&Other);
  if (other == nullptr) return false;
  // Two nameless pairs count as equal here, while a name on one side alone does not. The width of
  // this pair's name picks the form in which both are compared, and case counts, unlike in
  // FindPair.
  if (!name_ || !other->name_) {
    if (name_ || other->name_) return false;
  } else if (name_->IsWide()) {
    if (name_->GetAsWideString() != other->name_->GetAsWideString()) return false;
  } else if (name_->GetAsAnsiString() != other->name_->GetAsAnsiString()) {
    return false;
  }
  // Two missing values are equal; one missing value is a difference.
  if (!value_ || !other->value_) return !value_ && !other->value_;
  return value_->IsEqual(*other->value_);
}

TCRJSONValue* TCRJSONPair::SearchPath(const std::string& Path) const {
  if (!value_) return nullptr;
  // For {"a":{"b":1}} the inner value is found as "a.b" by its stored path and as "b" by its name.
  // A match at this pair is returned before anything below it is searched.
  if (SameTextAscii(value_->Path(), Path) || (name_ && SameTextAscii(name_->GetStringValue(), Path)))
    return value_.get();
  return value_->SearchPath(Path);
}

// ---------------------------------------------------------------------------
// TCRJSONObject

TCRJSONObject::TCRJSONObject(TCRJSONValue* Parent) : TCRJSONValue(Parent, jtObject, 0) {}

TCRJSONObject::~TCRJSONObject() { pairs_.Clear(); }

// The new path spreads down through the value's own SetPath. A pair without a value is passed
// over; a nameless one gives an empty suffix, so under "a" its value gets "a.".
void TCRJSONObject::PlaceMember(const TCRJSONPair& Pair) const {
  if (Pair.Value() != nullptr) Pair.Value()->SetPath(ChildPath(Path(), Pair.NameText()));
}

// Duplicate names are not refused, and FindPair then returns the earliest. The returned pointer
// survives later additions, since growing the list moves the owning pointers and not the pairs.
TCRJSONPair* TCRJSONObject::AddPair(std::unique_ptr<TCRJSONPair> Pair) {
  if (!Pair) throw JSONException("Invalid value");
  Pair->SetParent(this);
  PlaceMember(*Pair);
  return pairs_.Add(std::move(Pair));
}

// Nameless pairs are skipped, so searching for an empty name does not return one of them.
TCRJSONPair* TCRJSONObject::FindPair(const std::string& Name) const {
  for (int i = 0; i < pairs_.Count(); ++i) {
    TCRJSONPair* pair = pairs_.GetItem(i);
    if (pair->Name() != nullptr && SameTextAscii(pair->NameText(), Name)) return pair;
  }
  return nullptr;
}

// The match is by address, not by name, and Pair dangles after a removal. Other members keep their
// paths because those depend on names, not positions.
void TCRJSONObject::RemovePair(const TCRJSONPair* Pair) {
  const int index = pairs_.IndexOf(Pair);
  if (index >= 0) pairs_.Delete(index);
}

void TCRJSONObject::SetPath(const std::string& Path) {
  // An unchanged path ends the walk early, so this call does not re-place members.
  if (Path == this->Path()) return;
  // Must be stored before the loop, because PlaceMember reads the object's path.
  SetPathField(Path);
  for (int i = 0; i < pairs_.Count(); ++i) PlaceMember(*pairs_.GetItem(i));
}

std::unique_ptr<TCRJSONValue> TCRJSONObject::Clone(TCRJSONValue* Parent, void* Context) const {
  auto copy = std::make_unique<TCRJSONObject>(Parent);
  for (int i = 0; i < pairs_.Count(); ++i)
    copy->AddPair(CloneChild<TCRJSONPair>(*pairs_.GetItem(i), copy.get(), Context));
  FinishClone(*copy, Context);
  return copy;
}

// Updates matching members and neither adds nor removes any: {"a":1,"b":2} assigned from
// {"b":5,"c":6} becomes {"a":1,"b":5}. Should a member raise, those before it stay changed. With
// duplicate names in the source, its first one is used.
void TCRJSONObject::Assign(const TCRJSONValue& Source) {
  const TCRJSONObject& source = AssignSource<TCRJSONObject>(Source);
  TCRJSONValue::Assign(Source);
  for (int i = 0; i < pairs_.Count(); ++i) {
    TCRJSONPair* pair = pairs_.GetItem(i);
    if (pair->Name() == nullptr) continue;
    if (const TCRJSONPair* match = source.FindPair(pair->NameText())) pair->Assign(*match);
  }
}

bool TCRJSONObject::IsEqual(const TCRJSONValue& Other) const {
  if (!TCRJSONValue::IsEqual(Other)) return false;
  const auto* other = dynamic_cast<const TCRJSONObject*>(&Other);
  // Equal counts make every index of this object valid in the other one for the loop below, which
  // compares by position.
  if (other == nullptr || other->pairs_.Count() != pairs_.Count()) return false;
  for (int i = 0; i < pairs_.Count(); ++i)
    if (!pairs_.GetItem(i)->IsEqual(*other->pairs_.GetItem(i))) return false;
  return true;
}

// Document order decides: in {"a":{"x":1},"x":2} a search for "x" returns the inner 1, because the
// first member is searched to its full depth before the second.
TCRJSONValue* TCRJSONObject::SearchPath(const std::string& Path) const {
  for (int i = 0; i < pairs_.Count(); ++i)
    if (TCRJSONValue* hit = pairs_.GetItem(i)->SearchPath(Path)) return hit;
  return nullptr;
}

// ---------------------------------------------------------------------------
// TCRJSONArray

TCRJSONArray::TCRJSONArray(TCRJSONValue* Parent) : TCRJSONValue(Parent, jtArray, 0) {}

TCRJSONArray::~TCRJSONArray() { elements_.Clear(); }

// Indexes count from 0, so the third element under "list" gets "list.2".
void TCRJSONArray::PlaceElement(int Index) const {
  elements_.GetItem(Index)->SetPath(ChildPath(Path(), std::to_string(Index)));
}

int TCRJSONArray::AddElement(std::unique_ptr<TCRJSONValue> Value) {
  if (!Value) throw JSONException("Invalid value");
  const int index = elements_.Count();
  // The path is set before the move, which leaves Value empty. The index is the count before the
  // addition.
  Value->SetPath(ChildPath(Path(), std::to_string(index)));
  elements_.Add(std::move(Value));
  return index;
}

void TCRJSONArray::RemoveElement(const TCRJSONValue* Value) {
  const int index = elements_.IndexOf(Value);
  if (index < 0) return;
  elements_.Delete(index);
  // The later elements have moved down by one, so renumbering starts at the freed index: after
  // removing "1", the former "2" becomes "1".
  for (int i = index; i < elements_.Count(); ++i) PlaceElement(i);
}

void TCRJSONArray::SetPath(const std::string& Path) {
  if (Path == this->Path()) return;
  SetPathField(Path);
  for (int i = 0; i < elements_.Count(); ++i) PlaceElement(i);
}

std::unique_ptr<TCRJSONValue> TCRJSONArray::Clone(TCRJSONValue* Parent, void* Context) const {
  auto copy = std::make_unique<TCRJSONArray>(Parent);
  // Each element is cloned with the copy as its parent because AddElement does not set one.
  for (int i = 0; i < elements_.Count(); ++i) copy->AddElement(elements_.GetItem(i)->Clone(copy.get(), Context));
  FinishClone(*copy, Context);
  return copy;
}

void TCRJSONArray::Assign(const TCRJSONValue& Source) {
  const TCRJSONArray& source = AssignSource<TCRJSONArray>(Source);
  TCRJSONValue::Assign(Source);
  // Elements beyond the shorter array are left alone: [1,2,3] assigned from [7,8] becomes [7,8,3].
  const int count = std::min(elements_.Count(), source.elements_.Count());
  for (int i = 0; i < count; ++i) elements_.GetItem(i)->Assign(*source.elements_.GetItem(i));
}

bool TCRJSONArray::IsEqual(const TCRJSONValue& Other) const {
  if (!TCRJSONValue::IsEqual(Other)) return false;
  const auto* other = dynamic_cast<const TCRJSONArray*>(&Other);
  if (other == nullptr || other->elements_.Count() != elements_.Count()) return false;
  for (int i = 0; i < elements_.Count(); ++i)
    if (!elements_.GetItem(i)->IsEqual(*other->elements_.GetItem(i))) return false;
  return true;
}

// An element has no name, so it is compared by path alone, such as "list.0". Its own content is
// searched next, before the following element.
TCRJSONValue* TCRJSONArray::SearchPath(const std::string& Path) const {
  for (int i = 0; i < elements_.Count(); ++i) {
    TCRJSONValue* element = elements_.GetItem(i);
    if (SameTextAscii(element->Path(), Path)) return element;
    if (TCRJSONValue* hit = element->SearchPath(Path)) return hit;
  }
  return nullptr;
}

}  // namespace tavrin::json
