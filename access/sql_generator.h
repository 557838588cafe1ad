// The SQL generator: the statements a record set needs beyond its own query
// (INSERT, UPDATE and DELETE of a changed row, row refresh and lock, the
// check for deleted rows, a record count built around the query, and the
// smart-fetch statements), written database-neutrally. TSQLGenerator is the
// contract the record set holds, TSQLGeneratorService the hook through which
// a generator asks its owner for record buffers and SQL texts, and
// TDASQLGenerator the working generator.
//
//  - A statement is always HeaderSB + FieldsSB + MiddleSB + ValuesSB +
//    ConditionSB + FooterSB; every generation starts by emptying them.
//  - Identifiers reach the text only through the SQL information's quoting
//    (NormalizeName, the field's quoted name, Quote); values never do: each
//    one is a parameter marker, registered with the builder that holds it
//    and its 1-based position there (GetParamOffset gives the builder's
//    start in the whole text).
//  - Clauses an existing query contributes are found with the SQL clause
//    parser; ORDER BY lists and value texts passed in are written verbatim,
//    so only program-built text may be given to them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "access/cr_record_set.h"
#include "access/param_desc.h"
#include "access/sql_info.h"
#include "base/rtl_classes.h"
#include "base/rtl_exception.h"
#include "base/string_builder.h"
#include "memdata/block_manager.h"

namespace tavrin {

enum _TStatementType : uint8_t {
  _stQuery = 0,
  _stInsert = 1,
  _stUpdate = 2,
  _stDelete = 3,
  _stLock = 4,
  _stRefresh = 5,
  _stCustom = 6,
  _stRefreshQuick = 7,
  _stRefreshCheckDeleted = 8,
  _stBatchUpdate = 9,
  _stRecCount = 10
};

inline constexpr const char* SBadTableInfoName = "TableInfo name must be provided";
inline constexpr const char* SBadStatementType = "Bad statement type";
inline constexpr const char* SNoKeyFields = "Key fields not found";
inline constexpr const char* SEmptySQLStatement = "No SQL statement provided";
inline constexpr const char* SOnlySelectAllowed = "Only SELECT statement is allowed";

// Failures of the smart-fetch statements.
TAVRIN_DECLARE_EXCEPTION(ESmartFetchError, Exception)

// One parameter marker a generated statement holds.
class TDASQLParamInfo : public TDAParamInfo {
 public:
  TAVRIN_CLASS(TDASQLParamInfo, TDAParamInfo)
  explicit TDASQLParamInfo(TCollection* Collection) : TDAParamInfo(Collection) {}

  void Assign(const TPersistent* Source) override;

  TCRFieldDesc* FieldDesc = nullptr;  // not owned
  bool Old = false;                   // the value comes from the old record buffer
  TParamDirection ParamType = pdInput;
  AnsiStringBuilder* SB = nullptr;    // the builder holding the marker; null: absolute position
};

class TDASQLParamsInfo : public TCollection {
 public:
  TAVRIN_CLASS(TDASQLParamsInfo, TCollection)
  TDASQLParamsInfo() : TCollection(TCollectionItemClass::Of<TDASQLParamInfo>()) {}

  TDASQLParamInfo* GetItem(int Index) const { return static_cast<TDASQLParamInfo*>(Items(Index)); }
  TDASQLParamInfo* AddItem() { return static_cast<TDASQLParamInfo*>(Add()); }
};

class TSQLGenerator;

// What smart fetch keeps for the by-key statement: the parameter markers of
// the saved query, its key fields, and the query split where the by-key
// condition goes.
class TSmartFetchInfo : public TObject {
 public:
  TAVRIN_CLASS(TSmartFetchInfo, TObject)
  TSmartFetchInfo();
  ~TSmartFetchInfo() override;

  std::unique_ptr<TSQLGenerator> Generator;
  bool KeyParamsAdded = false;
  TDASQLParamsInfo ParamsInfo;
  TCRRecordSet::TCRFieldDescList KeyFields;
  std::string Prefix;
  std::string Suffix;
};

// ---------------------------------------------------------------------------

class TSQLGeneratorService : public TObject {
 public:
  TAVRIN_CLASS(TSQLGeneratorService, TObject)

  TSQLGeneratorService() = default;

  // Every error of the generator: a general exception with Message.
  [[noreturn]] virtual void RaiseError(const std::string& Message);
  virtual void* GetOldRecBuf() = 0;
  virtual void* GetNewRecBuf() = 0;
  virtual bool BlobFieldModified(const TCRFieldDesc& /*Field*/) { return false; }
  virtual bool ParamNeedsNumber(const std::string& /*Name*/) { return false; }
  virtual void GetUserSQL(std::string& Text) = 0;
  virtual void GetFinalSQL(std::string& Text) = 0;
};

using TSQLGeneratorServiceClass = TClassRef<TSQLGeneratorService>;

class TSQLGenerator : public TObject {
 public:
  TAVRIN_CLASS(TSQLGenerator, TObject)

  using TFieldList = TCRRecordSet::TCRFieldDescList;

  virtual std::unique_ptr<TSQLGenerator> CloneGenerator() = 0;
  virtual void GenerateTableSQL(std::string& SQL, const std::string& TableName, const std::string& OrderFields) = 0;
  virtual void GenerateRecCountSQL(std::string& SQL, bool UseUserSQL) = 0;
  virtual void GenerateSelectValues(std::string& SQL, const std::string& ValuesText) = 0;
  virtual void GenerateEmptyTableSQL(std::string& SQL, const std::string& TableName) = 0;
  virtual void GenerateSmartFetchMetaInfoSQL(std::string& SQL) = 0;
  virtual void GenerateSmartFetchKeyOnlySQL(std::string& SQL, const TFieldList& PrefetchedFields) = 0;
  virtual void GenerateSmartFetchDataByKeySQL(std::string& SQL, TSmartFetchInfo& SmartFetchInfo,
                                              TDASQLParamsInfo& Params, PItemHeader FirstItem,
                                              int32_t ItemCount) = 0;
  virtual void PrepareSmartFetchDataByKeySQL(const std::string& SQL, TSmartFetchInfo& SmartFetchInfo) = 0;
};

class TDASQLGenerator;
using TDASQLGeneratorClass = TClassRef<TDASQLGenerator, const TSQLGeneratorServiceClass&>;

class TDASQLGenerator : public TSQLGenerator {
 public:
  TAVRIN_CLASS(TDASQLGenerator, TSQLGenerator)

  explicit TDASQLGenerator(const TSQLGeneratorServiceClass& ServiceClass);
  ~TDASQLGenerator() override;
  TDASQLGenerator(const TDASQLGenerator&) = delete;
  TDASQLGenerator& operator=(const TDASQLGenerator&) = delete;

  static const TDASQLGeneratorClass& Class();
  // The class of this object; a descendant answers its own.
  virtual const TDASQLGeneratorClass& GetClass() const { return Class(); }

  void SetRecordSet(TCRRecordSet* Value);
  TCRRecordSet* GetRecordSet() const noexcept { return RecordSet; }
  TCRCommand* GetCommand() const noexcept { return Command; }
  TSQLGeneratorService& GetService() const noexcept { return *Service; }

  // ---- TSQLGenerator ----
  std::unique_ptr<TSQLGenerator> CloneGenerator() override;
  void GenerateTableSQL(std::string& SQL, const std::string& TableName, const std::string& OrderFields) override;
  void GenerateRecCountSQL(std::string& SQL, bool UseUserSQL) override;
  void GenerateSelectValues(std::string& SQL, const std::string& ValuesText) override;
  void GenerateEmptyTableSQL(std::string& SQL, const std::string& TableName) override;
  void GenerateSmartFetchMetaInfoSQL(std::string& SQL) override;
  void GenerateSmartFetchKeyOnlySQL(std::string& SQL, const TFieldList& PrefetchedFields) override;
  void GenerateSmartFetchDataByKeySQL(std::string& SQL, TSmartFetchInfo& SmartFetchInfo, TDASQLParamsInfo& Params,
                                      PItemHeader FirstItem, int32_t ItemCount) override;
  void PrepareSmartFetchDataByKeySQL(const std::string& SQL, TSmartFetchInfo& SmartFetchInfo) override;

  // The row statements. Index -1: one row; 0 or more prefixes every
  // parameter name with "P_<Index>_".
  virtual void GenerateSQL(std::string& SQL, TDASQLParamsInfo& Params, _TStatementType StatementType,
                           bool ModifiedFieldsOnly, int32_t Index = -1);
  // Start of the registration's builder in the whole text (0-based).
  int32_t GetParamOffset(const TDASQLParamInfo& ParamInfo) const;
  // "_<n>" back to n; -1 for any other form.
  virtual int32_t DecodeFieldIndex(const std::string& Alias) const;
  void GenerateRefreshSQLForAllTables();

  TCRConnection* GetConnection() const;
  TSQLInfo& GetSQLInfo() const;
  const TParserClass& GetParserClass() const;
  bool QuoteNames() const;
  void GetFieldSQLName(std::string& Name, TCRFieldDesc& Field, bool Qualified) const;
  void QuoteIfNeeded(std::string& Result, const std::string& Name) const;
  // The updating table's name as it is written into SQL.
  std::string TableSQLName() const;

  bool SimpleSQL = false;
  bool RefreshAfterChange = false;
  bool PositionalMarkers = true;
  std::string EncryptedAliases;

 protected:
  virtual void Clear();
  virtual bool IsFieldNull(TCRFieldDesc& Field, bool UseOld, TCRRecordSet& RS, void* OldBuf, void* NewBuf);
  virtual bool IsFieldNull(TCRFieldDesc& Field, bool UseOld);
  virtual bool FieldModified(TCRFieldDesc& Field, TCRRecordSet& RS, void* OldBuf, void* NewBuf);
  virtual bool FieldModified(TCRFieldDesc& Field);
  virtual void GetFieldTableName(std::string& Name, TCRFieldDesc& Field);
  virtual void GenerateAlias(std::string& Alias, const std::string& IndexText);
  virtual int32_t MaxParamNameLength() const { return 2147483647; }
  virtual char ParamMarkerChar() const { return ':'; }
  virtual bool UsePositionalMarkers() const { return PositionalMarkers; }
  virtual std::string PositionalMarker() const { return "?"; }
  virtual TDASQLParamInfo* AddParam(TDASQLParamsInfo& Params, AnsiStringBuilder& Builder, TCRFieldDesc& Field,
                                    _TStatementType StatementType, TParamDirection Direction, int32_t Index,
                                    bool Old);
  virtual void AddFieldToInsertSQL(TDASQLParamsInfo& Params, TCRFieldDesc& Field, int32_t Index);
  virtual void AddFieldToUpdateSQL(TDASQLParamsInfo& Params, TCRFieldDesc& Field, int32_t Index);
  virtual void AddFieldToRefreshSQL(TCRFieldDesc& Field);
  virtual void AddFieldToCondition(TDASQLParamsInfo& Params, AnsiStringBuilder& Builder, TCRFieldDesc& Field,
                                   _TStatementType StatementType, int32_t Index);
  virtual void GenerateInsertSQL(TDASQLParamsInfo& Params, const TFieldList& KeyFields, const TFieldList& DataFields,
                                 bool ModifiedFieldsOnly, int32_t Index);
  virtual void GenerateUpdateSQL(TDASQLParamsInfo& Params, const TFieldList& KeyFields, const TFieldList& DataFields,
                                 bool ModifiedFieldsOnly, int32_t Index);
  virtual void GenerateDeleteSQL(TDASQLParamsInfo& Params, const TFieldList& KeyFields, const TFieldList& DataFields,
                                 int32_t Index);
  virtual void GenerateLockSQL(TDASQLParamsInfo& /*Params*/, const TFieldList& /*KeyFields*/,
                               const TFieldList& /*DataFields*/, int32_t /*Index*/) {}
  virtual void GenerateRefreshSQLSelectPart(const TFieldList& KeyFields, const TFieldList& DataFields);
  virtual void GenerateRefreshSQLFromPart();
  virtual void GenerateRefreshSQL(TDASQLParamsInfo& Params, const TFieldList& KeyFields, const TFieldList& DataFields);
  virtual void GenerateRefreshQuickSQL(TDASQLParamsInfo& Params, const TFieldList& KeyFields,
                                       const TFieldList& DataFields);
  virtual void GenerateRefreshCheckDeletedSQL(const TFieldList& KeyFields, const TFieldList& DataFields);
  virtual void GenerateConditions(TDASQLParamsInfo& Params, AnsiStringBuilder& Builder, _TStatementType StatementType,
                                  const TFieldList& KeyFields, const TFieldList& DataFields, int32_t Index);

  // The query the smart-fetch statements work on.
  virtual std::string SmartFetchSQL();
  // The refresh reads the record set's own query.
  bool RefreshUsesBaseSQL() const;
  void* OldRecBuf();
  void* NewRecBuf();
  std::string Concatenation() const;
  TCRRecordSet& RS() const;

  std::unique_ptr<TSQLGeneratorService> Service;
  const TSQLGeneratorServiceClass* ServiceClass;
  TCRRecordSet* RecordSet = nullptr;
  TCRCommand* Command = nullptr;
  TCRTableInfo* TableInfo = nullptr;
  AnsiStringBuilder HeaderSB{100};
  AnsiStringBuilder FieldsSB{100};
  AnsiStringBuilder MiddleSB{100};
  AnsiStringBuilder ValuesSB{100};
  AnsiStringBuilder ConditionSB{100};
  AnsiStringBuilder FooterSB{100};

 private:
  void* oldRecBuf_ = nullptr;
  void* newRecBuf_ = nullptr;
  bool oldRecBufAsked_ = false;
  bool newRecBufAsked_ = false;
};

}  // namespace tavrin
