// TCRAlerter, the base of a server-event alerter: the connection and
// transaction it listens on, the names of the events it waits for and the
// callbacks that hear an event or an error. A provider's alerter supplies
// the listening itself; this base only keeps the state and refuses every
// property but the one it accepts.
// Invariants: EventNames is owned and lives as long as the alerter; the
// connection and transaction are not owned; Active is false until a
// provider's alerter starts listening.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "base/rtl_classes.h"
#include "base/rtl_variant.h"

namespace tavrin {

class TCRConnection;
class TCRTransaction;

using TCRAlerterEventCallback = TMethod<void(const std::string& EventName, const std::string& Message)>;
using TCRAlerterErrorCallback = TMethod<void(const std::exception& E)>;

class TCRAlerter : public TObject {
 public:
  TAVRIN_CLASS(TCRAlerter, TObject)

  TCRAlerter();
  ~TCRAlerter() override;
  TCRAlerter(const TCRAlerter&) = delete;
  TCRAlerter& operator=(const TCRAlerter&) = delete;

  virtual void SetConnection(TCRConnection* Value) { Connection = Value; }
  virtual void SetTransaction(TCRTransaction* Value) { Transaction = Value; }
  // Property 5 is accepted and changes nothing; any other id raises the
  // internal-error text.
  virtual bool SetProp(int32_t Prop, const Variant& Value);
  // The base keeps no readable property: "The TCRAlerter.GetProp function
  // must be overriden".
  virtual bool GetProp(int32_t Prop, Variant& Value);
  // What a provider's alerter supplies.
  virtual void SendEvent(const std::string& EventName, const std::string& Message) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual bool GetActive() const { return Active; }

  TCRConnection* GetConnection() const noexcept { return Connection; }
  TCRTransaction* GetTransaction() const noexcept { return Transaction; }
  TStringList& GetEventNames() const noexcept { return *EventNames; }

  TCRAlerterEventCallback OnEvent;
  TCRAlerterErrorCallback OnError;

 protected:
  TCRConnection* Connection = nullptr;
  TCRTransaction* Transaction = nullptr;
  std::unique_ptr<TStringList> EventNames;
  bool Active = false;
};

}  // namespace tavrin
