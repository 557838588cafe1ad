// The leaf classes of the JSON and BSON value tree: null and its BSON
// relatives, 8-bit and UTF-16 strings, numbers and Decimal128 kept as text,
// booleans, the BSON scalars (ObjectId, 32- and 64-bit integers, date-time,
// double, raw bytes) and the composite values that own children (JavaScript
// code with and without scope, regular expression, timestamp, binary data,
// DBPointer).
//
// Invariants:
//  - Size is the BSON payload size the constructor or the last setter gave:
//    8-bit text length + 1, UTF-16 units x 2 + 2, 12 for a set ObjectId, the
//    byte count of TCRJSONBytes; writing a scalar's value leaves it alone;
//  - a composite value owns its children; a child setter frees the child it
//    replaces, adopts the new one and gives it its fixed path suffix.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "base/cr_functions.h"
#include "base/rtl_datetime.h"
#include "base/rtl_types.h"
#include "json/json_values.h"

namespace tavrin::json {

using TObjectIdBytes = std::array<uint8_t, 12>;

// ---------------------------------------------------------------------------
// Null family.

class TCRJSONNull : public TCRJSONValue {
  TAVRIN_JSON_CLASS(TCRJSONNull, TCRJSONValue)
  explicit TCRJSONNull(TCRJSONValue* Parent) : TCRJSONNull(Parent, jtNull, 0) {}
  void* GetValuePtr() override { return nullptr; }

 protected:
  TCRJSONNull(TCRJSONValue* Parent, TCRJSONTag Tag, int32_t InitialSize)
      : TCRJSONValue(Parent, Tag, InitialSize) {}
};

class TCRJSONUndefined : public TCRJSONNull {
  TAVRIN_JSON_CLASS(TCRJSONUndefined, TCRJSONNull)
  explicit TCRJSONUndefined(TCRJSONValue* Parent) : TCRJSONNull(Parent, jtUndefined, 4) {}
};

class TCRJSONMinKey : public TCRJSONNull {
  TAVRIN_JSON_CLASS(TCRJSONMinKey, TCRJSONNull)
  explicit TCRJSONMinKey(TCRJSONValue* Parent) : TCRJSONNull(Parent, jtMinKey, 1) {}
};

class TCRJSONMaxKey : public TCRJSONNull {
  TAVRIN_JSON_CLASS(TCRJSONMaxKey, TCRJSONNull)
  explicit TCRJSONMaxKey(TCRJSONValue* Parent) : TCRJSONNull(Parent, jtMaxKey, 1) {}
};

// ---------------------------------------------------------------------------
// Strings. TCRJSONString is used only through its two concrete classes: its
// own text operations raise "The %s function must be overriden" (getters) or
// "The %s procedure must be overriden" (setters).

class TCRJSONString : public TCRJSONValue {
  TAVRIN_JSON_CLASS(TCRJSONString, TCRJSONValue)
  explicit TCRJSONString(TCRJSONValue* Parent) : TCRJSONString(Parent, jtString, 0, false) {}

  bool IsWide() const noexcept { return isWide_; }

  virtual std::string GetAsAnsiString() const;
  virtual void SetAsAnsiString(const std::string& S);
  virtual WideString GetAsWideString() const;
  virtual void SetAsWideString(const WideString& W);
  // Size := N, and the concrete classes make the text N characters long for
  // the BSON reader to fill through GetValuePtr. A negative N raises
  // JSONException "Invalid value".
  virtual void AllocateValue(int32_t N);

  // The text as 8-bit (UTF-8) string, and its setter, by IsWide.
  std::string GetStringValue() const;
  void SetStringValue(const std::string& S);

  // The text itself, unquoted.
  std::string GetAsString() const override { return GetStringValue(); }
  std::unique_ptr<TCRJSONValue> Clone(TCRJSONValue* Parent, void* Context) const override;
  // Any string source: the text passes through its 8-bit form.
  void Assign(const TCRJSONValue& Source) override;

 protected:
  TCRJSONString(TCRJSONValue* Parent, TCRJSONTag Tag, int32_t InitialSize, bool IsWide)
      : TCRJSONValue(Parent, Tag, InitialSize), isWide_(IsWide) {}

 private:
  bool isWide_;
};

class TCRJSONAnsiString : public TCRJSONString {
  TAVRIN_JSON_CLASS(TCRJSONAnsiString, TCRJSONString)
  explicit TCRJSONAnsiString(TCRJSONValue* Parent) : TCRJSONAnsiString(Parent, jtString) {}
  TCRJSONAnsiString(TCRJSONValue* Parent, const std::string& Text);

  std::string GetAsAnsiString() const override { return text_; }
  void SetAsAnsiString(const std::string& S) override;
  WideString GetAsWideString() const override;
  void SetAsWideString(const WideString& W) override;
  void AllocateValue(int32_t N) override;
  // First character; nullptr for empty text.
  void* GetValuePtr() override { return text_.empty() ? nullptr : text_.data(); }

 protected:
  TCRJSONAnsiString(TCRJSONValue* Parent, TCRJSONTag Tag);

 private:
  std::string text_;
};

class TCRJSONWideString : public TCRJSONString {
  TAVRIN_JSON_CLASS(TCRJSONWideString, TCRJSONString)
  explicit TCRJSONWideString(TCRJSONValue* Parent);
  TCRJSONWideString(TCRJSONValue* Parent, const std::string& Text);

  std::string GetAsAnsiString() const override;
  void SetAsAnsiString(const std::string& S) override;
  WideString GetAsWideString() const override { return text_; }
  void SetAsWideString(const WideString& W) override;
  void AllocateValue(int32_t N) override;
  void* GetValuePtr() override { return text_.empty() ? nullptr : text_.data(); }

 private:
  WideString text_;
};

// A number kept as its text; Kind (jtInt32, jtInt64 or jtDouble) tells the
// writers how to read it.
class TCRJSONNumber : public TCRJSONAnsiString {
  TAVRIN_JSON_CLASS(TCRJSONNumber, TCRJSONAnsiString)
  explicit TCRJSONNumber(TCRJSONValue* Parent);
  TCRJSONNumber(TCRJSONValue* Parent, const std::string& Text, TCRJSONTag Kind);

  TCRJSONTag Kind() const noexcept { return kind_; }
  void SetKind(TCRJSONTag Kind) noexcept { kind_ = Kind; }

  std::unique_ptr<TCRJSONValue> Clone(TCRJSONValue* Parent, void* Context) const override;
  void Assign(const TCRJSONValue& Source) override;

 private:
  TCRJSONTag kind_ = jtInt32;
};

// A decimal128 kept as its decimal text (see json_decimal128.h).
class TCRJSONDecimal128 : public TCRJSONAnsiString {
  TAVRIN_JSON_CLASS(TCRJSONDecimal128, TCRJSONAnsiString)
  explicit TCRJSONDecimal128(TCRJSONValue* Parent);

  std::unique_ptr<TCRJSONValue> Clone(TCRJSONValue* Parent, void* Context) const override;
  void Assign(const TCRJSONValue& Source) override;
};

// ---------------------------------------------------------------------------
// Scalars. Value and SetValue read and write the payload without touching Size.

template <class T, TCRJSONTag kTag, int32_t kInitialSize>
class TCRJSONScalar : public TCRJSONValue {
 public:
  explicit TCRJSONScalar(TCRJSONValue* Parent) : TCRJSONValue(Parent, kTag, kInitialSize) {}
  T Value() const noexcept { return value_; }
  void SetValue(T Value) noexcept { value_ = Value; }
  void* GetValuePtr() override { return &value_; }

 protected:
  T value_{};
};

#define TAVRIN_JSON_SCALAR(Name, Type, Tag, Size)                                  \
  class Name : public TCRJSONScalar<Type, Tag, Size> {                             \
    TAVRIN_JSON_CLASS(Name, TCRJSONValue)                                          \
    using TCRJSONScalar::TCRJSONScalar;                                            \
    void Assign(const TCRJSONValue& Source) override {                             \
      const Name& source = AssignSource<Name>(Source);                             \
      TCRJSONValue::Assign(Source);                                                \
      value_ = source.value_;                                                      \
    }                                                                              \
  };

// The boolean is held as one byte so that whatever a reader stores through
// GetValuePtr stays a valid value; any non-zero byte is true.
class TCRJSONBoolean : public TCRJSONValue {
  TAVRIN_JSON_CLASS(TCRJSONBoolean, TCRJSONValue)
  explicit TCRJSONBoolean(TCRJSONValue* Parent, bool Value = false)
      : TCRJSONValue(Parent, jtBoolean, 1), value_(Value ? 1 : 0) {}
  bool Value() const noexcept { return value_ != 0; }
  void SetValue(bool Value) noexcept { value_ = Value ? 1 : 0; }
  void* GetValuePtr() override { return &value_; }
  void Assign(const TCRJSONValue& Source) override;

 private:
  uint8_t value_;
};

TAVRIN_JSON_SCALAR(TCRJSONInt32, int32_t, jtInt32, 4)
TAVRIN_JSON_SCALAR(TCRJSONInt64, int64_t, jtInt64, 8)
// Days since 1899-12-30 with the time of day as fraction.
TAVRIN_JSON_SCALAR(TCRJSONDateTime, TDateTime, jtDateTime, 8)
TAVRIN_JSON_SCALAR(TCRJSONDouble, double, jtDouble, 0)

#undef TAVRIN_JSON_SCALAR

class TCRJSONObjectId : public TCRJSONValue {
  TAVRIN_JSON_CLASS(TCRJSONObjectId, TCRJSONValue)
  explicit TCRJSONObjectId(TCRJSONValue* Parent) : TCRJSONValue(Parent, jtObjectId, 0) {}

  const TObjectIdBytes& GetValue() const noexcept { return value_; }
  // Stores the bytes; Size becomes 12.
  void SetValue(const TObjectIdBytes& Value);
  void* GetValuePtr() override { return value_.data(); }
  void Assign(const TCRJSONValue& Source) override;

 private:
  TObjectIdBytes value_{};
};

// Raw bytes, only as the data part of a binary value.
class TCRJSONBytes : public TCRJSONValue {
  TAVRIN_JSON_CLASS(TCRJSONBytes, TCRJSONValue)
  explicit TCRJSONBytes(TCRJSONValue* Parent) : TCRJSONValue(Parent, jtBytes, 0) {}

  const TBytes& GetValue() const noexcept { return value_; }
  // Stores the bytes; Size becomes their count.
  void SetValue(const TBytes& Value);
  // Also resizes the bytes to N; a negative N raises JSONException "Invalid value".
  TCRJSONValue* SetSize(int32_t N) override;
  // First byte; nullptr while Size is below 1.
  void* GetValuePtr() override { return Size() < 1 || value_.empty() ? nullptr : value_.data(); }
  void Assign(const TCRJSONValue& Source) override;

 private:
  TBytes value_;
};

// ---------------------------------------------------------------------------
// Composite values. Their children start out null; GetValuePtr raises.

class TCRJSONJavaCode : public TCRJSONValue {
  TAVRIN_JSON_CLASS(TCRJSONJavaCode, TCRJSONValue)
  explicit TCRJSONJavaCode(TCRJSONValue* Parent) : TCRJSONValue(Parent, jtJavaCode, 0) {}
  ~TCRJSONJavaCode() override;

  TCRJSONString* Code() const noexcept { return code_.get(); }
  void SetCode(std::unique_ptr<TCRJSONString> Code);

  void SetPath(const std::string& Path) override;
  std::unique_ptr<TCRJSONValue> Clone(TCRJSONValue* Parent, void* Context) const override;
  void Assign(const TCRJSONValue& Source) override;
  TCRJSONValue* SearchPath(const std::string& Path) const override;

 protected:
  TCRJSONJavaCode(TCRJSONValue* Parent, TCRJSONTag Tag) : TCRJSONValue(Parent, Tag, 0) {}
  // Clones this value's own children into Copy (of the same class).
  virtual void CloneChildren(TCRJSONJavaCode& Copy, void* Context) const;

 private:
  std::unique_ptr<TCRJSONString> code_;
};

class TCRJSONJavaScopeCode : public TCRJSONJavaCode {
  TAVRIN_JSON_CLASS(TCRJSONJavaScopeCode, TCRJSONJavaCode)
  explicit TCRJSONJavaScopeCode(TCRJSONValue* Parent) : TCRJSONJavaCode(Parent, jtJavaScopeCode) {}
  ~TCRJSONJavaScopeCode() override;

  TCRJSONObject* Scope() const noexcept { return scope_.get(); }
  void SetScope(std::unique_ptr<TCRJSONObject> Scope);

  void SetPath(const std::string& Path) override;
  void Assign(const TCRJSONValue& Source) override;
  TCRJSONValue* SearchPath(const std::string& Path) const override;

 protected:
  void CloneChildren(TCRJSONJavaCode& Copy, void* Context) const override;

 private:
  std::unique_ptr<TCRJSONObject> scope_;
};

// A composite value with exactly two children, each under a fixed suffix,
// searched first, then second.
template <class First, class Second, TCRJSONTag kTag>
class TCRJSONTwoChildren : public TCRJSONValue {
 public:
  explicit TCRJSONTwoChildren(TCRJSONValue* Parent) : TCRJSONValue(Parent, kTag, 0) {}

  void SetPath(const std::string& Path) override;
  void Assign(const TCRJSONValue& Source) override;
  TCRJSONValue* SearchPath(const std::string& Path) const override;

 protected:
  virtual const char* FirstSuffix() const noexcept = 0;
  virtual const char* SecondSuffix() const noexcept = 0;
  void StoreFirst(std::unique_ptr<First> Child);
  void StoreSecond(std::unique_ptr<Second> Child);
  std::unique_ptr<TCRJSONValue> CloneTwo(TCRJSONValue* Parent, void* Context) const;

  std::unique_ptr<First> first_;
  std::unique_ptr<Second> second_;
};

class TCRJSONRegex : public TCRJSONTwoChildren<TCRJSONString, TCRJSONString, jtRegex> {
  TAVRIN_JSON_CLASS(TCRJSONRegex, TCRJSONValue)
  using TCRJSONTwoChildren::TCRJSONTwoChildren;
  TCRJSONString* Pattern() const noexcept { return first_.get(); }
  TCRJSONString* Options() const noexcept { return second_.get(); }
  void SetPattern(std::unique_ptr<TCRJSONString> Pattern) { StoreFirst(std::move(Pattern)); }
  void SetOptions(std::unique_ptr<TCRJSONString> Options) { StoreSecond(std::move(Options)); }
  std::unique_ptr<TCRJSONValue> Clone(TCRJSONValue* Parent, void* Context) const override {
    return CloneTwo(Parent, Context);
  }

 protected:
  const char* FirstSuffix() const noexcept override { return "regex"; }
  const char* SecondSuffix() const noexcept override { return "options"; }
};

class TCRJSONTimestamp : public TCRJSONTwoChildren<TCRJSONInt32, TCRJSONInt32, jtTimestamp> {
  TAVRIN_JSON_CLASS(TCRJSONTimestamp, TCRJSONValue)
  using TCRJSONTwoChildren::TCRJSONTwoChildren;
  TCRJSONInt32* Time() const noexcept { return first_.get(); }
  TCRJSONInt32* Increment() const noexcept { return second_.get(); }
  void SetTime(std::unique_ptr<TCRJSONInt32> Time) { StoreFirst(std::move(Time)); }
  void SetIncrement(std::unique_ptr<TCRJSONInt32> Increment) { StoreSecond(std::move(Increment)); }
  std::unique_ptr<TCRJSONValue> Clone(TCRJSONValue* Parent, void* Context) const override {
    return CloneTwo(Parent, Context);
  }

 protected:
  const char* FirstSuffix() const noexcept override { return "t"; }
  const char* SecondSuffix() const noexcept override { return "i"; }
};

// The bytes come first (searched first, destroyed first), then the subtype.
class TCRJSONBinary : public TCRJSONTwoChildren<TCRJSONBytes, TCRJSONInt32, jtBinary> {
  TAVRIN_JSON_CLASS(TCRJSONBinary, TCRJSONValue)
  using TCRJSONTwoChildren::TCRJSONTwoChildren;
  ~TCRJSONBinary() override { first_.reset(); }
  TCRJSONBytes* Data() const noexcept { return first_.get(); }
  TCRJSONInt32* Subtype() const noexcept { return second_.get(); }
  void SetData(std::unique_ptr<TCRJSONBytes> Data) { StoreFirst(std::move(Data)); }
  void SetSubtype(std::unique_ptr<TCRJSONInt32> Subtype) { StoreSecond(std::move(Subtype)); }
  std::unique_ptr<TCRJSONValue> Clone(TCRJSONValue* Parent, void* Context) const override {
    return CloneTwo(Parent, Context);
  }

 protected:
  const char* FirstSuffix() const noexcept override { return "binary"; }
  const char* SecondSuffix() const noexcept override { return "type"; }
};

class TCRJSONDBPointer : public TCRJSONTwoChildren<TCRJSONString, TCRJSONObjectId, jtDBPointer> {
  TAVRIN_JSON_CLASS(TCRJSONDBPointer, TCRJSONValue)
  using TCRJSONTwoChildren::TCRJSONTwoChildren;
  TCRJSONString* Ref() const noexcept { return first_.get(); }
  TCRJSONObjectId* GetId() const noexcept { return second_.get(); }
  void SetRef(std::unique_ptr<TCRJSONString> Ref) { StoreFirst(std::move(Ref)); }
  void SetId(std::unique_ptr<TCRJSONObjectId> Id) { StoreSecond(std::move(Id)); }
  std::unique_ptr<TCRJSONValue> Clone(TCRJSONValue* Parent, void* Context) const override {
    return CloneTwo(Parent, Context);
  }

 protected:
  const char* FirstSuffix() const noexcept override { return "ref"; }
  const char* SecondSuffix() const noexcept override { return "id"; }
};

// ---------------------------------------------------------------------------
// Template parts.

// A child of a composite value, or JSONException "Invalid value".
template <class A>
A& RequiredChild(A* Child) {
  if (Child == nullptr) throw JSONException("Invalid value");
  return *Child;
}

// Stores Child (null allowed) in Slot under Owner with its path suffix; the
// child it replaces is freed.
template <class T>
void AdoptChild(TCRJSONValue& Owner, std::unique_ptr<T>& Slot, std::unique_ptr<T> Child, const char* Suffix) {
  if (Child) {
    Child->SetParent(&Owner);
    Child->SetPath(ChildPath(Owner.Path(), Suffix));
  }
  Slot = std::move(Child);
}

template <class First, class Second, TCRJSONTag kTag>
void TCRJSONTwoChildren<First, Second, kTag>::StoreFirst(std::unique_ptr<First> Child) {
  AdoptChild(*this, first_, std::move(Child), FirstSuffix());
}

template <class First, class Second, TCRJSONTag kTag>
void TCRJSONTwoChildren<First, Second, kTag>::StoreSecond(std::unique_ptr<Second> Child) {
  AdoptChild(*this, second_, std::move(Child), SecondSuffix());
}

template <class First, class Second, TCRJSONTag kTag>
void TCRJSONTwoChildren<First, Second, kTag>::SetPath(const std::string& Path) {
  SetPathField(Path);
  if (first_) first_->SetPath(ChildPath(Path, FirstSuffix()));
  if (second_) second_->SetPath(ChildPath(Path, SecondSuffix()));
}

template <class First, class Second, TCRJSONTag kTag>
void TCRJSONTwoChildren<First, Second, kTag>::Assign(const TCRJSONValue& Source) {
  if (Source.ClassInfo().InheritsFrom(ClassInfo()) == false) throw JSONException("Invalid value");
  const auto& source = static_cast<const TCRJSONTwoChildren&>(Source);
  RequiredChild(first_.get());
  RequiredChild(second_.get());
  RequiredChild(source.first_.get());
  RequiredChild(source.second_.get());
  TCRJSONValue::Assign(Source);
  first_->Assign(*source.first_);
  second_->Assign(*source.second_);
}

template <class First, class Second, TCRJSONTag kTag>
TCRJSONValue* TCRJSONTwoChildren<First, Second, kTag>::SearchPath(const std::string& Path) const {
  for (TCRJSONValue* child : {static_cast<TCRJSONValue*>(first_.get()), static_cast<TCRJSONValue*>(second_.get())})
    if (child != nullptr && SameTextAscii(child->Path(), Path)) return child;
  return nullptr;
}

template <class First, class Second, TCRJSONTag kTag>
std::unique_ptr<TCRJSONValue> TCRJSONTwoChildren<First, Second, kTag>::CloneTwo(TCRJSONValue* Parent,
                                                                               void* Context) const {
  std::unique_ptr<TCRJSONValue> copy = NewInstance(Parent);
  auto& typed = static_cast<TCRJSONTwoChildren&>(*copy);
  if (first_) typed.StoreFirst(CloneChild<First>(*first_, &typed, Context));
  if (second_) typed.StoreSecond(CloneChild<Second>(*second_, &typed, Context));
  FinishClone(*copy, Context);
  return copy;
}

}  // namespace tavrin::json
