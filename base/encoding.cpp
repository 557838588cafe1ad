// The Encoding family, the shared instances and the code-page cache, and the
// UTF-8 <-> UTF-16 primitives.
//
// The shared instances live in one registry created on first use; it is torn
// down at exit in the order ANSI, ASCII, Unicode, big-endian, UTF-8, then the
// cached code pages in creation order; the ANSI converter outlives them all.
// The 8-bit string type's own code page is UTF-8: turning UTF-16 into it
// replaces an unpaired surrogate with "?", while Utf8EncodeWide drops it.
#include "base/encoding.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/rtl_exception.h"

namespace tavrin {

namespace {

// The code page of 8-bit strings in this system.
constexpr int32_t kDefaultCodePage = 65001;

// A code point above U+FFFF is stored as a high unit followed by a low one. EncodeUtf8 joins them
// only in that order, so a high unit at the end of the text or a low unit without a high one
// before it counts as unpaired.
inline bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// UTF-16 -> the 8-bit string type (UTF-8, unpaired surrogates as "?").
std::string WideToDefault(const WideString& w) { return EncodeUtf8(w.data(), w.size(), TUtfBadInput::Question); }

// Guards of the range operations that the callers must keep in bounds:
// stepping outside an array is refused instead of touching foreign memory.
void CheckSourceRange(size_t length, int32_t charIndex, int32_t charCount) {
  // Character positions are 1-based here, while the byte positions checked by the two functions
  // below are 0-based.
  if (charIndex < 1) throw EEncodingError(Format("character index out of bounds [%d]", charIndex));
  // The sum is taken in 64 bits so that a large index plus a large count cannot wrap around. With
  // length 5 and index 4, a count of 2 ends at 5 and passes; a count of 3 ends at 6 and throws.
  if (static_cast<int64_t>(charIndex) + charCount - 1 > static_cast<int64_t>(length))
    throw EEncodingError(Format("invalid count [%d]", charCount));
}

// The count is in bytes and 64-bit because the UTF-16 caller passes twice a 32-bit character
// count.
void CheckDestRange(const TBytes& bytes, int32_t byteIndex, int64_t count) {
  // An index equal to the size is the end position and passes this test; the next one then refuses
  // a count above zero there.
  if (byteIndex < 0 || static_cast<size_t>(byteIndex) > bytes.size())
    throw EEncodingError(Format("invalid destination index [%d]", byteIndex));
  if (static_cast<int64_t>(byteIndex) + count > static_cast<int64_t>(bytes.size()))
    throw EEncodingError("Invalid buffer length");
}

void CheckReadRange(const TBytes& bytes, int32_t index, int32_t count) {
  if (index < 0 || static_cast<size_t>(index) > bytes.size())
    throw EEncodingError(Format("invalid destination index [%d]", index));
  // The index test above keeps the subtraction from going below zero. A negative count would turn
  // into a huge unsigned value and be refused.
  if (static_cast<size_t>(count) > bytes.size() - static_cast<size_t>(index))
    throw EEncodingError(Format("invalid count [%d]", count));
}

const TCodePageConverter& AnsiConverter() {
  // Built on first use, under the language's guarantee that concurrent first callers wait for one
  // initialisation. The ANSIEncoding constructor calls this function while the registry is still
  // being built, so the converter is complete before the registry and is therefore destroyed after
  // it.
  static const TCodePageConverter converter(GetAnsiCodePage());
  return converter;
}

// Owns every encoding object handed out by reference from this file. The five fixed instances are
// set once in the constructor; the cache grows later and is touched under cacheMu until the
// destructor runs.
struct EncodingRegistry {
  std::unique_ptr<ASCIIEncoding> ascii;
  std::unique_ptr<UnicodeEncoding> unicode;
  std::unique_ptr<BigEndianUnicodeEncoding> bigEndian;
  std::unique_ptr<UTF8Encoding> utf8;
  std::unique_ptr<ANSIEncoding> ansi;
  std::mutex cacheMu;
  // The objects are held by pointer so that a reference returned by GetEncoding stays valid when
  // the vector grows and moves its elements.
  std::vector<std::unique_ptr<CodePageEncoding>> cache;

  EncodingRegistry()
      : ascii(std::make_unique<ASCIIEncoding>()),
        unicode(std::make_unique<UnicodeEncoding>()),
        bigEndian(std::make_unique<BigEndianUnicodeEncoding>()),
        utf8(std::make_unique<UTF8Encoding>()),
        ansi(std::make_unique<ANSIEncoding>()) {}

  // The resets are written out because members would otherwise go in reverse order of declaration,
  // the cache first. The loop likewise fixes the order inside the cache, since the order in which
  // a vector destroys its elements is not specified.
  ~EncodingRegistry() {
    ansi.reset();
    ascii.reset();
    unicode.reset();
    bigEndian.reset();
    utf8.reset();
    for (auto& e : cache) e.reset();
    cache.clear();
  }
};

EncodingRegistry& Registry() {
  static EncodingRegistry registry;
  return registry;
}

}  // namespace

// ---- UTF-8 primitives ------------------------------------------------------

TUtf8Char ReadUtf8Char(const uint8_t* s, size_t n, TUtfBadInput Policy) noexcept {
  // Smallest code point that needs a sequence of the given length, indexed by length; slots 0 and
  // 1 are not used. It rejects overlong forms: C0 80 yields 0, which is below 0x80.
  static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  // The first byte is read without looking at n, so the caller must pass at least one byte.
  const uint8_t b = s[0];
  if (b < 0x80) return {b, 1, true};
  const bool question = Policy == TUtfBadInput::Question;
  // Builds the result for malformed input. Its length is the number of bytes the caller has to
  // skip and is at least 1, so a decoding loop moves forward on bad input too.
  auto bad = [&](uint32_t length) -> TUtf8Char {
    switch (Policy) {
      case TUtfBadInput::Question: return {u'?', length, false};
      case TUtfBadInput::Replacement: return {0xFFFD, length, false};
      // Bytes that get here are 0x80 or above, so the result lies in 0xDC80 to 0xDCFF: a lone low
      // surrogate from which EncodeUtf8 under the same policy restores the byte. Byte 0xE9 becomes
      // 0xDCE9 and back.
      case TUtfBadInput::EscapeBytes: return {0xDC00u + b, length, false};
      // Fail and Drop end here; the caller must look at Valid, since the code point 0 says
      // nothing.
      default: return {0, length, false};
    }
  };
  if (b < 0xC0) return bad(1);  // a continuation byte on its own
  // No sequence starts with these bytes. Question swallows the continuation bytes that follow, so
  // F8 80 80 gives a single "?", while the other policies report each of the three bytes by
  // itself.
  if (b >= 0xF8) {
    if (!question) return bad(1);
    size_t j = 1;
    while (j < n && (s[j] & 0xC0) == 0x80) ++j;
    return bad(static_cast<uint32_t>(j));
  }
  const uint32_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. For C3 A9 this gives 3, and the loop below makes it (3 << 6) | 0x29 = 0xE9.
  uint32_t cp = b & (0x7F >> len);
  uint32_t got = 1;
  // Stops before a byte that is no continuation, which is left for the next call, and at the end
  // of the input. Afterwards got is the number of bytes that belong together.
  for (; got < len && got < n && (s[got] & 0xC0) == 0x80; ++got) cp = (cp << 6) | (s[got] & 0x3F);
  // Refuses a cut sequence, an overlong form, an encoded surrogate and a value past U+10FFFF,
  // which also covers lead bytes F5 to F7. Question additionally refuses U+FFFE and U+FFFF.
  const bool wrong = got < len || cp < kMin[len] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF ||
                     (question && (cp == 0xFFFE || cp == 0xFFFF));
  // For E2 82 followed by "A", Question skips both bytes and gives one "?". The other policies
  // skip only E2, and 82 is then reported as a stray continuation byte.
  if (wrong) return bad(question ? got : 1);
  return {cp, len, true};
}

// Does no checking: cp must be at most U+10FFFF, and a surrogate would be written as three bytes.
// EncodeUtf8 joins or handles surrogates before calling it.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits go into the lead byte, then two groups of 6 bits
    // follow.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

WideString DecodeUtf8(const uint8_t* s, size_t n, TUtfBadInput Policy) {
  WideString out(n, u'\0');  // never more units than bytes
  size_t o = 0, i = 0;
  while (i < n) {
    // The whole rest of the input is passed, so a sequence is judged cut only at the real end of
    // the data.
    const TUtf8Char c = ReadUtf8Char(s + i, n - i, Policy);
    // Thrown before i moves on, so the message names the 0-based offset of the offending byte.
    if (!c.Valid && Policy == TUtfBadInput::Fail)
      throw EEncodingError(Format("invalid UTF-8 byte 0x%02X at %zu", static_cast<unsigned>(s[i]), i));
    i += c.Length;
    if (!c.Valid && Policy == TUtfBadInput::Drop) continue;
    if (c.CodePoint >= 0x10000) {
      // Splits the 20 bits left after subtracting 0x10000 into two halves. For U+1F600 v is
      // 0xF600, which gives D83D and DE00.
      const uint32_t v = c.CodePoint - 0x10000;
      out[o++] = static_cast<char16_t>(0xD800 + (v >> 10));
      out[o++] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      // One unit is enough for each replacement value too, including the lone surrogate that
      // EscapeBytes produces.
      out[o++] = static_cast<char16_t>(c.CodePoint);
    }
  }
  // Cuts off the units that were not filled: E2 82 AC reserves three and uses one.
  out.resize(o);
  return out;
}

std::string EncodeUtf8(const char16_t* t, size_t n, TUtfBadInput Policy) {
  std::string out;
  out.reserve(n * 3);  // a unit needs at most 3 bytes, a pair 4
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = t[i];
    // The bound is tested before the next unit is read, so a high surrogate at the very end falls
    // through to the policy below.
    if (IsHigh(t[i]) && i + 1 < n && IsLow(t[i + 1])) {
      // Reverses the split in DecodeUtf8: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // increment below then steps over the low unit, which would otherwise be seen again as
      // unpaired.
      AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (t[i + 1] - 0xDC00));
      ++i;
    } else if (c < 0xD800 || c > 0xDFFF) {
      AppendUtf8(out, c);
    } else {
      switch (Policy) {
        case TUtfBadInput::Question: out.push_back('?'); break;
        case TUtfBadInput::Replacement: AppendUtf8(out, 0xFFFD); break;
        case TUtfBadInput::EscapeBytes:
          // Only the units that DecodeUtf8 makes from bad bytes turn back into a raw byte; any
          // other unpaired surrogate becomes "?". The output then holds the original malformed
          // byte, so it need not be valid UTF-8.
          out.push_back(c >= 0xDC80 && c <= 0xDCFF ? static_cast<char>(c - 0xDC00) : '?');
          break;
        case TUtfBadInput::Fail:
          throw EEncodingError(Format("unpaired surrogate U+%04X at %zu", static_cast<unsigned>(c), i));
        case TUtfBadInput::Drop: break;
      }
    }
  }
  return out;
}

std::string Utf8EncodeWide(const char16_t* text, size_t count) { return EncodeUtf8(text, count, TUtfBadInput::Drop); }
std::string Utf8EncodeWide(const WideString& text) { return EncodeUtf8(text.data(), text.size(), TUtfBadInput::Drop); }

// Malformed input does not throw here; each bad sequence shows up as "?". The encodings below that
// take UTF-8 text decode it through this policy.
WideString Utf8DecodeToWide(const uint8_t* s, size_t n) { return DecodeUtf8(s, n, TUtfBadInput::Question); }

WideString Utf8DecodeToWide(const std::string& text) {
  return Utf8DecodeToWide(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void SwapBytePairs(void* buffer, int32_t length) noexcept {
  auto* p = static_cast<uint8_t*>(buffer);
  // The length is in bytes; the last byte of an odd length is left as it is.
  for (int32_t i = 0; i + 1 < length; i += 2) std::swap(p[i], p[i + 1]);
}

void SwapBytePairsCopy(const void* source, void* dest, int32_t length) noexcept {
  const auto* s = static_cast<const uint8_t*>(source);
  auto* d = static_cast<uint8_t*>(dest);
  for (int32_t i = 0; i + 1 < length; i += 2) {
    // Both bytes are read before either is written, so source and dest may be the same buffer.
    const uint8_t lo = s[i], hi = s[i + 1];
    d[i] = hi;
    d[i + 1] = lo;
  }
}

// ---- Encoding --------------------------------------------------------------

int32_t GetAnsiCodePage() {
  // LANG is read once, on the first call; a later change of the environment has no effect. An
  // unset variable passes a null pointer on to AnsiCodePageFromLang.
  static const int32_t codePage = AnsiCodePageFromLang(std::getenv("LANG"));
  return codePage;
}

// The same object as UTF8(), so ConvertRange, which compares addresses, treats the two as one
// encoding.
Encoding& Encoding::Default() { return *Registry().utf8; }
Encoding& Encoding::ASCII() { return *Registry().ascii; }
Encoding& Encoding::ANSI() { return *Registry().ansi; }
Encoding& Encoding::Unicode() { return *Registry().unicode; }
Encoding& Encoding::BigEndianUnicode() { return *Registry().bigEndian; }
Encoding& Encoding::UTF8() { return *Registry().utf8; }

Encoding& Encoding::GetEncoding(int32_t codePage) {
  switch (codePage) {
    case 1200: return Unicode();
    case 1201: return BigEndianUnicode();
    case 20127: return ASCII();
    case 65001: return UTF8();
    default: break;
  }
  if (codePage == kDefaultCodePage) return ANSI();
  EncodingRegistry& reg = Registry();
  // Held across both the search and the insertion, so two threads asking for the same new code
  // page get one shared object.
  std::lock_guard<std::mutex> lock(reg.cacheMu);
  for (const auto& e : reg.cache)
    if (e->CodePage() == codePage) return *e;
  // If the constructor throws, nothing is added to the cache, and a later call for the same code
  // page tries again.
  reg.cache.push_back(std::make_unique<CodePageEncoding>(codePage));
  return *reg.cache.back();
}

TBytes Encoding::Convert(const Encoding& src, const Encoding& dst, const TBytes& bytes) {
  return ConvertRange(src, dst, bytes, 0, static_cast<int32_t>(bytes.size()));
}

TBytes Encoding::ConvertRange(const Encoding& src, const Encoding& dst, const TBytes& bytes, int32_t index,
                              int32_t count) {
  // Equal addresses mean there is nothing to convert. The bytes are copied without decoding, so
  // malformed sequences survive unchanged here, whereas the route through UTF-16 below may replace
  // them.
  if (&src == &dst) {
    // Comes before the range check, so the index is not looked at when there is nothing to copy.
    if (count <= 0) return TBytes();
    CheckReadRange(bytes, index, count);
    return TBytes(bytes.begin() + index, bytes.begin() + index + count);
  }
  return dst.GetBytesWide(src.GetWideStringRange(bytes, index, count));
}

// ---- ANSIEncoding ----------------------------------------------------------

ANSIEncoding::ANSIEncoding() : Encoding(true) { SetIsSingleByte(AnsiConverter().IsSingleByte()); }

TBytes ANSIEncoding::GetBytes(const std::string& text) const {
  const WideString w = Utf8DecodeToWide(text);
  return AnsiConverter().Encode(w.data(), w.size());
}

int32_t ANSIEncoding::GetBytesRange(const std::string& text, int32_t charIndex, int32_t charCount, TBytes& bytes,
                                    int32_t byteIndex) const {
  if (charCount <= 0) return 0;
  // The whole text is decoded first, so charIndex and charCount refer to the UTF-16 form and not
  // to the bytes of the UTF-8 text.
  return AnsiConverter().EncodeRange(Utf8DecodeToWide(text), charIndex, charCount, bytes, byteIndex);
}

// The converter turns an unpaired surrogate into "?", as the trip through
// the 8-bit string type would.
TBytes ANSIEncoding::GetBytesWide(const WideString& text) const {
  return AnsiConverter().Encode(text.data(), text.size());
}

int32_t ANSIEncoding::GetBytesWideRange(const WideString& text, int32_t charIndex, int32_t charCount,
                                        TBytes& bytes, int32_t byteIndex) const {
  if (charCount <= 0) return 0;
  return AnsiConverter().EncodeRange(text, charIndex, charCount, bytes, byteIndex);
}

std::string ANSIEncoding::GetString(const TBytes& bytes) const {
  return GetStringRange(bytes, 0, static_cast<int32_t>(bytes.size()));
}

std::string ANSIEncoding::GetStringRange(const TBytes& bytes, int32_t index, int32_t count) const {
  if (count == 0) return std::string();
  // An unpaired surrogate in the decoded text is dropped here, while CodePageEncoding writes "?"
  // for it.
  return Utf8EncodeWide(AnsiConverter().DecodeRange(bytes, index, count));
}

WideString ANSIEncoding::GetWideString(const TBytes& bytes) const {
  return GetWideStringRange(bytes, 0, static_cast<int32_t>(bytes.size()));
}

WideString ANSIEncoding::GetWideStringRange(const TBytes& bytes, int32_t index, int32_t count) const {
  if (count == 0) return WideString();
  return AnsiConverter().DecodeRange(bytes, index, count);
}

// ---- UnicodeEncoding -------------------------------------------------------

TBytes UnicodeEncoding::GetBytes(const std::string& text) const { return GetBytesWide(Utf8DecodeToWide(text)); }

int32_t UnicodeEncoding::GetBytesRange(const std::string& text, int32_t charIndex, int32_t charCount,
                                       TBytes& bytes, int32_t byteIndex) const {
  // The range counts UTF-16 units: a character outside the basic plane takes two of them, although
  // it is four bytes in the text.
  return GetBytesWideRange(Utf8DecodeToWide(text), charIndex, charCount, bytes, byteIndex);
}

TBytes UnicodeEncoding::GetBytesWide(const WideString& text) const {
  // Sized in full beforehand because GetBytesWideRange writes into the buffer and refuses a range
  // that does not fit, rather than growing it.
  TBytes bytes(2 * text.size());
  GetBytesWideRange(text, 1, static_cast<int32_t>(text.size()), bytes, 0);
  return bytes;
}

int32_t UnicodeEncoding::GetBytesWideRange(const WideString& text, int32_t charIndex, int32_t charCount,
                                           TBytes& bytes, int32_t byteIndex) const {
  if (charCount > 0) {
    CheckSourceRange(text.size(), charIndex, charCount);
    CheckDestRange(bytes, byteIndex, 2 * static_cast<int64_t>(charCount));
    // Copies the units in the machine's own byte order; BigEndianUnicodeEncoding builds on this
    // and swaps afterwards.
    std::memcpy(bytes.data() + byteIndex, text.data() + (charIndex - 1), 2 * static_cast<size_t>(charCount));
  }
  return 2 * charCount;
}

std::string UnicodeEncoding::GetString(const TBytes& bytes) const { return WideToDefault(GetWideString(bytes)); }

std::string UnicodeEncoding::GetStringRange(const TBytes& bytes, int32_t index, int32_t count) const {
  return WideToDefault(GetWideStringRange(bytes, index, count));
}

WideString UnicodeEncoding::GetWideString(const TBytes& bytes) const {
  return GetWideStringRange(bytes, 0, static_cast<int32_t>(bytes.size()));
}

WideString UnicodeEncoding::GetWideStringRange(const TBytes& bytes, int32_t index, int32_t count) const {
  if (count <= 0) return WideString();
  CheckReadRange(bytes, index, count);
  // The count is in bytes, and the last one of an odd count is ignored: 5 bytes give 2 units.
  WideString w(static_cast<size_t>(count / 2), u'\0');
  std::memcpy(w.data(), bytes.data() + index, 2 * w.size());
  return w;
}

// ---- BigEndianUnicodeEncoding ----------------------------------------------

int32_t BigEndianUnicodeEncoding::GetBytesWideRange(const WideString& text, int32_t charIndex, int32_t charCount,
                                                    TBytes& bytes, int32_t byteIndex) const {
  const int32_t n = UnicodeEncoding::GetBytesWideRange(text, charIndex, charCount, bytes, byteIndex);
  // The inherited call has already checked the range and written n bytes, so only those are
  // swapped and the rest of the buffer stays untouched. "A" goes from 41 00 to 00 41 on a
  // little-endian machine.
  if (charCount > 0) SwapBytePairs(bytes.data() + byteIndex, n);
  return n;
}

WideString BigEndianUnicodeEncoding::GetWideStringRange(const TBytes& bytes, int32_t index, int32_t count) const {
  if (count <= 0) return WideString();
  CheckReadRange(bytes, index, count);
  WideString w(static_cast<size_t>(count / 2), u'\0');
  SwapBytePairsCopy(bytes.data() + index, w.data(), static_cast<int32_t>(2 * w.size()));
  return w;
}

// ---- UTF8Encoding ----------------------------------------------------------

TBytes UTF8Encoding::GetBytes(const std::string& text) const { return TBytes(text.begin(), text.end()); }

int32_t UTF8Encoding::GetBytesRange(const std::string& text, int32_t charIndex, int32_t charCount, TBytes& bytes,
                                    int32_t byteIndex) const {
  if (charCount > 0) {
    // The text is already UTF-8, so index and count are in bytes here, and a range may begin or
    // end inside a multi-byte character.
    CheckSourceRange(text.size(), charIndex, charCount);
    CheckDestRange(bytes, byteIndex, charCount);
    std::memcpy(bytes.data() + byteIndex, text.data() + (charIndex - 1), static_cast<size_t>(charCount));
  }
  return charCount;
}

TBytes UTF8Encoding::GetBytesWide(const WideString& text) const {
  const std::string s = Utf8EncodeWide(text);
  return TBytes(s.begin(), s.end());
}

int32_t UTF8Encoding::GetBytesWideRange(const WideString& text, int32_t charIndex, int32_t charCount,
                                        TBytes& bytes, int32_t byteIndex) const {
  const int64_t len = static_cast<int64_t>(text.size());
  // A range outside the text is clamped instead of refused. With 5 units, index 4 and count 10
  // encode units 4 and 5; an index below 1 starts at 1 and keeps its full count.
  const int64_t first = charIndex < 1 ? 1 : charIndex;
  const int64_t last = std::min<int64_t>(first + charCount - 1, len);
  std::string s;
  if (charCount > 0 && first <= last)
    s = Utf8EncodeWide(text.data() + (first - 1), static_cast<size_t>(last - first + 1));
  // The encoded size is known only now, so the check follows the encoding but precedes the copy,
  // and a failure leaves the buffer unchanged. It also runs when nothing is to be written, so a
  // negative byteIndex throws even then.
  if (byteIndex < 0 || static_cast<int64_t>(byteIndex) + static_cast<int64_t>(s.size()) >
                           static_cast<int64_t>(bytes.size()))
    throw EEncodingError("Invalid buffer length");
  if (!s.empty()) std::memcpy(bytes.data() + byteIndex, s.data(), s.size());
  return static_cast<int32_t>(s.size());
}

std::string UTF8Encoding::GetString(const TBytes& bytes) const {
  return GetStringRange(bytes, 0, static_cast<int32_t>(bytes.size()));
}

std::string UTF8Encoding::GetStringRange(const TBytes& bytes, int32_t index, int32_t count) const {
  if (count <= 0) return std::string();
  CheckReadRange(bytes, index, count);
  // The bytes are taken over without validation; malformed sequences stay in the string until
  // something decodes it.
  return std::string(reinterpret_cast<const char*>(bytes.data()) + index, static_cast<size_t>(count));
}

WideString UTF8Encoding::GetWideString(const TBytes& bytes) const {
  return GetWideStringRange(bytes, 0, static_cast<int32_t>(bytes.size()));
}

WideString UTF8Encoding::GetWideStringRange(const TBytes& bytes, int32_t index, int32_t count) const {
  if (count <= 0) return WideString();
  CheckReadRange(bytes, index, count);
  return Utf8DecodeToWide(bytes.data() + index, static_cast<size_t>(count));
}

// ---- CodePageEncoding ------------------------------------------------------

CodePageEncoding::CodePageEncoding(int32_t codePage) : Encoding(true), converter_(codePage) {
  // Set in the body because the base class is constructed before converter_, which has to be asked
  // first.
  SetIsSingleByte(converter_.IsSingleByte());
}

TBytes CodePageEncoding::GetBytes(const std::string& text) const { return GetBytesWide(Utf8DecodeToWide(text)); }

int32_t CodePageEncoding::GetBytesRange(const std::string& text, int32_t charIndex, int32_t charCount,
                                        TBytes& bytes, int32_t byteIndex) const {
  return GetBytesWideRange(Utf8DecodeToWide(text), charIndex, charCount, bytes, byteIndex);
}

TBytes CodePageEncoding::GetBytesWide(const WideString& text) const {
  if (text.empty()) return TBytes();
  return converter_.Encode(text.data(), text.size());
}

int32_t CodePageEncoding::GetBytesWideRange(const WideString& text, int32_t charIndex, int32_t charCount,
                                            TBytes& bytes, int32_t byteIndex) const {
  if (charCount <= 0) return 0;
  return converter_.EncodeRange(text, charIndex, charCount, bytes, byteIndex);
}

std::string CodePageEncoding::GetString(const TBytes& bytes) const { return WideToDefault(GetWideString(bytes)); }

std::string CodePageEncoding::GetStringRange(const TBytes& bytes, int32_t index, int32_t count) const {
  return WideToDefault(GetWideStringRange(bytes, index, count));
}

WideString CodePageEncoding::GetWideString(const TBytes& bytes) const {
  return GetWideStringRange(bytes, 0, static_cast<int32_t>(bytes.size()));
}

WideString CodePageEncoding::GetWideStringRange(const TBytes& bytes, int32_t index, int32_t count) const {
  // Index and count are handed on as they are, zero included; this method does no range check of
  // its own.
  return converter_.DecodeRange(bytes, index, count);
}

}  // namespace tavrin
