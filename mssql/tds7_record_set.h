// TTDS7RecordSet, the SQL Server record set of TDS 7 connections, the one
// the Python cursor uses: a TTDSRecordSet whose command is a TTDS7Command,
// whose descriptors are TMSFieldDesc, with the wide-string and wide-memo
// switches and exact numerics for callers that must not lose digits.
// With a server-cursor type (static, keyset, dynamic) the command opens an
// API server cursor: rows are fetched one at a time with sp_cursorfetch
// (absolutely for static and keyset cursors, whose bookmarks are server row
// numbers) and changed in place with sp_cursor.
#pragma once

#include <cstdint>

#include "mssql/tds7_command.h"
#include "mssql/tds_record_set.h"
#include "mssql/tds_record_values.h"

namespace tavrin {

inline constexpr int32_t prWideStrings = 1023;
inline constexpr int32_t prCursorType = 1009;
inline constexpr int32_t prBaseTableNoCursor = 30;

inline constexpr const char* SNotAllowedCursorType = "Not allowed cursor type %d";
inline constexpr const char* SDisconnectedServerCursor = "DisconnectedMode not allowed for server cursors";
inline constexpr const char* SSmartFetchServerCursor = "The SmartFetch mode not allowed for server cursors";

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

  // The effective cursor type decides: ctBaseTable with cursor updates on
  // is dynamic; after the open it is the type the server chose.
  TMSCursorType EffectiveCursorType() const;
  bool IsServerCursor() const override;
  bool IsStaticOrKeysetCursor() const override;
  bool IsDynamicCursor() const override;
  // Whether a field's value differs between the stored and the edited record.
  bool FieldValueChanged(TFieldDesc& Field, void* StoredRec, void* EditedRec);

  TMSCursorType CursorType = ctDefaultResultSet;
  // Absolute row (from 1) of the static or keyset cursor's current row.
  int32_t RowNumber = 0;

  bool WideStrings = true;
  bool WideMemos = true;
  // DECIMAL/NUMERIC as dtFMTBCD and MONEY as dtBCD; off unless the caller
  // (the Python cursor) asks for it.
  bool ExactNumerics = false;

 protected:
  const TCRCommandClass& GetRecordSetCommandClass() const override { return TTDS7Command::Class(); }
  TTDSFieldOptions GetFieldOptions() const override;

  void PrepareCursor() override;
  void InternalOpen(bool DisableInitFields) override;
  int32_t FetchRow(int32_t Rows, bool FetchBack) override;
  void ProcessFetchedBlock(PBlockHeader Block, int32_t Count, bool FetchBack) override;
  void EndFetch(bool FetchBack) override;
  bool FetchDisabled() const override;
  int64_t CursorRowCount() const override;
  void InternalAppend() override;
  void InternalUpdate() override;
  void InternalDelete() override;

 private:
  // The record changes go through the server cursor.
  bool ChangesThroughCursor() const;
  std::string CursorTableName() const;
  // A field becomes a column value parameter of the next sp_cursor request.
  void AddColumnValue(int32_t& Count, TFieldDesc& Field, const Variant& Value);
  void RefreshBeforeChange();
};

}  // namespace tavrin
