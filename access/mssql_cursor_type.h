// TMSCursorType, the kinds of SQL Server server cursor: the one definition,
// shared by the SQL generator (which reads a record set's kind through its
// property 1009) and the SQL Server command and record set that open them.
#pragma once

#include <cstdint>

namespace tavrin {

// Kind of server cursor a record set runs under; any kind but the default
// result set makes the command open an API server cursor.
enum TMSCursorType : uint8_t {
  ctDefaultResultSet = 0,
  ctStatic = 1,
  ctKeyset = 2,
  ctDynamic = 3,
  ctBaseTable = 4,
};
// The generator's names for the same kinds.
using TMSCursorTypeI = TMSCursorType;
inline constexpr TMSCursorType msctDefaultResultSet = ctDefaultResultSet;
inline constexpr TMSCursorType msctStatic = ctStatic;
inline constexpr TMSCursorType msctKeyset = ctKeyset;
inline constexpr TMSCursorType msctDynamic = ctDynamic;
inline constexpr TMSCursorType msctBaseTable = ctBaseTable;

}  // namespace tavrin
