// The start of the libraries a PKI target needs, and the run of one step
// whose refusal (an exception of the system's own tree) is noted and
// swallowed, so the steps after it still run on what was read.
#pragma once

#include <string>

#include "base/rtl_exception.h"
#include "crypto/crypto_library.h"
#include "fuzz_common.h"
#include "pki/pki_library.h"

namespace tavrin::fuzz {

inline void StartPki() {
  CryptoLibraryStart();
  PkiLibraryStart();
}

template <typename F>
bool Step(const char* Target, F&& Action) {
  try {
    Action();
    return true;
  } catch (const Exception& e) {
    NoteRefusal(Target, e.Message());
    return false;
  }
}

}  // namespace tavrin::fuzz
