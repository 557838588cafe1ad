// The transport-free hub client of the tests (hub_json_test_client.h).
#include "json/hub_json_test_client.h"

#include <algorithm>

#include "base/clr_exceptions.h"
#include "base/kq_memory.h"
#include "base/kq_pipes.h"
#include "json/hub_protocol.h"

namespace tavrin::json::testing {

// Builds the byte records a hub client sends and turns received bytes back into messages, with the
// protocol object doing the encoding and parsing. Invoke and Stream file the expected types under
// a fresh id in the binder before they return a record, and Receive hands that binder to the
// parser, which can then look up the types for a reply. Bytes not yet parsed are kept between
// calls to Receive, and the first record it reads has to be the handshake response.
bool TestBinder::TryGetParameterTypes(const std::string& Target, TExtTypeInfoArray& ParameterTypes,
                                      bool& ArgumentsAsArray) {
  const auto found = Methods.find(Target);
  if (found == Methods.end()) return false;
  // Both outputs are written only for a registered name; on false they keep the caller's values.
  ParameterTypes = found->second.Types;
  ArgumentsAsArray = found->second.ArgumentsAsArray;
  return true;
}

namespace {

TExtTypeInfo Lookup(const std::map<std::string, TExtTypeInfo>& Types, const std::string& InvocationId) {
  const auto found = Types.find(InvocationId);
  if (found == Types.end()) throw InvalidOperationException("No invocation with the id '" + InvocationId + "'");
  return found->second;
}

std::string AsText(const TBytes& Bytes) { return std::string(Bytes.begin(), Bytes.end()); }

}  // namespace

TExtTypeInfo TestBinder::GetReturnType(const std::string& InvocationId) { return Lookup(ReturnTypes, InvocationId); }

TExtTypeInfo TestBinder::GetStreamItemType(const std::string& InvocationId) {
  return Lookup(ItemTypes, InvocationId);
}

std::unique_ptr<TKqReadOnlySequence> OneSegment(TKqBufferSegment& Segment, const std::string& Bytes) {
  int32_t size = 0;
  uint8_t* memory = KqMemoryPool()->Rent(static_cast<int32_t>(Bytes.size()), size);
  Segment.SetOwnedMemory(memory, size);
  std::copy(Bytes.begin(), Bytes.end(), Segment.AvailableMemory().Ptr());
  // The rented block may be larger than asked for, so the end is set to the byte count, not to
  // size.
  Segment.SetEnd(static_cast<int32_t>(Bytes.size()));
  return std::make_unique<TKqReadOnlySequence>(&Segment, 0, &Segment, Segment.End());
}

HubTestClient::HubTestClient() : binder_(MakeIntf<TestBinder>()) {}

std::string HubTestClient::Handshake() const {
  TKqPipe pipe;
  TKqHandshakeProtocol::WriteRequestMessage(TKqHandshakeRequestMessage(protocol_.Name(), protocol_.Version()),
                                            pipe.Writer());
  pipe.Writer().Flush();
  TKqReadResult result;
  if (!pipe.Reader().TryRead(result)) return {};
  // The bytes are copied out before AdvanceTo gives the buffer back to the pipe.
  std::string out = AsText(result.Buffer->ToArray());
  pipe.Reader().AdvanceTo(result.Buffer->GetEnd());
  return out;
}

std::vector<std::unique_ptr<TKqHubMessage>> HubTestClient::Receive(const std::string& Bytes) {
  pending_ += Bytes;
  std::vector<std::unique_ptr<TKqHubMessage>> messages;
  if (pending_.empty()) return messages;
  // One segment over everything pending; what the reads leave stays pending.
  TKqBufferSegment segment;
  auto buffer = OneSegment(segment, pending_);
  // Runs on every way out, exceptions included, and drops the consumed front of pending: with 10
  // bytes pending and 4 left in buffer, the first 6 go. It holds buffer by reference to see how
  // far the parsers got, and must be declared after buffer so that it is destroyed first.
  struct TKeepRest {
    std::string& pending;
    std::unique_ptr<TKqReadOnlySequence>& buffer;
    ~TKeepRest() { pending.erase(0, pending.size() - static_cast<size_t>(buffer->GetSequenceLength())); }
  } keep{pending_, buffer};
  // Once handshake_ is set this parse is skipped. Messages that arrive together with the response
  // are read in the same call.
  if (!handshake_ && !TKqHandshakeProtocol::ParseHandshakeResponse(buffer, handshake_)) return messages;
  std::unique_ptr<TKqHubMessage> message;
  while (protocol_.TryParseMessage(buffer, binder_, message)) messages.push_back(std::move(message));
  return messages;
}

std::string HubTestClient::Record(const TKqHubMessage& Message) { return AsText(protocol_.GetMessageBytes(Message)); }

std::string HubTestClient::Invoke(const std::string& Target, TVariantArray Arguments, TExtTypeInfo ReturnType) {
  const std::string id = NextId();
  binder_->ReturnTypes[id] = ReturnType;
  return Record(TKqInvocationMessage(id, Target, std::move(Arguments), false, true));
}

std::string HubTestClient::Stream(const std::string& Target, TVariantArray Arguments, TExtTypeInfo ItemType) {
  const std::string id = NextId();
  binder_->ItemTypes[id] = ItemType;
  // A stream ends in a completion without a result.
  binder_->ReturnTypes[id] = TypeOf(varEmpty);
  return Record(TKqStreamInvocationMessage(id, Target, std::move(Arguments), true));
}

std::string HubTestClient::Send(const std::string& Target, TVariantArray Arguments) {
  // The empty id marks that no reply is expected, so nothing is registered and no number is used
  // up: Invoke, Send, Invoke gives "0", "", "1".
  return Record(TKqInvocationMessage("", Target, std::move(Arguments), false, true));
}

std::string HubTestClient::Ping() { return Record(TKqPingMessage()); }

std::string HubTestClient::Close() { return Record(TKqCloseMessage("")); }

}  // namespace tavrin::json::testing
