// TTDS7Command, the command class SQL Server connections instantiate: it
// picks the TDS request a command sends (procedure-parameter RPC, RPC by
// name, a plain procedure-call text as an RPC by name, prepared execution,
// SQL batch or sp_executesql), builds procedure-call texts from a
// described parameter list (ms_proc_call.cpp), fills the command
// context before every request, maps data types to TDS types by protocol
// version, and asks the server to describe result columns and parameter
// types before execution.
//
// Invariants:
//  - PrepareContext runs before every request, so the context always carries
//    this command's text, time-out, notification header and parameter
//    references; nothing of another command's request survives in it.
//  - A describe request only helps: when it fails (or cannot be built) the
//    statement still runs with the types its values give.
//  - Every handle a describe prepares on the server is released again.
//  - A call text CreateProcCall built keeps the parameter list it described
//    (SetSQL with that text binds its markers to the list; a describe on
//    prepare leaves it alone).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "mssql/tds_command.h"

namespace tavrin {

// Kind of server cursor a command runs under.
enum TMSCursorType : uint8_t {
  ctDefaultResultSet = 0,
  ctStatic = 1,
  ctKeyset = 2,
  ctDynamic = 3,
  ctBaseTable = 4,
};

// Command properties of the TDS 7 command.
inline constexpr int32_t prNotification = 1034;
inline constexpr int32_t prNotificationMessage = 1035;
inline constexpr int32_t prNotificationService = 1036;
inline constexpr int32_t prNotificationTimeout = 1037;
inline constexpr int32_t prNotServerCursor = 1038;
inline constexpr int32_t prOutputStream = 1043;

// Data types of the SQL Server provider beyond the common ones.
inline constexpr TDataType dtMSUnknown37 = 37;
inline constexpr TDataType dtMSTable = 38;
inline constexpr TDataType dtMSXML = 41;

// The TDS type byte and user type a parameter of a data type goes out as.
// TdsType 0: the data type has no mapping at that version.
struct TTDS7TypeMapping {
  uint8_t TdsType = 0;
  uint32_t UserType = 0;
};
// Version thresholds: at least 0x730A0003 the TDS 7.3 column, at least
// 0x72090002 the TDS 7.2 column, the TDS 7.0/7.1 column below.
TTDS7TypeMapping TDS7TypeForDataType(TDataType DataType, uint32_t TDSVersion) noexcept;

// The data type a value of a variant gives (dtUnknown for null, empty or
// kinds with no natural SQL type).
TDataType DataTypeOfValue(const Variant& Value) noexcept;

// The literal the FMTONLY describe puts in place of a parameter.
std::string GetDummyParamValue(TDataType DataType);

// The table named after FROM or UPDATE, or INTO after INSERT (the first
// identifier there); empty when another lexeme comes first or none is there.
std::string FindDMLTableName(const std::string& Text);

class TTDS7CommandClass : public TSqlCommandClass {
 public:
  using TSqlCommandClass::TSqlCommandClass;
  const TSQLInfoClass& GetSQLInfoClass() const override;
  const TParserClass& GetParserClass() const override;
  const TParamDescClass& GetParamDescClass() const override;
  const TCRMapRulesClass& GetMapRulesClass() const override;
};

class TTDS7Command : public TTDSCommand {
 public:
  TAVRIN_CLASS(TTDS7Command, TTDSCommand)

  TTDS7Command();
  ~TTDS7Command() override;

  static const TCRCommandClass& Class();
  const TCRCommandClass& GetClass() const override { return Class(); }

  // ---- overrides
  void ResetReadState() override;
  bool SetProp(int32_t Prop, const Variant& Value) override;
  bool GetProp(int32_t Prop, Variant& Value) override;
  std::string GetBatchSQL(const std::string& SQL, TParsedSQLType SQLType, const TDAParamsInfo& ParamsInfo,
                          int32_t Iters) override;
  void SendRequest() override;
  void DescribeByFmtOnly() override;
  void DescribeFirstResultSet() override;
  void DescribeParams(bool Recreate) override;
  int32_t GetPrepareProcID() override { return 11; }
  int32_t GetUnprepareProcID() override { return 15; }
  void PrepareContext() override;

  // The TDS version of the command's connection (0 without one).
  uint32_t GetTDSVersion();

  // ---- stored-procedure calls
  bool IsProcCallText(const std::string& Text) override;
  // Reads the procedure name of a call text; a result marker marks the
  // first parameter reference of the context as the result.
  void ParseProcCall(const std::string& Text, std::string& ProcName, bool& IsPlainCall);
  // Describes Name's parameters (NeedDescribe), rebuilds the parameter list
  // and sets the "@" call text; returns the ":" form for SetSQL.
  std::string CreateProcCall(const std::string& Name, bool NeedDescribe, bool IsQuery) override;
  // The call text CreateProcCall returned keeps the list it described: its
  // markers bind to those parameters instead of creating new ones.
  void SetSQL(const std::string& Value) override;
  void DescribeProcParams(bool System, std::string& Catalog);
  using TProcParamRow = std::vector<std::pair<std::string, Variant>>;
  // The parameter list from the rows of the procedure-parameter rowset.
  void FillProcParams(const std::vector<TProcParamRow>& Rows);
  void SplitProcName(bool System, std::string& Catalog, std::string& Database, std::string& Schema,
                     std::string& Name, int32_t& Group);
  static void SplitOverloadNumber(std::string& Name, std::string& Number);
  // The ":" text of the last CreateProcCall (empty once another text is set).
  const std::string& GetProcCallText() const noexcept { return ProcCallText; }

  std::string ProcParamsSchema;
  std::string ProcParamsName;
  int32_t ProcParamsGroup = 0;
  bool NotServerCursor = false;
  bool Notification = false;
  std::string NotificationMessage;
  std::string NotificationService;
  int32_t NotificationTimeout = 0;
  TMSCursorType CursorType = ctDefaultResultSet;
  int32_t CursorHandle = 0;
  bool CursorIsOpen = false;

 protected:
  // sp_describe_undeclared_parameters (TDS 7.4, SQL Azure) or the FMTONLY
  // SELECT; failures pass on.
  void DescribeParamsAtServer(bool Recreate);
  // Rows of a describe procedure: RPC by name with the given wide-string
  // and integer arguments; every row's named values.
  struct TDescribeArg {
    std::string Name;
    TDataType DataType;
    Variant Value;
  };
  using TDescribeRow = std::vector<std::pair<std::string, Variant>>;
  std::vector<TDescribeRow> RunDescribeProc(const std::string& ProcName, const std::vector<TDescribeArg>& Args);
  // Executes Cmd (a describe command of this connection) and reads every
  // row of its first result; the command ends inactive, also on failure.
  static std::vector<TDescribeRow> ReadDescribeRows(TTDS7Command& Cmd);
  // Whether a parameter still needs its type from the server before the
  // request is sent.
  bool NeedsDescribe();
  // Parameters still without a TDS type go as NULL NVARCHAR in requests
  // that declare their parameters.
  void DeclareUntypedAsText();

  std::string ProcCallText;
};

}  // namespace tavrin
