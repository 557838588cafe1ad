// The hub messages' constructors, checks, text forms and ownership, the
// shared ping message and the invocation caller.
#include "json/hub_messages.h"

#include <mutex>

#include "base/clr_exceptions.h"
#include "json/hub_consts.h"
#include "json/json_object_mapper.h"

namespace tavrin::json {

// The values in hub messages are Variants that may carry an object, and the first three helpers
// find, free and describe that object for the message classes. Constructors that can refuse their
// input do so before taking the Variants, and the destructors of completions, stream items and
// owning method invocations release what was taken. The ping is one shared instance, reachable
// only between StartHubMessages and StopHubMessages. The invocation caller hands items, results
// and failures to whichever events are assigned.
TObject* VariantObject(const Variant& V) noexcept {
  if ((V.VarType() & varByRef) != 0) return V.VUnknownRef();
  return VarToObject(V);
}

// A by-reference object is not freed by its variant, so it is deleted explicitly; an owned object
// is left to Clear, since deleting it here as well would free it twice.
void FreeVariantObject(Variant& V) noexcept {
  if ((V.VarType() & varByRef) != 0) delete V.VUnknownRef();
  V.Clear();  // an owned object goes with its variant
}

// Objects are caught before AsString, so they show only their class name, and a reference holding
// null reads the same as a null value.
std::string HubValueText(const Variant& V) {
  if (V.IsEmpty() || V.IsNull()) return "<null>";
  if ((V.VarType() & varByRef) != 0 || VarIsObject(V)) {
    const TObject* object = VariantObject(V);
    return object ? object->ClassName() : "<null>";
  }
  return V.AsString();
}

namespace {

std::string JoinTexts(const std::vector<std::string>& Items) {
  std::string out;
  for (size_t i = 0; i < Items.size(); ++i) {
    if (i) out += ", ";
    out += Items[i];
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Invocations

TKqHubInvocationMessage::TKqHubInvocationMessage(std::string InvocationId) : invocationId_(std::move(InvocationId)) {}

// Copies the pairs, so List stays the caller's. An empty List leaves an empty header list rather
// than null.
void TKqHubInvocationMessage::SetHeaders(const TStrValueStringList* List) {
  if (!List) {
    headers_.reset();
    return;
  }
  // Passing the message's own Headers() back must stop here: Clear would empty the source before
  // the loop copies it.
  if (List == headers_.get()) return;
  if (!headers_) headers_ = std::make_unique<TStrValueStringList>();
  headers_->Clear();
  for (int i = 0; i < List->GetCount(); ++i) headers_->Add(List->GetKey(i), List->GetValueAt(i));
}

TKqHubMethodInvocationMessage::TKqHubMethodInvocationMessage(std::string InvocationId, std::string Target,
                                                             TVariantArray Arguments, bool ArgumentsAsArray,
                                                             bool OwnsArguments, std::vector<std::string> StreamIds)
    : TKqHubInvocationMessage(std::move(InvocationId)),
      target_(std::move(Target)),
      streamIds_(std::move(StreamIds)),
      argumentsAsArray_(ArgumentsAsArray),
      ownsArguments_(false) {
  // Checked before the arguments are taken, so a refused message frees
  // nothing that the caller still holds.
  if (target_.empty()) throw ArgumentException("Target");
  // The flag is set only once the array is in place, so the destructor's loop runs over arguments
  // this message really took.
  arguments_ = std::move(Arguments);
  ownsArguments_ = OwnsArguments;
}

// Delegates with an empty id and no streams, so the Target check still applies. In SignalR an
// invocation without an id expects no completion.
TKqHubMethodInvocationMessage::TKqHubMethodInvocationMessage(std::string Target, TVariantArray Arguments,
                                                             bool ArgumentsAsArray, bool OwnsArguments)
    : TKqHubMethodInvocationMessage(std::string(), std::move(Target), std::move(Arguments), ArgumentsAsArray,
                                    OwnsArguments, {}) {}

// Each by-reference object must appear only once in an owning array, because every element is
// freed separately. Without ownership such objects are left to the caller.
TKqHubMethodInvocationMessage::~TKqHubMethodInvocationMessage() {
  if (ownsArguments_)
    for (Variant& v : arguments_) FreeVariantObject(v);
}

// Strings are neither quoted nor escaped inside Arguments. Id "7", target "Send" and arguments 5
// and null give Arguments: [ 5, <null> ].
std::string TKqHubMethodInvocationMessage::InvocationText(const char* Kind) const {
  std::vector<std::string> args;
  args.reserve(arguments_.size());
  for (const Variant& v : arguments_) args.push_back(HubValueText(v));
  return std::string(Kind) + " { InvocationId: \"" + InvocationId() + "\", Target: \"" + target_ +
         "\", Arguments: [ " + JoinTexts(args) + " ], StreamIds: [ " + JoinTexts(streamIds_) + " ] }";
}

TKqInvocationMessage::TKqInvocationMessage(std::string InvocationId, std::string Target, TVariantArray Arguments,
                                           bool ArgumentsAsArray, bool OwnsArguments,
                                           std::vector<std::string> StreamIds)
    : TKqHubMethodInvocationMessage(std::move(InvocationId), std::move(Target), std::move(Arguments),
                                    ArgumentsAsArray, OwnsArguments, std::move(StreamIds)) {}

// Passes false for ArgumentsAsArray, so a stream invocation never reports that flag.
TKqStreamInvocationMessage::TKqStreamInvocationMessage(std::string InvocationId, std::string Target,
                                                       TVariantArray Arguments, bool OwnsArguments,
                                                       std::vector<std::string> StreamIds)
    : TKqHubMethodInvocationMessage(std::move(InvocationId), std::move(Target), std::move(Arguments), false,
                                    OwnsArguments, std::move(StreamIds)) {}

// ---------------------------------------------------------------------------
// Completions and stream items

TKqCompletionMessage::TKqCompletionMessage(std::string InvocationId, std::string Error, Variant Result,
                                           bool HasResult)
    : TKqHubInvocationMessage(std::move(InvocationId)), error_(std::move(Error)), hasResult_(HasResult) {
  // Tests error_ because the Error parameter has already been moved from. Throwing here skips this
  // class's destructor, so an object referenced by Result is not deleted.
  if (!error_.empty() && hasResult_) throw ArgumentException(sexpectederrororresult);
  result_ = std::move(Result);
}

// No ownership flag exists here: an object passed by reference as Result is deleted with the
// message, even when HasResult is false.
TKqCompletionMessage::~TKqCompletionMessage() { FreeVariantObject(result_); }

std::unique_ptr<TKqCompletionMessage> TKqCompletionMessage::WithError(std::string InvocationId, std::string Error) {
  return std::make_unique<TKqCompletionMessage>(std::move(InvocationId), std::move(Error), Variant(), false);
}

// A null Result still counts as a result, which sets it apart from Empty.
std::unique_ptr<TKqCompletionMessage> TKqCompletionMessage::WithResult(std::string InvocationId, Variant Result) {
  return std::make_unique<TKqCompletionMessage>(std::move(InvocationId), std::string(), std::move(Result), true);
}

std::unique_ptr<TKqCompletionMessage> TKqCompletionMessage::Empty(std::string InvocationId) {
  return std::make_unique<TKqCompletionMessage>(std::move(InvocationId), std::string(), Variant(), false);
}

// Empty("3") gives Completion { InvocationId: "3", Error: <null> }; WithResult("3", 5) adds ",
// Result: 5" before the brace.
std::string TKqCompletionMessage::ToText() const {
  std::string text = "Completion { InvocationId: \"" + InvocationId() + "\", Error: ";
  text += error_.empty() ? std::string("<null>") : "\"" + error_ + "\"";
  if (hasResult_) text += ", Result: " + HubValueText(result_);
  return text + " }";
}

TKqStreamItemMessage::~TKqStreamItemMessage() { FreeVariantObject(item_); }

std::string TKqStreamItemMessage::ToText() const {
  return "StreamItem { InvocationId: \"" + InvocationId() + "\", Item: " + HubValueText(item_) + " }";
}

// ---------------------------------------------------------------------------
// The shared ping message

namespace {

// Made by the unit's start; the ping is made under it on first use. Both are
// freed by the unit's stop, when no other thread may be using them.
std::unique_ptr<std::mutex> g_pingLock;
std::unique_ptr<TKqPingMessage> g_ping;

}  // namespace

void StartHubMessages() { g_pingLock = std::make_unique<std::mutex>(); }

// Pointers obtained from Instance dangle after this. A later start allows a new ping to be made.
void StopHubMessages() {
  g_ping.reset();
  g_pingLock.reset();
}

TKqPingMessage* TKqPingMessage::Instance() {
  // This test runs outside the lock, so starting and stopping must not overlap with calls to
  // Instance.
  if (!g_pingLock) throw InvalidOperationException("The JSON library is not started");
  // Holding the lock over both test and creation gives simultaneous first callers the same
  // message.
  std::lock_guard<std::mutex> hold(*g_pingLock);
  if (!g_ping) g_ping = std::make_unique<TKqPingMessage>();
  return g_ping.get();
}

// ---------------------------------------------------------------------------
// Invocation caller

void TKqInvocationCaller::DoWriteItem(const Variant& Item) {
  if (!OnWriteItem) return;
  try {
    OnWriteItem(this, Item);
  } catch (const std::exception&) {
  }
}

void TKqInvocationCaller::DoComplete(const Variant& Item) {
  if (!OnComplete) return;
  try {
    OnComplete(this, Item);
  } catch (const std::exception&) {
  }
}

void TKqInvocationCaller::DoFail(const Exception* E) {
  // E is passed on as received, so a null E reaches the handler as null.
  if (!OnFail) return;
  try {
    OnFail(this, E);
  } catch (const std::exception&) {
  }
}

void TKqInvocationCaller::AssignTo(TPersistent& Dest) const {
  if (auto* other = dynamic_cast<TKqInvocationCaller*>(&Dest)) {
    // Unassigned events are copied too, clearing whatever the destination had.
    other->OnWriteItem = OnWriteItem;
    other->OnComplete = OnComplete;
    other->OnFail = OnFail;
    return;
  }
  TPersistent::AssignTo(Dest);
}

}  // namespace tavrin::json
