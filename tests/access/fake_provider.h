// A scripted provider for tests of the data-access classes: a connection,
// command and transaction that do no I/O, write every call into one log
// that the connection owns, and fail when a test asks them to.
//
//  - TFakeConnection: Connect/Disconnect/Ping/CheckIsValid logged with the
//    current connection time-out (property 4, kept here as a provider
//    does); ConnectFailures makes that many connects fail; FailExecuteOn
//    makes every command whose final SQL contains it fail.
//  - TFakeCommand: Execute logs "execute <final SQL>" ("execute batch
//    <iters>@<offset> <sql>" on a batch command); the batch hooks are
//    settable; LiveCount counts the commands alive (leak checks).
//  - TFakeTransaction: start, commit, rollback and savepoints logged; each
//    can fail on cue.
//  - TFakeRecordSet: answers the canned result (columns and rows) of the
//    connection whose match text its SQL contains; BracketDialect gives
//    the connection the bracket SQL information of bracket_dialect.h.
//  - Every TFakeCommand execution records its parameter values
//    (ExecutedParams, null parameters as Null).
//  - MessageOf: the message of what a call raises, for exact-text checks.
//  - TFakeSmartRecordSet: answers from a TFakeTable the statements smart
//    fetch writes: the described statement ("1=0") with every column and
//    no row, the key-only statement with the columns of its select list,
//    and the by-key statement (its condition holds "=?") with the rows
//    whose key equals one of the command's parameter values. Blob values
//    are TFakeBlob objects, which count their live instances.
// Every fake reaches the log through its connection; one without a
// connection logs nothing.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "access/cr_command.h"
#include "access/cr_connection.h"
#include "access/cr_props.h"
#include "access/cr_record_set.h"
#include "access/cr_transaction.h"
#include "access/sql_parser.h"
#include "base/ascii.h"
#include "base/cr_errors.h"
#include "memdata/blob.h"
#include "bracket_dialect.h"

namespace tavrin::fake {

// The message of what f raises, or "<no error>".
inline std::string MessageOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.Message();
  }
  return "<no error>";
}

// Error code of the failures the fakes raise.
inline constexpr int32_t FakeErrorCode = 4711;

class TFakeConnection;

// A column of a canned result.
struct TFakeColumn {
  std::string Name;
  TDataType DataType = dtInt32;
  uint16_t Length = 0;
  bool ReadOnly = false;
};

// What a query whose SQL contains Match answers.
struct TFakeResult {
  std::string Match;
  std::vector<TFakeColumn> Columns;
  std::vector<std::vector<Variant>> Rows;
};

// A descriptor of Column at the end of the record set's field list, its
// result column the next one.
inline void AddFakeField(TCRRecordSet& RecordSet, const TFakeColumn& Column) {
  std::unique_ptr<TFieldDesc> fd = RecordSet.CreateFieldDesc();
  fd->Name = fd->ActualName = Column.Name;
  fd->SetDataType(Column.DataType);
  fd->Length = Column.Length;
  fd->Size = RecordSet.ClassType().GetBufferSize(Column.DataType, Column.Length);
  fd->ReadOnly = Column.ReadOnly;
  fd->FieldNo = static_cast<uint16_t>(RecordSet.Fields().Count() + 1);
  fd->ActualFieldNo = RecordSet.Fields().Count();
  RecordSet.Fields().Add(std::move(fd));
}

// The command class: the SQL lexer and the base SQL information.
class TFakeCommandClass : public TCRCommandClass {
 public:
  using TCRCommandClass::TCRCommandClass;
  const TParserClass& GetParserClass() const override { return TSQLParser::Class(); }
};

class TFakeCommand : public TCRCommand {
 public:
  TAVRIN_CLASS(TFakeCommand, TCRCommand)

  TFakeCommand() { ++LiveCount; }
  ~TFakeCommand() override { --LiveCount; }

  static const TCRCommandClass& Class() {
    static const TFakeCommandClass c{StaticClassInfo(), &TCRCommandClass::Construct<TFakeCommand>};
    return c;
  }
  const TCRCommandClass& GetClass() const override { return Class(); }

  inline static std::atomic<int> LiveCount{0};

  // Batch hooks; PieceIters 0 runs all rows as one piece.
  bool NeedsTransaction = false;
  bool NeedsSavepoint = false;
  int32_t PieceIters = 0;
  // This command fails its next executions.
  bool FailExecute = false;
  int32_t Executions = 0;
  // The parameter values of every execution, in order.
  std::vector<std::vector<Variant>> ExecutedParams;

  void Execute() override;
  bool GetPrepared() override { return CursorState >= csPrepared; }
  TCursorState GetCursorState() override { return CursorState; }
  void SetCursorState(TCursorState Value) override { CursorState = Value; }
  std::string CreateProcCall(const std::string& Name, bool /*NeedDescribe*/, bool /*IsQuery*/) override {
    return "EXEC " + Name;
  }
  using TCRCommand::GetBatchIters;
  int32_t GetBatchIters(int32_t Iters) override { return PieceIters > 0 ? PieceIters : Iters; }
  bool BatchNeedsTransaction() override { return NeedsTransaction; }
  bool BatchNeedsSavepoint() override { return NeedsSavepoint; }

  TFakeConnection* FakeConnection() const;

 private:
  TCursorState CursorState = csInactive;
};

class TFakeTransaction : public TCRTransaction {
 public:
  TAVRIN_CLASS(TFakeTransaction, TCRTransaction)

  bool FailStart = false;
  bool FailCommit = false;
  bool FailRollback = false;
  bool FailSavepoint = false;

  void StartTransaction() override {
    Log("start");
    if (FailStart) Fail("start");
    InTransaction = true;
    OwnsTransaction = true;
  }
  void Commit() override {
    Log("commit");
    if (FailCommit) Fail("commit");
    InTransaction = false;
  }
  void Rollback() override {
    Log("rollback");
    if (FailRollback) Fail("rollback");
    InTransaction = false;
  }
  void Savepoint(const std::string& Name) override {
    Log("savepoint " + Name);
    if (FailSavepoint) Fail("savepoint");
  }
  void RollbackToSavepoint(const std::string& Name) override {
    Log("rollback to " + Name);
    if (FailRollback) Fail("rollback to savepoint");
  }

 private:
  void Log(const std::string& Entry);
  [[noreturn]] static void Fail(const std::string& What) { throw ECRError(FakeErrorCode, "fake " + What + " failed"); }
};

class TFakeConnection : public TCRConnection {
 public:
  TAVRIN_CLASS(TFakeConnection, TCRConnection)

  TFakeConnection() { InitCompanions(); }
  ~TFakeConnection() override {
    Connected = false;
    ClearCaches();
  }

  static const TCRConnectionClass& Class() { return TCRConnectionClass::Of<TFakeConnection>(); }

  std::vector<std::string> Log;
  // Failures on cue.
  int32_t ConnectFailures = 0;
  bool FailDisconnect = false;
  bool FailPing = false;
  bool Valid = true;  // what CheckIsValid finds when connected
  std::string FailExecuteOn;
  // Answered by GetRecordSetClass when set (the base raises otherwise).
  const TCRRecordSetClass* RecordSetClass = nullptr;
  int32_t ConnectionTimeout = 15;
  // Answers of TFakeRecordSet, the first whose Match the SQL contains.
  std::vector<TFakeResult> Results;
  // Quote names with brackets (set before the SQL information is first used).
  bool BracketDialect = false;

  const TFakeResult* FindResult(const std::string& SQL) const {
    for (const TFakeResult& r : Results)
      if (SQL.find(r.Match) != std::string::npos) return &r;
    return nullptr;
  }
  std::unique_ptr<TSQLInfo> CreateSQLInfo() override {
    if (BracketDialect) return std::make_unique<TBracketSQLInfo>();
    return TCRConnection::CreateSQLInfo();
  }

  TFakeTransaction& FakeTransaction() { return static_cast<TFakeTransaction&>(*InternalTransaction); }
  bool LogContains(const std::string& Entry) const {
    for (const std::string& e : Log)
      if (e == Entry) return true;
    return false;
  }

  const TCRCommandClass& GetCommandClass() override { return TFakeCommand::Class(); }
  const TCRTransactionClass& GetTransactionClass() override {
    return TCRTransactionClass::Of<TFakeTransaction>();
  }
  const TCRRecordSetClass& GetRecordSetClass() override {
    if (RecordSetClass != nullptr) return *RecordSetClass;
    return TCRConnection::GetRecordSetClass();
  }

  void Connect(const std::string& ConnectString) override {
    Log.push_back("connect timeout=" + std::to_string(ConnectionTimeout));
    if (Connected) return;
    if (ConnectFailures > 0) {
      --ConnectFailures;
      throw ECRError(FakeErrorCode, "fake connect failed");
    }
    Connected = true;
    TCRConnection::Connect(ConnectString);
  }
  void Disconnect() override {
    Log.push_back("disconnect timeout=" + std::to_string(ConnectionTimeout));
    Connected = false;
    if (FailDisconnect) throw ECRError(FakeErrorCode, "fake disconnect failed");
  }
  void Ping() override {
    Log.push_back("ping");
    if (FailPing) throw ECRError(FakeErrorCode, "fake ping failed");
  }
  bool CheckIsValid() override {
    IsValid = Connected && Valid;
    return IsValid;
  }
  void AssignConnect(TCRConnection* /*Source*/) override { Log.push_back("assign connect"); }
  std::string GetServerVersion() override { return "1.0"; }
  std::string GetServerVersionFull() override { return "Fake 1.0"; }
  std::string GetClientVersion() override { return "7.4"; }

  bool SetProp(int32_t Prop, const Variant& Value) override {
    if (Prop == prConnectionTimeout) {
      ConnectionTimeout = PropToInt(Value);
      return true;
    }
    return TCRConnection::SetProp(Prop, Value);
  }
  bool GetProp(int32_t Prop, Variant& Value) override {
    if (Prop == prConnectionTimeout) {
      Value = Variant(ConnectionTimeout);
      return true;
    }
    return TCRConnection::GetProp(Prop, Value);
  }
};

inline TFakeConnection* TFakeCommand::FakeConnection() const {
  TCRConnection* c = GetConnection();
  if (c == nullptr || !c->InheritsFrom(TFakeConnection::StaticClassInfo())) return nullptr;
  return static_cast<TFakeConnection*>(c);
}

inline void TFakeCommand::Execute() {
  ++Executions;
  std::vector<Variant> values;
  for (int i = 0; i < Params->Count(); ++i) {
    const TParamDesc* p = Params->GetItem(i);
    values.push_back(p->GetNull() ? Variant::Null() : p->GetValue());
  }
  ExecutedParams.push_back(std::move(values));
  TFakeConnection* connection = FakeConnection();
  std::string entry = GetParentCommand() != nullptr
                          ? "execute batch " + std::to_string(BatchIters) + "@" + std::to_string(BatchOffset) + " "
                          : "execute ";
  entry += FinalSQL;
  if (connection != nullptr) connection->Log.push_back(entry);
  if (FailExecute) throw ECRError(FakeErrorCode, "fake execute failed");
  if (connection != nullptr && !connection->FailExecuteOn.empty() &&
      FinalSQL.find(connection->FailExecuteOn) != std::string::npos)
    throw ECRError(FakeErrorCode, "fake execute failed");
  RowsProcessed += BatchIters;
}

// A record set of the fake provider: executes its TFakeCommand (logged as
// usual) and answers the connection's canned result for its SQL; without
// one, no columns and no rows.
class TFakeRecordSet : public TCRRecordSet {
 public:
  TAVRIN_CLASS(TFakeRecordSet, TCRRecordSet)
  TFakeRecordSet() {
    CreateCommand();
    SetProp(prFetchRows, Variant(int32_t{2}));
  }
  ~TFakeRecordSet() override { DestroyData(); }
  static const TCRRecordSetClass& Class() {
    static const TCRRecordSetClass c{StaticClassInfo(), &TDataClass::Construct<TFakeRecordSet>};
    return c;
  }
  const TDataClass& ClassType() const override { return Class(); }

 protected:
  void CreateCommand() override { SetCommand(std::make_unique<TFakeCommand>()); }

  void ExecCommandBatch(int32_t Iters, int32_t Offset) override {
    TCRRecordSet::ExecCommandBatch(Iters, Offset);
    auto* connection = static_cast<TFakeCommand*>(GetCommand())->FakeConnection();
    result_ = connection != nullptr ? connection->FindResult(GetCommand()->GetFinalSQLText()) : nullptr;
    next_ = 0;
    SetCursorState(csExecuted);
  }
  void InternalInitFieldDescs() override {
    if (result_ == nullptr) return;
    for (const TFakeColumn& c : result_->Columns) AddFakeField(*this, c);
  }
  void InternalFetch(PBlockHeader Block, bool /*FetchBack*/, int32_t& Fetched) override {
    const int cap = BlockHeader::ItemCount(Block);
    const int total = result_ != nullptr ? static_cast<int>(result_->Rows.size()) : 0;
    int n = 0;
    for (; n < cap && next_ < total; ++n, ++next_) {
      void* rec = BlockRecord(Block, n);
      InitRecord(rec);
      const std::vector<Variant>& row = result_->Rows[static_cast<size_t>(next_)];
      for (size_t i = 0; i < row.size() && i < static_cast<size_t>(Fields().Count()); ++i)
        PutFieldAsVariant(*Fields().Items(static_cast<int>(i)), rec, row[i]);
    }
    Fetched = n;
    if (n < cap) SetCursorState(csFetched);
  }

 private:
  const TFakeResult* result_ = nullptr;
  int next_ = 0;
};

// A blob that counts its live instances, so tests see values released.
class TFakeBlob : public TBlob {
 public:
  TFakeBlob() { ++Live; }
  ~TFakeBlob() override { --Live; }
  inline static int Live = 0;
};

// The table a smart-fetch record set reads from; Key names the column
// whose values the by-key statement's parameters carry.
struct TFakeTable {
  std::vector<TFakeColumn> Columns;
  std::vector<std::vector<Variant>> Rows;
  std::string Key = "id";
  // When not empty: the columns of the by-key answer instead of the
  // statement's select list (a column the table lacks reads as null).
  std::vector<std::string> ByKeyColumns;

  int ColumnIndex(const std::string& Name) const {
    for (size_t i = 0; i < Columns.size(); ++i)
      if (SameTextAscii(Columns[i].Name, Name)) return static_cast<int>(i);
    return -1;
  }
  void RemoveRow(const Variant& KeyValue) {
    const int k = ColumnIndex(Key);
    for (size_t i = 0; i < Rows.size(); ++i)
      if (Rows[i][static_cast<size_t>(k)] == KeyValue) {
        Rows.erase(Rows.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
  }
};

class TFakeSmartRecordSet : public TCRRecordSet {
 public:
  TAVRIN_CLASS(TFakeSmartRecordSet, TCRRecordSet)
  TFakeSmartRecordSet() {
    CreateCommand();
    SetProp(prFetchRows, Variant(int32_t{4}));
  }
  ~TFakeSmartRecordSet() override { DestroyData(); }

  TFakeTable* Table = nullptr;
  TFakeCommand& FakeCmd() const { return static_cast<TFakeCommand&>(*GetCommand()); }

 protected:
  void CreateCommand() override { SetCommand(std::make_unique<TFakeCommand>()); }

  // The columns (table indexes, -1 for none) and rows the SQL answers.
  void Answer(const std::string& SQL, std::vector<std::string>& Names, std::vector<std::vector<Variant>>& Rows) const {
    Names.clear();
    Rows.clear();
    if (Table == nullptr) return;
    const bool byKey = SQL.find("=?") != std::string::npos;
    if (byKey && !Table->ByKeyColumns.empty()) {
      Names = Table->ByKeyColumns;
    } else {
      size_t from = SQL.find(" FROM ");
      if (from == std::string::npos) from = std::min(SQL.find(" WHERE "), SQL.find("\nWHERE "));
      if (from == std::string::npos) from = SQL.size();
      const size_t select = SQL.find("SELECT ");
      if (select == std::string::npos || from < select + 7) return;
      std::string list = SQL.substr(select + 7, from - select - 7);
      size_t start = 0;
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(start, comma - start);
        const size_t as = item.find(" AS ");
        if (as != std::string::npos) item = item.substr(as + 4);
        const size_t dot = item.rfind('.');
        if (dot != std::string::npos) item = item.substr(dot + 1);
        std::string name;
        for (char c : item)
          if (c != ' ' && c != '[' && c != ']' && c != '"') name += c;
        if (name == "*") {
          for (const TFakeColumn& c : Table->Columns) Names.push_back(c.Name);
        } else if (!name.empty()) {
          Names.push_back(name);
        }
        start = comma + 1;
      }
    }
    if (SQL.find("1=0") != std::string::npos) return;
    const int key = Table->ColumnIndex(Table->Key);
    const TParamDescs& params = GetCommand()->GetParams();
    for (const std::vector<Variant>& row : Table->Rows) {
      if (byKey) {
        bool wanted = false;
        for (int i = 0; i < params.Count() && !wanted; ++i)
          wanted = !params.GetItem(i)->GetNull() && params.GetItem(i)->GetValue() == row[static_cast<size_t>(key)];
        if (!wanted) continue;
      }
      std::vector<Variant> out;
      for (const std::string& n : Names) {
        const int c = Table->ColumnIndex(n);
        out.push_back(c >= 0 ? row[static_cast<size_t>(c)] : Variant::Null());
      }
      Rows.push_back(std::move(out));
    }
  }

  void ExecCommandBatch(int32_t Iters, int32_t Offset) override {
    TCRRecordSet::ExecCommandBatch(Iters, Offset);
    Answer(GetCommand()->GetFinalSQLText(), names_, rows_);
    next_ = 0;
    SetCursorState(csExecuted);
  }
  void InternalInitFieldDescs() override {
    std::vector<std::string> names;
    std::vector<std::vector<Variant>> rows;
    Answer(GetCommand()->GetFinalSQLText(), names, rows);
    for (const std::string& n : names) {
      const int c = Table->ColumnIndex(n);
      AddFakeField(*this, c >= 0 ? Table->Columns[static_cast<size_t>(c)] : TFakeColumn{n, dtInt32, 0, false});
    }
  }
  // Each value goes to the field whose result column it is.
  void InternalFetch(PBlockHeader Block, bool /*FetchBack*/, int32_t& Fetched) override {
    const int cap = BlockHeader::ItemCount(Block);
    const int total = static_cast<int>(rows_.size());
    int n = 0;
    for (; n < cap && next_ < total; ++n, ++next_) {
      void* rec = BlockRecord(Block, n);
      InitRecord(rec);
      const std::vector<Variant>& row = rows_[static_cast<size_t>(next_)];
      for (int f = 0; f < Fields().Count(); ++f) {
        TFieldDesc& fd = *Fields().Items(f);
        if (fd.ActualFieldNo < 0 || static_cast<size_t>(fd.ActualFieldNo) >= row.size()) continue;
        const Variant& v = row[static_cast<size_t>(fd.ActualFieldNo)];
        if (v.IsNull()) continue;
        if (fd.IsBlob()) {
          TSharedRef<TFakeBlob> blob = MakeShared<TFakeBlob>();
          const std::string bytes = v.AsString();
          blob->Write(0, static_cast<int32_t>(bytes.size()), bytes.data());
          SetObject(fd, rec, blob.Detach());
          SetNull(fd, rec, false);
        } else {
          PutFieldAsVariant(fd, rec, v);
        }
      }
    }
    Fetched = n;
    if (n < cap) SetCursorState(csFetched);
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::vector<Variant>> rows_;
  int next_ = 0;
};

inline void TFakeTransaction::Log(const std::string& Entry) {
  TCRConnection* c = Connections->Count() > 0 ? Connections->GetItem(0) : nullptr;
  if (c != nullptr && c->InheritsFrom(TFakeConnection::StaticClassInfo()))
    static_cast<TFakeConnection*>(c)->Log.push_back(Entry);
}

}  // namespace tavrin::fake
