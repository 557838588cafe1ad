// Structured (object) field types: a TObjectType lists its attributes, an
// attribute of a structured kind (codes 35 to 38) has an object type of its
// own (arrays: one attribute "ELEMENT"), and a TAttributeChain is the path
// from a top-level attribute to a nested one. No record set of this system
// has structured fields; the classes describe them for providers that do.
// Ownership: an object type owns its attributes; an attribute and a
// TDBObject hold one reference to their object type; the links of a chain
// own each other, so freeing any link frees the whole chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/cr_lists.h"
#include "base/rtl_variant.h"
#include "memdata/data_types.h"
#include "memdata/shared_object.h"

namespace tavrin {

class TObjectType;

// The structured kinds a path may descend through.
constexpr bool IsStructuredDataType(TDataType t) noexcept { return t >= 35 && t <= 38; }

class TAttribute : public TObject {
 public:
  TAVRIN_CLASS(TAttribute, TObject)
  TAttribute() = default;
  TAttribute(const TAttribute&) = delete;
  TAttribute& operator=(const TAttribute&) = delete;
  ~TAttribute() override;

  virtual std::string GetName() const { return Name; }
  TObjectType* GetObjectType() const noexcept { return objectType_; }
  // Releases the old type and takes a reference to the new one.
  void SetObjectType(TObjectType* Value);

  std::string Name;
  TDataType DataType = dtUnknown;
  uint16_t Length = 0;
  int32_t Size = 0;
  bool Fixed = false;

 private:
  TObjectType* objectType_ = nullptr;
};

class TAttributeChain : public TObject {
 public:
  TAVRIN_CLASS(TAttributeChain, TObject)
  TAttributeChain(const TAttributeChain&) = delete;
  TAttributeChain& operator=(const TAttributeChain&) = delete;
  // Frees the whole chain, in both directions from this link.
  ~TAttributeChain() override;

  // The first link of a new chain.
  static std::unique_ptr<TAttributeChain> Create(TAttribute* Attribute, int32_t Index = -1);
  // A new innermost link after this one, owned by the chain (a link that
  // followed this one before is freed with its successors).
  TAttributeChain* Append(TAttribute* Attribute, int32_t Index = -1);

  TAttribute* Attribute() const noexcept { return attribute_; }
  int32_t Index() const noexcept { return index_; }
  TAttributeChain* Prev() const noexcept { return prev_; }
  TAttributeChain* Next() const noexcept { return next_; }
  TAttributeChain* First() noexcept;
  TAttributeChain* Last() noexcept;
  // The path from this link to the innermost: Items[2].Code.
  std::string AsString() const;

 private:
  TAttributeChain(TAttribute* Attribute, int32_t Index) : attribute_(Attribute), index_(Index) {}

  TAttribute* attribute_;
  int32_t index_;
  TAttributeChain* prev_ = nullptr;
  TAttributeChain* next_ = nullptr;
};

class TObjectType : public TSharedObject {
 public:
  TAVRIN_CLASS(TObjectType, TSharedObject)
  TObjectType() = default;

  int GetAttributeCount() const noexcept { return attributes_.Count(); }
  TAttribute* GetAttribute(int Index) const { return static_cast<TAttribute*>(attributes_.Items(Index)); }
  // The type takes the attribute; returns it.
  TAttribute* AddAttribute(std::unique_ptr<TAttribute> Attribute);
  TCRObjectList& Attributes() noexcept { return attributes_; }

  // The innermost link of the path's chain (case-insensitive names, "."
  // between attributes, "[n]" for an array element), or null.
  std::unique_ptr<TAttributeChain> GetAttributeChain(const std::string& Path) const;
  // The innermost attribute of the path, or null.
  virtual TAttribute* FindAttribute(const std::string& Path) const;
  // Raise Exception "Attribute <path> not found".
  TAttribute* AttributeByName(const std::string& Path) const;
  // The outermost link of the chain.
  std::unique_ptr<TAttributeChain> AttributeChainByName(const std::string& Path) const;

 protected:
  ~TObjectType() override = default;

 private:
  TCRObjectList attributes_;
};

// Base of structured values.
class TDBObject : public TSharedObject {
 public:
  TAVRIN_CLASS(TDBObject, TSharedObject)
  TDBObject() = default;

  TObjectType* GetObjectType() const noexcept { return objectType_; }
  virtual void SetObjectType(TObjectType* Value);
  // The base knows no attributes: a null value (0, IsNull and found true).
  virtual void GetAttributeValue(const std::string& Name, Variant& Value, bool& IsNull, bool& Found);

 protected:
  ~TDBObject() override;

 private:
  TObjectType* objectType_ = nullptr;
};

}  // namespace tavrin
