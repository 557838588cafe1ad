// TBase64: RFC 4648 Base64 (standard alphabet, "=" padding, no line breaks)
// for byte arrays, ranges, caller-owned blocks, texts and whole streams, and
// the URL-safe form ("-" and "_", no padding). This is the system's one
// Base64 codec: the secure library, HTTP, the proxies and JSON all use it.
//
// Decoding is lenient: bytes outside the alphabet (line breaks, blanks, bytes
// of 128 and above) are skipped wherever they stand, and the first "=" ends
// the data. Array, range and block forms never fail; the stream forms refuse a
// missing stream or the same stream twice. Nothing keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/rtl_stream.h"
#include "base/rtl_types.h"

namespace tavrin {

class TBase64 {
 public:
  TBase64() = delete;

  // Input chunk of the stream forms: a multiple of 3, so only the last
  // encoded chunk can carry padding.
  static constexpr size_t StreamChunkSize = 65535;

  static size_t EncodedLength(size_t count) { return (count + 2) / 3 * 4; }

  static TBytes Encode(const TBytes& bytes);
  // Encodes bytes[offset, offset + count); a range outside the array raises
  // "Invalid input arguments".
  static TBytes EncodeRange(const TBytes& bytes, size_t offset, size_t count);
  // Writes EncodedLength(count) characters at target + targetOffset.
  static void EncodeBlock(const uint8_t* source, size_t offset, size_t count, uint8_t* target,
                          size_t targetOffset, size_t& written);

  // The same as text.
  static std::string EncodeText(const TBytes& bytes);
  static std::string EncodeText(const std::string& bytes);
  // The URL-safe alphabet of RFC 4648 section 5: "-" for "+", "_" for "/",
  // no "=" padding.
  static std::string EncodeUrl(const TBytes& bytes);

  static TBytes Decode(const TBytes& bytes);
  static TBytes DecodeText(const std::string& text);
  static TBytes DecodeRange(const TBytes& bytes, size_t offset, size_t count);
  // Streaming decoder. Writes at most count * 3 / 4 bytes at target +
  // targetOffset. decoded: bytes up to the end of the last complete group of
  // four characters, or every byte written when finished is set (on entry, or
  // by an "=" met on the way). leftover: input bytes after the last complete
  // group, to be offered again at the start of the next block.
  static void DecodeBlock(const uint8_t* source, size_t offset, size_t count, uint8_t* target,
                          size_t targetOffset, size_t& decoded, size_t& leftover, bool& finished);
  // A character of the standard alphabet (not "=", not a skipped byte):
  // what a caller of DecodeBlock keeps of a leftover.
  static bool IsAlphabet(uint8_t c) noexcept;

  // Encode from the input's position to its end; the output gets the text.
  static void EncodeStream(TStream* input, TStream* output);
  // Decode from the input's position; the output is cut at its final
  // position. Works on inputs that cannot seek.
  static void DecodeStream(TStream* input, TStream* output);
};

}  // namespace tavrin
