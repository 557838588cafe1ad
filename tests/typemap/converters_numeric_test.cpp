// The converters from boolean, integer, float, currency, extended and decimal
// sources, reached only through the registry (TConverterManager), never by
// name. Every case of the tables runs twice, with and without
// IgnoreConvertErrors, on a destination pre-filled with a known old value:
// both runs must give the table's status; without the flag a failed
// conversion must leave the old value, a clean one must write the expected
// value; with the flag the expected (nearest) value is written. Fixed-width
// destinations carry guard bytes behind their width, so a converter writing
// more than its type's size (an 80-bit float as 16 bytes) shows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "converter_test_support.h"
#include "base/encoding.h"
#include "base/rtl_bcd.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "base/rtl_variant.h"
#include "memdata/blob.h"
#include "memdata/shared_object.h"
#include "memdata/string_heap.h"
#include "typemap/converter_manager.h"
#include "typemap/data_converters.h"

namespace tavrin {

// Statuses print as numbers in failure messages.
static void PrintTo(TConvertStatus Status, std::ostream* Out) { *Out << static_cast<int>(Status); }

namespace {

using Bytes = std::vector<uint8_t>;

// ---- values --------------------------------------------------------------

// A value in its stored form (fixed-width types), as UTF-8 text (text and
// memo types), as raw bytes (byte types) or as "kind:text" (variants).
struct Value {
  TDataType type = dtUnknown;
  // Holds the stored or raw bytes; it stays empty for text and variant values, whose content is in
  // text. Canonical relies on one of the two being empty.
  Bytes bytes;
  std::string text;
};

// Copies the first width bytes of v as they lie in memory, so width must not exceed sizeof(T). Ext
// passes 10 because a long double usually takes up more room than its 80 significant bits; the
// padding has no defined value and must stay out of the comparison.
template <class T>
Value Fixed(TDataType type, T v, size_t width = sizeof(T)) {
  Value r{type, Bytes(width), {}};
  std::memcpy(r.bytes.data(), &v, width);
  return r;
}

Value I8(int8_t v) { return Fixed(dtInt8, v); }
Value U8(uint8_t v) { return Fixed(dtUInt8, v); }
Value I16(int16_t v) { return Fixed(dtInt16, v); }
Value U16(uint16_t v) { return Fixed(dtUInt16, v); }
Value I32(int32_t v) { return Fixed(dtInt32, v); }
Value U32(uint32_t v) { return Fixed(dtUInt32, v); }
Value I64(int64_t v) { return Fixed(dtInt64, v); }
Value U64(uint64_t v) { return Fixed(dtUInt64, v); }
Value F32(float v) { return Fixed(dtSingle, v); }
Value F64(double v) { return Fixed(dtFloat, v); }
// Stored as a plain double, not as a scaled integer: Cur(1.5) and F64(1.5) hold the same eight
// bytes and differ only in the type code that picks the converter.
Value Cur(double v) { return Fixed(dtCurrency, v); }
Value Ext(long double v) { return Fixed(dtExtended, v, 10); }
// Takes the scaled integer, not the number itself: the value times 10000, so BCD(15000) stands for
// 1.5 and BCD(-5000) for -0.5.
Value BCD(int64_t v) { return Fixed(dtBCD, v); }
// Takes the raw 16-bit word instead of a bool, so that sources can hold unusual true values such
// as 2 or 0x100, and destinations can be required to hold exactly -1.
Value Bool(int16_t v) { return Fixed(dtBoolean, v); }
// Parses the decimal text into a TBcd record and keeps the record's bytes, so it can serve as a
// source as well as an expected value.
Value FMT(const char* text) { return Fixed(dtFMTBCD, StrToBcd(text)); }
Value Txt(TDataType type, const std::string& text) { return Value{type, {}, text}; }
Value Raw(TDataType type, Bytes bytes) { return Value{type, std::move(bytes), {}}; }
// Builds the same "kind:text" form that Destination::Contents gives for a variant cell, so a wrong
// variant kind fails the comparison even when the text agrees.
Value Var(TVarType kind, const std::string& text) { return Value{dtVariant, {}, std::to_string(kind) + ":" + text}; }

// Integer destinations, by type code.
Value IntOf(TDataType type, int64_t v) {
  // The casts narrow silently, so v has to fit the chosen type. Type codes without a case of their
  // own end up as an unsigned 64-bit value.
  switch (type) {
    case dtInt8: return I8(static_cast<int8_t>(v));
    case dtUInt8: return U8(static_cast<uint8_t>(v));
    case dtInt16: return I16(static_cast<int16_t>(v));
    case dtUInt16: return U16(static_cast<uint16_t>(v));
    case dtInt32: return I32(static_cast<int32_t>(v));
    case dtUInt32: return U32(static_cast<uint32_t>(v));
    case dtInt64: return I64(v);
    default: return U64(static_cast<uint64_t>(v));
  }
}

const TDataType kIntegerTypes[] = {dtInt8, dtUInt8, dtInt16, dtUInt16, dtInt32, dtUInt32, dtInt64, dtUInt64};

// Stored size in bytes, or 0 for types that have no fixed width. Canonical, Contents and Old all
// branch on that 0, so a new fixed-width type must be entered here to get its guard bytes checked.
int32_t FixedWidth(TDataType t) {
  switch (t) {
    case dtInt8: case dtUInt8: return 1;
    case dtInt16: case dtUInt16: case dtBoolean: return 2;
    case dtInt32: case dtUInt32: case dtSingle: return 4;
    case dtInt64: case dtUInt64: case dtFloat: case dtCurrency: case dtBCD: return 8;
    case dtExtended: return 10;
    case dtFMTBCD: return 34;
    default: return 0;
  }
}

// Two lower-case digits per byte in memory order, so the 16-bit value 0x1234 prints as "3412" on a
// little-endian machine.
std::string Hex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[p[i] >> 4]);
    s.push_back(digits[p[i] & 15]);
  }
  return s;
}

// Zero-terminated UTF-16 as UTF-8.
std::string WideText(const char16_t* w) { return Utf8EncodeWide(w, std::char_traits<char16_t>::length(w)); }

constexpr uint8_t kFill = 0xA5;  // old contents of fixed and byte buffers
constexpr int kGuard = 6;        // bytes behind a fixed-width value that must stay kFill

// The text of untouched guard bytes: "|" and six times "a5". Canonical and Old append it to what
// they expect, which makes a write past the width show up as an ordinary text mismatch.
std::string GuardHex() {
  const std::vector<uint8_t> fill(kGuard, kFill);
  return "|" + Hex(fill.data(), fill.size());
}

// The canonical text of an expected destination value.
std::string Canonical(const Value& v) {
  // Decimal records are compared by their text and not byte by byte. The "bcd " prefix must be the
  // same as the one Contents writes.
  if (v.type == dtFMTBCD) {
    TBcd b;
    std::memcpy(&b, v.bytes.data(), sizeof b);
    return "bcd " + BcdToStr(b) + GuardHex();
  }
  // Comparing stored bytes instead of numbers lets NaN equal NaN and tells -0.0 from 0.0.
  // I16(0x1234) becomes "3412|a5a5a5a5a5a5".
  if (FixedWidth(v.type) > 0) return Hex(v.bytes.data(), v.bytes.size()) + GuardHex();
  // Text and memo values, variants and empty values return their text. Raw byte values have no
  // text and go on to the hex form below.
  if (!v.text.empty() || v.bytes.empty()) return v.text;
  return Hex(v.bytes.data(), v.bytes.size());
}

// ---- destinations ----------------------------------------------------------

// One destination cell of any type, with an old value in it, and what it
// holds afterwards in the canonical text of Canonical().
class Destination {
 public:
  // Fills the whole buffer first, then puts in an old value that suits the type. Fixed-width,
  // dtBytes and dtVarBytes cells have no case in the switch, so the fill itself is their old
  // value.
  Destination(TDataType type, TStringHeap& heap) : type_(type), heap_(heap) {
    std::memset(buf_, kFill, sizeof buf_);
    switch (type) {
      case dtString: std::strcpy(reinterpret_cast<char*>(buf_), "old"); break;
      // Eight bytes are three UTF-16 units and the terminating zero.
      case dtWideString: std::memcpy(buf_, u"old", 8); break;
      case dtExtString: case dtExtWideString: case dtExtBytes: case dtExtVarBytes: {
        // Zeroing the 16 bytes before writing "old" leaves the block terminated whether it is read
        // as narrow or as wide text. The cell then receives the pointer to the block, not the
        // characters.
        old_ = heap_.NewBuf(16);
        std::memset(old_, 0, 16);
        std::memcpy(old_, "old", 3);
        std::memcpy(buf_, &old_, sizeof old_);
        break;
      }
      case dtMemo: case dtWideMemo: case dtBlob: {
        // The flag makes the blob a Unicode one for wide memos. Contents checks afterwards that
        // the converter left it so.
        blob_ = MakeShared<TBlob>(type == dtWideMemo);
        if (type == dtWideMemo)
          blob_->Write(0, 6, u"old");
        else
          blob_->Write(0, 3, "old");
        // The cell gets a bare pointer while blob_ keeps the reference, so the object lives as
        // long as this Destination and Contents can read it without going through the cell.
        TBlob* h = blob_.get();
        std::memcpy(buf_, &h, sizeof h);
        break;
      }
      case dtVariant: {
        variant_ = MakeShared<TVariantObject>();
        // A string variant holding "old"; Contents looks for both this kind and this text to
        // recognise an unwritten cell.
        variant_->Value = Variant(std::string("old"));
        TVariantObject* h = variant_.get();
        std::memcpy(buf_, &h, sizeof h);
        break;
      }
      default: break;
    }
  }
  // The heap block the cell holds now: the old one, or the converter's new
  // one (the converter gave the old one back).
  ~Destination() {
    // A non-null old_ marks a cell of one of the four heap types. What gets disposed is the
    // pointer now in the cell, because old_ itself may have been given back by the converter; a
    // null cell has nothing to free.
    if (old_)
      if (void* block = Cell<void*>()) heap_.DisposeBuf(block);
  }
  // A copy would hold the same heap block pointer, and both destructors would dispose of it.
  Destination(const Destination&) = delete;
  Destination& operator=(const Destination&) = delete;

  void* Ptr() { return buf_; }

  // DestLen after the conversion is needed to read a dtExtBytes block.
  std::string Contents(int32_t destLenOut) const {
    // Reads the cell back in the form Canonical gives for the expected value, so one string
    // comparison covers value, length and guard bytes. Unwritten cells of most types come back as
    // "<old>", which must agree with Old().
    const int32_t width = FixedWidth(type_);
    if (type_ == dtFMTBCD) {
      TBcd b;
      std::memcpy(&b, buf_, sizeof b);
      // If all 34 bytes are still fill, the cell counts as unwritten and the fill is not passed to
      // BcdToStr as if it were a decimal.
      bool old = true;
      for (int i = 0; i < 34; ++i) old = old && buf_[i] == kFill;
      return (old ? std::string("<old>") : "bcd " + BcdToStr(b)) + "|" + Hex(buf_ + 34, kGuard);
    }
    if (width > 0) return Hex(buf_, width) + "|" + Hex(buf_ + width, kGuard);
    switch (type_) {
      // Bounded: a missing zero character shows as trailing a5 bytes.
      case dtString: {
        const char* text = reinterpret_cast<const char*>(buf_);
        return std::string(text, strnlen(text, sizeof buf_));
      }
      case dtWideString: {
        // The string copies the full 64 bytes and adds its own terminator. If a converter leaves
        // out the zero character, the fill shows up as extra characters and the read still ends
        // within the copy.
        std::u16string w(sizeof buf_ / 2, u'\0');
        std::memcpy(w.data(), buf_, sizeof buf_);
        return WideText(w.c_str());
      }
      case dtExtString: case dtExtWideString: case dtExtBytes: case dtExtVarBytes: {
        void* block = Cell<void*>();
        // The pointer decides here, not the characters: a cell that still points to the first
        // block counts as unwritten.
        if (block == old_) return "<old>";
        if (!block) return "<null>";
        if (type_ == dtExtString) return static_cast<const char*>(block);
        if (type_ == dtExtWideString) return WideText(static_cast<const char16_t*>(block));
        const auto* b = static_cast<const uint8_t*>(block);
        // This type keeps no length in its block, so the byte count has to come from the DestLen
        // that the conversion left behind.
        if (type_ == dtExtBytes) return Hex(b, static_cast<size_t>(destLenOut));
        // The block starts with a two-byte length, low byte first, which is printed too. For 4
        // data bytes the prefix is 04 00 and six bytes are shown.
        return Hex(b, 2 + (b[0] | (b[1] << 8)));
      }
      case dtBytes: {
        // The cell stores no length, so the end is found by stripping fill bytes from the back.
        // Expected values for dtBytes must therefore not end in 0xA5, or their last bytes would be
        // taken for unwritten ones.
        size_t n = sizeof buf_;
        while (n > 0 && buf_[n - 1] == kFill) --n;
        return n == 0 ? "<old>" : Hex(buf_, n);
      }
      case dtVarBytes: {
        // With both prefix bytes still fill, the length would be 0xA5A5, far more than the 64-byte
        // cell can hold, so this cannot be confused with a written value.
        if (buf_[0] == kFill && buf_[1] == kFill) return "<old>";
        return Hex(buf_, 2 + (buf_[0] | (buf_[1] << 8)));
      }
      case dtMemo: case dtWideMemo: case dtBlob: {
        // Takes the whole blob, whatever DestLen says, so text left behind the new value would
        // show in the comparison.
        std::string raw(static_cast<size_t>(blob_->GetSize()), '\0');
        blob_->Read(0, static_cast<int32_t>(raw.size()), raw.data());
        // Blobs are recognised as unwritten by content, in narrow form or as the six UTF-16 bytes
        // of "old". A converter that wrote exactly this text would look as if it had written
        // nothing.
        if (raw == "old" || (type_ == dtWideMemo && raw == std::string("o\0l\0d\0", 6))) return "<old>";
        if (type_ == dtBlob) return Hex(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
        if (type_ == dtWideMemo) {
          // Text in a blob that has lost its Unicode mark is reported as a failure instead of
          // being decoded, since other readers would go by the mark.
          if (!blob_->IsUnicode()) return "<not unicode>";
          return Utf8EncodeWide(reinterpret_cast<const char16_t*>(raw.data()), raw.size() / 2);
        }
        return raw;
      }
      case dtVariant: {
        const Variant& v = variant_->Value;
        if (v.VarType() == varString && VarToStr(v) == "old") return "<old>";
        // Kind first, then text, matching Var(): a 32-bit 42 must read as varInteger's number, a
        // colon and 42.
        return std::to_string(v.VarType()) + ":" + VarToStr(v);
      }
      default: return "?";
    }
  }

  // The canonical text of the old value.
  std::string Old() const {
    // Must return for each type exactly what Contents returns for a cell nobody wrote to;
    // CheckIgnoreRule compares the two strings. For a 2-byte type that is "a5a5|a5a5a5a5a5a5".
    const int32_t width = FixedWidth(type_);
    if (type_ == dtFMTBCD) return "<old>" + GuardHex();
    if (width > 0) {
      const std::vector<uint8_t> fill(static_cast<size_t>(width), kFill);
      return Hex(fill.data(), fill.size()) + GuardHex();
    }
    // These two keep their characters in the cell itself, so Contents returns the real text "old"
    // and not the "<old>" mark.
    if (type_ == dtString || type_ == dtWideString) return "old";
    return "<old>";
  }

 private:
  // Copying the bytes out reads a pointer from the byte buffer without breaking the aliasing
  // rules.
  template <class T>
  T Cell() const {
    T v;
    std::memcpy(&v, buf_, sizeof v);
    return v;
  }
  TDataType type_;
  // Only a reference: the heap must outlive this object, because the destructor still disposes of
  // a block through it.
  TStringHeap& heap_;
  // Sized for the widest fixed value with its guard, 34 + 6 = 40 bytes, and for the short inline
  // texts and byte strings of the tables. The alignment suits a long double.
  alignas(16) uint8_t buf_[64];
  // Stays null for types without a heap block, which is how the destructor tells them apart.
  void* old_ = nullptr;
  TSharedRef<TBlob> blob_;
  TSharedRef<TVariantObject> variant_;
};

// ---- running a conversion through the registry -----------------------------

using convtest::Manager;
using convtest::Procedure;


// The parameters a case can vary; Convert copies them into TConvertInfo. For dtFMTBCD destinations
// destLen acts as the precision, and the tables expect no fitting when destLen and destScale are
// both 0.
struct Setting {
  int32_t destLen = 0;
  int32_t destScale = 0;
  int32_t destOffset = 0;
  int32_t sourceOffset = 0;
};

// What one run left behind. old is what an unwritten cell of the same type reads as, so a check
// for "nothing written" needs no access to the Destination, which is gone by then.
struct Outcome {
  TConvertStatus status;
  std::string contents;
  std::string old;
  int32_t sourceLen;
  int32_t destLen;
};

// Runs one conversion with a heap, destination and source buffer of its own, so the strict and the
// lenient run of a case cannot influence each other.
Outcome Convert(const Value& source, TDataType dest, const Setting& setting, bool ignore) {
  const TConvertProcedure proc = Procedure(source.type, dest);
  // A missing registration raises here instead of calling a null procedure. Tests that expect gaps
  // in the registry ask Procedure() first.
  if (!proc) throw Exception("no converter registered");
  // Declared before the destination so that it is destroyed after it; the destination's destructor
  // gives its block back to this heap.
  TStringHeap heap;
  Destination d(dest, heap);
  // Zeroed, so bytes behind a narrow source have a known value, and aligned for a long double.
  // Only the bytes of the Value are copied in: a source needs a stored form of at most 64 bytes.
  alignas(16) uint8_t src[64] = {};
  std::memcpy(src, source.bytes.data(), source.bytes.size());
  TConvertInfo ci;
  ci.StringHeap = &heap;
  ci.Source = src;
  ci.SourceOffset = setting.sourceOffset;
  ci.Dest = d.Ptr();
  ci.DestOffset = setting.destOffset;
  ci.DestLen = setting.destLen;
  ci.DestScale = setting.destScale;
  ci.IgnoreConvertErrors = ignore;
  ci.FormatSettings = &DefaultFormatSettings();
  const TConvertStatus st = proc(ci);
  // Read after the call on purpose: DestLen and SourceLen now hold what the converter reported,
  // and Contents needs the new DestLen for dtExtBytes.
  return Outcome{st, d.Contents(ci.DestLen), d.Old(), ci.SourceLen, ci.DestLen};
}

// The rule every conversion keeps: one status with and without the flag; a
// failure without it leaves the old value; a success writes the same value
// both ways.
void CheckIgnoreRule(const Outcome& strict, const Outcome& lenient, const std::string& what) {
  EXPECT_EQ(strict.status, lenient.status) << what;
  // After a failure the strict run is checked only for leaving the cell alone. Whether the lenient
  // run wrote the right value is up to the caller, as RunCases does with the table's expected
  // value.
  if (strict.status != csSuccess)
    EXPECT_EQ(strict.contents, strict.old) << what << ": written although errors were not ignored";
  else
    EXPECT_EQ(strict.contents, lenient.contents) << what;
}

// Shows the source as stored bytes, so I16(-200) appears as "38ff" on a little-endian machine,
// which also tells apart NaNs and values that print alike.
std::string Describe(const Value& source, TDataType dest, const Setting& s) {
  return "source type " + std::to_string(source.type) + " (" + Hex(source.bytes.data(), source.bytes.size()) +
         ") -> type " + std::to_string(dest) + ", DestLen " + std::to_string(s.destLen) + ", DestScale " +
         std::to_string(s.destScale) + ", DestOffset " + std::to_string(s.destOffset);
}

// Marks a length the case does not check. Zero cannot serve for this, because 0 is a real expected
// DestLen, for instance for a single byte written to a blob.
constexpr int32_t kAny = std::numeric_limits<int32_t>::min();

struct Case {
  Value source;
  Value expected;  // its type is the destination; the value written when errors are ignored
  TConvertStatus status;
  Setting setting{};
  // Both lengths are compared for the lenient run only; CheckIgnoreRule does not compare them
  // between the runs.
  int32_t destLenOut = kAny;
  int32_t sourceLenOut = kAny;
};

// The table's status and value are compared with the lenient run. The strict run is tied to it by
// CheckIgnoreRule: same status, and on success the same contents, so a strict success is measured
// against the expected value too.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const TDataType dest = c.expected.type;
    const std::string what = Describe(c.source, dest, c.setting);
    SCOPED_TRACE(what);
    const Outcome strict = Convert(c.source, dest, c.setting, false);
    const Outcome lenient = Convert(c.source, dest, c.setting, true);
    EXPECT_EQ(lenient.status, c.status);
    CheckIgnoreRule(strict, lenient, what);
    EXPECT_EQ(lenient.contents, Canonical(c.expected));
    if (c.destLenOut != kAny) {
      EXPECT_EQ(lenient.destLen, c.destLenOut);
    }
    if (c.sourceLenOut != kAny) {
      EXPECT_EQ(lenient.sourceLen, c.sourceLenOut);
    }
  }
}

// Leaves sourceOffset at 0; cases that need it spell out a Setting. Len(10, 0, 2) means ten
// characters of room, scale 0, and writing from the third character on.
Setting Len(int32_t destLen, int32_t destScale = 0, int32_t destOffset = 0) {
  Setting s;
  s.destLen = destLen;
  s.destScale = destScale;
  s.destOffset = destOffset;
  return s;
}

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

// ---- integer sources ---------------------------------------------------------

TEST(IntegerConvertersTest, NumbersAndRanges) {
  // A number that does not fit becomes the nearest end of the range: -200 gives 0 as UInt8. For
  // dtBCD that end is a whole number: 922337203685477 x 10000 still fits 64 bits, one more gives
  // 9223372036854780000 and does not. A decimal of precision 2 and scale 0 ends at 99, so -123
  // becomes -99. 9007199254740993 is 2^53 + 1, which a double cannot hold, and the rounding to
  // 9007199254740992 still counts as success.
  RunCases({
      {I16(-200), U8(0), csValueOutOfRange},
      {I32(70000), I16(32767), csValueOutOfRange},
      {I32(-70000), I16(-32768), csValueOutOfRange},
      {U32(4000000000u), I32(2147483647), csValueOutOfRange},
      {U64(kU64Max), I8(127), csValueOutOfRange},
      {U64(kU64Max), I64(kI64Max), csValueOutOfRange},
      {U64(9223372036854775808ull), I64(kI64Max), csValueOutOfRange},
      {I64(-1), U64(0), csValueOutOfRange},
      {I32(-1), U32(0), csValueOutOfRange},
      {I8(-128), U16(0), csValueOutOfRange},
      {U16(40000), I16(32767), csValueOutOfRange},
      {I64(kI64Min), I32(std::numeric_limits<int32_t>::min()), csValueOutOfRange},
      // Widening: sign- and zero-extension.
      {I8(-1), I64(-1), csSuccess},
      {U8(255), I16(255), csSuccess},
      {U8(200), I8(127), csValueOutOfRange},
      {U16(65535), I32(65535), csSuccess},
      {U32(4294967295u), I64(4294967295), csSuccess},
      {I64(kI64Max), U64(static_cast<uint64_t>(kI64Max)), csSuccess},
      // Floats: nearest, unsigned as unsigned.
      {U64(kU64Max), F64(1.8446744073709552E19), csSuccess},
      {U64(kU64Max), F32(1.8446744e19f), csSuccess},
      {U64(kU64Max), Ext(18446744073709551615.0L), csSuccess},
      {I64(kI64Min), Ext(-9223372036854775808.0L), csSuccess},
      {I64(9007199254740993), F64(9007199254740992.0), csSuccess},
      {I32(-7), Fixed(dtCurrency, -7.0), csSuccess},
      // dtBCD: value x 10000 within +-922337203685477.
      {I64(922337203685477), BCD(9223372036854770000), csSuccess},
      {I64(922337203685478), BCD(9223372036854770000), csValueOutOfRange},
      {I64(-922337203685478), BCD(-9223372036854770000), csValueOutOfRange},
      {U64(kU64Max), BCD(9223372036854770000), csValueOutOfRange},
      {I16(-3), BCD(-30000), csSuccess, Len(10, 2)},
      // dtFMTBCD: fitted to precision and scale.
      {I32(123), FMT("99"), csValueOutOfRange, Len(2, 0)},
      {I32(-123), FMT("-99"), csValueOutOfRange, Len(2, 0)},
      {I32(5), FMT("0.00"), csValueOutOfRange, Len(0, 2)},
      {I32(123), FMT("123"), csSuccess, Len(5, 2)},
      {U64(kU64Max), FMT("18446744073709551615"), csSuccess},
      {I64(kI64Min), FMT("-9223372036854775808"), csSuccess},
      // dtBoolean: all bits set for any non-zero value.
      {U8(200), Bool(-1), csSuccess},
      {U8(0), Bool(0), csSuccess},
      {I64(kI64Min), Bool(-1), csSuccess},
  });
}

// For text, SourceLen is the length of the full text and DestLen the number of characters in the
// destination: -5 with room for one gives "-", DestLen 1 and SourceLen 2. Kept old characters
// count in DestLen, so "ol42" reports 4. With a source offset, a memo reports what remains:
// "12345" from offset 2 gives 3 and 3.
TEST(IntegerConvertersTest, TextMemoBytesAndVariants) {
  // Byte destinations take the low bytes first and drop the high ones: -2 as 32 bits, cut to two
  // bytes, is FE FF. The length prefix of the variable types counts the data alone, so eight data
  // bytes are expected behind 08 00 with DestLen 8.
  RunCases({
      {I8(-5), Txt(dtString, "-"), csValueOverflow, Len(1), 1, 2},
      {I64(kI64Min), Txt(dtString, "-9223372036854775808"), csSuccess, Len(20), 20, 20},
      {U64(kU64Max), Txt(dtExtString, "18446744073709551615"), csSuccess, Len(20), 20},
      {I32(-7), Txt(dtWideString, "-7"), csSuccess, Len(10), 2, 2},
      {U16(65535), Txt(dtExtWideString, "6553"), csValueOverflow, Len(4)},
      // DestOffset keeps that many characters of the old text.
      {I32(42), Txt(dtString, "ol42"), csSuccess, Len(10, 0, 2), 4},
      {I32(42), Txt(dtExtString, "ol42"), csSuccess, Len(10, 0, 2), 4},
      // A text destination overflows where a memo is truncated.
      {I32(12345), Txt(dtString, "123"), csValueOverflow, Len(3)},
      {I32(12345), Txt(dtMemo, "123"), csStringTruncated, Len(3)},
      {I32(12345), Txt(dtWideMemo, "123"), csStringTruncated, Len(3)},
      {I32(42), Txt(dtMemo, "42"), csSuccess, Len(0), 2, 2},
      {I32(42), Txt(dtWideMemo, "42"), csSuccess, Len(0), 2},
      {I32(42), Txt(dtMemo, "ol42"), csSuccess, Len(0, 0, 2), 4},
      // A memo takes the text from SourceOffset on (a text destination never does).
      {I32(12345), Txt(dtMemo, "345"), csSuccess, Setting{0, 0, 0, 2}, 3, 3},
      {I32(12345), Txt(dtWideMemo, "5"), csSuccess, Setting{0, 0, 0, 4}, 1, 1},
      {I32(12345), Txt(dtString, "12345"), csSuccess, Setting{10, 0, 0, 2}, 5, 5},
      // Raw bytes: the stored value, little-endian.
      {I16(0x1234), Raw(dtBytes, {0x34}), csBinaryTruncated, Len(1), kAny, 2},
      {I16(0x1234), Raw(dtBytes, {0x34, 0x12}), csSuccess, Len(2), 2},
      {I64(0x0102030405060708), Raw(dtVarBytes, {8, 0, 8, 7, 6, 5, 4, 3, 2, 1}), csSuccess, Len(8), 8, 8},
      {I32(-2), Raw(dtVarBytes, {2, 0, 0xFE, 0xFF}), csBinaryTruncated, Len(2)},
      {I8(5), Raw(dtExtBytes, {5}), csSuccess, Len(1), 1, 1},
      {U32(0x11223344), Raw(dtExtVarBytes, {4, 0, 0x44, 0x33, 0x22, 0x11}), csSuccess, Len(4), 4, 4},
      {I8(-1), Raw(dtBlob, {0xFF}), csSuccess, Len(0), 0, 1},
      {U16(0xABCD), Raw(dtBlob, {0xCD}), csBinaryTruncated, Len(1)},
      // Variants of the source's width and sign.
      {I8(-5), Var(varShortInt, "-5"), csSuccess},
      {U8(250), Var(varByte, "250"), csSuccess},
      {I32(42), Var(varInteger, "42"), csSuccess},
      {U32(4000000000u), Var(varLongWord, "4000000000"), csSuccess},
      {I64(kI64Min), Var(varInt64, "-9223372036854775808"), csSuccess},
      {U64(kU64Max), Var(varUInt64, "18446744073709551615"), csSuccess},
  });
}

// ---- single, double and currency sources ---------------------------------------

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Pins down which status and value win for integers. 300.5 into Int8 gives 127 but reports the
// lost fraction, not the range. 1E18 into Int32 gives the upper limit, while 1E19, already beyond
// 64 bits, gives 0. -0.5 is a lost fraction for UInt8 but out of range for UInt64. The single
// limit is 3.4E38, below the largest float, so 3.40282E38 is refused as well.
TEST(FloatConvertersTest, IntegersFloatsAndDecimals) {
  // Decimals are cut, not rounded: 12.345 with scale 2 gives 12.34, and 1.23456 as dtBCD gives
  // 12345. The same 1.000004 loses its fraction with a status when it comes from a dtFloat, but
  // counts as a success from a dtCurrency. The float 0.1f keeps ten significant digits as a
  // decimal, 0.1000000015.
  RunCases({
      {F64(3.7), I32(3), csFractionTruncated},
      {F64(-3.7), I32(-3), csFractionTruncated},
      {F64(9223372036854775808.0), I64(0), csValueOutOfRange},
      {F64(-9223372036854775808.0), I64(kI64Min), csSuccess},
      {F64(1.5E19), U64(15000000000000000000ull), csSuccess},
      {F64(18446744073709551616.0), U64(0), csValueOutOfRange},
      {F32(70000.0f), U16(65535), csValueOutOfRange},
      {F32(-1.0f), U16(0), csValueOutOfRange},
      {F32(-0.5f), U8(0), csFractionTruncated},
      {F32(-0.5f), U64(0), csValueOutOfRange},
      {F64(300.5), I8(127), csFractionTruncated},
      {F64(1E19), I32(0), csValueOutOfRange},
      {F64(1E18), I32(2147483647), csValueOutOfRange},
      {Cur(12.0), I16(12), csSuccess},
      {F64(3.5E38), F32(3.4e38f), csValueOutOfRange},
      {F64(-3.5E38), F32(-3.4e38f), csValueOutOfRange},
      {F64(3.40282E38), F32(3.4e38f), csValueOutOfRange},
      {F64(kInf), F32(3.4e38f), csValueOutOfRange},
      {F64(0.1), F32(0.1f), csSuccess},
      {F32(0.1f), F64(static_cast<double>(0.1f)), csSuccess},
      {F32(0.1f), Ext(static_cast<long double>(0.1f)), csSuccess},
      {F64(0.1), Ext(static_cast<long double>(0.1)), csSuccess},
      {Cur(-2.5), Ext(-2.5L), csSuccess},
      // dtFloat <-> dtCurrency keep every bit, NaN included.
      {F64(kNaN), Cur(kNaN), csSuccess},
      {Cur(-kNaN), F64(-kNaN), csSuccess},
      {F64(0.30000000000000004), Cur(0.30000000000000004), csSuccess},
      // dtBCD.
      {F64(1.000004), BCD(10000), csFractionTruncated},
      {Cur(1.000004), BCD(10000), csSuccess},
      {F64(0.1), BCD(1000), csSuccess},
      {F32(0.1f), BCD(1000), csSuccess},
      {F64(2.5), BCD(20000), csInvalidValueScale, Len(10, 0)},
      {F64(-2.5), BCD(-20000), csInvalidValueScale, Len(10, 0)},
      {F64(1E15), BCD(9223372036854770000), csValueOutOfRange},
      {F64(1.23456), BCD(12345), csFractionTruncated},
      {F64(-1.23456), BCD(-12345), csFractionTruncated},
      {Cur(kNaN), BCD(0), csValueOutOfRange},
      // dtFMTBCD through the text form.
      {F64(12.345), FMT("12.34"), csInvalidValueScale, Len(4, 2)},
      {F64(12.345), FMT("12.345"), csSuccess},
      {F64(1E20), FMT("100000000000000000000"), csSuccess},
      {F64(kNaN), FMT("0.00"), csValueOutOfRange},
      {F32(0.1f), FMT("0.1000000015"), csSuccess},
      // dtBoolean.
      {F32(std::numeric_limits<float>::quiet_NaN()), Bool(-1), csSuccess},
      {F32(-0.0f), Bool(0), csSuccess},
      {F64(1E-300), Bool(-1), csSuccess},
  });
}

// A number may lose decimals but not whole digits. 12345.678 in seven characters gives "12345.6"
// and a lost fraction; in four characters even the whole part does not fit, which is an overflow.
// 1E20 has no decimals to give up, so three characters overflow although "1E2" looks like a
// number.
TEST(FloatConvertersTest, TextMemoBytesAndVariants) {
  // The byte rows show the stored form, low byte first: 1.5 is 3FF8000000000000 as a double and
  // 3FC00000 as a single. The currency row expects the double's bytes. Single and currency sources
  // both become varDouble variants.
  RunCases({
      {F64(12345.678), Txt(dtString, "12345.6"), csFractionTruncated, Len(7), 7, 9},
      {F64(12345.678), Txt(dtString, "1234"), csValueOverflow, Len(4), 4},
      {F64(12345.678), Txt(dtWideString, "12345.678"), csSuccess, Len(9), 9, 9},
      {F64(1E20), Txt(dtString, "1E2"), csValueOverflow, Len(3)},
      {F64(1E20), Txt(dtExtString, "1E20"), csSuccess, Len(4)},
      {F64(0.00000015), Txt(dtExtWideString, "1.5E-7"), csSuccess, Len(10)},
      {F64(123.5), Txt(dtString, "123.5"), csSuccess, Len(15)},
      {F64(0.0), Txt(dtString, "0"), csSuccess, Len(15)},
      {Cur(1234.5), Txt(dtString, "1234.5"), csSuccess, Len(15)},
      {F32(0.1f), Txt(dtString, "0.1000000015"), csSuccess, Len(20)},
      // With DestOffset the room shrinks below what the pre-check assumed.
      {F64(2.25), Txt(dtString, "ol2."), csStringTruncated, Len(4, 0, 2)},
      {F64(0.5), Txt(dtMemo, "0.5"), csSuccess, Len(0), 3, 3},
      {F64(12345.678), Txt(dtMemo, "12345.6"), csFractionTruncated, Len(7)},
      {F64(12345.678), Txt(dtWideMemo, "123"), csValueOverflow, Len(3)},
      {F64(1.5), Raw(dtBytes, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}), csSuccess, Len(8), kAny, 8},
      {F64(1.5), Raw(dtBytes, {0, 0, 0, 0}), csBinaryTruncated, Len(4)},
      {F32(1.5f), Raw(dtVarBytes, {4, 0, 0, 0, 0xC0, 0x3F}), csSuccess, Len(8), kAny, 4},
      {F32(1.5f), Raw(dtExtBytes, {0, 0, 0xC0, 0x3F}), csSuccess, Len(4), 4},
      {Cur(1.5), Raw(dtBlob, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}), csSuccess, Len(0)},
      {F64(1.5), Var(varDouble, "1.5"), csSuccess},
      {Cur(2.25), Var(varDouble, "2.25"), csSuccess},
      {F32(0.5f), Var(varDouble, "0.5"), csSuccess},
  });
}

// ---- extended, BCD and FMT BCD sources ---------------------------------------------

TEST(ExtendedConvertersTest, Values) {
  // These rows need a long double of 80 bits: 18446744073709551615 takes all 64 bits of its
  // mantissa, and 1E400 has no double form. Its stored 1.5 is the mantissa C000000000000000, with
  // the leading one written out, followed by the exponent word 3FFF, each low byte first.
  RunCases({
      {Ext(3.7L), I8(3), csFractionTruncated},
      {Ext(300.0L), I8(127), csValueOutOfRange},
      {Ext(-1.0L), U16(0), csValueOutOfRange},
      {Ext(1E19L), I8(0), csValueOutOfRange},
      {Ext(1.5E19L), U64(15000000000000000000ull), csSuccess},
      {Ext(18446744073709551615.0L), U64(kU64Max), csSuccess},
      {Ext(9223372036854775807.0L), I64(kI64Max), csSuccess},
      {Ext(1.23456L), BCD(12345), csFractionTruncated},
      {Ext(1E39L), F32(3.4e38f), csValueOutOfRange},
      {Ext(2.5L), F64(2.5), csSuccess},
      {Ext(2.5L), Cur(2.5), csSuccess},
      // A finite value beyond the double range is out of range, not infinite.
      {Ext(1E400L), F64(std::numeric_limits<double>::max()), csValueOutOfRange},
      {Ext(-1E400L), F64(-std::numeric_limits<double>::max()), csValueOutOfRange},
      {Ext(std::numeric_limits<long double>::infinity()), F64(kInf), csSuccess},
      {Ext(0.0001L), Bool(-1), csSuccess},
      {Ext(0.0L), Bool(0), csSuccess},
      {Ext(123.456L), FMT("123.456"), csSuccess},
      {Ext(123.456L), FMT("99.99"), csValueOutOfRange, Len(4, 2)},
      {Ext(123.456L), Txt(dtString, "123.4"), csFractionTruncated, Len(5)},
      {Ext(123.456L), Txt(dtString, "12"), csValueOverflow, Len(2)},
      {Ext(123.456L), Txt(dtMemo, "123.456"), csSuccess, Len(0)},
      {Ext(1.5L), Raw(dtBytes, {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x3F}), csSuccess, Len(10), kAny, 10},
      {Ext(1.5L), Raw(dtExtVarBytes, {10, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x3F}), csSuccess, Len(10), kAny, 10},
      {Ext(-0.25L), Var(varDouble, "-0.25"), csSuccess},
      // An 80-bit destination receives exactly 10 bytes (the guard behind stays).
      {I32(-3), Ext(-3.0L), csSuccess},
      {Bool(-1), Ext(1.0L), csSuccess},
      {F64(0.1), Ext(static_cast<long double>(0.1)), csSuccess},
      {BCD(15000), Ext(1.5L), csSuccess},
      {FMT("2.5"), Ext(2.5L), csSuccess},
  });
}

// A fraction is reported ahead of a range error: -1.5 into UInt64 gives 0 with
// csFractionTruncated, while -1.0 gives 0 with csValueOutOfRange. For dtBoolean the whole part
// decides, so 0.5 becomes false with a lost fraction, unlike the extended source, where 0.0001 is
// true.
TEST(DecimalConvertersTest, BCDSource) {
  // Scale 2 keeps 1.23 of 1.2345, hence 12300. The smallest 64-bit value stands for
  // -922337203685477.5808, so as an Int64 it loses .5808. The bytes 98 3A are 0x3A98, the scaled
  // 15000.
  RunCases({
      {BCD(15000), I32(1), csFractionTruncated},
      {BCD(-10000), U64(0), csValueOutOfRange},
      {BCD(-15000), U64(0), csFractionTruncated},
      {BCD(3000000000LL * 10000), I32(2147483647), csValueOutOfRange},
      {BCD(kI64Min), I64(kI64Min / 10000), csFractionTruncated},
      {BCD(12345), BCD(12300), csInvalidValueScale, Len(10, 2)},
      {BCD(-12345), BCD(-12300), csInvalidValueScale, Len(10, 2)},
      {BCD(12345), BCD(12345), csSuccess, Len(10, 4)},
      {BCD(15000), F64(1.5), csSuccess},
      {BCD(15000), Cur(1.5), csSuccess},
      {BCD(-5000), F32(-0.5f), csSuccess},
      {BCD(15000), FMT("1.5000"), csSuccess},
      {BCD(15000), FMT("1.5000"), csSuccess, Len(5, 1)},  // only significant decimals count
      {BCD(5000), Bool(0), csFractionTruncated},
      {BCD(20000), Bool(-1), csSuccess},
      {BCD(15000), Txt(dtString, "1.5"), csSuccess, Len(10)},
      {BCD(-5000), Txt(dtWideString, "-0.5"), csSuccess, Len(10)},
      {BCD(kI64Min), Txt(dtString, "-922337203685477.5808"), csSuccess, Len(30)},
      {BCD(12345), Txt(dtString, "1.2"), csFractionTruncated, Len(3)},
      {BCD(15000), Raw(dtBytes, {0x98, 0x3A, 0, 0, 0, 0, 0, 0}), csSuccess, Len(8), kAny, 8},
      {BCD(15000), Var(varDouble, "1.5"), csSuccess},
  });
}

// Precision 4 with scale 2 leaves two whole digits, so 123.456 goes to the limit 99.99; precision
// 5 leaves three and only the third decimal is cut. Dropping zeros is no loss: 1.500000 becomes
// 15000 with success, while 123.45678 loses its last digit and says so.
TEST(DecimalConvertersTest, FMTBCDSource) {
  // Out of range for dtBCD means the full 64-bit limits here, not the whole-number limit
  // 9223372036854770000 that integer and float sources give.
  RunCases({
      {FMT("123.456"), FMT("123.45"), csInvalidValueScale, Len(5, 2)},
      {FMT("123.456"), FMT("99.99"), csValueOutOfRange, Len(4, 2)},
      {FMT("-123.456"), FMT("-99.99"), csValueOutOfRange, Len(4, 2)},
      {FMT("1.5"), I32(1), csFractionTruncated},
      {FMT("-300"), I8(-128), csValueOutOfRange},
      {FMT("18446744073709551615"), U64(kU64Max), csSuccess},
      {FMT("-0.5"), U64(0), csFractionTruncated},
      {FMT("123.45678"), BCD(1234567), csFractionTruncated},
      {FMT("1.500000"), BCD(15000), csSuccess},
      // Beyond 64 bits: the limit of its sign, written only when ignored.
      {FMT("12345678901234567890"), BCD(kI64Max), csValueOutOfRange},
      {FMT("-12345678901234567890"), BCD(kI64Min), csValueOutOfRange},
      {FMT("2.5"), F64(2.5), csSuccess},
      {FMT("-0.25"), F32(-0.25f), csSuccess},
      // Beyond the single range: out of range, not an infinity.
      {FMT("1000000000000000000000000000000000000000000000000000"), F32(3.4e38f), csValueOutOfRange},
      {FMT("0.0001"), Bool(0), csFractionTruncated},
      {FMT("7"), Bool(-1), csSuccess},
      {FMT("-1.5"), Txt(dtString, "-1.5"), csSuccess, Len(10)},
      {FMT("-1.5"), Txt(dtExtWideString, "-1"), csFractionTruncated, Len(2)},
      {FMT("-1.5"), Txt(dtMemo, "-1.5"), csSuccess, Len(0)},
      {FMT("1.5"), Var(varDouble, "1.5"), csSuccess},
  });
}

TEST(DecimalConvertersTest, FMTBCDBytesAreTheWholeRecord) {
  const Value source = FMT("-1.5");
  // One strict run is enough, because a success is expected and the expected contents come
  // straight from the source bytes.
  const Outcome out = Convert(source, dtVarBytes, Len(34), false);
  EXPECT_EQ(out.status, csSuccess);
  EXPECT_EQ(out.sourceLen, 34);
  // 34 is 0x22, so the length prefix reads 22 00, followed by the record unchanged.
  EXPECT_EQ(out.contents, "2200" + Hex(source.bytes.data(), 34));
  // One byte less than the record needs is already a truncation.
  EXPECT_EQ(Convert(source, dtBytes, Len(33), false).status, csBinaryTruncated);
}

// The 64-bit range decides, not the destination's: -300 into Int8 yields a status in the table
// above, but -9223372036854775809 into Int32 raises. UInt64 has the unsigned range, so -1 raises
// there and 12345678901234567890 does not.
TEST(DecimalConvertersTest, IntegerPartBeyond64BitsRaises) {
  // The platform's text-to-integer error, whether or not errors are ignored.
  const struct {
    const char* decimal;
    TDataType dest;
    // The whole part as the message quotes it; 12345678901234567890.5 is reported without its
    // ".5".
    const char* text;
  } rows[] = {
      {"12345678901234567890", dtInt64, "12345678901234567890"},
      {"12345678901234567890.5", dtInt8, "12345678901234567890"},
      {"-9223372036854775809", dtInt32, "-9223372036854775809"},
      {"12345678901234567890", dtBoolean, "12345678901234567890"},
      {"18446744073709551616", dtUInt64, "18446744073709551616"},
      {"-1", dtUInt64, "-1"},
  };
  for (const auto& r : rows)
    for (bool ignore : {false, true}) {
      SCOPED_TRACE(std::string(r.decimal) + " -> " + std::to_string(r.dest) + (ignore ? " ignoring" : ""));
      try {
        // The result is of no interest: getting past this call means nothing was raised, and the
        // next line records that as a failure.
        Convert(FMT(r.decimal), r.dest, Setting{}, ignore);
        ADD_FAILURE() << "no exception";
      } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "\"" + std::string(r.text) + "\" is an invalid integer");
      }
    }
  // The largest values that fit still convert.
  EXPECT_EQ(Convert(FMT("9223372036854775807"), dtInt64, Setting{}, false).status, csSuccess);
  // The same digits raise for Int64 above, so this also shows that UInt64 is read with its own,
  // larger range.
  EXPECT_EQ(Convert(FMT("12345678901234567890"), dtUInt64, Setting{}, false).status, csSuccess);
}

// A destination cell without its blob, variant object or string heap, or a
// blob holding text of the other kind, is an internal error: it raises and
// changes nothing.
TEST(NumericConvertersTest, MissingDestinationObjectsRaise) {
  // Long enough for the widest source read here, the 10 bytes of dtExtended. The 42 in the first
  // byte gives the integer sources a plain small number that every destination could take.
  alignas(8) uint8_t source[16] = {42};
  // An empty cell: Dest points to this variable, so the cell exists but the handle in it is null.
  void* nothing = nullptr;
  // DestLen 0 sets no limit for a blob; 10 gives the heap copies room.
  auto convert = [&](TDataType s, TDataType d, TStringHeap* heap) {
    TConvertInfo ci;
    ci.StringHeap = heap;
    ci.Source = source;
    ci.Dest = &nothing;
    // A null heap doubles as the switch between the two loops below.
    ci.DestLen = heap ? 0 : 10;
    return Procedure(s, d)(ci);
  };
  // The blob and variant conversions get a working heap, so the missing object is the one thing
  // left that can make them raise.
  TStringHeap heap;
  for (TDataType s : {dtBoolean, dtInt32, dtFloat, dtExtended, dtBCD})
    for (TDataType d : {dtMemo, dtWideMemo, dtBlob, dtVariant}) {
      SCOPED_TRACE(std::to_string(s) + " -> " + std::to_string(d));
      EXPECT_THROW(convert(s, d, &heap), EAssertionFailed);
    }
  for (TDataType d : {dtExtString, dtExtWideString, dtExtBytes, dtExtVarBytes})
    EXPECT_THROW(convert(dtInt32, d, nullptr), EAssertionFailed) << d;

  // A narrow blob with text in it; the wide memo converter must refuse it rather than mix two
  // character widths in one blob.
  TSharedRef<TBlob> ansi = MakeShared<TBlob>();
  ansi->Write(0, 3, "abc");
  // A named variable is needed because the cell is the place that holds the pointer, and Dest
  // takes its address.
  TBlob* handle = ansi.get();
  TConvertInfo ci;
  ci.Source = source;
  ci.Dest = &handle;
  EXPECT_THROW(Procedure(dtInt32, dtWideMemo)(ci), EAssertionFailed);
  // The converter must have raised before touching the blob: neither its mark nor its length may
  // have changed.
  EXPECT_FALSE(ansi->IsUnicode());
  EXPECT_EQ(ansi->GetSize(), 3);
}

// ---- boolean sources -------------------------------------------------------------

TEST(BooleanConvertersTest, Values) {
  // Any non-zero word is normalised to 1 or "True"; even the byte rows get 01 00, not the stored
  // 02 00. 0x100 has a zero low byte, so a converter looking at that byte alone would call it
  // false. dtBCD ignores precision and scale here, but dtFMTBCD does not: with precision 0 and
  // scale 2 there is no room for the 1 and the result is 0.00. The variant row takes its text from
  // VarToStr, so it does not fix the spelling.
  RunCases({
      {Bool(2), I32(1), csSuccess},
      {Bool(2), Txt(dtString, "True"), csSuccess, Len(10), 4, 4},
      {Bool(2), Raw(dtBytes, {1, 0}), csSuccess, Len(2), kAny, 2},
      {Bool(0x100), U8(1), csSuccess},
      {Bool(-1), U64(1), csSuccess},
      {Bool(0), I8(0), csSuccess},
      {Bool(-1), F32(1.0f), csSuccess},
      {Bool(-1), Cur(1.0), csSuccess},
      {Bool(0), Txt(dtString, "Fal"), csValueOverflow, Len(3)},
      {Bool(0), Txt(dtWideString, "False"), csSuccess, Len(5)},
      {Bool(-1), Txt(dtExtString, "True"), csSuccess, Len(4)},
      {Bool(-1), Txt(dtExtWideString, "Tr"), csValueOverflow, Len(2)},
      {Bool(-1), Txt(dtMemo, "True"), csSuccess, Len(0), 4},
      {Bool(0), Txt(dtWideMemo, "Fa"), csStringTruncated, Len(2)},
      {Bool(-1), Raw(dtBytes, {1}), csBinaryTruncated, Len(1)},
      {Bool(7), Raw(dtVarBytes, {2, 0, 1, 0}), csSuccess, Len(2)},
      {Bool(7), Raw(dtExtBytes, {1, 0}), csSuccess, Len(2), 2},
      {Bool(0), Raw(dtExtVarBytes, {2, 0, 0, 0}), csSuccess, Len(2)},
      {Bool(-1), Raw(dtBlob, {1, 0}), csSuccess, Len(0)},
      {Bool(-1), BCD(10000), csSuccess, Len(0, 2)},
      {Bool(-1), BCD(10000), csSuccess, Len(5, 0)},
      {Bool(-1), FMT("1"), csSuccess, Len(1, 0)},
      {Bool(-1), FMT("0.00"), csValueOutOfRange, Len(0, 2)},
      {Bool(0), FMT("0"), csSuccess, Len(0, 2)},
      {Bool(3), Var(varBoolean, VarToStr(Variant(true))), csSuccess},
  });
}

// ---- NaN and infinities into integers ------------------------------------------------

TEST(FloatConvertersTest, NaNAndInfinitiesIntoEveryIntegerAreOutOfRange) {
  // Never cast: the sanitizer build (float-cast-overflow) aborts if one is.
  const float fNaN = std::numeric_limits<float>::quiet_NaN(), fInf = std::numeric_limits<float>::infinity();
  // The extended source needs values of its own type, since its converters read 80-bit numbers.
  const long double eNaN = std::numeric_limits<long double>::quiet_NaN(),
                    eInf = std::numeric_limits<long double>::infinity();
  const Value sources[] = {F32(fNaN), F32(fInf),  F32(-fInf), F64(kNaN), F64(kInf), F64(-kInf), Cur(kNaN),
                           Cur(kInf), Cur(-kInf), Ext(eNaN), Ext(eInf), Ext(-eInf), F64(-kNaN)};
  // Thirteen sources times eight integer types give 104 cases. The expected value is 0 throughout,
  // even for infinities, where one might expect the nearest end of the range.
  std::vector<Case> cases;
  for (const Value& s : sources)
    for (TDataType d : kIntegerTypes) cases.push_back({s, IntOf(d, 0), csValueOutOfRange});
  RunCases(cases);
}

// ---- the ignore rule over every pair ----------------------------------------------------

// Every registered pair from these sources (back-only destinations
// included), a spread of values and destination sizes: the status never
// depends on IgnoreConvertErrors, a failure without it never writes, and a
// success writes the same value both ways.
TEST(NumericConvertersTest, EveryPairKeepsTheIgnoreRule) {
  // The values are picked to sit at or beyond some destination's limits, to carry fractions, or to
  // be plain enough to succeed, so that all outcomes turn up. No expected values are needed,
  // because the strict and the lenient run are compared with each other.
  const std::vector<Value> sources = {
      Bool(0), Bool(2), I8(-128), I8(5), U8(255), I16(-200), I16(0x1234), U16(65535), I32(-70000), I32(42),
      U32(4000000000u), I64(kI64Min), I64(922337203685478), U64(kU64Max), U64(7), F32(-0.5f), F32(3.4e38f),
      F32(std::numeric_limits<float>::quiet_NaN()), F64(12345.678), F64(-3.7), F64(1E20), F64(kNaN), F64(-kInf),
      F64(2.5), Cur(1.000004), Cur(-kInf), Cur(0.1), Ext(1E19L), Ext(-1.23456L), Ext(1E400L),
      Ext(std::numeric_limits<long double>::quiet_NaN()), BCD(15000), BCD(-12345), BCD(kI64Min), BCD(0),
      FMT("123.456"), FMT("-0.5"), FMT("99999999999999999"), FMT("1E-20"), FMT("0")};
  // Applied to all destinations alike. The first number is a room in characters or bytes for some
  // and a precision for others, the second matters to decimals, and the last entry adds an offset
  // of 2.
  const Setting settings[] = {Len(0), Len(1), Len(2, 1), Len(4, 2), Len(10, 0), Len(40, 3), Len(6, 0, 2)};
  const TDataType dests[] = {dtBoolean,    dtInt8,     dtUInt8,         dtInt16,   dtUInt16,  dtInt32,
                             dtUInt32,     dtInt64,    dtUInt64,        dtSingle,  dtFloat,   dtCurrency,
                             dtExtended,   dtBCD,      dtFMTBCD,        dtString,  dtExtString, dtWideString,
                             dtExtWideString, dtMemo,  dtWideMemo,      dtBytes,   dtVarBytes, dtExtBytes,
                             dtExtVarBytes, dtBlob,    dtVariant};
  // These counters keep the test from passing without having tested anything, for instance with an
  // empty registry. A pair here is one source value with one destination type, so a type with
  // several values counts several times.
  int pairs = 0, conversions = 0, failures = 0;
  for (const Value& source : sources)
    for (TDataType dest : dests) {
      // Combinations without a converter are skipped, not failed; the count of pairs at the end
      // catches too many gaps.
      if (!Procedure(source.type, dest)) continue;
      ++pairs;
      for (const Setting& setting : settings) {
        const std::string what = Describe(source, dest, setting);
        // Raising a conversion error is allowed, but it must not depend on the flag, so each run
        // notes it separately.
        bool strictThrew = false, lenientThrew = false;
        Outcome strict{}, lenient{};
        try {
          strict = Convert(source, dest, setting, false);
        } catch (const EConvertError&) {
          strictThrew = true;
        }
        try {
          lenient = Convert(source, dest, setting, true);
        } catch (const EConvertError&) {
          lenientThrew = true;
        }
        // Ends the test at once: if only one run raised, its Outcome is still the empty initial
        // one and comparing it would say nothing.
        ASSERT_EQ(strictThrew, lenientThrew) << what;
        // Both runs raised, so there are no results to compare and the pair does not count as a
        // conversion.
        if (strictThrew) continue;
        ++conversions;
        if (strict.status != csSuccess) ++failures;
        EXPECT_NE(strict.status, csInvalidDataMapping) << what << ": placeholder converter";
        CheckIgnoreRule(strict, lenient, what);
        // Nothing is written behind a fixed-width destination's own width.
        if (FixedWidth(dest) > 0) {
          // Contents ends with the guard text for all fixed-width types, so it is at least these
          // 13 characters long and the substr below stays in range.
          const std::string tail = GuardHex();
          EXPECT_EQ(lenient.contents.substr(lenient.contents.size() - tail.size()), tail) << what;
        }
      }
    }
  // Each of the 14 source types reaches its 25 or 26 destinations.
  EXPECT_GT(pairs, 800);
  // A minimum number of failures shows that the strict runs really were tested for leaving the old
  // value in place.
  EXPECT_GT(failures, 100);
  // More conversions than failures means at least one success, so the comparison of written values
  // took place too.
  EXPECT_GT(conversions, failures);
}

}  // namespace
}  // namespace tavrin
