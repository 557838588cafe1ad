// Code-page converters: UTF-16 <-> a code page through glibc iconv, with our
// own table from code page numbers to iconv names. Unmappable characters and
// invalid byte sequences each become one "?"; an incomplete sequence at the
// end becomes one "?" and ends the conversion. A code page without an iconv
// converter maps bytes one to one to U+0000-U+00FF (higher characters: "?").
// A converter is immutable after construction and safe to use from any
// thread; each iconv descriptor it keeps is used under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/rtl_exception.h"
#include "base/rtl_types.h"

namespace tavrin {

// Raised by the checked range operations of the encodings.
TAVRIN_DECLARE_EXCEPTION(EEncodingError, Exception)

// The iconv name for a code page number, or nullptr when the table has none.
const char* CodePageToCharsetName(int32_t codePage) noexcept;

// The ANSI code page derived from a LANG value (nullptr: LANG not set).
int32_t AnsiCodePageFromLang(const char* lang);

class TCodePageConverter {
 public:
  explicit TCodePageConverter(int32_t codePage);
  ~TCodePageConverter();
  TCodePageConverter(const TCodePageConverter&) = delete;
  TCodePageConverter& operator=(const TCodePageConverter&) = delete;

  int32_t CodePage() const noexcept { return codePage_; }
  // False only for 1200, 1201, 65000 and 65001.
  bool IsSingleByte() const noexcept { return isSingleByte_; }
  // False when iconv has no converter and the byte <-> U+00xx mapping is used.
  bool HasPlatformConverter() const noexcept { return impl_ != nullptr; }

  // Whole-text conversions.
  TBytes Encode(const char16_t* text, size_t count) const;
  WideString Decode(const uint8_t* bytes, size_t count) const;

  // Encodes text and writes at most destLen bytes (whole characters only);
  // returns the number written.
  size_t EncodeInto(const char16_t* text, size_t count, uint8_t* dest, size_t destLen) const;

  // Range encoding with argument checks, in order: "invalid destination
  // array", "invalid destination index [%d]", "invalid count [%d]",
  // "character index out of bounds [%d]" (EEncodingError). CharIndex counts
  // from 1; writes from ByteIndex within Bytes; returns the bytes written.
  int32_t EncodeRange(const WideString& text, int32_t charIndex, int32_t charCount, TBytes& bytes,
                      int32_t byteIndex) const;
  // Range decoding: Index must lie from 0 to the length of Bytes ("invalid
  // destination index [%d]"); Count <= 0 gives "".
  WideString DecodeRange(const TBytes& bytes, int32_t index, int32_t count) const;

 private:
  struct Impl;
  int32_t codePage_;
  bool isSingleByte_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin
