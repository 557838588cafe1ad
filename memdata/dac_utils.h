// Free routines of the data-access library: checked conversion of a
// day/millisecond time stamp to a date-time value, raw moves, trimming and
// comparing 8-bit and 16-bit text buffers, hexadecimal text, date and time
// encoding with range checks, 64-bit byte reversal and IEEE 754 half
// precision floats. Stateless; safe on any thread.
// Date-time values are 64-bit floats counting days from 1899-12-30 with the
// time of day as the fraction; before 1899-12-30 the time of day is
// subtracted from the (negative) day number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/rtl_datetime.h"
#include "base/rtl_types.h"

namespace tavrin {

// Day 1 is 0001-01-01; 693594 is 1899-12-30. Raises EConvertError
// "'%d.%d' is not a valid timestamp" when Time < 0 or Date <= 0.
TDateTime TimeStampToDateTimeChecked(int32_t Date, int32_t Time);
inline TDateTime TimeStampToDateTimeChecked(const TTimeStamp& TimeStamp) {
  return TimeStampToDateTimeChecked(TimeStamp.Date, TimeStamp.Time);
}

// Overlap-safe move of Count bytes (nothing for Count <= 0).
void CopyBuffer(const void* Source, void* Dest, int32_t Count) noexcept;

// 16-bit units before the first zero unit; 0 for null.
int32_t WideStrLen(const WideChar* Str) noexcept;

// Drops trailing blanks and zero bytes, writes a zero after what is kept and
// returns the kept length.
int32_t TrimTrailingBlanksA(char* Buf, int32_t Len) noexcept;
int32_t TrimTrailingBlanksW(WideChar* Buf, int32_t Len) noexcept;
// Dest becomes Source without trailing blanks and zeros (Len -1: up to the
// first zero); when nothing would be kept Dest is left as it was.
void CopyTrimmedA(std::string& Dest, const char* Source, int32_t Len);
void CopyTrimmedW(WideString& Dest, const WideChar* Source, int32_t Len);

// Locale-aware comparison of the first Count characters; -1, 0 or 1.
int CompareWideBuf(const WideChar* Str1, const WideChar* Str2, int32_t Count);
int CompareWideBufIgnoreCase(const WideChar* Str1, const WideChar* Str2, int32_t Count);
int CompareWideStr(const WideString& S1, const WideString& S2);
int CompareWideText(const WideString& S1, const WideString& S2);

// 2 x Count upper-case hexadecimal digits, no terminator.
void BinToHexA(const uint8_t* Bytes, char* Text, int32_t Count) noexcept;
void BinToHexW(const uint8_t* Bytes, WideChar* Text, int32_t Count) noexcept;
// Up to Count bytes from pairs of characters; stops at the first pair with a
// character outside "0".."f" (codes 48..102) or at the end of Text. Returns
// the number of bytes written.
int32_t HexToBinA(std::string_view Text, uint8_t* Bytes, int32_t Count) noexcept;
int32_t HexToBinW(std::u16string_view Text, uint8_t* Bytes, int32_t Count) noexcept;

bool TryEncodeDateValue(uint16_t Year, uint16_t Month, uint16_t Day, TDateTime& Date) noexcept;
bool TryEncodeTimeValue(uint16_t Hour, uint16_t Min, uint16_t Sec, uint16_t MSec, TDateTime& Time) noexcept;
bool TryEncodeDateTimeValue(uint16_t Year, uint16_t Month, uint16_t Day, uint16_t Hour, uint16_t Min,
                            uint16_t Sec, uint16_t MSec, TDateTime& DateTime) noexcept;
// Raises EConvertError "Invalid argument to date encode".
TDateTime EncodeDateTimeValue(uint16_t Year, uint16_t Month, uint16_t Day, uint16_t Hour, uint16_t Min,
                           uint16_t Sec, uint16_t MSec);

uint64_t Swap64(uint64_t Value) noexcept;

// binary16 patterns. Rounding to nearest, ties away from zero; 65520 and up
// become infinity; a NaN stays a NaN.
uint16_t SingleToHalf(float Value) noexcept;
float HalfToSingle(uint16_t Value) noexcept;
bool HalfGreater(uint16_t A, uint16_t B) noexcept;

}  // namespace tavrin
