// TSqlTableInfo, the table-info item of the SQL Server record sets: the
// provider item (full table name and alias) plus the bare table name it was
// made from and the highest row version read from that table so far.
// Invariants: BaseTableName is the last part of the full name without its
// quotes; MaxTimestamp only grows while rows are read and is set back to 0
// when a fetch starts over.
#pragma once

#include <cstdint>
#include <string>

#include "access/sql_info.h"

namespace tavrin {

class TSqlTableInfo : public TCRTableInfo {
 public:
  TAVRIN_CLASS(TSqlTableInfo, TCRTableInfo)

  explicit TSqlTableInfo(TCRTablesInfo* Owner) : TCRTableInfo(Owner) {}

  // The class reference the SQL Server command gives for its table-info list.
  static const TCRTableInfoClass& Class();

  // Raises MaxTimestamp to Value when Value is larger.
  void NoteTimestamp(uint64_t Value) noexcept {
    if (Value > MaxTimestamp) MaxTimestamp = Value;
  }

  std::string BaseTableName;
  uint64_t MaxTimestamp = 0;
};

}  // namespace tavrin
