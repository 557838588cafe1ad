// The shared operations the converters are built from: numbers to text and
// the fit checks on that text, text to numbers and truth values, integer
// narrowing, float to 64-bit integer, the dtBCD / packed-decimal steps, text
// and byte copies into buffers, string-heap blocks and blobs, GUID text and
// bytes, and the raw data of a variant. TDataConverters derives from
// TDataConverterPrimitives, so every operation is reached as
// TDataConverters::Name.
// Rules every operation keeps:
//  - a problem with a value is a TConvertStatus, never an exception (the few
//    exceptions are named at the operation);
//  - with the ignore flag false a failing operation returns at once and
//    leaves the destination value unwritten; with it true the nearest value
//    the destination can hold is written and the same status is returned;
//  - number text uses the process default format settings, not a record's;
//  - value addresses (cells) may be unaligned: they are read and written
//    bytewise. dtExtended cells hold 10 bytes (the x87 80-bit value).
#pragma once

#include <cstdint>
#include <string>

#include "base/rtl_bcd.h"
#include "base/rtl_types.h"
#include "memdata/data_types.h"

namespace tavrin {

class TStringHeap;
class Variant;
struct TFormatSettings;
struct TSQLTimeStamp;
struct TSQLTimeStampOffset;
struct TTimeStamp;

// Text to packed decimal with the default settings; the text is cut to 255
// characters first. False when the text does not parse (an exception of the
// parser counts as failure); Value is untouched then.
bool TryTextToBCD(const std::string& Text, TBcd& Value);

// Reads and writes a dtExtended cell (10 bytes).
long double ReadExtendedCell(const void* Cell) noexcept;
void WriteExtendedCell(void* Cell, long double Value) noexcept;

class TDataConverterPrimitives {
 public:
  // ---- numbers to text -------------------------------------------------
  static std::string Int8ToText(const void* Value);
  static std::string UInt8ToText(const void* Value);
  static std::string Int16ToText(const void* Value);
  static std::string UInt16ToText(const void* Value);
  static std::string Int32ToText(const void* Value);
  static std::string UInt32ToText(const void* Value);
  static std::string Int64ToText(const void* Value);
  static std::string UInt64ToText(const void* Value);
  // Text of a dtBCD value (value x 10000): 12345 -> "1.2345", -5000 -> "-0.5".
  static std::string FormatBCDValue(int64_t Value);
  // "True" for any non-zero 16-bit value, else "False".
  static std::string BooleanToText(const void* Value);

  // General float text (singles with at most 10 digits, the others 15; BCD
  // as FormatBCDValue; packed decimals as the platform writes them) and the
  // length check against MaxLen.
  static TConvertStatus SingleToText(const void* Value, int32_t MaxLen, std::string& Text);
  static TConvertStatus FloatToText(const void* Value, int32_t MaxLen, std::string& Text);
  static TConvertStatus ExtendedToText(const void* Value, int32_t MaxLen, std::string& Text);
  static TConvertStatus BCDToText(const void* Value, int32_t MaxLen, std::string& Text);
  static TConvertStatus FMTBCDToText(const void* Value, int32_t MaxLen, std::string& Text);
  // The same text and the precision check.
  static TConvertStatus SingleToTextPrec(const void* Value, int32_t Precision, int32_t Scale, std::string& Text);
  static TConvertStatus FloatToTextPrec(const void* Value, int32_t Precision, int32_t Scale, std::string& Text);
  static TConvertStatus ExtendedToTextPrec(const void* Value, int32_t Precision, int32_t Scale, std::string& Text);
  static TConvertStatus BCDToTextPrec(const void* Value, int32_t Precision, int32_t Scale, std::string& Text);
  static TConvertStatus FMTBCDToTextPrec(const void* Value, int32_t Precision, int32_t Scale, std::string& Text);

  // ---- fit checks on a number text ------------------------------------
  // Longer than MaxLen: csValueOverflow when the sign and integer digits do
  // not fit (or there is no separator), else csFractionTruncated.
  static TConvertStatus CheckNumberTextLength(const std::string& Text, int32_t MaxLen);
  // A leading "-" and one leading "0" are droppable; more integer digits
  // than Precision - Scale: csValueOverflow; more fraction digits than
  // Scale: csFractionTruncated.
  static TConvertStatus CheckNumberTextPrecision(const std::string& Text, int32_t Precision, int32_t Scale);
  // Pads the fraction with zeros to Scale digits, then the length check. A
  // text in exponent form (or NaN / infinity) is not padded.
  static TConvertStatus ApplyNumberTextScale(std::string& Text, int32_t Scale, int32_t MaxLen);

  // ---- text to numbers -------------------------------------------------
  // No ignore flag: 0 is written on failure.
  static TConvertStatus TextToInt64Value(const std::string& Text, void* Dest);
  static TConvertStatus TextToUInt64Value(const std::string& Text, void* Dest);
  // Integer text, else float text truncated toward zero, then narrowed. A
  // text outside the 64-bit range, or NaN, is csValueOutOfRange and 0.
  static TConvertStatus TextToInt8(const std::string& Text, void* Dest, bool IgnoreErrors);
  static TConvertStatus TextToUInt8(const std::string& Text, void* Dest, bool IgnoreErrors);
  static TConvertStatus TextToInt16(const std::string& Text, void* Dest, bool IgnoreErrors);
  static TConvertStatus TextToUInt16(const std::string& Text, void* Dest, bool IgnoreErrors);
  static TConvertStatus TextToInt32(const std::string& Text, void* Dest, bool IgnoreErrors);
  static TConvertStatus TextToUInt32(const std::string& Text, void* Dest, bool IgnoreErrors);
  static TConvertStatus TextToInt64(const std::string& Text, void* Dest, bool IgnoreErrors);
  static TConvertStatus TextToUInt64(const std::string& Text, void* Dest, bool IgnoreErrors);
  // Beyond +-3.4E38: csValueOutOfRange (the bound written when ignored).
  static TConvertStatus TextToSingle(const std::string& Text, void* Dest, bool IgnoreErrors);
  static TConvertStatus TextToFloat(const std::string& Text, void* Dest, bool IgnoreErrors);
  // Dest is a 10-byte dtExtended cell.
  static TConvertStatus TextToExtended(const std::string& Text, void* Dest, bool IgnoreErrors);
  static TConvertStatus TextToBCD(const std::string& Text, void* Dest, int32_t Precision, int32_t Scale,
                                  bool IgnoreErrors);
  static TConvertStatus TextToFMTBCD(const std::string& Text, void* Dest, int32_t Precision, int32_t Scale,
                                     bool IgnoreErrors);
  // True is written as -1 (all 16 bits), false as 0.
  static TConvertStatus TextToBoolean(const std::string& Text, void* Dest, bool IgnoreErrors);

  // ---- integer narrowing (the clip value written only when ignored) ----
  static TConvertStatus NarrowInt32ToInt8(int32_t Value, void* Dest, bool IgnoreErrors);
  static TConvertStatus NarrowInt32ToUInt8(int32_t Value, void* Dest, bool IgnoreErrors);
  static TConvertStatus NarrowInt32ToInt16(int32_t Value, void* Dest, bool IgnoreErrors);
  static TConvertStatus NarrowInt32ToUInt16(int32_t Value, void* Dest, bool IgnoreErrors);
  static TConvertStatus NarrowInt32ToUInt32(int32_t Value, void* Dest, bool IgnoreErrors);
  static TConvertStatus NarrowInt32ToUInt64(int32_t Value, void* Dest, bool IgnoreErrors);
  static TConvertStatus NarrowInt64ToInt8(int64_t Value, void* Dest, bool IgnoreErrors);
  static TConvertStatus NarrowInt64ToUInt8(int64_t Value, void* Dest, bool IgnoreErrors);
  static TConvertStatus NarrowInt64ToInt16(int64_t Value, void* Dest, bool IgnoreErrors);
  static TConvertStatus NarrowInt64ToUInt16(int64_t Value, void* Dest, bool IgnoreErrors);
  static TConvertStatus NarrowInt64ToInt32(int64_t Value, void* Dest, bool IgnoreErrors);
  static TConvertStatus NarrowInt64ToUInt32(int64_t Value, void* Dest, bool IgnoreErrors);
  static TConvertStatus NarrowInt64ToUInt64(int64_t Value, void* Dest, bool IgnoreErrors);
  static TConvertStatus NarrowUInt64ToInt8(uint64_t Value, void* Dest, bool IgnoreErrors);
  static TConvertStatus NarrowUInt64ToUInt8(uint64_t Value, void* Dest, bool IgnoreErrors);
  static TConvertStatus NarrowUInt64ToInt16(uint64_t Value, void* Dest, bool IgnoreErrors);
  static TConvertStatus NarrowUInt64ToUInt16(uint64_t Value, void* Dest, bool IgnoreErrors);
  static TConvertStatus NarrowUInt64ToInt32(uint64_t Value, void* Dest, bool IgnoreErrors);
  static TConvertStatus NarrowUInt64ToUInt32(uint64_t Value, void* Dest, bool IgnoreErrors);
  static TConvertStatus NarrowUInt64ToInt64(uint64_t Value, void* Dest, bool IgnoreErrors);

  // ---- float to 64-bit integer (always write) -------------------------
  // Truncated toward zero (csFractionTruncated when a fraction is dropped);
  // outside the range, or NaN: 0 and csValueOutOfRange.
  static TConvertStatus SingleToInt64Value(const void* Value, void* Dest);
  static TConvertStatus SingleToUInt64Value(const void* Value, void* Dest);
  static TConvertStatus FloatToInt64Value(const void* Value, void* Dest);
  static TConvertStatus FloatToUInt64Value(const void* Value, void* Dest);
  static TConvertStatus ExtendedToInt64Value(const void* Value, void* Dest);
  static TConvertStatus ExtendedToUInt64Value(const void* Value, void* Dest);

  // ---- text copies -----------------------------------------------------
  // SourceLen < 0 measures the zero-terminated text; on return SourceLen is
  // the length after SourceOffset and DestLen is DestOffset plus the
  // characters written (a zero character follows them). The heap forms put
  // the text in a new block of Heap, keep the first DestOffset characters of
  // the block the cell held and give that block back.
  static TConvertStatus CopyAnsiToBuffer(const char* Text, int32_t SourceOffset, int32_t& SourceLen, void* Dest,
                                         int32_t DestOffset, int32_t& DestLen, bool IgnoreErrors);
  static TConvertStatus CopyAnsiToHeap(TStringHeap& Heap, const char* Text, int32_t SourceOffset,
                                       int32_t& SourceLen, void* DestCell, int32_t DestOffset, int32_t& DestLen,
                                       bool IgnoreErrors);
  static TConvertStatus CopyWideToBuffer(const WideChar* Text, int32_t SourceOffset, int32_t& SourceLen, void* Dest,
                                         int32_t DestOffset, int32_t& DestLen, bool IgnoreErrors);
  static TConvertStatus CopyWideToHeap(TStringHeap& Heap, const WideChar* Text, int32_t SourceOffset,
                                       int32_t& SourceLen, void* DestCell, int32_t DestOffset, int32_t& DestLen,
                                       bool IgnoreErrors);

  static TConvertStatus MaxStatus(TConvertStatus A, TConvertStatus B) noexcept { return A > B ? A : B; }
  // The first "," or "." becomes the default decimal separator.
  static std::string NormalizeDecimalSeparator(const std::string& Text);

  // ---- decimals --------------------------------------------------------
  // Value div 10000 written; csFractionTruncated when a remainder is dropped.
  static TConvertStatus BCDValueToInt64(int64_t Value, void* Dest);
  static TConvertStatus BCDValueToUInt64(uint64_t Value, void* Dest);
  // Float to dtBCD: clipped to +-922337203685477 (csValueOutOfRange; NaN is
  // out of range and gives 0), more than four decimals csFractionTruncated
  // (the money form tolerates noise up to 0.09 of the fourth decimal), then
  // the scale rule.
  static TConvertStatus ExtendedToBCDValue(long double Value, void* Dest, int32_t Precision, int32_t Scale,
                                           bool IgnoreErrors);
  static TConvertStatus CurrencyToBCDValue(long double Value, void* Dest, int32_t Precision, int32_t Scale,
                                           bool IgnoreErrors);
  // Scale rule of dtBCD: with 0 <= Scale <= 3 (and Precision or Scale set), a
  // value with more decimals is csInvalidValueScale, cut when ignored.
  static TConvertStatus ApplyBCDScale(int64_t Value, void* Dest, int32_t Precision, int32_t Scale,
                                      bool IgnoreErrors);
  static TConvertStatus ApplyBCDScaleUnsigned(uint64_t Value, void* Dest, int32_t Precision, int32_t Scale,
                                              bool IgnoreErrors);
  // The integer part; csFractionTruncated when a fraction is dropped. A
  // value outside the 64-bit range raises EConvertError (the platform's
  // text-to-integer error), as does a negative one for the unsigned form.
  static TConvertStatus FMTBCDToInt64Value(const TBcd& Value, void* Dest);
  static TConvertStatus FMTBCDToUInt64Value(const TBcd& Value, void* Dest);
  static TConvertStatus FMTBCDToBCDValue(const TBcd& Value, void* Dest, int32_t Precision, int32_t Scale,
                                         bool IgnoreErrors);
  // Fits a packed decimal to Precision and Scale and writes the 34 bytes.
  static TConvertStatus FitFMTBCD(void* Dest, int32_t Precision, int32_t Scale, bool IgnoreErrors,
                                  const TBcd& Value);

  // ---- byte copies -----------------------------------------------------
  static TConvertStatus CopyBytesToBuffer(const void* Source, int32_t SourceOffset, int32_t& SourceLen, void* Dest,
                                          int32_t DestOffset, int32_t& DestLen, bool IgnoreErrors);
  // Dest: a 16-bit length (DestOffset + count), then the bytes.
  static TConvertStatus CopyBytesToVarBuffer(const void* Source, int32_t SourceOffset, int32_t& SourceLen,
                                             void* Dest, int32_t DestOffset, int32_t& DestLen, bool IgnoreErrors);
  static TConvertStatus CopyBytesToHeap(TStringHeap& Heap, const void* Source, int32_t SourceOffset,
                                        int32_t& SourceLen, void* DestCell, int32_t DestOffset, int32_t& DestLen,
                                        bool IgnoreErrors);
  static TConvertStatus CopyVarBytesToHeap(TStringHeap& Heap, const void* Source, int32_t SourceOffset,
                                           int32_t& SourceLen, void* DestCell, int32_t DestOffset, int32_t& DestLen,
                                           bool IgnoreErrors);
  static TConvertStatus CopyBytesToBufferWhole(const void* Source, int32_t& SourceLen, void* Dest, int32_t& DestLen,
                                               bool IgnoreErrors);
  static TConvertStatus CopyBytesToVarBufferWhole(const void* Source, int32_t& SourceLen, void* Dest,
                                                  int32_t& DestLen, bool IgnoreErrors);
  static TConvertStatus CopyBytesToHeapWhole(TStringHeap& Heap, const void* Source, int32_t& SourceLen,
                                             void* DestCell, int32_t& DestLen, bool IgnoreErrors);
  static TConvertStatus CopyVarBytesToHeapWhole(TStringHeap& Heap, const void* Source, int32_t& SourceLen,
                                                void* DestCell, int32_t& DestLen, bool IgnoreErrors);
  // Exactly DestLen bytes; other lengths are csInvalidBinaryValue (the
  // shorter length copied when ignored).
  static TConvertStatus CopyFixedBytes(const void* Source, int32_t SourceLen, void* Dest, int32_t DestLen,
                                       bool IgnoreErrors);
  static TConvertStatus CopyVarBytesToFixed(const void* Source, void* Dest, int32_t DestLen, bool IgnoreErrors);

  // ---- bytes to text ---------------------------------------------------
  // Trailing zero bytes dropped; Len becomes the text's length.
  static void BytesToAnsiText(const void* Bytes, int32_t& Len, std::string& Text);
  // Trailing 16-bit zeros dropped; an odd length with a non-zero last byte
  // keeps it as the low byte of a last character. Len becomes characters.
  static void BytesToWideText(const void* Bytes, int32_t& Len, WideString& Text);
  // From a 16-bit length and the bytes; no zero trimming.
  static void VarBytesToAnsiText(const void* Source, int32_t& Len, std::string& Text);
  static void VarBytesToWideText(const void* Source, int32_t& Len, WideString& Text);
  static void MakeAnsiString(std::string& Text, const void* Bytes, int32_t Count);
  static void MakeWideString(WideString& Text, const void* Bytes, int32_t Count);
  static void MakeAnsiStringFromCell(std::string& Text, const void* Cell, int32_t Count);
  static void MakeWideStringFromCell(WideString& Text, const void* Cell, int32_t Count);

  // ---- into a blob (the cell holds the TBlob handle) ---------------------
  // DestLen > 0 limits the value to DestLen - DestOffset units; 0 or less
  // sets no limit. Offset 0 clears the blob first. A missing handle, or a
  // blob in the other text mode where a mode is required, raises
  // EAssertionFailed.
  static TConvertStatus CopyBytesToBlob(const void* Source, int32_t SourceOffset, int32_t& SourceLen,
                                        void* BlobCell, int32_t DestOffset, int32_t& DestLen, bool IgnoreErrors);
  static TConvertStatus CopyBytesToBlobWhole(const void* Source, int32_t& SourceLen, void* BlobCell,
                                             int32_t& DestLen, bool IgnoreErrors);
  static TConvertStatus CopyAnsiToBlob(const std::string& Text, int32_t SourceOffset, int32_t& SourceLen,
                                       void* BlobCell, int32_t DestOffset, int32_t& DestLen, bool IgnoreErrors);
  static TConvertStatus CopyWideToBlob(const WideString& Text, int32_t SourceOffset, int32_t& SourceLen,
                                       void* BlobCell, int32_t DestOffset, int32_t& DestLen, bool IgnoreErrors,
                                       bool RequireUnicode);

  // ---- out of a blob -----------------------------------------------------
  // Size 0 fills Length zero bytes; a size other than Length is
  // csInvalidBlobValue (the first min(size, Length) bytes read when ignored).
  static TConvertStatus ReadBlobToFixedBytes(const void* BlobCell, void* Dest, int32_t Length, bool IgnoreErrors);
  static TConvertStatus ReadBlobToBuffer(const void* BlobCell, int32_t BlobOffset, int32_t& SourceLen, void* Dest,
                                         int32_t DestOffset, int32_t& DestLen, bool IgnoreErrors);
  static TConvertStatus ReadBlobToVarBuffer(const void* BlobCell, int32_t BlobOffset, int32_t& SourceLen,
                                            void* Dest, int32_t DestOffset, int32_t& DestLen, bool IgnoreErrors);
  static TConvertStatus ReadBlobToHeap(TStringHeap& Heap, const void* BlobCell, int32_t BlobOffset,
                                       int32_t& SourceLen, void* DestCell, int32_t DestOffset, int32_t& DestLen,
                                       bool IgnoreErrors);
  static TConvertStatus ReadBlobToHeapVar(TStringHeap& Heap, const void* BlobCell, int32_t BlobOffset,
                                          int32_t& SourceLen, void* DestCell, int32_t DestOffset, int32_t& DestLen,
                                          bool IgnoreErrors);
  // Text readers (no ignore flag: they always read what fits). The limit is
  // DestLen - DestOffset, none when DestOffset = DestLen + 1; beyond it
  // csStringTruncated. SourceLen becomes the length after BlobOffset, and
  // BlobOffset 0.
  static TConvertStatus ReadBlobAsAnsiText(const void* BlobCell, int32_t& BlobOffset, int32_t& SourceLen,
                                           int32_t DestOffset, int32_t DestLen, std::string& Text);
  // An 8-bit blob read with three times the limit, then decoded from UTF-8
  // (a character cut by the limit is dropped); SourceLen becomes the UTF-16
  // length.
  static TConvertStatus ReadAnsiBlobAsWideText(const void* BlobCell, int32_t& BlobOffset, int32_t& SourceLen,
                                               int32_t DestOffset, int32_t DestLen, WideString& Text);
  // Sizes and positions in 16-bit characters.
  static TConvertStatus ReadWideBlob(const void* BlobCell, int32_t& BlobOffset, int32_t& SourceLen,
                                     int32_t DestOffset, int32_t DestLen, WideString& Text, bool RequireUnicode);
  static TConvertStatus ReadWideBlobAsWideText(const void* BlobCell, int32_t& BlobOffset, int32_t& SourceLen,
                                               int32_t DestOffset, int32_t DestLen, WideString& Text);

  // ---- GUIDs -------------------------------------------------------------
  // Trims, adds missing braces and checks the 38-character form; stores it
  // (letter case kept) with a zero character. DestLen becomes 38. A bad text
  // is csInvalidGUIDValue (the all-zero GUID text stored when ignored).
  static TConvertStatus TextToGuid(const std::string& Text, int32_t& SourceLen, void* Dest, int32_t& DestLen,
                                   bool IgnoreErrors);
  // 16 bytes to the braced upper-case text, digits in byte order.
  static TConvertStatus GuidBytesToText(const void* Bytes, int32_t SourceLen, void* Dest, int32_t& DestLen,
                                        bool IgnoreErrors);
  // GUID text to 16 bytes in text order. A destination under 16 bytes is
  // csBinaryTruncated (zero-filled when ignored); fewer than 32 hexadecimal
  // digits is csInvalidGUIDValue (16 zero bytes when ignored).
  static TConvertStatus GuidTextToBytes(const char* Text, int32_t TextLen, void* Dest, int32_t DestLen,
                                        bool IgnoreErrors);

  // ---- variants ----------------------------------------------------------
  // The raw data of a variant: scalars their bytes in memory order, 8-bit
  // strings their characters and zero (length + 1), UTF-16 strings 2 x
  // length + 2, byte arrays their bytes (pointing into the variant). Empty
  // and null: no data, size 0. Other kinds: no data, size 0 and
  // csInvalidDataMapping. Scalar and string data lives in a per-thread copy
  // that stays valid until the next call on the same thread.
  static TConvertStatus VariantData(const Variant& Value, const void*& Data, int32_t& Size);

  // ---- dates and time stamps (primitives_datetime.cpp) --------------------
  // Fractions of the records are microseconds; day numbers count from
  // 0001-01-01 = 1 (693594 is 1899-12-30); dtDateTime cells hold day number
  // x 86,400,000 + milliseconds. Text uses the process default settings
  // except where a record of settings is passed.
  // Empty text and csInvalidDateTimeValue for a day <= 0 or beyond
  // 9999-12-31 / milliseconds < 0
  // / a value that DateTimeValueToTimeStamp repairs; an empty format is the
  // short date / long time / general form.
  static TConvertStatus DateToText(int32_t Day, const std::string& Format, std::string& Text);
  static TConvertStatus TimeToText(int32_t MSecs, const std::string& Format, std::string& Text);
  static TConvertStatus DateTimeToText(double Value, const std::string& Format, std::string& Text);
  // Midnight with an empty format gets " " and the long time of midnight;
  // FractionDigits > 0 appends "." and that many leading digits of Fractions
  // padded to six. The offset form appends " +hh:mm" (default settings).
  static void SQLTimeStampToText(const TSQLTimeStamp& Value, int32_t FractionDigits, std::string& Text,
                                 const std::string& Format, const TFormatSettings& FormatSettings);
  static void SQLTimeStampOffsetToText(const TSQLTimeStampOffset& Value, int32_t FractionDigits, std::string& Text,
                                       const std::string& Format);
  // The format fitted to a destination of DestLen characters.
  static std::string CheckAMPMFormat(const std::string& Format, int32_t DestLen);
  // Parsers; an empty format parses with the default settings, a format with
  // a settings record of the call's own.
  static bool TryTextToDate(const std::string& Text, const std::string& Format, double& Value);
  static bool TryTextToTime(const std::string& Text, const std::string& Format, double& Value);
  static bool TryTextToDateTime(const std::string& Text, const std::string& Format, double& Value);
  static bool ParseDateTimeText(const std::string& Text, const std::string& Format, TSQLTimeStamp& Value);
  // Splits ".digits" off a text that has a blank before it; Fractions in the
  // record's unit. False (whole text, 0) when there is none. Digits that are
  // not a number raise EConvertError.
  static bool SplitFractionText(const std::string& Text, const TFormatSettings& Settings, std::string& StampText,
                                uint32_t& Fractions);
  // Dest: dtDate / dtTime / dtDateTime / TSQLTimeStamp / TSQLTimeStampOffset.
  static TConvertStatus TextToDate(const std::string& Text, const std::string& Format, void* Dest, bool IgnoreErrors);
  static TConvertStatus TextToTime(const std::string& Text, const std::string& Format, void* Dest, bool IgnoreErrors);
  static TConvertStatus TextToDateTime(const std::string& Text, const std::string& Format, void* Dest,
                                       bool IgnoreErrors);
  static TConvertStatus TextToSQLTimeStamp(const std::string& Text, const std::string& Format, void* Dest,
                                           bool IgnoreErrors);
  static TConvertStatus TextToSQLTimeStampOffset(const std::string& Text, const std::string& Format, void* Dest,
                                                 bool IgnoreErrors);
  // Repairing checks (no exception): an invalid stamp becomes 1899-12-30
  // 00:00:00 with csInvalidSQLTimeStampValue; the offset form also sets a
  // bad TimeZoneMinute to 0 (-59..59 allowed with hour 0, else 0..59).
  static TConvertStatus CheckSQLTimeStamp(TSQLTimeStamp& Value);
  static TConvertStatus CheckSQLTimeStampOffset(TSQLTimeStampOffset& Value);
  static TConvertStatus CopyCheckedSQLTimeStamp(const TSQLTimeStamp& Source, TSQLTimeStamp& Dest);
  static TConvertStatus CopyCheckedSQLTimeStampOffset(const TSQLTimeStampOffset& Source, TSQLTimeStampOffset& Dest);
  // The local wall time of an offset stamp (the local offset at that
  // instant), Fractions kept; csInvalidSQLTimeStampValue (1899-12-30) when it
  // leaves years 1..9999. Fields that do not encode raise EConvertError.
  static TConvertStatus SQLTimeStampOffsetToLocal(const TSQLTimeStampOffset& Value, TSQLTimeStamp& Dest);
  static TConvertStatus SQLTimeStampToTimeStamp(const TSQLTimeStamp& Value, TTimeStamp& Dest);
  static TConvertStatus SQLTimeStampOffsetToTimeStamp(const TSQLTimeStampOffset& Value, TTimeStamp& Dest);
  static TConvertStatus SQLTimeStampToDayNumber(const TSQLTimeStamp& Value, int32_t& Day);
  static TConvertStatus SQLTimeStampToMilliseconds(const TSQLTimeStamp& Value, int32_t& MSecs);
  // A day number <= 0 or negative milliseconds raise EConvertError.
  static void TimeStampToSQLTimeStamp(const TTimeStamp& Value, TSQLTimeStamp& Dest);
  static void TimeStampToSQLTimeStampOffset(const TTimeStamp& Value, TSQLTimeStampOffset& Dest);
  // The stamp with the local offset in force at it.
  static void AddLocalOffset(const TSQLTimeStamp& Value, TSQLTimeStampOffset& Dest);
  // A dtDateTime cell value to (day, ms): a negative day becomes 693594 and
  // negative milliseconds 0; a value beyond 9999-12-31 or not a number
  // becomes (693594, 0); each with csInvalidDateTimeValue.
  static TConvertStatus DateTimeValueToTimeStamp(double Value, TTimeStamp& Dest);

  // Copies 1, 2 or 4 bytes from Source to Dest; csSuccess.
  static TConvertStatus Copy1(TConvertInfo& ConvertInfo);
  static TConvertStatus Copy2(TConvertInfo& ConvertInfo);
  static TConvertStatus Copy4(TConvertInfo& ConvertInfo);
};

}  // namespace tavrin
