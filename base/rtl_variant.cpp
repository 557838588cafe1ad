// Variant storage, conversions, comparison and arithmetic, and the registry
// of custom kinds. The registry is a fixed table of atomic slots indexed by
// code - varFirstCustom: registration (at load) takes a mutex, lookups (every
// copy, clear and comparison of a custom variant) are lock-free reads.
#include "base/rtl_variant.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "base/encoding.h"
#include "base/rtl_sysutils.h"
#include "base/secure_wipe.h"

namespace tavrin {

// Holds one value as a kind tag, an inline scalar and a heap alternative, and turns it into other
// kinds on demand. A scalar lives in u_, while text, arrays, decimals and custom payloads live in
// h_, and vt_ says how to read both. VarAsType and the operators go through the As... conversions;
// a custom kind is looked up by its code and its hooks do the work, with results checked by
// CustomCast. Arithmetic and mixed comparison first reduce both operands to Num, which picks the
// most exact common form. Array storage is deep-copied, so no two variants share elements.
struct TVarArrayData {
  TVarType elemType = varVariant;
  int32_t low = 0;
  TBytes bytes;                // elemType == varByte
  std::vector<Variant> items;  // every other element kind
  // The count comes from whichever vector the element kind uses; the other one stays empty. Code
  // that touches storage must therefore test elemType first.
  int32_t Count() const {
    return static_cast<int32_t>(elemType == varByte ? bytes.size() : items.size());
  }
};

// Defined here because deleting needs the complete TVarArrayData, which this unit defines.
void TVarArrayDeleter::operator()(TVarArrayData* p) const noexcept { delete p; }

namespace {

constexpr size_t kCustomSlots = varLastCustom - varFirstCustom + 1;
// Static storage starts every slot at null and the mutex needs no run-time construction, so custom
// kinds registered by static initialisers of other units find the table ready.
std::atomic<TCustomVariantType*> g_custom[kCustomSlots];
std::mutex g_customLock;

// Positions of the alternatives inside h_, used with std::get and index(). They must stay in step
// with the order in which h_ declares its alternatives.
enum HeapIndex { hNone = 0, hStr = 1, hWide = 2, hArr = 3, hBcd = 4, hPayload = 5 };

// Marked noreturn so that a conversion may end in one of these calls without a return statement
// after it.
[[noreturn]] void RaiseCast() { throw EVariantError("Invalid variant type cast"); }
[[noreturn]] void RaiseOp() { throw EVariantError("Invalid variant operation"); }
[[noreturn]] void RaiseOverflow() { throw EVariantError("Variant overflow"); }
[[noreturn]] void RaiseBounds() { throw EVariantError("Variant array bounds error"); }

bool IsIntKind(TVarType vt) {
  switch (vt) {
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64: case varUInt64:
      return true;
    default:
      return false;
  }
}

bool IsStrKind(TVarType vt) { return vt == varString || vt == varOleStr || vt == varUString; }

// Round half to even into an integer range; false when outside it or NaN.
bool RoundToInt128(long double v, __int128& out) {
  // Written as a negated "less than" so that NaN fails too. The limit lies just above the largest
  // uint64_t (about 1.845e19), so the whole signed and unsigned 64-bit ranges get through and each
  // caller applies its own exact bounds afterwards.
  if (!(std::fabs(v) < 1.9e19L)) return false;
  long double r = std::nearbyint(v);  // default rounding mode: ties to even
  out = static_cast<__int128>(r);
  return true;
}

// Scaled currency from a decimal text ("-12.34567" -> -123457), ties to even.
bool DecimalTextToCurrency(const std::string& text, int64_t& out) {
  TBcd b;
  // Parsing and printing use the same fixed settings, and the digits are then split at '.', so the
  // result does not depend on the format settings in force elsewhere.
  static const TFormatSettings dot = PythonModuleFormatSettings();
  if (!TryStrToBcd(text, b, dot)) return false;
  const std::string s = BcdToStr(b, dot);
  const bool neg = !s.empty() && s[0] == '-';
  const size_t start = neg ? 1 : 0;
  const size_t point = s.find('.');
  const std::string ip = s.substr(start, point == std::string::npos ? std::string::npos : point - start);
  std::string fp = point == std::string::npos ? "" : s.substr(point + 1);
  // The largest currency has 15 integer digits, so 16 digits already lead to the range check
  // below; refusing longer texts here keeps the 128-bit accumulation from overflowing.
  if (ip.size() > 16) return false;
  __int128 v = 0;
  for (char c : ip) v = v * 10 + (c - '0');
  // Appends exactly four decimals, padding with zeros: "12.3" has ip 12 and fp 3 and gives 123000.
  for (size_t k = 0; k < 4; ++k) v = v * 10 + (k < fp.size() ? fp[k] - '0' : 0);
  if (fp.size() > 4) {
    const int next = fp[4] - '0';
    const bool rest = fp.find_first_not_of('0', 5) != std::string::npos;
    // The fifth decimal decides, and on an exact half the last kept digit becomes even: 0.00005
    // stays 0, 0.00015 goes from 1 to 2, and 0.000051 goes up to 1 because a digit follows the 5.
    // The sign is applied afterwards, so negative values round by magnitude.
    if (next > 5 || (next == 5 && (rest || (v & 1)))) ++v;
  }
  if (neg) v = -v;
  if (v > INT64_MAX || v < INT64_MIN) return false;
  out = static_cast<int64_t>(v);
  return true;
}

// A number taken from a variant for comparison and arithmetic.
enum class NK { Int, Curr, Float, Date, Dec };
// Only the field that belongs to k is meaningful. The defaults make a fresh Num the integer 0,
// which is what ToNum returns for an empty variant.
struct Num {
  NK k = NK::Int;
  __int128 i = 0;     // Int: the value; Curr: value x 10000
  long double f = 0;  // Float, Date
  TBcd bcd{};         // Dec
};

// Tries the exact forms first: signed, then unsigned for texts from 9223372036854775808 up to the
// uint64_t limit, and only then floating point. Text that is no number at all leaves through the
// exception of StrToFloat.
Num NumFromString(const std::string& s) {
  Num n;
  int64_t iv;
  if (TryStrToInt64(s, iv)) {
    n.i = iv;
    return n;
  }
  uint64_t uv;
  if (TryStrToUInt64(s, uv)) {
    n.i = uv;
    return n;
  }
  n.k = NK::Float;
  n.f = StrToFloat(s);  // raises the float conversion error
  return n;
}

__int128 IntValue(const Variant& v);

// Null, arrays, references and custom kinds have no numeric form and raise the operation error;
// callers settle Null and custom kinds before they get here. Boolean true counts as -1, the same
// value AsInt64 gives.
Num ToNum(const Variant& v) {
  Num n;
  switch (v.VarType()) {
    case varEmpty: return n;
    case varBoolean: n.i = v.AsBoolean() ? -1 : 0; return n;
    case varSingle: case varDouble: n.k = NK::Float; n.f = v.AsExtended(); return n;
    case varCurrency: n.k = NK::Curr; n.i = v.AsCurrency(); return n;
    case varDate: n.k = NK::Date; n.f = v.AsDateTime(); return n;
    case varDecimal: n.k = NK::Dec; n.bcd = v.AsBcd(); return n;
    case varString: case varOleStr: case varUString: return NumFromString(v.AsString());
    default:
      if (IsIntKind(v.VarType())) {
        n.i = IntValue(v);
        return n;
      }
      RaiseOp();
  }
}

// Expects a value that came from a 64-bit integer kind, signed or unsigned. Only the part above
// INT64_MAX needs the unsigned conversion.
TBcd Int128ToBcd(__int128 v) {
  if (v >= 0 && v > INT64_MAX) return UInt64ToBcd(static_cast<uint64_t>(v));
  return Int64ToBcd(static_cast<int64_t>(v));
}

long double AsLong(const Num& n) {
  switch (n.k) {
    case NK::Int: return static_cast<long double>(n.i);
    case NK::Curr: return static_cast<long double>(n.i) / 10000.0L;
    case NK::Dec: return BcdToExtended(n.bcd);
    default: return n.f;
  }
}

template <class T>
TVarCompareResult Cmp(const T& a, const T& b) {
  if (a < b) return crLessThan;
  if (b < a) return crGreaterThan;
  if (a == b) return crEqual;
  return crNotEqual;  // NaN
}

// Picks the narrowest form that loses nothing: integers directly, integer with currency as scaled
// integers, anything with a decimal as BCD. Floating point is used only when one side is already a
// float or a date.
TVarCompareResult CompareNums(const Num& a, const Num& b) {
  if (a.k == NK::Int && b.k == NK::Int) return Cmp(a.i, b.i);
  const bool exactA = a.k == NK::Int || a.k == NK::Curr, exactB = b.k == NK::Int || b.k == NK::Curr;
  if (exactA && exactB) {
    // Brings an integer to the currency scale: 2 against 1.5 compares 20000 with 15000. The
    // product of a 64-bit integer and 10000 fits easily in 128 bits.
    const __int128 x = a.k == NK::Curr ? a.i : a.i * 10000, y = b.k == NK::Curr ? b.i : b.i * 10000;
    return Cmp(x, y);
  }
  if ((a.k == NK::Dec || exactA) && (b.k == NK::Dec || exactB)) {
    auto toBcd = [](const Num& n) {
      if (n.k == NK::Dec) return n.bcd;
      if (n.k == NK::Curr) return CurrencyToBcd(static_cast<int64_t>(n.i));
      return Int128ToBcd(n.i);
    };
    const int c = BcdCompare(toBcd(a), toBcd(b));
    return c < 0 ? crLessThan : (c > 0 ? crGreaterThan : crEqual);
  }
  // A binary float against a decimal or currency compares at the float's
  // precision, so that 0.1 equals the decimal 0.1.
  const bool floatA = a.k == NK::Float || a.k == NK::Date, floatB = b.k == NK::Float || b.k == NK::Date;
  if ((floatA && (b.k == NK::Dec || b.k == NK::Curr)) || (floatB && (a.k == NK::Dec || a.k == NK::Curr)))
    return Cmp(static_cast<double>(AsLong(a)), static_cast<double>(AsLong(b)));
  return Cmp(AsLong(a), AsLong(b));
}

// Gives the smallest of int32, int64 and uint64 that holds the result, so 2147483647 + 1 becomes
// the int64 value 2147483648 instead of wrapping. Anything beyond those ranges becomes a double
// and may lose low digits.
Variant IntResult(__int128 r) {
  if (r >= INT32_MIN && r <= INT32_MAX) return Variant(static_cast<int32_t>(r));
  if (r >= INT64_MIN && r <= INT64_MAX) return Variant(static_cast<int64_t>(r));
  if (r >= 0 && r <= static_cast<__int128>(UINT64_MAX)) return Variant(static_cast<uint64_t>(r));
  return Variant(static_cast<double>(r));
}

enum class Op { Add, Sub, Mul, Div };

Variant Arith(const Variant& a, const Variant& b, Op op) {
  // Null wins over everything, even over operand kinds that would raise below.
  if (a.IsNull() || b.IsNull()) return Variant::Null();
  if (a.IsCustom() || b.IsCustom() || a.IsArray() || b.IsArray() ||
      a.VarType() == (varByRef | varUnknown) || b.VarType() == (varByRef | varUnknown))
    RaiseOp();
  const bool sa = IsStrKind(a.VarType()) || a.IsEmpty(), sb = IsStrKind(b.VarType()) || b.IsEmpty();
  // Addition concatenates only when both sides are text, with an empty side counting as empty
  // text. So "2" + "3" is "23", while "2" + the integer 3 goes on to ToNum and gives 5, and "5" -
  // "3" gives 2. Two empty operands skip this and add up to the integer 0.
  if (op == Op::Add && sa && sb && !(a.IsEmpty() && b.IsEmpty())) {
    if (a.VarType() == varString || b.VarType() == varString ||
        (a.IsEmpty() || b.IsEmpty())) {
      // The result stays an 8-bit string only if neither side is wide; a single wide operand makes
      // the whole result a wide string of kind varOleStr.
      if (a.VarType() != varOleStr && a.VarType() != varUString && b.VarType() != varOleStr &&
          b.VarType() != varUString)
        return Variant(VarToStr(a) + VarToStr(b));
    }
    return Variant(VarToWideStr(a) + VarToWideStr(b));
  }
  const Num x = ToNum(a), y = ToNum(b);
  const bool dateA = x.k == NK::Date, dateB = y.k == NK::Date;
  if (op == Op::Div) {
    // The quotient is formed in long double and returned as a double whatever the operand kinds,
    // so 6 / 3 gives the double 2 and not an integer.
    const long double q = AsLong(x) / AsLong(y);
    return Variant(static_cast<double>(q));
  }
  if (x.k == NK::Int && y.k == NK::Int) {
    const __int128 r = op == Op::Add ? x.i + y.i : op == Op::Sub ? x.i - y.i : x.i * y.i;
    return IntResult(r);
  }
  const bool exactX = x.k == NK::Int || x.k == NK::Curr, exactY = y.k == NK::Int || y.k == NK::Curr;
  if (exactX && exactY) {  // at least one currency
    __int128 r;
    if (op == Op::Mul) {
      const __int128 p = x.i * y.i;
      // Two scaled factors carry the scale twice, so one factor of 10000 must be removed: 1.5 *
      // 2.5 is 15000 * 25000 = 375000000, and dividing by 10000 gives 37500, that is 3.75. With a
      // plain integer on one side the product already has the right scale.
      if (x.k == NK::Curr && y.k == NK::Curr) {
        __int128 q = p / 10000, rem = p % 10000;  // ties to even
        const __int128 absRem = rem < 0 ? -rem : rem;
        // Division truncates toward zero, so the step moves away from zero in the direction of the
        // product's sign. On a tie only an odd quotient moves: 0.0003 * 0.5 is 15000, giving
        // quotient 1 and remainder 5000, which becomes 2.
        if (absRem > 5000 || (absRem == 5000 && (q & 1))) q += p < 0 ? -1 : 1;
        r = q;
      } else {
        r = p;
      }
    } else {
      const __int128 u = x.k == NK::Curr ? x.i : x.i * 10000, w = y.k == NK::Curr ? y.i : y.i * 10000;
      r = op == Op::Add ? u + w : u - w;
    }
    // A result outside the currency range is returned as a double, with the scale taken off,
    // instead of raising.
    if (r >= INT64_MIN && r <= INT64_MAX) return Variant::FromCurrency(static_cast<int64_t>(r));
    return Variant(static_cast<double>(static_cast<long double>(r) / 10000.0L));
  }
  const long double u = AsLong(x), w = AsLong(y);
  const long double r = op == Op::Add ? u + w : op == Op::Sub ? u - w : u * w;
  // A date plus or minus a number stays a date. The difference of two dates is a plain number of
  // days, and a product is never a date.
  if (op != Op::Mul && (dateA || dateB) && !(op == Op::Sub && dateA && dateB))
    return Variant::FromDate(static_cast<double>(r));
  return Variant(static_cast<double>(r));
}

__int128 IntValue(const Variant& v) {
  return v.VarType() == varUInt64 ? static_cast<__int128>(v.AsUInt64())
                                  : static_cast<__int128>(v.AsInt64());
}

// The fill value for new array elements. Text kinds have their own cases because converting the
// integer 0 would yield "0" instead of an empty string.
Variant ZeroOf(TVarType vt) {
  switch (vt) {
    case varVariant: return Variant();
    case varString: return Variant(std::string());
    case varOleStr: return Variant(WideString());
    case varUString: return Variant::FromUString(WideString());
    case varBoolean: return Variant(false);
    default: return VarAsType(Variant(int32_t{0}), vt);
  }
}

// Arrays, references, Null and custom kinds are not accepted as elements of a typed array; such
// values can only be stored in an array of varVariant.
bool IsArrayElementKind(TVarType vt) {
  return vt == varVariant || IsIntKind(vt) || IsStrKind(vt) || vt == varSingle ||
         vt == varDouble || vt == varCurrency || vt == varDate || vt == varBoolean ||
         vt == varDecimal;
}

}  // namespace

// Lets the helpers reach the private storage.
struct TVariantAccess {
  static const TVarArrayData& Arr(const Variant& v) {
    if (!v.IsArray()) throw EVariantError("Variant is not an array");
    return *std::get<hArr>(v.h_);
  }
  static TVarArrayData& Arr(Variant& v) {
    if (!v.IsArray()) throw EVariantError("Variant is not an array");
    return *std::get<hArr>(v.h_);
  }
  // Clear comes first so that a custom value gets its hook before the storage is replaced. The tag
  // is built from a->elemType while a still owns the array; after the move it could not be read.
  static void SetArray(Variant& v, TVarArrayPtr a) {
    v.Clear();
    v.vt_ = static_cast<TVarType>(varArray | a->elemType);
    v.h_ = std::move(a);
  }
};

// ---------------------------------------------------------------------------
// Storage.

Variant::Variant(const char* v) : vt_(varString), h_(std::string(v ? v : "")) {}
Variant::Variant(std::string v) : vt_(varString), h_(std::move(v)) {}
Variant::Variant(WideString v) : vt_(varOleStr), h_(std::move(v)) {}
Variant::Variant(const TBcd& v) : vt_(varDecimal), h_(v) {}

Variant Variant::Null() {
  Variant v;
  v.vt_ = varNull;
  return v;
}

Variant Variant::FromDate(TDateTime d) {
  Variant v;
  v.vt_ = varDate;
  v.u_.d = d;
  return v;
}

Variant Variant::FromCurrency(int64_t scaled) {
  Variant v;
  v.vt_ = varCurrency;
  v.u_.i = scaled;
  return v;
}

Variant Variant::FromUString(WideString s) {
  Variant v(std::move(s));
  // Both wide kinds use the same storage, so changing the tag is enough.
  v.vt_ = varUString;
  return v;
}

Variant Variant::FromBytes(TBytes bytes) {
  TVarArrayPtr a(new TVarArrayData());
  a->elemType = varByte;
  a->bytes = std::move(bytes);
  Variant v;
  TVariantAccess::SetArray(v, std::move(a));
  return v;
}

// Stores only the pointer. Copies share it and Clear merely zeroes it, so the caller keeps
// ownership and must keep the object alive as long as it is reached through the variant.
Variant Variant::FromUnknownRef(TObject* obj) {
  Variant v;
  v.vt_ = varByRef | varUnknown;
  v.u_.ref = obj;
  return v;
}

Variant::Variant(const Variant& other) { CopyFrom(other); }

Variant::Variant(Variant&& other) noexcept { MoveFrom(other); }

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    // Copying first also matters when other lives inside this variant's own array: Clear destroys
    // that element, but tmp no longer needs it.
    Variant tmp(other);  // a failing copy leaves this untouched
    Clear();
    MoveFrom(tmp);
  }
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    // MoveFrom overwrites the members without calling a custom kind's Clear hook, so the old value
    // has to be cleared before.
    Clear();
    MoveFrom(other);
  }
  return *this;
}

Variant::~Variant() { Clear(); }

void Variant::MoveFrom(Variant& other) noexcept {
  vt_ = other.vt_;
  u_ = other.u_;
  h_ = std::move(other.h_);
  // A moved-from std::variant keeps its alternative, so it is reset explicitly, together with the
  // tag. The source ends as a proper empty variant.
  other.h_ = std::monostate{};
  other.vt_ = varEmpty;
  other.u_.i = 0;
}

// Expects an empty target, as in the copy constructor. A custom value is copied wholly by its
// kind's Copy hook, which has to set the tag and payload itself; a code that is no longer
// registered raises.
void Variant::CopyFrom(const Variant& other) {
  if (other.IsCustom()) {
    TCustomVariantType* t = FindCustomVariantType(other.vt_);
    if (t == nullptr) throw EVariantError("Invalid variant type");
    t->Copy(*this, other, false);
    return;
  }
  switch (other.h_.index()) {
    case hArr:
      // Clones the array with its elements, and nested arrays are cloned in turn through the copy
      // of each element.
      h_ = TVarArrayPtr(new TVarArrayData(*std::get<hArr>(other.h_)));
      break;
    case hStr: h_ = std::get<hStr>(other.h_); break;
    case hWide: h_ = std::get<hWide>(other.h_); break;
    case hBcd: h_ = std::get<hBcd>(other.h_); break;
    default: break;
  }
  vt_ = other.vt_;
  u_ = other.u_;
}

// Safe to repeat, since an empty variant passes through unchanged. For a custom kind the hook runs
// while tag and payload are still in place; if the kind is no longer registered, the payload is
// simply freed here.
void Variant::Clear() noexcept {
  if (IsCustom()) {
    if (TCustomVariantType* t = FindCustomVariantType(vt_)) {
      try {
        t->Clear(*this);
      } catch (...) {
        // The payload is freed below whatever the hook did.
      }
    }
  }
  h_ = std::monostate{};
  vt_ = varEmpty;
  u_.i = 0;
}

void Variant::WipeAndClear() noexcept {
  // The text is overwritten while the variant still owns it, because after Clear its buffer can no
  // longer be reached.
  if (auto* text = std::get_if<hStr>(&h_)) {
    WipeString(*text);
  } else if (auto* wide = std::get_if<hWide>(&h_)) {
    SecureZero(wide->data(), wide->size() * sizeof(char16_t));
  }
  Clear();
}

TObject* Variant::VUnknownRef() const noexcept {
  return vt_ == (varByRef | varUnknown) ? u_.ref : nullptr;
}

TObject* Variant::VPayload() const noexcept {
  return h_.index() == hPayload ? std::get<hPayload>(h_).get() : nullptr;
}

void Variant::SetCustom(TVarType vt, std::unique_ptr<TObject> payload) {
  // Checked before Clear, so a code outside the custom range leaves the old value untouched. Only
  // the range is tested here, not whether the kind is registered.
  if (vt < varFirstCustom || vt > varLastCustom) RaiseCast();
  Clear();
  vt_ = vt;
  h_ = std::move(payload);
}

// Empties the variant without calling the Clear hook. That is why the default hook can use it:
// going through Variant::Clear with the custom tag still set would call the hook again. Returns
// null when there is no payload, but the variant is emptied all the same.
std::unique_ptr<TObject> Variant::TakePayload() noexcept {
  std::unique_ptr<TObject> p;
  if (h_.index() == hPayload) p = std::move(std::get<hPayload>(h_));
  h_ = std::monostate{};
  vt_ = varEmpty;
  u_.i = 0;
  return p;
}

// ---------------------------------------------------------------------------
// Conversions.

namespace {

// The custom kind's CastTo into a built-in kind.
Variant CustomCast(const Variant& v, TVarType vt) {
  TCustomVariantType* t = FindCustomVariantType(v.VarType());
  if (t == nullptr) RaiseCast();
  Variant dest;
  t->CastTo(dest, v, vt);
  // The callers apply the same As... method to the result, so a hook that left another custom
  // value there would send them round again. Demanding exactly the requested kind ends the
  // recursion after one step.
  if (dest.VarType() != vt) RaiseCast();
  return dest;
}

}  // namespace

// Fractions round half to even: 2.5 gives 2 and 3.5 gives 4. Empty reads as 0, while Null and
// arrays end in the cast error of the default branch.
int64_t Variant::AsInt64() const {
  switch (vt_) {
    case varEmpty: return 0;
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64:
      return u_.i;
    case varUInt64:
      if (u_.u > static_cast<uint64_t>(INT64_MAX)) RaiseOverflow();
      return static_cast<int64_t>(u_.u);
    case varBoolean: return u_.b ? -1 : 0;
    case varSingle: case varDouble: case varDate: case varDecimal: case varCurrency: {
      __int128 r;
      long double f = vt_ == varCurrency ? static_cast<long double>(u_.i) / 10000.0L : AsExtended();
      if (!RoundToInt128(f, r) || r > INT64_MAX || r < INT64_MIN) RaiseOverflow();
      return static_cast<int64_t>(r);
    }
    case varString: case varOleStr: case varUString: {
      const std::string s = AsString();
      int64_t v;
      // Integer text is read directly so that all 64 bits survive; only other number texts such as
      // "2.5" take the way through long double.
      if (TryStrToInt64(s, v)) return v;
      long double f;
      __int128 r;
      if (!TryStrToFloat(s, f)) StrToInt64(s);  // raises the integer conversion error
      if (!RoundToInt128(f, r) || r > INT64_MAX || r < INT64_MIN) RaiseOverflow();
      return static_cast<int64_t>(r);
    }
    default:
      if (IsCustom()) return CustomCast(*this, varInt64).AsInt64();
      RaiseCast();
  }
}

uint64_t Variant::AsUInt64() const {
  switch (vt_) {
    case varUInt64: return u_.u;
    case varSingle: case varDouble: case varDate: case varDecimal: case varCurrency:
    case varString: case varOleStr: case varUString: {
      if (IsStrKind(vt_)) {
        uint64_t v;
        // Tried before the float route so that a text up to 18446744073709551615 is read exactly.
        if (TryStrToUInt64(AsString(), v)) return v;
      }
      if (vt_ == varCurrency) return static_cast<uint64_t>(AsInt64());
      __int128 r;
      long double f;
      if (IsStrKind(vt_)) {
        if (!TryStrToFloat(AsString(), f)) StrToUInt64(AsString());
      } else {
        f = AsExtended();
      }
      if (!RoundToInt128(f, r) || r < 0 || r > static_cast<__int128>(UINT64_MAX)) RaiseOverflow();
      return static_cast<uint64_t>(r);
    }
    default:
      if (IsCustom()) return CustomCast(*this, varUInt64).AsUInt64();
      // Signed integers, Boolean and Empty are read through AsInt64, and negative values raise;
      // this includes Boolean true, which reads as -1.
      const int64_t v = AsInt64();
      if (v < 0) RaiseOverflow();
      return static_cast<uint64_t>(v);
  }
}

int32_t Variant::AsInteger() const {
  // Custom kinds are asked for varInteger directly rather than through AsInt64, so the hook sees
  // the kind that is really wanted.
  if (IsCustom()) return CustomCast(*this, varInteger).AsInteger();
  if (vt_ == varUInt64) {
    if (u_.u > static_cast<uint64_t>(INT32_MAX)) RaiseOverflow();
    return static_cast<int32_t>(u_.u);
  }
  const int64_t v = AsInt64();
  if (v < INT32_MIN || v > INT32_MAX) RaiseOverflow();
  return static_cast<int32_t>(v);
}

long double Variant::AsExtended() const {
  switch (vt_) {
    case varEmpty: return 0;
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64:
      return static_cast<long double>(u_.i);
    case varUInt64: return static_cast<long double>(u_.u);
    case varBoolean: return u_.b ? -1 : 0;
    case varSingle: return u_.s;
    case varDouble: case varDate: return u_.d;
    case varCurrency: return static_cast<long double>(u_.i) / 10000.0L;
    case varDecimal: return BcdToExtended(std::get<hBcd>(h_));
    case varString: case varOleStr: case varUString: return StrToFloat(AsString());
    default:
      if (IsCustom()) return CustomCast(*this, varDouble).AsExtended();
      RaiseCast();
  }
}

// Decimals and texts convert straight to double. Going through AsExtended would round twice, first
// to long double and then to double.
double Variant::AsDouble() const {
  switch (vt_) {
    case varDouble: case varDate: return u_.d;
    case varDecimal: return BcdToDouble(std::get<hBcd>(h_));
    case varString: case varOleStr: case varUString: {
      double d;
      const std::string s = AsString();
      if (TryStrToFloat(s, d)) return d;
      StrToFloat(s);  // raises the float conversion error for a non-number
      RaiseOverflow();  // a number beyond the double range
    }
    default:
      if (IsCustom()) return CustomCast(*this, varDouble).AsDouble();
      return static_cast<double>(AsExtended());
  }
}

int64_t Variant::AsCurrency() const {
  switch (vt_) {
    case varCurrency: return u_.i;
    case varEmpty: return 0;
    case varBoolean: return u_.b ? -10000 : 0;
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64: case varUInt64: {
      // Multiplied in 128 bits so that the range test sees the true value: 922337203685477 still
      // fits as currency, 922337203685478 raises.
      const __int128 r = IntValue(*this) * 10000;
      if (r > INT64_MAX || r < INT64_MIN) RaiseOverflow();
      return static_cast<int64_t>(r);
    }
    case varDecimal: {
      int64_t c;
      if (!DecimalTextToCurrency(BcdToStr(std::get<hBcd>(h_), PythonModuleFormatSettings()), c))
        RaiseOverflow();
      return c;
    }
    case varString: case varOleStr: case varUString: {
      const std::string s = Trim(AsString());
      int64_t c;
      TBcd b;
      // The text goes through BCD so that decimals are rounded from their written digits and not
      // from a binary approximation. It is printed again with the fixed settings because
      // DecimalTextToCurrency reads those.
      if (TryStrToBcd(s, b)) {
        if (!DecimalTextToCurrency(BcdToStr(b, PythonModuleFormatSettings()), c)) RaiseOverflow();
        return c;
      }
      StrToFloat(s);  // raises the float conversion error for a non-number
      RaiseOverflow();
    }
    case varSingle: case varDouble: case varDate: {
      __int128 r;
      // Scales before rounding, so 1.23456 becomes 12345.6 and then 12346, that is 1.2346.
      if (!RoundToInt128(AsExtended() * 10000.0L, r) || r > INT64_MAX || r < INT64_MIN)
        RaiseOverflow();
      return static_cast<int64_t>(r);
    }
    default:
      if (IsCustom()) return CustomCast(*this, varCurrency).AsCurrency();
      RaiseCast();
  }
}

TDateTime Variant::AsDateTime() const {
  switch (vt_) {
    case varDate: case varDouble: return u_.d;
    case varString: case varOleStr: case varUString: {
      // A date-time text, else a number of days.
      const std::string s = AsString();
      TDateTime d;
      long double f;
      if (TryStrToDateTime(s, d)) return d;
      // A plain number is taken as a day count only when finite and below ten million in size;
      // anything else is reported as a bad date-time text.
      if (TryStrToFloat(s, f) && std::isfinite(f) && std::fabs(f) < 1e7L) return static_cast<double>(f);
      return StrToDateTime(s);  // raises the date-time conversion error
    }
    // Without this case a Boolean would reach AsDouble and turn into a day number of 0 or -1.
    case varBoolean: RaiseCast();
    default:
      if (IsCustom()) return CustomCast(*this, varDate).AsDateTime();
      return AsDouble();
  }
}

bool Variant::AsBoolean() const {
  switch (vt_) {
    case varBoolean: return u_.b;
    case varEmpty: return false;
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64: case varCurrency:
      return u_.i != 0;
    case varUInt64: return u_.u != 0;
    case varSingle: return u_.s != 0;
    case varDouble: case varDate: return u_.d != 0;
    case varDecimal: return !IsBcdZero(std::get<hBcd>(h_));
    case varString: case varOleStr: case varUString: return StrToBool(AsString());
    default:
      if (IsCustom()) return CustomCast(*this, varBoolean).AsBoolean();
      RaiseCast();
  }
}

// Null raises here; VarToStr and VarToWideStr are the forms that turn it into an empty string.
std::string Variant::AsString() const {
  switch (vt_) {
    case varEmpty: return std::string();
    case varString: return std::get<hStr>(h_);
    case varOleStr: case varUString: {
      // An unpaired surrogate becomes U+FFFD.
      const WideString& w = std::get<hWide>(h_);
      return EncodeUtf8(w.data(), w.size(), TUtfBadInput::Replacement);
    }
    case varBoolean: return BoolToStr(u_.b);
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64:
      return std::to_string(u_.i);
    case varUInt64: return std::to_string(u_.u);
    case varSingle: return SingleToStr(u_.s);
    case varDouble: return FloatToStr(u_.d);
    case varCurrency: return CurrToStr(u_.i);
    case varDate: return DateTimeToStr(u_.d);
    case varDecimal: return BcdToStr(std::get<hBcd>(h_));
    default:
      if (IsCustom()) return CustomCast(*this, varString).AsString();
      RaiseCast();
  }
}

WideString Variant::AsWideString() const {
  if (vt_ == varOleStr || vt_ == varUString) return std::get<hWide>(h_);
  if (IsCustom()) return CustomCast(*this, varOleStr).AsWideString();
  // Kinds without wide storage are first formatted as UTF-8 by AsString and then decoded, so both
  // text forms of a number or date agree.
  const std::string s = AsString();
  return DecodeUtf8(reinterpret_cast<const uint8_t*>(s.data()), s.size(), TUtfBadInput::Replacement);
}

// Empty, Boolean and date have no case here and raise the cast error. Integers and currency
// convert exactly.
TBcd Variant::AsBcd() const {
  switch (vt_) {
    case varDecimal: return std::get<hBcd>(h_);
    case varSmallint: case varInteger: case varShortInt: case varByte: case varWord:
    case varLongWord: case varInt64:
      return Int64ToBcd(u_.i);
    case varUInt64: return UInt64ToBcd(u_.u);
    case varSingle: return DoubleToBcd(u_.s);
    case varDouble: return DoubleToBcd(u_.d);
    case varCurrency: return CurrencyToBcd(u_.i);
    case varString: case varOleStr: case varUString: return StrToBcd(AsString());
    default:
      if (IsCustom()) return CustomCast(*this, varDecimal).AsBcd();
      RaiseCast();
  }
}

// The order of the tests matters. A custom target comes before the Null check, so its Cast hook
// may accept Null; a custom source comes next, so it decides about all built-in targets, varEmpty
// and varNull included. Only then does a built-in Null source raise.
Variant VarAsType(const Variant& v, TVarType vt) {
  if (v.VarType() == vt) return v;
  if (vt >= varFirstCustom && vt <= varLastCustom) {
    TCustomVariantType* t = FindCustomVariantType(vt);
    if (t == nullptr) RaiseCast();
    Variant dest;
    t->Cast(dest, v);
    return dest;
  }
  if (v.IsCustom()) return CustomCast(v, vt);
  if (vt == varEmpty) return Variant();
  if (vt == varNull) return Variant::Null();
  if (v.IsNull()) RaiseCast();
  // Narrow integers are read as int64 and then checked, so 300 to varByte raises instead of
  // wrapping to 44, and 2.5 to varByte rounds to 2.
  auto ranged = [](int64_t x, int64_t lo, int64_t hi) {
    if (x < lo || x > hi) RaiseOverflow();
    return x;
  };
  switch (vt) {
    case varShortInt: return Variant(static_cast<int8_t>(ranged(v.AsInt64(), -128, 127)));
    case varByte: return Variant(static_cast<uint8_t>(ranged(v.AsInt64(), 0, 255)));
    case varSmallint: return Variant(static_cast<int16_t>(ranged(v.AsInt64(), -32768, 32767)));
    case varWord: return Variant(static_cast<uint16_t>(ranged(v.AsInt64(), 0, 65535)));
    case varInteger: return Variant(v.AsInteger());
    case varLongWord:
      // RaiseOverflow never returns; the comma and the 0 only give that branch an integer type so
      // that the conditional expression compiles.
      return Variant(static_cast<uint32_t>(
          v.VarType() == varUInt64 ? (v.AsUInt64() > UINT32_MAX ? (RaiseOverflow(), 0) : v.AsUInt64())
                                   : ranged(v.AsInt64(), 0, UINT32_MAX)));
    case varInt64: return Variant(v.AsInt64());
    case varUInt64: return Variant(v.AsUInt64());
    case varSingle: {
      const double d = v.AsDouble();
      // Infinity and NaN pass through, as float can hold them. Only a finite value beyond the
      // float range, such as 1e39, raises.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) RaiseOverflow();
      return Variant(static_cast<float>(d));
    }
    case varDouble: return Variant(v.AsDouble());
    case varCurrency: return Variant::FromCurrency(v.AsCurrency());
    case varDate: return Variant::FromDate(v.AsDateTime());
    case varBoolean: return Variant(v.AsBoolean());
    case varString: return Variant(v.AsString());
    case varOleStr: return Variant(v.AsWideString());
    case varUString: return Variant::FromUString(v.AsWideString());
    case varDecimal: return Variant(v.AsBcd());
    default: RaiseCast();
  }
}

std::string VarToStr(const Variant& v) {
  return v.IsNull() || v.IsEmpty() ? std::string() : v.AsString();
}

WideString VarToWideStr(const Variant& v) {
  return v.IsNull() || v.IsEmpty() ? WideString() : v.AsWideString();
}

bool VarIsStr(const Variant& v) { return IsStrKind(v.VarType()); }
bool VarIsOrdinal(const Variant& v) { return IsIntKind(v.VarType()) || v.VarType() == varBoolean; }
// Currency and decimal count as float here although they are stored exactly. A date does not, so
// VarIsNumeric is false for it, as it is for Boolean.
bool VarIsFloat(const Variant& v) {
  const TVarType t = v.VarType();
  return t == varSingle || t == varDouble || t == varCurrency || t == varDecimal;
}
bool VarIsNumeric(const Variant& v) { return IsIntKind(v.VarType()) || VarIsFloat(v); }
bool VarIsArrayOfBytes(const Variant& v) { return v.VarType() == (varArray | varByte); }

// ---------------------------------------------------------------------------
// Comparison and arithmetic.

TVarCompareResult VarCompareValue(const Variant& a, const Variant& b) {
  if (a.IsNull() || b.IsNull()) return a.IsNull() && b.IsNull() ? crEqual : crNotEqual;
  if (a.IsCustom() || b.IsCustom()) {
    if (a.IsCustom()) {
      TCustomVariantType* t = FindCustomVariantType(a.VarType());
      if (t == nullptr) RaiseOp();
      if (b.VarType() == a.VarType()) return t->Compare(a, b);
      Variant bb;
      // The other operand is brought to the custom kind before its Compare runs. With two
      // different custom kinds the left one decides, as it is tested first.
      t->Cast(bb, b);
      return t->Compare(a, bb);
    }
    TCustomVariantType* t = FindCustomVariantType(b.VarType());
    if (t == nullptr) RaiseOp();
    Variant aa;
    t->Cast(aa, a);
    return t->Compare(aa, b);
  }
  if (a.IsEmpty() || b.IsEmpty()) {
    if (a.IsEmpty() && b.IsEmpty()) return crEqual;
    // Empty sorts below every remaining value, so Empty against 0 is crLessThan, although
    // arithmetic treats Empty as 0.
    return a.IsEmpty() ? crLessThan : crGreaterThan;
  }
  if (a.IsArray() || b.IsArray() || a.VarType() == (varByRef | varUnknown) ||
      b.VarType() == (varByRef | varUnknown))
    RaiseOp();
  const bool sa = VarIsStr(a), sb = VarIsStr(b);
  if (sa && sb) {
    if (a.VarType() == varString && b.VarType() == varString) {
      const int c = a.AsString().compare(b.AsString());
      return c < 0 ? crLessThan : (c > 0 ? crGreaterThan : crEqual);
    }
    // UTF-16 code units can order differently from UTF-8 bytes: U+FFFD is below U+1F600 by bytes
    // (EF against F0) but above it by code units (FFFD against D83D). The order of two texts can
    // thus depend on whether one of them is wide.
    const int c = a.AsWideString().compare(b.AsWideString());
    return c < 0 ? crLessThan : (c > 0 ? crGreaterThan : crEqual);
  }
  // Compares 0 with 1, so false is below true. Through ToNum true would be -1 and the order would
  // turn round.
  if (a.VarType() == varBoolean && b.VarType() == varBoolean)
    return Cmp(static_cast<int>(a.AsBoolean()), static_cast<int>(b.AsBoolean()));
  // Reads the text as a date-time; ToNum would accept only a numeric text here.
  if ((sa && b.VarType() == varDate) || (sb && a.VarType() == varDate))
    return Cmp(a.AsDateTime(), b.AsDateTime());
  return CompareNums(ToNum(a), ToNum(b));
}

bool VarSameValue(const Variant& a, const Variant& b) { return VarCompareValue(a, b) == crEqual; }

Variant VarAdd(const Variant& a, const Variant& b) { return Arith(a, b, Op::Add); }
Variant VarSub(const Variant& a, const Variant& b) { return Arith(a, b, Op::Sub); }
Variant VarMul(const Variant& a, const Variant& b) { return Arith(a, b, Op::Mul); }
Variant VarDiv(const Variant& a, const Variant& b) { return Arith(a, b, Op::Div); }

// ---------------------------------------------------------------------------
// Arrays.

Variant VarArrayCreate(int32_t low, int32_t high, TVarType vt) {
  if (!IsArrayElementKind(vt)) RaiseCast();
  // A high bound one below the low bound is allowed and gives an empty array. The bounds are
  // widened to 64 bits because low - 1 and high - low can overflow int32: 1 to 3 gives n = 3, 0 to
  // -1 gives n = 0.
  if (static_cast<int64_t>(high) < static_cast<int64_t>(low) - 1) RaiseBounds();
  const size_t n = static_cast<size_t>(static_cast<int64_t>(high) - low + 1);
  TVarArrayPtr a(new TVarArrayData());
  a->elemType = vt;
  a->low = low;
  if (vt == varByte) {
    a->bytes.assign(n, 0);
  } else {
    a->items.assign(n, ZeroOf(vt));
  }
  Variant v;
  TVariantAccess::SetArray(v, std::move(a));
  return v;
}

Variant VarArrayOf(const std::vector<Variant>& items) {
  TVarArrayPtr a(new TVarArrayData());
  a->elemType = varVariant;
  // The low bound keeps its default of 0, so element k of the list has index k.
  a->items = items;
  Variant v;
  TVariantAccess::SetArray(v, std::move(a));
  return v;
}

int VarArrayDimCount(const Variant& v) { return v.IsArray() ? 1 : 0; }

int32_t VarArrayLowBound(const Variant& v, int dim) {
  if (dim != 1) RaiseBounds();
  return v.ArrayLowBound();
}

int32_t VarArrayHighBound(const Variant& v, int dim) {
  if (dim != 1) RaiseBounds();
  return v.ArrayHighBound();
}

int32_t Variant::ArrayLowBound() const { return TVariantAccess::Arr(*this).low; }

int32_t Variant::ArrayHighBound() const {
  const TVarArrayData& a = TVariantAccess::Arr(*this);
  // For an empty array this is low - 1, so a loop from low to high bound runs zero times.
  return a.low + a.Count() - 1;
}

int32_t Variant::ArrayCount() const { return TVariantAccess::Arr(*this).Count(); }

TVarType Variant::ArrayElementType() const { return TVariantAccess::Arr(*this).elemType; }

Variant Variant::GetElement(int32_t index) const {
  const TVarArrayData& a = TVariantAccess::Arr(*this);
  // The subtraction is done in 64 bits, so an extreme index with a low bound of opposite sign
  // cannot wrap into the valid range.
  const int64_t k = static_cast<int64_t>(index) - a.low;
  if (k < 0 || k >= a.Count()) RaiseBounds();
  if (a.elemType == varByte) return Variant(a.bytes[static_cast<size_t>(k)]);
  return a.items[static_cast<size_t>(k)];
}

// The value is converted to the element kind before the slot changes, so a failed conversion
// leaves the old element in place.
void Variant::PutElement(int32_t index, const Variant& value) {
  TVarArrayData& a = TVariantAccess::Arr(*this);
  const int64_t k = static_cast<int64_t>(index) - a.low;
  if (k < 0 || k >= a.Count()) RaiseBounds();
  if (a.elemType == varByte) {
    a.bytes[static_cast<size_t>(k)] = static_cast<uint8_t>(VarAsType(value, varByte).AsInteger());
  } else if (a.elemType == varVariant) {
    // Assignment copies the value first, so putting an array into one of its own elements stores a
    // snapshot of it and creates no cycle.
    a.items[static_cast<size_t>(k)] = value;
  } else {
    a.items[static_cast<size_t>(k)] = VarAsType(value, a.elemType);
  }
}

const TBytes& Variant::Bytes() const {
  if (!VarIsArrayOfBytes(*this)) RaiseCast();
  return TVariantAccess::Arr(*this).bytes;
}

// The reference points into this variant's storage and ends with it, for example on Clear or
// assignment. Resizing the vector changes the array's count and high bound, as both are derived
// from its size.
TBytes& Variant::MutableBytes() {
  if (!VarIsArrayOfBytes(*this)) RaiseCast();
  return TVariantAccess::Arr(*this).bytes;
}

// ---------------------------------------------------------------------------
// Custom kinds.

TCustomVariantType::TCustomVariantType() {
  std::lock_guard<std::mutex> lock(g_customLock);
  for (size_t k = 0; k < kCustomSlots; ++k) {
    // All writers hold the lock, so a relaxed load is enough to find a free slot. The lowest free
    // one is taken, so a kind's code depends on the order of registration and must be read from
    // the object, not assumed.
    if (g_custom[k].load(std::memory_order_relaxed) == nullptr) {
      vartype_ = static_cast<TVarType>(varFirstCustom + k);
      // The release store pairs with the acquire load in FindCustomVariantType, which takes no
      // lock.
      g_custom[k].store(this, std::memory_order_release);
      return;
    }
  }
  throw EVariantError("Too many custom variant types have been registered");
}

TCustomVariantType::~TCustomVariantType() {
  std::lock_guard<std::mutex> lock(g_customLock);
  // After this, lookups of the code return null: copying a leftover value of the kind raises,
  // while clearing it still frees its payload. The slot can be given to a later kind.
  g_custom[vartype_ - varFirstCustom].store(nullptr, std::memory_order_release);
}

TCustomVariantType* FindCustomVariantType(TVarType vt) {
  if (vt < varFirstCustom || vt > varLastCustom) return nullptr;
  return g_custom[vt - varFirstCustom].load(std::memory_order_acquire);
}

// The returned owner is dropped at once, which destroys the payload and leaves the variant empty.
void TCustomVariantType::Clear(Variant& v) const { v.TakePayload(); }

// The defaults of Compare, CastTo and Cast refuse, so a kind supports only what it overrides.
// Comparing it with a value of another kind needs both Cast and Compare.
TVarCompareResult TCustomVariantType::Compare(const Variant&, const Variant&) const { RaiseOp(); }

TObject* TCustomVariantType::GetInstance(const Variant& v) const { return v.VPayload(); }

void TCustomVariantType::CastTo(Variant&, const Variant&, TVarType) const { RaiseCast(); }

void TCustomVariantType::Cast(Variant&, const Variant&) const { RaiseCast(); }

}  // namespace tavrin
