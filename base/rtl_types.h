// Basic value types shared by every layer: byte arrays, wide text.
// 8-bit strings (std::string) hold UTF-8; wide strings hold UTF-16 code units.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrin {

using TBytes = std::vector<uint8_t>;
using WideString = std::u16string;
using WideChar = char16_t;

}  // namespace tavrin
