// Load-time state of the data type mapping unit: the format-settings record
// the text parsers start from, the global list of server types
// (DBTypeInfos, declared with its class in map_rules.h), the per-thread
// working format record of the date and time parses, and the message texts
// of the conversion statuses. The state is made when the library loads,
// before any provider registers its types, and freed when it unloads.
#pragma once

#include "base/rtl_sysutils.h"
#include "memdata/data_types.h"

namespace tavrin {

// The parsing settings: taken once from the process default settings (short
// date and long time formats, date, time and decimal separators, morning
// and afternoon markers), the rest as a fresh record. Read-only: a parser
// that needs other formats works on its own copy.
const TFormatSettings& ParseFormatSettings();

// The working record of the date and time parses of the calling thread: it
// starts as a copy of ParseFormatSettings and may be rewritten before each
// parse. Each thread has its own, so parses on several threads never share
// it.
TFormatSettings& InternalFormatSettings();

// Number of conversion statuses, csSuccess included.
inline constexpr int ConvertStatusCount = ConvertStatusMessageCount + 1;

// The message text of a status, indexed by the status itself: the empty
// text for csSuccess (and for a value outside the enumeration), else the
// text with one "%s" for the value.
const char* ConvertStatusMessageText(TConvertStatus Status) noexcept;

// The unit's start and end steps. The library runs them once at load and
// unload; both may also be called again (a second start while the unit is
// up does nothing; state asked for after the end is made afresh).
void CRDataTypeMapInitialization();
void CRDataTypeMapFinalization();

}  // namespace tavrin
