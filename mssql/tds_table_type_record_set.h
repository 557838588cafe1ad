// TTDSTableTypeRecordSet, the rows of a table-valued parameter: a TDS 7
// record set that never sends its own command. Opening it asks the server
// for the columns of the user-defined table type (sp_table_type_columns_100
// in the type's database) and turns them into field descriptors; the rows
// the caller appends stay in the record cache and are only ever sent as the
// value of a table-valued parameter (TTDS7Command::WriteTableParam).
// TMSSQLTableObject is the value such a parameter carries.
// Invariants: the catalog record set lives for one description and is freed
// also on failure; cached updates are on while open, so appended rows never
// reach the server as statements.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "memdata/shared_object.h"
#include "mssql/tds7_record_set.h"

namespace tavrin {

inline constexpr int32_t prTableTypeName = 1076;

inline constexpr const char* STVPNotSupported = "Table-Valued Parameter type is not supported by SQL Server";
inline constexpr const char* SCannotConvertOLEDBType = "Cannot convert OLEDB type %d to internal format";
inline constexpr const char* SFieldInfoSizeBelowZero = "pFieldInfo.Size < 0";
inline constexpr const char* SSizeByOctetLength = "Size should be provided by CHARACTER_OCTET_LENGTH";

// One row of the table-type catalog (the columns the description reads).
struct TTableTypeColumnRow {
  int32_t OrdinalPosition = 0;
  std::string ColumnName;
  int32_t DataType = 0;  // ODBC type
  bool HasOctetLength = false;
  int32_t OctetLength = 0;
  bool HasLength = false;
  int32_t Length = 0;
  bool HasPrecision = false;
  int32_t Precision = 0;
  bool HasScale = false;
  int32_t Scale = 0;
  bool Nullable = false;
  uint8_t SSDataType = 0;
};

class TTDSTableTypeRecordSet : public TTDS7RecordSet {
 public:
  TAVRIN_CLASS(TTDSTableTypeRecordSet, TTDS7RecordSet)

  TTDSTableTypeRecordSet();
  ~TTDSTableTypeRecordSet() override;

  static const TSqlRecordSetClass& Class();
  const TDataClass& ClassType() const override { return Class(); }

  bool SetProp(int32_t Prop, const Variant& Value) override;
  void ExplicitInitFields() override;
  void InternalInitFieldDescs() override;
  // Ready to be read without a request of its own.
  void PrepareStandAlone();

  // The catalog procedure of a type name and its two arguments (name part,
  // schema): an empty schema is dbo, an empty catalog the database given.
  static void CatalogCall(const std::string& TableTypeName, const std::string& Database, std::string& ProcName,
                          std::string& TypeName, std::string& Schema);
  // The column description of one catalog row (tables A to C of the type
  // mapping), into Info; UseBCD/UseFMTBCD/WideMemos as the command and the
  // connection choose.
  static void DescribeCatalogRow(const TTableTypeColumnRow& Row, bool UseBCD, bool UseFMTBCD, bool WideMemos,
                                 TTDSFieldInfo& Info, TDataType& DataType);

  std::string TableTypeName;

 protected:
  void InternalPrepare() override {}
  void InternalOpen(bool DisableInitFields) override;
  bool CanFetch(bool /*FetchBack*/) override { return false; }
  bool IsFullReopenRequired() const override { return true; }
};

// The value of a table-valued parameter: the table type's name and the
// record set with its rows (owned).
class TMSSQLTableObject : public TSharedObject {
 public:
  TAVRIN_CLASS(TMSSQLTableObject, TSharedObject)

  TMSSQLTableObject(std::string ATableTypeName, std::unique_ptr<TTDSTableTypeRecordSet> ARecordSet)
      : TableTypeName(std::move(ATableTypeName)), recordSet_(std::move(ARecordSet)) {}

  TTDSTableTypeRecordSet* RecordSet() const noexcept { return recordSet_.get(); }
  const std::string TableTypeName;

 private:
  std::unique_ptr<TTDSTableTypeRecordSet> recordSet_;
};

}  // namespace tavrin
