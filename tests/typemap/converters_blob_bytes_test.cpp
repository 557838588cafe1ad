// The converters from large objects (dtBlob, dtMemo, dtWideMemo) and from
// the four byte arrays, reached through the registry. Fixed-size
// destinations sit in a sentinel-filled buffer with guard bytes behind them:
// a refused value must leave every byte as it was, and no member may write
// past its width.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "converter_test_support.h"
#include "base/rtl_datetime.h"
#include "base/rtl_variant.h"
#include "memdata/blob.h"
#include "memdata/shared_object.h"
#include "memdata/sql_timestamp.h"
#include "memdata/string_heap.h"
#include "typemap/converter_manager.h"
#include "typemap/data_converters.h"

namespace tavrin {

// The test framework finds this printer by argument-dependent lookup in the namespace of the
// status type, so it has to stay outside the unnamed namespace. Failures then show the status as a
// number.
static void PrintTo(TConvertStatus Status, std::ostream* Out) { *Out << static_cast<int>(Status); }

namespace {

using Bytes = std::vector<uint8_t>;

// Differs from zero, so a byte that was left alone can be told from one that was cleared.
constexpr uint8_t kSentinel = 0xA5;
// An overrun of up to eight bytes lands in the guard and shows up as a changed sentinel.
constexpr size_t kGuard = 8;

using convtest::Manager;
using convtest::Procedure;


// A source value in its record form: a blob handle, the bytes alone, a
// 16-bit length and the bytes, or a heap block holding either.
class Source {
 public:
  // Builds the value in three layers: a blob for the large objects, otherwise the cell bytes, and
  // for the two heap-held types a copy of that cell in a block. The heap passed in has to outlive
  // the object, which keeps a pointer into it and does not dispose of it.
  Source(TDataType type, const Bytes& value, TStringHeap& heap) : type_(type) {
    switch (type) {
      case dtBlob: case dtMemo: case dtWideMemo:
        blob_ = MakeShared<TBlob>(type == dtWideMemo);
        // An empty value skips the write and leaves a blob of size zero, which is the empty case
        // the tests ask for.
        if (!value.empty()) blob_->Write(0, static_cast<int32_t>(value.size()), value.data());
        // The raw handle is what a record would hold. The counted reference beside it keeps the
        // blob alive as long as this object exists.
        handle_ = blob_.get();
        break;
      case dtBytes: case dtExtBytes:
        cell_ = value;
        break;
      default: {
        // The length goes in front, low byte first, so a two-byte value starts with 2, 0. It has
        // 16 bits, so a test value must stay below 65536 bytes.
        const uint16_t n = static_cast<uint16_t>(value.size());
        cell_.reserve(2 + value.size() + 1);
        cell_.assign({static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)});
        cell_.insert(cell_.end(), value.begin(), value.end());
        break;
      }
    }
    // One zero follows the value and is not counted in the length. It also keeps the cell from
    // being empty, so an empty byte array still has an address and a heap block of at least one
    // byte.
    cell_.push_back(0);
    if (type == dtExtBytes || type == dtExtVarBytes) {
      block_ = heap.NewBuf(static_cast<int32_t>(cell_.size()));
      std::memcpy(block_, cell_.data(), cell_.size());
    }
    len_ = static_cast<int32_t>(value.size());
  }

  // Returns the address a record field would have: for blobs and heap blocks that is the address
  // of the pointer, not of the data. The result points into this object, so the object must stay
  // in place while a conversion runs.
  void* Ptr() {
    if (blob_) return &handle_;
    if (block_) return &block_;
    return cell_.data();
  }
  int32_t Len() const { return len_; }
  TDataType Type() const { return type_; }

 private:
  TDataType type_;
  TSharedRef<TBlob> blob_;
  TBlob* handle_ = nullptr;
  Bytes cell_;
  void* block_ = nullptr;
  int32_t len_ = 0;
};

// The two lengths are read back after the call, because procedures report through them how much
// they took and how much they stored.
struct Outcome {
  TConvertStatus status;
  Bytes dest;  // the whole destination buffer, guard included
  int32_t sourceLen;
  int32_t destLen;
};

struct Args {
  // Sizes the buffer and is not handed to the procedure, which learns about the room from destLen
  // alone.
  int32_t destWidth = 0;  // bytes of the destination before the guard
  int32_t destLen = 0;
  int32_t destOffset = 0;
  int32_t sourceOffset = 0;
  int32_t sourceLen = -2;  // -2: the value's own length
  bool ignore = false;
  Bytes initial;  // the destination's bytes before the call (sentinel when empty)
};

// Runs one conversion with a heap, source and buffer of its own, so nothing carries over between
// calls. Args is read but not changed, which lets a test reuse it and alter one field at a time.
Outcome Convert(TDataType source, const Bytes& value, TDataType dest, const Args& a) {
  const TConvertProcedure proc = Procedure(source, dest);
  // Turns an unregistered pair into a test failure instead of a call through a null pointer.
  if (!proc) throw Exception("no converter registered");
  TStringHeap heap;
  Source src(source, value, heap);
  Bytes buf(static_cast<size_t>(a.destWidth) + kGuard, kSentinel);
  // Laid over the sentinels from the start of the buffer, so the initial bytes may not be longer
  // than the destination and its guard together.
  std::copy(a.initial.begin(), a.initial.end(), buf.begin());
  TConvertInfo ci;
  ci.StringHeap = &heap;
  ci.Source = src.Ptr();
  // The marker -2 leaves 0 and -1 free to be passed as real lengths.
  ci.SourceLen = a.sourceLen == -2 ? src.Len() : a.sourceLen;
  ci.SourceOffset = a.sourceOffset;
  ci.Dest = buf.data();
  ci.DestLen = a.destLen;
  ci.DestOffset = a.destOffset;
  ci.IgnoreConvertErrors = a.ignore;
  const TConvertStatus st = proc(ci);
  return {st, buf, ci.SourceLen, ci.DestLen};
}

Bytes Sentinels(size_t n) { return Bytes(n, kSentinel); }

// Copies the object's bytes in the machine's own order, which is the form a byte image has to have
// to be accepted as that type.
template <class T>
Bytes ImageOf(const T& v) {
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// Copies instead of casting the pointer, since the bytes in the buffer need not be aligned for the
// type read.
template <class T>
T ValueAt(const Bytes& b, size_t offset = 0) {
  T v;
  std::memcpy(&v, b.data() + offset, sizeof v);
  return v;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }
Bytes Tail(const Bytes& b, size_t from) { return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.end()); }

// Checks nothing, so that tests can build impossible stamps such as month 13 or hour 24.
TSQLTimeStamp Stamp(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0, uint16_t mi = 0, uint16_t s = 0,
                    uint32_t f = 0) {
  TSQLTimeStamp t;
  t.Year = y;
  t.Month = mo;
  t.Day = d;
  t.Hour = h;
  t.Minute = mi;
  t.Second = s;
  t.Fractions = f;
  return t;
}

TSQLTimeStampOffset OffsetStamp(const TSQLTimeStamp& t, int16_t tzHour, int16_t tzMinute) {
  TSQLTimeStampOffset o;
  o.Year = t.Year;
  o.Month = t.Month;
  o.Day = t.Day;
  o.Hour = t.Hour;
  o.Minute = t.Minute;
  o.Second = t.Second;
  o.Fractions = t.Fractions;
  o.TimeZoneHour = tzHour;
  o.TimeZoneMinute = tzMinute;
  return o;
}

const TDataType kByteSources[] = {dtBytes, dtVarBytes, dtExtBytes, dtExtVarBytes};
// The sources that are taken as raw images of a fixed-size value. Memos are absent because their
// content is parsed as text, as the text tests below show.
const TDataType kImageSources[] = {dtBlob, dtBytes, dtVarBytes, dtExtBytes, dtExtVarBytes};

// ---- byte images ---------------------------------------------------------------------

struct ImageCase {
  TDataType dest;
  int32_t width;
  Bytes valid;  // a W-byte image the destination accepts as it is
};

// One image per fixed-size destination, chosen to pass that type's checks. Dates count days on the
// scale where 693594 is 1899-12-30, times count milliseconds, so 3600000 is one hour, and a
// date-time is days times MSecsPerDay plus milliseconds.
std::vector<ImageCase> ImageCases() {
  // Gives the bytes 1, 2, 3 and so on. They are all different and not zero, so a swapped, dropped
  // or cleared byte changes the result.
  auto seq = [](int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(i + 1));
    return b;
  };
  return {
      {dtInt8, 1, seq(1)},
      {dtUInt8, 1, seq(1)},
      {dtInt16, 2, seq(2)},
      {dtUInt16, 2, seq(2)},
      {dtInt32, 4, seq(4)},
      {dtUInt32, 4, seq(4)},
      {dtSingle, 4, ImageOf(1.5f)},
      {dtDate, 4, ImageOf(int32_t{738000})},
      {dtTime, 4, ImageOf(int32_t{3600000})},
      {dtInt64, 8, seq(8)},
      {dtUInt64, 8, seq(8)},
      {dtFloat, 8, ImageOf(2.25)},
      {dtCurrency, 8, ImageOf(2.25)},
      {dtBCD, 8, ImageOf(int64_t{123456})},
      {dtDateTime, 8, ImageOf(738000.0 * MSecsPerDay + 5)},
      {dtExtended, 10, seq(10)},
      {dtSQLTimeStamp, 16, ImageOf(Stamp(2024, 2, 29, 23, 59, 59, 999999))},
      {dtSQLTimeStampOffset, 20, ImageOf(OffsetStamp(Stamp(2024, 1, 31, 12), -5, 30))},
      {dtFMTBCD, 34, seq(34)},
  };
}

TEST(ByteImageTest, EveryWidthFromEverySourceFamily) {
  for (const ImageCase& ic : ImageCases()) {
    for (TDataType source : kImageSources) {
      SCOPED_TRACE(::testing::Message() << "dest " << ic.dest << " source " << source);
      const bool blob = source == dtBlob;
      // The same mistake has two codes: blobs report a wrong size as a bad blob value, byte arrays
      // as a bad binary value.
      const TConvertStatus wrongSize = blob ? csInvalidBlobValue : csInvalidBinaryValue;
      Args a;
      a.destWidth = ic.width;

      // The exact width is copied as it stands; the guard stays.
      Outcome r = Convert(source, ic.valid, ic.dest, a);
      // Stops the test here, because the checks after it mean little if the plain copy already
      // fails.
      ASSERT_EQ(r.status, csSuccess);
      EXPECT_EQ(Prefix(r.dest, ic.width), ic.valid);
      EXPECT_EQ(Tail(r.dest, ic.width), Sentinels(kGuard));

      // Empty: a blob is the zero value, a byte array is no value at all.
      r = Convert(source, {}, ic.dest, a);
      if (blob) {
        EXPECT_EQ(r.status, csSuccess);
        EXPECT_EQ(Prefix(r.dest, ic.width), Bytes(ic.width, 0));
      } else {
        EXPECT_EQ(r.status, csInvalidBinaryValue);
        EXPECT_EQ(Prefix(r.dest, ic.width), Sentinels(ic.width));
      }
      EXPECT_EQ(Tail(r.dest, ic.width), Sentinels(kGuard));

      // One byte too many: refused untouched; ignored, the first W bytes.
      Bytes longer = ic.valid;
      longer.push_back(0x77);
      r = Convert(source, longer, ic.dest, a);
      EXPECT_EQ(r.status, wrongSize);
      // Compares the whole buffer, destination and guard together, so the refusal has to leave
      // both alone.
      EXPECT_EQ(r.dest, Sentinels(ic.width + kGuard));
      a.ignore = true;
      r = Convert(source, longer, ic.dest, a);
      // Ignoring errors changes what is stored, not what is reported: the status stays the same as
      // in the strict call.
      EXPECT_EQ(r.status, wrongSize);
      // A date-time that failed its image takes the replacement 1899-12-30.
      EXPECT_EQ(Prefix(r.dest, ic.width), ic.dest == dtDateTime ? ImageOf(693594.0 * MSecsPerDay) : ic.valid);
      EXPECT_EQ(Tail(r.dest, ic.width), Sentinels(kGuard));
    }
  }
}

TEST(ByteImageTest, ShortAndLongImagesWhenIgnoring) {
  // 3 bytes into dtInt32: refused untouched; ignored, the low 3 bytes
  // replaced and the fourth kept.
  for (TDataType source : kImageSources) {
    SCOPED_TRACE(source);
    const TConvertStatus wrongSize = source == dtBlob ? csInvalidBlobValue : csInvalidBinaryValue;
    Args a;
    a.destWidth = 4;
    // Starts from known bytes so that the fourth one, which a three-byte source does not reach,
    // can be recognised afterwards.
    a.initial = {9, 9, 9, 9};
    Outcome r = Convert(source, {1, 2, 3}, dtInt32, a);
    EXPECT_EQ(r.status, wrongSize);
    EXPECT_EQ(Prefix(r.dest, 4), Bytes({9, 9, 9, 9}));
    a.ignore = true;
    r = Convert(source, {1, 2, 3}, dtInt32, a);
    EXPECT_EQ(r.status, wrongSize);
    EXPECT_EQ(Prefix(r.dest, 4), Bytes({1, 2, 3, 9}));

    // 9 bytes into dtFloat, ignored: the first 8 and the status kept.
    a.destWidth = 8;
    // With no initial bytes the buffer starts out as sentinels again, which the eight-byte case
    // needs for its guard check.
    a.initial.clear();
    const Bytes nine = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    r = Convert(source, nine, dtFloat, a);
    EXPECT_EQ(r.status, wrongSize);
    EXPECT_EQ(Prefix(r.dest, 8), Prefix(nine, 8));
    EXPECT_EQ(Tail(r.dest, 8), Sentinels(kGuard));
  }
}

// Differs from the other destinations in that a refused value still writes: one byte without
// ignoring reports the wrong size and stores false. True is stored as -1 whatever the source held,
// so the bytes 0, 1, read as 256, become -1.
TEST(ByteImageTest, BooleanAlwaysReceivesAValue) {
  struct Case {
    Bytes value;
    bool ignore;
    TConvertStatus blobStatus;
    int16_t stored;
  };
  const Case cases[] = {
      {{0, 0}, false, csSuccess, 0},
      {{0, 1}, false, csSuccess, -1},
      {{1}, false, csInvalidBlobValue, 0},   // wrong size: false
      {{1}, true, csInvalidBlobValue, -1},   // the byte alone decides
      {{0}, true, csInvalidBlobValue, 0},
      {{}, false, csSuccess, 0},             // empty blob: zero
  };
  for (const Case& c : cases) {
    Args a;
    a.destWidth = 2;
    a.ignore = c.ignore;
    Outcome r = Convert(dtBlob, c.value, dtBoolean, a);
    EXPECT_EQ(r.status, c.blobStatus);
    EXPECT_EQ(ValueAt<int16_t>(r.dest), c.stored);
    EXPECT_EQ(Tail(r.dest, 2), Sentinels(kGuard));
  }
}

TEST(ByteImageTest, VarBytesLengthGovernsNotSourceLen) {
  for (TDataType source : {dtVarBytes, dtExtVarBytes}) {
    Args a;
    a.destWidth = 2;
    a.sourceLen = 7;  // ignored: the 16-bit length says 2
    Outcome r = Convert(source, {0x34, 0x12}, dtInt16, a);
    EXPECT_EQ(r.status, csSuccess);
    // The low byte comes first, so 0x34, 0x12 reads as 0x1234. A procedure that trusted the passed
    // length of 7 would report a wrong size instead.
    EXPECT_EQ(ValueAt<int16_t>(r.dest), 0x1234);
  }
}

// ---- date and stamp checks -------------------------------------------------------------

struct CheckCase {
  const char* name;
  TDataType dest;
  Bytes value;
  TConvertStatus status;  // the same with and without ignoring
  Bytes ignoredResult;    // what ignoring stores
};

// These images have the right width but a bad content, so it is the range checks that are tested
// and not the size check.
std::vector<CheckCase> CheckCases() {
  // The replacement for a bad stamp is derived from date-time zero through the library's own
  // conversion, not spelled out field by field.
  const Bytes zeroStamp = ImageOf(DateTimeToSQLTimeStamp(0.0));
  // Each type has its own replacement: day 693594 for a date, zero for a time. The all-zero stamp
  // counts as valid although month 0 is no month. With an offset the two halves are repaired
  // separately: a bad zone minute becomes 0 and the stamp stays, a bad month replaces the stamp
  // and the zone hour 3 stays.
  return {
      {"day -1", dtDate, ImageOf(int32_t{-1}), csInvalidDateTimeValue, ImageOf(int32_t{693594})},
      {"time -5", dtTime, ImageOf(int32_t{-5}), csInvalidDateTimeValue, ImageOf(int32_t{0})},
      {"negative float", dtDateTime, ImageOf(-1.5), csInvalidDateTimeValue, ImageOf(693594.0 * MSecsPerDay)},
      {"2023-02-29", dtSQLTimeStamp, ImageOf(Stamp(2023, 2, 29)), csInvalidSQLTimeStampValue, zeroStamp},
      {"month 13", dtSQLTimeStamp, ImageOf(Stamp(2023, 13, 1)), csInvalidSQLTimeStampValue, zeroStamp},
      {"hour 24", dtSQLTimeStamp, ImageOf(Stamp(2023, 1, 1, 24)), csInvalidSQLTimeStampValue, zeroStamp},
      {"all zero", dtSQLTimeStamp, ImageOf(Stamp(0, 0, 0)), csSuccess, ImageOf(Stamp(0, 0, 0))},
      {"fractions only", dtSQLTimeStamp, ImageOf(Stamp(0, 0, 0, 0, 0, 0, 5)), csSuccess,
       ImageOf(Stamp(0, 0, 0, 0, 0, 0, 5))},
      {"zone minute -30", dtSQLTimeStampOffset, ImageOf(OffsetStamp(Stamp(2023, 5, 1, 8), 0, -30)),
       csInvalidSQLTimeStampValue, ImageOf(OffsetStamp(Stamp(2023, 5, 1, 8), 0, 0))},
      {"zone minute 75", dtSQLTimeStampOffset, ImageOf(OffsetStamp(Stamp(2023, 5, 1, 8), 2, 75)),
       csInvalidSQLTimeStampValue, ImageOf(OffsetStamp(Stamp(2023, 5, 1, 8), 2, 0))},
      {"offset month 13", dtSQLTimeStampOffset, ImageOf(OffsetStamp(Stamp(2023, 13, 1), 3, 0)),
       csInvalidSQLTimeStampValue, ImageOf(OffsetStamp(DateTimeToSQLTimeStamp(0.0), 3, 0))},
  };
}

TEST(ByteImageTest, DateAndStampChecksWithAndWithoutIgnoring) {
  for (const CheckCase& cc : CheckCases()) {
    for (TDataType source : kImageSources) {
      SCOPED_TRACE(::testing::Message() << cc.name << " source " << source);
      Args a;
      // The value has exactly the width of its destination, so its size can serve as the
      // destination width.
      a.destWidth = static_cast<int32_t>(cc.value.size());
      Outcome r = Convert(source, cc.value, cc.dest, a);
      EXPECT_EQ(r.status, cc.status);
      if (cc.status == csSuccess)
        EXPECT_EQ(Prefix(r.dest, cc.value.size()), cc.value);
      else
        EXPECT_EQ(r.dest, Sentinels(cc.value.size() + kGuard)) << "a refused value is not written";
      a.ignore = true;
      r = Convert(source, cc.value, cc.dest, a);
      // The status is expected to be the same in both modes; a caller who ignores errors can still
      // see that a replacement was stored.
      EXPECT_EQ(r.status, cc.status);
      EXPECT_EQ(Prefix(r.dest, cc.value.size()), cc.ignoredResult);
      EXPECT_EQ(Tail(r.dest, cc.value.size()), Sentinels(kGuard));
    }
  }
}

// ---- text -------------------------------------------------------------------------------

Bytes Utf16Bytes(const std::u16string& w) {
  Bytes b;
  for (char16_t c : w) {
    b.push_back(static_cast<uint8_t>(c & 0xFF));
    b.push_back(static_cast<uint8_t>(c >> 8));
  }
  return b;
}

TEST(LargeObjectTextTest, MemoTextIntoStringRespectsCapacity) {
  for (TDataType source : {dtMemo, dtBlob}) {
    SCOPED_TRACE(source);
    Args a;
    // One byte more than the four characters allowed, because the terminating zero is stored in
    // addition to the length.
    a.destWidth = 5;
    a.destLen = 4;
    Outcome r = Convert(source, Text("0123456789"), dtString, a);
    EXPECT_EQ(r.status, csStringTruncated);
    // Without ignoring, a text that is too long is not stored in part: not even the first
    // characters may appear.
    EXPECT_EQ(r.dest, Sentinels(5 + kGuard));
    a.ignore = true;
    r = Convert(source, Text("0123456789"), dtString, a);
    EXPECT_EQ(r.status, csStringTruncated);
    EXPECT_EQ(Prefix(r.dest, 5), Bytes({'0', '1', '2', '3', 0}));
    EXPECT_EQ(r.destLen, 4);
    EXPECT_EQ(Tail(r.dest, 5), Sentinels(kGuard));
  }
  // A wide memo into 8-bit text and back into wide text.
  Args a;
  a.destWidth = 16;
  a.destLen = 10;
  Outcome r = Convert(dtWideMemo, Utf16Bytes(u"h\u00e9llo"), dtString, a);
  EXPECT_EQ(r.status, csSuccess);
  // The accented letter is one unit in the wide memo and two bytes in the 8-bit text, so five
  // characters become six bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.dest.data())), "h\xc3\xa9llo");
  r = Convert(dtWideMemo, Utf16Bytes(u"abc"), dtWideString, a);
  EXPECT_EQ(r.status, csSuccess);
  // The explicit count of 4 keeps the terminating zero in the expected string; without it the
  // literal would end at the c. Four units make the eight bytes compared.
  EXPECT_EQ(Prefix(r.dest, 8), Utf16Bytes(std::u16string(u"abc\0", 4)));
  r = Convert(dtMemo, Text("h\xc3\xa9"), dtWideString, a);
  EXPECT_EQ(r.status, csSuccess);
  EXPECT_EQ(Prefix(r.dest, 6), Utf16Bytes(std::u16string(u"h\u00e9\0", 3)));
}

TEST(LargeObjectTextTest, MemoTextFollowsTheTextRules) {
  struct Case {
    TDataType source;
    Bytes text;
    TDataType dest;
    TConvertStatus status;
    int64_t value;
  };
  // The texts exercise the parser: blanks around a number are accepted, 300 does not fit into
  // eight bits, and a fraction is refused for an integer. The value column counts for successful
  // rows alone.
  const Case cases[] = {
      {dtMemo, Text(" 42 "), dtInt8, csSuccess, 42},
      {dtMemo, Text("300"), dtInt8, csValueOutOfRange, 0},
      {dtMemo, Text("q1"), dtInt32, csInvalidIntegerValue, 0},
      {dtWideMemo, Utf16Bytes(u"3.5"), dtInt32, csFractionTruncated, 0},
      {dtWideMemo, Utf16Bytes(u"-7"), dtInt64, csSuccess, -7},
  };
  for (const Case& c : cases) {
    Args a;
    a.destWidth = 8;
    Outcome r = Convert(c.source, c.text, c.dest, a);
    EXPECT_EQ(r.status, c.status);
    if (c.status == csSuccess) {
      // Reads back just as many bytes as the destination type has, since the rest of the buffer
      // still holds sentinels.
      const int64_t got = c.dest == dtInt8 ? ValueAt<int8_t>(r.dest) : ValueAt<int64_t>(r.dest);
      EXPECT_EQ(got, c.value);
    } else {
      EXPECT_EQ(r.dest, Sentinels(8 + kGuard));
    }
  }
  // The memo of an unicode blob is a programming error.
  auto wide = MakeShared<TBlob>(true);
  // Calls the member directly, because Source builds a non-unicode blob for dtMemo and the
  // registry route would therefore not bring this mismatch about.
  TBlob* handle = wide.get();
  uint8_t out[4];
  TConvertInfo ci;
  ci.Source = &handle;
  ci.Dest = out;
  EXPECT_THROW(TDataConverters::MemoToInt32(ci), EAssertionFailed);
}

TEST(ByteArrayTextTest, TrailingZerosAndOddBytes) {
  struct Case {
    TDataType source;
    Bytes value;
    TDataType dest;
    Bytes expected;  // the characters' bytes and the terminating zero
    int32_t destLen;
  };
  // dtBytes and dtExtBytes lose their trailing zeros, while the forms with a stored length keep
  // them: the same four bytes give a length of 2 or of 4. Into wide text an odd last byte becomes
  // a character with a zero high byte, so 0x41, 0x00, 0x42 gives two characters, and a kept odd
  // zero also counts as one.
  const Case cases[] = {
      {dtBytes, {0x41, 0x42, 0, 0}, dtString, {0x41, 0x42, 0}, 2},
      {dtExtBytes, {0x41, 0x42, 0, 0}, dtString, {0x41, 0x42, 0}, 2},
      {dtVarBytes, {0x41, 0x42, 0, 0}, dtString, {0x41, 0x42, 0, 0, 0}, 4},
      {dtExtVarBytes, {0x41, 0x42, 0, 0}, dtString, {0x41, 0x42, 0, 0, 0}, 4},
      {dtBytes, {0x41, 0x00, 0x42}, dtWideString, {0x41, 0, 0x42, 0, 0, 0}, 2},
      {dtBytes, {0x41, 0x00, 0x00}, dtWideString, {0x41, 0, 0, 0}, 1},
      {dtExtBytes, {0x41, 0x00, 0x00, 0x00}, dtWideString, {0x41, 0, 0, 0}, 1},
      {dtVarBytes, {0x41, 0x00, 0x00}, dtWideString, {0x41, 0, 0, 0, 0, 0}, 2},
      {dtExtVarBytes, {0x41, 0x00, 0x42}, dtWideString, {0x41, 0, 0x42, 0, 0, 0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.source << " -> " << c.dest);
    Args a;
    a.destWidth = 16;
    a.destLen = 7;
    Outcome r = Convert(c.source, c.value, c.dest, a);
    EXPECT_EQ(r.status, csSuccess);
    EXPECT_EQ(Prefix(r.dest, c.expected.size()), c.expected);
    EXPECT_EQ(r.destLen, c.destLen);
  }
}

// ---- byte copies -----------------------------------------------------------------------

TEST(LargeObjectCopyTest, OffsetsAndWideBytes) {
  Args a;
  a.destWidth = 16;
  a.destLen = 16;
  // Skips "abc" of the eight characters, which leaves five to copy.
  a.sourceOffset = 3;
  Outcome r = Convert(dtMemo, Text("abcdefgh"), dtBytes, a);
  EXPECT_EQ(r.status, csSuccess);
  EXPECT_EQ(Prefix(r.dest, 5), Text("defgh"));
  EXPECT_EQ(r.sourceLen, 5);
  EXPECT_EQ(r.destLen, 5);
  // A copy into dtBytes adds neither a terminating zero nor padding, so the byte after the value
  // is still a sentinel.
  EXPECT_EQ(r.dest[5], kSentinel);

  a.sourceOffset = 0;
  r = Convert(dtWideMemo, Utf16Bytes(u"xyz"), dtBytes, a);
  EXPECT_EQ(r.status, csSuccess);
  // A wide memo is copied as raw bytes, without conversion into 8-bit text: three characters give
  // six bytes.
  EXPECT_EQ(r.destLen, 6);
  EXPECT_EQ(Prefix(r.dest, 6), Bytes({'x', 0, 'y', 0, 'z', 0}));

  // Too little room: refused, or cut when ignoring.
  a.destLen = 2;
  r = Convert(dtBlob, {1, 2, 3}, dtVarBytes, a);
  EXPECT_EQ(r.status, csBinaryTruncated);
  EXPECT_EQ(r.dest, Sentinels(16 + kGuard));
  a.ignore = true;
  r = Convert(dtBlob, {1, 2, 3}, dtVarBytes, a);
  EXPECT_EQ(r.status, csBinaryTruncated);
  // The first two bytes are the stored length, 2, and the two bytes that fit follow. The reported
  // destination length counts the value without this prefix.
  EXPECT_EQ(Prefix(r.dest, 4), Bytes({2, 0, 1, 2}));
  EXPECT_EQ(r.destLen, 2);
}

TEST(ByteArrayCopyTest, OffsetBeyondRoomWritesNothing) {
  const TDataType sources[] = {dtBlob, dtMemo, dtBytes, dtVarBytes, dtExtBytes, dtExtVarBytes};
  for (TDataType source : sources) {
    for (TDataType dest : {dtBytes, dtVarBytes}) {
      for (bool ignore : {false, true}) {
        SCOPED_TRACE(::testing::Message() << source << " -> " << dest << " ignore " << ignore);
        Args a;
        a.destWidth = 4;
        a.destLen = 4;
        // Lies behind the four bytes of room, so the space left is negative. Ignoring errors
        // cannot cut the value to fit here, and even the length prefix of dtVarBytes must not be
        // written.
        a.destOffset = 6;
        a.ignore = ignore;
        Outcome r = Convert(source, {1, 2, 3, 4, 5, 6, 7, 8}, dest, a);
        EXPECT_EQ(r.status, csBinaryTruncated);
        EXPECT_EQ(r.dest, Sentinels(4 + kGuard));
      }
    }
  }
}

TEST(ByteArrayCopyTest, IntoHeapBlocks) {
  for (TDataType source : kByteSources) {
    SCOPED_TRACE(source);
    TStringHeap heap;
    Source src(source, {1, 2, 3, 4, 5}, heap);
    // The destination is a pointer cell that starts out null; the procedure has to allocate the
    // block from the heap and store its address here.
    void* cell = nullptr;
    TConvertInfo ci;
    ci.StringHeap = &heap;
    ci.Source = src.Ptr();
    ci.SourceLen = src.Len();
    ci.SourceOffset = 1;
    ci.Dest = &cell;
    ci.DestLen = 10;
    ASSERT_EQ(Procedure(source, dtExtVarBytes)(ci), csSuccess);
    ASSERT_NE(cell, nullptr);
    const uint8_t* block = static_cast<const uint8_t*>(cell);
    // Offset 1 skips the first of five bytes, so the block holds the length 4, low byte first, and
    // then 2, 3, 4, 5.
    EXPECT_EQ(Bytes(block, block + 6), Bytes({4, 0, 2, 3, 4, 5}));
    EXPECT_EQ(ci.DestLen, 4);
    // The block belongs to whoever owns the cell, so the test gives it back itself.
    heap.DisposeBuf(cell);
  }
}

// ---- variants, blobs and GUID text --------------------------------------------------------

TEST(ByteArrayObjectsTest, VariantArrays) {
  struct Case {
    TDataType source;
    Bytes value;
    int32_t sourceOffset;
    Bytes expected;
  };
  // The last row starts behind the end of the value: this is no error but gives an empty array.
  const Case cases[] = {
      {dtBlob, {0, 1, 2, 3, 4}, 0, {0, 1, 2, 3, 4}},
      {dtBytes, {0, 1, 2, 3, 4, 5}, 2, {2, 3, 4, 5}},
      {dtVarBytes, {7, 8}, 0, {7, 8}},
      {dtExtVarBytes, {7, 8, 9}, 1, {8, 9}},
      {dtBlob, {1, 2}, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    TStringHeap heap;
    Source src(c.source, c.value, heap);
    auto object = MakeShared<TVariantObject>();
    // The cell holds a raw handle, and the counted reference above keeps the object alive during
    // the call.
    TVariantObject* handle = object.get();
    TConvertInfo ci;
    ci.StringHeap = &heap;
    ci.Source = src.Ptr();
    ci.SourceLen = src.Len();
    ci.SourceOffset = c.sourceOffset;
    ci.Dest = &handle;
    ASSERT_EQ(Procedure(c.source, dtVariant)(ci), csSuccess);
    ASSERT_TRUE(object->Value.IsArray());
    EXPECT_EQ(object->Value.ArrayLowBound(), 0);
    // The low bound is 0, so the high bound is the count less one, and -1 for the empty array.
    EXPECT_EQ(object->Value.ArrayHighBound(), static_cast<int32_t>(c.expected.size()) - 1);
    EXPECT_EQ(object->Value.Bytes(), c.expected);
    EXPECT_EQ(ci.SourceLen, static_cast<int32_t>(c.expected.size()));
  }
}

TEST(ByteArrayObjectsTest, GuidTextInStoredOrder) {
  Bytes sixteen;
  // Gives 0x00, 0x11, 0x22 up to 0xFF, so each pair of digits in the text shows which byte it came
  // from. The digits appear in stored order, without the byte swapping that the usual GUID record
  // layout applies to its first three groups.
  for (int i = 0; i < 16; ++i) sixteen.push_back(static_cast<uint8_t>(0x10 * (i % 16) + i));
  for (TDataType source : kByteSources) {
    SCOPED_TRACE(source);
    Args a;
    // Room for the 38 characters and the terminating zero.
    a.destWidth = 39;
    Outcome r = Convert(source, sixteen, dtGuid, a);
    EXPECT_EQ(r.status, csSuccess);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.dest.data())), "{00112233-4455-6677-8899-AABBCCDDEEFF}");
    EXPECT_EQ(r.destLen, 38);

    r = Convert(source, Prefix(sixteen, 15), dtGuid, a);
    EXPECT_EQ(r.status, csInvalidGUIDValue);
    EXPECT_EQ(r.dest, Sentinels(39 + kGuard));
    a.ignore = true;
    r = Convert(source, Prefix(sixteen, 15), dtGuid, a);
    EXPECT_EQ(r.status, csInvalidGUIDValue);
    // Ignoring does not format the 15 bytes that are there; the text of the zero GUID is stored
    // and the error status stays.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.dest.data())), "{00000000-0000-0000-0000-000000000000}");
  }
}

TEST(ByteArrayObjectsTest, RawBlobWrites) {
  for (TDataType source : kByteSources) {
    SCOPED_TRACE(source);
    TStringHeap heap;
    const Bytes ten = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    Source src(source, ten, heap);
    auto blob = MakeShared<TBlob>(false);
    const Bytes old = {1, 2, 3, 4, 5, 6};
    blob->Write(0, 6, old.data());
    TBlob* handle = blob.get();
    TConvertInfo ci;
    ci.StringHeap = &heap;
    ci.Source = src.Ptr();
    ci.SourceLen = src.Len();
    ci.Dest = &handle;
    // Starts inside the six old bytes: the first four remain, the last two are overwritten and the
    // blob grows to 4 + 10 = 14.
    ci.DestOffset = 4;
    ASSERT_EQ(Procedure(source, dtBlob)(ci), csSuccess);
    Bytes got(static_cast<size_t>(blob->GetSize()));
    blob->Read(0, blob->GetSize(), got.data());
    Bytes want = {1, 2, 3, 4};
    want.insert(want.end(), ten.begin(), ten.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(ci.DestLen, 14);

    // Offset 0 replaces the content; a limit below the value is refused.
    ci.DestOffset = 0;
    // The length fields are used in both directions, so they are set again before each further
    // call on the same record.
    ci.SourceLen = src.Len();
    ci.DestLen = 4;
    EXPECT_EQ(Procedure(source, dtBlob)(ci), csBinaryTruncated);
    // The refused write must leave the blob as it was, so it still has the 14 bytes of the first
    // call.
    EXPECT_EQ(blob->GetSize(), 14);
    // A destination length of 0 means no limit here, since ten bytes are then accepted.
    ci.DestLen = 0;
    ci.SourceLen = src.Len();
    ASSERT_EQ(Procedure(source, dtBlob)(ci), csSuccess);
    got.assign(static_cast<size_t>(blob->GetSize()), 0);
    blob->Read(0, blob->GetSize(), got.data());
    // Ten bytes and not 14: a write at offset 0 also drops the old content behind the new value.
    EXPECT_EQ(got, ten);
  }
}

}  // namespace

}  // namespace tavrin
