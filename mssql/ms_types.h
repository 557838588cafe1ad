// Codes the SQL Server provider shares between its units: the provider
// kinds a connection can be set to, the data type codes the provider uses
// beyond those of the data model, and the SQL Server database type codes
// (301-329) that mapping rules name.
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

// SQL Server database type codes of the mapping rules. They lie above
// msDBTypeBase, the number the SQL Server converter manager answers for its
// provider, and are registered with their names in the process-wide server
// type list (ms_map_rules.h).
inline constexpr uint16_t msDBTypeBase = 300;
inline constexpr uint16_t msBit = 301;
inline constexpr uint16_t msTinyint = 302;
inline constexpr uint16_t msSmallint = 303;
inline constexpr uint16_t msInt = 304;
inline constexpr uint16_t msBigint = 305;
inline constexpr uint16_t msDecimal = 306;
inline constexpr uint16_t msSmallmoney = 307;
inline constexpr uint16_t msMoney = 308;
inline constexpr uint16_t msFloat = 309;
inline constexpr uint16_t msReal = 310;
inline constexpr uint16_t msDatetime = 311;
inline constexpr uint16_t msSmalldatetime = 312;
inline constexpr uint16_t msDate = 313;
inline constexpr uint16_t msTime = 314;
inline constexpr uint16_t msDatetime2 = 315;
inline constexpr uint16_t msDatetimeoffset = 316;
inline constexpr uint16_t msChar = 317;
inline constexpr uint16_t msVarchar = 318;
inline constexpr uint16_t msText = 319;
inline constexpr uint16_t msNChar = 320;
inline constexpr uint16_t msNVarchar = 321;
inline constexpr uint16_t msNText = 322;
inline constexpr uint16_t msBinary = 323;
inline constexpr uint16_t msVarbinary = 324;
inline constexpr uint16_t msImage = 325;
inline constexpr uint16_t msTimestamp = 326;
inline constexpr uint16_t msUniqueIdentifier = 327;
inline constexpr uint16_t msSqlVariant = 328;
inline constexpr uint16_t msXml = 329;

}  // namespace tavrin
