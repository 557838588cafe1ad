// TSqlCommand: properties, the stop protocol, chunked batch execution and
// the T-SQL statement-kind reading.
// The batch count is the server's: each request's own count is added, so a
// statement that touches no row adds 0 whichever path ran it.
#include "mssql/sql_command.h"

#include "access/cr_connection.h"
#include "access/cr_props.h"
#include "access/sql_parser.h"
#include "base/cr_functions.h"
#include "base/cr_parser.h"
#include "mssql/sql_thread_wrapper.h"

namespace tavrin {

namespace {

constexpr int32_t lxMergeKeyword = 162;
constexpr int32_t scColon = 16;
constexpr int32_t scQuestion = 21;
constexpr int32_t scAt = 22;

// The affected-row count of one request as a summand: an unknown count
// (negative) adds nothing.
int64_t CountOf(int64_t Value) noexcept { return Value > 0 ? Value : 0; }

// Switches a flag off for a scope and restores it on every path.
class TFlagOff {
 public:
  explicit TFlagOff(bool& Flag) : flag_(Flag), saved_(Flag) { flag_ = false; }
  ~TFlagOff() { flag_ = saved_; }
  TFlagOff(const TFlagOff&) = delete;
  TFlagOff& operator=(const TFlagOff&) = delete;

 private:
  bool& flag_;
  bool saved_;
};

}  // namespace

const TCRTableInfoClass& TSqlCommandClass::GetTableInfoClass() const { return TSqlTableInfo::Class(); }

TSqlCommand::TSqlCommand() = default;

TSqlCommand::~TSqlCommand() { ThreadWrapper.reset(); }

// ---------------------------------------------------------------------------
// Statement text.

void TSqlCommand::AfterParamMarker(AnsiStringBuilder& Builder, TParser& Parser, TParamDesc* Param) {
  ParseParamSuffix(Builder, Parser, Param);
}

void TSqlCommand::ParseParamSuffix(AnsiStringBuilder& Output, TParser& Parser, TParamDesc* Param) {
  if (Param == nullptr) return;
  std::string lexem;
  int32_t code;
  for (;;) {
    code = Parser.GetNext(lexem);
    if (code != lcBlank) break;
    Output.Append(lexem);
  }
  if (code != lcEnd && SameTextAscii(lexem, "out")) Param->SetParamType(pdInputOutput);
  // The lexeme is handled by the scan as any other, so it stays in the text.
  if (code != lcEnd) Parser.Back();
}

void TSqlCommand::ParseSQL(std::string& Result, const std::string& Text, TParamDescs* AParams,
                           const std::string& RenamePrefix) {
  // The base replaces the markers and records their positions; the kind is
  // read here for every text, markers or not.
  TCRCommand::ParseSQL(Result, Text, AParams, RenamePrefix);

  SQLType = qtUnknown;
  std::unique_ptr<TParser> parser = GetParserClass().Create(Text);
  parser->OmitBlank = false;
  parser->OmitComment = true;
  parser->QuotedString = true;
  parser->DecimalSeparator = '.';
  bool withSeen = false;
  std::string lexem;
  for (;;) {
    const int32_t code = parser->GetNext(lexem);
    if (code == lcEnd) break;
    switch (code) {
      case scColon: {
        // The name of a ":name" marker is no keyword of the statement.
        int32_t next = parser->GetNextIdent(lexem);
        if (next == scAt) next = parser->GetNextIdent(lexem);
        if (next != lcIdent && next != lcNumber) parser->Back();
        continue;
      }
      case scQuestion:
      case lcBlank:
        continue;
      case lxMergeKeyword:
        SQLType = qtMerge;
        break;
      default:
        SQLType = KeywordStatementType(code, withSeen);
        break;
    }
    if (SQLType != qtUnknown) break;  // only the first kind keyword counts
  }
}

bool TSqlCommand::IsDML() { return TCRCommand::IsDML() || SQLType == qtMerge; }

// ---------------------------------------------------------------------------
// Execution end and stop.

void TSqlCommand::EndExecute(const Exception* E) {
  struct TResetFlags {
    TSqlCommand* self;
    ~TResetFlags() {
      self->SetExecuting(false);
      self->SetBreakRequested(false);
    }
  } reset{this};
  if (OnAfterExecute) OnAfterExecute(E == nullptr);
}

void TSqlCommand::StopExecution() {
  if (NonBlocking && ThreadWrapper) {
    ThreadWrapper.reset();  // stops and joins the worker
    return;
  }
  std::lock_guard<std::mutex> guard(BreakLock);
  SetBreakRequested(true);
  if (GetExecuting()) BreakExec();
}

std::string TSqlCommand::GetBatchSQL(const std::string& /*SQL*/, TParsedSQLType /*SQLType*/,
                                     const TDAParamsInfo& /*ParamsInfo*/, int32_t /*Iters*/) {
  throw EAssertionFailed("Assertion failure (SqlClasses): no batch text at this level");
}

// ---------------------------------------------------------------------------
// Batches.

int32_t TSqlCommand::GetMaxBatchRows() {
  const int32_t markers = ParamsInfo->Count();
  return markers > 0 ? MaxBatchParamValues / markers : MaxBatchParamValues;
}

int32_t TSqlCommand::GetBatchIters(int32_t Iters) {
  const int32_t max = GetMaxBatchRows();
  if (Iters < max) return Iters;
  if (max <= 1 || Iters == max) return max;
  const int32_t g = GreatestFactorNotAbove(Iters, max);
  if (g <= 1) return max;
  if (max / 5 <= g) return g;
  return max;
}

void TSqlCommand::InternalExecuteBatch(int32_t Iters, int32_t Offset) {
  TCRCommand* batch = GetBatchCommand();
  if (batch == nullptr) throw EAssertionFailed("Assertion failure (SqlClasses): the batch command is missing");
  auto* sqlBatch = dynamic_cast<TSqlCommand*>(batch);
  if (sqlBatch == nullptr)
    throw EAssertionFailed("Assertion failure (SqlClasses): the batch command is no SQL command");

  {
    // Refresh the marker positions of the text as set; the parameters and
    // their values stay (the flag is set directly: switching it back on
    // through SetProp would rescan and recreate them).
    TFlagOff off(CreateParams);
    std::string dropped;
    ParseSQL(dropped, SQL, Params.get(), std::string());
  }

  int32_t n = GetBatchIters(Iters);
  SetRowsAffected(0);

  if (n <= 1) {
    for (int32_t i = 0; i < Iters; ++i) {
      TCRCommand::InternalExecuteBatch(1, Offset + i);
      SetRowsAffected(GetRowsAffected() + CountOf(sqlBatch->GetRowsAffected()));
      sqlBatch->SetRowsAffected(0);
    }
    return;
  }

  int32_t done = 0;
  int32_t last = batch->GetPrepared() ? GetPreparedBatchIters() : 0;
  SetRowsProcessed(0);
  // The batch command is prepared for this call only, unless this command
  // itself is prepared; a failure's own error is the one reported.
  const auto unprepareBatch = [&]() {
    if (UsePreparedBatch() && !GetPrepared() && batch->GetPrepared()) batch->Unprepare();
  };
  try {
    while (done < Iters) {
      if (done + n > Iters) n = Iters - done;
      batch->SetProp(prBatchIters, Variant(n));
      batch->SetProp(prBatchOffset, Variant(Offset + done));
      if (n != last) {
        if (batch->GetPrepared()) batch->Unprepare();
        const std::string text = GetBatchSQL(FinalSQL, SQLType, *ParamsInfo, n);
        batch->SetSQL(text);
        batch->SetProp(prBatchIters, Variant(n));
        batch->SetProp(prBatchOffset, Variant(Offset + done));
        SetPreparedBatchIters(n);
      }
      if (UsePreparedBatch() && !batch->GetPrepared()) batch->Prepare();
      batch->Execute();
      SetRowsAffected(GetRowsAffected() + CountOf(sqlBatch->GetRowsAffected()));
      sqlBatch->SetRowsAffected(0);
      SetRowsProcessed(GetRowsProcessed() + n);
      done += n;
      last = n;
    }
  } catch (...) {
    try {
      unprepareBatch();
    } catch (...) {
    }
    throw;
  }
  unprepareBatch();
}

// ---------------------------------------------------------------------------
// Decimal mapping and the fetch lock.

bool TSqlCommand::UseBCD() { return NumericAsBCD || (Connection != nullptr && Connection->GetNumericAsBCD()); }

bool TSqlCommand::UseFMTBCD() {
  const bool f = NumericAsFMTBCD || (Connection != nullptr && Connection->GetNumericAsFMTBCD());
  if (SmallDecimalsAsBCD) return f;
  return f && !NumericAsBCD;
}

void TSqlCommand::LockFetch() {
  if (NonBlocking) FetchLock.lock();
}

void TSqlCommand::UnlockFetch() {
  if (NonBlocking) FetchLock.unlock();
}

// ---------------------------------------------------------------------------
// Properties.

bool TSqlCommand::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case prCommandFinished:
      SetFinished(PropToBool(Value));
      return true;
    case prDescribeParamsOnPrepare:
      DescribeParamsOnPrepare = PropToBool(Value);
      return true;
    case prSmallDecimalsAsBCD:
      SmallDecimalsAsBCD = PropToBool(Value);
      return true;
    case prCommandTimeout:
      CommandTimeout = PropToInt(Value);
      return true;
    case prNonBlocking:
      NonBlocking = PropToBool(Value);
      return true;
    default:
      return TCRCommand::SetProp(Prop, Value);
  }
}

bool TSqlCommand::GetProp(int32_t Prop, Variant& Value) {
  switch (Prop) {
    case prRowsAffected: {
      const int64_t rows = GetRowsAffected();
      if (rows == -1)
        Value = Variant(static_cast<uint8_t>(0));
      else
        Value = Variant(static_cast<int64_t>(rows));
      return true;
    }
    case prCommandFinished:
      Value = Variant(GetFinished());
      return true;
    case prDescribeParamsOnPrepare:
      Value = Variant(DescribeParamsOnPrepare);
      return true;
    case prCommandTimeout:
      Value = Variant(CommandTimeout);
      return true;
    case prNonBlocking:
      Value = Variant(NonBlocking);
      return true;
    default:
      return TCRCommand::GetProp(Prop, Value);
  }
}

}  // namespace tavrin
