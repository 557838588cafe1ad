// Value conversion of the cursor: Python values into raw values of a data
// type (parameters) and raw field values into Python objects (fetch), the
// text, memo, bytes and blob forms, the SQL Server cursor's exact numerics,
// sql_variant, XML and DATETIMEOFFSET values, and the type-cast rules of a
// cursor with their Python entries.
//
// Invariants: PythonToValue either returns a pointer valid until the next
// conversion (into the cursor's buffer or into the Python object, which the
// caller holds) or raises; FieldToPython returns a new reference or null
// with the interpreter's error set, never both; nothing here keeps a
// reference beyond the call. A dtDateTime value has one form on both sides:
// days since 1899-12-30 with the time as the fraction (a record's cell as
// stored, a parameter's value); a caller holding another form converts it
// first, so no value is read by guessing its form. Exact numerics stay
// exact: decimals cross as their decimal text, money as its scaled 64-bit
// amount.
#include "base/byte_conv.h"
#include "python/py_cursor.h"

#include <datetime.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "access/cr_record_set.h"
#include "base/encoding.h"
#include "base/rtl_bcd.h"
#include "base/rtl_datetime.h"
#include "base/rtl_sysutils.h"
#include "memdata/blob.h"
#include "memdata/shared_object.h"
#include "memdata/sql_timestamp.h"
#include "mssql/ms_types.h"
#include "python/py_binary.h"
#include "python/py_converters.h"
#include "python/py_errors.h"
#include "python/py_module.h"
#include "typemap/map_rules.h"

namespace tavrin {

namespace {

const void* LoadPointer(const void* cell) { return cell != nullptr ? Load<const void*>(cell) : nullptr; }

const TPythonDateTime_CAPI& DateTimeTypes() {
  TPythonModule* module = CurrentPythonModule();
  const TPythonDateTime_CAPI* types = module != nullptr ? module->DateTime() : nullptr;
  if (types == nullptr || types->DateType() == nullptr || types->DateTimeType() == nullptr ||
      types->TimeType() == nullptr)
    throw Exception("the datetime module is not available");
  return *types;
}

PyObject* DecimalType() {
  TPythonModule* module = CurrentPythonModule();
  const TPythonDecimal_CAPI* holder = module != nullptr ? module->Decimal() : nullptr;
  if (holder == nullptr || holder->DecimalType() == nullptr) throw Exception("the decimal module is not available");
  return holder->DecimalType();
}

[[noreturn]] void CannotCreateValue(TPythonType kind) {
  throw Exception(Format("cannot create value from the %s object", PythonTypeName(kind)));
}

// "cannot create `%s` from the value" with the kind's short name.
[[noreturn]] void CannotCreateObject(const char* name) {
  throw Exception(Format("cannot create `%s` from the value", name));
}

// ---- Python objects from parts --------------------------------------------

// The datetime module's C constructors, when its capsule gives the same
// types the module holds (they check the ranges as the types' calls do);
// null otherwise, and the calls through the types are used.
const PyDateTime_CAPI* DateTimeConstructors(const TPythonDateTime_CAPI& types) {
  static const PyDateTime_CAPI* api = [] {
    auto* capsule = static_cast<const PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    if (capsule == nullptr) PyErr_Clear();
    return capsule;
  }();
  if (api == nullptr || reinterpret_cast<PyObject*>(api->DateType) != types.DateType() ||
      reinterpret_cast<PyObject*>(api->DateTimeType) != types.DateTimeType() ||
      reinterpret_cast<PyObject*>(api->TimeType) != types.TimeType())
    return nullptr;
  return api;
}

PyObject* NewDate(int year, int month, int day) {
  const TPythonDateTime_CAPI& types = DateTimeTypes();
  if (const PyDateTime_CAPI* api = DateTimeConstructors(types)) return api->Date_FromDate(year, month, day, api->DateType);
  return PyObject_CallFunction(types.DateType(), "iii", year, month, day);
}

PyObject* NewTime(int hour, int minute, int second, int microsecond) {
  const TPythonDateTime_CAPI& types = DateTimeTypes();
  if (const PyDateTime_CAPI* api = DateTimeConstructors(types))
    return api->Time_FromTime(hour, minute, second, microsecond, Py_None, api->TimeType);
  return PyObject_CallFunction(types.TimeType(), "iiii", hour, minute, second, microsecond);
}

PyObject* NewDateTime(int year, int month, int day, int hour, int minute, int second, int microsecond) {
  const TPythonDateTime_CAPI& types = DateTimeTypes();
  if (const PyDateTime_CAPI* api = DateTimeConstructors(types))
    return api->DateTime_FromDateAndTime(year, month, day, hour, minute, second, microsecond, Py_None,
                                         api->DateTimeType);
  return PyObject_CallFunction(types.DateTimeType(), "iiiiiii", year, month, day, hour, minute, second,
                               microsecond);
}

// datetime.timezone of a signed offset in minutes (new reference).
PyObject* NewTimeZone(int minutes) {
  const TPythonDateTime_CAPI& types = DateTimeTypes();
  if (types.DeltaType() == nullptr || types.TimeZoneType() == nullptr)
    throw Exception("the datetime module is not available");
  TPyRef delta(PyObject_CallFunction(types.DeltaType(), "ii", 0, minutes * 60));
  if (!delta) return nullptr;
  return PyObject_CallFunctionObjArgs(types.TimeZoneType(), delta.Get(), nullptr);
}

// An aware datetime: the wall time at the value's own offset.
PyObject* NewAwareDateTime(const TSQLTimeStampOffset& v) {
  TPyRef zone(NewTimeZone(TimeZoneOffsetMinutes(v)));
  if (!zone) return nullptr;
  return PyObject_CallFunction(DateTimeTypes().DateTimeType(), "iiiiiiiO", v.Year, v.Month, v.Day, v.Hour, v.Minute,
                               v.Second, static_cast<int>(v.Fractions), zone.Get());
}

PyObject* DateTimeFromStamp(const TSQLTimeStamp& v) {
  return NewDateTime(v.Year, v.Month, v.Day, v.Hour, v.Minute, v.Second, static_cast<int>(v.Fractions));
}

// decimal.Decimal of a decimal text.
PyObject* NewDecimal(std::string_view text) {
  TPyRef str(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  if (!str) return nullptr;
  return PyObject_CallFunctionObjArgs(DecimalType(), str.Get(), nullptr);
}

// The decimal text written straight from the digits (BcdToStr's text with a
// "." separator: sign unless zero, no leading zeros, every place kept).
PyObject* DecimalFromBcd(const TBcd& value) {
  const int precision = std::min<int>(value.Precision, 64);
  const int places = std::min<int>(value.Places(), precision);
  char text[72];
  char* p = text;
  bool zero = true;
  for (int k = 0; k < precision && zero; ++k) zero = value.Digit(k) == 0;
  if (value.Negative() && !zero) *p++ = '-';
  const int whole = precision - places;
  int k = 0;
  while (k < whole && value.Digit(k) == 0) ++k;
  if (k == whole) *p++ = '0';
  for (; k < whole; ++k) *p++ = static_cast<char>('0' + value.Digit(k));
  if (places > 0) {
    *p++ = '.';
    for (k = whole; k < precision; ++k) *p++ = static_cast<char>('0' + value.Digit(k));
  }
  return NewDecimal(std::string_view(text, static_cast<size_t>(p - text)));
}

// An amount in 1/10000 units as exact text with four places.
std::string ScaledAmountText(int64_t amount) {
  const bool negative = amount < 0;
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
  std::string fraction = std::to_string(magnitude % 10000u);
  fraction.insert(0, 4 - fraction.size(), '0');
  return (negative ? "-" : "") + std::to_string(magnitude / 10000u) + "." + fraction;
}

PyObject* DecimalFromScaled(int64_t amount) { return NewDecimal(ScaledAmountText(amount)); }

// Parts of a TDateTime; milliseconds become microseconds.
PyObject* DateTimeFromDateTime(TDateTime value, TPythonType kind) {
  uint16_t y, mo, d, h, mi, s, ms;
  DecodeDateTime(value, y, mo, d, h, mi, s, ms);
  if (kind == ptDate) return NewDate(y, mo, d);
  if (kind == ptTime) return NewTime(h, mi, s, ms * 1000);
  return NewDateTime(y, mo, d, h, mi, s, ms * 1000);
}

// ---- variant values (sql_variant) -------------------------------------------

// A sql_variant cell holds a DATE as a whole-day date value, a TIME as a
// stamp without a date part, the other date/time types as stamps (every
// fractional digit) and DATETIMEOFFSET with its offset: each reaches
// Python as its own type.
PyObject* VariantToPython(const Variant& v) {
  const TVarType vt = v.VarType();
  if (vt == varEmpty || vt == varNull) return PyNewRef(Py_None);
  if (vt == VarSQLTimeStampOffset()) return NewAwareDateTime(VarToSQLTimeStampOffset(v));
  if (vt == VarSQLTimeStamp()) {
    const TSQLTimeStamp stamp = VarToSQLTimeStamp(v);
    if (stamp.Year == 0 && stamp.Month == 0 && stamp.Day == 0)
      return NewTime(stamp.Hour, stamp.Minute, stamp.Second, static_cast<int>(stamp.Fractions));
    return DateTimeFromStamp(stamp);
  }
  if (v.IsArray()) {
    const TBytes& bytes = v.Bytes();
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
  }
  switch (vt) {
    case varBoolean: return PyBool_FromLong(v.AsBoolean() ? 1 : 0);
    case varShortInt: case varByte: case varSmallint: case varWord: case varInteger: case varLongWord:
    case varInt64:
      return PyLong_FromLongLong(v.AsInt64());
    case varUInt64: return PyLong_FromUnsignedLongLong(v.AsUInt64());
    case varSingle: case varDouble: return PyFloat_FromDouble(v.AsDouble());
    case varCurrency: return DecimalFromScaled(v.AsCurrency());
    case varDecimal: return DecimalFromBcd(v.AsBcd());
    case varDate: {
      const TDateTime value = v.AsDateTime();
      return DateTimeFromDateTime(value, value == std::trunc(value) ? ptDate : ptDateTime);
    }
    case varString: case varOleStr: case varUString: return TextToPythonString(v.AsString());
    default: throw Exception("unsupported value type");
  }
}

// ---- Python values into raw values ----------------------------------------------

int64_t LongValue(PyObject* value, uint16_t dataType) {
  if (dataType == dtUInt64) {
    unsigned long long u = PyLong_AsUnsignedLongLong(value);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return static_cast<int64_t>(u);
    PyErr_Clear();
  }
  long long v = PyLong_AsLongLong(value);
  if (v == -1 && PyErr_Occurred()) throw EPythonError("int out of range");
  return v;
}

// Hour..microsecond of a time or datetime (the C layout both share).
struct TClockParts {
  int Hour, Minute, Second, Microsecond;
};

TClockParts TimeParts(PyObject* value) {
  return {PyDateTime_TIME_GET_HOUR(value), PyDateTime_TIME_GET_MINUTE(value), PyDateTime_TIME_GET_SECOND(value),
          PyDateTime_TIME_GET_MICROSECOND(value)};
}

TClockParts DateTimeParts(PyObject* value) {
  return {PyDateTime_DATE_GET_HOUR(value), PyDateTime_DATE_GET_MINUTE(value), PyDateTime_DATE_GET_SECOND(value),
          PyDateTime_DATE_GET_MICROSECOND(value)};
}

// The signed whole minutes of an aware value's utcoffset(); raises for an
// offset SQL Server cannot hold (seconds in it, or beyond +-14:00).
int OffsetMinutesOf(PyObject* value) {
  TPyRef offset(PyObject_CallMethod(value, "utcoffset", nullptr));
  if (!offset) throw EPythonError("utcoffset() failed");
  if (offset.Get() == Py_None) return 0;
  TPyRef seconds(PyObject_CallMethod(offset.Get(), "total_seconds", nullptr));
  if (!seconds) throw EPythonError("total_seconds() failed");
  const double total = PyFloat_AsDouble(seconds.Get());
  if (total == -1.0 && PyErr_Occurred()) throw EPythonError("total_seconds() failed");
  if (std::fmod(total, 60.0) != 0.0 || std::fabs(total) > 14 * 3600.0) CannotCreateValue(ptDateTime);
  return static_cast<int>(total / 60.0);
}

}  // namespace

// ---------------------------------------------------------------------------
// Type casts

void TPythonCursor::AddTypeCast(int32_t typeCode, uint16_t dataType, int32_t size) {
  if (!recordSet_) throw Exception("the cursor already closed");
  AddTypeCastRule(recordSet_->MapRules(), "", static_cast<uint16_t>(typeCode), dataType, size);
}

void TPythonCursor::AddTypeCast(const std::string& columnName, uint16_t dataType, int32_t size) {
  if (!recordSet_) throw Exception("the cursor already closed");
  AddTypeCastRule(recordSet_->MapRules(), columnName, 0, dataType, size);
}

void TPythonCursor::ClearTypeCast() {
  if (recordSet_) recordSet_->MapRules().Clear();
}

const char* const SCursorAddTypeCastDoc =
    "Defines a data type cast rule to use when fetching data from the cursor.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "  addtypecast(dbtypes[, pytype])\r\n"
    "\r\n"
    "ARGUMENTS\r\n"
    "  dbtypes: a database type code, a column name, a description item, a type object,\r\n"
    "    a tuple or list of those, or a dict of them with their targets.\r\n"
    "  pytype: the Python type the values are fetched as, or an int (a string of that length).\r\n"
    "\r\n"
    "REMARKS\r\n"
    "  The rules take effect at the next execute that returns rows.";

const char* const SCursorClearTypeCastDoc =
    "Removes all data type cast rules defined for the cursor.\r\n"
    "\r\n"
    "SYNTAX\r\n"
    "  cleartypecast()\r\n"
    "\r\n"
    "REMARKS\r\n"
    "  The connection's rules are not touched.";

PyObject* PythonCursorAddTypeCast(PyObject* self, PyObject* args) {
  TPythonCursor* cursor = PythonCursorOf(self);
  if (cursor == nullptr) {
    PyErr_SetString(PyExc_TypeError, "not a cursor");
    return nullptr;
  }
  if (!cursor->CheckState(coOther)) return nullptr;
  return ParseTypeCastArgs(cursor, args);
}

PyObject* PythonCursorClearTypeCast(PyObject* self, PyObject*) {
  TPythonCursor* cursor = PythonCursorOf(self);
  if (cursor == nullptr) {
    PyErr_SetString(PyExc_TypeError, "not a cursor");
    return nullptr;
  }
  if (!cursor->CheckState(coOther)) return nullptr;
  return GuardedCall<PyObject*>(cursor->ErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
    cursor->ClearTypeCast();
    Py_RETURN_NONE;
  });
}

// ---------------------------------------------------------------------------
// Python values into raw values

void* TPythonCursor::PythonToValue(PyObject* value, TPythonType kind, uint16_t dataType, int64_t& length) {
  length = 0;
  switch (kind) {
    case ptLong: {
      uint8_t* buf = Buffer(8);
      const int64_t v = LongValue(value, dataType);
      switch (dataType) {
        case dtInt8: case dtUInt8: Store(buf, static_cast<uint8_t>(v)); length = 1; break;
        case dtInt16: case dtUInt16: Store(buf, static_cast<uint16_t>(v)); length = 2; break;
        case dtInt32: case dtUInt32: Store(buf, static_cast<uint32_t>(v)); length = 4; break;
        case dtInt64: case dtUInt64: Store(buf, v); length = 8; break;
        default: CannotCreateValue(kind);
      }
      return buf;
    }
    case ptFloat: {
      const double v = PyFloat_AsDouble(value);
      if (v == -1.0 && PyErr_Occurred()) throw EPythonError("float conversion failed");
      uint8_t* buf = Buffer(16);
      switch (dataType) {
        case dtSingle: Store(buf, static_cast<float>(v)); length = 4; break;
        case dtFloat: Store(buf, v); length = 8; break;
        case dtExtended: {
          // The 10-byte extended layout of x86 long double.
          const long double e = v;
          std::memset(buf, 0, 16);
          std::memcpy(buf, &e, 10);
          length = 10;
          break;
        }
        case dtCurrency: {
          // Ten-thousandths, halves to even (the default rounding mode).
          const double scaled = v * 10000.0;
          if (!std::isfinite(scaled) || std::fabs(scaled) >= 9.2233720368547758e18) CannotCreateValue(kind);
          const int saved = std::fegetround();
          std::fesetround(FE_TONEAREST);
          const double rounded = std::nearbyint(scaled);
          std::fesetround(saved);
          Store(buf, static_cast<int64_t>(rounded));
          length = 8;
          break;
        }
        default: CannotCreateValue(kind);
      }
      return buf;
    }
    case ptUnicode: {
      if (dataType != dtString) CannotCreateValue(kind);
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(value, &size);
      if (text == nullptr) throw EPythonError("the str is not valid text");
      length = size;
      return const_cast<char*>(text);
    }
    case ptBytes: {
      Py_ssize_t size = 0;
      const char* bytes = PythonBytesData(value, size);
      length = size;
      return const_cast<char*>(bytes);
    }
    case ptBinary: {
      PyObject* held = BinaryBytes(value);
      if (held == nullptr || !PyBytes_Check(held)) {
        static char empty = 0;
        return &empty;
      }
      length = PyBytes_GET_SIZE(held);
      return PyBytes_AS_STRING(held);
    }
    case ptDate: {
      const int y = PyDateTime_GET_YEAR(value), m = PyDateTime_GET_MONTH(value), d = PyDateTime_GET_DAY(value);
      uint8_t* buf = Buffer(sizeof(TSQLTimeStampOffset));
      if (dataType == dtDate || dataType == dtDateTime) {
        Store(buf, EncodeDate(y, m, d));
        length = 8;
      } else if (dataType == dtSQLTimeStamp) {
        TSQLTimeStamp ts;
        ts.Year = static_cast<uint16_t>(y);
        ts.Month = static_cast<uint16_t>(m);
        ts.Day = static_cast<uint16_t>(d);
        Store(buf, ts);
        length = sizeof ts;
      } else {
        CannotCreateValue(kind);
      }
      return buf;
    }
    case ptTime: {
      const TClockParts t = TimeParts(value);
      uint8_t* buf = Buffer(sizeof(TSQLTimeStampOffset));
      if (dataType == dtTime || dataType == dtDateTime) {
        Store(buf, EncodeTime(t.Hour, t.Minute, t.Second, t.Microsecond / 1000));
        length = 8;
      } else if (dataType == dtSQLTimeStamp) {
        TSQLTimeStamp ts;
        ts.Year = ts.Month = ts.Day = 1;
        ts.Hour = static_cast<uint16_t>(t.Hour);
        ts.Minute = static_cast<uint16_t>(t.Minute);
        ts.Second = static_cast<uint16_t>(t.Second);
        ts.Fractions = static_cast<uint32_t>(t.Microsecond);
        Store(buf, ts);
        length = sizeof ts;
      } else {
        CannotCreateValue(kind);
      }
      return buf;
    }
    case ptDateTime: {
      const int y = PyDateTime_GET_YEAR(value), m = PyDateTime_GET_MONTH(value), d = PyDateTime_GET_DAY(value);
      const TClockParts t = DateTimeParts(value);
      uint8_t* buf = Buffer(sizeof(TSQLTimeStampOffset));
      if (dataType == dtDateTime) {
        Store(buf, EncodeDateTime(y, m, d, t.Hour, t.Minute, t.Second, t.Microsecond / 1000));
        length = 8;
      } else if (dataType == dtSQLTimeStamp || dataType == dtSQLTimeStampOffset) {
        TSQLTimeStampOffset ts;
        ts.Year = static_cast<uint16_t>(y);
        ts.Month = static_cast<uint16_t>(m);
        ts.Day = static_cast<uint16_t>(d);
        ts.Hour = static_cast<uint16_t>(t.Hour);
        ts.Minute = static_cast<uint16_t>(t.Minute);
        ts.Second = static_cast<uint16_t>(t.Second);
        ts.Fractions = static_cast<uint32_t>(t.Microsecond);
        if (dataType == dtSQLTimeStampOffset) {
          // The wall time and its offset: the instant is kept.
          SetTimeZoneOffsetMinutes(ts, OffsetMinutesOf(value));
          Store(buf, ts);
          length = sizeof(TSQLTimeStampOffset);
        } else {
          std::memcpy(buf, &ts, sizeof(TSQLTimeStamp));
          length = sizeof(TSQLTimeStamp);
        }
      } else {
        CannotCreateValue(kind);
      }
      return buf;
    }
    case ptBool: {
      if (dataType != dtBoolean) CannotCreateValue(kind);
      const int truth = PyObject_IsTrue(value);
      if (truth < 0) throw EPythonError("bool conversion failed");
      uint8_t* buf = Buffer(2);
      Store(buf, static_cast<uint16_t>(truth));
      length = 2;
      return buf;
    }
    case ptDecimal: {
      if (dataType != dtFMTBCD) CannotCreateValue(kind);
      TPyRef text(PyObject_Str(value));
      if (!text) throw EPythonError("str(Decimal) failed");
      static const TFormatSettings settings;
      TBcd bcd{};
      // NaN, infinities and values beyond 64 digits have no decimal form.
      if (!TryStrToBcd(PythonToText(text.Get()), bcd, settings)) CannotCreateValue(kind);
      uint8_t* buf = Buffer(sizeof bcd);
      Store(buf, bcd);
      length = sizeof bcd;
      return buf;
    }
    default:
      throw Exception("unsupported value type");
  }
}

// ---------------------------------------------------------------------------
// Raw values into Python objects

PyObject* TPythonCursor::FieldToStr(const void* data, int64_t length) {
  if (length < 0) length = 0;
  return PyUnicode_DecodeUTF8(static_cast<const char*>(data), static_cast<Py_ssize_t>(length), nullptr);
}

// A blob handle stands for a value the record does not mark null: an empty
// one is an empty value (the caller has checked the field's null flag), so
// only a missing handle gives None.
PyObject* TPythonCursor::FieldToStr(TBlob* blob) {
  if (blob == nullptr) return PyNewRef(Py_None);
  const std::string text = blob->GetAsAnsiString();
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

namespace {

// UTF-16 code units to str. The length is the value's own (the record's
// length word), so zero characters inside the value are kept, as for 8-bit
// text and wide memos.
// One decode of the stored code units (native order); an unpaired
// surrogate is dropped, as the 8-bit form of wide text drops it.
PyObject* WideToStr(const void* data, int64_t chars) {
  if (data == nullptr || chars <= 0) return PyUnicode_FromStringAndSize("", 0);
  int order = std::endian::native == std::endian::little ? -1 : 1;
  return PyUnicode_DecodeUTF16(static_cast<const char*>(data),
                               static_cast<Py_ssize_t>(chars) * static_cast<Py_ssize_t>(sizeof(WideChar)), "ignore",
                               &order);
}

PyObject* WideMemoToStr(const TBlob* blob) {
  if (blob == nullptr) return PyNewRef(Py_None);
  const WideString text = blob->GetAsWideString();
  return WideToStr(text.data(), static_cast<int64_t>(text.size()));
}

PyObject* BytesOf(const void* data, int64_t length) {
  if (data == nullptr || length < 1) return PyBytes_FromStringAndSize("", 0);
  return PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(length));
}

// The binary type called with a bytes object (consumed).
PyObject* WrapBinary(PyObject* bytes) {
  TPyRef held(bytes);
  if (!held) return nullptr;
  PyTypeObject* type = PythonModuleLinks().BinaryType;
  if (type == nullptr) throw Exception("the binary type is not available");
  return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(type), held.Get(), nullptr);
}

PyObject* BlobBytes(const TBlob* blob) {
  if (blob == nullptr) return PyNewRef(Py_None);
  const TBytes bytes = blob->GetAsBytes();
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                   static_cast<Py_ssize_t>(bytes.size()));
}

}  // namespace

PyObject* TPythonCursor::FieldToPython(const void* data, TPythonType kind, uint16_t dataType, uint16_t subDataType,
                                       int64_t length) {
  return GuardedCall<PyObject*>(ErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
    switch (kind) {
      case ptUnknown:
      case ptNone:
        return PyNewRef(Py_None);
      case ptLong:
        switch (dataType) {
          case dtInt8: return PyLong_FromLong(Load<int8_t>(data));
          case dtInt16: return PyLong_FromLong(Load<int16_t>(data));
          case dtInt32: return PyLong_FromLong(Load<int32_t>(data));
          case dtInt64: return PyLong_FromLongLong(Load<int64_t>(data));
          case dtUInt8: return PyLong_FromUnsignedLong(Load<uint8_t>(data));
          case dtUInt16: return PyLong_FromUnsignedLong(Load<uint16_t>(data));
          case dtUInt32: return PyLong_FromUnsignedLong(Load<uint32_t>(data));
          case dtUInt64: return PyLong_FromUnsignedLongLong(Load<uint64_t>(data));
          default: CannotCreateObject("int");
        }
      case ptFloat:
        switch (dataType) {
          case dtSingle: return PyFloat_FromDouble(Load<float>(data));
          case dtFloat: return PyFloat_FromDouble(Load<double>(data));
          case dtExtended: {
            long double e = 0;
            std::memcpy(&e, data, 10);
            return PyFloat_FromDouble(static_cast<double>(e));
          }
          case dtCurrency: return PyFloat_FromDouble(static_cast<double>(Load<int64_t>(data)) / 10000.0);
          default: CannotCreateObject("float");
        }
      case ptUnicode:
        switch (dataType) {
          case dtString: case dtFixedString: case dtGuid: return FieldToStr(data, length);
          case dtExtString: return FieldToStr(LoadPointer(data), length);
          case dtWideString: case dtFixedWideString: return WideToStr(data, length);
          case dtExtWideString: return WideToStr(LoadPointer(data), length);
          case dtMemo: return FieldToStr(const_cast<TBlob*>(static_cast<const TBlob*>(LoadPointer(data))));
          case dtWideMemo: return WideMemoToStr(static_cast<const TBlob*>(LoadPointer(data)));
          default: CannotCreateObject("Unicode");
        }
      case ptBytes:
      case ptBinary: {
        PyObject* bytes = nullptr;
        switch (dataType) {
          case dtBytes: case dtVarBytes: bytes = BytesOf(data, length); break;
          case dtExtVarBytes: bytes = BytesOf(LoadPointer(data), length); break;
          case dtBlob: {
            const auto* blob = static_cast<const TBlob*>(LoadPointer(data));
            if (blob == nullptr) return PyNewRef(Py_None);
            bytes = BlobBytes(blob);
            break;
          }
          default: CannotCreateObject(kind == ptBytes ? "bytes" : "Binary");
        }
        return kind == ptBinary ? WrapBinary(bytes) : bytes;
      }
      case ptDate:
        switch (dataType) {
          case dtDate:
            return DateTimeFromDateTime(TimeStampToDateTime(TTimeStamp{0, Load<int32_t>(data)}), ptDate);
          case dtDateTime: return DateTimeFromDateTime(Load<TDateTime>(data), ptDate);
          case dtSQLTimeStamp: {
            const auto ts = Load<TSQLTimeStamp>(data);
            return NewDate(ts.Year, ts.Month, ts.Day);
          }
          default: CannotCreateObject("datetime.date");
        }
      case ptTime:
        switch (dataType) {
          case dtTime: {
            const int32_t ms = Load<int32_t>(data);
            return NewTime(ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000 * 1000);
          }
          case dtDateTime: return DateTimeFromDateTime(Load<TDateTime>(data), ptTime);
          case dtSQLTimeStamp: case dtTimeStampTime: {
            const auto ts = Load<TSQLTimeStamp>(data);
            return NewTime(ts.Hour, ts.Minute, ts.Second, static_cast<int>(ts.Fractions));
          }
          case dtPythonTime: {
            const auto t = Load<TPythonTime>(data);
            return NewTime(t.Hour, t.Minute, t.Second, static_cast<int>(t.Fractions));
          }
          default: CannotCreateObject("datetime.time");
        }
      case ptDateTime:
        switch (dataType) {
          case dtDate:
            return DateTimeFromDateTime(TimeStampToDateTime(TTimeStamp{0, Load<int32_t>(data)}), ptDateTime);
          case dtTime: {
            const int32_t ms = Load<int32_t>(data);
            return NewDateTime(1, 1, 1, ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000 * 1000);
          }
          case dtDateTime: return DateTimeFromDateTime(Load<TDateTime>(data), ptDateTime);
          case dtSQLTimeStamp:
            if (subDataType == dtTimeStampTime) {
              const auto ts = Load<TSQLTimeStamp>(data);
              return NewDateTime(1, 1, 1, ts.Hour, ts.Minute, ts.Second, static_cast<int>(ts.Fractions));
            }
            return DateTimeFromStamp(Load<TSQLTimeStamp>(data));
          case dtTimeStampTime: {
            const auto ts = Load<TSQLTimeStamp>(data);
            return NewDateTime(1, 1, 1, ts.Hour, ts.Minute, ts.Second, static_cast<int>(ts.Fractions));
          }
          case dtPythonTime: {
            const auto t = Load<TPythonTime>(data);
            return NewDateTime(1, 1, 1, t.Hour, t.Minute, t.Second, static_cast<int>(t.Fractions));
          }
          case dtSQLTimeStampOffset: return NewAwareDateTime(Load<TSQLTimeStampOffset>(data));
          default: CannotCreateObject("datetime.datetime");
        }
      case ptBool:
        if (dataType != dtBoolean) CannotCreateObject("bool");
        return PyBool_FromLong(Load<uint16_t>(data) != 0 ? 1 : 0);
      case ptDecimal:
        switch (dataType) {
          case dtFMTBCD: return DecimalFromBcd(Load<TBcd>(data));
          case dtBCD: case dtCurrency: return DecimalFromScaled(Load<int64_t>(data));
          default: CannotCreateObject("decimal.Decimal");
        }
      default:
        throw Exception("unsupported value type");
    }
  });
}

// ---------------------------------------------------------------------------
// The SQL Server cursor

PyObject* TPythonTavrinCursor::FieldToStr(const void* data, int64_t length) {
  return TPythonCursor::FieldToStr(data, length);
}

PyObject* TPythonTavrinCursor::FieldToStr(TBlob* blob) { return TPythonCursor::FieldToStr(blob); }

PyObject* TPythonTavrinCursor::FieldToPython(const void* data, TPythonType kind, uint16_t dataType,
                                             uint16_t subDataType, int64_t length) {
  // The SQL Server record set's own value forms go by data type, whatever
  // the module's kind table says of them: exact numerics as Decimal (money
  // as its scaled amount), DATETIMEOFFSET as an aware datetime, sql_variant
  // as its base type's value, XML as text.
  switch (dataType) {
    case dtBCD:
    case dtFMTBCD:
      if (kind == ptUnknown || kind == ptNone) break;
      return TPythonCursor::FieldToPython(data, ptDecimal, dataType, subDataType, length);
    case dtCurrency:
      // Without exact numerics the record holds money as a 64-bit float.
      if (kind != ptFloat) break;
      return GuardedCall<PyObject*>(ErrorHandler(), "OperationalError", nullptr,
                                    [&] { return PyFloat_FromDouble(Load<double>(data)); });
    case dtSQLTimeStampOffset:
      if (kind == ptUnknown || kind == ptNone) break;
      return TPythonCursor::FieldToPython(data, ptDateTime, dataType, subDataType, length);
    case dtVariant:
      return GuardedCall<PyObject*>(ErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
        const auto* object = static_cast<const TVariantObject*>(LoadPointer(data));
        return object != nullptr ? VariantToPython(object->Value) : PyNewRef(Py_None);
      });
    case dtXML:
      return GuardedCall<PyObject*>(ErrorHandler(), "OperationalError", nullptr, [&] {
        return WideMemoToStr(static_cast<const TBlob*>(LoadPointer(data)));
      });
    default:
      break;
  }
  return TPythonCursor::FieldToPython(data, kind, dataType, subDataType, length);
}

}  // namespace tavrin
