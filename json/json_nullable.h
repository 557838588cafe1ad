// Building blocks of the mapping between JSON and objects: nullable values
// (a value plus "no value"), the two base classes the mapper can create
// (TSerializedObject and the item list TSerializedList), and the ISO-style
// date-time text.
//
// Invariants: a new nullable is null; making it non-null resets its value
// to the class's empty value, making it null keeps the value; a
// TIntArrNullable is null exactly while its array is empty. A
// TSerializedList that owns its objects frees every item it loses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/rtl_classes.h"
#include "base/rtl_datetime.h"

namespace tavrin::json {

class TNullable : public TObject {
  TAVRIN_CLASS(TNullable, TObject)

  TNullable() = default;
  TNullable(const TNullable&) = delete;
  TNullable& operator=(const TNullable&) = delete;

  virtual bool GetIsNull() const { return isNull_; }
  // The stored value becomes the class's empty value.
  virtual void Clear() = 0;
  // Non-null resets the value through Clear; null keeps it.
  void SetIsNull(bool Value);
  bool IsNull() const { return GetIsNull(); }

 protected:
  bool isNull_ = true;
};

// The five scalar nullables: Value and SetValue (V), which leaves an equal
// non-null value alone (a NaN never equals) and otherwise makes the value
// non-null and V; Assign (Source) copies flag and value, or with no source
// only sets the flag to null.
template <class T>
class TScalarNullable : public TNullable {
 public:
  T Value() const { return value_; }
  void SetValue(const T& V) {
    if (!isNull_ && value_ == V) return;
    SetIsNull(false);
    value_ = V;
  }
  void Clear() override { value_ = T{}; }
  void Assign(const TScalarNullable* Source) {
    if (Source == nullptr) {
      isNull_ = true;
      return;
    }
    isNull_ = Source->isNull_;
    value_ = Source->value_;
  }

 protected:
  T value_{};
};

class IntegerNullable : public TScalarNullable<int64_t> {
  TAVRIN_CLASS(IntegerNullable, TNullable)
};
class DoubleNullable : public TScalarNullable<double> {
  TAVRIN_CLASS(DoubleNullable, TNullable)
};
class BooleanNullable : public TScalarNullable<bool> {
  TAVRIN_CLASS(BooleanNullable, TNullable)
};
class StringNullable : public TScalarNullable<std::string> {
  TAVRIN_CLASS(StringNullable, TNullable)
};
class DateTimeNullable : public TScalarNullable<TDateTime> {
  TAVRIN_CLASS(DateTimeNullable, TNullable)
};

using TIntArr = std::vector<int32_t>;

// Its Value is read and written directly; it is null while it is empty.
class TIntArrNullable : public TNullable {
  TAVRIN_CLASS(TIntArrNullable, TNullable)

  TIntArr Value;

  bool GetIsNull() const override { return Value.empty(); }
  void Clear() override { Value.clear(); }
  void Assign(const TIntArrNullable* Source);
};

class TSerializedObject : public TObject {
  TAVRIN_CLASS(TSerializedObject, TObject)
};

using TSerializedObjectClass = TClassRef<TSerializedObject>;

// A list of objects of ItemClass; a TObject too, so that it can be a
// published property.
class TSerializedList : public TObject, public TListOf<TSerializedObject> {
  TAVRIN_CLASS(TSerializedList, TObject)

  explicit TSerializedList(const TSerializedObjectClass& ItemClass) : itemClass_(&ItemClass) {}
  ~TSerializedList() override { Clear(); }

  bool OwnsObjects = true;
  const TSerializedObjectClass& ItemClass() const noexcept { return *itemClass_; }

 protected:
  void Notify(TSerializedObject* Item, TListNotification Action) override;

 private:
  const TSerializedObjectClass* itemClass_;
};

// yyyy-mm-ddThh:nn:ss.000 (the milliseconds are never written).
std::string FormatIsoDateTime(TDateTime Value);
// Fields by fixed position: year 1-4, month 6-7, day 9-10, hour 12-13,
// minute 15-16, second 18-19; separators and anything after character 19
// are not looked at. An empty text gives 0. A field that is no number or a
// date or time that does not exist raises EConvertError.
TDateTime ParseIsoDateTime(const std::string& Text);

}  // namespace tavrin::json
