// The in-memory messages of the SignalR hub protocol: handshake request and
// response, invocations and stream invocations with their arguments, stream
// items, completions, cancellations, pings, closes and the two
// binding-failure messages, plus TKqInvocationCaller, the callbacks that
// follow one invocation.
//
// Ownership: a message owns its Headers, its BindingError, an object held
// in its Result or Item, and the objects in its Arguments when OwnsArguments
// is true. An object travels in a Variant by reference (non-owning, so the
// flag decides) or in the object mapper's owned-object kind, which frees its
// object with the Variant whatever the flag says: that kind cannot be
// copied, so nobody else can hold it. When a constructor refuses its arguments it
// has taken nothing: the caller still owns what it passed. The one ping
// message is shared (TKqPingMessage::Instance) and never freed by callers.
//
// ToText gives a one-line description of a message; it shows argument and
// result values as they are, so it is for a developer's eyes, and nothing in
// the system logs it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/cr_lists.h"
#include "base/rtl_classes.h"
#include "base/rtl_exception.h"
#include "base/rtl_variant.h"
#include "json/json_properties.h"

namespace tavrin::json {

using TVariantArray = std::vector<Variant>;

// The expected type of one value: a variant type code and, for object
// values (ValueType varObjectRef), the class to make, as the object mapper's
// ValueToVariant takes them.
struct TExtTypeInfo {
  TVarType ValueType = varEmpty;
  const TObjectClass* ValueClass = nullptr;
};
using TExtTypeInfoArray = std::vector<TExtTypeInfo>;

// The object V carries: by reference (a type code with varByRef, which the
// variant does not own) or as the object mapper's owned-object kind; else
// null.
TObject* VariantObject(const Variant& V) noexcept;
// Frees the object V carries, if any, and empties V.
void FreeVariantObject(Variant& V) noexcept;
// A value as the messages' text forms show it: "<null>" for empty and null,
// the class name for an object, else the variant's own text.
std::string HubValueText(const Variant& V);

class TKqHubMessage : public TObject {
  TAVRIN_CLASS(TKqHubMessage, TObject)

  TKqHubMessage() = default;
  TKqHubMessage(const TKqHubMessage&) = delete;
  TKqHubMessage& operator=(const TKqHubMessage&) = delete;
  ~TKqHubMessage() override = default;
};

class TKqHubInvocationMessage : public TKqHubMessage {
  TAVRIN_CLASS(TKqHubInvocationMessage, TKqHubMessage)

  explicit TKqHubInvocationMessage(std::string InvocationId);

  // Null while no headers were set.
  TStrValueStringList* Headers() const noexcept { return headers_.get(); }
  // Null frees the headers; otherwise they become a copy of List's pairs.
  void SetHeaders(const TStrValueStringList* List);
  const std::string& InvocationId() const noexcept { return invocationId_; }

 private:
  std::unique_ptr<TStrValueStringList> headers_;
  std::string invocationId_;
};

class TKqHubMethodInvocationMessage : public TKqHubInvocationMessage {
  TAVRIN_CLASS(TKqHubMethodInvocationMessage, TKqHubInvocationMessage)

  // An empty Target raises ArgumentException "Target".
  TKqHubMethodInvocationMessage(std::string InvocationId, std::string Target, TVariantArray Arguments,
                                bool ArgumentsAsArray, bool OwnsArguments, std::vector<std::string> StreamIds);
  TKqHubMethodInvocationMessage(std::string Target, TVariantArray Arguments, bool ArgumentsAsArray,
                                bool OwnsArguments);
  ~TKqHubMethodInvocationMessage() override;

  const std::string& Target() const noexcept { return target_; }
  const std::vector<std::string>& StreamIds() const noexcept { return streamIds_; }
  const TVariantArray& Arguments() const noexcept { return arguments_; }
  bool ArgumentsAsArray() const noexcept { return argumentsAsArray_; }
  bool OwnsArguments() const noexcept { return ownsArguments_; }

 protected:
  // "<Kind> { InvocationId: "..", Target: "..", Arguments: [ .. ], StreamIds: [ .. ] }"
  std::string InvocationText(const char* Kind) const;

 private:
  std::string target_;
  std::vector<std::string> streamIds_;
  TVariantArray arguments_;
  bool argumentsAsArray_;
  bool ownsArguments_;
};

class TKqInvocationMessage : public TKqHubMethodInvocationMessage {
  TAVRIN_CLASS(TKqInvocationMessage, TKqHubMethodInvocationMessage)

  TKqInvocationMessage(std::string InvocationId, std::string Target, TVariantArray Arguments, bool ArgumentsAsArray,
                       bool OwnsArguments, std::vector<std::string> StreamIds = {});

  std::string ToText() const { return InvocationText("InvocationMessage"); }
};

class TKqStreamInvocationMessage : public TKqHubMethodInvocationMessage {
  TAVRIN_CLASS(TKqStreamInvocationMessage, TKqHubMethodInvocationMessage)

  TKqStreamInvocationMessage(std::string InvocationId, std::string Target, TVariantArray Arguments,
                             bool OwnsArguments, std::vector<std::string> StreamIds = {});

  std::string ToText() const { return InvocationText("StreamInvocation"); }
};

class TKqHandshakeRequestMessage : public TKqHubMessage {
  TAVRIN_CLASS(TKqHandshakeRequestMessage, TKqHubMessage)

  TKqHandshakeRequestMessage(std::string Protocol, int32_t Version)
      : protocol_(std::move(Protocol)), version_(Version) {}

  const std::string& Protocol() const noexcept { return protocol_; }
  int32_t Version() const noexcept { return version_; }

 private:
  std::string protocol_;
  int32_t version_;
};

class TKqHandshakeResponseMessage : public TKqHubMessage {
  TAVRIN_CLASS(TKqHandshakeResponseMessage, TKqHubMessage)

  TKqHandshakeResponseMessage(int32_t MinorVersion, std::string Error)
      : error_(std::move(Error)), minorVersion_(MinorVersion) {}

  const std::string& Error() const noexcept { return error_; }
  int32_t MinorVersion() const noexcept { return minorVersion_; }

 private:
  std::string error_;
  int32_t minorVersion_;
};

class TKqCancelInvocationMessage : public TKqHubInvocationMessage {
  TAVRIN_CLASS(TKqCancelInvocationMessage, TKqHubInvocationMessage)

  explicit TKqCancelInvocationMessage(std::string InvocationId) : TKqHubInvocationMessage(std::move(InvocationId)) {}
};

class TKqCloseMessage : public TKqHubMessage {
  TAVRIN_CLASS(TKqCloseMessage, TKqHubMessage)

  explicit TKqCloseMessage(std::string Error) : error_(std::move(Error)) {}

  const std::string& Error() const noexcept { return error_; }

 private:
  std::string error_;
};

class TKqCompletionMessage : public TKqHubInvocationMessage {
  TAVRIN_CLASS(TKqCompletionMessage, TKqHubInvocationMessage)

  // A non-empty Error together with HasResult raises ArgumentException
  // (sexpectederrororresult); Result is then still the caller's.
  TKqCompletionMessage(std::string InvocationId, std::string Error, Variant Result, bool HasResult);
  ~TKqCompletionMessage() override;

  static std::unique_ptr<TKqCompletionMessage> WithError(std::string InvocationId, std::string Error);
  static std::unique_ptr<TKqCompletionMessage> WithResult(std::string InvocationId, Variant Result);
  static std::unique_ptr<TKqCompletionMessage> Empty(std::string InvocationId);

  const std::string& Error() const noexcept { return error_; }
  bool HasResult() const noexcept { return hasResult_; }
  const Variant& Result() const noexcept { return result_; }

  std::string ToText() const;

 private:
  std::string error_;
  bool hasResult_;
  Variant result_;
};

class TKqInvocationBindingFailureMessage : public TKqHubInvocationMessage {
  TAVRIN_CLASS(TKqInvocationBindingFailureMessage, TKqHubInvocationMessage)

  TKqInvocationBindingFailureMessage(std::string InvocationId, std::string Target,
                                     std::unique_ptr<Exception> BindingError)
      : TKqHubInvocationMessage(std::move(InvocationId)),
        bindingError_(std::move(BindingError)),
        target_(std::move(Target)) {}

  const Exception* BindingError() const noexcept { return bindingError_.get(); }
  const std::string& Target() const noexcept { return target_; }

 private:
  std::unique_ptr<Exception> bindingError_;
  std::string target_;
};

class TKqPingMessage : public TKqHubMessage {
  TAVRIN_CLASS(TKqPingMessage, TKqHubMessage)

  // The one shared ping message, made on first use. Raises
  // InvalidOperationException while the JSON library is not started.
  static TKqPingMessage* Instance();

  TKqPingMessage() = default;
};

// The JSON library's unit for the shared ping: the lock (start) and the
// message with it (stop). See json/json_library.h.
void StartHubMessages();
void StopHubMessages();

class TKqStreamBindingFailureMessage : public TKqHubMessage {
  TAVRIN_CLASS(TKqStreamBindingFailureMessage, TKqHubMessage)

  TKqStreamBindingFailureMessage(std::string InvocationId, std::unique_ptr<Exception> BindingError)
      : bindingError_(std::move(BindingError)), invocationId_(std::move(InvocationId)) {}

  const Exception* BindingError() const noexcept { return bindingError_.get(); }
  const std::string& InvocationId() const noexcept { return invocationId_; }

 private:
  std::unique_ptr<Exception> bindingError_;
  std::string invocationId_;
};

class TKqStreamItemMessage : public TKqHubInvocationMessage {
  TAVRIN_CLASS(TKqStreamItemMessage, TKqHubInvocationMessage)

  TKqStreamItemMessage(std::string InvocationId, Variant Item)
      : TKqHubInvocationMessage(std::move(InvocationId)), item_(std::move(Item)) {}
  ~TKqStreamItemMessage() override;

  const Variant& Item() const noexcept { return item_; }

  std::string ToText() const;

 private:
  Variant item_;
};

class TKqInvocationCaller;
using TKqOnWriteItem = TMethod<void(TObject* Sender, const Variant& Item)>;
using TKqOnComplete = TMethod<void(TObject* Sender, const Variant& Item)>;
using TKqOnFail = TMethod<void(TObject* Sender, const Exception* E)>;

// Follows one invocation. Each Do* calls its event, when assigned, with the
// caller as Sender; what the handler raises stays with the caller, so that
// one handler's failure never ends the connection's message loop.
class TKqInvocationCaller : public TPersistent {
 public:
  TAVRIN_CLASS(TKqInvocationCaller, TPersistent)

  TKqOnWriteItem OnWriteItem;
  TKqOnComplete OnComplete;
  TKqOnFail OnFail;

  virtual void DoWriteItem(const Variant& Item);
  virtual void DoComplete(const Variant& Item);
  virtual void DoFail(const Exception* E);

 protected:
  // Copies the three events to another caller; else the inherited behaviour.
  void AssignTo(TPersistent& Dest) const override;
};

}  // namespace tavrin::json
