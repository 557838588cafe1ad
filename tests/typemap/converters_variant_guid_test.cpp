// The converters from variants and from GUID text, reached through the
// registry, and the unit's globals (status texts, the per-thread working
// format record, start and end steps). Destinations sit in sentinel-filled
// buffers: a refused value must leave them as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "converter_test_support.h"
#include "base/rtl_datetime.h"
#include "base/rtl_sysutils.h"
#include "base/rtl_variant.h"
#include "memdata/blob.h"
#include "memdata/shared_object.h"
#include "memdata/string_heap.h"
#include "typemap/converter_manager.h"
#include "typemap/data_converters.h"
#include "typemap/map_rules.h"
#include "typemap/typemap_unit.h"

namespace tavrin {

// googletest finds PrintTo by argument-dependent lookup, which does not search the unnamed
// namespace below, so the function stands in tavrin itself. The cast makes a failed comparison
// show the status as a number, whatever the enum's underlying type.
static void PrintTo(TConvertStatus Status, std::ostream* Out) { *Out << static_cast<int>(Status); }

namespace {

using Bytes = std::vector<uint8_t>;
// Nonzero, so zero bytes written by a converter also stand out from untouched memory.
constexpr uint8_t kSentinel = 0xA5;

using convtest::Manager;
using convtest::Procedure;


// Result of one conversion. The two lengths are copied out of the convert info after the call, so
// a test sees what the converter left there and not what was passed in.
struct VariantRun {
  TConvertStatus status;
  Bytes dest;
  int32_t destLen;
  int32_t sourceLen;
};

// Runs the registered dtVariant converter for the given destination type over a fresh sentinel
// buffer. A pair with no converter raises an exception, so the test fails with a message instead
// of calling an empty procedure.
VariantRun FromVariant(const Variant& v, TDataType dest, bool ignore, int32_t destLen = 0, int32_t destScale = 0,
                       int32_t destOffset = 0) {
  auto object = MakeShared<TVariantObject>();
  object->Value = v;
  TVariantObject* handle = object.get();
  // Must stay larger than any expected image plus its offset, because the tests also read the byte
  // just after the image.
  Bytes buf(48, kSentinel);
  TConvertInfo ci;
  // A variant source is passed as the address of a handle, not of the variant itself. Both the
  // handle and the shared object behind it have to live until the converter returns.
  ci.Source = &handle;
  ci.Dest = buf.data();
  ci.DestLen = destLen;
  ci.DestScale = destScale;
  ci.DestOffset = destOffset;
  ci.IgnoreConvertErrors = ignore;
  const TConvertProcedure proc = Procedure(dtVariant, dest);
  if (!proc) throw Exception("no converter registered");
  const TConvertStatus st = proc(ci);
  return {st, buf, ci.DestLen, ci.SourceLen};
}

template <class T>
T ValueAt(const Bytes& b) {
  // Copying the bytes avoids reading the buffer through a wrongly typed or misaligned pointer. T
  // must be trivially copyable and no larger than the buffer.
  T v;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

template <class T>
Bytes ImageOf(T v) {
  // The image has the host's byte order and exactly the size of T, so the type used in a table row
  // also fixes how many bytes the converter may write.
  Bytes b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}

// n must not exceed the size of b, since nothing here checks it.
Bytes Head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

// ---- variants into numbers, booleans and dates ------------------------------------------

struct ValueCase {
  const char* name;
  Variant value;
  TDataType dest;
  int32_t destLen;
  int32_t destScale;
  TConvertStatus status;
  Bytes ignored;  // what ignoring stores (the status is the same)
};

// Each row gives a value that does not fit its destination, the status it must yield and the bytes
// stored when errors are ignored. Depending on the row those bytes are the nearest limit, a cut
// value or zero.
std::vector<ValueCase> ValueCases() {
  const TDateTime noon = EncodeDateTime(2024, 3, 1, 12, 0, 0, 0);
  const TDateTime midnight = EncodeDateTime(2024, 3, 1, 0, 0, 0, 0);
  // A dtDate destination holds the 32-bit day number of the time stamp, so noon cut to a date must
  // equal the image of midnight's day.
  const int32_t day = DateTimeToTimeStamp(midnight).Date;
  // BCD images are the value times 10000, cut toward zero: 12.34567 gives 123456, not 123457, and
  // at scale 2 both 12.345 and -12.345 keep two decimals, giving 123400 and -123400. 1e16 would
  // need 1e20, beyond 64 bits, so it stops at the limit. The integer types differ: 5e9 into uint32
  // is out of range and stores 4294967295, while into int32 it is an invalid integer and stores 0.
  // Noon as a time is 12 * 3600000 = 43200000 milliseconds.
  return {
      {"300 into int8", Variant(int32_t{300}), dtInt8, 0, 0, csValueOutOfRange, ImageOf(int8_t{127})},
      {"-300 into int8", Variant(int32_t{-300}), dtInt8, 0, 0, csValueOutOfRange, ImageOf(int8_t{-128})},
      {"-1 into uint8", Variant(int32_t{-1}), dtUInt8, 0, 0, csValueOutOfRange, ImageOf(uint8_t{0})},
      {"70000 into int16", Variant(int32_t{70000}), dtInt16, 0, 0, csValueOutOfRange, ImageOf(int16_t{32767})},
      {"-1 into uint32", Variant(int32_t{-1}), dtUInt32, 0, 0, csValueOutOfRange, ImageOf(uint32_t{0})},
      {"5e9 into uint32", Variant(int64_t{5000000000}), dtUInt32, 0, 0, csValueOutOfRange,
       ImageOf(uint32_t{4294967295u})},
      {"text into int32", Variant("twelve"), dtInt32, 0, 0, csInvalidIntegerValue, ImageOf(int32_t{0})},
      {"5e9 into int32", Variant(int64_t{5000000000}), dtInt32, 0, 0, csInvalidIntegerValue, ImageOf(int32_t{0})},
      {"text into float", Variant("x"), dtFloat, 0, 0, csInvalidNumericValue, ImageOf(0.0)},
      {"12.34567 into bcd", Variant(12.34567), dtBCD, 0, 0, csFractionTruncated, ImageOf(int64_t{123456})},
      {"12.345 scale 2", Variant(12.345), dtBCD, 10, 2, csInvalidValueScale, ImageOf(int64_t{123400})},
      {"-12.345 scale 2", Variant(-12.345), dtBCD, 10, 2, csInvalidValueScale, ImageOf(int64_t{-123400})},
      {"1e16 into bcd", Variant(1e16), dtBCD, 0, 0, csValueOutOfRange, ImageOf(int64_t{9223372036854770000})},
      {"-1e16 into bcd", Variant(-1e16), dtBCD, 0, 0, csValueOutOfRange, ImageOf(int64_t{-9223372036854770000})},
      {"text into bcd", Variant("x"), dtBCD, 0, 0, csInvalidNumericValue, ImageOf(int64_t{0})},
      {"text into boolean", Variant("maybe"), dtBoolean, 0, 0, csInvalidBooleanValue, ImageOf(int16_t{0})},
      {"noon into date", Variant::FromDate(noon), dtDate, 0, 0, csDataTruncated, ImageOf(day)},
      {"date into time", Variant::FromDate(noon), dtTime, 0, 0, csDataTruncated, ImageOf(int32_t{43200000})},
      {"text into date", Variant("no date"), dtDate, 0, 0, csInvalidDateTimeValue, ImageOf(int32_t{0})},
      {"text into datetime", Variant("no date"), dtDateTime, 0, 0, csInvalidDateTimeValue, ImageOf(0.0)},
  };
}

// Runs each row twice. Ignoring errors changes only what is stored; the status is still the
// failure, so a caller can tell that the value was altered.
TEST(VariantConvertersTest, FailuresWithAndWithoutIgnoring) {
  for (const ValueCase& vc : ValueCases()) {
    SCOPED_TRACE(vc.name);
    VariantRun r = FromVariant(vc.value, vc.dest, false, vc.destLen, vc.destScale);
    EXPECT_EQ(r.status, vc.status);
    EXPECT_EQ(r.dest, Bytes(48, kSentinel)) << "a refused value is not written";
    r = FromVariant(vc.value, vc.dest, true, vc.destLen, vc.destScale);
    EXPECT_EQ(r.status, vc.status);
    EXPECT_EQ(Head(r.dest, vc.ignored.size()), vc.ignored);
    // The byte after the image must be untouched, which catches a converter that writes a wider
    // type than the destination has.
    EXPECT_EQ(r.dest[vc.ignored.size()], kSentinel);
  }
}

TEST(VariantConvertersTest, Successes) {
  VariantRun r = FromVariant(Variant(int32_t{-5}), dtInt16, false);
  EXPECT_EQ(r.status, csSuccess);
  EXPECT_EQ(ValueAt<int16_t>(r.dest), -5);
  r = FromVariant(Variant("77"), dtUInt64, false);
  EXPECT_EQ(r.status, csSuccess);
  EXPECT_EQ(ValueAt<uint64_t>(r.dest), 77u);
  // Same image as the refused 12.345 at scale 2, but here no digit is lost, so the status is
  // success.
  r = FromVariant(Variant(12.34), dtBCD, false, 10, 2);
  EXPECT_EQ(r.status, csSuccess);
  EXPECT_EQ(ValueAt<int64_t>(r.dest), 123400);
  // Four decimals are just what the BCD image can hold; the fifth one in 12.34567 is what makes
  // that row fail.
  r = FromVariant(Variant(-12.3456), dtBCD, false);
  EXPECT_EQ(r.status, csSuccess);
  EXPECT_EQ(ValueAt<int64_t>(r.dest), -123456);
  // True is stored as a 16-bit -1, all bits set, and not as 1.
  r = FromVariant(Variant(true), dtBoolean, false);
  EXPECT_EQ(ValueAt<int16_t>(r.dest), -1);
  r = FromVariant(Variant(2.5), dtSingle, false);
  EXPECT_EQ(ValueAt<float>(r.dest), 2.5f);
  // 1e300 is a valid double but far above the largest float, about 3.4e38. It is reported as an
  // invalid numeric value, unlike a BCD overflow, which is out of range.
  r = FromVariant(Variant(1e300), dtSingle, false);
  EXPECT_EQ(r.status, csInvalidNumericValue);

  // 1899-12-30 is day zero of TDateTime, so this value has no date part to lose and converts to a
  // time without the truncation status.
  const TDateTime t = EncodeDateTime(1899, 12, 30, 6, 0, 0, 0);
  r = FromVariant(Variant::FromDate(t), dtTime, false);
  EXPECT_EQ(r.status, csSuccess);
  EXPECT_EQ(ValueAt<int32_t>(r.dest), 6 * 3600000);
  const TDateTime d = EncodeDateTime(2024, 3, 1, 0, 0, 1, 0);
  r = FromVariant(Variant::FromDate(d), dtDateTime, false);
  EXPECT_EQ(r.status, csSuccess);
  const TTimeStamp ts = DateTimeToTimeStamp(d);
  // A dtDateTime destination holds a double counting milliseconds: the day number times the
  // milliseconds in a day, plus 1000 for the one second. The cast comes first so that the product
  // is formed in double, as it is far beyond 32 bits; it is still below 2^53, so the exact
  // comparison holds.
  EXPECT_EQ(ValueAt<double>(r.dest), static_cast<double>(ts.Date) * MSecsPerDay + 1000);
}

// ---- variants into text and bytes -----------------------------------------------------------

TEST(VariantConvertersTest, TextAndBytes) {
  // Null becomes empty text: a terminator is written and the length is 0, with a success status.
  VariantRun r = FromVariant(Variant::Null(), dtString, false, 10);
  EXPECT_EQ(r.status, csSuccess);
  EXPECT_EQ(r.dest[0], 0);
  EXPECT_EQ(r.destLen, 0);

  // Two bytes per character, low byte first, followed by a two-byte terminator.
  r = FromVariant(Variant(int32_t{42}), dtWideString, false, 10);
  EXPECT_EQ(r.status, csSuccess);
  EXPECT_EQ(Head(r.dest, 6), Bytes({'4', 0, '2', 0, 0, 0}));

  // Seven characters do not fit in three, and the text is refused whole: not even the first three
  // are stored.
  r = FromVariant(Variant("toolong"), dtString, false, 3);
  EXPECT_EQ(r.status, csStringTruncated);
  EXPECT_EQ(r.dest, Bytes(48, kSentinel));

  // Expected bytes are those from offset 3 on, and destLen is the end position: 3 plus the bytes
  // written. Text counts its terminator, so "abc" ends at 3 + 4 = 7 and its wide form at 3 + 8 =
  // 11.
  struct BytesCase {
    const char* name;
    Variant value;
    TConvertStatus status;
    Bytes written;
    int32_t destLen;
  };
  // Declared before the table because the object row refers to its address; it has to outlive the
  // loop.
  TObject object;
  const BytesCase cases[] = {
      {"null", Variant::Null(), csSuccess, {}, 3},
      {"8-bit text", Variant("abc"), csSuccess, {'a', 'b', 'c', 0}, 7},
      {"wide text", Variant(WideString(u"abc")), csSuccess, {'a', 0, 'b', 0, 'c', 0, 0, 0}, 11},
      {"int16", Variant(int16_t{0x0102}), csSuccess, {2, 1}, 5},
      {"byte array", Variant::FromBytes({9, 8, 7}), csSuccess, {9, 8, 7}, 6},
      {"object", Variant::FromUnknownRef(&object), csInvalidDataMapping, {}, 3},
  };
  for (const BytesCase& c : cases) {
    SCOPED_TRACE(c.name);
    r = FromVariant(c.value, dtBytes, false, 20, 0, 3);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.destLen, c.destLen);
    EXPECT_EQ(Bytes(r.dest.begin() + 3, r.dest.begin() + 3 + static_cast<std::ptrdiff_t>(c.written.size())),
              c.written);
    // For the rows that write nothing, the comparison above is between two empty ranges, so this
    // check is the one that proves the buffer was left alone.
    EXPECT_EQ(r.dest[3 + c.written.size()], kSentinel);
    // The three bytes before the offset belong to the caller and must survive.
    EXPECT_EQ(Head(r.dest, 3), Bytes(3, kSentinel));
  }
}

// For a blob the destination is the address of a handle to an existing blob, which the converter
// fills; it is not a raw buffer.
TEST(VariantConvertersTest, IntoBlob) {
  auto object = MakeShared<TVariantObject>();
  object->Value = Variant::FromBytes({1, 2, 3, 4});
  TVariantObject* handle = object.get();
  auto blob = MakeShared<TBlob>(false);
  TBlob* blobHandle = blob.get();
  TConvertInfo ci;
  ci.Source = &handle;
  ci.Dest = &blobHandle;
  ASSERT_EQ(Procedure(dtVariant, dtBlob)(ci), csSuccess);
  // A fatal check, since the read below asks for exactly four bytes.
  ASSERT_EQ(blob->GetSize(), 4);
  Bytes got(4);
  blob->Read(0, 4, got.data());
  EXPECT_EQ(got, Bytes({1, 2, 3, 4}));
}

// ---- GUID text -------------------------------------------------------------------------------

struct GuidRun {
  TConvertStatus status;
  Bytes dest;
};

// Converts GUID text with an explicit length; destLen is the room in bytes. The const_cast only
// satisfies the non-const Source field, and text stays alive for the whole call.
GuidRun FromGuid(const std::string& text, TDataType dest, int32_t destLen, bool ignore) {
  Bytes buf(40, kSentinel);
  TConvertInfo ci;
  ci.Source = const_cast<char*>(text.c_str());
  ci.SourceLen = static_cast<int32_t>(text.size());
  ci.Dest = buf.data();
  ci.DestLen = destLen;
  ci.IgnoreConvertErrors = ignore;
  const TConvertStatus st = Procedure(dtGuid, dest)(ci);
  return {st, buf};
}

// The bytes follow the hex digits from left to right. The in-memory layout of a GUID structure on
// a little-endian machine would swap the first three groups, starting with 67 45 23 01.
const Bytes kGuidBytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                          0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

// Braces and letter case must make no difference to the result.
TEST(GuidConvertersTest, TextToBytesInTextOrder) {
  for (const char* text : {"{01234567-89AB-CDEF-FEDC-BA9876543210}", "01234567-89ab-cdef-fedc-ba9876543210"}) {
    SCOPED_TRACE(text);
    GuidRun r = FromGuid(text, dtBytes, 16, false);
    EXPECT_EQ(r.status, csSuccess);
    EXPECT_EQ(Head(r.dest, 16), kGuidBytes);
    EXPECT_EQ(r.dest[16], kSentinel);
    // dtVarBytes puts a two-byte length, low byte first, ahead of the data. The room of 16 counts
    // the data alone, so 18 bytes are written in all.
    r = FromGuid(text, dtVarBytes, 16, false);
    EXPECT_EQ(r.status, csSuccess);
    EXPECT_EQ(Head(r.dest, 2), Bytes({16, 0}));
    EXPECT_EQ(Bytes(r.dest.begin() + 2, r.dest.begin() + 18), kGuidBytes);
  }
}

// Malformed texts yield the invalid GUID status, while well-formed text with too little room
// yields the truncation status.
TEST(GuidConvertersTest, RefusedTexts) {
  struct Case {
    const char* text;
    int32_t room;
    TConvertStatus status;
    size_t zeroed;  // bytes set to zero when ignoring
  };
  // The bad digit is tried at the first and the last place of a group. Text without dashes or with
  // an unclosed brace is refused too, though all 32 digits are there.
  const Case cases[] = {
      {"{zzzzzzzz-89AB-CDEF-FEDC-BA9876543210}", 16, csInvalidGUIDValue, 16},
      {"{0123456z-89AB-CDEF-FEDC-BA9876543210}", 16, csInvalidGUIDValue, 16},
      {"1234", 16, csInvalidGUIDValue, 16},
      {"0123456789ABCDEFFEDCBA9876543210", 16, csInvalidGUIDValue, 16},
      {"{01234567-89AB-CDEF-FEDC-BA9876543210", 16, csInvalidGUIDValue, 16},
      {"{01234567-89AB-CDEF-FEDC-BA9876543210}", 8, csBinaryTruncated, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    GuidRun r = FromGuid(c.text, dtBytes, c.room, false);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.dest, Bytes(40, kSentinel));
    r = FromGuid(c.text, dtBytes, c.room, true);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Head(r.dest, c.zeroed), Bytes(c.zeroed, 0));
    // Zeroing covers the given room and no more: with a room of 8, byte 8 must still hold the
    // sentinel.
    EXPECT_EQ(r.dest[c.zeroed], kSentinel);
  }
  // The length of a refused dtVarBytes value reads 0.
  GuidRun r = FromGuid("1234", dtVarBytes, 16, false);
  EXPECT_EQ(r.status, csInvalidGUIDValue);
  // Even without ignoring errors the length field is written, so a reader sees an empty value; the
  // data after it stays untouched.
  EXPECT_EQ(Head(r.dest, 2), Bytes({0, 0}));
  EXPECT_EQ(r.dest[2], kSentinel);
}

TEST(GuidConvertersTest, RoundTripThroughByteText) {
  // Bytes -> GUID text -> bytes gives the bytes back, for every byte source
  // form a GUID member writes.
  Bytes text(40, 0);
  TConvertInfo ci;
  ci.Source = const_cast<uint8_t*>(kGuidBytes.data());
  ci.SourceLen = 16;
  ci.Dest = text.data();
  ASSERT_EQ(Procedure(dtBytes, dtGuid)(ci), csSuccess);
  // The buffer was filled with zeros, so building the string stops inside its 40 bytes, after the
  // 38 characters of the braced form.
  const std::string guid(reinterpret_cast<const char*>(text.data()));
  EXPECT_EQ(guid, "{01234567-89AB-CDEF-FEDC-BA9876543210}");
  for (TDataType dest : {dtExtBytes, dtExtVarBytes}) {
    SCOPED_TRACE(dest);
    // Handed to the converter through StringHeap. It must stay alive while the block behind the
    // cell is read below.
    TStringHeap heap;
    void* cell = nullptr;
    TConvertInfo back;
    back.StringHeap = &heap;
    back.Source = const_cast<char*>(guid.c_str());
    back.SourceLen = 38;
    // The destination is a pointer cell: the converter stores the address of a block there instead
    // of writing the bytes in place.
    back.Dest = &cell;
    back.DestLen = 16;
    ASSERT_EQ(Procedure(dtGuid, dest)(back), csSuccess);
    const uint8_t* block = static_cast<const uint8_t*>(cell);
    // The variable-length form starts its block with the two-byte length, which is skipped to
    // reach the data.
    const size_t skip = dest == dtExtVarBytes ? 2 : 0;
    EXPECT_EQ(Bytes(block + skip, block + skip + 16), kGuidBytes);
    back.SourceLen = 38;  // the member leaves the byte count there
    back.DestLen = 8;
    EXPECT_EQ(static_cast<int>(Procedure(dtGuid, dest)(back)), static_cast<int>(csBinaryTruncated));
  }
  // Into wide text, a measured length counts to the zero byte.
  Bytes wide(80, kSentinel);
  TConvertInfo w;
  w.Source = const_cast<char*>(guid.c_str());
  w.SourceLen = -1;
  w.Dest = wide.data();
  // Counted in characters, not bytes: 38 characters and a terminator take 78 of the 80 bytes.
  w.DestLen = 38;
  ASSERT_EQ(Procedure(dtGuid, dtWideString)(w), csSuccess);
  EXPECT_EQ(w.DestLen, 38);
  EXPECT_EQ(wide[0], '{');
  // The last character has index 37, so its low byte is at 74.
  EXPECT_EQ(wide[74], '}');
}

// ---- unit globals ------------------------------------------------------------------------------

TEST(TypeMapUnitTest, StatusTextsIndexedByStatus) {
  // The position in this table is the numeric value of the status, so a reordered enum shows up as
  // mismatched texts. Entry 0 is success and has no text.
  const char* const expected[ConvertStatusCount] = {
      "",
      "Binary value is too long: %s",
      "String value is too long: %s",
      "Date or time value was truncated: %s",
      "Fractional part was truncated: %s",
      "Invalid binary value: %s",
      "Invalid blob value: %s",
      "Value can't be converted: %s",
      "%s has invalid scale",
      "Value is too long: %s",
      "Value is out of range: %s",
      "%s is an invalid boolean value",
      "%s is an invalid GUID value",
      "%s is an invalid Interval value",
      "%s is an invalid date or time value",
      "%s is an invalid SQLTimeStamp value",
      "%s is an invalid integer value",
      "%s is an invalid numeric value",
  };
  // A newly added status stops the build here until the table gets its text; otherwise the missing
  // entries would silently be null pointers.
  static_assert(ConvertStatusCount == 18);
  for (int i = 0; i < ConvertStatusCount; ++i)
    EXPECT_STREQ(ConvertStatusMessageText(static_cast<TConvertStatus>(i)), expected[i]) << i;
  // The value just past the last status must give an empty text rather than index beyond the
  // table.
  EXPECT_STREQ(ConvertStatusMessageText(static_cast<TConvertStatus>(18)), "");
}

// A change made on this thread must not reach another one, whose record starts from the parse
// settings.
TEST(TypeMapUnitTest, WorkingFormatRecordIsPerThread) {
  TFormatSettings& mine = InternalFormatSettings();
  EXPECT_EQ(mine.ShortDateFormat, ParseFormatSettings().ShortDateFormat);
  mine.ShortDateFormat = "dd/mm/yyyy";
  std::string seen;
  // The lambda writes seen by reference; the join orders that write before the comparison.
  std::thread other([&seen] { seen = InternalFormatSettings().ShortDateFormat; });
  other.join();
  EXPECT_EQ(seen, ParseFormatSettings().ShortDateFormat);
  // The record lasts as long as the thread, so the changed format would otherwise carry over into
  // later tests on it.
  mine.ShortDateFormat = ParseFormatSettings().ShortDateFormat;
}

TEST(TypeMapUnitTest, DateParsesOnSeveralThreads) {
  // Four threads converting date text at once, each with its own format.
  const char* texts[] = {"2024-03-01", "01.03.2024", "2024-03-01 10:11:12", "10:11:12"};
  const TDataType dests[] = {dtDate, dtDate, dtDateTime, dtTime};
  const char* formats[] = {"yyyy-mm-dd", "dd.mm.yyyy", "", "hh:nn:ss"};
  std::vector<std::thread> threads;
  // Each thread counts in its own slot, so no lock is needed, and the slots are read only after
  // the joins.
  int failures[4] = {};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the
    // arrays are captured by reference and outlive the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Eight bytes cover the widest destination used here, the double of dtDateTime.
        uint8_t out[8] = {};
        std::string text = texts[t];
        TConvertInfo ci;
        ci.Source = text.data();
        ci.SourceLen = static_cast<int32_t>(text.size());
        ci.Dest = out;
        ci.Format = formats[t];
        // Each thread sets a different format 200 times over, so a record shared between threads
        // would soon make another thread's parse fail.
        InternalFormatSettings().ShortDateFormat = formats[t];
        if (Procedure(dtString, dests[t])(ci) != csSuccess) ++failures[t];
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], 0) << texts[t];
}

TEST(TypeMapUnitTest, StartAndEndSteps) {
  // Start while up changes nothing; after the end the state is made afresh.
  TDBTypeInfos* before = &DBTypeInfos();
  CRDataTypeMapInitialization();
  EXPECT_EQ(&DBTypeInfos(), before);
  CRDataTypeMapFinalization();
  // Besides checking the fresh state, this leaves the unit started for any test that runs later in
  // the same process.
  CRDataTypeMapInitialization();
  EXPECT_EQ(ParseFormatSettings().ShortDateFormat, DefaultFormatSettings().ShortDateFormat);
  EXPECT_EQ(ParseFormatSettings().DecimalSeparator, DefaultFormatSettings().DecimalSeparator);
}

}  // namespace

}  // namespace tavrin
