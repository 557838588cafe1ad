// Loaders put many rows into one table: the caller names the table,
// describes its columns (or has them read from the table), prepares, hands
// over values column by column and row by row, and finishes. TCRLoader holds
// the columns, the row and column checks, the properties and that protocol;
// TCRSimpleLoader runs it on any command with one parameterised INSERT
// executed per row.
//
// Invariants:
//  - Rows are numbered from 1 and come in ascending order; LastRow is the
//    0-based row being filled and RowsSent counts rows the server accepted
//    (a failed INSERT leaves it unchanged).
//  - A value is checked before anything is sent: a bad column or row number
//    never sends the row being filled.
//  - The table name reaches SQL split into its parts, each part quoted when
//    it needs quotes (always with QuoteNames); column names likewise. No
//    spelling of a name can end the identifier it is written into.
//  - The simple loader's parameter descriptions keep their own references
//    to object values (blobs), so a value put twice or kept for the next row
//    is neither leaked nor released twice.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "access/cr_command.h"
#include "access/cr_connection.h"
#include "access/cr_record_set.h"
#include "access/sql_info.h"
#include "base/cr_lists.h"
#include "base/rtl_classes.h"
#include "base/rtl_variant.h"
#include "memdata/field_desc.h"

namespace tavrin {

class TCRTransaction;

inline constexpr const char* STableNameNotDefined = "TableName must be defined";
inline constexpr const char* SInvalidColumnNumber = "Invalid column number";
inline constexpr const char* SInvalidRowNumber = "Invalid row number";
inline constexpr const char* SInvalidColumnName = "Invalid column name";
// A load with nothing to write is refused before anything reaches the server.
inline constexpr const char* SLoaderNoColumns = "The loader has no columns";
inline constexpr const char* STableNameTooManyParts = "Table name %s has more than four parts";
inline constexpr const char* SPutDataOutsideEvent = "The PutColumnData method must be called from the OnPutData event only";

class TCRLoaderColumn : public TObject {
 public:
  TAVRIN_CLASS(TCRLoaderColumn, TObject)

  TCRLoaderColumn() = default;
  virtual void SetDataType(TDataType Value) { DataType = Value; }

  int32_t ActualFieldNo = -1;
  std::string Name;
  TDataType DataType = 0;
  uint16_t SubDataType = 0;
  int32_t Size = 0;
  int32_t DataSize = 0;
  int32_t Precision = 0;
  int32_t Scale = 0;
};

using TCRLoaderColumnClass = TClassRef<TCRLoaderColumn>;

class TCRLoaderColumns : public TCRObjectList {
 public:
  TCRLoaderColumn* GetItem(int Index) const { return static_cast<TCRLoaderColumn*>(Items(Index)); }
  // Replaces (and frees) the column at Index; the list takes Column over.
  void SetItem(int Index, std::unique_ptr<TCRLoaderColumn> Column);
  int Add(std::unique_ptr<TCRLoaderColumn> Column);
  // ASCII case-insensitive; -1 when absent.
  int IndexOfName(const std::string& Name) const;
  TCRLoaderColumn* FindColumn(const std::string& Name) const;
  // FindColumn, or Exception "Invalid column name".
  TCRLoaderColumn* ColumnByName(const std::string& Name) const;
};

class TCRLoader : public TObject {
 public:
  TAVRIN_CLASS(TCRLoader, TObject)

  TCRLoader() = default;
  ~TCRLoader() override = default;
  TCRLoader(const TCRLoader&) = delete;
  TCRLoader& operator=(const TCRLoader&) = delete;

  virtual void SetConnection(TCRConnection* Value) { Connection = Value; }
  virtual void SetTransaction(TCRTransaction* Value) { Transaction = Value; }
  // 21 QuoteNames, 98 NullAfterRow; other ids raise the invalid-prop error.
  virtual bool SetProp(int32_t Prop, const Variant& Value);
  virtual bool GetProp(int32_t Prop, Variant& Value);
  virtual const TCRLoaderColumnClass& GetColumnClass() const;

  virtual void Prepare();
  // A loader that sends blocks uses the count; here it is Prepare.
  virtual void PrepareRows(int32_t RowCount);
  virtual void Reset();
  virtual void PutColumnData(int32_t Col, int32_t Row, const Variant& Value);
  virtual void FinishPutData() {}
  virtual void Finish() {}

  // Columns of every field of the table (read-only ones skipped with
  // SkipReadOnly), read with a query that returns no rows.
  void CreateColumns();
  // The field numbers of columns described by hand (ActualFieldNo < 0).
  void ResolveColumns();

  TCRConnection* GetConnection() const noexcept { return Connection; }
  TCRTransaction* GetTransaction() const noexcept { return Transaction; }
  TCRLoaderColumns& GetColumns() noexcept { return Columns; }
  int32_t GetLastRow() const noexcept { return LastRow; }
  int32_t GetRowsSent() const noexcept { return RowsSent; }
  bool GetQuoteNames() const noexcept { return QuoteNames; }
  bool GetNullAfterRow() const noexcept { return NullAfterRow; }

  std::string TableName;
  bool SkipReadOnly = true;

 protected:
  virtual void CreateColumnFromField(TCRLoaderColumn& Column, const TFieldDesc& FieldDesc);
  virtual void DoPrepare() {}
  virtual void StoreColumnValue(int32_t /*Col*/, int32_t /*Row*/, const Variant& /*Value*/) {}
  virtual bool CanPutColumnData(int32_t /*Col*/, int32_t /*Row*/, int32_t /*NextRow*/) { return true; }

  void CheckTableName() const;
  // The checks of PutColumnData (column, row, state), nothing changed.
  void CheckColumnData(int32_t Col, int32_t Row);
  // For a shared object carried by Value: one more reference, HasObjectValues.
  void PrepareValue(const Variant& Value);
  void FreeValue(const Variant& Value);
  // The table name for SQL text, each part quoted as it needs.
  std::string QuotedTableName(const TSQLInfo& Info) const;
  // TableName in its parts (server.database.schema.table); a name of more
  // than four parts is refused.
  void SplitTableName(const TSQLInfo& Info, TSQLObjectInfo& Parts) const;
  std::string QuotedColumnName(const TSQLInfo& Info, const std::string& Name) const;

  TCRConnection* Connection = nullptr;    // not owned
  TCRTransaction* Transaction = nullptr;  // not owned
  TCRLoaderColumns Columns;
  int32_t LastRow = -1;
  int32_t RowsSent = 0;
  bool HasObjectValues = false;
  bool QuoteNames = false;
  bool NullAfterRow = true;

 private:
  // Runs Visit on the record set of the empty query against the table.
  template <class F>
  void WithTableFields(F&& Visit);
};

class TCRSimpleLoader : public TCRLoader {
 public:
  TAVRIN_CLASS(TCRSimpleLoader, TCRLoader)

  TCRSimpleLoader() = default;
  ~TCRSimpleLoader() override = default;

  void Reset() override;
  void PutColumnData(int32_t Col, int32_t Row, const Variant& Value) override;
  void FinishPutData() override;
  void Finish() override;

  // The command, made by CreateCommand on first use with its parameter scan
  // off, so the INSERT goes out as written.
  TCRCommand& GetCommand();

 protected:
  virtual std::unique_ptr<TCRCommand> CreateCommand() = 0;
  virtual void ExecuteRow();

  void DoPrepare() override;
  bool CanPutColumnData(int32_t Col, int32_t Row, int32_t NextRow) override;
  void StoreColumnValue(int32_t Col, int32_t Row, const Variant& Value) override;

  std::unique_ptr<TCRCommand> Command;

 private:
  bool Prepared = false;
};

}  // namespace tavrin
