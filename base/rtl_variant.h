// The run-time's tagged value, Variant, and its custom kinds.
// Kinds: empty, null, signed and unsigned integers of 8 to 64 bits, single,
// double, currency (int64 = value x 10000), date (TDateTime), boolean, 8-bit
// (UTF-8) and UTF-16 strings, one-dimensional arrays (of bytes, of variants or
// of another simple kind), the by-reference unknown (0x400D, a non-owning
// object reference), the decimal kind (a TBcd) and custom kinds registered at
// load (TCustomVariantType) with dynamic codes from 0x010F on.
// Invariants: a Variant owns everything it holds except the by-reference
// object; a copy never shares mutable state with its source (custom kinds copy
// through their Copy hook); clearing a custom kind runs its Clear hook and the
// payload is freed in any case. Failed casts raise EVariantError "Invalid
// variant type cast", a value outside the target's range EVariantError
// "Variant overflow", text that does not parse the parser's EConvertError.
// Number and date text use the process default settings.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/rtl_bcd.h"
#include "base/rtl_classes.h"
#include "base/rtl_datetime.h"
#include "base/rtl_exception.h"
#include "base/rtl_types.h"

namespace tavrin {

using TVarType = uint16_t;

inline constexpr TVarType varEmpty = 0x0000;
inline constexpr TVarType varNull = 0x0001;
inline constexpr TVarType varSmallint = 0x0002;  // int16
inline constexpr TVarType varInteger = 0x0003;   // int32
inline constexpr TVarType varSingle = 0x0004;
inline constexpr TVarType varDouble = 0x0005;
inline constexpr TVarType varCurrency = 0x0006;  // int64 x 10000
inline constexpr TVarType varDate = 0x0007;
inline constexpr TVarType varOleStr = 0x0008;  // UTF-16 (wide) string
inline constexpr TVarType varBoolean = 0x000B;
inline constexpr TVarType varVariant = 0x000C;  // array element kind only
inline constexpr TVarType varUnknown = 0x000D;
inline constexpr TVarType varDecimal = 0x000E;  // packed decimal (TBcd)
inline constexpr TVarType varFMTBcd = varDecimal;
inline constexpr TVarType varShortInt = 0x0010;  // int8
inline constexpr TVarType varByte = 0x0011;      // uint8
inline constexpr TVarType varWord = 0x0012;      // uint16
inline constexpr TVarType varLongWord = 0x0013;  // uint32
inline constexpr TVarType varInt64 = 0x0014;
inline constexpr TVarType varUInt64 = 0x0015;
inline constexpr TVarType varString = 0x0100;   // 8-bit string
inline constexpr TVarType varUString = 0x0102;  // UTF-16 string
inline constexpr TVarType varFirstCustom = 0x010F;
inline constexpr TVarType varLastCustom = 0x0FFF;
inline constexpr TVarType varTypeMask = 0x0FFF;
inline constexpr TVarType varArray = 0x2000;
inline constexpr TVarType varByRef = 0x4000;

enum TVarCompareResult { crLessThan, crEqual, crGreaterThan, crNotEqual };

class TCustomVariantType;
struct TVarArrayData;
// Frees array storage where its type is complete (rtl_variant.cpp).
struct TVarArrayDeleter {
  void operator()(TVarArrayData* p) const noexcept;
};
using TVarArrayPtr = std::unique_ptr<TVarArrayData, TVarArrayDeleter>;

class Variant {
 public:
  Variant() noexcept {}
  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  Variant(bool v) : vt_(varBoolean) { u_.b = v; }
  Variant(int8_t v) : vt_(varShortInt) { u_.i = v; }
  Variant(uint8_t v) : vt_(varByte) { u_.i = v; }
  Variant(int16_t v) : vt_(varSmallint) { u_.i = v; }
  Variant(uint16_t v) : vt_(varWord) { u_.i = v; }
  Variant(int32_t v) : vt_(varInteger) { u_.i = v; }
  Variant(uint32_t v) : vt_(varLongWord) { u_.i = v; }
  Variant(long v) : vt_(varInt64) { u_.i = v; }
  Variant(long long v) : vt_(varInt64) { u_.i = v; }
  Variant(unsigned long v) : vt_(varUInt64) { u_.u = v; }
  Variant(unsigned long long v) : vt_(varUInt64) { u_.u = v; }
  Variant(float v) : vt_(varSingle) { u_.s = v; }
  Variant(double v) : vt_(varDouble) { u_.d = v; }
  Variant(const char* v);
  Variant(std::string v);
  Variant(WideString v);  // varOleStr
  Variant(const TBcd& v);

  static Variant Null();
  static Variant FromDate(TDateTime v);
  static Variant FromCurrency(int64_t scaled);
  static Variant FromUString(WideString v);  // varUString
  // Array of bytes with indices 0 .. size - 1.
  static Variant FromBytes(TBytes bytes);
  // By-reference unknown (0x400D); the object is not owned.
  static Variant FromUnknownRef(TObject* obj);

  TVarType VarType() const noexcept { return vt_; }
  bool IsEmpty() const noexcept { return vt_ == varEmpty; }
  bool IsNull() const noexcept { return vt_ == varNull; }
  bool IsArray() const noexcept { return (vt_ & varArray) != 0; }
  bool IsCustom() const noexcept { return vt_ >= varFirstCustom && vt_ <= varLastCustom; }
  // Back to empty (a custom kind's Clear hook runs first).
  void Clear() noexcept;
  // Clear, a text payload wiped first: for a variant that carried a secret.
  void WipeAndClear() noexcept;

  // Conversions (raise on a kind that does not convert).
  bool AsBoolean() const;
  int32_t AsInteger() const;  // floats rounded half to even
  int64_t AsInt64() const;
  uint64_t AsUInt64() const;
  double AsDouble() const;
  long double AsExtended() const;
  int64_t AsCurrency() const;  // value x 10000
  TDateTime AsDateTime() const;
  std::string AsString() const;
  WideString AsWideString() const;
  TBcd AsBcd() const;

  // Raw access for the by-reference unknown (nullptr for other kinds).
  TObject* VUnknownRef() const noexcept;

  // Arrays (one dimension).
  int32_t ArrayLowBound() const;
  int32_t ArrayHighBound() const;
  int32_t ArrayCount() const;
  TVarType ArrayElementType() const;
  Variant GetElement(int32_t index) const;
  void PutElement(int32_t index, const Variant& value);
  // The element bytes of an array of bytes (raises for other kinds).
  const TBytes& Bytes() const;
  TBytes& MutableBytes();

  // For custom kinds: the payload object and its replacement.
  TObject* VPayload() const noexcept;
  // Clears this variant, then makes it of custom kind vt holding payload.
  void SetCustom(TVarType vt, std::unique_ptr<TObject> payload);
  // Hands the payload to the caller and leaves the variant empty.
  std::unique_ptr<TObject> TakePayload() noexcept;

 private:
  friend struct TVariantAccess;
  void CopyFrom(const Variant& other);
  void MoveFrom(Variant& other) noexcept;

  TVarType vt_ = varEmpty;
  union {
    int64_t i;
    uint64_t u;
    double d;
    float s;
    bool b;
    TObject* ref;
  } u_{0};
  std::variant<std::monostate, std::string, WideString, TVarArrayPtr, TBcd,
               std::unique_ptr<TObject>>
      h_;
};

// A kind registered with the variant machinery. Constructing one takes the
// next free code; destroying it frees the code. Registration happens at load
// (static objects of the units that define kinds).
class TCustomVariantType {
 public:
  TCustomVariantType();
  virtual ~TCustomVariantType();
  TCustomVariantType(const TCustomVariantType&) = delete;
  TCustomVariantType& operator=(const TCustomVariantType&) = delete;

  TVarType VarType() const noexcept { return vartype_; }

  // Sets v to empty and frees its payload (the default does exactly that,
  // through v.TakePayload(); an override must not call v.Clear()).
  virtual void Clear(Variant& v) const;
  // Gives dest (already empty) a value equal to source but independent of it.
  virtual void Copy(Variant& dest, const Variant& source, bool indirect) const = 0;
  // Compares two variants of this kind (the other operand has been cast to
  // this kind). The default raises "Invalid variant operation".
  virtual TVarCompareResult Compare(const Variant& left, const Variant& right) const;
  // The payload object (the default: the variant's payload).
  virtual TObject* GetInstance(const Variant& v) const;
  // Casts source (of this kind) to the built-in kind vt. The default raises
  // "Invalid variant type cast".
  virtual void CastTo(Variant& dest, const Variant& source, TVarType vt) const;
  // Casts source (another kind) to this kind. The default raises "Invalid
  // variant type cast".
  virtual void Cast(Variant& dest, const Variant& source) const;

 private:
  TVarType vartype_ = 0;
};

// The registered kind of a code, or nullptr.
TCustomVariantType* FindCustomVariantType(TVarType vt);

// Kind tests.
inline TVarType VarType(const Variant& v) { return v.VarType(); }
inline bool VarIsNull(const Variant& v) { return v.IsNull(); }
inline bool VarIsEmpty(const Variant& v) { return v.IsEmpty(); }
bool VarIsStr(const Variant& v);      // varString, varOleStr, varUString
bool VarIsOrdinal(const Variant& v);  // the integer kinds and boolean
bool VarIsFloat(const Variant& v);    // single, double, currency, decimal
bool VarIsNumeric(const Variant& v);  // integers, floats, currency, decimal
bool VarIsArrayOfBytes(const Variant& v);

// A copy of v converted to kind vt (built-in or custom).
Variant VarAsType(const Variant& v, TVarType vt);
// "" for null and empty, else AsString.
std::string VarToStr(const Variant& v);
WideString VarToWideStr(const Variant& v);

// Comparison: numbers by value, strings ordinally, a string against a number
// or a date converted to it, custom kinds through their Compare hook. Null
// equals only null (crNotEqual against anything else); empty is less than
// every other non-null value.
TVarCompareResult VarCompareValue(const Variant& a, const Variant& b);
bool VarSameValue(const Variant& a, const Variant& b);

// Arithmetic: null in, null out; empty counts as 0; integers stay integers
// while they fit (+, -, *), "/" gives a double, currency with currency or
// integers stays an exact currency (+, -, *), a decimal takes part as a
// double, a date plus or minus a number is a date (a date minus a date is a
// double), two strings concatenate with "+", a string with a number is
// read as a number.
Variant VarAdd(const Variant& a, const Variant& b);
Variant VarSub(const Variant& a, const Variant& b);
Variant VarMul(const Variant& a, const Variant& b);
Variant VarDiv(const Variant& a, const Variant& b);

inline Variant operator+(const Variant& a, const Variant& b) { return VarAdd(a, b); }
inline Variant operator-(const Variant& a, const Variant& b) { return VarSub(a, b); }
inline Variant operator*(const Variant& a, const Variant& b) { return VarMul(a, b); }
inline Variant operator/(const Variant& a, const Variant& b) { return VarDiv(a, b); }
inline bool operator==(const Variant& a, const Variant& b) { return VarCompareValue(a, b) == crEqual; }
inline bool operator<(const Variant& a, const Variant& b) { return VarCompareValue(a, b) == crLessThan; }
inline bool operator>(const Variant& a, const Variant& b) { return VarCompareValue(a, b) == crGreaterThan; }
inline bool operator<=(const Variant& a, const Variant& b) {
  TVarCompareResult r = VarCompareValue(a, b);
  return r == crLessThan || r == crEqual;
}
inline bool operator>=(const Variant& a, const Variant& b) {
  TVarCompareResult r = VarCompareValue(a, b);
  return r == crGreaterThan || r == crEqual;
}

// Arrays: one dimension low..high of element kind vt (varByte, varVariant or
// another simple kind); elements start empty (zero for bytes). Elements put
// into an array of a simple kind are cast to it.
Variant VarArrayCreate(int32_t low, int32_t high, TVarType vt);
// Array of variants indexed from 0.
Variant VarArrayOf(const std::vector<Variant>& items);
int VarArrayDimCount(const Variant& v);  // 0 for a non-array
int32_t VarArrayLowBound(const Variant& v, int dim);
int32_t VarArrayHighBound(const Variant& v, int dim);

}  // namespace tavrin
