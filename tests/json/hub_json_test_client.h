// A hub client for tests, with no transport of its own: it writes the
// records a client sends and reads the records it receives, so a test can
// drive it from any byte source (a recorded transcript, a WebSocket) with
// two calls: the bytes to send out, and Receive for the bytes that came in.
//
// TestBinder is the binder behind it: client methods registered by name,
// and the result and item types of the invocations the client issued
// (looked up by invocation id; an unknown id raises
// InvalidOperationException, as a stray completion would in a client).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/kq_memory.h"
#include "base/rtl_intf.h"
#include "json/hub_json_protocol.h"

namespace tavrin::json::testing {

class TestBinder : public TInterfacedObject, public IKqInvocationBinder {
 public:
  TAVRIN_CLASS(TestBinder, TInterfacedObject)

  struct Method {
    TExtTypeInfoArray Types;
    bool ArgumentsAsArray = false;
  };
  std::map<std::string, Method> Methods;
  std::map<std::string, TExtTypeInfo> ReturnTypes;
  std::map<std::string, TExtTypeInfo> ItemTypes;

  bool TryGetParameterTypes(const std::string& Target, TExtTypeInfoArray& ParameterTypes,
                            bool& ArgumentsAsArray) override;
  TExtTypeInfo GetReturnType(const std::string& InvocationId) override;
  TExtTypeInfo GetStreamItemType(const std::string& InvocationId) override;
};

// A sequence over Bytes, copied into Segment (which must outlive it).
std::unique_ptr<TKqReadOnlySequence> OneSegment(TKqBufferSegment& Segment, const std::string& Bytes);

// The type info of a plain value type code.
inline TExtTypeInfo TypeOf(TVarType Type) { return TExtTypeInfo{Type, nullptr}; }

class HubTestClient {
 public:
  HubTestClient();

  TestBinder& Binder() const { return *binder_; }
  TKqJsonHubProtocol& Protocol() { return protocol_; }

  // The handshake request record for json version 1.
  std::string Handshake() const;
  // Takes the bytes that arrived and returns the messages they complete, in
  // order. The first record is the handshake response (HandshakeResponse());
  // an incomplete record stays buffered for the next call. An error leaves
  // the records before the failing one read and the failing one consumed.
  std::vector<std::unique_ptr<TKqHubMessage>> Receive(const std::string& Bytes);
  const TKqHandshakeResponseMessage* HandshakeResponse() const { return handshake_.get(); }
  // Bytes received but not yet a whole record.
  const std::string& Pending() const { return pending_; }

  // Records of the client's messages. Invoke and Stream number invocations
  // "0", "1", ... and register the expected result or item type; Send is an
  // invocation that wants no reply.
  std::string Invoke(const std::string& Target, TVariantArray Arguments, TExtTypeInfo ReturnType);
  std::string Stream(const std::string& Target, TVariantArray Arguments, TExtTypeInfo ItemType);
  std::string Send(const std::string& Target, TVariantArray Arguments);
  std::string Ping();
  std::string Close();
  std::string Record(const TKqHubMessage& Message);

 private:
  std::string NextId() { return std::to_string(nextId_++); }

  TKqJsonHubProtocol protocol_;
  TIntfPtr<TestBinder> binder_;
  std::unique_ptr<TKqHandshakeResponseMessage> handshake_;
  std::string pending_;
  int nextId_ = 0;
};

}  // namespace tavrin::json::testing
