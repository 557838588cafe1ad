// The two constant tables of the secure library's message unit that no
// operation reads but the library's interface offers: file extensions with
// their MIME types, and the 2048-word dictionary of the one-time password
// system of RFC 2289 (its six-word encoding), in the RFC's order.
// Invariants: the MIME table is sorted by extension (lower case, with the
// leading dot) and has each extension once; OtpWords()[i] is the RFC's word
// number i.
#pragma once

#include <span>
#include <string>

namespace tavrin {

struct TKqMimeType {
  const char* Extension;  // with its leading dot, lower case
  const char* MimeType;
};

std::span<const TKqMimeType> KqMimeTable() noexcept;
// The MIME type of an extension (with its dot; any case); empty when the
// table does not hold it.
std::string MimeTypeOfExtension(const std::string& Extension);

inline constexpr size_t OtpWordCount = 2048;
std::span<const char* const> OtpWords() noexcept;

}  // namespace tavrin
