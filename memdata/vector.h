// Vector values: a one-dimensional array of numbers of one element kind,
// dense (every element present) or sparse (only the elements set, each with
// its index), with a text form such as [1,2,3].
// Invariants:
//  - Values always exists after creation and is of the class for DataType;
//  - for a sparse vector Indexes has exactly one entry per stored element,
//    parallel to Values, and is in ascending order whenever the update flag
//    is clear;
//  - bit storage always holds a multiple of 8 bits.
// Vectors are created through TCRVector::Create<T>, which runs the virtual
// set-up after construction so that a subclass's limits and characters are
// the ones used.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_conv.h"
#include "base/rtl_classes.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "base/rtl_types.h"
#include "base/rtl_variant.h"
#include "memdata/data_types.h"
#include "memdata/shared_object.h"

namespace tavrin {

inline constexpr TDataType dtVectorVariant = 42;
inline constexpr TDataType dtVectorFloat16 = 43;
inline constexpr TDataType dtVectorFloat32 = 44;
inline constexpr TDataType dtVectorFloat64 = 45;
inline constexpr TDataType dtVectorInt8 = 46;
inline constexpr TDataType dtVectorUInt8 = 47;
inline constexpr TDataType dtVectorBit = 48;
inline constexpr TDataType dtSparseVectorVariant = 49;
inline constexpr TDataType dtSparseVectorFloat16 = 50;
inline constexpr TDataType dtSparseVectorFloat32 = 51;
inline constexpr TDataType dtSparseVectorFloat64 = 52;
inline constexpr TDataType dtSparseVectorInt8 = 53;
inline constexpr TDataType dtSparseVectorUInt8 = 54;

constexpr bool IsVectorDataType(TDataType t) noexcept { return t >= dtVectorVariant && t <= dtSparseVectorUInt8; }

// The run-time's failed class cast ("Invalid class typecast").
TAVRIN_DECLARE_EXCEPTION(EInvalidCast, Exception)

using THalfVectorArray = std::vector<uint16_t>;  // raw binary16 bits
using TSingleVectorArray = std::vector<float>;
using TDoubleVectorArray = std::vector<double>;
using TShortIntVectorArray = std::vector<int8_t>;
using TByteVectorArray = std::vector<uint8_t>;
using TCRVectorIndexArray = std::vector<uint32_t>;
using PHalf = uint16_t*;

struct TSparseItem {
  uint32_t Index = 0;
  Variant Value;
};
using TSparseVectorArray = std::vector<TSparseItem>;

class TCRVector;
class TCRVectorValue;

// Class reference of element storages: makes one for an owner.
using TCRVectorValueClass = TClassRef<TCRVectorValue, TCRVector*>;

// Element storage base. Positions count from 0.
class TCRVectorValue : public TObject {
 public:
  TAVRIN_CLASS(TCRVectorValue, TObject)
  explicit TCRVectorValue(TCRVector* Owner, int32_t ItemSize = 1) : Owner(Owner), ItemSize(ItemSize) {}

  virtual void SetCount(int32_t Value);
  virtual std::string GetItemAsString(int32_t Position) const;
  virtual void SetItemAsString(int32_t Position, const std::string& Text);
  virtual Variant GetItemAsVariant(int32_t Position) const;
  virtual void SetItemAsVariant(int32_t Position, const Variant& Value);
  // Length must be a multiple of ItemSize ("Invalid bytes number"); a null
  // Source empties the storage.
  virtual void SetBytes(const void* Source, int32_t Length);
  virtual void Exchange(int32_t Position1, int32_t Position2);
  virtual int CompareItem(const TCRVectorValue& Other, int32_t Position) const = 0;
  // The element count first, then position by position.
  virtual int Compare(const TCRVectorValue& Other) const;
  // Bytes of the stored elements.
  virtual int32_t ByteCount() const { return Count * ItemSize; }

  // The other storage gets this one's bytes.
  void CopyTo(TCRVectorValue& Other) const;
  int32_t GetCount() const noexcept { return Count; }
  int32_t GetItemSize() const noexcept { return ItemSize; }
  const uint8_t* GetData() const noexcept { return Data.data(); }

  TCRVector* Owner;
  TBytes Data;
  int32_t Count = 0;
  int32_t ItemSize;

 protected:
  template <class T>
  T Load(int32_t Position) const;
  template <class T>
  void Store(int32_t Position, T Value);
  void CheckPosition(int32_t Position) const;
};

template <class T>
T TCRVectorValue::Load(int32_t Position) const {
  CheckPosition(Position);
  return ::tavrin::Load<T>(Data.data() + static_cast<size_t>(Position) * sizeof(T));
}

template <class T>
void TCRVectorValue::Store(int32_t Position, T Value) {
  CheckPosition(Position);
  ::tavrin::Store<T>(Data.data() + static_cast<size_t>(Position) * sizeof(T), Value);
}

// The typed element kinds: one storage template over a kind tag, which names
// the element type and the class; each kind's text, variant and comparison
// rules are in vector.cpp.
// Half elements are the raw binary16 bits.
struct THalfVectorKind { using Element = uint16_t; static constexpr const char* Name = "TCRHalfVectorValue"; };
struct TSingleVectorKind { using Element = float; static constexpr const char* Name = "TCRSingleVectorValue"; };
struct TDoubleVectorKind { using Element = double; static constexpr const char* Name = "TCRDoubleVectorValue"; };
struct TShortIntVectorKind { using Element = int8_t; static constexpr const char* Name = "TCRShortIntVectorValue"; };
struct TByteVectorKind { using Element = uint8_t; static constexpr const char* Name = "TCRByteVectorValue"; };

template <class Kind>
class TCRTypedVectorValue : public TCRVectorValue {
 public:
  using Element = typename Kind::Element;
  using Array = std::vector<Element>;

  static const TClassInfo& StaticClassInfo() noexcept {
    static const TClassInfo info{Kind::Name, &TCRVectorValue::StaticClassInfo()};
    return info;
  }
  const TClassInfo& ClassInfo() const noexcept override { return StaticClassInfo(); }

  explicit TCRTypedVectorValue(TCRVector* Owner) : TCRVectorValue(Owner, static_cast<int32_t>(sizeof(Element))) {}
  Element GetItem(int32_t Position) const { return Load<Element>(Position); }
  void SetItem(int32_t Position, Element Value) { Store(Position, Value); }
  Array GetArray() const;
  void SetArray(const Array& Value);
  std::string GetItemAsString(int32_t Position) const override;
  void SetItemAsString(int32_t Position, const std::string& Text) override;
  Variant GetItemAsVariant(int32_t Position) const override;
  void SetItemAsVariant(int32_t Position, const Variant& Value) override;
  int CompareItem(const TCRVectorValue& Other, int32_t Position) const override;
};

extern template class TCRTypedVectorValue<THalfVectorKind>;
extern template class TCRTypedVectorValue<TSingleVectorKind>;
extern template class TCRTypedVectorValue<TDoubleVectorKind>;
extern template class TCRTypedVectorValue<TShortIntVectorKind>;
extern template class TCRTypedVectorValue<TByteVectorKind>;

using TCRHalfVectorValue = TCRTypedVectorValue<THalfVectorKind>;
using TCRSingleVectorValue = TCRTypedVectorValue<TSingleVectorKind>;
using TCRDoubleVectorValue = TCRTypedVectorValue<TDoubleVectorKind>;
using TCRShortIntVectorValue = TCRTypedVectorValue<TShortIntVectorKind>;
using TCRByteVectorValue = TCRTypedVectorValue<TByteVectorKind>;

// Count counts bits; bit i is bit i mod 8 (from the least significant) of
// byte i div 8.
class TCRBitVectorValue : public TCRVectorValue {
 public:
  TAVRIN_CLASS(TCRBitVectorValue, TCRVectorValue)
  explicit TCRBitVectorValue(TCRVector* Owner) : TCRVectorValue(Owner, 1) {}
  // "Dimension mismatch. The value must be a multiple of 8." otherwise.
  void SetCount(int32_t Value) override;
  void SetBytes(const void* Source, int32_t Length) override;
  int32_t ByteCount() const override { return byteCount_; }
  uint8_t GetItem(int32_t Position) const;
  // Sets the bit when the low 8 bits of Value equal 1, else clears it.
  void SetItem(int32_t Position, int32_t Value);
  // One byte per bit, 0 or 1.
  TByteVectorArray GetArray() const;
  std::string GetItemAsString(int32_t Position) const override;
  void SetItemAsString(int32_t Position, const std::string& Text) override;
  Variant GetItemAsVariant(int32_t Position) const override;
  void SetItemAsVariant(int32_t Position, const Variant& Value) override;
  void Exchange(int32_t Position1, int32_t Position2) override;
  // Byte Position of the packed bits, unsigned.
  int CompareItem(const TCRVectorValue& Other, int32_t Position) const override;
  int Compare(const TCRVectorValue& Other) const override;

 private:
  int32_t byteCount_ = 0;
};

// Class reference of vectors: Create makes a vector of that class.
class TCRVectorClass {
 public:
  using Factory = TSharedRef<TCRVector> (*)(TDataType DataType, int32_t Dimensions);
  TCRVectorClass(const TClassInfo& Info, Factory Make) noexcept : info_(&Info), make_(Make) {}
  TCRVectorClass(const TCRVectorClass&) = delete;
  TCRVectorClass& operator=(const TCRVectorClass&) = delete;
  TSharedRef<TCRVector> Create(TDataType DataType, int32_t Dimensions) const { return make_(DataType, Dimensions); }
  const TClassInfo& ClassInfo() const noexcept { return *info_; }

 private:
  const TClassInfo* info_;
  Factory make_;
};

class TCRVector : public TCRSharedObject {
 protected:
  // Only TCRVector::Create can make one; a subclass passes it on.
  class TCreateKey {
    friend class TCRVector;
    TCreateKey() = default;
  };

 public:
  TAVRIN_CLASS(TCRVector, TCRSharedObject)
  explicit TCRVector(TCreateKey) {}

  // A new vector of class T. "Unsupported vector type" for codes 42, 49
  // and unknown codes; the dimensions message for a bad count.
  template <class T = TCRVector>
  static TSharedRef<T> Create(TDataType DataType, int32_t Dimensions) {
    TSharedRef<T> v = TSharedRef<T>::Adopt(new T(TCreateKey()));
    v->Init(DataType, Dimensions);
    return v;
  }
  static const TCRVectorClass& Class();
  // The class reference of this object's class; a subclass overrides it.
  virtual const TCRVectorClass& ClassType() const { return Class(); }

  // ---- overrides of the shared value object ----
  bool GetIsNull() const override;
  // Clears the vector whatever the argument.
  void SetIsNull(bool Value) override;
  std::string GetAsString() const override { return ToString(); }
  void SetAsString(const std::string& Value) override { FromString(Value); }
  void Assign(const TCRSharedObject* Source) override;

  virtual std::string ToString() const;
  virtual void FromString(const std::string& Text);

  // ---- limits and characters a subclass may change ----
  // Decimals of float elements in text; 0 writes the shortest text that
  // reads back to the same value.
  virtual int32_t FloatDigits(TDataType DataType) const;
  virtual int32_t MaxDimensions() const { return 65535; }
  virtual int32_t LowIndexValue() const { return 1; }
  virtual char OpeningBracket() const { return '['; }
  virtual char ClosingBracket() const { return ']'; }
  virtual char Separator() const { return ','; }
  virtual char DecimalSeparatorChar() const { return '.'; }
  virtual bool IsSparseType(TDataType DataType) const;
  virtual std::string TypeName(TDataType DataType) const;
  virtual const TCRVectorValueClass* ValueClass(TDataType DataType) const;

  // Dense: the element at the 0-based position. Sparse: the element of
  // index LowIndex + position (added when missing).
  virtual void SetItemAsString(int32_t Position, const std::string& Text);
  // 0-based positions: ItemStart is the character after the first opening
  // bracket, ItemEnd the one before the first closing bracket after it.
  // False when a bracket is missing.
  virtual bool ParseBounds(const std::string& Text, int32_t& ItemStart, int32_t& ItemEnd, int32_t& ItemCount) const;
  virtual void SetBytes(const void* Source, int32_t Length);
  virtual void GetBytes(const void*& Buffer, int32_t& Length) const;
  // Other must be of this vector's class ("Invalid compare type").
  virtual int Compare(const TCRVector& Other) const;

  void SetDimensions(int32_t Value);
  int32_t GetDimensions() const noexcept { return dimensions_; }
  void Clear();
  TBytes GetBytes() const;

  TDataType DataType() const noexcept { return dataType_; }
  bool IsSparse() const noexcept { return isSparse_; }
  int32_t LowIndex() const noexcept { return lowIndex_; }
  int32_t GetFloatDigits() const noexcept { return floatDigits_; }
  const TFormatSettings& FormatSettings() const noexcept { return formatSettings_; }
  TCRVectorValue& Values() const noexcept { return *values_; }
  const TCRVectorIndexArray& Indexes() const noexcept { return indexes_; }

  // ---- elements by index (LowIndex first) ----
  uint16_t GetAsHalf(int32_t Index);
  void SetAsHalf(int32_t Index, uint16_t Value);
  float GetAsSingle(int32_t Index);
  void SetAsSingle(int32_t Index, float Value);
  double GetAsDouble(int32_t Index);
  void SetAsDouble(int32_t Index, double Value);
  int8_t GetAsShortInt(int32_t Index);
  void SetAsShortInt(int32_t Index, int8_t Value);
  uint8_t GetAsByte(int32_t Index);
  void SetAsByte(int32_t Index, uint8_t Value);
  uint8_t GetAsBit(int32_t Index);
  void SetAsBit(int32_t Index, int32_t Value);
  Variant GetAsVariant(int32_t Index);
  void SetAsVariant(int32_t Index, const Variant& Value);

  // ---- whole arrays (entry 0 is index LowIndex) ----
  THalfVectorArray GetAsHalfArray();
  void SetAsHalfArray(const THalfVectorArray& Value);
  TSingleVectorArray GetAsSingleArray();
  void SetAsSingleArray(const TSingleVectorArray& Value);
  TDoubleVectorArray GetAsDoubleArray();
  void SetAsDoubleArray(const TDoubleVectorArray& Value);
  TShortIntVectorArray GetAsShortIntArray();
  void SetAsShortIntArray(const TShortIntVectorArray& Value);
  TByteVectorArray GetAsByteArray();
  void SetAsByteArray(const TByteVectorArray& Value);
  TByteVectorArray GetAsBitArray();
  void SetAsBitArray(const TByteVectorArray& Value);
  TSparseVectorArray GetAsSparseArray() const;
  void SetAsSparseArray(const TSparseVectorArray& Value);

 protected:
  ~TCRVector() override;
  // The set-up of Create (virtual calls reach the subclass here).
  void Init(TDataType DataType, int32_t Dimensions);

 private:
  void CheckType(std::initializer_list<TDataType> Codes) const;
  void CheckDense() const;
  [[noreturn]] void RaiseIndex() const;
  void CheckIndex(int32_t Index) const;
  // Dense: the storage position of Index, grown to hold it.
  int32_t DensePosition(int32_t Index);
  // Sparse: the position of Index, or -1.
  int32_t FindIndex(uint32_t Index) const;
  // Sparse: the position of Index, appended (0) when missing.
  int32_t SparseWritePosition(uint32_t Index);
  void SortIndexes();
  // Entries an array of a sparse vector has.
  int32_t SparseEntryCount() const;

  TDataType dataType_ = 0;
  bool isSparse_ = false;
  int32_t dimensions_ = 0;
  int32_t floatDigits_ = 0;
  int32_t lowIndex_ = 1;
  char openBracket_ = '[';
  char closeBracket_ = ']';
  char separator_ = ',';
  bool update_ = false;
  bool sorted_ = true;
  TFormatSettings formatSettings_;
  std::unique_ptr<TCRVectorValue> values_;
  TCRVectorIndexArray indexes_;
};

// The vector class of record-set fields.
class TInternalVector : public TCRVector {
 public:
  TAVRIN_CLASS(TInternalVector, TCRVector)
  using TCRVector::TCRVector;
  static const TCRVectorClass& Class();
  const TCRVectorClass& ClassType() const override { return Class(); }

 protected:
  ~TInternalVector() override = default;
};

}  // namespace tavrin
