// TTDS7RecordSet, the SQL Server record set of TDS 7 connections, the one
// the Python cursor uses: a TTDSRecordSet whose command is a TTDS7Command,
// whose descriptors are TMSFieldDesc, with the wide-string and wide-memo
// switches and exact numerics for callers that must not lose digits.
// Server cursors are not served: the default result set only.
#pragma once

#include <cstdint>

#include "mssql/tds7_command.h"
#include "mssql/tds_record_set.h"
#include "mssql/tds_record_values.h"

namespace tavrin {

inline constexpr int32_t prWideStrings = 1023;

class TTDS7RecordSet : public TTDSRecordSet {
 public:
  TAVRIN_CLASS(TTDS7RecordSet, TTDSRecordSet)

  TTDS7RecordSet();
  ~TTDS7RecordSet() override;

  static const TSqlRecordSetClass& Class();
  const TDataClass& ClassType() const override { return Class(); }

  TTDS7Command* GetTDS7Command() const noexcept { return dynamic_cast<TTDS7Command*>(GetCommand()); }

  bool SetProp(int32_t Prop, const Variant& Value) override;
  bool GetProp(int32_t Prop, Variant& Value) override;

  bool WideStrings = true;
  bool WideMemos = true;
  // DECIMAL/NUMERIC as dtFMTBCD and MONEY as dtBCD; off unless the caller
  // (the Python cursor) asks for it.
  bool ExactNumerics = false;

 protected:
  const TCRCommandClass& GetRecordSetCommandClass() const override { return TTDS7Command::Class(); }
  TTDSFieldOptions GetFieldOptions() const override;
};

}  // namespace tavrin
