// Thin forms of base services under the names the data-access core uses
// where the run-time names them differently: entering and leaving a critical
// section, and the character at a 1-based index as a text of length 1.
#pragma once

#include <string>

#include "base/cr_functions.h"
#include "base/rtl_threads.h"

namespace tavrin {

inline void LockSection(TCriticalSection& Section) { Section.Enter(); }
inline void UnlockSection(TCriticalSection& Section) { Section.Leave(); }

// The byte at Index (1-based) as a one-character text; an index outside the
// text raises as GetCharAt (S, Index, CharLength) does.
inline std::string GetCharAt(const std::string& S, int Index) {
  int length = 0;
  return std::string(1, static_cast<char>(GetCharAt(S, Index, length)));
}

}  // namespace tavrin
