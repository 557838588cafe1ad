// Fuzz target: what a SignalR hub sends the client over its connection:
// the handshake response record, then JSON hub protocol records of every
// message type (invocations bound to client methods of integer, text,
// list and object parameters, stream items and completions bound to the
// result types of pending invocations, pings, closes), cut at the record
// separator. Every message read is written again.
//
// Input: the bytes as they arrive after the connection opened.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/kq_memory.h"
#include "fuzz_json_common.h"
#include "json/hub_json_protocol.h"
#include "json/hub_messages.h"
#include "json/hub_protocol.h"
#include "json/json_nullable.h"
#include "json/json_properties.h"

namespace tavrin::fuzz {
namespace {

using namespace tavrin::json;

// A client method's object parameter.
class TFuzzPoint : public TSerializedObject {
  TAVRIN_CLASS(TFuzzPoint, TSerializedObject)
  int32_t X = 0;
  std::string Name;
};
TAVRIN_PUBLISHED(TFuzzPoint, X);
TAVRIN_PUBLISHED(TFuzzPoint, Name);

// Client methods Add(int, int), Sum(int...) with its arguments as one array,
// Place(point, text); results of "1" integers, "s" texts, "p" points; items
// of "2" integers, "p" points.
class TFuzzBinder : public TInterfacedObject, public IKqInvocationBinder {
 public:
  TAVRIN_CLASS(TFuzzBinder, TInterfacedObject)

  bool TryGetParameterTypes(const std::string& Target, TExtTypeInfoArray& Types, bool& AsArray) override {
    if (Target == "Add") {
      Types = {{varInteger, nullptr}, {varInteger, nullptr}};
      AsArray = false;
    } else if (Target == "Sum") {
      Types = {{varInteger, nullptr}};
      AsArray = true;
    } else if (Target == "Place") {
      Types = {{varObjectRef, ObjectClassOf<TFuzzPoint>()}, {varString, nullptr}};
      AsArray = false;
    } else {
      return false;
    }
    return true;
  }
  TExtTypeInfo GetReturnType(const std::string& Id) override {
    if (Id == "1") return {varInteger, nullptr};
    if (Id == "s") return {varString, nullptr};
    if (Id == "p") return {varObjectRef, ObjectClassOf<TFuzzPoint>()};
    return {};
  }
  TExtTypeInfo GetStreamItemType(const std::string& Id) override {
    if (Id == "2") return {varInteger, nullptr};
    if (Id == "p") return {varObjectRef, ObjectClassOf<TFuzzPoint>()};
    return {};
  }
};

}  // namespace
}  // namespace tavrin::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzz::StartJson();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  using namespace tavrin::json;
  static const char* const kName = "signalr_hub";
  TKqBufferSegment segment;
  int32_t real = 0;
  uint8_t* memory = KqMemoryPool()->Rent(static_cast<int32_t>(Size), real);
  segment.SetOwnedMemory(memory, real);
  if (Size > 0) std::memcpy(segment.AvailableMemory().Ptr(), Data, Size);
  segment.SetEnd(static_cast<int32_t>(Size));
  auto buffer = std::make_unique<TKqReadOnlySequence>(&segment, 0, &segment, segment.End());
  TIntfPtr<IKqInvocationBinder> binder = MakeIntf<TFuzzBinder>();
  TKqJsonHubProtocol protocol;
  try {
    std::unique_ptr<TKqHandshakeResponseMessage> handshake;
    if (!TKqHandshakeProtocol::ParseHandshakeResponse(buffer, handshake)) return 0;
    std::unique_ptr<TKqHubMessage> message;
    while (protocol.TryParseMessage(buffer, binder, message)) {
      if (!message) Broken(kName, "a record was taken without a message");
      try {
        (void)protocol.GetMessageBytes(*message);
      } catch (const Exception& e) {
        NoteRefusal(kName, e.Message());
      }
      message.reset();
    }
  } catch (const Exception& e) {
    NoteRefusal(kName, e.Message());
  }
  return 0;
}
