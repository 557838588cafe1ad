// Codes the SQL Server provider shares between its units: the provider
// kinds a connection can be set to, and the data type codes the provider
// uses beyond those of the data model.
#pragma once

#include <cstdint>

#include "memdata/data_types.h"

namespace tavrin {

enum TMSProvider : uint8_t {
  prAuto = 0,
  prSQL = 1,
  prNativeClient = 2,
  prCompact = 3,
  prDirect = 4,
  prMSOLEDB = 5,
};

// Table-valued parameter data (a structured kind of the data model).
inline constexpr TDataType dtTable = 38;
// XML column values (held as Unicode text).
inline constexpr TDataType dtXML = 41;

}  // namespace tavrin
