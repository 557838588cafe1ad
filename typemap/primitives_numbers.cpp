// Number and text primitives of the converters: integers, floats and decimals
// written as text with the fit checks on that text, text read as integers,
// floats, decimals and truth values, integer narrowing, float truncation to
// 64-bit integers, and the 8-bit / UTF-16 text copies into buffers and
// string-heap blocks.
// Invariants: nothing here converts a float to an integer before checking it
// lies in the integer's range (NaN never reaches a cast); the default format
// settings give the decimal separator; a copy never writes behind
// Dest + DestLen (the room the caller gave) nor reads an old heap block
// beyond its size.
#include <cmath>
#include <cstring>
#include <limits>

#include "base/byte_conv.h"
#include "base/rtl_sysutils.h"
#include "memdata/string_heap.h"
#include "typemap/converter_primitives.h"

namespace tavrin {

namespace {

char DecimalSeparator() { return DefaultFormatSettings().DecimalSeparator; }

// 1-based position of the first decimal separator, 0 when absent.
int32_t SeparatorPos(const std::string& Text) {
  // Being 1-based, the result p gives both part lengths: p - 1 characters stand before the
  // separator, a sign included, and size - p after it. With '.' as separator, "-12.5" gives 4, so
  // 3 before and 1 after.
  const size_t p = Text.find(DecimalSeparator());
  return p == std::string::npos ? 0 : static_cast<int32_t>(p) + 1;
}

// Narrowing of a signed value into [Lo, Hi]; clip to the bound on the
// value's side, written only when errors are ignored.
template <class T, class S>
TConvertStatus NarrowSigned(S Value, void* Dest, bool Ignore, S Lo, S Hi) {
  // The comparison runs in the source type S, before any cast to T, so no value has wrapped by the
  // time it is tested. Lo and Hi must be representable in both S and T.
  if (Value >= Lo && Value <= Hi) {
    Store<T>(Dest, static_cast<T>(Value));
    return csSuccess;
  }
  // The value is known to be outside here, so one comparison tells the side: for int8, 300 clips
  // to 127 and -300 to -128. Without Ignore, Dest keeps its old content.
  if (Ignore) Store<T>(Dest, static_cast<T>(Value < Lo ? Lo : Hi));
  return csValueOutOfRange;
}

// The unsigned counterpart of NarrowSigned. A uint64 source has no values below zero, so the upper
// bound is the one test needed; Hi must fit T, as it is cast to T when clipping.
template <class T>
TConvertStatus NarrowUnsigned(uint64_t Value, void* Dest, bool Ignore, uint64_t Hi) {
  if (Value <= Hi) {
    Store<T>(Dest, static_cast<T>(Value));
    return csSuccess;
  }
  if (Ignore) Store<T>(Dest, static_cast<T>(Hi));
  return csValueOutOfRange;
}

// A power of two is exact in a binary float, while the largest int64, 2^63 - 1, would round up to
// 2^63 where long double is no wider than double. So the range tests take these limits with a
// strict < at the top. The bottom, -2^63, is itself a valid int64 and is let in with >=.
constexpr long double kTwo63 = 9223372036854775808.0L;
constexpr long double kTwo64 = 18446744073709551616.0L;

// Steps 3 of the text-to-integer rule: the float read of the trimmed text.
TConvertStatus FloatTextToInt64(const std::string& Trimmed, int64_t& Value) {
  long double f;
  // Set before the read, so both failing exits leave 0 behind. Callers that ignore errors go on to
  // store or narrow this value.
  Value = 0;
  if (!TryStrToFloat(Trimmed, f, DefaultFormatSettings())) return csInvalidIntegerValue;
  // NaN fails every comparison: it is out of range, never cast.
  if (!(f < kTwo63 && f >= -kTwo63)) return csValueOutOfRange;
  // Truncation is toward zero, and comparing with the original tells whether a fraction was lost:
  // 12.7 gives 12 and -12.7 gives -12, both with csFractionTruncated, while 12.0 is a success.
  const long double t = std::trunc(f);
  Value = static_cast<int64_t>(t);
  return t != f ? csFractionTruncated : csSuccess;
}

// The same path as FloatTextToInt64 with the unsigned range. Value is 0 after each failing exit.
TConvertStatus FloatTextToUInt64(const std::string& Trimmed, uint64_t& Value) {
  long double f;
  Value = 0;
  if (!TryStrToFloat(Trimmed, f, DefaultFormatSettings())) return csInvalidIntegerValue;
  // The sign is tested before the truncation, so -0.5 is out of range and does not become 0 with a
  // lost fraction. NaN fails both comparisons and leaves here too.
  if (!(f < kTwo64 && f >= 0.0L)) return csValueOutOfRange;
  const long double t = std::trunc(f);
  Value = static_cast<uint64_t>(t);
  return t != f ? csFractionTruncated : csSuccess;
}

// Steps 1-3 for the signed forms with an ignore flag.
TConvertStatus ReadInt64Text(const std::string& Text, int64_t& Value) {
  const std::string trimmed = Trim(Text);
  // The integer reads come before the float read because they keep every digit of a large number,
  // which a float with a shorter mantissa would not. Text such as "1E3" or "12.7" is left to the
  // float step.
  if (TryStrToInt64(trimmed, Value)) return csSuccess;
  if (TryStrToInt64(Text, Value)) return csSuccess;
  // Whatever a failed integer read left in Value does not matter: the float step sets it to 0
  // before it starts.
  return FloatTextToInt64(trimmed, Value);
}

// Follows the same three steps as ReadInt64Text, and likewise leaves Value at 0 when no step can
// give a number in range.
TConvertStatus ReadUInt64Text(const std::string& Text, uint64_t& Value) {
  const std::string trimmed = Trim(Text);
  if (TryStrToUInt64(trimmed, Value)) return csSuccess;
  if (TryStrToUInt64(Text, Value)) return csSuccess;
  return FloatTextToUInt64(trimmed, Value);
}

// Text to a narrower integer: read as int64, then narrow; the later status
// wins a tie.
using TNarrow64 = TConvertStatus (*)(int64_t, void*, bool);
// Serves the 8, 16 and 32-bit targets; Narrow does the range check and the write. For int8, "300"
// reads cleanly as 300 and then clips to 127 if errors are ignored.
TConvertStatus TextToNarrow(const std::string& Text, void* Dest, bool Ignore, TNarrow64 Narrow) {
  int64_t v = 0;
  const TConvertStatus st = ReadInt64Text(Text, v);
  // Without Ignore a read problem ends here and Dest is untouched, even for a mere lost fraction
  // such as "1.5". With Ignore the work goes on with v, which is 1 for "1.5" and 0 for text that
  // could not be read or lies outside int64.
  if (st != csSuccess && !Ignore) return st;
  const TConvertStatus nst = Narrow(v, Dest, Ignore);
  // Both steps may have a complaint, as with "300.5" for int8: a lost fraction from the read and a
  // range error from the narrowing. The numerically larger status is returned, so the order of the
  // TConvertStatus values matters here.
  return nst >= st ? nst : st;
}

// Float to 64-bit integer: always writes; out of range and NaN give 0.
TConvertStatus TruncToInt64(long double f, void* Dest) {
  // Written as a negated "inside the range" test so that NaN, for which both comparisons are
  // false, takes this branch. Testing for "outside the range" instead would let NaN through to the
  // cast.
  if (!(f < kTwo63 && f >= -kTwo63)) {
    Store<int64_t>(Dest, 0);
    return csValueOutOfRange;
  }
  const long double t = std::trunc(f);
  Store<int64_t>(Dest, static_cast<int64_t>(t));
  return t != f ? csFractionTruncated : csSuccess;
}

// Unlike the narrowing functions this has no ignore flag: Dest gets a value on each path, and the
// status alone tells the caller whether to trust it. A negative such as -0.5 stores 0 as out of
// range, not as a lost fraction.
TConvertStatus TruncToUInt64(long double f, void* Dest) {
  if (!(f < kTwo64 && f >= 0.0L)) {
    Store<uint64_t>(Dest, 0);
    return csValueOutOfRange;
  }
  const long double t = std::trunc(f);
  Store<uint64_t>(Dest, static_cast<uint64_t>(t));
  return t != f ? csFractionTruncated : csSuccess;
}

bool IsExponentOrSpecial(const std::string& Text) {
  return Text.find_first_of("EeNnIi") != std::string::npos;
}

// Steps 1-4 of the copy rule; returns false when nothing is to be written.
// Count is the number of units to write (DestLen on return of the caller is
// DestOffset + Count).
TConvertStatus CopyPlan(int32_t SourceOffset, int32_t& SourceLen, int32_t DestOffset, int32_t& DestLen,
                        bool Ignore, TConvertStatus Truncated, bool& Write) {
  // SourceLen and DestLen are both input and output. With SourceLen 10, SourceOffset 3, DestLen 8
  // and DestOffset 2, the source has 7 units left and the room is 6, so the text does not fit; if
  // errors are ignored, 6 units are written and the status is Truncated.
  SourceLen -= SourceOffset;
  if (SourceLen < 0) SourceLen = 0;  // an offset past the end leaves nothing
  const int32_t room = DestLen - DestOffset;
  DestLen = room;
  Write = true;
  // SourceLen is at least 0 here, so a negative room, from a DestOffset past DestLen, cannot pass
  // this test and is reported as Truncated.
  if (room >= SourceLen) {
    DestLen = SourceLen;
    return csSuccess;
  }
  // Whether to write goes out through Write; the return value is the status. On refusal DestLen
  // stays at the room, since the callers return before they add DestOffset back.
  if (!Ignore) {
    Write = false;
    return Truncated;
  }
  return Truncated;
}

template <class Ch>
int32_t MeasureText(const Ch* Text) {
  // Counts units of Ch, not bytes, up to the terminating zero. A null pointer counts as empty
  // text.
  int32_t n = 0;
  if (Text)
    while (Text[n] != 0) ++n;
  return n;
}

template <class Ch>
TConvertStatus CopyTextToBuffer(const Ch* Text, int32_t SourceOffset, int32_t& SourceLen, void* Dest,
                                int32_t DestOffset, int32_t& DestLen, bool Ignore) {
  // A negative SourceLen asks for the text to be measured. This must come before CopyPlan, which
  // subtracts the offset from the length. On return SourceLen holds the units from SourceOffset
  // on, not the full length.
  if (SourceLen < 0) SourceLen = MeasureText(Text);
  bool write;
  const TConvertStatus st = CopyPlan(SourceOffset, SourceLen, DestOffset, DestLen, Ignore, csStringTruncated, write);
  if (!write) return st;
  // With errors ignored, DestLen is still negative when DestOffset lies past the buffer's length.
  // Then nothing is written, not even the closing zero.
  if (DestLen >= 0) {
    uint8_t* d = static_cast<uint8_t*>(Dest) + static_cast<size_t>(DestOffset) * sizeof(Ch);
    // The offset is added to a typed pointer, so it counts units, while the memcpy size is in
    // bytes. The guard also keeps a null Text, measured as empty, out of memcpy.
    if (DestLen > 0) std::memcpy(d, Text + SourceOffset, static_cast<size_t>(DestLen) * sizeof(Ch));
    const Ch zero = 0;
    // The closing zero goes in bytewise because Dest is a raw pointer that need not be aligned for
    // Ch. It follows the DestLen counted units and is not counted itself.
    std::memcpy(d + static_cast<size_t>(DestLen) * sizeof(Ch), &zero, sizeof(Ch));
  }
  // Turns the count back into an end position measured from the start of Dest. For a negative room
  // this restores the DestLen the caller passed in.
  DestLen += DestOffset;
  return st;
}

// The heap form of CopyTextToBuffer. It does not grow the old block in place: it builds a new one
// from the kept prefix, the new text and a zero, then swaps the pointer in DestCell.
template <class Ch>
TConvertStatus CopyTextToHeap(TStringHeap& Heap, const Ch* Text, int32_t SourceOffset, int32_t& SourceLen,
                              void* DestCell, int32_t DestOffset, int32_t& DestLen, bool Ignore) {
  if (SourceLen < 0) SourceLen = MeasureText(Text);
  bool write;
  const TConvertStatus st = CopyPlan(SourceOffset, SourceLen, DestOffset, DestLen, Ignore, csStringTruncated, write);
  // A refused copy leaves both the cell and its old block as they were, since nothing has been
  // allocated yet.
  if (!write) return st;
  if (DestLen >= 0) {
    const int32_t prefix = DestOffset > 0 ? DestOffset : 0;
    // One extra unit holds the closing zero. Appending 5 units at offset 3 takes 9 units, which is
    // 18 bytes for 16-bit characters. An empty text at offset 0 still gets a block of one unit.
    const int32_t units = prefix + DestLen + 1;
    uint8_t* block = static_cast<uint8_t*>(Heap.NewBuf(units * static_cast<int32_t>(sizeof(Ch))));
    // The cell holds a pointer to the current block, or null when it has none. It must therefore
    // be null or valid before the call; uninitialised content would be read and disposed of as a
    // block.
    void* old = Load<void*>(DestCell);
    if (prefix > 0) {
      // The old block may be shorter than the prefix asked for: what it
      // lacks is zero.
      int32_t have = 0;
      // BufSize is divided by sizeof(Ch) because the prefix is counted in units. With a prefix of
      // 3 and an old block of 4 bytes, a 16-bit text has 2 units to keep, and the third is zeroed.
      if (old) have = TStringHeap::BufSize(old) / static_cast<int32_t>(sizeof(Ch));
      if (have > prefix) have = prefix;
      if (have > 0) std::memcpy(block, old, static_cast<size_t>(have) * sizeof(Ch));
      std::memset(block + static_cast<size_t>(have) * sizeof(Ch), 0, static_cast<size_t>(prefix - have) * sizeof(Ch));
    }
    uint8_t* d = block + static_cast<size_t>(prefix) * sizeof(Ch);
    // Copied before the old block goes back: the text may live in it.
    if (DestLen > 0) std::memcpy(d, Text + SourceOffset, static_cast<size_t>(DestLen) * sizeof(Ch));
    std::memset(d + static_cast<size_t>(DestLen) * sizeof(Ch), 0, sizeof(Ch));
    // Disposed of only now, after the prefix and the text have both been read. The cell then takes
    // the new block, so it does not keep a pointer to the released one.
    if (old) Heap.DisposeBuf(old);
    Store<void*>(DestCell, block);
  }
  DestLen += DestOffset;
  return st;
}

}  // namespace

// ---------------------------------------------------------------------------
// dtExtended cells.

long double ReadExtendedCell(const void* Cell) noexcept {
  // The cell holds the 10 bytes of an x87 extended value, while long double in memory is usually
  // padded to 12 or 16. Copying sizeof(long double) would read past the cell, so the size is fixed
  // at 10 and v is initialised first.
  long double v = 0.0L;
  std::memcpy(&v, Cell, 10);
  return v;
}

// Writes just the 10 value bytes. The padding of long double must stay out, or it would overwrite
// whatever follows the cell.
void WriteExtendedCell(void* Cell, long double Value) noexcept { std::memcpy(Cell, &Value, 10); }

// ---------------------------------------------------------------------------
// Numbers to text.

std::string TDataConverterPrimitives::Int8ToText(const void* Value) {
  // std::to_string has no overload for 8-bit types, so the value is promoted to int and comes out
  // as digits, not as a character.
  return std::to_string(Load<int8_t>(Value));
}
std::string TDataConverterPrimitives::UInt8ToText(const void* Value) {
  return std::to_string(Load<uint8_t>(Value));
}
std::string TDataConverterPrimitives::Int16ToText(const void* Value) {
  return std::to_string(Load<int16_t>(Value));
}
std::string TDataConverterPrimitives::UInt16ToText(const void* Value) {
  return std::to_string(Load<uint16_t>(Value));
}
std::string TDataConverterPrimitives::Int32ToText(const void* Value) {
  return std::to_string(Load<int32_t>(Value));
}
std::string TDataConverterPrimitives::UInt32ToText(const void* Value) {
  return std::to_string(Load<uint32_t>(Value));
}
std::string TDataConverterPrimitives::Int64ToText(const void* Value) {
  return std::to_string(Load<int64_t>(Value));
}
std::string TDataConverterPrimitives::UInt64ToText(const void* Value) {
  return std::to_string(Load<uint64_t>(Value));
}

// Writes the value divided by 10000 using integers alone, so no decimal is disturbed by a float.
// With '.' as separator, 123400 becomes "12.34", 50000 becomes "5" and -5 becomes "-0.0005".
std::string TDataConverterPrimitives::FormatBCDValue(int64_t Value) {
  const int64_t r = Value % 10000;
  if (r == 0) return std::to_string(Value / 10000);
  // Magnitude in unsigned arithmetic: the minimum has no positive twin.
  const uint64_t mag = Value < 0 ? 0 - static_cast<uint64_t>(Value) : static_cast<uint64_t>(Value);
  // Adding 10000 puts a 1 in front and so keeps the leading zeros of the fraction: a remainder of
  // 5 gives "10005", where plain "5" would read as five tenths. The append below starts at index 1
  // to skip that 1. Since r is not 0, the stripping loop stops at a digit of the fraction.
  std::string frac = std::to_string(10000 + (r < 0 ? -r : r));
  while (frac.back() == '0') frac.pop_back();
  std::string out;
  // The sign is written apart from the digits because the integer part may be 0, which could not
  // carry it: -5 would otherwise lose its minus.
  if (Value < 0) out.push_back('-');
  out += std::to_string(mag / 10000);
  out.push_back(DecimalSeparator());
  out.append(frac, 1, std::string::npos);
  return out;
}

// Any nonzero 16-bit value counts as true, which covers the -1 that TextToBoolean stores.
std::string TDataConverterPrimitives::BooleanToText(const void* Value) {
  return Load<int16_t>(Value) != 0 ? "True" : "False";
}

// Text receives the full number whatever the status; the check reports whether it fits MaxLen but
// does not shorten it. The other forms with MaxLen work the same way.
TConvertStatus TDataConverterPrimitives::SingleToText(const void* Value, int32_t MaxLen, std::string& Text) {
  Text = SingleToStr(Load<float>(Value));
  return CheckNumberTextLength(Text, MaxLen);
}
TConvertStatus TDataConverterPrimitives::FloatToText(const void* Value, int32_t MaxLen, std::string& Text) {
  Text = FloatToStr(Load<double>(Value));
  return CheckNumberTextLength(Text, MaxLen);
}
TConvertStatus TDataConverterPrimitives::ExtendedToText(const void* Value, int32_t MaxLen, std::string& Text) {
  Text = ExtendedToStr(ReadExtendedCell(Value));
  return CheckNumberTextLength(Text, MaxLen);
}
TConvertStatus TDataConverterPrimitives::BCDToText(const void* Value, int32_t MaxLen, std::string& Text) {
  Text = FormatBCDValue(Load<int64_t>(Value));
  return CheckNumberTextLength(Text, MaxLen);
}
TConvertStatus TDataConverterPrimitives::FMTBCDToText(const void* Value, int32_t MaxLen, std::string& Text) {
  Text = BcdToStr(Load<TBcd>(Value));
  return CheckNumberTextLength(Text, MaxLen);
}

// The forms with Precision and Scale also leave the full text in Text and judge it by its digits
// instead of its length, so a sign or a leading zero does not count against the number.
TConvertStatus TDataConverterPrimitives::SingleToTextPrec(const void* Value, int32_t Precision, int32_t Scale,
                                                          std::string& Text) {
  Text = SingleToStr(Load<float>(Value));
  return CheckNumberTextPrecision(Text, Precision, Scale);
}
TConvertStatus TDataConverterPrimitives::FloatToTextPrec(const void* Value, int32_t Precision, int32_t Scale,
                                                         std::string& Text) {
  Text = FloatToStr(Load<double>(Value));
  return CheckNumberTextPrecision(Text, Precision, Scale);
}
TConvertStatus TDataConverterPrimitives::ExtendedToTextPrec(const void* Value, int32_t Precision, int32_t Scale,
                                                            std::string& Text) {
  Text = ExtendedToStr(ReadExtendedCell(Value));
  return CheckNumberTextPrecision(Text, Precision, Scale);
}
TConvertStatus TDataConverterPrimitives::BCDToTextPrec(const void* Value, int32_t Precision, int32_t Scale,
                                                       std::string& Text) {
  Text = FormatBCDValue(Load<int64_t>(Value));
  return CheckNumberTextPrecision(Text, Precision, Scale);
}
TConvertStatus TDataConverterPrimitives::FMTBCDToTextPrec(const void* Value, int32_t Precision, int32_t Scale,
                                                          std::string& Text) {
  Text = BcdToStr(Load<TBcd>(Value));
  return CheckNumberTextPrecision(Text, Precision, Scale);
}

// ---------------------------------------------------------------------------
// Fit checks.

TConvertStatus TDataConverterPrimitives::CheckNumberTextLength(const std::string& Text, int32_t MaxLen) {
  const int32_t len = static_cast<int32_t>(Text.size());
  if (len <= MaxLen) return csSuccess;
  const int32_t p = SeparatorPos(Text);
  // p - 1 is the length of the integer part with its sign. "123.456" at MaxLen 5 keeps its integer
  // part, so just decimals are lost; at MaxLen 2 even "123" does not fit and the number overflows.
  // Text without a separator has no decimals to give up.
  if (p == 0 || MaxLen < p - 1) return csValueOverflow;
  return csFractionTruncated;
}

// Counts the sign and one leading zero as droppable, since neither uses up precision. With '.' as
// separator, "-0.25" fits Precision 2 and Scale 2: droppable is 2, p is 3, no integer digits are
// left to place, and the two decimals match Scale.
TConvertStatus TDataConverterPrimitives::CheckNumberTextPrecision(const std::string& Text, int32_t Precision,
                                                                  int32_t Scale) {
  const int32_t len = static_cast<int32_t>(Text.size());
  int32_t droppable = 0;
  size_t first = 0;
  if (!Text.empty() && Text[0] == '-') {
    droppable = 1;
    first = 1;
  }
  if (first < Text.size() && Text[first] == '0') ++droppable;
  if (len <= Precision || len - droppable <= Precision) return csSuccess;
  const int32_t p = SeparatorPos(Text);
  // Precision - Scale is the room for integer digits and p - droppable - 1 the digits there are.
  // "123.456" at Precision 4 and Scale 2 has room for 2 but needs 3, so it overflows.
  if (p == 0 || Precision - Scale < p - droppable - 1) return csValueOverflow;
  // len - p is the number of decimals. "123.456" at Precision 5 and Scale 2 places its 3 integer
  // digits but has 3 decimals, so the fraction would be cut.
  if (Scale < len - p) return csFractionTruncated;
  return csSuccess;
}

// Pads the decimals with zeros up to Scale and does not cut: "12" at Scale 2 becomes "12.00" and
// "1.5" at Scale 3 becomes "1.500", while a longer fraction stays as it is.
TConvertStatus TDataConverterPrimitives::ApplyNumberTextScale(std::string& Text, int32_t Scale, int32_t MaxLen) {
  // Zeros appended to "1E20" or "NAN" would make another number or none.
  if (Scale > 0 && !IsExponentOrSpecial(Text)) {
    const int32_t p = SeparatorPos(Text);
    if (p == 0) {
      Text.push_back(DecimalSeparator());
      Text.append(static_cast<size_t>(Scale), '0');
    } else {
      const int32_t fraction = static_cast<int32_t>(Text.size()) - p;
      if (fraction < Scale) Text.append(static_cast<size_t>(Scale - fraction), '0');
    }
  }
  // Checked after the padding, so the added zeros count: "12" padded to "12.00" no longer fits
  // MaxLen 4 and reports csFractionTruncated.
  return CheckNumberTextLength(Text, MaxLen);
}

// ---------------------------------------------------------------------------
// Text to numbers.

TConvertStatus TDataConverterPrimitives::TextToInt64Value(const std::string& Text, void* Dest) {
  // Has no ignore flag, so Dest is written whatever the outcome. The integer read takes the text
  // as it stands; trimming is done for the float read alone.
  int64_t v = 0;
  TConvertStatus st = csSuccess;
  if (!TryStrToInt64(Text, v)) st = FloatTextToInt64(Trim(Text), v);
  // A lost fraction still leaves a usable number, so "12.7" stores 12. Any other failure stores 0,
  // whatever the reads left in v.
  if (st != csSuccess && st != csFractionTruncated) v = 0;
  Store<int64_t>(Dest, v);
  return st;
}

TConvertStatus TDataConverterPrimitives::TextToUInt64Value(const std::string& Text, void* Dest) {
  uint64_t v = 0;
  TConvertStatus st = csSuccess;
  if (!TryStrToUInt64(Text, v)) st = FloatTextToUInt64(Trim(Text), v);
  if (st != csSuccess && st != csFractionTruncated) v = 0;
  Store<uint64_t>(Dest, v);
  return st;
}

// The narrow targets all read through int64, so a number too large for the target is still known
// exactly and can be clipped to the nearer bound.
TConvertStatus TDataConverterPrimitives::TextToInt8(const std::string& Text, void* Dest, bool IgnoreErrors) {
  return TextToNarrow(Text, Dest, IgnoreErrors, &NarrowInt64ToInt8);
}
TConvertStatus TDataConverterPrimitives::TextToUInt8(const std::string& Text, void* Dest, bool IgnoreErrors) {
  return TextToNarrow(Text, Dest, IgnoreErrors, &NarrowInt64ToUInt8);
}
TConvertStatus TDataConverterPrimitives::TextToInt16(const std::string& Text, void* Dest, bool IgnoreErrors) {
  return TextToNarrow(Text, Dest, IgnoreErrors, &NarrowInt64ToInt16);
}
TConvertStatus TDataConverterPrimitives::TextToUInt16(const std::string& Text, void* Dest, bool IgnoreErrors) {
  return TextToNarrow(Text, Dest, IgnoreErrors, &NarrowInt64ToUInt16);
}
TConvertStatus TDataConverterPrimitives::TextToInt32(const std::string& Text, void* Dest, bool IgnoreErrors) {
  return TextToNarrow(Text, Dest, IgnoreErrors, &NarrowInt64ToInt32);
}
// int64 covers the whole uint32 range, so 4294967295 passes unchanged, while a negative number
// clips to 0 if errors are ignored.
TConvertStatus TDataConverterPrimitives::TextToUInt32(const std::string& Text, void* Dest, bool IgnoreErrors) {
  return TextToNarrow(Text, Dest, IgnoreErrors, &NarrowInt64ToUInt32);
}

// Differs from TextToInt64Value in that a problem, even a lost fraction, leaves Dest untouched
// unless errors are ignored. With IgnoreErrors, "12.7" stores 12 and unreadable text stores 0.
TConvertStatus TDataConverterPrimitives::TextToInt64(const std::string& Text, void* Dest, bool IgnoreErrors) {
  int64_t v = 0;
  const TConvertStatus st = ReadInt64Text(Text, v);
  if (st != csSuccess && !IgnoreErrors) return st;
  Store<int64_t>(Dest, v);
  return st;
}

// With IgnoreErrors a negative number stores 0, because the float step refuses it as out of range
// and leaves v at 0.
TConvertStatus TDataConverterPrimitives::TextToUInt64(const std::string& Text, void* Dest, bool IgnoreErrors) {
  uint64_t v = 0;
  const TConvertStatus st = ReadUInt64Text(Text, v);
  if (st != csSuccess && !IgnoreErrors) return st;
  Store<uint64_t>(Dest, v);
  return st;
}

TConvertStatus TDataConverterPrimitives::TextToSingle(const std::string& Text, void* Dest, bool IgnoreErrors) {
  long double f;
  if (!TryStrToFloat(Trim(Text), f, DefaultFormatSettings())) {
    if (IgnoreErrors) Store<float>(Dest, 0.0f);
    return csInvalidNumericValue;
  }
  // Slightly below the largest finite float, about 3.4028e38, so neither the clipped bound nor a
  // value that passes the test can overflow in the cast.
  constexpr long double kMax = 3.4e38L;
  if (f > kMax || f < -kMax) {
    if (IgnoreErrors) Store<float>(Dest, static_cast<float>(f < 0 ? -kMax : kMax));
    return csValueOutOfRange;
  }
  Store<float>(Dest, static_cast<float>(f));
  return csSuccess;
}

TConvertStatus TDataConverterPrimitives::TextToFloat(const std::string& Text, void* Dest, bool IgnoreErrors) {
  long double f;
  if (!TryStrToFloat(Trim(Text), f, DefaultFormatSettings())) {
    if (IgnoreErrors) Store<double>(Dest, 0.0);
    return csInvalidNumericValue;
  }
  Store<double>(Dest, static_cast<double>(f));
  return csSuccess;
}

// Stores through WriteExtendedCell because the cell has room for 10 bytes, fewer than a padded
// long double takes.
TConvertStatus TDataConverterPrimitives::TextToExtended(const std::string& Text, void* Dest, bool IgnoreErrors) {
  long double f;
  if (!TryStrToFloat(Trim(Text), f, DefaultFormatSettings())) {
    if (IgnoreErrors) WriteExtendedCell(Dest, 0.0L);
    return csInvalidNumericValue;
  }
  WriteExtendedCell(Dest, f);
  return csSuccess;
}

// Goes through a packed decimal instead of a float, so the decimal digits arrive exactly as
// written. With IgnoreErrors and no scale rule, "1.23456" stores 12345, cut to four decimals, and
// reports csFractionTruncated.
TConvertStatus TDataConverterPrimitives::TextToBCD(const std::string& Text, void* Dest, int32_t Precision,
                                                   int32_t Scale, bool IgnoreErrors) {
  TBcd bcd{};
  if (!TryTextToBCD(Trim(Text), bcd)) {
    if (IgnoreErrors) Store<int64_t>(Dest, 0);
    return csInvalidNumericValue;
  }
  return FMTBCDToBCDValue(bcd, Dest, Precision, Scale, IgnoreErrors);
}

TConvertStatus TDataConverterPrimitives::TextToFMTBCD(const std::string& Text, void* Dest, int32_t Precision,
                                                      int32_t Scale, bool IgnoreErrors) {
  TBcd bcd{};
  TConvertStatus st = csSuccess;
  if (!TryTextToBCD(Trim(Text), bcd)) {
    if (!IgnoreErrors) return csInvalidNumericValue;
    // Unreadable text is replaced by zero and still passes through the fit, which writes the cell.
    // MaxStatus then combines the read error with whatever the fit reports.
    bcd = NullBcdZero();
    st = csInvalidNumericValue;
  }
  return MaxStatus(st, FitFMTBCD(Dest, Precision, Scale, IgnoreErrors, bcd));
}

TConvertStatus TDataConverterPrimitives::TextToBoolean(const std::string& Text, void* Dest, bool IgnoreErrors) {
  bool b;
  if (!TryStrToBool(Trim(Text), b)) {
    if (IgnoreErrors) Store<int16_t>(Dest, 0);
    return csInvalidBooleanValue;
  }
  // True is stored as -1, all 16 bits set, not as 1. Code that tests the cell should compare with
  // 0, as BooleanToText does.
  Store<int16_t>(Dest, b ? int16_t{-1} : int16_t{0});
  return csSuccess;
}

// ---------------------------------------------------------------------------
// Narrowing.

TConvertStatus TDataConverterPrimitives::NarrowInt32ToInt8(int32_t Value, void* Dest, bool IgnoreErrors) {
  return NarrowSigned<int8_t, int32_t>(Value, Dest, IgnoreErrors, -128, 127);
}
TConvertStatus TDataConverterPrimitives::NarrowInt32ToUInt8(int32_t Value, void* Dest, bool IgnoreErrors) {
  return NarrowSigned<uint8_t, int32_t>(Value, Dest, IgnoreErrors, 0, 255);
}
TConvertStatus TDataConverterPrimitives::NarrowInt32ToInt16(int32_t Value, void* Dest, bool IgnoreErrors) {
  return NarrowSigned<int16_t, int32_t>(Value, Dest, IgnoreErrors, -32768, 32767);
}
TConvertStatus TDataConverterPrimitives::NarrowInt32ToUInt16(int32_t Value, void* Dest, bool IgnoreErrors) {
  return NarrowSigned<uint16_t, int32_t>(Value, Dest, IgnoreErrors, 0, 65535);
}
TConvertStatus TDataConverterPrimitives::NarrowInt32ToUInt32(int32_t Value, void* Dest, bool IgnoreErrors) {
  // The bound is the int32 maximum because it has to be expressed in the source type, and no int32
  // exceeds it. In effect only negative values fail here, clipping to 0.
  return NarrowSigned<uint32_t, int32_t>(Value, Dest, IgnoreErrors, 0, std::numeric_limits<int32_t>::max());
}
TConvertStatus TDataConverterPrimitives::NarrowInt32ToUInt64(int32_t Value, void* Dest, bool IgnoreErrors) {
  return NarrowSigned<uint64_t, int32_t>(Value, Dest, IgnoreErrors, 0, std::numeric_limits<int32_t>::max());
}
TConvertStatus TDataConverterPrimitives::NarrowInt64ToInt8(int64_t Value, void* Dest, bool IgnoreErrors) {
  return NarrowSigned<int8_t, int64_t>(Value, Dest, IgnoreErrors, -128, 127);
}
TConvertStatus TDataConverterPrimitives::NarrowInt64ToUInt8(int64_t Value, void* Dest, bool IgnoreErrors) {
  return NarrowSigned<uint8_t, int64_t>(Value, Dest, IgnoreErrors, 0, 255);
}
TConvertStatus TDataConverterPrimitives::NarrowInt64ToInt16(int64_t Value, void* Dest, bool IgnoreErrors) {
  return NarrowSigned<int16_t, int64_t>(Value, Dest, IgnoreErrors, -32768, 32767);
}
TConvertStatus TDataConverterPrimitives::NarrowInt64ToUInt16(int64_t Value, void* Dest, bool IgnoreErrors) {
  return NarrowSigned<uint16_t, int64_t>(Value, Dest, IgnoreErrors, 0, 65535);
}
TConvertStatus TDataConverterPrimitives::NarrowInt64ToInt32(int64_t Value, void* Dest, bool IgnoreErrors) {
  return NarrowSigned<int32_t, int64_t>(Value, Dest, IgnoreErrors, std::numeric_limits<int32_t>::min(),
                                        std::numeric_limits<int32_t>::max());
}
TConvertStatus TDataConverterPrimitives::NarrowInt64ToUInt32(int64_t Value, void* Dest, bool IgnoreErrors) {
  // Here the target's own maximum fits the source type, so both bounds do work: -1 clips to 0 and
  // 4294967296 to 4294967295.
  return NarrowSigned<uint32_t, int64_t>(Value, Dest, IgnoreErrors, 0, std::numeric_limits<uint32_t>::max());
}
TConvertStatus TDataConverterPrimitives::NarrowInt64ToUInt64(int64_t Value, void* Dest, bool IgnoreErrors) {
  // As with int32 to uint32, the upper bound is the source type's own maximum, so negative values
  // are the ones that fail.
  return NarrowSigned<uint64_t, int64_t>(Value, Dest, IgnoreErrors, 0, std::numeric_limits<int64_t>::max());
}
TConvertStatus TDataConverterPrimitives::NarrowUInt64ToInt8(uint64_t Value, void* Dest, bool IgnoreErrors) {
  return NarrowUnsigned<int8_t>(Value, Dest, IgnoreErrors, 127);
}
TConvertStatus TDataConverterPrimitives::NarrowUInt64ToUInt8(uint64_t Value, void* Dest, bool IgnoreErrors) {
  return NarrowUnsigned<uint8_t>(Value, Dest, IgnoreErrors, 255);
}
TConvertStatus TDataConverterPrimitives::NarrowUInt64ToInt16(uint64_t Value, void* Dest, bool IgnoreErrors) {
  return NarrowUnsigned<int16_t>(Value, Dest, IgnoreErrors, 32767);
}
TConvertStatus TDataConverterPrimitives::NarrowUInt64ToUInt16(uint64_t Value, void* Dest, bool IgnoreErrors) {
  return NarrowUnsigned<uint16_t>(Value, Dest, IgnoreErrors, 65535);
}
TConvertStatus TDataConverterPrimitives::NarrowUInt64ToInt32(uint64_t Value, void* Dest, bool IgnoreErrors) {
  return NarrowUnsigned<int32_t>(Value, Dest, IgnoreErrors, std::numeric_limits<int32_t>::max());
}
TConvertStatus TDataConverterPrimitives::NarrowUInt64ToUInt32(uint64_t Value, void* Dest, bool IgnoreErrors) {
  return NarrowUnsigned<uint32_t>(Value, Dest, IgnoreErrors, std::numeric_limits<uint32_t>::max());
}
TConvertStatus TDataConverterPrimitives::NarrowUInt64ToInt64(uint64_t Value, void* Dest, bool IgnoreErrors) {
  // Values from 2^63 up have no int64 form. They clip to the int64 maximum instead of wrapping to
  // a negative number.
  return NarrowUnsigned<int64_t>(Value, Dest, IgnoreErrors, std::numeric_limits<int64_t>::max());
}

// ---------------------------------------------------------------------------
// Float to 64-bit integer.

TConvertStatus TDataConverterPrimitives::SingleToInt64Value(const void* Value, void* Dest) {
  // Widening to long double is exact for float and double, so one truncation routine serves all
  // three source types without changing the value first.
  return TruncToInt64(Load<float>(Value), Dest);
}
TConvertStatus TDataConverterPrimitives::SingleToUInt64Value(const void* Value, void* Dest) {
  return TruncToUInt64(Load<float>(Value), Dest);
}
TConvertStatus TDataConverterPrimitives::FloatToInt64Value(const void* Value, void* Dest) {
  return TruncToInt64(Load<double>(Value), Dest);
}
TConvertStatus TDataConverterPrimitives::FloatToUInt64Value(const void* Value, void* Dest) {
  return TruncToUInt64(Load<double>(Value), Dest);
}
TConvertStatus TDataConverterPrimitives::ExtendedToInt64Value(const void* Value, void* Dest) {
  return TruncToInt64(ReadExtendedCell(Value), Dest);
}
TConvertStatus TDataConverterPrimitives::ExtendedToUInt64Value(const void* Value, void* Dest) {
  return TruncToUInt64(ReadExtendedCell(Value), Dest);
}

// ---------------------------------------------------------------------------
// Text copies.

TConvertStatus TDataConverterPrimitives::CopyAnsiToBuffer(const char* Text, int32_t SourceOffset,
                                                          int32_t& SourceLen, void* Dest, int32_t DestOffset,
                                                          int32_t& DestLen, bool IgnoreErrors) {
  // With char as the unit, offsets and lengths are bytes, so a cut may fall inside a multibyte
  // character.
  return CopyTextToBuffer(Text, SourceOffset, SourceLen, Dest, DestOffset, DestLen, IgnoreErrors);
}

TConvertStatus TDataConverterPrimitives::CopyAnsiToHeap(TStringHeap& Heap, const char* Text, int32_t SourceOffset,
                                                        int32_t& SourceLen, void* DestCell, int32_t DestOffset,
                                                        int32_t& DestLen, bool IgnoreErrors) {
  return CopyTextToHeap(Heap, Text, SourceOffset, SourceLen, DestCell, DestOffset, DestLen, IgnoreErrors);
}

TConvertStatus TDataConverterPrimitives::CopyWideToBuffer(const WideChar* Text, int32_t SourceOffset,
                                                          int32_t& SourceLen, void* Dest, int32_t DestOffset,
                                                          int32_t& DestLen, bool IgnoreErrors) {
  // With WideChar as the unit, offsets and lengths count 16-bit units, not bytes, and a cut may
  // split a surrogate pair.
  return CopyTextToBuffer(Text, SourceOffset, SourceLen, Dest, DestOffset, DestLen, IgnoreErrors);
}

TConvertStatus TDataConverterPrimitives::CopyWideToHeap(TStringHeap& Heap, const WideChar* Text,
                                                        int32_t SourceOffset, int32_t& SourceLen, void* DestCell,
                                                        int32_t DestOffset, int32_t& DestLen, bool IgnoreErrors) {
  return CopyTextToHeap(Heap, Text, SourceOffset, SourceLen, DestCell, DestOffset, DestLen, IgnoreErrors);
}

std::string TDataConverterPrimitives::NormalizeDecimalSeparator(const std::string& Text) {
  std::string out = Text;
  // Replaces just the first comma or point it meets, whichever comes first, and leaves later ones
  // alone. With '.' as the default separator, "3,14" becomes "3.14"; text with neither character
  // comes back unchanged.
  const size_t p = out.find_first_of(",.");
  if (p != std::string::npos) out[p] = DecimalSeparator();
  return out;
}

}  // namespace tavrin
