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

#include "access/mssql_cursor_type.h"
#include "mssql/tds_command.h"

namespace tavrin {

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

  // ---- server cursors (sp_cursor* RPCs)
  // The sp_cursoropen scroll and concurrency options of a cursor type.
  struct TCursorOptions {
    int32_t Scroll = 0;
    int32_t Concurrency = 0;
  };
  static TCursorOptions CursorOptionsOf(TMSCursorType Type) noexcept;
  // The cursor type of a scroll option the server answered; "Unknown
  // cursor type %.2X" when it names none.
  static TMSCursorType CursorTypeOfScroll(int32_t Scroll);
  void CursorOpen();
  void CursorOption(int32_t Code, int32_t Value);
  void CursorClose();
  // Returns the status; with fetch type bit 0x100 RowNum and NRows take the
  // server's position and row count.
  int32_t CursorFetch(int32_t FetchType, int32_t& RowNum, int32_t& NRows);
  // The column values are the first ValueCount parameters of the list,
  // named after their columns; they follow the cursor arguments by name.
  void CursorInsert(const std::string& TableName, int32_t ValueCount = 0);
  void CursorUpdate(const std::string& TableName, int32_t ValueCount = 0);
  void CursorDelete();
  void CursorRefresh();
  // The value of table-valued parameter Idx, after its type byte.
  void WriteTableParam(int32_t Idx, TTDSWriteMemoryStream& Ws);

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
  // Server (when asked for) gets the linked server's part of a four-part
  // name; the current database is then not assumed.
  void SplitProcName(bool System, std::string& Catalog, std::string& Database, std::string& Schema,
                     std::string& Name, int32_t& Group, std::string* Server = nullptr);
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
  // The row count sp_cursoropen answered (-1 when the server does not know).
  int32_t CursorRowCount = 0;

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

 private:
  struct TCursorArg {
    const char* Name;
    TParamDirection Direction;
    TDataType DataType;
    Variant Value;
  };
  // One sp_cursor* request: Args go in front of the parameter list for the
  // request and leave it again, also on failure; Outputs (when given) gets
  // their values after the reply. The whole reply is read unless KeepRows
  // and rows came.
  // ExtraParams: how many parameters after Args go with the request (the
  // column values of sp_cursor); -1: the statement's own, by position, with
  // their declaration list (sp_cursoropen).
  // sp_cursor with the column values (insert, update).
  void CursorChange(int32_t OpType, int32_t RowNum, const std::string& TableName, int32_t ValueCount);
  int32_t RunCursorRPC(int32_t ProcID, uint16_t OptionFlags, int32_t SplitIndex, const std::vector<TCursorArg>& Args,
                       std::vector<Variant>* Outputs, bool KeepRows, int32_t ExtraParams);
  // While a cursor request is built: the number of cursor parameters at the
  // front of the list (mapped one to one) and the number of references in
  // all (-1: every parameter, the statement's by position).
  int32_t CursorFrontParams = 0;
  int32_t CursorParamCount = -1;
};

}  // namespace tavrin
