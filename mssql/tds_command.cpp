// TTDSCommand: the execute cycle under the connection lock, the spare
// connection, prepare/unprepare on the server, the end of an execution,
// attention and the parameter callbacks.
// Handles whose release had to wait (the connection was busy with another
// command's reply) go out before the next request this layer sends on that
// connection, so no prepared statement is left behind on the server.
#include "mssql/tds_command.h"

#include <exception>

#include "access/cr_connection.h"
#include "access/cr_transaction.h"
#include "mssql/sql_thread_wrapper.h"
#include "mssql/tds_connector.h"
#include "tds/tds_protocol.h"
#include "tds/tds_reader.h"
#include "tds/tds_requests.h"

namespace tavrin {

namespace {

// A shared empty value handed out for items that have none; the context only
// reads it.
Variant& SharedEmptyValue() {
  static Variant empty;
  empty.Clear();
  return empty;
}

// Runs Fn with the failure in flight as an Exception (other raised objects
// become a plain Exception with their text).
template <class F>
void WithCurrentException(F&& Fn) {
  try {
    throw;
  } catch (const Exception& e) {
    Fn(&e);
  } catch (const std::exception& e) {
    const Exception copy(e.what());
    Fn(&copy);
  } catch (...) {
    const Exception copy("Unknown failure");
    Fn(&copy);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Life.

TTDSCommand::TTDSCommand() : TTDSCommand(std::make_unique<TTDS7CommandContext>(nullptr)) {}

TTDSCommand::TTDSCommand(std::unique_ptr<TTDS7CommandContext> AContext) : Context(std::move(AContext)) {
  if (!Context) throw EAssertionFailed("Assertion failure (TdsClasses): the command context is missing");
}

TTDSCommand::~TTDSCommand() {
  ThreadWrapper.reset();
  try {
    // The leaf is gone by now: its class functions cannot be asked, and the
    // release request is the same for every TDS command.
    UnprepareWith(TDS_SP_UNPREPARE);
  } catch (...) {
    // Nothing can be reported from here; the handle is released with the
    // connection at the latest.
  }
  try {
    ReleaseConnection(false);
  } catch (...) {
  }
  // The batch command may be on this connection's spare; it goes first.
  BatchCommand.reset();
}

// ---------------------------------------------------------------------------
// Connection, protocol, spare connection.

TTDSConnector* TTDSCommand::GetConnector() {
  if (Connection == nullptr) return nullptr;
  return dynamic_cast<TTDSConnector*>(Connection->GetConnector());
}

TTDSProtocol* TTDSCommand::GetProtocol() {
  TTDSConnector* connector = GetConnector();
  return connector != nullptr ? &connector->GetProtocol() : nullptr;
}

void TTDSCommand::SetConnection(TCRConnection* Value) {
  if (Value != Connection) ReleaseConnection(false);
  TCRCommand::SetConnection(Value);
}

void TTDSCommand::DropSpareConnection() {
  if (TTDSConnector* connector = GetConnector()) connector->DropIdleSpareConnection();
}

void TTDSCommand::AcquireConnection() {
  std::lock_guard<std::mutex> guard(SwitchLock);
  if (GetCursorState() == csExecuted || MainConnection != nullptr) return;
  TTDSProtocol* protocol = GetProtocol();
  if (protocol == nullptr || protocol->IsReadyForRequest()) return;
  TTDSConnector* connector = GetConnector();

  if (!connector->GetMultipleConnections()) {
    // A reply still coming in is read into its stream; then the connection
    // can take a request (the rows wait in the other command's stream).
    if (TTDSReader* reader = protocol->GetReader()) reader->FinishReadAhead();
    if (protocol->IsReadyForRequest()) return;
    throw Exception(SObjectWasOpen);
  }

  if (TCRTransaction* transaction = Connection->GetInternalTransaction();
      transaction != nullptr && transaction->GetInTransaction())
    throw Exception(SCannotCreateNewConnection);

  std::unique_ptr<TCRConnection> spare = connector->AcquireSpareConnection();
  if (!spare) throw EAssertionFailed("Assertion failure (TdsClasses): no spare connection");
  spare->Connect(std::string());
  TCRConnection* main = Connection;
  TCRCommand::SetConnection(spare.get());
  SpareConnection = std::move(spare);
  MainConnection = main;
}

void TTDSCommand::ReleaseConnection(bool AttentionSent) {
  std::lock_guard<std::mutex> guard(SwitchLock);
  if (MainConnection == nullptr) return;
  TCRConnection* main = MainConnection;
  std::unique_ptr<TCRConnection> spare = std::move(SpareConnection);
  MainConnection = nullptr;
  TCRCommand::SetConnection(main);
  if (!spare) return;
  // The context must not keep pointing at the spare's protocol.
  if (auto* spareConnector = dynamic_cast<TTDSConnector*>(spare->GetConnector());
      spareConnector != nullptr && Context->Protocol == &spareConnector->GetProtocol())
    Context->SetProtocol(nullptr);
  spare->IsValid = !AttentionSent;
  auto* connector = dynamic_cast<TTDSConnector*>(main->GetConnector());
  if (connector != nullptr) connector->ReleaseSpareConnection(std::move(spare));
  // Without a connector to take it (the main connection went away) the spare
  // is freed here.
}

TTDSProtocol* TTDSCommand::LockRequestProtocol() {
  TTDSProtocol* first = GetProtocol();
  if (first == nullptr) RaiseConnectionBusy();
  std::unique_lock<TCriticalSection> firstLock(first->GetConnectionLock());
  AcquireConnection();
  TTDSProtocol* protocol = GetProtocol();
  if (protocol == nullptr || !protocol->IsReadyForRequest()) RaiseConnectionBusy();
  protocol->GetConnectionLock().Enter();
  try {
    Context->SetProtocol(protocol);
    // Releases that waited for the connection to become idle go first.
    if (protocol->HasReleasedHandles()) protocol->ReleaseHandles();
  } catch (...) {
    protocol->GetConnectionLock().Leave();
    throw;
  }
  return protocol;  // firstLock is released on return: the request's lock stays
}

void TTDSCommand::RaiseConnectionBusy() { throw Exception(SConnectionIsBusy); }

// ---------------------------------------------------------------------------
// Execute.

bool TTDSCommand::IsProcCallText(const std::string& /*Text*/) { return false; }

bool TTDSCommand::FinalTextIsProcCall() {
  if (!procCallChecked_ || procCallCheckedText_ != FinalSQL) {
    procCallChecked_ = false;
    procCallAnswer_ = IsProcCallText(FinalSQL);
    procCallCheckedText_ = FinalSQL;
    procCallChecked_ = true;
  }
  return procCallAnswer_;
}

void TTDSCommand::PrepareContext() {
  TTDSConnector* connector = GetConnector();
  Context->NoReadAhead = connector != nullptr && connector->GetMultipleConnections();
  Context->IsProcCall = IsProcCall;
  // A chunk of a batch runs its statement once per row: the counts of all of
  // them add up. Any other request reports the count of its last statement.
  Context->BatchIters = ParentCommand != nullptr && BatchIters > 1 ? BatchIters : 0;
  Context->BatchOffset = 0;
  // Applied at every request: another command may have set its own.
  if (TTDSProtocol* protocol = Context->Protocol) protocol->SetCommandTimeout(CommandTimeout);
}

void TTDSCommand::Execute() {
  const TCursorState state = GetCursorState();
  if (state != csInactive && state != csPrepared) return;

  TTDSProtocol* protocol = LockRequestProtocol();
  SetFinished(false);
  SetExecuting(true);
  SetBreakRequested(false);
  SetCursorState(csExecuting);
  try {
    IsProcCall = FinalTextIsProcCall();
    PrepareContext();
    SendRequest();
  } catch (...) {
    WithCurrentException([this](const Exception* e) {
      try {
        EndExecute(e);
      } catch (...) {
        // The request's own failure is the one reported.
      }
    });
    protocol->GetConnectionLock().Leave();
    throw;
  }
  protocol->GetConnectionLock().Leave();

  if (NonBlocking && !RecordSetCommand) {
    ThreadWrapper.reset();
    auto wrapper = std::make_unique<TSqlThreadWrapper>(this, TSqlWorkMethod::Bind<&TTDSCommand::WaitForResults>(this));
    wrapper->OnException = TCRExceptionMethod::Bind<&TTDSCommand::ProcessServerError>(this);
    wrapper->OnTerminate = TNotifyEvent::Bind<&TTDSCommand::WorkerEnded>(this);
    ThreadWrapper = std::move(wrapper);
    ThreadWrapper->Start();
    return;
  }
  EndExecute(nullptr);
}

void TTDSCommand::WorkerEnded(TObject* Sender) {
  std::unique_ptr<Exception> kept;
  if (auto* wrapper = dynamic_cast<TSqlThreadWrapper*>(Sender)) kept = wrapper->TakeException();
  EndExecute(kept.get());
}

bool TTDSCommand::HasResultSet() {
  return (Context->HasResultSet || Context->RowCurrent) && !Context->FieldInfos.empty();
}

void TTDSCommand::EndExecute(const Exception* E) {
  SetFinished(true);
  const bool leftForRecordSet = HasResultSet() && RecordSetCommand;
  SetCursorState(leftForRecordSet ? csExecuted : (Prepared ? csPrepared : csInactive));
  try {
    TTDSProtocol* protocol = Context->Protocol != nullptr ? Context->Protocol : GetProtocol();
    if (!leftForRecordSet) {
      if (protocol != nullptr) {
        std::lock_guard<TCriticalSection> lock(protocol->GetConnectionLock());
        Context->SkipRemainingPackets();
      }
      if (!Prepared) ReleaseConnection(false);
    } else if (E != nullptr) {
      if (protocol != nullptr) {
        std::lock_guard<TCriticalSection> lock(protocol->GetConnectionLock());
        Context->ResetReadStateAll();
      }
      if (!Prepared) ReleaseConnection(false);
    }
  } catch (...) {
    // The event still hears of the end; it reports a failure.
    WithCurrentException([this, E](const Exception* e) { TSqlCommand::EndExecute(E != nullptr ? E : e); });
    throw;
  }
  TSqlCommand::EndExecute(E);
}

void TTDSCommand::ResetReadState() { Context->ResetReadState(); }

int64_t TTDSCommand::GetRowsAffected() { return Context->RowsAffected; }

void TTDSCommand::SetRowsAffected(int64_t Value) { Context->RowsAffected = Value; }

// ---------------------------------------------------------------------------
// Non-blocking execution and stop.

void TTDSCommand::WaitForResults() {
  TTDSReadMemoryStream& stream = Context->GetReadStream();
  stream.BeginResponse();
  TSqlThreadWrapper* wrapper = ThreadWrapper.get();
  const auto terminated = [wrapper]() { return wrapper != nullptr && wrapper->IsTerminated(); };
  while (!terminated() && !Context->GetResponseComplete()) stream.WaitForNextPacket();
  if (!terminated()) Context->ProcessNextToken();
}

void TTDSCommand::ProcessServerError(TObject* /*Sender*/, Exception* E, bool& Fail) {
  if (E != nullptr && E->InheritsFrom(ETDSError::StaticClassInfo()) && Connection != nullptr)
    Connection->ReconnectOnError(*E, Fail);
}

void TTDSCommand::BreakExec() {
  TTDSProtocol* protocol = Context->Protocol;
  if (protocol != nullptr && protocol->CanSendAttention()) Context->SendAttention();
}

// ---------------------------------------------------------------------------
// Prepare and unprepare.

void TTDSCommand::Prepare() {
  if (Prepared) return;
  TTDSProtocol* protocol = LockRequestProtocol();
  try {
    if (DescribeParamsOnPrepare) DescribeParams(true);
    TCRCommand::Prepare();
    IsProcCall = FinalTextIsProcCall();
    if (!IsProcCall) {
      PreparedHandle = GetUnpreparedHandle();
      PrepareContext();
      Context->ExecutePrepared(GetPrepareProcID(), PreparedHandle);
      if (Context->FieldInfos.empty() && SQLType == qtSelect) DescribeFirstResultSet();
    } else {
      DescribeByFmtOnly();
    }
  } catch (...) {
    protocol->GetConnectionLock().Leave();
    throw;
  }
  protocol->GetConnectionLock().Leave();
  Prepared = true;
}

void TTDSCommand::Unprepare() { UnprepareWith(GetUnprepareProcID()); }

void TTDSCommand::UnprepareWith(int32_t UnprepareProcID) {
  try {
    TCRCommand::Unprepare();
    TTDSProtocol* protocol = GetProtocol();
    if (!Prepared && (protocol == nullptr || !protocol->HasReleasedHandles())) {
      ReleaseConnection(false);
      return;
    }
    if (protocol == nullptr) {
      // The connection is gone, and its handles with it.
      Prepared = false;
      ReleaseConnection(false);
      return;
    }
    {
      std::lock_guard<TCriticalSection> lock(protocol->GetConnectionLock());
      if (Prepared) {
        Context->SkipRemainingPackets();
        Context->ResetReadState();
        Prepared = false;
        if (!IsProcCall) {
          if (protocol->IsReadyForRequest()) {
            Context->SetProtocol(protocol);
            PrepareContext();
            Context->ExecutePrepared(UnprepareProcID, PreparedHandle);
          } else {
            protocol->AddReleasedHandle(PreparedHandle);
          }
        }
      } else {
        protocol->ReleaseHandles();
      }
    }
  } catch (...) {
    ReleaseConnection(false);
    throw;
  }
  ReleaseConnection(false);
}

// ---------------------------------------------------------------------------
// Parameter callbacks.

void TTDSCommand::BindParamCallbacks(TTDSCommandContext& AContext) {
  AContext.OnParamSetNull = TTDSOnParamSetNull::Bind<&TTDSCommand::DoParamSetNull>(this);
  AContext.OnParamSetValue = TTDSOnParamSetValue::Bind<&TTDSCommand::SetParamValueByIndex>(this);
  AContext.OnParamGetValue = TTDSOnParamGetValue::Bind<&TTDSCommand::DoParamGetValue>(this);
  AContext.OnParamGetObject = TTDSOnParamGetObject::Bind<&TTDSCommand::DoParamGetObject>(this);
  AContext.OnParamIsObject = TTDSOnParamIsObject::Bind<&TTDSCommand::DoParamIsObject>(this);
}

namespace {

TParamDesc* ParamAt(TParamDescs& Params, int32_t Idx) {
  if (Idx < 0 || Idx >= Params.Count()) return nullptr;
  return Params.GetItem(Idx);
}

}  // namespace

void TTDSCommand::DoParamSetNull(int32_t Idx, int32_t ItemIdx, bool IsNull) {
  TParamDesc* param = ParamAt(*Params, Idx);
  if (param == nullptr) return;
  param->SetNull(IsNull);
  param->SetItemNull(ItemIdx, IsNull);
}

void TTDSCommand::SetParamValueByIndex(int32_t Idx, int32_t ItemIdx, const Variant& Value) {
  TParamDesc* param = ParamAt(*Params, Idx);
  if (param == nullptr) return;
  param->SetItemValue(ItemIdx, Value);
}

Variant* TTDSCommand::DoParamGetValue(int32_t Idx, int32_t ItemIdx) {
  TParamDesc* param = ParamAt(*Params, Idx);
  if (param == nullptr) return &SharedEmptyValue();
  // A null item, or several items without a value array: the empty value,
  // never the item's own storage.
  const int32_t size = param->GetArraySize();
  if (size > 1 && ItemIdx >= 0 && ItemIdx < size) {
    try {
      param->GetItemRef(ItemIdx);
    } catch (const ERangeError&) {
      return &SharedEmptyValue();  // no value array
    }
  }
  if (param->GetItemNull(ItemIdx)) return &SharedEmptyValue();
  return param->GetItemRef(ItemIdx);
}

TSharedObject* TTDSCommand::DoParamGetObject(int32_t Idx, int32_t /*ItemIdx*/) {
  TParamDesc* param = ParamAt(*Params, Idx);
  return param != nullptr ? param->GetObject() : nullptr;
}

bool TTDSCommand::DoParamIsObject(int32_t Idx, int32_t /*ItemIdx*/) {
  TParamDesc* param = ParamAt(*Params, Idx);
  return param != nullptr && param->IsBlobDataType();
}

// ---------------------------------------------------------------------------
// Temporary parameters.

TParamDesc* TTDSCommand::InsertCursorParam(int32_t Index, const std::string& Name, TParamDirection Direction,
                                           TDataType DataType, const Variant& Value) {
  std::unique_ptr<TParamDesc> param = GetParamDescClass().Create();
  param->Command = this;
  param->SetName(Name);
  param->SetParamType(Direction);
  param->SetDataType(DataType);
  param->SetValue(Value);
  TParamDesc* result = param.get();
  Params->Insert(Index, param.release());
  return result;
}

void TTDSCommand::RemoveCursorParams(int32_t Index, int32_t Count) {
  for (int32_t i = 0; i < Count; ++i) Params->Delete(Index);
}

}  // namespace tavrin
