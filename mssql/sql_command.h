// TSqlCommand, the provider-independent SQL Server layer of a command: its
// properties, the cursor state, the stop/break protocol, batch execution of
// parameter arrays in chunks, and the T-SQL reading of a statement text
// (every text gets a statement kind; MERGE is one; "out" after a marker makes
// the parameter input/output). The TDS layer above (tds_command.h) talks to
// the server.
//
// Invariants:
//  - A batch chunk never carries more than 2000 parameter values; the batch
//    command is re-prepared only when the chunk size changes.
//  - The affected-row count of a batch is the sum of the counts the server
//    reported for each request it ran (a request without a count adds 0).
//  - Executing and BreakRequested may be read from another thread (a stop
//    request), so both are atomic; BreakLock serialises stop requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "access/cr_command.h"
#include "access/sql_info.h"
#include "base/rtl_exception.h"
#include "mssql/ms_table_info.h"

namespace tavrin {

class TSqlThreadWrapper;

// Command properties of the SQL Server layer.
inline constexpr int32_t prRowsAffected = 9;
inline constexpr int32_t prCommandFinished = 29;
inline constexpr int32_t prDescribeParamsOnPrepare = 40;
inline constexpr int32_t prSmallDecimalsAsBCD = 44;
inline constexpr int32_t prCommandTimeout = 92;
inline constexpr int32_t prNonBlocking = 95;

// Most parameter values one batch request carries.
inline constexpr int32_t MaxBatchParamValues = 2000;

// Class functions shared by the SQL Server commands; a leaf class gives its
// own Class() an instance of a refinement of this.
class TSqlCommandClass : public TCRCommandClass {
 public:
  using TCRCommandClass::TCRCommandClass;
  const TCRTableInfoClass& GetTableInfoClass() const override;
};

class TSqlCommand : public TCRCommand {
 public:
  TAVRIN_CLASS(TSqlCommand, TCRCommand)

  TSqlCommand();
  ~TSqlCommand() override;

  // ---- overrides of the base
  // The base's per-marker hook; runs ParseParamSuffix.
  void AfterParamMarker(AnsiStringBuilder& Builder, TParser& Parser, TParamDesc* Param) override;
  int32_t GetBatchIters(int32_t Iters) override;
  using TCRCommand::GetBatchIters;  // the iteration count of the batch
  void InternalExecuteBatch(int32_t Iters, int32_t Offset) override;
  TCursorState GetCursorState() override { return CursorState.load(std::memory_order_acquire); }
  void SetCursorState(TCursorState Value) override { CursorState.store(Value, std::memory_order_release); }
  // The base scan, but every text gets its kind: SELECT 2, INSERT 4,
  // UPDATE 5, DELETE 6, MERGE 21, WITH ... AS 2, anything else 1.
  void ParseSQL(std::string& Result, const std::string& SQL, TParamDescs* Params,
                const std::string& RenamePrefix) override;
  bool IsDML() override;
  bool SetProp(int32_t Prop, const Variant& Value) override;
  bool GetProp(int32_t Prop, Variant& Value) override;

  // ---- new operations, in slot order
  // Called after each marker: blanks that follow are copied to Output; when
  // the first other lexeme is "out" (any case) Param becomes input/output.
  // The lexeme itself is left to the scan, so it stays in the text.
  virtual void ParseParamSuffix(AnsiStringBuilder& Output, TParser& Parser, TParamDesc* Param);
  // Ends a non-blocking worker, or asks a running request to stop.
  virtual void StopExecution();
  virtual void ProcessServerError(TObject* Sender, Exception* E, bool& Fail) = 0;
  virtual void WaitForResults() = 0;
  virtual void BreakExec() = 0;
  // E is the failure that ended the execution, or null.
  virtual void EndExecute(const Exception* E);
  virtual int64_t GetRowsAffected() = 0;
  virtual void SetRowsAffected(int64_t Value) = 0;
  // The text of one chunk of N rows; this layer has none (assertion).
  virtual std::string GetBatchSQL(const std::string& SQL, TParsedSQLType SQLType, const TDAParamsInfo& ParamsInfo,
                                  int32_t Iters);
  virtual bool UsePreparedBatch() { return true; }
  // Rows per batch chunk: 2000 div the number of markers (2000 without any).
  virtual int32_t GetMaxBatchRows();

  // ---- helpers
  // Decimal columns as BCD / as FMTBCD (command or connection options).
  bool UseBCD();
  bool UseFMTBCD();
  void LockFetch();
  void UnlockFetch();

  bool GetFinished() const noexcept { return Finished.load(std::memory_order_acquire); }
  bool GetDescribeParamsOnPrepare() const noexcept { return DescribeParamsOnPrepare; }
  bool GetSmallDecimalsAsBCD() const noexcept { return SmallDecimalsAsBCD; }
  int32_t GetCommandTimeout() const noexcept { return CommandTimeout; }
  bool GetNonBlocking() const noexcept { return NonBlocking; }
  bool GetExecuting() const noexcept { return Executing.load(std::memory_order_acquire); }
  bool GetBreakRequested() const noexcept { return BreakRequested.load(std::memory_order_acquire); }
  TSqlThreadWrapper* GetThreadWrapper() const noexcept { return ThreadWrapper.get(); }

  // Written by the record set (its describe-again property; not read here).
  bool DescribeAgain = false;
  // Set by the record set that created this command: a result set is left
  // for the record set to read.
  bool RecordSetCommand = false;

 protected:
  void SetFinished(bool Value) noexcept { Finished.store(Value, std::memory_order_release); }
  void SetExecuting(bool Value) noexcept { Executing.store(Value, std::memory_order_release); }
  void SetBreakRequested(bool Value) noexcept { BreakRequested.store(Value, std::memory_order_release); }

  bool DescribeParamsOnPrepare = false;
  bool SmallDecimalsAsBCD = false;
  int32_t CommandTimeout = 0;
  bool NonBlocking = false;
  std::unique_ptr<TSqlThreadWrapper> ThreadWrapper;
  std::mutex FetchLock;
  std::mutex BreakLock;

 private:
  std::atomic<bool> Finished{false};
  std::atomic<TCursorState> CursorState{csInactive};
  std::atomic<bool> Executing{false};
  std::atomic<bool> BreakRequested{false};
};

}  // namespace tavrin
