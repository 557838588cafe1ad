// The records that make session resumption possible (a negotiated session
// with its master secret and the tickets issued for it) and TKqAsyncResult,
// the completion record of an asynchronous TLS operation.
// Invariants: a session that stops being valid holds no master secret (the
// bytes are zeroed before they are released), no extended-master-secret
// flag and no ticket; a ticket list owns its tickets and copies keep each
// ticket's class; an asynchronous result completes once, its callback runs
// inside the caller's lock, and its waiters are woken after the callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/cr_lists.h"
#include "base/kq_base_utils.h"
#include "base/rtl_classes.h"
#include "base/rtl_exception.h"
#include "base/rtl_intf.h"
#include "base/rtl_threads.h"
#include "base/rtl_types.h"
#include "crypto/tls_types.h"

namespace tavrin {

class TKqCertificate;
class TTLSHelloExtensions;

// The clock of hello randoms and ticket times: seconds since 1970 UTC as the
// 32 unsigned bits the wire carries (no time-zone shift between peers, no
// sign flip in 2038).
uint32_t TlsUnixTime();

class TKqNewSessionTicket : public TPersistent {
 public:
  TAVRIN_CLASS(TKqNewSessionTicket, TPersistent)

  TKqNewSessionTicket() = default;
  TKqNewSessionTicket(const TKqNewSessionTicket&) = delete;
  TKqNewSessionTicket& operator=(const TKqNewSessionTicket&) = delete;

  // The virtual constructor: an empty ticket of this object's class.
  virtual std::unique_ptr<TKqNewSessionTicket> CreateSameClass() const;

  // TlsUnixTime when the ticket was received or created.
  uint32_t ReceivedTime = 0;
  // Seconds; for a ticket read from a client's pre_shared_key extension the
  // obfuscated ticket age.
  uint32_t Lifetime = 0;
  uint32_t AgeAdd = 0;
  TBytes Nonce;
  TBytes Ticket;
  TBytes Binder;

 protected:
  void AssignTo(TPersistent& Dest) const override;
};

// A TLS 1.3 NewSessionTicket, which carries extensions of its own; the
// extension list joins this class with the hello-extension list.
class TKqNewSessionTicketExt : public TKqNewSessionTicket {
 public:
  TAVRIN_CLASS(TKqNewSessionTicketExt, TKqNewSessionTicket)

  TKqNewSessionTicketExt();
  ~TKqNewSessionTicketExt() override;

  std::unique_ptr<TKqNewSessionTicket> CreateSameClass() const override;

  // The ticket's own extensions (owned); copies clone them.
  TTLSHelloExtensions& Extensions() noexcept { return *ExtensionList; }
  const TTLSHelloExtensions& Extensions() const noexcept { return *ExtensionList; }

 protected:
  void AssignTo(TPersistent& Dest) const override;

 private:
  std::unique_ptr<TTLSHelloExtensions> ExtensionList;
};

class TKqNewSessionTicketList {
 public:
  TKqNewSessionTicketList() = default;
  TKqNewSessionTicketList(const TKqNewSessionTicketList&) = delete;
  TKqNewSessionTicketList& operator=(const TKqNewSessionTicketList&) = delete;

  int Count() const noexcept { return Items.Count(); }
  TKqNewSessionTicket* GetItem(int Index) const { return static_cast<TKqNewSessionTicket*>(Items.Items(Index)); }
  // Frees the ticket it replaces.
  void SetItem(int Index, std::unique_ptr<TKqNewSessionTicket> Ticket);
  int Add(std::unique_ptr<TKqNewSessionTicket> Ticket);
  void Clear() { Items.Clear(); }
  // Clear, then a copy of each source ticket of the source ticket's class.
  void Assign(const TKqNewSessionTicketList& Source);

 private:
  TCRObjectList Items;
};

class TKqSSLSessionInfo : public TPersistent {
 public:
  TAVRIN_CLASS(TKqSSLSessionInfo, TPersistent)

  TKqSSLSessionInfo() = default;
  TKqSSLSessionInfo(const TKqSSLSessionInfo&) = delete;
  TKqSSLSessionInfo& operator=(const TKqSSLSessionInfo&) = delete;
  ~TKqSSLSessionInfo() override;

  bool GetValid() const noexcept { return Valid; }
  // False runs Clear.
  void SetValid(bool Value);
  // Wipes the master secret, drops the extended-master-secret flag and the
  // tickets.
  void Clear();

  const TBytes& GetMasterSecret() const noexcept { return MasterSecret; }
  // A copy; the old bytes are wiped first.
  void SetMasterSecret(const TBytes& Bytes);

  TKqNewSessionTicketList& Tickets() noexcept { return TicketList; }
  const TKqNewSessionTicketList& Tickets() const noexcept { return TicketList; }

  void Assign(const TPersistent* Source) override;

  // Called with the master secret's bytes after they are zeroed and before
  // they are released, so a test can see that nothing of the secret is left.
  static void (*OnMasterSecretWiped)(const uint8_t* Bytes, size_t Count);

  TKqSSLCipherAlgorithm CipherAlgorithm = caNone;
  TKqCompression Compression = csNone;
  TKqSSLProtocol Protocol = spSsl3;
  // The peer's certificate, shared with the handshake layer that received
  // it: a copy of the session (a saved one resumed by a later connection)
  // keeps it alive after that connection is gone.
  std::shared_ptr<TKqCertificate> RemoteCertificate;
  bool DisableInsertEmptyFragment = false;
  TBytes SessionId;
  uint32_t ExtendedMasterSecret = 0;
  TBytes TicketNonce;
  uint32_t TicketNonceCounter = 0;

 private:
  void WipeMasterSecret() noexcept;

  bool Valid = false;
  TBytes MasterSecret;
  TKqNewSessionTicketList TicketList;
};

// ---------------------------------------------------------------------------
// Asynchronous results.

class IKqAsyncResult : public virtual IInterface {
 public:
  virtual void* AsyncState() const noexcept = 0;
  // Made on first request; set once the operation completed.
  virtual TEvent& AsyncWaitHandle() = 0;
  virtual bool IsCompleted() const noexcept = 0;
};

using TKqAsyncCallback = std::function<void(const TIntfPtr<IKqAsyncResult>& Result)>;

class TKqAsyncResult : public TInterfacedObject, public IKqAsyncResult {
 public:
  TAVRIN_CLASS(TKqAsyncResult, TInterfacedObject)

  // Lock (not owned) may be null; the callback runs inside it.
  TKqAsyncResult(TKqAsyncCallback Callback, void* State, std::recursive_mutex* Lock);

  void* AsyncState() const noexcept override { return State; }
  TEvent& AsyncWaitHandle() override;
  bool IsCompleted() const noexcept override;

  // Only the first call of Complete or CompleteWithStoredError counts. Error
  // (may be null) is stored before the callback runs.
  void Complete(std::unique_ptr<Exception> Error);
  void CompleteWithStoredError();
  void SetError(std::unique_ptr<Exception> Error);
  // Raises the stored error once (removing it); nothing when none is stored.
  void RaiseStoredError();

 private:
  TKqAsyncCallback Callback;
  void* State;
  std::recursive_mutex* Lock;
  // Guards the fields below, never held while the callback runs.
  mutable std::mutex Guard;
  bool Completed = false;
  std::unique_ptr<Exception> Error;
  std::unique_ptr<TEvent> WaitEvent;
};

}  // namespace tavrin
