// Byte, blob, GUID and variant primitives: byte copies with offsets and
// heap blocks, bytes as text, writes into and reads out of blobs, GUID text
// and bytes (text order, never success on a failed decode), and the raw data
// of a variant.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/rtl_bcd.h"
#include "base/rtl_exception.h"
#include "base/rtl_variant.h"
#include "memdata/blob.h"
#include "memdata/string_heap.h"
#include "typemap/data_converters.h"

namespace tavrin {
namespace {

using DC = TDataConverters;

// Sixteen different values, so a swapped pair would show in the text. The first group reads
// 00112233, the bytes in stored order; a layout with a little-endian first group would give
// 33221100.
const uint8_t kGuidBytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
const char kGuidText[] = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
// What a text buffer holds after a failed conversion when the last argument is true. The returned
// status still reports the failure.
const char kZeroGuid[] = "{00000000-0000-0000-0000-000000000000}";

TEST(GuidTest, BytesToTextAndBackInTextOrder) {
  // Room for 38 characters, braces and hyphens included, plus the terminator. destLen reports 38,
  // without the terminator.
  char text[39];
  int32_t destLen = 0;
  // The last argument decides what a failure leaves behind: with false the destination stays as it
  // was, with true a fallback value is written. The status is the same in both cases.
  ASSERT_EQ(DC::GuidBytesToText(kGuidBytes, 16, text, destLen, false), csSuccess);
  EXPECT_STREQ(text, kGuidText);
  EXPECT_EQ(destLen, 38);
  uint8_t back[16] = {};
  ASSERT_EQ(DC::GuidTextToBytes(text, 38, back, 16, false), csSuccess);
  EXPECT_EQ(std::memcmp(back, kGuidBytes, 16), 0);
  // Without braces, lower case: the same bytes.
  std::memset(back, 0, 16);
  EXPECT_EQ(DC::GuidTextToBytes("00112233-4455-6677-8899-aabbccddeeff", 36, back, 16, false), csSuccess);
  EXPECT_EQ(std::memcmp(back, kGuidBytes, 16), 0);

  // Another length than 16 bytes.
  std::memcpy(text, "untouched", 10);
  EXPECT_EQ(DC::GuidBytesToText(kGuidBytes, 15, text, destLen, false), csInvalidGUIDValue);
  EXPECT_STREQ(text, "untouched");
  EXPECT_EQ(DC::GuidBytesToText(kGuidBytes, 15, text, destLen, true), csInvalidGUIDValue);
  EXPECT_STREQ(text, kZeroGuid);
}

TEST(GuidTest, TextToGuidAddsBracesAndChecks) {
  // Spaces around the text are trimmed and missing braces, one or both, are added, while the case
  // of the digits stays as given. The hyphens are required: the same 32 digits without them are
  // refused.
  const struct {
    const char* in;
    const char* stored;  // null: invalid
  } rows[] = {
      {"00112233-4455-6677-8899-aabbccddeeff", "{00112233-4455-6677-8899-aabbccddeeff}"},
      {"  {00112233-4455-6677-8899-AABBCCDDEEFF}  ", kGuidText},
      {"{00112233-4455-6677-8899-AABBCCDDEEFF", kGuidText},
      {"00112233445566778899AABBCCDDEEFF", nullptr},
      {"{00112233-4455-6677-8899-AABBCCDDEEFG}", nullptr},
      {"x", nullptr},
      {"", nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    char buf[39];
    std::strcpy(buf, "untouched");
    // No length goes into the first call: srcLen is -1, so the end of the text has to be found
    // from its terminator.
    int32_t srcLen = -1, destLen = 0;
    const TConvertStatus want = r.stored ? csSuccess : csInvalidGUIDValue;
    EXPECT_EQ(DC::TextToGuid(r.in, srcLen, buf, destLen, false), want);
    EXPECT_STREQ(buf, r.stored ? r.stored : "untouched");
    EXPECT_EQ(DC::TextToGuid(r.in, srcLen, buf, destLen, true), want);
    EXPECT_STREQ(buf, r.stored ? r.stored : kZeroGuid);
    // Holds for refused texts too, since the second call has then written the zero GUID, which is
    // also 38 characters long.
    EXPECT_EQ(destLen, 38);
  }
}

TEST(GuidTest, TextToBytesFailuresAreReported) {
  // A short destination: truncated, zero-filled only when ignoring.
  uint8_t eight[8];
  // A decode of kGuidText and a zero fill would both put 0 in the first byte, so 0x77 there shows
  // that nothing was written.
  std::memset(eight, 0x77, 8);
  EXPECT_EQ(DC::GuidTextToBytes(kGuidText, 38, eight, 8, false), csBinaryTruncated);
  EXPECT_EQ(eight[0], 0x77);
  // With the flag set, the short target is cleared and does not get the first eight bytes, so no
  // part of a GUID can be taken for a value.
  EXPECT_EQ(DC::GuidTextToBytes(kGuidText, 38, eight, 8, true), csBinaryTruncated);
  const uint8_t zeros[16] = {};
  EXPECT_EQ(std::memcmp(eight, zeros, 8), 0);

  // Fewer than 32 hexadecimal digits: invalid, and no half-decoded value.
  for (const char* bad : {"{00112233-4455-6677-8899-AABBCCDDEE}", "{0011ZZ33-4455-6677-8899-AABBCCDDEEFF}",
                          "", "{}"}) {
    SCOPED_TRACE(bad);
    uint8_t out[16];
    std::memset(out, 0x77, 16);
    // The first two texts hold 30 valid digits each and begin well, so a decoder that wrote while
    // it read would leave bytes behind. The checks on out would catch that.
    EXPECT_EQ(DC::GuidTextToBytes(bad, static_cast<int32_t>(std::strlen(bad)), out, 16, false), csInvalidGUIDValue);
    EXPECT_EQ(out[0], 0x77);
    EXPECT_EQ(DC::GuidTextToBytes(bad, static_cast<int32_t>(std::strlen(bad)), out, 16, true), csInvalidGUIDValue);
    EXPECT_EQ(std::memcmp(out, zeros, 16), 0);
  }
}

TEST(ByteCopyTest, BufferVarBufferAndFixed) {
  const uint8_t src[6] = {1, 2, 3, 4, 5, 6};
  uint8_t dst[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  // destLen counts from the start of the buffer, offset included: 4 with offset 1 leaves room for
  // three bytes. The source offers 6 - 1 = 5, so the value doesn't fit.
  int32_t srcLen = 6, destLen = 4;
  EXPECT_EQ(DC::CopyBytesToBuffer(src, 1, srcLen, dst, 1, destLen, false), csBinaryTruncated);
  EXPECT_EQ(dst[1], 9);
  // Both lengths are in and out arguments, so they are set again before the next call.
  srcLen = 6;
  destLen = 4;
  EXPECT_EQ(DC::CopyBytesToBuffer(src, 1, srcLen, dst, 1, destLen, true), csBinaryTruncated);
  // srcLen comes back as the five bytes that were available, not the three that were copied, so a
  // caller can tell how much was cut.
  EXPECT_EQ(srcLen, 5);
  EXPECT_EQ(destLen, 4);
  const uint8_t want[8] = {9, 2, 3, 4, 9, 9, 9, 9};
  EXPECT_EQ(std::memcmp(dst, want, 8), 0);

  // Two bytes for the length, low byte first, then eight for the data; the first data byte is
  // therefore at index 2.
  uint8_t var[10] = {};
  srcLen = 3;
  destLen = 8;
  EXPECT_EQ(DC::CopyBytesToVarBufferWhole(src, srcLen, var, destLen, false), csSuccess);
  EXPECT_EQ(var[0] | var[1] << 8, 3);
  EXPECT_EQ(var[2], 1);
  EXPECT_EQ(var[4], 3);

  uint8_t fixed[4] = {};
  // Six bytes don't fit a fixed field of four. Unlike the copies above, this is reported as an
  // invalid value and not as a truncation. With the flag set, the first four bytes are still
  // written.
  EXPECT_EQ(DC::CopyFixedBytes(src, 6, fixed, 4, false), csInvalidBinaryValue);
  EXPECT_EQ(fixed[0], 0);
  EXPECT_EQ(DC::CopyFixedBytes(src, 6, fixed, 4, true), csInvalidBinaryValue);
  EXPECT_EQ(fixed[3], 4);
  // The source length comes from the prefix in var, 3, which equals the size asked for, so the
  // copy succeeds.
  EXPECT_EQ(DC::CopyVarBytesToFixed(var, fixed, 3, false), csSuccess);
  EXPECT_EQ(fixed[2], 3);
}

TEST(ByteCopyTest, HeapBlocksKeepTheOldPrefix) {
  TStringHeap heap;
  // A null cell has no block yet; the first copy takes one from the heap and stores its address
  // here.
  void* cell = nullptr;
  const uint8_t a[4] = {1, 2, 3, 4}, b[2] = {7, 8};
  int32_t srcLen = 4, destLen = 10;
  ASSERT_EQ(DC::CopyVarBytesToHeap(heap, a, 0, srcLen, &cell, 0, destLen, false), csSuccess);
  srcLen = 2;
  destLen = 10;
  // Offset 3 keeps 1, 2, 3 of the old value and puts 7, 8 after them, so the old 4 is lost. The
  // new prefix is 3 + 2 = 5. The offset counts data bytes and leaves out the two prefix bytes.
  ASSERT_EQ(DC::CopyVarBytesToHeap(heap, b, 0, srcLen, &cell, 3, destLen, false), csSuccess);
  const uint8_t* block = static_cast<uint8_t*>(cell);
  const uint8_t want[7] = {5, 0, 1, 2, 3, 7, 8};
  EXPECT_EQ(std::memcmp(block, want, 7), 0);
  EXPECT_EQ(destLen, 5);
  // The block came from this heap, so it goes back through DisposeBuf while the heap is still
  // alive.
  heap.DisposeBuf(cell);

  void* plain = nullptr;
  srcLen = 4;
  destLen = 4;
  ASSERT_EQ(DC::CopyBytesToHeapWhole(heap, a, srcLen, &plain, destLen, false), csSuccess);
  srcLen = 2;
  destLen = 3;
  // This form has no length prefix. The limit of 3 includes the two kept bytes, so just the 7 fits
  // and the 8 is dropped.
  EXPECT_EQ(DC::CopyBytesToHeap(heap, b, 0, srcLen, &plain, 2, destLen, true), csBinaryTruncated);
  const uint8_t want2[3] = {1, 2, 7};
  EXPECT_EQ(std::memcmp(plain, want2, 3), 0);
  EXPECT_EQ(destLen, 3);
  heap.DisposeBuf(plain);
}

TEST(BytesToTextTest, TrimmingAndOddLengths) {
  const struct {
    std::vector<uint8_t> bytes;
    WideString text;
  } wide[] = {
      {{0x41, 0x00, 0x42, 0x00, 0x00}, u"AB"},
      {{0x41, 0x00, 0x43}, u"AC"},
      {{0x41, 0x00, 0x00, 0x00}, u"A"},
      {{}, u""},
      {{0x00}, u""},
  };
  for (const auto& w : wide) {
    // The length goes in as bytes and comes back as characters. An odd last byte becomes the low
    // half of a character whose high half is zero: 41 00 43 gives "AC". Zero characters at the end
    // are trimmed, so 41 00 00 00 gives "A".
    int32_t len = static_cast<int32_t>(w.bytes.size());
    WideString text;
    DC::BytesToWideText(w.bytes.data(), len, text);
    EXPECT_EQ(text, w.text);
    EXPECT_EQ(len, static_cast<int32_t>(w.text.size()));
  }
  const uint8_t ansi[5] = {'a', 'b', 'c', 0, 0};
  int32_t len = 5;
  std::string s;
  DC::BytesToAnsiText(ansi, len, s);
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(len, 3);

  // The length-prefixed forms keep zeros: the length is the value's.
  const uint8_t var[6] = {4, 0, 0x41, 0x00, 0x43, 0x00};
  DC::VarBytesToAnsiText(var, len, s);
  EXPECT_EQ(len, 4);
  // The explicit length is needed, as a string built from the literal alone would stop at the
  // first zero.
  EXPECT_EQ(s, std::string("A\0C\0", 4));
  // The prefix 3 counts bytes, while len comes back in characters: 41 00 is one, and the lone 43
  // is completed to a second.
  const uint8_t oddVar[5] = {3, 0, 0x41, 0x00, 0x43};
  WideString w;
  DC::VarBytesToWideText(oddVar, len, w);
  EXPECT_EQ(w, u"AC");
  EXPECT_EQ(len, 2);

  std::string made;
  DC::MakeAnsiString(made, "xyz", 2);
  EXPECT_EQ(made, "xy");
  // The cell holds a pointer to the text, so its address is passed below, one step further from
  // the characters than in MakeAnsiString.
  const void* cell = u"hey";
  WideString madeWide;
  DC::MakeWideStringFromCell(madeWide, &cell, 3);
  EXPECT_EQ(madeWide, u"hey");
}

// A blob cell as the record keeps it: the handle's address.
class BlobCellTest : public ::testing::Test {
 protected:
  // The shared reference owns the blob; handle is a plain pointer to it, and cell points to
  // handle. Each member is initialised from the one before, so their order must not change.
  TSharedRef<TBlob> blob = MakeShared<TBlob>();
  TBlob* handle = blob.get();
  void* cell = &handle;

  TBytes Value() const { return blob->GetAsBytes(); }
};

TEST_F(BlobCellTest, WriteLimitsAndOffsets) {
  const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // A destLen of 0 sets no limit. On return it holds the size of the value, here 10.
  int32_t srcLen = 10, destLen = 0;
  EXPECT_EQ(DC::CopyBytesToBlobWhole(ten, srcLen, cell, destLen, false), csSuccess);
  EXPECT_EQ(Value(), TBytes(ten, ten + 10));
  EXPECT_EQ(destLen, 10);

  srcLen = 10;
  destLen = 4;
  EXPECT_EQ(DC::CopyBytesToBlobWhole(ten, srcLen, cell, destLen, false), csBinaryTruncated);
  EXPECT_EQ(Value().size(), 10u);  // refused: the blob is as it was
  srcLen = 10;
  destLen = 4;
  EXPECT_EQ(DC::CopyBytesToBlobWhole(ten, srcLen, cell, destLen, true), csBinaryTruncated);
  EXPECT_EQ(Value(), TBytes(ten, ten + 4));
  EXPECT_EQ(destLen, 4);
  EXPECT_TRUE(blob->RollbackEnabled());

  // Offset 0 cleared it; offset 5 keeps the first five bytes.
  srcLen = 10;
  destLen = 0;
  ASSERT_EQ(DC::CopyBytesToBlobWhole(ten, srcLen, cell, destLen, false), csSuccess);
  const uint8_t two[2] = {0xAA, 0xBB};
  srcLen = 2;
  destLen = 0;
  EXPECT_EQ(DC::CopyBytesToBlob(two, 0, srcLen, cell, 5, destLen, false), csSuccess);
  const TBytes v = Value();
  // Bytes after the seventh are left unchecked, so the test doesn't fix whether the rest of the
  // old ten stays. It does fix the five kept bytes, the two new ones and a destLen of 5 + 2 = 7.
  ASSERT_GE(v.size(), 7u);
  EXPECT_EQ(TBytes(v.begin(), v.begin() + 7), (TBytes{0, 1, 2, 3, 4, 0xAA, 0xBB}));
  EXPECT_EQ(destLen, 7);
}

TEST_F(BlobCellTest, TextModes) {
  int32_t srcLen = 0, destLen = 0;
  // Offset 1 applies to the source, so the h is skipped. The srcLen of 0 going in does not cut the
  // copy.
  EXPECT_EQ(DC::CopyAnsiToBlob("hello", 1, srcLen, cell, 0, destLen, false), csSuccess);
  EXPECT_EQ(blob->GetAsAnsiString(), "ello");
  EXPECT_FALSE(blob->IsUnicode());
  // A non-empty 8-bit blob refuses a UTF-16 write that requires unicode.
  EXPECT_THROW(DC::CopyWideToBlob(u"x", 0, srcLen, cell, 0, destLen, false, true), EAssertionFailed);

  TSharedRef<TBlob> wide = MakeShared<TBlob>();
  TBlob* wh = wide.get();
  destLen = 3;
  // The limit counts characters: three of six are kept, which makes 6 bytes in GetSize(). This
  // blob is empty, so it can become a Unicode one, which the filled blob above refuses.
  EXPECT_EQ(DC::CopyWideToBlob(u"abcdef", 0, srcLen, &wh, 0, destLen, true, true), csStringTruncated);
  EXPECT_TRUE(wide->IsUnicode());
  EXPECT_EQ(wide->GetSize(), 6);

  int32_t offset = 1, sourceLen = 0;
  WideString text;
  // offset is an in and out argument: the read starts at character 1, and the 0 that comes back
  // makes the next call start at the beginning. sourceLen reports the two characters from there to
  // the end, though one is returned.
  EXPECT_EQ(DC::ReadWideBlob(&wh, offset, sourceLen, 0, 1, text, true), csStringTruncated);
  EXPECT_EQ(text, u"b");
  EXPECT_EQ(sourceLen, 2);
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(DC::ReadWideBlobAsWideText(&wh, offset, sourceLen, 2, 1, text), csSuccess);  // no limit
  EXPECT_EQ(text, u"abc");
  EXPECT_EQ(sourceLen, 3);

  std::string ansi;
  offset = 0;
  // The limit cuts "ello" to two characters, but sourceLen still reports the full 4.
  EXPECT_EQ(DC::ReadBlobAsAnsiText(cell, offset, sourceLen, 0, 2, ansi), csStringTruncated);
  EXPECT_EQ(ansi, "el");
  EXPECT_EQ(sourceLen, 4);
  EXPECT_THROW(DC::ReadBlobAsAnsiText(&wh, offset, sourceLen, 0, 2, ansi), EAssertionFailed);

  // UTF-8 to UTF-16: the limit counts three bytes a character; a character
  // cut by it is dropped, not garbled.
  blob->SetAsAnsiString("\xC3\xA9t\xC3\xA9");  // "été"
  offset = 0;
  // The text takes 2 + 1 + 2 = 5 bytes and the limit is 2 * 3 = 6, so three characters come back
  // although the limit was given as 2.
  EXPECT_EQ(DC::ReadAnsiBlobAsWideText(cell, offset, sourceLen, 0, 2, text), csSuccess);
  EXPECT_EQ(text, u"\u00e9t\u00e9");
  EXPECT_EQ(sourceLen, 3);
  blob->SetAsAnsiString(std::string("a\xC3\xA9\xC3\xA9", 5));
  // Now the limit is 1 * 3 = 3 of the five bytes. The a takes one and the first é two, so the
  // second é is lost and the status reports it.
  EXPECT_EQ(DC::ReadAnsiBlobAsWideText(cell, offset, sourceLen, 0, 1, text), csStringTruncated);
  EXPECT_EQ(text, u"a\u00e9");
}

TEST_F(BlobCellTest, ReadsIntoFixedAndVariableFields) {
  uint8_t fixed[16];
  std::memset(fixed, 0x77, 16);
  // An empty blob counts as success, and the field is filled with zeros so that its old contents
  // don't remain.
  EXPECT_EQ(DC::ReadBlobToFixedBytes(cell, fixed, 16, false), csSuccess);
  const uint8_t zeros[16] = {};
  EXPECT_EQ(std::memcmp(fixed, zeros, 16), 0);

  blob->SetAsBytes(TBytes(20, 0x42));
  std::memset(fixed, 0x77, 16);
  // Twenty bytes don't fit sixteen. Without the flag the field keeps its 0x77 pattern; with it the
  // first sixteen bytes go in, but the status stays csInvalidBlobValue.
  EXPECT_EQ(DC::ReadBlobToFixedBytes(cell, fixed, 16, false), csInvalidBlobValue);
  EXPECT_EQ(fixed[0], 0x77);
  EXPECT_EQ(DC::ReadBlobToFixedBytes(cell, fixed, 16, true), csInvalidBlobValue);
  EXPECT_EQ(fixed[15], 0x42);

  blob->SetAsBytes(TBytes{1, 2, 3, 4, 5});
  uint8_t buf[8] = {};
  int32_t srcLen = 0, destLen = 4;
  // From offset 1 four of the five bytes are left, while a destLen of 4 that includes offset 1 has
  // room for three. srcLen reports the four even though the read is refused.
  EXPECT_EQ(DC::ReadBlobToBuffer(cell, 1, srcLen, buf, 1, destLen, false), csBinaryTruncated);
  EXPECT_EQ(srcLen, 4);
  EXPECT_EQ(buf[1], 0);
  EXPECT_EQ(DC::ReadBlobToBuffer(cell, 1, srcLen, buf, 1, destLen, true), csBinaryTruncated);
  EXPECT_EQ(destLen, 4);
  const uint8_t want[5] = {0, 2, 3, 4, 0};
  EXPECT_EQ(std::memcmp(buf, want, 5), 0);

  uint8_t var[10] = {};
  destLen = 8;
  // The prefix 5 takes bytes 0 and 1, so the last data byte lands at index 6. destLen returns the
  // five data bytes without the prefix.
  EXPECT_EQ(DC::ReadBlobToVarBuffer(cell, 0, srcLen, var, 0, destLen, false), csSuccess);
  EXPECT_EQ(var[0], 5);
  EXPECT_EQ(var[6], 5);
  EXPECT_EQ(destLen, 5);

  TStringHeap heap;
  void* hcell = nullptr;
  destLen = 10;
  // Offset 3 in the blob leaves 4 and 5, so the block holds the prefix 2, 0 and then those two
  // bytes.
  ASSERT_EQ(DC::ReadBlobToHeapVar(heap, cell, 3, srcLen, &hcell, 0, destLen, false), csSuccess);
  const uint8_t wantVar[4] = {2, 0, 4, 5};
  EXPECT_EQ(std::memcmp(hcell, wantVar, 4), 0);
  heap.DisposeBuf(hcell);
  // Set back to null so that the next read starts from an empty cell and not from the block just
  // given up.
  hcell = nullptr;
  destLen = 10;
  ASSERT_EQ(DC::ReadBlobToHeap(heap, cell, 0, srcLen, &hcell, 0, destLen, false), csSuccess);
  EXPECT_EQ(std::memcmp(hcell, "\1\2\3\4\5", 5), 0);
  heap.DisposeBuf(hcell);
}

TEST_F(BlobCellTest, MissingHandleIsAnAssertion) {
  // The cell exists but holds a null handle. Both calls pass true as the last argument, and that
  // must not soften the result: a missing blob is a broken precondition, not bad data.
  TBlob* none = nullptr;
  uint8_t buf[4];
  int32_t srcLen = 1, destLen = 4;
  EXPECT_THROW(DC::ReadBlobToFixedBytes(&none, buf, 4, true), EAssertionFailed);
  EXPECT_THROW(DC::CopyBytesToBlobWhole(buf, srcLen, &none, destLen, true), EAssertionFailed);
}

TEST(VariantDataTest, RawDataByKind) {
  const void* data = nullptr;
  // Starts at -1 so that the 0 expected for an empty variant has to be written by the call.
  int32_t size = -1;
  EXPECT_EQ(DC::VariantData(Variant(), data, size), csSuccess);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0);

  EXPECT_EQ(DC::VariantData(Variant(int16_t{-2}), data, size), csSuccess);
  ASSERT_EQ(size, 2);
  // As a 16-bit value, -2 is FFFE, stored low byte first.
  EXPECT_EQ(std::memcmp(data, "\xFE\xFF", 2), 0);
  EXPECT_EQ(DC::VariantData(Variant(1.5), data, size), csSuccess);
  ASSERT_EQ(size, 8);
  double d;
  std::memcpy(&d, data, 8);
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(DC::VariantData(Variant(true), data, size), csSuccess);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(DC::VariantData(Variant("abc"), data, size), csSuccess);
  // Text sizes include the terminator: 3 + 1 = 4 bytes here, and (2 + 1) * 2 = 6 for the UTF-16
  // string below.
  EXPECT_EQ(size, 4);
  EXPECT_STREQ(static_cast<const char*>(data), "abc");
  EXPECT_EQ(DC::VariantData(Variant(WideString(u"ab")), data, size), csSuccess);
  EXPECT_EQ(size, 6);

  const Variant bytes = Variant::FromBytes(TBytes{9, 8, 7});
  EXPECT_EQ(DC::VariantData(bytes, data, size), csSuccess);
  EXPECT_EQ(size, 3);
  // For a byte array the pointer leads into the variant's own storage, so it is good no longer
  // than the variant itself.
  EXPECT_EQ(data, bytes.Bytes().data());

  // A BCD value is refused, and both outputs are reset so that the pointer from the call before
  // can't be taken for its data.
  EXPECT_EQ(DC::VariantData(Variant(StrToBcd("1.5")), data, size), csInvalidDataMapping);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0);
}

TEST(CopyNTest, CopiesTheirWidth) {
  uint32_t src = 0x11223344, dst = 0;
  TConvertInfo ci;
  ci.Source = &src;
  ci.Dest = &dst;
  // On a little-endian machine the first two bytes of src are its low half, 0x3344, and the upper
  // half of dst stays 0. A copy of four bytes would already show 0x11223344 here.
  EXPECT_EQ(DC::Copy2(ci), csSuccess);
  EXPECT_EQ(dst, 0x3344u);
  EXPECT_EQ(DC::Copy4(ci), csSuccess);
  EXPECT_EQ(dst, 0x11223344u);
}

}  // namespace
}  // namespace tavrin
