// The connection type, its native object, opening through the pool, closing
// and the automatic transaction.
#include "python/py_connection.h"

#include <cstddef>
#include <algorithm>
#include <cctype>
#include <cstring>

#include "access/cr_props.h"
#include "base/ascii.h"
#include "base/secret_string.h"
#include "mssql/ms_connection.h"
#include "mssql/ms_props.h"
#include "mssql/ms_types.h"
#include "python/py_errors.h"
#include "python/py_module.h"
#include "python/py_pool.h"
#include "tds/tds_messages.h"

namespace tavrin {

namespace {

constexpr const char* kConnectionClosed = "connection is closed";
constexpr const char* kInvalidParamType = "invalid param type";
// Byte position of `native` inside the instance record. The base-class helpers that read, set and
// free the native object take this offset, so it has to be the one given to SetNativeObjectOffset
// in InitType.
constexpr Py_ssize_t kNativeOffset = offsetof(TPyConnectionRec, native);

TPyConnectionRec* Rec(PyObject* self) { return reinterpret_cast<TPyConnectionRec*>(self); }

// Gives null once close() has run, so callers test the result before using it. The cast is
// unchecked: `self` must be an instance of a connection type. PythonConnectionOf is the entry for
// objects of unknown type.
TPythonConnection* Native(PyObject* self) {
  return static_cast<TPythonConnection*>(TPythonObjectType::NativeObject(self, kNativeOffset));
}

// A text read as a boolean: True/False (any case), 1/0, yes/no; others give
// `otherwise`.
bool TextToBool(const Variant& value, bool otherwise) {
  if (value.VarType() == varBoolean) return value.AsBoolean();
  // A non-text, non-boolean value goes through the Variant's own conversion, and a failed
  // conversion gives `otherwise` instead of an exception.
  if (value.VarType() != varString && value.VarType() != varUString && value.VarType() != varOleStr) {
    try {
      return value.AsBoolean();
    } catch (const std::exception&) {
      return otherwise;
    }
  }
  // Matching is on the lower-cased text, so "YES" gives true. A word outside the two lists, such
  // as "on", gives the caller's fallback: SetProp passes true for autocommit and false for
  // DisablePooling, so the same word turns autocommit on but leaves pooling allowed.
  const std::string text = LowerCaseAscii(value.AsString());
  if (text == "true" || text == "1" || text == "yes") return true;
  if (text == "false" || text == "0" || text == "no") return false;
  return otherwise;
}

}  // namespace

// Hook that Close calls for each registered cursor. While it is null, Close just drops the cursors
// from its list.
TPythonConnection::TCursorCloser TPythonConnection::CursorCloser = nullptr;

// Null has two meanings here: the object is not a connection (or the type is not available), or it
// is a connection that has been closed. Instances of subclasses are accepted.
TPythonConnection* PythonConnectionOf(PyObject* object) noexcept {
  TPythonModuleType* owner = PythonModuleType();
  TPythonObjectType* type = owner != nullptr ? owner->ConnectionType() : nullptr;
  if (object == nullptr || type == nullptr || !PyObject_TypeCheck(object, type->TypeRecord())) return nullptr;
  return Native(object);
}

// ---------------------------------------------------------------------------
// Native object

TPythonConnection::TPythonConnection() = default;

TPythonConnection::~TPythonConnection() {
  // A connection freed without Close (failed open): nothing goes back to a
  // pool that never lent it; an open core connection is dropped.
  if (Core && Core->GetConnected()) {
    // An exception leaving a destructor would end the process, so a failing Disconnect is
    // swallowed.
    try {
      Core->Disconnect();
    } catch (...) {
    }
  }
}

// Separate from the constructor because the two Create... calls must reach the overrides of the
// derived class, which virtual calls made while the base is being constructed would not do. Until
// it has run, Core and StringBuilder are null, so whoever makes a connection object calls it
// before anything else.
void TPythonConnection::Create() {
  Core = CreateCoreConnection();
  StringBuilder = CreateConnectionStringBuilder();
  PoolParams = std::make_unique<TCRConnectionParameters>();
  DisablePooling = DefaultDisablePooling;
  PoolId = DefaultPoolId;
}

std::unique_ptr<TCRConnection> TPythonConnection::CreateCoreConnection() {
  return std::make_unique<TCRConnection>();
}

std::unique_ptr<TPythonConnectionStringBuilder> TPythonConnection::CreateConnectionStringBuilder() {
  // The builder holds no values of its own for the connection: it reads and writes them through
  // GetProp and SetProp bound to `this`, so parsing a connection string directly changes this
  // object and its core connection.
  return TConnectionStringBuilder::Create<TPythonConnectionStringBuilder>(
      TGetPropMethod::Bind<&TPythonConnection::GetProp>(this), TSetPropMethod::Bind<&TPythonConnection::SetProp>(this));
}

const TCRConnectionPoolManagerClass& TPythonConnection::GetPoolManagerClass() const {
  return TPythonConnectionPoolManager::Class();
}

// Read side of the builder's callbacks. The ids handled here belong to the Python connection; the
// rest are passed to the core connection, which is gone after Close, hence the exception. The
// booleans are given as the texts "True" and "False", which TextToBool reads back in SetProp.
void TPythonConnection::GetProp(int32_t prop, Variant& value) {
  switch (prop) {
    case prAutocommit: value = Variant(std::string(Autocommit ? "True" : "False")); return;
    case prDisablePooling: value = Variant(std::string(DisablePooling ? "True" : "False")); return;
    case prPoolId: value = Variant(PoolId); return;
    default:
      if (!Core) throw Exception(kConnectionClosed);
      Core->GetProp(prop, value);
  }
}

void TPythonConnection::SetProp(int32_t prop, const Variant& value) {
  switch (prop) {
    // Goes through SetAutocommit, not straight to the field, so that switching autocommit on by
    // property also commits an open transaction.
    case prAutocommit: SetAutocommit(TextToBool(value, true)); return;
    case prDisablePooling: DisablePooling = TextToBool(value, false); return;
    case prPoolId: PoolId = value.AsInteger(); return;
    default:
      if (!Core) throw Exception(kConnectionClosed);
      Core->SetProp(prop, value);
  }
}

std::string TPythonConnection::GetConnectString() { return StringBuilder->GetConnectionString(); }

void TPythonConnection::SetConnectString(const std::string& text) { StringBuilder->SetConnectionString(text); }

// A rule carries both a column name and a type code. This overload leaves the name empty to match
// by type, the other passes type code 0 to match by name. The code is narrowed to 16 bits, so it
// has to lie in 0..65535: 70000 would be stored as 4464.
void TPythonConnection::AddTypeCast(int32_t typeCode, uint16_t dataType, int32_t size) {
  AddTypeCastRule(Core->GetMapRules(), "", static_cast<uint16_t>(typeCode), dataType, size);
}

void TPythonConnection::AddTypeCast(const std::string& columnName, uint16_t dataType, int32_t size) {
  AddTypeCastRule(Core->GetMapRules(), columnName, 0, dataType, size);
}

void TPythonConnection::ClearTypeCast() { ClearCoreTypeCasts(); }

// The rules live in the core connection, so they would travel with it through the pool. Open calls
// this to start without the previous user's rules. Accepts a connection whose core is already
// gone.
void TPythonConnection::ClearCoreTypeCasts() {
  if (Core) Core->GetMapRules().Clear();
}

// False also when there is no core connection or it has no internal transaction, so Close,
// SetAutocommit and CommitOrRollback can use it as their guard before Commit or Rollback.
bool TPythonConnection::InTransaction() {
  TCRTransaction* t = Core ? Core->GetInternalTransaction() : nullptr;
  return t != nullptr && t->GetInTransaction();
}

// This and the next two use Core and its internal transaction unchecked: the caller must have made
// sure that both exist.
void TPythonConnection::StartTransaction() { Core->GetInternalTransaction()->StartTransaction(); }
void TPythonConnection::Commit() { Core->GetInternalTransaction()->Commit(); }
void TPythonConnection::Rollback() { Core->GetInternalTransaction()->Rollback(); }

// Second half of opening, after OpenPooled has settled which core connection is in Core. Clearing
// the rules has to wait until then, since Core may have been swapped for a pooled one. Rules added
// before Open do not survive it.
void TPythonConnection::Open() {
  Core->Connect("");
  ClearCoreTypeCasts();
}

void TPythonConnection::Disconnect() { Core->Disconnect(); }

// The string must be applied first: it may set DisablePooling and PoolId, on which OpenPooled
// bases its choice. Despite the name, a core connection that does not come from the pool is still
// unconnected on return and is connected by Open.
void TPythonConnection::SetConnectStringAndOpen(const std::string& text) {
  SetConnectString(text);
  OpenPooled();
}

// Decides where the core connection comes from. With pooling enabled for the module and not
// disabled here, the pool is asked for one that matches PoolParams; otherwise, or when the pool
// has none that works, the core made in Create stays in place for Open to connect.
void TPythonConnection::OpenPooled() {
  TPythonConnectionPooling* pooling = CurrentConnectionPooling();
  if (pooling != nullptr && pooling->Enabled && !DisablePooling) {
    // The text comes from the builder, after the caller's string has been applied, not from the
    // caller's string itself.
    PoolParams->ConnectionString = GetConnectString();
    TPythonConnectionPool* settings = pooling->GetPool(PoolId);
    PoolParams->PoolId = PoolId;
    PoolParams->MinPoolSize = settings->GetMinSize();
    PoolParams->MaxPoolSize = settings->GetMaxSize();
    PoolParams->ConnectionLifetime = static_cast<uint32_t>(settings->GetLifetime());
    PoolParams->Validate = settings->GetValidate();
    Variant timeout;
    // An unset timeout leaves the value PoolParams already has. This must precede GetConnection,
    // which receives the parameters.
    if (Core->GetProp(prConnectionTimeout, timeout) && !timeout.IsEmpty() && !timeout.IsNull())
      PoolParams->ConnectionTimeout = timeout.AsInteger();
    std::unique_ptr<TCRConnection> pooled = GetPoolManagerClass().GetConnection(*PoolParams);
    if (pooled && TakePooled(pooled)) {
      AfterOpenPooled();
      return;
    }
    // None to reuse: this connection's own core connection opens (Open) and
    // goes to the pool on close, in the slot the pool counted for it.
    Core->Pool = PoolParams->PoolRef;
    // Pool must be set before the connection is opened: Close looks at it to choose between
    // returning the connection, giving the slot back and plainly disconnecting.
    Core->PoolVersion = PoolParams->PoolVersionRef;
  }
  AfterOpenPooled();
}

// Takes ownership of `pooled` in both outcomes. On true it has become Core, on false it has been
// destroyed and Core is unchanged, so the caller can go on with its own core connection.
bool TPythonConnection::TakePooled(std::unique_ptr<TCRConnection>& pooled) {
  try {
    ResetPooledSession(*pooled);
  } catch (const std::exception&) {
    // A connection that died while idle (a server restart) or whose set-up
    // failed is dropped, and the caller opens a new one in its place: one
    // dead connection must not fail the connect, nor go back to the pool.
    // A failure of the new one is the one reported.
    pooled->Pool = nullptr;
    // Pool is cleared first so that the dying connection no longer refers to its pool. The slot is
    // not released here, because OpenPooled hands it to the replacement.
    pooled.reset();
    return false;
  }
  // The assignment destroys the core connection made in Create, together with the properties the
  // connection string had set on it; from here on the pooled one is used.
  Core = std::move(pooled);
  Pooled = true;
  return true;
}

void TPythonConnection::ResetPooledSession(TCRConnection& pooled) {
  // The next user must not inherit the previous user's session (temporary
  // tables, SET options, the current database).
  if (!pooled.GetConnected()) throw Exception(tdsmsg::SConnectionBroken);
  // A core connection of another kind, or one without a TDS connector, is accepted as it is, with
  // no reset. A reset that throws makes TakePooled drop the connection.
  auto* ms = dynamic_cast<TMSSQLConnection*>(&pooled);
  if (ms == nullptr || ms->GetTDSConnector() == nullptr) return;
  ms->ResetSession();
}

// The order matters: the Python object is marked closed, then the cursors are closed while the
// core connection still exists, then an open transaction is rolled back, and only then does the
// core connection go to its pool or get dropped. A second call finds no cursors and no Core and
// does nothing.
void TPythonConnection::Close() {
  if (PyObject* instance = PythonInstance()) {
    // From here on the Python object counts as closed.
    Rec(instance)->native = nullptr;
  }
  {
    std::lock_guard<std::recursive_mutex> lock(CursorLock);
    // Taking the front element anew on each round, instead of iterating, allows the closer to
    // remove the cursor from the list itself. The check after the call guarantees that the list
    // shrinks, so the loop ends.
    while (!Cursors.empty()) {
      TPythonObject* cursor = Cursors.front();
      if (CursorCloser != nullptr) CursorCloser(cursor);
      // A closer that did not unregister the cursor (or none): drop it here.
      if (!Cursors.empty() && Cursors.front() == cursor) RegisterCursor(cursor, olRemove);
    }
  }
  if (!Core) return;
  // Rolled back before the hand-over, so that uncommitted work does not reach the pool with the
  // connection.
  if (Core->GetConnected() && InTransaction()) Rollback();
  // A connection that never opened (failed connect) is not handed to a pool.
  if (Core->Pool != nullptr && Core->GetConnected()) {
    // Ownership is given up before the call, so Core is null already and the destructor of this
    // object cannot disconnect a connection that belongs to the pool.
    TCRConnection* core = Core.release();
    core->ReturnToPool();
  } else {
    // The pool counted a slot for the connection it expected back.
    if (Core->Pool != nullptr) Core->Pool->ReleaseSlot();
    Core->Pool = nullptr;
    if (Core->GetConnected()) Disconnect();
    Core.reset();
  }
}

// Switching on with a transaction open commits it. The commit comes before the assignment, so if
// it throws, the old mode stays in force. Switching off starts nothing by itself: the transaction
// begins in BeginAutoTransaction.
void TPythonConnection::SetAutocommit(bool value) {
  if (value == Autocommit) return;
  if (value && Core && Core->GetConnected() && InTransaction()) Commit();
  Autocommit = value;
}

// Guard of the Python methods that need a live server connection; false means the Python error is
// already set and the caller just returns. It accepts null, as Native gives for a closed object,
// and then reports through the module's handler. A broken connection raises OperationalError, a
// closed one InterfaceError.
bool TPythonConnection::CheckOpen(TPythonConnection* connection) {
  if (connection != nullptr && connection->Core && connection->Core->GetConnected()) return true;
  TPythonErrorHandler& handler = connection != nullptr ? connection->ErrorHandler() : ModuleErrorHandler();
  if (connection != nullptr && connection->Core && connection->Core->GetBroken())
    handler.RaiseByName("OperationalError", tdsmsg::SConnectionBroken);
  else
    handler.RaiseByName("InterfaceError", kConnectionClosed);
  return false;
}

void TPythonConnection::RegisterCursor(TPythonObject* cursor, TPythonListOperation operation) {
  // The lock is recursive because Close holds it while calling CursorCloser, which may come back
  // here on the same thread to unregister the cursor.
  std::lock_guard<std::recursive_mutex> lock(CursorLock);
  auto it = std::find(Cursors.begin(), Cursors.end(), cursor);
  // The list does not keep its cursors alive: a cursor the program drops
  // is freed (and leaves the list) at once instead of holding its rows
  // until the connection closes. A cursor in the list is always alive.
  if (operation == olAdd) {
    // Adding a cursor twice keeps one entry, and removing one that is not listed does nothing, so
    // callers need not track whether it is registered.
    if (it != Cursors.end()) return;
    Cursors.push_back(cursor);
  } else if (it != Cursors.end()) {
    Cursors.erase(it);
  }
}

// True only when this call started the transaction; false in autocommit mode or when one is
// already running. Outside autocommit the core connection must exist, as StartTransaction uses it
// unchecked.
bool TPythonConnection::BeginAutoTransaction() {
  if (Autocommit || InTransaction()) return false;
  StartTransaction();
  return true;
}

std::unique_ptr<TCRConnection> TPythonTavrinConnection::CreateCoreConnection() {
  return std::make_unique<TMSSQLConnection>();
}

std::unique_ptr<TPythonConnectionStringBuilder> TPythonTavrinConnection::CreateConnectionStringBuilder() {
  return TConnectionStringBuilder::Create<TPythonTavrinConnectionStringBuilder>(
      TGetPropMethod::Bind<&TPythonConnection::GetProp>(this), TSetPropMethod::Bind<&TPythonConnection::SetProp>(this));
}

void TPythonTavrinConnection::Open() {
  // Set before Connect, and on whichever core connection OpenPooled left in Core, a pooled one
  // included.
  Core->SetProp(prProvider, Variant(int32_t(prDirect)));
  TPythonConnection::Open();
}

// ---------------------------------------------------------------------------
// Python entries

namespace {

// The readied connection type classes (one per module type; never removed:
// a readied type record lives for good).
std::vector<TPythonObjectType*>& ConnectionTypes() {
  // Allocated once and deliberately not deleted, so no static destructor can remove the list while
  // the interpreter may still create objects during exit.
  static auto* list = new std::vector<TPythonObjectType*>();
  return *list;
}

// Picks the registered type that `requested` is or derives from, and lets that type's CreateObject
// choose the native class. With several matches the one registered last wins. The constructor
// arguments are not looked at here; InitConnection handles them.
PyObject* NewConnection(PyTypeObject* requested, PyObject*, PyObject*) {
  TPythonObjectType* type = nullptr;
  for (TPythonObjectType* t : ConnectionTypes())
    if (PyType_IsSubtype(requested, t->TypeRecord())) type = t;
  if (type == nullptr) {
    ModuleErrorHandler().RaiseByName("InterfaceError", "connection type is not available");
    return nullptr;
  }
  return GuardedCall<PyObject*>(ModuleErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
    TPythonObject* native = type->CreateInstance();
    if (native == nullptr) return nullptr;
    PyObject* self = native->PythonInstance();
    // Null marks an object whose __init__ has not stored a connect string yet: InitConnection
    // tests for it, and DeallocConnection may delete it as it stands.
    Rec(self)->connectString = nullptr;
    return self;
  });
}

// Accepts one connection string, keywords, or both. Argument errors are reported before anything
// is opened. Then the texts are joined, the masked form is stored, the properties are applied and
// the pool is asked, and Open connects.
int InitConnection(PyObject* self, PyObject* args, PyObject* kwds) {
  TPythonConnection* connection = Native(self);
  if (connection == nullptr) {
    ModuleErrorHandler().RaiseByName("InterfaceError", kConnectionClosed);
    return -1;
  }
  // There is no reopen: a second __init__ would replace a live session.
  if (Rec(self)->connectString != nullptr) {
    connection->ErrorHandler().RaiseByName("InterfaceError", "connection is already open");
    return -1;
  }
  const Py_ssize_t n = args != nullptr ? PyTuple_Size(args) : 0;
  const Py_ssize_t k = kwds != nullptr ? PyDict_Size(kwds) : 0;
  if (n + k == 0) {
    connection->ErrorHandler().RaiseByName("ProgrammingError", "no arguments specified");
    return -1;
  }
  if (n > 1) {
    connection->ErrorHandler().RaiseByName("ProgrammingError", "incorrect number of arguments");
    return -1;
  }
  // The text holds the password: every copy of it is wiped, and the
  // connection keeps only its masked form (for repr and the attribute).
  std::string text, keywords;
  // Declared after the strings, so it is destroyed before them and wipes them while they still
  // exist, on the early returns too.
  TWipeOnExit wipeTexts(text, keywords);
  if (n == 1) {
    const char* s = nullptr;
    // On failure the error set by PyArg_ParseTuple is left as it is. The "s" format takes a str
    // without embedded null characters, so None is refused here.
    if (!PyArg_ParseTuple(args, "s", &s)) return -1;
    text = s;
  }
  return GuardedCall<int>(connection->ErrorHandler(), "OperationalError", -1, [&]() -> int {
    if (k > 0) {
      // Keywords follow the positional text: connect("Server=a", database="b") gives
      // "Server=a;database=b".
      keywords = DictToConnectString(kwds);
      TSecretString joined(text);
      if (!text.empty()) joined.Append(";");
      joined.Append(keywords);
      // Wiped before the assignment, because growing the string can move it to new memory and
      // leave the old characters behind in the freed block.
      WipeString(text);
      text.assign(joined.data(), joined.size());
    }
    delete[] Rec(self)->connectString;
    // Stored before the open, so repr and `connectstring` do not depend on its outcome. A non-null
    // value also makes the check above refuse a further __init__.
    Rec(self)->connectString = StrNewCopy(connection->Builder().MaskSecrets(text).c_str()).release();
    connection->SetConnectStringAndOpen(text);
    // Called for a pooled connection as well as for a new one: it connects the new one, and it
    // clears type-cast rules left by a pooled connection's previous user.
    connection->Open();
    return 0;
  });
}

// Native is null when close() was called before, and then just the record is left to free.
void DeallocConnection(PyObject* self) {
  if (TPythonConnection* connection = Native(self)) {
    try {
      connection->Close();
    } catch (...) {
      // Deallocation cannot report; the core connection is dropped below.
    }
    // Close has set the record's `native` to null, so the pointer is put back for FreeNativeObject
    // to find and delete the object.
    TPythonObjectType::SetNativeObject(self, kNativeOffset, connection);
    TPythonObjectType::FreeNativeObject(self, kNativeOffset);
  }
  delete[] Rec(self)->connectString;
  Rec(self)->connectString = nullptr;
  Py_TYPE(self)->tp_free(self);
}

// The connect string for display: secret values masked.
std::string ShownConnectString(PyObject* self) {
  const char* text = Rec(self)->connectString;
  if (text == nullptr || *text == '\0') return std::string();
  TPythonConnection* connection = Native(self);
  if (connection != nullptr) return connection->Builder().MaskSecrets(text);
  // Closed: a throw-away builder knows the same keys.
  TPythonTavrinConnection probe;
  // The probe is never opened. It still needs Create, since the constructor alone leaves it
  // without a string builder.
  probe.Create();
  return probe.Builder().MaskSecrets(text);
}

PyObject* ReprConnection(PyObject* self) {
  return GuardedCall<PyObject*>(ModuleErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
    std::string shown = ShownConnectString(self);
    if (shown.empty()) shown = "<unintialized>";
    TPythonConnection* connection = Native(self);
    const TCRConnection* core = connection != nullptr ? connection->CoreConnection() : nullptr;
    const bool connected = core != nullptr && core->GetConnected();
    // A broken connection says so: it is open but can only be closed.
    const bool broken = core != nullptr && core->GetBroken();
    return PyUnicode_FromFormat("<connection object at %p; connectstring=\"%s\", connected=%s%s>",
                                static_cast<void*>(self), shown.c_str(), connected ? "True" : "False",
                                broken ? ", broken=True" : "");
  });
}

// A second close() raises InterfaceError, because the first one has removed the native object.
PyObject* ConnectionClose(PyObject* self, PyObject*) {
  TPythonConnection* connection = Native(self);
  if (connection == nullptr) {
    ModuleErrorHandler().RaiseByName("InterfaceError", kConnectionClosed);
    return nullptr;
  }
  // The module's error handler is used, not the connection's: when an exception leaves the body,
  // `freeAfter` has already destroyed the connection and its handler with it.
  return GuardedCall<PyObject*>(ModuleErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
    // Frees the native object on return and on exception alike, so a failed rollback or disconnect
    // still leaves the Python object closed. The pointer is restored first because Close has
    // cleared it from the record.
    struct TFree {
      PyObject* self;
      TPythonConnection* connection;
      ~TFree() {
        TPythonObjectType::SetNativeObject(self, kNativeOffset, connection);
        TPythonObjectType::FreeNativeObject(self, kNativeOffset);
      }
    } freeAfter{self, connection};
    connection->Close();
    Py_RETURN_NONE;
  });
}

PyObject* ConnectionCursor(PyObject* self, PyObject* args, PyObject* kwds) {
  TPythonConnection* connection = Native(self);
  if (!TPythonConnection::CheckOpen(connection)) return nullptr;
  PyObject* name = Py_None;
  static const char* kKeywords[] = {"name", nullptr};
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O", const_cast<char**>(kKeywords), &name)) return nullptr;
  TPythonModuleType* owner = PythonModuleType();
  TPythonObjectType* cursorType = owner != nullptr ? owner->CursorType() : nullptr;
  if (cursorType == nullptr) {
    connection->ErrorHandler().RaiseByName("NotSupportedError", "cursor is not available");
    return nullptr;
  }
  // Calling the type object runs the cursor's normal construction with the connection and the
  // name; the name is passed as None when it was not given.
  return PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(cursorType->TypeRecord()), self, name, nullptr);
}

PyObject* CommitOrRollback(PyObject* self, bool commit) {
  TPythonConnection* connection = Native(self);
  if (!TPythonConnection::CheckOpen(connection)) return nullptr;
  return GuardedCall<PyObject*>(connection->ErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
    // Without an open transaction both calls succeed and do nothing, for example a second commit()
    // in a row.
    if (connection->InTransaction()) {
      if (commit)
        connection->Commit();
      else
        connection->Rollback();
    }
    Py_RETURN_NONE;
  });
}

PyObject* ConnectionCommit(PyObject* self, PyObject*) { return CommitOrRollback(self, true); }
PyObject* ConnectionRollback(PyObject* self, PyObject*) { return CommitOrRollback(self, false); }

PyObject* ConnectionAddTypeCast(PyObject* self, PyObject* args) {
  TPythonConnection* connection = Native(self);
  if (!TPythonConnection::CheckOpen(connection)) return nullptr;
  return ParseTypeCastArgs(connection, args);
}

PyObject* ConnectionClearTypeCast(PyObject* self, PyObject*) {
  TPythonConnection* connection = Native(self);
  if (!TPythonConnection::CheckOpen(connection)) return nullptr;
  return GuardedCall<PyObject*>(connection->ErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
    connection->ClearTypeCast();
    Py_RETURN_NONE;
  });
}

PyObject* GetAutocommit(PyObject* self, void*) {
  TPythonConnection* connection = Native(self);
  // The plain attributes give None on a closed connection instead of raising.
  if (connection == nullptr) Py_RETURN_NONE;
  return PyBool_FromLong(connection->GetAutocommit());
}

int SetAutocommitAttr(PyObject* self, PyObject* value, void*) {
  TPythonConnection* connection = Native(self);
  TPythonErrorHandler& handler = connection != nullptr ? connection->ErrorHandler() : ModuleErrorHandler();
  // `value` is null when the program deletes the attribute. Just a real bool passes, so
  // `autocommit = 1` raises ProgrammingError. The type is tested before the closed state, so a
  // wrong type on a closed connection gives ProgrammingError too.
  if (value == nullptr || GetPythonValueKind(value) != ptBool) {
    handler.RaiseByName("ProgrammingError", kInvalidParamType);
    return -1;
  }
  if (connection == nullptr) {
    handler.RaiseByName("InterfaceError", kConnectionClosed);
    return -1;
  }
  return GuardedCall<int>(handler, "OperationalError", -1, [&]() -> int {
    connection->SetAutocommit(value == Py_True);
    return 0;
  });
}

PyObject* GetId(PyObject* self, void*) {
  TPythonConnection* connection = Native(self);
  if (connection == nullptr || connection->CoreConnection() == nullptr) Py_RETURN_NONE;
  // The id is the address of the core connection object in this process. Two successive
  // connections that get the same pooled core connection therefore show the same id.
  return PyLong_FromVoidPtr(connection->CoreConnection());
}

PyObject* GetPooled(PyObject* self, void*) {
  TPythonConnection* connection = Native(self);
  if (connection == nullptr) Py_RETURN_NONE;
  // True when TakePooled succeeded. A newly opened connection reports False even if it will go to
  // the pool on close.
  return PyBool_FromLong(connection->GetPooled());
}

PyObject* GetPoolIdAttr(PyObject* self, void*) {
  TPythonConnection* connection = Native(self);
  if (connection == nullptr) Py_RETURN_NONE;
  return PyLong_FromLong(connection->GetPoolId());
}

PyObject* GetExceptionClass(PyObject*, void* closure) {
  // A getter must return a new reference, while the closure set up in InitType is a plain pointer
  // to the class.
  return PyNewRef(static_cast<PyObject*>(closure));
}

// connectstring: read through a getter so that secrets stay masked.
PyObject* GetConnectStringAttr(PyObject* self, void*) {
  return GuardedCall<PyObject*>(ModuleErrorHandler(), "OperationalError", nullptr, [&]() -> PyObject* {
    if (Rec(self)->connectString == nullptr) Py_RETURN_NONE;
    return TextToPythonString(ShownConnectString(self));
  });
}

constexpr const char* kConnectionDoc =
    "One database connection, created by connect(); it makes cursors, keeps type-cast rules and "
    "runs transactions.";

}  // namespace

TPythonConnectionType::TPythonConnectionType(TPythonModuleType* owner) : TPythonObjectType(owner) {}

std::unique_ptr<TPythonObject> TPythonConnectionType::CreateObject() {
  // Create follows at once, because the constructor does not set up the core connection or the
  // string builder.
  auto connection = std::make_unique<TPythonConnection>();
  connection->Create();
  return connection;
}

std::unique_ptr<TPythonObject> TPythonTavrinConnectionType::CreateObject() {
  auto connection = std::make_unique<TPythonTavrinConnection>();
  connection->Create();
  return connection;
}

// Describes the Python type: methods, attributes and slots are filled in first, then the base
// InitType finishes the type with them.
bool TPythonConnectionType::InitType(PyObject* argument) {
  SetNativeObjectOffset(kNativeOffset);
  AddMethod("close", ConnectionClose, METH_NOARGS,
            "close()\nCloses the connection: every later operation raises InterfaceError, also for its "
            "cursors; uncommitted changes are rolled back.");
  AddMethod("cursor", ConnectionCursor, METH_VARARGS | METH_KEYWORDS, "cursor()\nReturns a cursor object.");
  AddMethod("commit", ConnectionCommit, METH_NOARGS, "commit()");
  AddMethod("rollback", ConnectionRollback, METH_NOARGS, "rollback()\nClosing without commit rolls back.");
  AddMethod("addtypecast", reinterpret_cast<PyCFunction>(ConnectionAddTypeCast), METH_VARARGS,
            "addtypecast(what, target)\nThe rule applies to every cursor of the connection.");
  AddMethod("cleartypecast", ConnectionClearTypeCast, METH_NOARGS,
            "cleartypecast()\nRemoves the connection's rules, not those of cursors.");
  AddGetSet("connectstring", GetConnectStringAttr, nullptr,
            "The connection's parameters in the form \"parameter=value;parameter=value\".", nullptr);
  AddGetSet("autocommit", GetAutocommit, SetAutocommitAttr, "Autocommit mode.", nullptr);
  AddGetSet("id", GetId, nullptr, "Id of the server connection.", nullptr);
  AddGetSet("pooled", GetPooled, nullptr, "Whether the server connection came from a pool.", nullptr);
  AddGetSet("pool_id", GetPoolIdAttr, nullptr, "Pool id.", nullptr);
  static const char* const kExceptions[] = {"Warning",          "Error",          "InterfaceError", "DatabaseError",
                                            "DataError",        "OperationalError", "IntegrityError",
                                            "InternalError",    "ProgrammingError", "NotSupportedError"};
  TPythonErrorType* errors = GetOwner()->ErrorType();
  for (const char* name : kExceptions) {
    // The exception classes are looked up now and stored as closures, so they must exist before
    // this type is initialized. A name that is not found gets no attribute, and initialization
    // goes on.
    PyObject* cls = errors != nullptr ? errors->FindException(name) : nullptr;
    if (cls == nullptr) continue;
    AddGetSet(name, GetExceptionClass, nullptr, "DB-API exception class.", cls);
  }
  const std::string name = GetOwner()->ModuleName() + ".connection";
  FillTypeRecord(name.c_str(), sizeof(TPyConnectionRec), kConnectionDoc);
  PyTypeObject* type = TypeRecord();
  type->tp_new = NewConnection;
  type->tp_init = InitConnection;
  type->tp_dealloc = DeallocConnection;
  type->tp_repr = ReprConnection;
  if (!TPythonObjectType::InitType(argument)) return false;
  // Added only after the base InitType succeeded, so NewConnection does not see a type that failed
  // to initialize.
  ConnectionTypes().push_back(this);
  return true;
}

}  // namespace tavrin
