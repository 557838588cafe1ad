// TTDSCommand, the TDS layer of an SQL Server command: the execute cycle on
// a TDS connection under its connection lock with the busy check, execution
// on the connector's spare connection while the main one is busy, preparing
// and unpreparing statements on the server, the end of an execution,
// attention, and the parameter callbacks the command context reads and
// writes values through. The leaf command (the TDS 7 command) decides which
// request is sent (SendRequest) and fills the context (PrepareContext).
//
// Invariants:
//  - Lock order: the current connection's lock, then SwitchLock (inside
//    AcquireConnection), then the lock of the connection that carries the
//    request; only then is the first released. The connection lock is
//    re-entrant for its holder.
//  - MainConnection is set exactly while the command runs on a spare
//    connection; the command owns that spare (SpareConnection) until it goes
//    back to the main connection's connector.
//  - PreparedHandle is -1 until the server answers a prepare request; a
//    handle that cannot be released at once (the connection is busy with
//    another reply) is queued on the protocol and released before its next
//    request, never dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "mssql/sql_command.h"
#include "tds/tds_command_context.h"

namespace tavrin {

class TTDSProtocol;
class TTDSConnector;

// Texts of the command.
inline constexpr const char* SConnectionIsBusy = "Connection is busy with results for another command";
inline constexpr const char* SObjectWasOpen =
    "Object was open.\r\nCannot execute command in current transaction context "
    "until previous opened DataSet is "
    "fetched to end";
inline constexpr const char* SCannotCreateNewConnection =
    "Cannot create new connection because in manual or distributed transaction "
    "mode";

class TTDSCommand : public TSqlCommand {
 public:
  TAVRIN_CLASS(TTDSCommand, TSqlCommand)

  TTDSCommand();
  // Stops a worker, unprepares (failures are dropped: a destructor cannot
  // report them) and gives a spare connection back.
  ~TTDSCommand() override;

  // ---- overrides
  void Prepare() override;
  void Unprepare() override;
  bool GetPrepared() override { return Prepared; }
  void Execute() override;
  void ResetReadState() override;
  void SetConnection(TCRConnection* Value) override;
  void ProcessServerError(TObject* Sender, Exception* E, bool& Fail) override;
  void WaitForResults() override;
  void BreakExec() override;
  void EndExecute(const Exception* E) override;
  int64_t GetRowsAffected() override;
  void SetRowsAffected(int64_t Value) override;

  // ---- new operations, in slot order
  // Stores a returned value into item ItemIdx of parameter Idx (ignored
  // outside the parameter list).
  virtual void SetParamValueByIndex(int32_t Idx, int32_t ItemIdx, const Variant& Value);
  virtual void SendRequest() = 0;
  virtual void DescribeByFmtOnly() = 0;
  virtual void DescribeFirstResultSet() = 0;
  virtual int32_t GetUnpreparedHandle() { return -1; }
  virtual void DescribeParams(bool /*Recreate*/) {}
  virtual int32_t GetPrepareProcID() = 0;
  virtual int32_t GetUnprepareProcID() = 0;
  // The part of filling the context that belongs to this layer; the leaf
  // extends it (text, time-out, parameter references).
  virtual void PrepareContext();
  // Whether Text is a stored-procedure call; the procedure-call layer
  // answers it, this one has none.
  virtual bool IsProcCallText(const std::string& Text);
  // IsProcCallText of the final text, asked again only when the text changed.
  bool FinalTextIsProcCall();

  // ---- operations of this layer
  // The context announced a result set or read a row in this read step, and
  // holds its column list.
  bool HasResultSet();
  // The protocol of the connection's connector; null without either.
  TTDSProtocol* GetProtocol();
  // The connector of the command's connection, or null.
  TTDSConnector* GetConnector();
  // Frees the connector's idle spare connection.
  void DropSpareConnection();
  // Back from a spare connection to the main one (nothing when not on a
  // spare); an attention sent on the spare makes it invalid, so it is freed.
  void ReleaseConnection(bool AttentionSent);

  // Parameter callbacks handed to the context.
  void DoParamSetNull(int32_t Idx, int32_t ItemIdx, bool IsNull);
  Variant* DoParamGetValue(int32_t Idx, int32_t ItemIdx);
  TSharedObject* DoParamGetObject(int32_t Idx, int32_t ItemIdx);
  bool DoParamIsObject(int32_t Idx, int32_t ItemIdx);
  // Binds the five callbacks of Context to this command.
  void BindParamCallbacks(TTDSCommandContext& AContext);

  // Temporary parameters of the cursor and describe requests.
  TParamDesc* InsertCursorParam(int32_t Index, const std::string& Name, TParamDirection Direction, TDataType DataType,
                                const Variant& Value);
  void RemoveCursorParams(int32_t Index, int32_t Count);

  TTDS7CommandContext& GetContext() noexcept { return *Context; }
  int32_t GetPreparedHandle() const noexcept { return PreparedHandle; }
  TCRConnection* GetMainConnection() const noexcept { return MainConnection; }
  bool GetIsProcCall() const noexcept { return IsProcCall; }

  bool DescribeOnly = false;       // set by the record set while it only describes
  std::string StoredProcName;      // procedure called by name
  bool ProcParamsRequest = false;  // the next SendRequest asks for procedure parameters

 protected:
  // For a leaf whose context is of another class.
  explicit TTDSCommand(std::unique_ptr<TTDS7CommandContext> AContext);

  // May move the command to a spare connection; fails when the connection is
  // busy and no spare may be used.
  void AcquireConnection();
  // Execute and Prepare, steps 2 to 5: takes the lock of the connection that
  // will carry the request (returned locked) and binds the context to it.
  TTDSProtocol* LockRequestProtocol();
  // The no-connection / busy failures of LockRequestProtocol.
  [[noreturn]] void RaiseConnectionBusy();
  // Unprepare with the release procedure given (the destructor cannot ask
  // the leaf for it).
  void UnprepareWith(int32_t UnprepareProcID);
  // The worker's termination hook: ends the execution with what it kept.
  void WorkerEnded(TObject* Sender);

  TCRConnection* MainConnection = nullptr;         // not owned
  std::unique_ptr<TCRConnection> SpareConnection;  // the connection while on a spare
  std::mutex SwitchLock;
  int32_t PreparedHandle = -1;
  std::unique_ptr<TTDS7CommandContext> Context;
  bool Prepared = false;
  bool IsProcCall = false;

 private:
  std::string procCallCheckedText_;
  bool procCallChecked_ = false;
  bool procCallAnswer_ = false;
};

}  // namespace tavrin
