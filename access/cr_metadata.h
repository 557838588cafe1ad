// TCRMetaData answers catalog questions (tables, columns, procedures,
// indexes, constraints) as an in-memory record set with fixed, named
// columns. The base fixes the vocabulary (kind names, the restrictions of
// each kind, each kind's result columns) and answers the two self-describing
// kinds, "metadatakinds" and "restrictions"; a provider supplies the record
// set that runs its catalog queries and one Get operation per kind.
// TDataHelper is the row cursor the metadata classes read and write rows
// through, with a record buffer of its own.
//
// Invariants:
//  - Result and the catalog record set live as long as the metadata object;
//    every request closes both and rebuilds Result, so an answer is valid
//    until the next request.
//  - Restriction values reach catalog SQL only as string literals (quotes
//    doubled); the column text beside them is the provider's own.
//  - A helper's buffer owns the complex values (blobs) it created until it
//    appends them; a buffer read from a record set only borrows them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "access/cr_connection.h"
#include "access/cr_record_set.h"
#include "base/rtl_classes.h"
#include "base/rtl_variant.h"
#include "memdata/data.h"
#include "memdata/mem_data.h"

namespace tavrin {

// "Unsupported metadata kind"
inline constexpr const char* SUnsupportedMetaDataKind = "Unsupported metadata kind";

class TDataHelper : public TObject {
 public:
  TAVRIN_CLASS(TDataHelper, TObject)

  explicit TDataHelper(TData* Data) : Data(Data) {}
  ~TDataHelper() override;
  TDataHelper(const TDataHelper&) = delete;
  TDataHelper& operator=(const TDataHelper&) = delete;

  // A fresh buffer of Data's current layout (the old one is freed first).
  void AllocBuffer();
  void FreeBuffer() noexcept;
  // An empty record (every field null), with its complex values created.
  void InitRecord();
  // Appends the buffer as a new record; the record takes its values over.
  void AppendRecord();
  // The next record of Data into the buffer; false at the end.
  bool NextRecord();
  // Field FieldNo (from 1) of the buffer.
  void GetFieldValue(int32_t FieldNo, Variant& Value);
  Variant GetFieldValue(int32_t FieldNo);
  void SetFieldValue(int32_t FieldNo, const Variant& Value);

  TData* GetData() const noexcept { return Data; }
  void* GetRecBuf() const noexcept { return RecBuf; }

 private:
  TFieldDesc& Field(int32_t FieldNo) const;
  void* Buffer() const;
  void ReleaseOwnedValues() noexcept;

  TData* Data;  // not owned
  void* RecBuf = nullptr;
  bool OwnsValues = false;  // the buffer's complex values are not yet appended
};

class TCRMetaData : public TObject {
 public:
  TAVRIN_CLASS(TCRMetaData, TObject)

  TCRMetaData();
  ~TCRMetaData() override;
  TCRMetaData(const TCRMetaData&) = delete;
  TCRMetaData& operator=(const TCRMetaData&) = delete;

  // Closes the previous answer, binds the catalog record set to Connection,
  // and dispatches Kind trimmed and in lower case.
  virtual TData& GetMetaDataForConnection(TCRConnection* Connection, TCRTransaction* Transaction,
                                          const std::string& Kind, const TStringList& Restrictions);
  // Dispatches the exact (lower-case) kind name; empty means "metadatakinds".
  virtual TData& GetMetaData(const std::string& Kind, const TStringList& Restrictions);

  virtual void GetMetaDataKindsList(TStringList& List);
  virtual void GetRestrictionsList(TStringList& List, const std::string& Kind);

  // A comma-separated text as a sorted list of upper-case names without
  // duplicates; one empty entry when nothing is left.
  static void ParseRestrictions(const std::string& Text, TStringList& List);

  TMemData& GetResult() const noexcept { return *Result; }
  // The record set of the catalog queries, made by CreateRecordSet on first
  // use and set up for them (fetch-all, strings outside the record, no type
  // mapping).
  TCRRecordSet& GetRecordSet();

  std::string RestrictionOperator = "=";

 protected:
  virtual std::unique_ptr<TCRRecordSet> CreateRecordSet() = 0;

  virtual void CreateMetaDataKindsFields();
  virtual TData& GetMetaDataKinds();
  virtual void CreateRestrictionsFields();
  virtual TData& GetRestrictions(const TStringList& Restrictions);
  virtual void CreateTablesFields();
  virtual TData& GetTables(const TStringList& Restrictions) = 0;
  virtual void CreateColumnsFields();
  virtual TData& GetColumns(const TStringList& Restrictions) = 0;
  virtual void CreateProceduresFields();
  virtual TData& GetProcedures(const TStringList& Restrictions) = 0;
  virtual void CreateProcedureParametersFields();
  virtual TData& GetProcedureParameters(const TStringList& Restrictions) = 0;
  virtual void CreateIndexesFields();
  virtual TData& GetIndexes(const TStringList& Restrictions) = 0;
  virtual void CreateIndexColumnsFields();
  virtual TData& GetIndexColumns(const TStringList& Restrictions) = 0;
  virtual void CreateConstraintsFields();
  virtual TData& GetConstraints(const TStringList& Restrictions) = 0;
  virtual void CreateConstraintColumnsFields();
  virtual TData& GetConstraintColumns(const TStringList& Restrictions);
  virtual TData& GetDatabases(const TStringList& Restrictions);
  virtual void CreateDatabasesFields();
  virtual TData& GetDataTypes(const TStringList& Restrictions);
  virtual TData& GetUsers(const TStringList& Restrictions);
  virtual TData& GetRoles(const TStringList& Restrictions);
  virtual TData& GetUserDefinedTypes(const TStringList& Restrictions);
  virtual TData& GetPackages(const TStringList& Restrictions);

  // Appends a column to Result (Length -1 for types without a length).
  void AddField(const std::string& Name, TDataType DataType, int32_t Length);
  // Result's layout from its fields, after the Add calls.
  void InitResultFields();
  // Copies field SourceFieldNos[i] of the catalog row into field
  // TargetFieldNos[i] of the result row; the two lists are of one length.
  void CopyRows(std::span<const int32_t> SourceFieldNos, std::span<const int32_t> TargetFieldNos);
  // Appends "ColumnText = 'value'" (or "ColumnText IS NULL") to Condition,
  // joined with " AND "; the value is always written as a string literal.
  void AddWhereRestriction(std::string& Condition, const std::string& ColumnText, const std::string& Value,
                           bool NullWhenEmpty = false);

  std::unique_ptr<TMemData> Result;
  std::unique_ptr<TDataHelper> ResultHelper;
  std::unique_ptr<TCRRecordSet> RecordSet;
  std::unique_ptr<TDataHelper> RecordSetHelper;

  struct TColumnSpec {
    const char* Name;
    TDataType DataType;
    int32_t Length;
  };
  // Closes Result, replaces its fields by Columns and lays it out.
  void CreateFields(std::span<const TColumnSpec> Columns);
  // Opens Result for a fresh answer and allocates the row buffer.
  void OpenResult();

 private:
  void AddResultRow(const std::string& First, const std::string& Second, bool TwoColumns);
};

}  // namespace tavrin
