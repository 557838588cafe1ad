// Text encodings: the Encoding family converts between 8-bit strings (which
// always hold UTF-8 here), UTF-16 strings and byte arrays in a character set.
// One shared instance exists per well-known encoding (Encoding.Default is the
// UTF-8 one); code-page encodings are created on demand by GetEncoding and
// cached, at most one per code page, until the process ends. Instances are
// immutable and may be used from any thread.
//
// Conversions never fail on content: malformed input becomes "?" or, for
// unpaired surrogates going to UTF-8, is dropped. Character positions in
// strings count from 1, byte positions from 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/codepages.h"
#include "base/rtl_types.h"

namespace tavrin {

class Encoding {
 public:
  virtual ~Encoding() = default;
  Encoding(const Encoding&) = delete;
  Encoding& operator=(const Encoding&) = delete;

  // True when every character is one byte.
  bool IsSingleByte() const noexcept { return isSingleByte_; }

  virtual TBytes GetBytes(const std::string& text) const = 0;
  virtual int32_t GetBytesRange(const std::string& text, int32_t charIndex, int32_t charCount, TBytes& bytes,
                                int32_t byteIndex) const = 0;
  virtual TBytes GetBytesWide(const WideString& text) const = 0;
  virtual int32_t GetBytesWideRange(const WideString& text, int32_t charIndex, int32_t charCount, TBytes& bytes,
                                    int32_t byteIndex) const = 0;
  virtual std::string GetString(const TBytes& bytes) const = 0;
  virtual std::string GetStringRange(const TBytes& bytes, int32_t index, int32_t count) const = 0;
  virtual WideString GetWideString(const TBytes& bytes) const = 0;
  virtual WideString GetWideStringRange(const TBytes& bytes, int32_t index, int32_t count) const = 0;
  virtual int32_t GetMaxByteCount(int32_t charCount) const { return charCount; }
  virtual int32_t GetMaxCharCount(int32_t byteCount) const { return byteCount; }

  // Shared instances; Default is UTF8.
  static Encoding& Default();
  static Encoding& ASCII();
  static Encoding& ANSI();
  static Encoding& Unicode();
  static Encoding& BigEndianUnicode();
  static Encoding& UTF8();

  // The encoding for a code page number: 1200 Unicode, 1201 BigEndianUnicode,
  // 20127 ASCII, 65001 UTF8; otherwise the cached CodePageEncoding, created on
  // first request. Never fails; the result is shared.
  static Encoding& GetEncoding(int32_t codePage);

  // Bytes re-encoded from src to dst; the same object on both sides copies.
  static TBytes Convert(const Encoding& src, const Encoding& dst, const TBytes& bytes);
  static TBytes ConvertRange(const Encoding& src, const Encoding& dst, const TBytes& bytes, int32_t index,
                             int32_t count);

 protected:
  explicit Encoding(bool isSingleByte) : isSingleByte_(isSingleByte) {}
  void SetIsSingleByte(bool value) noexcept { isSingleByte_ = value; }

 private:
  bool isSingleByte_;
};

// The eight conversions each concrete encoding below implements.
#define TAVRIN_ENCODING_CONVERSIONS                                                                         \
  TBytes GetBytes(const std::string& text) const override;                                                  \
  int32_t GetBytesRange(const std::string& text, int32_t charIndex, int32_t charCount, TBytes& bytes,       \
                        int32_t byteIndex) const override;                                                  \
  TBytes GetBytesWide(const WideString& text) const override;                                               \
  int32_t GetBytesWideRange(const WideString& text, int32_t charIndex, int32_t charCount, TBytes& bytes,    \
                            int32_t byteIndex) const override;                                              \
  std::string GetString(const TBytes& bytes) const override;                                                \
  std::string GetStringRange(const TBytes& bytes, int32_t index, int32_t count) const override;             \
  WideString GetWideString(const TBytes& bytes) const override;                                             \
  WideString GetWideStringRange(const TBytes& bytes, int32_t index, int32_t count) const override;

// The process-wide ANSI code page (from LANG), computed on first use.
int32_t GetAnsiCodePage();

// Text in the ANSI code page.
class ANSIEncoding : public Encoding {
 public:
  ANSIEncoding();

  TAVRIN_ENCODING_CONVERSIONS

 protected:
  struct NoConverterTag {};
  explicit ANSIEncoding(NoConverterTag) : Encoding(true) {}
};

// Code page 20127: the ANSI converter under a single-byte flag that is
// always true (so characters of the ANSI code page pass, e.g. é -> 0xE9
// under 1252).
class ASCIIEncoding : public ANSIEncoding {
 public:
  ASCIIEncoding() : ANSIEncoding(NoConverterTag{}) {}
};

// UTF-16 little-endian.
class UnicodeEncoding : public Encoding {
 public:
  UnicodeEncoding() : Encoding(false) {}

  TAVRIN_ENCODING_CONVERSIONS
  int32_t GetMaxByteCount(int32_t charCount) const override { return 2 * charCount; }
  int32_t GetMaxCharCount(int32_t byteCount) const override { return byteCount / 2; }
};

// UTF-16 big-endian.
class BigEndianUnicodeEncoding : public UnicodeEncoding {
 public:
  int32_t GetBytesWideRange(const WideString& text, int32_t charIndex, int32_t charCount, TBytes& bytes,
                            int32_t byteIndex) const override;
  WideString GetWideStringRange(const TBytes& bytes, int32_t index, int32_t count) const override;
};

// UTF-8: 8-bit strings pass through unchanged and unchecked.
class UTF8Encoding : public Encoding {
 public:
  UTF8Encoding() : Encoding(false) {}

  TAVRIN_ENCODING_CONVERSIONS
  int32_t GetMaxByteCount(int32_t charCount) const override { return 3 * charCount; }
};

// Any other code page, through its own converter.
class CodePageEncoding : public Encoding {
 public:
  explicit CodePageEncoding(int32_t codePage);

  int32_t CodePage() const noexcept { return converter_.CodePage(); }

  TAVRIN_ENCODING_CONVERSIONS

 private:
  TCodePageConverter converter_;
};

#undef TAVRIN_ENCODING_CONVERSIONS

// ---- the UTF-8 <-> UTF-16 codec ----------------------------------------
// Every conversion between the two forms goes through these. What becomes of
// input that is not well formed is the caller's choice:
enum class TUtfBadInput : uint8_t {
  // "?" for each bad sequence; the sequence runs as far as its lead byte
  // promises continuation bytes (a lead of five or more bytes takes all that
  // follow), and U+FFFE and U+FFFF count as bad too.
  Question,
  // U+FFFD for each bad byte.
  Replacement,
  // Each bad byte b as the lone surrogate U+DC00+b; going back to UTF-8, a
  // lone U+DC80..U+DCFF is the byte again (other lone surrogates give "?").
  EscapeBytes,
  // EEncodingError at the first bad byte.
  Fail,
  // Nothing for a bad byte or a lone surrogate.
  Drop,
};

// One character read from the n >= 1 bytes at s: its code point and the
// bytes it takes. For bad input Valid is false and CodePoint is what the
// policy puts in its place (0 under Fail and Drop).
struct TUtf8Char {
  uint32_t CodePoint;
  uint32_t Length;
  bool Valid;
};
TUtf8Char ReadUtf8Char(const uint8_t* s, size_t n, TUtfBadInput Policy) noexcept;
// The UTF-8 bytes of a code point (U+0000..U+10FFFF; a surrogate as three
// bytes, as it stands).
void AppendUtf8(std::string& out, uint32_t CodePoint);
WideString DecodeUtf8(const uint8_t* bytes, size_t count, TUtfBadInput Policy);
std::string EncodeUtf8(const char16_t* text, size_t count, TUtfBadInput Policy);

// UTF-16 -> UTF-8 (RFC 3629); unpaired surrogates are dropped.
std::string Utf8EncodeWide(const WideString& text);
std::string Utf8EncodeWide(const char16_t* text, size_t count);
// UTF-8 -> UTF-16; each malformed sequence becomes one "?".
WideString Utf8DecodeToWide(const std::string& text);
WideString Utf8DecodeToWide(const uint8_t* bytes, size_t count);

// Swaps the two bytes of every 16-bit unit over Length bytes (an odd last
// byte stays); the Copy form writes the swapped units to Dest.
void SwapBytePairs(void* buffer, int32_t length) noexcept;
void SwapBytePairsCopy(const void* source, void* dest, int32_t length) noexcept;

}  // namespace tavrin
