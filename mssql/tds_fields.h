// Result columns of a TDS reply as field descriptors of the SQL Server
// record sets: the TDS type to data type table, the server type codes
// (301-329), DescribeField with its length, flag, Unicode-switch, mapping and
// numeric steps, the base tables of the columns (TABNAME and the FROM clause
// of the command text, with aliases and derived tables), the select-list
// match, and the key, identity and row-version fields of the updating table.
//
// TTDSFieldDescriber is the record set's side of this work; the record set
// owns the fields, the table-info list and the options and hands them in,
// so the describer keeps no state beyond the table-added flag.
//
// Invariants:
//  - every field that DescribeField keeps has its data type set last (the
//    type flags follow it) and its Size from SqlRecordBufferSize;
//  - with ExactNumerics on, DECIMAL and NUMERIC columns are dtFMTBCD and
//    MONEY and SMALLMONEY are dtBCD (the exact scaled amount), whatever the
//    BCD switches say, with precision and scale kept;
//  - table names are built only from identifier parts, each quoted by the
//    T-SQL rules, so a name from the server or the command text is never
//    more than one table reference.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/cr_field_desc.h"
#include "access/sql_info.h"
#include "memdata/data_types.h"
#include "memdata/field_desc.h"
#include "mssql/ms_field_desc.h"
#include "mssql/ms_types.h"

namespace tavrin {

class TCRRecordSet;
class TMSSQLInfo;
class TTDS7CommandContext;

// Sub-types the describer gives.
inline constexpr uint16_t SubTypeUnicode = 0x8000;   // a Unicode server column
inline constexpr uint16_t SubTypeFixed = 5;          // or-ed in for CHAR / NCHAR / BINARY
inline constexpr uint16_t SubTypeDecimal = 202;      // a DECIMAL or NUMERIC column (0xCA)
inline constexpr uint16_t SubTypeTime = 252;         // a TIME column held as a time stamp
inline constexpr uint16_t SubTypeUDT = 101;          // a CLR user-defined type

// "Wrong amount of parameters %d in TableName %s", "TableName cannot be empty".
extern const char* const SWrongTableNameParts;
extern const char* const STableNameEmpty;

// The data type of a TDS type byte; 0 for a byte naming no mapped type.
TDataType TDSTypeToDataType(uint8_t TdsType) noexcept;
// The server type code of a data type (0 when it has none). IsLong: the
// TDS type has a 4-byte length; IsFixed: it is fixed-length.
int16_t GetDBType(TDataType DataType, bool IsLong, bool IsFixed, bool IsTimestamp, int32_t Length) noexcept;
// 0x8001 for a field of a Unicode server column, else 0.
uint16_t GetFieldTypeFlags(const TFieldDesc& Field) noexcept;
// The identifier parts of a dotted name, in order (quotes kept).
void SplitTableName(const std::string& Name, std::vector<std::string>& List);

// The record set's switches the describer reads.
struct TTDSFieldOptions {
  bool WideStrings = true;        // prWideStrings of the record set
  bool WideMemos = true;          // the connection's prWideMemos, else the record set's
  bool InlineStrings = true;      // prInlineStrings: false holds long text in the string heap
  bool QuoteNames = false;        // prQuoteNames of the command
  bool CommandEnableBCD = false;  // prEnableBCD of the command
  bool ConnectionEnableBCD = false;
  bool CommandEnableFMTBCD = false;  // prEnableFMTBCD of the command
  bool ConnectionEnableFMTBCD = false;
  bool BCDRange = false;          // prBCDRange of the command
  // Exact numerics for callers that must not lose digits (the Python
  // cursor): DECIMAL/NUMERIC as dtFMTBCD, MONEY/SMALLMONEY as dtBCD.
  bool ExactNumerics = false;
  bool IdentityReadOnly = false;  // prIdentityReadOnly of the record set
  std::string Database;           // the connection's database: the default catalog
  bool operator==(const TTDSFieldOptions&) const = default;
};

class TTDSFieldDescriber {
 public:
  // RecordSet (may be null) supplies the data-type mapping rules and the
  // descriptor class; TablesInfo is the record set's table-info list, whose
  // items are TSqlTableInfo (or plain TCRTableInfo, then without base names).
  TTDSFieldDescriber(TTDS7CommandContext& Context, TCRTablesInfo& TablesInfo, const TTDSFieldOptions& Options,
                     TCRRecordSet* RecordSet = nullptr);

  // Fills Field (a TMSFieldDesc) from column Index of the context's column
  // list; FieldCount is the number of fields kept so far. A hidden column
  // frees Field and leaves it null.
  void DescribeField(std::unique_ptr<TFieldDesc>& Field, int32_t Index, int32_t FieldCount);

  // The full table name from its parts (see NormalizeNamePart).
  std::string ParseTableName(const std::string& Catalog, const std::string& Schema, const std::string& Name,
                             const std::string& DefaultCatalog) const;
  // A part that is empty after trimming stays as it is; otherwise quoted
  // (QuoteNames) or quoted where needed.
  std::string NormalizeNamePart(const std::string& Part) const;
  // The tables of the command text's FROM list (and of its derived tables
  // and UNION branches) into the table-info list; aliases set.
  void ParseFromClause(const std::string& SQL);
  // Ties fields to the select-list items (nothing when Count > 0).
  void MatchSelectedFields(TFieldDescs& Fields, const TCRColumnsInfo& SelectList, int32_t Count) const;
  // The first item whose base name is Name (the list's case rule); -1 when none.
  int32_t IndexOfTableInfo(const std::string& Name) const;
  // The key and identity fields of UpdatingTable (of every table with
  // AllTables), in field order, without a repeat of the field before.
  static void GetKeyFieldDescs(const TFieldDescs& Fields, const TCRTableInfo* UpdatingTable, bool AllTables,
                               std::vector<TCRFieldDesc*>& List);
  // The first identity and the first row-version field of UpdatingTable;
  // with IdentityReadOnly every identity field becomes read-only.
  static void ClearKeyFields(const TFieldDescs& Fields, const TCRTableInfo* UpdatingTable, bool IdentityReadOnly,
                             TCRFieldDesc*& IdentityField, TCRFieldDesc*& TimestampField);

  // Set by ParseFromClause when it added a table the columns did not name.
  bool TableAdded = false;

 private:
  TCRTableInfo* FindOrAddTable(const std::string& FullName, const std::string& BaseName);
  TCRTableInfo* AddTable(const std::string& FullName, const std::string& BaseName);
  void DescribeTable(TMSFieldDesc& Field, const std::string& TableName);
  TDataType DecimalType(int32_t Precision, int32_t Scale) const;

  TTDS7CommandContext& Context;
  TCRTablesInfo& TablesInfo;
  TTDSFieldOptions Options;
  TCRRecordSet* RecordSet;
  const TMSSQLInfo& SQLInfo;
};

}  // namespace tavrin
