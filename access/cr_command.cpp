// TCRCommand: SQL text and its marker scan, the statement-kind reading, the
// protected batch execution and the command's numeric properties.
// The marker scan copies the text between markers verbatim (comments and
// strings included), so only markers outside strings and comments change;
// a marker that is no parameter is reproduced exactly as written.
#include "access/cr_command.h"

#include <cinttypes>
#include <string_view>

#include "access/cr_connection.h"
#include "access/cr_props.h"
#include "access/sql_parser.h"
#include "base/rtl_exception.h"
#include "memdata/data.h"

namespace tavrin {

namespace {

// Symbol codes of the lexers.
constexpr int32_t scColon = 16;
constexpr int32_t scQuestion = 21;
constexpr int32_t scAt = 22;
constexpr int32_t scRightBracket = 9;
constexpr int32_t scComma = 12;
constexpr int32_t scSemicolon = 17;

// Marked noreturn so that the value-returning stubs below can consist of this call alone, with no
// return statement.
[[noreturn]] void Abstract() { throw EAbstractError("Abstract Error"); }

// The transaction lock a batch holds while it runs inside an active
// transaction; released on every path.
class TTransactionLockGuard {
 public:
  // A null transaction turns the guard into a no-op; ExecuteBatch passes null when no transaction
  // was active on entry.
  explicit TTransactionLockGuard(TCRTransaction* Transaction) : transaction_(Transaction) {
    if (transaction_) transaction_->Lock();
  }
  ~TTransactionLockGuard() {
    if (transaction_) transaction_->Unlock();
  }
  TTransactionLockGuard(const TTransactionLockGuard&) = delete;
  TTransactionLockGuard& operator=(const TTransactionLockGuard&) = delete;

 private:
  TCRTransaction* transaction_;
};

}  // namespace

// The caller feeds lexemes one at a time and stops at the first answer other than qtUnknown. For
// "WITH t AS (...)", WITH sets WithSeen and yields qtUnknown, then AS yields qtSelect; an AS with
// no WITH before it stays qtUnknown.
TParsedSQLType KeywordStatementType(int32_t Code, bool& WithSeen) noexcept {
  switch (Code) {
    case lxSELECT: return qtSelect;
    case lxINSERT: return qtInsert;
    case lxUPDATE: return qtUpdate;
    case lxDELETE: return qtDelete;
    case lxWITH: WithSeen = true; return qtUnknown;
    case lxAS: return WithSeen ? qtSelect : qtUnknown;
    default: return qtUnknown;
  }
}

// ---------------------------------------------------------------------------
// Class functions.

const TCRTableInfoClass& TCRCommandClass::GetTableInfoClass() const { return TCRTableInfoClass::Of<TCRTableInfo>(); }

const TSQLInfoClass& TCRCommandClass::GetSQLInfoClass() const { return TSQLInfo::Class(); }

// CreateSQLInfo, CreateKindParser and the marker scan all come through here, so a provider's
// command class has to override it before any of them can work.
const TParserClass& TCRCommandClass::GetParserClass() const {
  throw Exception(Format(SFunctionMustBeOverriden, "TCRCommand.GetParserClass"));
}

const TParamDescClass& TCRCommandClass::GetParamDescClass() const { return TParamDescClass::Of<TParamDesc>(); }

const TCRMapRulesClass& TCRCommandClass::GetMapRulesClass() const { return TCRMapRulesClass::Of<TCRMapRules>(); }

// One shared reference object, built on the first call and valid until the program ends, so
// callers may keep its address.
const TCRCommandClass& TCRCommand::Class() {
  static const TCRCommandClass c{StaticClassInfo(), &TCRCommandClass::Construct<TCRCommand>};
  return c;
}

// ---------------------------------------------------------------------------
// Life.

TCRCommand::TCRCommand()
    : Params(std::make_unique<TParamDescs>()), ParamsInfo(std::make_unique<TDAParamsInfo>()) {}

TCRCommand::~TCRCommand() {
  // The marker records refer to the descriptions: drop them first.
  ParamsInfo.reset();
  // The batch command holds a raw ParentCommand pointer to this object, so it goes while the
  // parent's other members still exist.
  BatchCommand.reset();
  Params.reset();
  SQLInfo.reset();
}

std::unique_ptr<TSQLInfo> TCRCommand::CreateSQLInfo() { return GetSQLInfoClass().Create(&GetParserClass()); }

// A connection's info always wins. The command's own is built on first use and kept, so later
// calls without a connection return the same object.
TSQLInfo& TCRCommand::GetSQLInfo() {
  if (Connection != nullptr) return Connection->GetSQLInfo();
  if (!SQLInfo) SQLInfo = CreateSQLInfo();
  return *SQLInfo;
}

void TCRCommand::AfterParamMarker(AnsiStringBuilder& /*Builder*/, TParser& /*Parser*/, TParamDesc* /*Param*/) {}

bool TCRCommand::IsNotParamMarker(int32_t /*NextCode*/, int32_t /*PreviousCode*/) { return false; }

void TCRCommand::SetConnection(TCRConnection* Value) { Connection = Value; }

// Relies on an overridden SetCursorState; the base version raises the abstract error.
void TCRCommand::Prepare() { SetCursorState(csPrepared); }

void TCRCommand::Unprepare() {
  SetCursorState(csInactive);
  if (BatchCommand && BatchCommand->GetPrepared()) BatchCommand->Unprepare();
}

bool TCRCommand::GetPrepared() { Abstract(); }
void TCRCommand::Execute() { Abstract(); }
TCursorState TCRCommand::GetCursorState() { Abstract(); }
void TCRCommand::SetCursorState(TCursorState /*Value*/) { Abstract(); }
std::string TCRCommand::CreateProcCall(const std::string& /*Name*/, bool /*NeedDescribe*/, bool /*IsQuery*/) {
  Abstract();
}

// The description is released only after Add has returned, so an Add that throws still frees it.
// From then on the list is responsible for it and the returned pointer is a mere reference.
TParamDesc* TCRCommand::AddParam(TParamDescs* List) {
  std::unique_ptr<TParamDesc> param = GetParamDescClass().Create();
  param->Command = this;
  TParamDescs& target = List != nullptr ? *List : *Params;
  target.Add(param.get());
  return param.release();
}

void TCRCommand::AddParamPosition(const std::string& Name, int32_t StartPos, int32_t EndPos, TParamDesc* Param) {
  auto* info = static_cast<TDAParamInfo*>(ParamsInfo->Add());
  info->ParamName = Name;
  info->StartPosition = StartPos;
  info->EndPosition = EndPos;
  info->ParamRef = Param;
}

// The name comes from the object's address, so two live commands never share one, while one
// command reuses its name for every batch. Address 0x7F12AB40 gives SAVEPOINT_BU_000000007F12AB40.
std::string TCRCommand::GetBatchSavepointName() const {
  return Format("SAVEPOINT_BU_%016" PRIX64, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)));
}

// ---------------------------------------------------------------------------
// SQL text.

void TCRCommand::SetSQL(const std::string& Value) {
  // A text without ":" or "?" leaves ParseSQL before the kind is read, so qtUnparsed stays and
  // IsDML reads the kind on demand.
  SQLType = qtUnparsed;
  BatchIters = 1;
  BatchOffset = 0;
  PreparedBatchIters = 0;
  SQL = Value;
  if (!DisableParamScan) {
    std::string result;
    ParseSQL(result, Value, Params.get(), std::string());
    FinalSQL = std::move(result);
  } else {
    // With the scan disabled the text is taken verbatim, and Params and ParamsInfo keep what they
    // held before.
    FinalSQL = Value;
  }
}

void TCRCommand::ParseSQL(std::string& Result, const std::string& Text, TParamDescs* AParams,
                          const std::string& RenamePrefix) {
  // Cleared ahead of the early return below, so a text without markers leaves no stale positions.
  // It also precedes clearing the descriptions, which the items refer to.
  ParamsInfo->Clear();
  // With CreateParams off the descriptions survive, and the scan binds markers to them by position
  // instead.
  if (CreateParams && AParams != nullptr) AParams->Clear();
  // Fast path: no lexer is created and SQLType is left alone. A ":" or "?" inside a string or
  // comment still leads to the full scan, which then leaves it unchanged.
  if (Text.find_first_of(":?") == std::string::npos) {
    Result = Text;
    return;
  }
  SQLType = qtUnknown;
  TSQLInfo& info = GetSQLInfo();
  const char lq = info.LeftQuote();
  const char rq = info.RightQuote();
  // Half as much again leaves room for names longer than their markers: 200 characters reserve
  // 300. The sum is done in 64 bits and clamped to 1..INT32_MAX before narrowing.
  const int64_t capacity = static_cast<int64_t>(Text.size()) + static_cast<int64_t>(Text.size()) / 2;
  AnsiStringBuilder builder(static_cast<int32_t>(capacity < 1 ? 1 : (capacity > INT32_MAX ? INT32_MAX : capacity)));
  std::unique_ptr<TParser> parser = GetParserClass().Create(Text);
  // Blanks must be reported here, because ProcessParamMarker takes one right after a marker as the
  // sign of a nameless parameter. Skipped comments still reach the result, since text is copied by
  // position and not by lexeme.
  parser->OmitBlank = false;
  parser->OmitComment = true;
  parser->QuotedString = true;
  parser->DecimalSeparator = '.';

  const std::string_view text(Text);
  int32_t index = 0;
  bool withSeen = false;
  int64_t copyPos = 0;
  int32_t previousCode = lcEnd;
  std::string lexem;
  for (;;) {
    const int32_t code = parser->GetNext(lexem);
    if (code == lcEnd) break;
    if (code == scColon || code == scQuestion) {
      // The marker is the one character just read.
      const int64_t markerPos = parser->CurrPos() - 1;
      builder.Append(text.substr(static_cast<size_t>(copyPos), static_cast<size_t>(markerPos - copyPos)));
      // Index counts rejected markers too: in "SELECT a::int, ?" the "::" uses up 0, so the "?" is
      // named p1.
      ProcessParamMarker(*parser, builder, markerPos, previousCode, index, AParams, RenamePrefix, lq, rq, Text);
      ++index;
      // Read again after the call, which has consumed the lexemes belonging to the marker; copying
      // resumes behind them.
      copyPos = parser->CurrPos();
    } else if (SQLType == qtUnknown) {
      SQLType = KeywordStatementType(code, withSeen);
      // WITH and AS are kept from the cursor test so that the kind stays open until the lexeme
      // that decides it.
      if (SQLType == qtUnknown && code != lxWITH && code != lxAS && info.IsCursorKeyword(code)) SQLType = qtCursor;
    } else if (code == lxRETURNING && info.HasReturningClause()) {
      if (SQLType == qtInsert) SQLType = qtInsertReturning;
      if (SQLType == qtUpdate) SQLType = qtUpdateReturning;
    }
    previousCode = code;
  }
  // Copies the tail behind the last marker, or the whole text when no marker was met.
  if (copyPos < static_cast<int64_t>(text.size())) builder.Append(text.substr(static_cast<size_t>(copyPos)));
  Result = builder.ToString();
}

// Reads ahead from a marker to decide whether it is a parameter, then writes either the original
// characters or the replacement. On return the parser stands behind everything written, which
// ParseSQL relies on for its next copy position.
void TCRCommand::ProcessParamMarker(TParser& Parser, AnsiStringBuilder& Builder, int64_t MarkerPos,
                                    int32_t PreviousCode, int32_t Index, TParamDescs* AParams,
                                    const std::string& RenamePrefix, char LQ, char RQ, const std::string& Text) {
  std::string lexem;
  int32_t next = Parser.GetNextIdent(lexem);
  bool at = false;
  if (next == scAt) {
    at = true;
    next = Parser.GetNextIdent(lexem);
  }
  // A "?" right before a statement's closing ";" is a positional parameter
  // too ("... WHERE a = ?;"), else it would reach the server unbound.
  const bool endsStatement = next == scSemicolon && Text[static_cast<size_t>(MarkerPos)] == '?';
  const bool candidate = next == lcEnd || next == scRightBracket || next == scComma || next == lcBlank ||
                         next == lcNumber || next == lcIdent || endsStatement;
  if (!candidate || IsNotParamMarker(next, PreviousCode)) {
    // Not a parameter (a cast "::", an assignment ":=", ...): as written.
    const int64_t end = Parser.CurrPos();
    // The lexeme read ahead is written along with the marker. For "a::int" this emits both colons
    // at once; otherwise the second colon would be scanned as a marker of a parameter named int.
    Builder.Append(std::string_view(Text).substr(static_cast<size_t>(MarkerPos), static_cast<size_t>(end - MarkerPos)));
    return;
  }

  std::string name;
  if (next == lcEnd || next == scRightBracket || next == scComma || next == lcBlank || endsStatement) {
    name = "p" + std::to_string(Index);
    // The delimiter goes back to the lexer so that the main loop copies it: "(?, ?)" yields p0 and
    // p1 and keeps its comma and bracket.
    Parser.Back();
  } else {
    name = at ? "@" + lexem : lexem;
    if (next == lcNumber) {
      // A number run into an identifier is one name (":1abc" names 1abc).
      std::string rest;
      if (Parser.GetNextIdent(rest) == lcIdent)
        name += rest;
      else
        Parser.Back();
    }
  }
  // The length test keeps a lone quote character, which is both front and back, from giving a
  // negative length. With double quotes as the quote characters, :"My Name" becomes My Name.
  if (name.size() >= 2 && name.front() == LQ && name.back() == RQ) name = name.substr(1, name.size() - 2);

  if (AParams != nullptr) {
    TParamDesc* param = nullptr;
    // Each marker gets its own description, so a name used twice yields two.
    if (CreateParams) {
      param = AddParam(AParams);
      param->SetName(name);
    } else if (ParamsInfo->Count() < AParams->Count()) {
      // The count of accepted markers is the position, not Index, which includes rejected ones.
      // Markers beyond the last description are recorded with a null one.
      param = AParams->GetItem(ParamsInfo->Count());
    }
    Builder.AppendChar('?');
    // Taken after the "?" was appended, so StartPos is its 1-based place in the result and EndPos
    // one past it: for "a = ?" they are 5 and 6.
    AddParamPosition(name, Builder.Length(), Builder.Length() + 1, param);
    AfterParamMarker(Builder, Parser, param);
  } else {
    // Without a list the marker character is dropped and nothing is recorded: prefix "x_" turns
    // ":id" into "x_id".
    Builder.Append(RenamePrefix + name);
  }
}

// Unlike the marker scan this parser skips blanks, so the first code it returns is the statement's
// leading word.
std::unique_ptr<TParser> TCRCommand::CreateKindParser(const std::string& Text) {
  std::unique_ptr<TParser> parser = GetParserClass().Create(Text);
  parser->OmitBlank = true;
  parser->OmitComment = true;
  parser->QuotedString = true;
  parser->DecimalSeparator = '.';
  return parser;
}

void TCRCommand::ParseSQLType() { ParseSQLTypeOfText(FinalSQL); }

void TCRCommand::ParseSQLTypeOfText(const std::string& Text) {
  SQLType = qtUnknown;
  TSQLInfo& info = GetSQLInfo();
  std::unique_ptr<TParser> parser = CreateKindParser(Text);
  const int32_t code = parser->GetNextCode();
  switch (code) {
    case lxDELETE:
      SQLType = qtDelete;
      break;
    case lxINSERT:
      SQLType = qtInsert;
      // The clause is searched for only where the database has one; ToLexem runs forward through
      // the rest of the statement.
      if (info.HasReturningClause() && parser->ToLexem(lxRETURNING) == lxRETURNING) SQLType = qtInsertReturning;
      break;
    case lxUPDATE:
      SQLType = qtUpdate;
      if (info.HasReturningClause() && parser->ToLexem(lxRETURNING) == lxRETURNING) SQLType = qtUpdateReturning;
      break;
    case lxWITH:
      SQLType = qtSelect;
      break;
    case lxSELECT: {
      SQLType = qtSelect;
      // The first of the two words decides. "SELECT a INTO b FROM t" is qtSelectInto at once,
      // "SELECT a FROM t" needs a further search for INTO and ends as qtSelect, and "SELECT f(1)"
      // has neither and becomes qtSelectProc.
      const int32_t found = parser->ToOneOfLexems({lxFROM, lxINTO});
      if (found == lxINTO)
        SQLType = qtSelectInto;
      else if (found == lxFROM)
        SQLType = parser->ToLexem(lxINTO) == lxINTO ? qtSelectInto : qtSelect;
      else
        SQLType = qtSelectProc;
      break;
    }
    default:
      if (info.IsCursorKeyword(code)) SQLType = qtCursor;
      break;
  }
}

bool TCRCommand::IsDML() {
  // Only qtUnparsed triggers a reading; a kind already found, even qtUnknown, is kept.
  if (SQLType == qtUnparsed) ParseSQLType();
  switch (SQLType) {
    case qtInsert:
    case qtUpdate:
    case qtDelete:
    case qtInsertReturning:
    case qtUpdateReturning:
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Batches.

void TCRCommand::CreateBatchCommand() {
  // Created once and reused by later batches. BatchCommand is assigned last, so a failure during
  // the setup leaves it empty and the next call starts over.
  if (BatchCommand) return;
  const TCRCommandClass& cls = Connection != nullptr ? Connection->GetCommandClass() : GetClass();
  std::unique_ptr<TCRCommand> command = cls.Create();
  command->ParentCommand = this;
  command->SetConnection(Connection);
  // The batch command receives text whose markers are already replaced; scanning it again would
  // treat each "?" as a new parameter.
  command->SetProp(prDisableParamScan, Variant(true));
  command->RecordSetOption = RecordSetOption;
  BatchCommand = std::move(command);
}

std::string TCRCommand::GetFinalSQL(int32_t /*Iters*/, int32_t /*Offset*/) { return FinalSQL; }

// Returning anything but Iters tells ExecuteBatch that the rows go out in several pieces, which
// makes it protect them with a transaction or savepoint.
int32_t TCRCommand::GetBatchIters(int32_t Iters) { return Iters; }

bool TCRCommand::BatchNeedsTransaction() { return false; }

bool TCRCommand::BatchNeedsSavepoint() { return false; }

void TCRCommand::InternalExecuteBatch(int32_t Iters, int32_t Offset) {
  if (!BatchCommand) throw EAssertionFailed("Assertion failure (CRAccess): the batch command is missing");
  BatchCommand->SetSQL(GetFinalSQL(Iters, Offset));
  // Set after SetSQL, which resets both batch values to 1 and 0.
  BatchCommand->BatchIters = Iters;
  BatchCommand->BatchOffset = Offset;
  BatchCommand->RowsProcessed = 0;
  BatchCommand->Execute();
}

void TCRCommand::ExecuteBatch(int32_t Iters, int32_t Offset) {
  if (!IsDML()) throw Exception(SInvalidBatchOperation);
  // Every parameter must hold the rows asked for; a shorter one would be
  // read past its end.
  if (Iters < 1 || Offset < 0) throw Exception(SInvalidBatchParameters);
  // Added in 64 bits so that a large Offset cannot wrap. Offset 10 with Iters 5 needs 15 values,
  // so an array of 14 is refused.
  const int64_t needed = static_cast<int64_t>(Offset) + Iters;
  for (int i = 0; i < Params->Count(); ++i) {
    const TParamDesc* param = Params->GetItem(i);
    if (param != nullptr && param->GetArraySize() < needed) throw Exception(SInvalidBatchParameters);
  }

  CreateBatchCommand();
  TCRTransaction* transaction = Connection != nullptr ? Connection->GetInternalTransaction() : nullptr;
  // Sampled before anything starts, because it tells the caller's transaction from one begun here;
  // commit and full rollback below apply only to the latter.
  const bool wasActive = transaction != nullptr && transaction->GetInTransaction();
  // Declared outside the try block, so the lock also covers the undo and the OnAfterExecute call.
  TTransactionLockGuard lock(wasActive ? transaction : nullptr);

  const int32_t pieces = GetBatchIters(Iters);
  bool savepointSet = false;
  std::string savepoint;
  try {
    if (transaction != nullptr) {
      if ((BatchNeedsTransaction() || pieces != Iters) && !wasActive) transaction->StartTransaction();
      if ((BatchNeedsSavepoint() || pieces != Iters) && wasActive && transaction->GetInTransaction()) {
        savepoint = GetBatchSavepointName();
        transaction->Savepoint(savepoint);
        // Set only once the savepoint exists, so a failure to create it does not lead to a
        // rollback to an unknown name.
        savepointSet = true;
      }
    }
    InternalExecuteBatch(Iters, Offset);
    // Also commits a transaction that the batch itself opened during the run.
    if (transaction != nullptr && !wasActive && transaction->GetInTransaction()) transaction->Commit();
  } catch (...) {
    // Undo what this call began; the batch's own error is the one reported,
    // so a failure of the undo itself does not replace it.
    if (transaction != nullptr) {
      try {
        // Three outcomes: back to the savepoint if one was set, a full rollback if the transaction
        // began here, and otherwise the caller's transaction is left for the caller to settle.
        if (transaction->GetInTransaction()) {
          if (savepointSet)
            transaction->RollbackToSavepoint(savepoint);
          else if (!wasActive)
            transaction->Rollback();
        }
      } catch (const Exception&) {
      }
    }
    // Reported after the undo. The checks ahead of the try block throw without calling it.
    if (OnAfterExecute) OnAfterExecute(false);
    throw;
  }
  // Outside the try block, so an exception from the callback does not set off the undo of a
  // finished batch.
  if (OnAfterExecute) OnAfterExecute(true);
}

// ---------------------------------------------------------------------------
// Properties.

bool TCRCommand::SetProp(int32_t Prop, const Variant& Value) {
  switch (Prop) {
    case prCommandFlag5:
      CommandFlag5 = PropToBool(Value);
      return true;
    case prCreateParams: {
      const bool v = PropToBool(Value);
      // Only a switch from off to on with a text present scans again; setting true twice keeps the
      // descriptions and their values.
      const bool rescan = v && !CreateParams && !SQL.empty();
      // Must precede ParseSQL, which reads the flag to decide whether to build descriptions.
      CreateParams = v;
      if (rescan) {
        if (!DisableParamScan) {
          std::string result;
          ParseSQL(result, SQL, Params.get(), std::string());
          FinalSQL = std::move(result);
        } else {
          FinalSQL = SQL;
        }
      }
      return true;
    }
    case prDisableParamScan:
      // Takes effect with the next SetSQL; the current FinalSQL is not rebuilt.
      DisableParamScan = PropToBool(Value);
      return true;
    case prQuoteNames:
      QuoteNames = PropToBool(Value);
      return true;
    case prNumericAsBCD:
      NumericAsBCD = PropToBool(Value);
      return true;
    case prNumericAsFMTBCD:
      NumericAsFMTBCD = PropToBool(Value);
      return true;
    case prCommandFlag31:
      CommandFlag31 = PropToBool(Value);
      return true;
    case prBatchIters:
      BatchIters = PropToInt(Value);
      return true;
    case prBatchOffset:
      BatchOffset = PropToInt(Value);
      return true;
    case prCommandValue29:
    case prCommandValue49:
    case prRowsProcessed:
    case prCommandValue92:
    case prCommandValue95:
      return true;  // accepted and ignored
    default:
      RaiseInvalidProp("TCRCommand.SetProp", Prop);
  }
}

// Not a mirror of SetProp: prCommandFlag5, prNumericAsBCD, prNumericAsFMTBCD, prBatchIters and
// prBatchOffset can be set but raise here, while prCommandValue32 and prCommandValue40 can only be
// read.
bool TCRCommand::GetProp(int32_t Prop, Variant& Value) {
  switch (Prop) {
    case prCreateParams:
      Value = Variant(CreateParams);
      return true;
    case prDisableParamScan:
      Value = Variant(DisableParamScan);
      return true;
    case prQuoteNames:
      Value = Variant(QuoteNames);
      return true;
    case prCommandValue29:
      Value = Variant(true);
      return true;
    case prCommandFlag31:
      Value = Variant(CommandFlag31);
      return true;
    case prCommandValue32:
    case prCommandValue40:
    case prCommandValue95:
      Value = Variant(false);
      return true;
    case prCommandValue49:
      Value = Variant(static_cast<uint8_t>(2));
      return true;
    case prRowsProcessed:
      // Returns the live counter, although SetProp ignores a value given for this id.
      Value = Variant(RowsProcessed);
      return true;
    case prCommandValue92:
      Value = Variant(static_cast<int32_t>(0));
      return true;
    default:
      RaiseInvalidProp("TCRCommand.GetProp", Prop);
  }
}

}  // namespace tavrin
