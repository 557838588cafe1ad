// Load-time state of the data type mapping unit: the format-settings record
// the text parsers start from, and the global list of server types
// (DBTypeInfos, declared with its class in map_rules.h). Both are made when
// the library loads, before any provider registers its types, and freed when
// it unloads.
#pragma once

#include "base/rtl_sysutils.h"

namespace tavrin {

// The parsing settings: taken once from the process default settings (short
// date and long time formats, date, time and decimal separators, morning
// and afternoon markers), the rest as a fresh record. Read-only: a parser
// that needs other formats works on its own copy.
const TFormatSettings& ParseFormatSettings();

}  // namespace tavrin
