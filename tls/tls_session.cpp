// Sessions, tickets and asynchronous results declared in tls_session.h.
#include "tls/tls_session.h"

#include "base/kq_errors.h"
#include "base/secure_wipe.h"
#include "tls/tls_hello_extensions.h"

namespace tavrin {

// Keeps a session's master secret and tickets copyable and wipeable, and carries an asynchronous
// operation to its completion. Copying a session replaces the secret by way of the wipe, then has
// the ticket list clone its tickets one by one through CreateSameClass and Assign, so subclass
// data survives. Invalidating, clearing and destroying a session all meet in the same wipe. An
// asynchronous result keeps its flag, error and event under one mutex, which is released before
// the callback runs, so the callback can query the result without deadlock.
uint32_t TlsUnixTime() { return static_cast<uint32_t>(GetUnixTimeUTC()); }

// ---------------------------------------------------------------------------
// Tickets.

std::unique_ptr<TKqNewSessionTicket> TKqNewSessionTicket::CreateSameClass() const {
  return std::make_unique<TKqNewSessionTicket>();
}

void TKqNewSessionTicket::AssignTo(TPersistent& Dest) const {
  auto* dest = dynamic_cast<TKqNewSessionTicket*>(&Dest);
  if (!dest) {
    TPersistent::AssignTo(Dest);
    return;
  }
  dest->ReceivedTime = ReceivedTime;
  dest->Lifetime = Lifetime;
  dest->AgeAdd = AgeAdd;
  dest->Nonce = Nonce;
  dest->Ticket = Ticket;
  dest->Binder = Binder;
}

std::unique_ptr<TKqNewSessionTicket> TKqNewSessionTicketExt::CreateSameClass() const {
  return std::make_unique<TKqNewSessionTicketExt>();
}

TKqNewSessionTicketExt::TKqNewSessionTicketExt() : ExtensionList(std::make_unique<TTLSHelloExtensions>()) {}

// Defined here because the header only forward-declares TTLSHelloExtensions, and unique_ptr needs
// the complete type to delete it.
TKqNewSessionTicketExt::~TKqNewSessionTicketExt() = default;

void TKqNewSessionTicketExt::AssignTo(TPersistent& Dest) const {
  TKqNewSessionTicket::AssignTo(Dest);
  // The base call has copied the common fields by now. A plain TKqNewSessionTicket as destination
  // fails this cast and simply goes without the extensions.
  if (auto* dest = dynamic_cast<TKqNewSessionTicketExt*>(&Dest)) dest->Extensions().Assign(Extensions());
}

void TKqNewSessionTicketList::SetItem(int Index, std::unique_ptr<TKqNewSessionTicket> Ticket) {
  Items.SetItems(Index, Ticket.get());
  // Ownership is given up only after the list has taken the pointer; if SetItems throws, the
  // unique_ptr still frees the ticket. Add keeps the same order.
  Ticket.release();
}

int TKqNewSessionTicketList::Add(std::unique_ptr<TKqNewSessionTicket> Ticket) {
  const int index = Items.Add(Ticket.get());
  Ticket.release();
  return index;
}

void TKqNewSessionTicketList::Assign(const TKqNewSessionTicketList& Source) {
  // Without this test Clear would destroy the very tickets about to be copied.
  if (&Source == this) return;
  Clear();
  for (int i = 0; i < Source.Count(); ++i) {
    const TKqNewSessionTicket* src = Source.GetItem(i);
    // Empty slots are not copied, so later tickets may get a lower index than in the source.
    if (!src) continue;
    std::unique_ptr<TKqNewSessionTicket> copy = src->CreateSameClass();
    copy->Assign(src);
    Add(std::move(copy));
  }
}

// ---------------------------------------------------------------------------
// Sessions.

void (*TKqSSLSessionInfo::OnMasterSecretWiped)(const uint8_t* Bytes, size_t Count) = nullptr;

TKqSSLSessionInfo::~TKqSSLSessionInfo() { WipeMasterSecret(); }

void TKqSSLSessionInfo::WipeMasterSecret() noexcept {
  SecureZero(MasterSecret.data(), MasterSecret.size());
  if (OnMasterSecretWiped && !MasterSecret.empty()) OnMasterSecretWiped(MasterSecret.data(), MasterSecret.size());
  WipeBytes(MasterSecret);
}

void TKqSSLSessionInfo::SetValid(bool Value) {
  Valid = Value;
  if (!Value) Clear();
}

void TKqSSLSessionInfo::Clear() {
  WipeMasterSecret();
  ExtendedMasterSecret = 0;
  TicketList.Clear();
}

void TKqSSLSessionInfo::SetMasterSecret(const TBytes& Bytes) {
  // GetMasterSecret returns a reference to this same array, so passing it back would wipe the
  // bytes before they could be copied.
  if (&Bytes == &MasterSecret) return;
  WipeMasterSecret();
  MasterSecret = Bytes;
}

void TKqSSLSessionInfo::Assign(const TPersistent* Source) {
  const auto* src = dynamic_cast<const TKqSSLSessionInfo*>(Source);
  if (!src) {
    TPersistent::Assign(Source);
    return;
  }
  if (src == this) return;
  Valid = src->Valid;
  CipherAlgorithm = src->CipherAlgorithm;
  Compression = src->Compression;
  Protocol = src->Protocol;
  RemoteCertificate = src->RemoteCertificate;
  DisableInsertEmptyFragment = src->DisableInsertEmptyFragment;
  SessionId = src->SessionId;
  // Not a plain assignment: the destination's old secret has to be wiped before its buffer is
  // reused or released.
  SetMasterSecret(src->MasterSecret);
  ExtendedMasterSecret = src->ExtendedMasterSecret;
  TicketNonce = src->TicketNonce;
  TicketNonceCounter = src->TicketNonceCounter;
  TicketList.Assign(src->TicketList);
}

// ---------------------------------------------------------------------------
// Asynchronous results.

TKqAsyncResult::TKqAsyncResult(TKqAsyncCallback Callback, void* State, std::recursive_mutex* Lock)
    : Callback(std::move(Callback)), State(State), Lock(Lock) {}

TEvent& TKqAsyncResult::AsyncWaitHandle() {
  std::lock_guard<std::mutex> guard(Guard);
  // A handle first requested after completion must start out set, since Complete found no event to
  // signal and will not run again.
  if (!WaitEvent) WaitEvent = std::make_unique<TEvent>(Completed);
  return *WaitEvent;
}

bool TKqAsyncResult::IsCompleted() const noexcept {
  std::lock_guard<std::mutex> guard(Guard);
  return Completed;
}

void TKqAsyncResult::SetError(std::unique_ptr<Exception> Value) {
  std::lock_guard<std::mutex> guard(Guard);
  Error = std::move(Value);
}

void TKqAsyncResult::Complete(std::unique_ptr<Exception> Value) {
  {
    std::lock_guard<std::mutex> guard(Guard);
    // A second completion drops its error and runs no callback, so the first result stands.
    if (Completed) return;
    Error = std::move(Value);
    Completed = true;
  }
  // The callback may drop the caller's last reference; this one keeps the
  // object alive until the waiters are woken.
  TIntfPtr<IKqAsyncResult> self(static_cast<IKqAsyncResult*>(this));
  if (Callback) {
    if (Lock) {
      // The mutex is recursive, so a thread that already holds it can complete the operation
      // without blocking itself.
      std::lock_guard<std::recursive_mutex> locked(*Lock);
      Callback(self);
    } else {
      Callback(self);
    }
  }
  std::lock_guard<std::mutex> guard(Guard);
  if (WaitEvent) WaitEvent->SetEvent();
}

void TKqAsyncResult::CompleteWithStoredError() {
  std::unique_ptr<Exception> stored;
  {
    std::lock_guard<std::mutex> guard(Guard);
    // The error is moved out and Guard released first, because Complete takes the same
    // non-recursive mutex and overwrites Error with its argument.
    stored = std::move(Error);
  }
  Complete(std::move(stored));
}

void TKqAsyncResult::RaiseStoredError() {
  std::unique_ptr<Exception> stored;
  {
    std::lock_guard<std::mutex> guard(Guard);
    stored = std::move(Error);
  }
  if (stored) RaiseKqException(*stored);
}

}  // namespace tavrin
