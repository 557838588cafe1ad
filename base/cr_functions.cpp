// The shared function library (see cr_functions.h). Nothing here keeps
// state except the class-test hook, which is constant-initialised, so it is
// in place before any dynamic initialisation of another unit can use it.
#include "base/cr_functions.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "base/byte_conv.h"
#include "base/rtl_sysutils.h"

namespace tavrin {

// ---------------------------------------------------------------------------
// Threads and events.

std::unique_ptr<TEvent> CreateEvent(bool InitialState) { return std::make_unique<TEvent>(InitialState); }

bool IsMainThread() noexcept { return TThread::IsMainThread(); }

bool IsCurrentThread(std::thread::id ThreadId) noexcept { return ThreadId == std::this_thread::get_id(); }

// The lambda holds Method by reference, so this relies on Synchronize not returning before the
// closure has run.
void SynchronizeMethod(const TThreadMethod& Method) {
  TThread::Synchronize([&Method] { Method(); });
}

// ---------------------------------------------------------------------------
// Class test.

namespace {

bool ClassInfoIsByType(const TClassInfo* ObjClass, const TClassInfo& Class) {
  return ObjClass && ObjClass->InheritsFrom(Class);
}

bool ClassInfoIsByName(const TClassInfo* ObjClass, const TClassInfo& Class) {
  return ObjClass && Class.Name && ObjClass->InheritsFromName(Class.Name);
}

// The library always runs loaded into the interpreter, so classes are
// compared by name: another copy of a class still counts.
constinit const TIsClassFunction g_isClass = &ClassInfoIsByName;

// Maps a null object to a null class, which both class tests answer with false. That is why the
// IsClass variants below can be called with a null Obj.
template <class T>
const TClassInfo* ClassOf(const T* Obj) noexcept {
  return Obj ? &Obj->ClassInfo() : nullptr;
}

}  // namespace

bool IsClass(const TObject* Obj, const TClassInfo& Class) noexcept { return g_isClass(ClassOf(Obj), Class); }
bool IsClass(const Exception* Obj, const TClassInfo& Class) noexcept {
  return g_isClass(ClassOf(Obj), Class);
}

bool IsClassByType(const TObject* Obj, const TClassInfo& Class) noexcept {
  return ClassInfoIsByType(ClassOf(Obj), Class);
}
bool IsClassByType(const Exception* Obj, const TClassInfo& Class) noexcept {
  return ClassInfoIsByType(ClassOf(Obj), Class);
}

bool IsClassByName(const TObject* Obj, const TClassInfo& Class) noexcept {
  return ClassInfoIsByName(ClassOf(Obj), Class);
}
bool IsClassByName(const Exception* Obj, const TClassInfo& Class) noexcept {
  return ClassInfoIsByName(ClassOf(Obj), Class);
}

bool InheritsFromName(const TObject* Obj, const std::string& ClassName) noexcept {
  return Obj && Obj->ClassInfo().InheritsFromName(ClassName);
}
bool InheritsFromName(const Exception* Obj, const std::string& ClassName) noexcept {
  return Obj && Obj->ClassInfo().InheritsFromName(ClassName);
}

// ---------------------------------------------------------------------------
// Numbers.

namespace {

constexpr double kPowersOf10[19] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8, 1e9,
                                    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18};

// Digit positions a decimal can hold.
constexpr int kBcdDigits = 64;

// Caps the stored precision at 64, so the digit loops below stay within the positions a decimal
// can hold.
int HeldDigits(const TBcd& v) noexcept { return v.Precision < kBcdDigits ? v.Precision : kBcdDigits; }

}  // namespace

// The table entries are exact doubles. Larger powers come from std::pow, which gives infinity once
// N exceeds 308.
double Power10(uint32_t N) noexcept {
  if (N < 19) return kPowersOf10[N];
  return std::pow(10.0, static_cast<double>(N));
}

// Counts the span from the first to the last nonzero digit and ignores the decimal point, so zeros
// inside count and zeros at either end do not: the digits 00120300 give 5 - 2 + 1 = 4. A zero
// value gives 0.
int BcdPrecision(const TBcd& Value) noexcept {
  const int n = HeldDigits(Value);
  int first = -1;
  int last = -1;
  for (int i = 0; i < n; ++i) {
    if (Value.Digit(i) != 0) {
      if (first < 0) first = i;
      last = i;
    }
  }
  return first < 0 ? 0 : last - first + 1;
}

// Scans the decimals from the right and stops at the last nonzero one. For 12.3400, with six
// digits and four places, the hit is at index 3, so the result is 3 - 2 + 1 = 2.
int BcdScale(const TBcd& Value) noexcept {
  const int n = HeldDigits(Value);
  const int places = Value.Places();
  if (places > n) return 0;
  for (int i = n - 1; i >= n - places; --i)
    if (Value.Digit(i) != 0) return i - (n - places) + 1;
  return 0;
}

bool IsBcdInteger(const TBcd& Value) noexcept {
  const int n = HeldDigits(Value);
  int places = Value.Places();
  // Without this cap the loop could start at a negative digit index.
  if (places > n) places = n;
  for (int i = n - places; i < n; ++i)
    if (Value.Digit(i) != 0) return false;
  return true;
}

// Refits Source to the given precision and places by cutting, not rounding. False has two
// meanings: bad arguments leave Dest untouched, while lost nonzero digits still store the cut
// value. For 123.45, precision 6 with 3 places gives 123.450 and true; precision 4 with 1 place
// gives 123.4 and false; precision 3 with 2 places gives 3.45 and false.
bool NormalizeBcd(const TBcd& Source, TBcd& Dest, int Precision, int Places) noexcept {
  if (Precision < 1 || Precision > kBcdDigits || Places < 0 || Places > Precision) return false;

  const int srcDigits = HeldDigits(Source);
  int srcPlaces = Source.Places();
  if (srcPlaces > srcDigits) srcPlaces = srcDigits;
  const int srcInt = srcDigits - srcPlaces;
  const int dstInt = Precision - Places;

  // The result is built in a local copy and assigned at the end, so Source and Dest may be the
  // same object.
  TBcd out = Source;
  std::memset(out.Fraction, 0, sizeof out.Fraction);
  bool exact = true;

  // Integer digits, right-aligned: source digit i lands at i + (dstInt - srcInt).
  const int shift = dstInt - srcInt;
  for (int i = 0; i < srcInt; ++i) {
    const uint8_t d = Source.Digit(i);
    // A negative j is a leading digit with no room in the target. Dropping a zero there loses
    // nothing; dropping another digit makes the result inexact.
    const int j = i + shift;
    if (j < 0)
      exact = exact && d == 0;
    else
      out.SetDigit(j, d);
  }
  // Decimals, left-aligned after the integer part.
  for (int k = 0; k < srcPlaces; ++k) {
    const uint8_t d = Source.Digit(srcInt + k);
    if (k >= Places)
      exact = exact && d == 0;
    else
      out.SetDigit(dstInt + k, d);
  }

  // Checks what is left after cutting, because a negative value may have shrunk to zero and must
  // then lose its sign: -0.04 cut to one place becomes plain 0.0.
  bool zero = true;
  for (int i = 0; i < Precision && zero; ++i) zero = out.Digit(i) == 0;
  out.Precision = static_cast<uint8_t>(Precision);
  out.SignSpecialPlaces = static_cast<uint8_t>((Source.Negative() && !zero ? 0x80 : 0x00) | (Places & 0x3F));
  Dest = out;
  return exact;
}

TBcd VarToBcd(const Variant& Value) {
  switch (Value.VarType()) {
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
      return Int64ToBcd(Value.AsInt64());
    case varSingle:
    case varDouble:
      return DoubleToBcd(Value.AsDouble());
    case varCurrency: {
      // Through its exact text: the float route would cut digits beyond 15.
      TFormatSettings fs = DefaultFormatSettings();
      // Writing and parsing share the same settings, so both sides agree on the separator whatever
      // the defaults say.
      fs.DecimalSeparator = '.';
      return StrToBcd(CurrToStr(Value.AsCurrency(), fs), fs);
    }
    case varLongWord:
    case varInt64:
      return StrToBcd(std::to_string(Value.AsInt64()));
    // Read as unsigned, because values above 9223372036854775807 do not fit the signed path used
    // for varInt64.
    case varUInt64:
      return StrToBcd(std::to_string(Value.AsUInt64()));
    case varString:
    case varOleStr:
    case varUString:
      // Here the text comes from outside this function, so it is parsed with the default format
      // settings rather than with a fixed point.
      return StrToBcd(Value.AsString(), DefaultFormatSettings());
    case varDecimal:
      return Value.AsBcd();
    // Types not listed above end here, null and empty variants among them; they raise an error
    // instead of becoming zero.
    default:
      throw EConvertError("Cannot convert type");
  }
}

// Builds a divisor of Value from the primes 7, 5, 3 and 2, taking each greedily, largest first,
// while the product stays within Limit. With Value 360 and Limit 50 it takes 5, 3 and 3 to reach
// 45; a further 2 would give 90, so 45 is returned. A Value of 1 or less gives 1.
int32_t GreatestFactorNotAbove(int32_t Value, int32_t Limit) noexcept {
  static constexpr int32_t kFactors[] = {7, 5, 3, 2};
  int32_t result = 1;
  size_t f = 0;
  while (Value > 1 && f < std::size(kFactors)) {
    const int32_t factor = kFactors[f];
    if (Value % factor != 0) {
      ++f;
      continue;
    }
    // Computed in 64 bits, since result can be close to the largest int32_t before it is
    // multiplied by up to 7.
    const int64_t product = int64_t{factor} * result;
    if (product < Limit) {
      // The factor index stays put here, so the same prime is tried again on the reduced Value.
      Value /= factor;
      result = static_cast<int32_t>(product);
    } else if (product == Limit) {
      return static_cast<int32_t>(product);
    } else {
      ++f;
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Text.

std::string LeftStr(const std::string& S, int N) {
  if (N <= 0) return std::string();
  return S.substr(0, static_cast<size_t>(N));
}

// Offset and the result count from 1, and 0 means not found. Searching "banana" for "a" from
// Offset 3 starts at index 2, finds index 3 and returns 4. An empty SubStr or an Offset outside S
// also gives 0.
int PosEx(const std::string& SubStr, const std::string& S, int Offset) noexcept {
  if (SubStr.empty() || Offset < 1 || static_cast<size_t>(Offset) > S.size()) return 0;
  const size_t at = S.find(SubStr, static_cast<size_t>(Offset - 1));
  return at == std::string::npos ? 0 : static_cast<int>(at) + 1;
}

namespace {

// The quoted text at the start of S: up to the next single Quote (a doubled
// Quote stands for one), or to the end without a closing Quote. `next` is
// the index after the closing Quote (S.size() when there is none). Empty
// when S does not start with Quote.
std::string ExtractQuoted(const std::string& S, char Quote, size_t& next) {
  std::string out;
  next = 0;
  if (S.empty() || S[0] != Quote) return out;
  size_t i = 1;
  while (i < S.size()) {
    if (S[i] == Quote) {
      // The look-ahead must come before the Quote is taken as the closing one, or a doubled Quote
      // would end the text early.
      if (i + 1 < S.size() && S[i + 1] == Quote) {
        out.push_back(Quote);
        i += 2;
        continue;
      }
      next = i + 1;
      return out;
    }
    out.push_back(S[i++]);
  }
  next = S.size();
  return out;
}

}  // namespace

// Returns the leading quoted part even when more text follows, so 'ab'cd gives ab. Text that does
// not start with Quote, or an unclosed 'ab, comes back unchanged.
std::string UnquoteStr(const std::string& S, char Quote) {
  size_t next = 0;
  std::string quoted = ExtractQuoted(S, Quote, next);
  // A next below S.size() proves that a closing Quote was found, as ExtractQuoted reports S.size()
  // when there is none.
  if (!quoted.empty() && next < S.size()) return quoted;
  // At this point next may equal S.size() either because the Quote closed at the very end or
  // because it is missing, so the last character decides.
  if (!S.empty() && (S.front() != Quote || S.back() != Quote)) return S;
  return quoted;
}

std::string FillString(char C, int N) {
  return N > 0 ? std::string(static_cast<size_t>(N), C) : std::string();
}

WideString FillWideString(WideChar C, int N) {
  return N > 0 ? WideString(static_cast<size_t>(N), C) : WideString();
}

bool IsCharInSet(uint8_t C, const TSysCharSet& Set) noexcept { return Set.test(C); }

// Delimiters is a set of characters, not one separator string. Neighbouring or trailing delimiters
// yield empty parts: "a,;b," split at ",;" gives "a", "", "b" and "". An empty S gives no parts at
// all.
std::vector<std::string> SplitString(const std::string& S, const std::string& Delimiters) {
  std::vector<std::string> parts;
  if (S.empty()) return parts;
  size_t start = 0;
  for (size_t i = 0; i < S.size(); ++i) {
    if (Delimiters.find(S[i]) != std::string::npos) {
      parts.push_back(S.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(S.substr(start));
  return parts;
}

// Cuts the first part off S, so repeated calls walk through a list: "a=b=c" returns "a" and leaves
// "b=c". When Delimiter is absent, the whole text is returned and S becomes empty.
std::string SplitFirst(std::string& S, const std::string& Delimiter) {
  // An empty Delimiter counts as absent; find would match it at 0 and S would never get shorter.
  const size_t at = Delimiter.empty() ? std::string::npos : S.find(Delimiter);
  std::string head;
  if (at == std::string::npos) {
    head.swap(S);
    return head;
  }
  head = S.substr(0, at);
  S.erase(0, at + Delimiter.size());
  return head;
}

std::string TextBefore(const std::string& S, const std::string& Delimiter) {
  const size_t at = Delimiter.empty() ? std::string::npos : S.find(Delimiter);
  return at == std::string::npos ? S : S.substr(0, at);
}

int GetCharAt(const std::string& S, int Index, int& CharLength) {
  const int len = static_cast<int>(S.size());
  if (Index < 1 || Index > len)
    throw EArgumentOutOfRangeException(
        Format("String index out of range (%d).  Must be >= %d and <= %d", Index, 1, len));
  CharLength = 1;
  // Going through uint8_t keeps bytes from 0x80 up in the range 128 to 255 where char is signed.
  return static_cast<uint8_t>(S[static_cast<size_t>(Index - 1)]);
}

// Moves on by one byte, matching the CharLength of 1 that GetCharAt reports. From the last
// character it returns S.size() + 1, an index that both functions reject, so a loop must test the
// index before the next call.
int NextCharIndex(const std::string& S, int Index) {
  if (Index < 1 || Index > static_cast<int>(S.size()))
    throw EAssertionFailed(Format("Assertion failure (cr_functions.cpp, line %d)", __LINE__));
  return Index + 1;
}

// Tells how many bytes at the end belong to a character that is cut off. It walks back to the lead
// byte and compares the length this announces with the bytes present: 41 E2 82 gives 2, because E2
// announces three bytes, while 41 E2 82 AC gives 0.
int Utf8IncompleteTailLength(const uint8_t* Buffer, int Length) noexcept {
  if (Length <= 0 || !Buffer || Buffer[Length - 1] < 0x80) return 0;
  // The longest length tested for is six bytes, so a lead byte further back cannot belong to an
  // incomplete character.
  const int stop = Length > 6 ? Length - 6 : 0;
  for (int i = Length - 1; i >= stop; --i) {
    const uint8_t b = Buffer[i];
    // Continuation bytes directly after an ASCII byte have no lead byte, so they are not reported
    // as a tail.
    if (b < 0x80) return 0;
    if ((b & 0xC0) != 0xC0) continue;  // continuation byte
    int announced = 6;
    if ((b & 0xE0) == 0xC0)
      announced = 2;
    else if ((b & 0xF0) == 0xE0)
      announced = 3;
    else if ((b & 0xF8) == 0xF0)
      announced = 4;
    else if ((b & 0xFC) == 0xF8)
      announced = 5;
    const int have = Length - i;
    return have < announced ? have : 0;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Hexadecimal and GUID text.

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Values of the characters "0" (48) to "f" (102); -1 outside that range.
// Characters in the range that are no hex digit count as 0.
int HexValue(char c) noexcept {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u < '0' || u > 'f') return -1;
  if (u <= '9') return u - '0';
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  if (u >= 'a') return u - 'a' + 10;
  return 0;
}

int StrictHexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string BytesToHex(const uint8_t* Bytes, size_t Count) {
  std::string out(Count * 2, '\0');
  for (size_t i = 0; i < Count; ++i) {
    out[2 * i] = kLowerHex[Bytes[i] >> 4];
    out[2 * i + 1] = kLowerHex[Bytes[i] & 0x0F];
  }
  return out;
}

std::string BytesToHex(const TBytes& Bytes) { return BytesToHex(Bytes.data(), Bytes.size()); }

std::string BytesToHexSep(const TBytes& Bytes, const std::string& Separator) {
  if (Separator.empty()) throw Exception("Invalid input arguments");
  if (Bytes.empty()) return std::string();
  std::string out;
  // Two digits per byte plus one separator between bytes; the empty case has returned already, as
  // 0 * 3 - 1 would wrap around.
  out.reserve(Bytes.size() * 3 - 1);
  for (size_t i = 0; i < Bytes.size(); ++i) {
    // Only the first character of Separator is written, so ", " puts a bare comma between the
    // bytes.
    if (i) out.push_back(Separator[0]);
    out.push_back(kLowerHex[Bytes[i] >> 4]);
    out.push_back(kLowerHex[Bytes[i] & 0x0F]);
  }
  return out;
}

// With an odd length the first digit forms a byte of its own: "abc" gives 0A BC. The result size
// is fixed by the text length, so stopping at a character outside the accepted range leaves zeros
// behind: "12x4" gives 12 00.
TBytes HexToBytes(const std::string& Text) {
  const size_t len = Text.size();
  TBytes out(len / 2 + (len & 1), 0);
  size_t pos = 0;
  size_t at = 0;
  if (len & 1) {
    const int v = StrictHexDigit(Text[0]);
    out[at++] = static_cast<uint8_t>(v < 0 ? 0 : v);
    pos = 1;
  }
  for (; pos + 1 < len; pos += 2, ++at) {
    const int hi = HexValue(Text[pos]);
    const int lo = HexValue(Text[pos + 1]);
    if (hi < 0 || lo < 0) break;
    out[at] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Reads 16 bytes, which the caller must provide. The first three fields are little-endian, so the
// bytes 33 22 11 00 become D1 = 0x00112233; D4 is copied in order. ToBytes is the exact inverse.
TGUID TGUID::FromBytes(const uint8_t* Bytes) noexcept {
  TGUID g;
  g.D1 = LoadLE<uint32_t>(Bytes);
  g.D2 = LoadLE<uint16_t>(Bytes + 4);
  g.D3 = LoadLE<uint16_t>(Bytes + 6);
  std::memcpy(g.D4, Bytes + 8, 8);
  return g;
}

void TGUID::ToBytes(uint8_t* Bytes) const noexcept {
  StoreLE<uint32_t>(Bytes, D1);
  StoreLE<uint16_t>(Bytes + 4, D2);
  StoreLE<uint16_t>(Bytes + 6, D3);
  std::memcpy(Bytes + 8, D4, 8);
}

bool operator==(const TGUID& a, const TGUID& b) noexcept {
  return a.D1 == b.D1 && a.D2 == b.D2 && a.D3 == b.D3 && std::memcmp(a.D4, b.D4, 8) == 0;
}

// Upper-case hex, 8-4-4-4-12 (every GUID of a fetched column goes through
// here, so no printf).
std::string GUIDToStr(const TGUID& GUID, bool WithBraces) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Room for exactly 32 digits, four dashes and two braces. There is no terminator, so the length
  // comes from the write pointer.
  char buf[38];
  char* p = buf;
  auto put = [&p](uint64_t v, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) *p++ = kHex[(v >> shift) & 15];
  };
  if (WithBraces) *p++ = '{';
  put(GUID.D1, 8);
  *p++ = '-';
  put(GUID.D2, 4);
  *p++ = '-';
  put(GUID.D3, 4);
  *p++ = '-';
  for (int i = 0; i < 8; ++i) {
    // The dash after the first two bytes of D4 splits its 16 digits into the last two groups, 4
    // and 12.
    if (i == 2) *p++ = '-';
    put(GUID.D4[i], 2);
  }
  if (WithBraces) *p++ = '}';
  return std::string(buf, static_cast<size_t>(p - buf));
}

std::string GUIDToString(const TGUID& GUID) { return GUIDToStr(GUID, true); }

// Accepts only the 38-character form with braces, with digits in either case. GUID is assigned
// after the last check, so a failed call leaves it as it was.
bool TryStrToGUID(const std::string& S, TGUID& GUID) noexcept {
  if (S.size() != 38 || S[0] != '{' || S[37] != '}') return false;
  // Hex fields between the braces: 8-4-4-4-12.
  uint8_t bytes[16];
  int nibbles = 0;
  for (size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (S[i] != '-') return false;
      continue;
    }
    const int v = StrictHexDigit(S[i]);
    if (v < 0) return false;
    uint8_t& b = bytes[nibbles / 2];
    // The high digit assigns the whole byte and the low digit is then merged in, so the array
    // needs no initial value; the 32 digits fill all 16 bytes.
    b = (nibbles & 1) ? static_cast<uint8_t>(b | v) : static_cast<uint8_t>(v << 4);
    ++nibbles;
  }
  // The text is in field order (D1, D2, D3 most significant digit first).
  TGUID g;
  // Assembled most significant byte first, unlike FromBytes: the text "00112233" gives D1 =
  // 0x00112233, which ToBytes would store as 33 22 11 00.
  g.D1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
         static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  g.D2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  g.D3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(g.D4, bytes + 8, 8);
  GUID = g;
  return true;
}

TGUID StringToGUID(const std::string& S) {
  TGUID g;
  if (!TryStrToGUID(S, g)) throw EConvertError(Format("'%s' is not a valid GUID value", S.c_str()));
  return g;
}

// ---------------------------------------------------------------------------
// Variants.

Variant VarArrayCreateInt(const std::vector<int32_t>& Bounds, TVarType VarType) {
  // Any other number of entries, an empty list included, is refused before the two reads below.
  if (Bounds.size() != 2) throw EVariantError("Error creating variant or safe array");
  return VarArrayCreate(Bounds[0], Bounds[1], VarType);
}

}  // namespace tavrin
