// TCRCommand, the database-neutral base of an executable SQL statement: the
// text as set and as sent (markers replaced by "?"), the parameter
// descriptions and where each marker stands, a light keyword reading of the
// statement kind, the execution of parameter arrays as a protected batch and
// the command's numeric properties. A provider derives from it and supplies
// preparation, execution, the cursor state and procedure calls.
//
// Invariants:
//  - FinalSQL is what the provider sends; SQL is the text as given. Without
//    DisableParamScan FinalSQL is the marker-scanned SQL.
//  - ParamsInfo holds one item per marker of the last scan, in text order;
//    an item's ParamRef is a description of Params or null.
//  - A batch never runs unless every parameter holds Offset + Iters values;
//    what a failing batch started (own transaction, savepoint) is undone
//    before the error passes on.
//  - The class functions live on the class reference (TCRCommandClass) so a
//    connection can ask a command class without an instance; an instance
//    reaches its own through GetClass, which every descendant overrides.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "access/param_desc.h"
#include "access/sql_info.h"
#include "base/cr_parser.h"
#include "base/rtl_classes.h"
#include "base/rtl_variant.h"
#include "base/string_builder.h"
#include "typemap/map_rules.h"

namespace tavrin {

class TCRConnection;
class TCRCommand;

// Texts of the command.
inline constexpr const char* SInvalidBatchOperation = "The SQL statement is not allowable for a bulk operation";
inline constexpr const char* SInvalidBatchParameters = "Invalid batch parameters count";
inline constexpr const char* SFunctionMustBeOverriden = "The %s function must be overriden";
inline constexpr const char* SProcedureMustBeOverriden = "The %s procedure must be overriden";

enum TParsedSQLType : uint8_t {
  qtUnparsed = 0,
  qtUnknown = 1,
  qtSelect = 2,
  qtCursor = 3,
  qtInsert = 4,
  qtUpdate = 5,
  qtDelete = 6,
  qtInsertReturning = 7,
  qtUpdateReturning = 8,
  qtExecuteBlock = 9,
  qtCreate = 10,
  qtDrop = 11,
  qtCallProc = 12,
  qtSelectProc = 13,
  qtSelectInto = 14,
  qtDeleteReturning = 15,
  qtInsertOnConflict = 16,
  qtUpdateOrInsert = 17,
  qtInsertOnConflictReturning = 18,
  qtCopyIn = 19,
  qtCopyOut = 20,
  qtMerge = 21
};

// The statement type a leading keyword names: SELECT, INSERT, UPDATE and
// DELETE their own; WITH is remembered in WithSeen, and an AS after it makes
// the statement a SELECT (a common table expression). qtUnknown for any
// other lexeme, which the caller may classify further.
TParsedSQLType KeywordStatementType(int32_t Code, bool& WithSeen) noexcept;

enum TCursorState : uint8_t {
  csInactive = 0,
  csOpen = 1,
  csParsed = 2,
  csPrepared = 3,
  csBound = 4,
  csExecuteFetchAll = 5,
  csExecuting = 6,
  csExecuted = 7,
  csFetching = 8,
  csFetchingAll = 9,
  csFetched = 10
};

enum TCommandType : uint8_t { ctUnknown = 0, ctStatement = 1, ctCursor = 2 };

// Called after a batch execution with its outcome.
using TBoolProc = TMethod<void(bool Value)>;

using TParamDescClass = TClassRef<TParamDesc>;
using TCRMapRulesClass = TClassRef<TCRMapRules>;

// Class reference of commands with the class functions of a command class.
class TCRCommandClass : public TClassRef<TCRCommand> {
 public:
  using TClassRef::TClassRef;

  virtual const TCRTableInfoClass& GetTableInfoClass() const;
  virtual const TSQLInfoClass& GetSQLInfoClass() const;
  // The base has no lexer: Exception "The TCRCommand.GetParserClass function
  // must be overriden".
  virtual const TParserClass& GetParserClass() const;
  virtual const TParamDescClass& GetParamDescClass() const;
  virtual const TCRMapRulesClass& GetMapRulesClass() const;
};

class TCRCommand : public TObject {
 public:
  TAVRIN_CLASS(TCRCommand, TObject)

  TCRCommand();
  ~TCRCommand() override;
  TCRCommand(const TCRCommand&) = delete;
  TCRCommand& operator=(const TCRCommand&) = delete;

  static const TCRCommandClass& Class();
  // The class of this object; a descendant returns its own Class().
  virtual const TCRCommandClass& GetClass() const { return Class(); }

  // 1. GetSQLInfoClass created with GetParserClass.
  virtual std::unique_ptr<TSQLInfo> CreateSQLInfo();
  // 2. After a marker was replaced; Param may be null.
  virtual void AfterParamMarker(AnsiStringBuilder& Builder, TParser& Parser, TParamDesc* Param);
  // 3. True vetoes the marker.
  virtual bool IsNotParamMarker(int32_t NextCode, int32_t PreviousCode);
  // 4. A command of the connection's command class serving this one.
  virtual void CreateBatchCommand();
  // 5. .. 8.
  virtual std::string GetFinalSQL(int32_t Iters, int32_t Offset);
  virtual int32_t GetBatchIters(int32_t Iters);
  virtual bool BatchNeedsTransaction();
  virtual bool BatchNeedsSavepoint();
  // 9. Runs the batch command over the rows.
  virtual void InternalExecuteBatch(int32_t Iters, int32_t Offset);

  // 11. .. 15. The class functions of GetClass().
  const TCRTableInfoClass& GetTableInfoClass() const { return GetClass().GetTableInfoClass(); }
  const TSQLInfoClass& GetSQLInfoClass() const { return GetClass().GetSQLInfoClass(); }
  const TParserClass& GetParserClass() const { return GetClass().GetParserClass(); }
  const TParamDescClass& GetParamDescClass() const { return GetClass().GetParamDescClass(); }
  const TCRMapRulesClass& GetMapRulesClass() const { return GetClass().GetMapRulesClass(); }

  // 16. .. 20.
  virtual void Prepare();
  virtual void Unprepare();
  virtual bool GetPrepared();  // must be overridden
  virtual void Execute();      // must be overridden
  // Runs Iters parameter rows from row Offset (see the source for the
  // transaction and savepoint rules).
  virtual void ExecuteBatch(int32_t Iters = 1, int32_t Offset = 0);
  // 21., 22.
  virtual void ResetReadState() {}
  virtual void SetConnection(TCRConnection* Value);
  // 23., 24. Must be overridden.
  virtual TCursorState GetCursorState();
  virtual void SetCursorState(TCursorState Value);
  // 25. .. 29.
  virtual void SetSQL(const std::string& Value);
  // Replaces markers by "?" (or RenamePrefix + name without a list) into
  // Result and records them in ParamsInfo; Params may be null.
  virtual void ParseSQL(std::string& Result, const std::string& SQL, TParamDescs* Params,
                        const std::string& RenamePrefix);
  virtual void ParseSQLType();
  virtual void ParseSQLTypeOfText(const std::string& Text);
  virtual bool IsDML();
  // 30. The call text of a stored procedure; must be overridden.
  virtual std::string CreateProcCall(const std::string& Name, bool NeedDescribe, bool IsQuery);
  // 31. A new description of GetParamDescClass in List (Params when null).
  virtual TParamDesc* AddParam(TParamDescs* List = nullptr);
  // 32., 33.
  virtual bool SetProp(int32_t Prop, const Variant& Value);
  virtual bool GetProp(int32_t Prop, Variant& Value);
  // 34.
  virtual void FreeCommandObjects() {}

  TCRConnection* GetConnection() const noexcept { return Connection; }
  // The connection's when there is one, else this command's own.
  TSQLInfo& GetSQLInfo();
  TCRCommand* GetBatchCommand() const noexcept { return BatchCommand.get(); }
  TCRCommand* GetParentCommand() const noexcept { return ParentCommand; }
  void AddParamPosition(const std::string& Name, int32_t StartPos, int32_t EndPos, TParamDesc* Param);
  // "SAVEPOINT_BU_" + 16 upper-case hex digits naming this object.
  std::string GetBatchSavepointName() const;
  void ClearParams() { Params->Clear(); }

  const std::string& GetSQL() const noexcept { return SQL; }
  const std::string& GetFinalSQLText() const noexcept { return FinalSQL; }
  void SetFinalSQL(const std::string& Value) { FinalSQL = Value; }
  TParsedSQLType GetSQLType() const noexcept { return SQLType; }
  void SetSQLType(TParsedSQLType Value) noexcept { SQLType = Value; }
  TParamDescs& GetParams() const noexcept { return *Params; }
  TDAParamsInfo& GetParamsInfo() const noexcept { return *ParamsInfo; }
  bool GetCreateParams() const noexcept { return CreateParams; }
  // The flag alone, without the rescan that switching prCreateParams on
  // runs: for an owner that sets texts of its own around the user's.
  void SetCreateParamsFlag(bool Value) noexcept { CreateParams = Value; }
  bool GetDisableParamScan() const noexcept { return DisableParamScan; }
  bool GetQuoteNames() const noexcept { return QuoteNames; }
  bool GetNumericAsBCD() const noexcept { return NumericAsBCD; }
  bool GetNumericAsFMTBCD() const noexcept { return NumericAsFMTBCD; }
  bool GetCommandFlag5() const noexcept { return CommandFlag5; }
  bool GetCommandFlag31() const noexcept { return CommandFlag31; }
  int32_t GetBatchIters() const noexcept { return BatchIters; }
  int32_t GetBatchOffset() const noexcept { return BatchOffset; }
  int32_t GetPreparedBatchIters() const noexcept { return PreparedBatchIters; }
  void SetPreparedBatchIters(int32_t Value) noexcept { PreparedBatchIters = Value; }
  // The kind of cursor the provider runs the statement with.
  TCommandType GetCommandType() const noexcept { return CommandType; }
  void SetCommandType(TCommandType Value) noexcept { CommandType = Value; }
  int32_t GetRowsProcessed() const noexcept { return RowsProcessed; }
  void SetRowsProcessed(int32_t Value) noexcept { RowsProcessed = Value; }

  TObject* Component = nullptr;  // owner object reference (not owned)
  TBoolProc OnAfterExecute;
  bool RecordSetOption = false;  // forwarded by the owning record set

 protected:
  std::unique_ptr<TSQLInfo> SQLInfo;  // only without a connection
  TCRCommand* ParentCommand = nullptr;
  std::unique_ptr<TCRCommand> BatchCommand;
  TCRConnection* Connection = nullptr;
  std::string FinalSQL;
  std::string SQL;
  TParsedSQLType SQLType = qtUnparsed;
  std::unique_ptr<TParamDescs> Params;
  std::unique_ptr<TDAParamsInfo> ParamsInfo;
  bool CommandFlag5 = false;
  bool CreateParams = true;
  bool DisableParamScan = false;
  bool QuoteNames = false;
  bool NumericAsBCD = false;
  bool NumericAsFMTBCD = false;
  int32_t BatchIters = 1;
  int32_t BatchOffset = 0;
  int32_t PreparedBatchIters = 0;
  int32_t RowsProcessed = 0;
  bool CommandFlag31 = false;
  TCommandType CommandType = ctUnknown;

 private:
  void ProcessParamMarker(TParser& Parser, AnsiStringBuilder& Builder, int64_t MarkerPos, int32_t PreviousCode,
                          int32_t Index, TParamDescs* AParams, const std::string& RenamePrefix, char LQ, char RQ,
                          const std::string& Text);
  std::unique_ptr<TParser> CreateKindParser(const std::string& Text);
};

}  // namespace tavrin
