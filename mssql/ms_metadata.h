// Catalog metadata of SQL Server: TMSSQLMetaData answers the kinds every
// SQL Server shares (the extra kind names, the index and key-column
// queries), TTDS7MetaData runs the schema-rowset procedures of servers from
// 2005 on (schema "sys"), TTDS7MetaData2000 the older catalog procedures
// (schema "dbo"). Each request runs one or more catalog statements in the
// query record set and copies their rows into the result's fixed columns,
// or hands the server's own row set back as it comes.
//
// Invariants:
//  - A restriction value reaches SQL only as a T-SQL string literal with
//    every quote doubled (QuoteStringLiteral), or as NULL when it is empty;
//    a catalog name only as a bracket identifier with "]" doubled
//    (TMSSQLInfo). No other outside text is written into a statement.
//  - The query record set's row buffer is freed before the record set is
//    closed, on every path, so no buffer outlives the layout it was made for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "access/cr_metadata.h"

namespace tavrin {

class TMSSQLConnection;

// "SQL Azure does not support this metadata kind"
inline constexpr const char* SAzureUnsupportedMetaDataKind = "SQL Azure does not support this metadata kind";
// "%s restriction must be set"
inline constexpr const char* SRestrictionMustBeSet = "%s restriction must be set";

class TMSSQLMetaData : public TCRMetaData {
 public:
  TAVRIN_CLASS(TMSSQLMetaData, TCRMetaData)

  TData& GetMetaData(const std::string& Kind, const TStringList& Restrictions) override;
  // The base kinds and "Databases", sorted.
  void GetMetaDataKindsList(TStringList& List) override;

  // The kind number of Kind in the server's list of extra kinds, or -1.
  static int32_t ExtraKindNumber(const std::string& Kind);

 protected:
  void CreateTablesFields() override;
  void CreateColumnsFields() override;
  void CreateProceduresFields() override;
  void CreateProcedureParametersFields() override;
  TData& GetIndexes(const TStringList& Restrictions) override;
  void CreateIndexColumnsFields() override;
  TData& GetConstraintColumns(const TStringList& Restrictions) override;
  // The extra kinds 8 and above; none is served.
  virtual TData& GetMSMetaData(int32_t KindNumber, const TStringList& Restrictions);

  // The connection of the query record set (null when it is no SQL Server one).
  TMSSQLConnection* GetMSConnection();
  int32_t ServerMajorVersion();

  // A restriction value, trimmed.
  static std::string Restriction(const TStringList& Restrictions, const char* Name);
  // An argument of a catalog procedure: NullText when Value is empty, else
  // Value as a string literal.
  static std::string LiteralArg(const std::string& Value, const char* NullText = "NULL");
  static std::string RestrictionArg(const TStringList& Restrictions, const char* Name, const char* NullText = "NULL") {
    return LiteralArg(Restriction(Restrictions, Name), NullText);
  }

  // Runs SQL in the query record set and calls EachRow for every row with a
  // fresh result record; the record is appended when EachRow answers true.
  void CopyQueryRows(const std::string& SQL, const std::function<bool()>& EachRow);
  // Runs SQL and hands the query record set back as the answer.
  TData& OpenQuery(const std::string& SQL);
  // Result opened for rows, after its Create*Fields.
  void BeginResult() { OpenResult(); }
  TData& EndResult();
};

class TTDS7MetaData : public TMSSQLMetaData {
 public:
  TAVRIN_CLASS(TTDS7MetaData, TMSSQLMetaData)

  TTDS7MetaData() = default;
  explicit TTDS7MetaData(std::string APrefix) : Prefix(std::move(APrefix)) {}

  const std::string& GetPrefix() const noexcept { return Prefix; }

 protected:
  std::unique_ptr<TCRRecordSet> CreateRecordSet() override;
  TData& GetTables(const TStringList& Restrictions) override;
  TData& GetColumns(const TStringList& Restrictions) override;
  TData& GetProcedures(const TStringList& Restrictions) override;
  TData& GetProcedureParameters(const TStringList& Restrictions) override;
  TData& GetIndexColumns(const TStringList& Restrictions) override;
  TData& GetConstraints(const TStringList& Restrictions) override;
  TData& GetDatabases(const TStringList& Restrictions) override;

  // The catalog statement of one table type (empty: every type).
  virtual std::string TablesStatement(const std::string& SchemaArg, const std::string& TableType);
  // The result row of one row of the tables statement.
  virtual void CopyTableRow();
  virtual std::string ProceduresStatement(const std::string& SchemaArg);
  // Whether the procedures statement gives creation and change dates.
  virtual bool ProceduresHaveDates() const { return true; }
  virtual std::string ProcedureParametersStatement(const std::string& Name, const std::string& Schema,
                                                   const std::string& Parameter);
  // Source columns of POSITION, DATA_TYPE, DATA_LENGTH, DATA_PRECISION and
  // DATA_SCALE in the procedure-parameter row set.
  virtual const int32_t* ParameterSourceColumns() const;

  std::string Prefix = "sys";
};

class TTDS7MetaData2000 : public TTDS7MetaData {
 public:
  TAVRIN_CLASS(TTDS7MetaData2000, TTDS7MetaData)

  TTDS7MetaData2000() : TTDS7MetaData("dbo") {}

 protected:
  std::string TablesStatement(const std::string& SchemaArg, const std::string& TableType) override;
  void CopyTableRow() override;
  std::string ProceduresStatement(const std::string& SchemaArg) override;
  bool ProceduresHaveDates() const override { return false; }
  std::string ProcedureParametersStatement(const std::string& Name, const std::string& Schema,
                                           const std::string& Parameter) override;
  const int32_t* ParameterSourceColumns() const override;
};

}  // namespace tavrin
