// The source tree the tests run from: $TAVRIN_SOURCE_DIR (CTest sets it) or
// else the folder above this header, so no machine's path is built in.
#pragma once

#include <cstdlib>
#include <string>

namespace tavrin::testing {

inline std::string SourceDir() {
  if (const char* s = std::getenv("TAVRIN_SOURCE_DIR"); s != nullptr && *s != '\0') return s;
  const std::string here = __FILE__;  // <source>/tests/source_dir.h
  return here.substr(0, here.rfind("/tests/"));
}

}  // namespace tavrin::testing
