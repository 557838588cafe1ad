// TCustomMSSQLGenerator, the SQL Server flavour of the SQL generator: INSERT
// with DEFAULT VALUES, reading back the identity value and the changed row
// through output parameters, lock hints, refresh by a row-version column,
// TRUNCATE TABLE, a record-count statement that rewrites the query instead
// of wrapping it, the FILESTREAM path query, and the session SET statements.
//
//  - What it needs of the SQL Server provider beyond the generic properties
//    (connection 1028, record set 1009) it reads through TMSSQLProviderFacts,
//    which the SQL Server record set implements; without it the generator
//    takes a full (not compact) server of a current version, a default
//    result set and no row-version column.
//  - Table names reach SQL through the dialect's quoting, and the name given
//    to IDENT_CURRENT is a string literal with its quotes doubled.
//  - The record count never runs more than the first statement of the text
//    (it stops at the first ";" at bracket depth 0), and it is empty when
//    the text it leaves out holds a parameter marker: the values are copied
//    by position, so a dropped marker would shift every later value.
#pragma once

#include <cstdint>
#include <string>

#include "access/cr_transaction.h"
#include "access/mssql_cursor_type.h"
#include "access/mssql_provider_facts.h"
#include "access/sql_generator.h"

namespace tavrin {

inline constexpr const char* SUnsupportedIsolationLevel = "Unsupported transaction isolation level";
inline constexpr const char* STimestampFieldRequired = "Timestamp field required";
inline constexpr const char* SFieldNameNotDefined = "Field name must be defined";

// Property ids of the SQL Server provider the generator reads.
inline constexpr int32_t prMSProvider = 1028;     // connection: TMSProvider
inline constexpr int32_t prMSCursorType = 1009;   // record set: TMSCursorType

// Values of those properties (the provider's enumerations).
inline constexpr int32_t msProviderCompact = 3;
enum TMSLockTypeI : uint8_t { iltUpdate = 0, iltExclusive = 1 };
enum TMSLockObjectI : uint8_t { iloRow = 0, iloTable = 1 };

// True for the compact edition (major version 3 or 4).
inline bool IsCompactServerVersion(int32_t MajorVersion) { return MajorVersion == 3 || MajorVersion == 4; }

class TCustomMSSQLGenerator : public TDASQLGenerator {
 public:
  TAVRIN_CLASS(TCustomMSSQLGenerator, TDASQLGenerator)

  explicit TCustomMSSQLGenerator(const TSQLGeneratorServiceClass& ServiceClass);

  static const TDASQLGeneratorClass& Class();
  const TDASQLGeneratorClass& GetClass() const override { return Class(); }

  void GenerateRecCountSQL(std::string& SQL, bool UseUserSQL) override;
  void GenerateEmptyTableSQL(std::string& SQL, const std::string& TableName) override;
  void GenerateFileStreamSQL(std::string& SQL, const std::string& FieldName, TDASQLParamsInfo& Params);

  static void GenerateQuotedIdentifierSQL(std::string& SQL, bool On);
  static void GenerateLockTimeoutSQL(std::string& SQL, int32_t Milliseconds);
  static void GenerateIsolationLevelSQL(std::string& SQL, TCRIsolationLevel Level);

  bool IdentityRetrieval = true;
  uint8_t IdentityMode = 0;  // 0 SCOPE_IDENTITY(), 1 IDENT_CURRENT, 2 @@Identity
  bool RefreshByAllFields = false;
  TMSLockTypeI LockType = iltUpdate;
  TMSLockObjectI LockObject = iloRow;

 protected:
  void GetFieldTableName(std::string& Name, TCRFieldDesc& Field) override;
  void AddFieldToCondition(TDASQLParamsInfo& Params, AnsiStringBuilder& Builder, TCRFieldDesc& Field,
                           _TStatementType StatementType, int32_t Index) override;
  void GenerateInsertSQL(TDASQLParamsInfo& Params, const TFieldList& KeyFields, const TFieldList& DataFields,
                         bool ModifiedFieldsOnly, int32_t Index) override;
  void GenerateUpdateSQL(TDASQLParamsInfo& Params, const TFieldList& KeyFields, const TFieldList& DataFields,
                         bool ModifiedFieldsOnly, int32_t Index) override;
  void GenerateLockSQL(TDASQLParamsInfo& Params, const TFieldList& KeyFields, const TFieldList& DataFields,
                       int32_t Index) override;
  void GenerateRefreshSQLSelectPart(const TFieldList& KeyFields, const TFieldList& DataFields) override;
  void GenerateRefreshSQL(TDASQLParamsInfo& Params, const TFieldList& KeyFields, const TFieldList& DataFields) override;
  void GenerateConditions(TDASQLParamsInfo& Params, AnsiStringBuilder& Builder, _TStatementType StatementType,
                          const TFieldList& KeyFields, const TFieldList& DataFields, int32_t Index) override;

  // The SQL Server facts of the bound record set, or null.
  virtual TMSSQLProviderFacts* ProviderFacts() const;
  int32_t ServerMajorVersion() const;
  bool IsCompactServer() const { return IsCompactServerVersion(ServerMajorVersion()); }
  bool IsCompactProvider() const;
  int32_t CursorType() const;
  bool ReadsBack() const;
  TCRFieldDesc* TimestampField() const;
  // The identity value as the server gives it back after an INSERT.
  std::string IdentityExpression() const;
  // Moves the registrations held in From behind the current end of To.
  void MoveParams(TDASQLParamsInfo& Params, AnsiStringBuilder& From, AnsiStringBuilder& To);
};

}  // namespace tavrin
