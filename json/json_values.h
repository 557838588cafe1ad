// The JSON and BSON value tree: the kind enumerations, the base value class
// and the containers (pair, object, array) with their path upkeep, cloning,
// assignment, shape comparison and path lookup. The leaf classes are in
// json_leaves.h.
//
// Invariants:
//  - a value owns everything below it (std::unique_ptr all the way down);
//    Parent is a plain back pointer and never owns;
//  - a value placed into a container carries the dotted path its container
//    gives it, and SetPath on a container re-derives the paths below it;
//  - lists of pairs and elements never hold a null entry.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clr_exceptions.h"
#include "base/rtl_classes.h"

namespace tavrin {
class TStream;
}

namespace tavrin::json {

// Kind of a value; the same codes name reader tokens and the text writer's
// last token, so the token-only codes stay in the list.
enum TCRJSONTag : uint8_t {
  jtNone = 0,
  jtObject = 1,
  jtObjectEnd = 2,
  jtPair = 3,
  jtArray = 4,
  jtArrayEnd = 5,
  jtString = 6,
  jtNumber = 7,
  jtBoolean = 8,
  jtNull = 9,
  jtComma = 10,
  jtColon = 11,
  jtObjectId = 12,
  jtInt32 = 13,
  jtInt64 = 14,
  jtDateTime = 15,
  jtJavaCode = 16,
  jtUndefined = 17,
  jtJavaScopeCode = 18,
  jtRegex = 19,
  jtTimestamp = 20,
  jtBinary = 21,
  jtDouble = 22,
  jtBytes = 23,
  jtMinKey = 24,
  jtMaxKey = 25,
  jtDBPointer = 26,
  jtDecimal128 = 27,
};

// BSON element type bytes.
enum TJSONBinaryType : uint8_t {
  btDocumentEnd = 0,
  btDouble = 1,
  btString = 2,
  btObject = 3,
  btArray = 4,
  btBinary = 5,
  btUndefined = 6,
  btObjectId = 7,
  btBoolean = 8,
  btDateTime = 9,
  btNull = 10,
  btRegex = 11,
  btDBPointer = 12,
  btJavaCode = 13,
  btSymbol = 14,
  btJavaScopeCode = 15,
  btInt32 = 16,
  btTimeStamp = 17,
  btInt64 = 18,
  btDecimal128 = 19,
  btMaxKey = 127,
  btMinKey = 255,
};

// BSON binary subtypes (the tree itself keeps the subtype as a 32-bit value).
enum TJSONBinarySubtype : uint8_t {
  bsGeneric = 0,
  bsFunction = 1,
  bsBinaryOld = 2,
  bsUUIDOld = 3,
  bsUUID = 4,
  bsMD5 = 5,
  bsUserDefined = 128,
};

class TCRJSONValue;
class TCRJSONString;

// Declares the class identity of a value class and its virtual constructor
// (the Create (Parent) that Clone goes through).
#define TAVRIN_JSON_CLASS(Name, ParentClass)                                          \
  TAVRIN_CLASS(Name, ParentClass)                                                     \
  std::unique_ptr<::tavrin::json::TCRJSONValue> NewInstance(                          \
      ::tavrin::json::TCRJSONValue* NewParent) const override {                       \
    return std::make_unique<Name>(NewParent);                                         \
  }

class TCRJSONValue : public TObject {
  TAVRIN_CLASS(TCRJSONValue, TObject)

  explicit TCRJSONValue(TCRJSONValue* Parent) : TCRJSONValue(Parent, jtNone, 0) {}
  TCRJSONValue(const TCRJSONValue&) = delete;
  TCRJSONValue& operator=(const TCRJSONValue&) = delete;
  ~TCRJSONValue() override = default;

  TCRJSONTag Tag() const noexcept { return tag_; }
  TCRJSONValue* Parent() const noexcept { return parent_; }
  void SetParent(TCRJSONValue* Parent) noexcept { parent_ = Parent; }
  int32_t Size() const noexcept { return size_; }
  const std::string& Path() const noexcept { return path_; }
  void* Context() const noexcept { return context_; }
  void SetContext(void* Context) noexcept { context_ = Context; }

  // Where a reader took the value from; the tree only stores these.
  TStream* SourceStream = nullptr;
  int64_t SourceStart = 0;
  int64_t SourceEnd = 0;

  // Virtual operations, in the order every class overrides them.
  virtual TCRJSONValue* SetSize(int32_t N);
  virtual std::string GetAsString() const;
  // Raw payload the BSON reader fills; raises "Cannot access ValuePtr" here.
  virtual void* GetValuePtr();
  virtual void SetPath(const std::string& Path);
  // A new, empty value of the same class under NewParent.
  virtual std::unique_ptr<TCRJSONValue> NewInstance(TCRJSONValue* NewParent) const = 0;
  // A deep copy under Parent whose whole subtree carries Context.
  virtual std::unique_ptr<TCRJSONValue> Clone(TCRJSONValue* Parent, void* Context) const;
  // Copies path and size, then the class's data. A source of another class
  // (or a missing child of a composite value) raises JSONException
  // "Invalid value"; fields copied before that stay copied.
  virtual void Assign(const TCRJSONValue& Source);
  // Shape comparison: kinds, member names and order, element counts. Leaf
  // contents are NOT compared, so {"a":1} equals {"a":2}.
  virtual bool IsEqual(const TCRJSONValue& Other) const;

  // The depth-first step of FindByPath below this value; nullptr when the
  // value holds no match.
  virtual TCRJSONValue* SearchPath(const std::string& Path) const;

 protected:
  TCRJSONValue(TCRJSONValue* Parent, TCRJSONTag Tag, int32_t InitialSize);
  void SetPathField(const std::string& Path) { path_ = Path; }
  void SetSizeField(int32_t N) noexcept { size_ = N; }
  // The part of Clone every class shares after its children are in place.
  void FinishClone(TCRJSONValue& Copy, void* Context) const;

 private:
  TCRJSONTag tag_;
  TCRJSONValue* parent_;
  int32_t size_;
  std::string path_;
  void* context_;
};

// Source as class T, or JSONException "Invalid value".
template <class T>
const T& AssignSource(const TCRJSONValue& Source);

// A clone of a child that keeps its static class (T or a descendant).
template <class T>
std::unique_ptr<T> CloneChild(const T& Child, TCRJSONValue* Parent, void* Context);

// The path of a child: Suffix alone under an empty container path, else
// ContainerPath "." Suffix.
std::string ChildPath(const std::string& ContainerPath, const std::string& Suffix);

// ---------------------------------------------------------------------------
// Containers.

class TCRJSONPair : public TCRJSONValue {
  TAVRIN_JSON_CLASS(TCRJSONPair, TCRJSONValue)

  explicit TCRJSONPair(TCRJSONValue* Parent);
  // The pair with a new ansi or wide name string holding Name.
  TCRJSONPair(TCRJSONValue* Parent, const std::string& Name, bool IsWide);
  ~TCRJSONPair() override;

  TCRJSONString* Name() const noexcept { return name_.get(); }
  TCRJSONValue* Value() const noexcept { return value_.get(); }
  // Store the child (null allowed), make the pair its parent and free the
  // child it replaces.
  void SetName(std::unique_ptr<TCRJSONString> Name);
  void SetValue(std::unique_ptr<TCRJSONValue> Value);
  // The name text, or empty without a name.
  std::string NameText() const;

  std::unique_ptr<TCRJSONValue> Clone(TCRJSONValue* Parent, void* Context) const override;
  void Assign(const TCRJSONValue& Source) override;
  bool IsEqual(const TCRJSONValue& Other) const override;
  TCRJSONValue* SearchPath(const std::string& Path) const override;

 private:
  std::unique_ptr<TCRJSONString> name_;
  std::unique_ptr<TCRJSONValue> value_;
};

// An ordered list that owns its items, indexed from 0 (EListError outside).
template <class T>
class TCRJSONOwningList {
 public:
  int Count() const noexcept { return static_cast<int>(items_.size()); }
  T* GetItem(int Index) const {
    CheckIndex(Index);
    return items_[static_cast<size_t>(Index)].get();
  }
  // Frees the item it replaces; a null item raises JSONException "Invalid value".
  void SetItem(int Index, std::unique_ptr<T> Item);
  void Clear() noexcept { items_.clear(); }
  // Index of Item, or -1.
  int IndexOf(const T* Item) const noexcept;

  T* Add(std::unique_ptr<T> Item);
  void Delete(int Index);

 private:
  void CheckIndex(int Index) const {
    if (Index < 0 || Index >= Count()) ListIndexError(Index);
  }
  std::vector<std::unique_ptr<T>> items_;
};

class TCRJSONPairs : public TCRJSONOwningList<TCRJSONPair> {};
class TCRJSONElements : public TCRJSONOwningList<TCRJSONValue> {};

class TCRJSONObject : public TCRJSONValue {
  TAVRIN_JSON_CLASS(TCRJSONObject, TCRJSONValue)

  explicit TCRJSONObject(TCRJSONValue* Parent);
  ~TCRJSONObject() override;

  const TCRJSONPairs& Pairs() const noexcept { return pairs_; }
  TCRJSONPairs& Pairs() noexcept { return pairs_; }

  // Adopts the pair, gives its value the member path and appends it; returns
  // the pair. A null pair raises JSONException "Invalid value".
  TCRJSONPair* AddPair(std::unique_ptr<TCRJSONPair> Pair);
  // First member whose name equals Name ignoring ASCII case; nullptr if none.
  TCRJSONPair* FindPair(const std::string& Name) const;
  // Removes and frees Pair when it is a member; otherwise does nothing.
  void RemovePair(const TCRJSONPair* Pair);

  void SetPath(const std::string& Path) override;
  std::unique_ptr<TCRJSONValue> Clone(TCRJSONValue* Parent, void* Context) const override;
  void Assign(const TCRJSONValue& Source) override;
  bool IsEqual(const TCRJSONValue& Other) const override;
  TCRJSONValue* SearchPath(const std::string& Path) const override;

 private:
  void PlaceMember(const TCRJSONPair& Pair) const;
  TCRJSONPairs pairs_;
};

class TCRJSONArray : public TCRJSONValue {
  TAVRIN_JSON_CLASS(TCRJSONArray, TCRJSONValue)

  explicit TCRJSONArray(TCRJSONValue* Parent);
  ~TCRJSONArray() override;

  const TCRJSONElements& Elements() const noexcept { return elements_; }
  TCRJSONElements& Elements() noexcept { return elements_; }

  // Gives Value the path of the next index and appends it (its Parent is left
  // as created); returns its index. Null raises JSONException "Invalid value".
  int AddElement(std::unique_ptr<TCRJSONValue> Value);
  // Removes and frees Value when it is an element, renumbering the paths of
  // the elements after it; otherwise does nothing.
  void RemoveElement(const TCRJSONValue* Value);

  void SetPath(const std::string& Path) override;
  std::unique_ptr<TCRJSONValue> Clone(TCRJSONValue* Parent, void* Context) const override;
  void Assign(const TCRJSONValue& Source) override;
  bool IsEqual(const TCRJSONValue& Other) const override;
  TCRJSONValue* SearchPath(const std::string& Path) const override;

 private:
  void PlaceElement(int Index) const;
  TCRJSONElements elements_;
};

// Depth-first search below Root, in document order, comparing paths and
// member names ignoring ASCII case; a bare member name matches a member of
// that name at any depth. Root itself is never compared. nullptr when absent.
TCRJSONValue* FindByPath(const TCRJSONValue* Root, const std::string& Path);

// ---------------------------------------------------------------------------
// Template parts.

template <class T>
const T& AssignSource(const TCRJSONValue& Source) {
  const T* source = dynamic_cast<const T*>(&Source);
  if (source == nullptr) throw JSONException("Invalid value");
  return *source;
}

template <class T>
std::unique_ptr<T> CloneChild(const T& Child, TCRJSONValue* Parent, void* Context) {
  std::unique_ptr<TCRJSONValue> copy = Child.Clone(Parent, Context);
  T* typed = dynamic_cast<T*>(copy.get());
  if (typed == nullptr) throw JSONException("Invalid value");
  copy.release();
  return std::unique_ptr<T>(typed);
}

template <class T>
void TCRJSONOwningList<T>::SetItem(int Index, std::unique_ptr<T> Item) {
  CheckIndex(Index);
  if (!Item) throw JSONException("Invalid value");
  items_[static_cast<size_t>(Index)] = std::move(Item);
}

template <class T>
int TCRJSONOwningList<T>::IndexOf(const T* Item) const noexcept {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i].get() == Item) return static_cast<int>(i);
  return -1;
}

template <class T>
T* TCRJSONOwningList<T>::Add(std::unique_ptr<T> Item) {
  if (!Item) throw JSONException("Invalid value");
  items_.push_back(std::move(Item));
  return items_.back().get();
}

template <class T>
void TCRJSONOwningList<T>::Delete(int Index) {
  CheckIndex(Index);
  items_.erase(items_.begin() + Index);
}

}  // namespace tavrin::json
