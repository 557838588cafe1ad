// Transport handler base, the handler Vio and the handler registry.
#include "vio/io_handler.h"

#include <algorithm>
#include <map>

#include "base/net_exceptions.h"

namespace tavrin {

namespace {

// Being [[noreturn]], it lets the int32_t and bool defaults below consist of this call alone,
// without a return value.
[[noreturn]] void FunctionMustBeOverriden(const char* Name) {
  throw Exception(Format(crvio::SFunctionMustBeOverriden, Name));
}

[[noreturn]] void ProcedureMustBeOverriden(const char* Name) {
  throw Exception(Format(crvio::SProcedureMustBeOverriden, Name));
}

struct THandlerRegistry {
  std::mutex Lock;
  std::map<std::string, TIOHandlerFactory> Factories;
};

// The function-local static is built on first use, under the language's thread-safe
// initialisation. A factory can therefore be registered from another file's static initialiser,
// whatever order those run in.
THandlerRegistry& Registry() {
  static THandlerRegistry r;
  return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// TCRIOHandler

void TCRIOHandler::SetIsSecure(TObject*, bool) {}
// A handler without security support answers false here instead of raising, unlike most defaults
// below, so callers can ask any handler.
bool TCRIOHandler::GetIsSecure(TObject*) { return false; }
void TCRIOHandler::Renegotiate(TObject*) { ProcedureMustBeOverriden("TCRIOHandler.Renegotiate"); }
std::string TCRIOHandler::GetHandlerName() const { return std::string(); }
void TCRIOHandler::Disconnect(TObject*) { ProcedureMustBeOverriden("TCRIOHandler.Disconnect"); }

int32_t TCRIOHandler::ReadNoWait(TObject*, uint8_t*, int32_t, int32_t) {
  FunctionMustBeOverriden("TCRIOHandler.ReadNoWait");
}
int32_t TCRIOHandler::Read(TObject*, uint8_t*, int32_t, int32_t) { FunctionMustBeOverriden("TCRIOHandler.Read"); }
int32_t TCRIOHandler::Write(TObject*, const uint8_t*, int32_t, int32_t) {
  FunctionMustBeOverriden("TCRIOHandler.Write");
}
bool TCRIOHandler::WaitForData(TObject*, int32_t) { FunctionMustBeOverriden("TCRIOHandler.WaitForData"); }
int32_t TCRIOHandler::GetTimeout(TObject*) { FunctionMustBeOverriden("TCRIOHandler.GetTimeout"); }
void TCRIOHandler::SetTimeout(TObject*, int32_t) { ProcedureMustBeOverriden("TCRIOHandler.SetTimeout"); }
void TCRIOHandler::SetInternalIOHandler(TCRIOHandler*) {
  ProcedureMustBeOverriden("TCRIOHandler.SetInternalIOHandler");
}

// Answers a copy made under the lock, so the caller can walk it while other threads register or
// unregister. The pointers are not owned, and the copy does not keep their objects alive.
std::vector<TObject*> TCRIOHandler::GetClients() const {
  std::lock_guard<std::mutex> guard(ClientsLock);
  return Clients;
}

// ---------------------------------------------------------------------------
// TCRIOHandlerUtils

void TCRIOHandlerUtils::RegisterVio(TCRIOHandler& IOHandler, TObject* Obj) {
  std::lock_guard<std::mutex> guard(IOHandler.ClientsLock);
  IOHandler.Clients.push_back(Obj);
}

// Erases one entry per call. RegisterVio does not look for duplicates, so an object registered
// twice needs two calls; an unknown object is ignored.
void TCRIOHandlerUtils::UnregisterVio(TCRIOHandler& IOHandler, TObject* Obj) {
  std::lock_guard<std::mutex> guard(IOHandler.ClientsLock);
  auto it = std::find(IOHandler.Clients.begin(), IOHandler.Clients.end(), Obj);
  if (it != IOHandler.Clients.end()) IOHandler.Clients.erase(it);
}

// A second registration under the same name replaces the first. Removing a name that is not there
// does nothing.
void TCRIOHandlerUtils::RegisterHandlerFactory(const std::string& Name, TIOHandlerFactory Factory) {
  THandlerRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  if (Factory)
    r.Factories[Name] = Factory;
  else
    r.Factories.erase(Name);
}

// The answer holds for the moment of the call, as another thread may change the registry right
// after; CreateHandler does its own lookup.
bool TCRIOHandlerUtils::HandlerAvailable(const std::string& Name) {
  THandlerRegistry& r = Registry();
  std::lock_guard<std::mutex> guard(r.Lock);
  return r.Factories.count(Name) != 0;
}

std::unique_ptr<TCRIOHandler> TCRIOHandlerUtils::CreateHandler(const std::string& Name, TObject* Owner) {
  // The factory pointer is copied out under the lock and called after its release. The mutex is
  // not recursive, so a factory that used the registry itself would otherwise deadlock, and a slow
  // one would hold up other threads.
  TIOHandlerFactory factory = nullptr;
  {
    THandlerRegistry& r = Registry();
    std::lock_guard<std::mutex> guard(r.Lock);
    auto it = r.Factories.find(Name);
    if (it != r.Factories.end()) factory = it->second;
  }
  std::unique_ptr<TCRIOHandler> handler = factory ? factory(Owner) : nullptr;
  // Covers both a name without a factory and a factory that answered null, so the caller gets a
  // handler or an exception.
  if (!handler) throw SocketException(crvio::SSecureConnectionNotAvailable);
  return handler;
}

// ---------------------------------------------------------------------------
// TCRVioHandler

TCRVioHandler::TCRVioHandler(const std::string& AHostname, int32_t APort, TCRIOHandler* AIOHandler,
                             const THttpOptions* AHttpOptions, const TProxyOptions* AProxyOptions,
                             const TSSLOptions* ASSLOptions, const TSSHOptions* ASSHOptions, TIPVersion AIPVersion,
                             TVioFamily Family)
    : TCRVio(Family),
      IOHandler(AIOHandler),
      Hostname(AHostname),
      Port(APort),
      IPVersion(AIPVersion),
      HttpOptions(std::make_unique<THttpOptions>()),
      ProxyOptions(std::make_unique<TProxyOptions>()),
      SSLOptions(std::make_unique<TSSLOptions>()),
      SSHOptions(std::make_unique<TSSHOptions>()) {
  // The forwarding methods test Handle alone before they use IOHandler, so a null handler has to
  // be stopped here.
  if (!IOHandler) throw EAssertionFailed("TCRVioHandler needs an I/O handler");
  if (AHttpOptions) HttpOptions->Assign(AHttpOptions);
  if (AProxyOptions) ProxyOptions->Assign(AProxyOptions);
  if (ASSLOptions) SSLOptions->Assign(ASSLOptions);
  if (ASSHOptions) SSHOptions->Assign(ASSHOptions);
}

TCRVioHandler::~TCRVioHandler() {
  CloseOnDestroy();
  // The base destructor's close must not fire OnClose: this Vio never does.
  SetOnClose(nullptr);
  Closed.store(true, std::memory_order_release);
  // Frees the handle while the option copies still exist. Left to the automatic member
  // destruction, which runs in reverse order of declaration, it would go after the options whose
  // addresses Connect gave to the handler.
  Handle.reset();
}

// With a handle, the handler holds the timeout in force; Timeout is the value set while there was
// no handle, and Connect passes it on to the new one.
int32_t TCRVioHandler::GetTimeout() { return Handle ? IOHandler->GetTimeout(Handle.get()) : Timeout; }

void TCRVioHandler::SetTimeout(int32_t Value) {
  if (Handle)
    IOHandler->SetTimeout(Handle.get(), Value);
  else
    Timeout = Value;
}

// Receive and general timeout are one setting here, so changing either changes both.
int32_t TCRVioHandler::GetReceiveTimeout() { return GetTimeout(); }
void TCRVioHandler::SetReceiveTimeout(int32_t Value) { SetTimeout(Value); }

void TCRVioHandler::Connect() {
  TCRVio::TryConnect();
  // The old handle is destroyed before the new connection is opened. If the handler's Connect
  // raises, Handle stays null and the reads and writes below return 0.
  Handle.reset();
  Handle = IOHandler->Connect(Hostname, Port, HttpOptions.get(), ProxyOptions.get(), SSLOptions.get(),
                              SSHOptions.get(), IPVersion);
  // A Timeout of 0 means none was set, and the new handle keeps whatever the handler gave it.
  if (Handle && Timeout > 0) IOHandler->SetTimeout(Handle.get(), Timeout);
}

// Does nothing before the first Connect. As Handle stays set, later calls still reach the handler,
// and what they do on a disconnected handle is the handler's decision.
void TCRVioHandler::Close() {
  if (Handle) IOHandler->Disconnect(Handle.get());
}

// Without a handle the result is 0 bytes, not an exception, so a caller cannot tell that case from
// a read that delivered nothing.
int32_t TCRVioHandler::ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  return Handle ? IOHandler->ReadNoWait(Handle.get(), Buffer, Offset, Count) : 0;
}

// The handler interface has one write operation, so this and Write share it; whether the call
// blocks depends on the handler.
int32_t TCRVioHandler::WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  return Handle ? IOHandler->Write(Handle.get(), Buffer, Offset, Count) : 0;
}

int32_t TCRVioHandler::Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  return WriteNoWait(Buffer, Offset, Count);
}

// Without a handle it answers false at once and does not wait for ATimeout.
bool TCRVioHandler::WaitForData(int32_t ATimeout) {
  return Handle ? IOHandler->WaitForData(Handle.get(), ATimeout) : false;
}

TAsyncResult* TCRVioHandler::BeginRead(TBytes&, int32_t, int32_t, void*, TAsyncCallback) {
  throw Exception(crvio::SVioError);
}

int32_t TCRVioHandler::EndRead(TAsyncResult*) { throw Exception(crvio::SVioError); }

// Ignored without a handle. With one, a handler that does not override Renegotiate raises.
void TCRVioHandler::Renegotiate() {
  if (Handle) IOHandler->Renegotiate(Handle.get());
}

// The value goes straight to the current handle and is not stored, so a call before Connect has no
// effect.
void TCRVioHandler::SetIsSecure(bool Value) {
  if (Handle) IOHandler->SetIsSecure(Handle.get(), Value);
}

bool TCRVioHandler::GetIsSecure() { return Handle ? IOHandler->GetIsSecure(Handle.get()) : false; }

}  // namespace tavrin
