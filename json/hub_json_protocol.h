// The JSON encoding of the SignalR hub protocol: the abstract hub protocol,
// the JSON protocol ("json", version 1, text) that writes hub messages as
// one JSON object per record and reads records back into messages, and the
// binder through which a caller tells the reader what types to expect.
//
// Invariants:
//  - a written record is whole or absent: WriteMessage builds the record in
//    memory and hands the output one write, so a value that cannot be
//    written leaves nothing half-sent;
//  - 64-bit integers go out as plain JSON numbers (unsigned ones never
//    negative), as hub peers read numbers, not the extended-JSON form;
//  - strings escape every control byte, so 0x1E never ends a record early;
//  - TryParseMessage consumes records up to and including the one that gave
//    a message or failed; a record of an unknown "type" is dropped and the
//    next buffered one read, so it returns false only when no whole record
//    is left;
//  - arguments and stream items that do not convert to the binder's types
//    become binding-failure messages, not errors; every other failure is
//    raised, JSONException as InvalidDataException "Error reading JSON: "
//    CR LF and the JSON error's text;
//  - every tree, value and header list made while reading is freed on every
//    path; a message returned owns what it holds.
// A protocol object keeps per-call state in its serializer: one thread at a
// time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/kq_memory.h"
#include "base/rtl_intf.h"
#include "base/rtl_stream.h"
#include "json/hub_messages.h"
#include "json/hub_protocol.h"
#include "json/json_object_mapper.h"
#include "json/json_object_serializer.h"

namespace tavrin::json {

// The caller's knowledge of its client methods and pending invocations.
class IKqInvocationBinder : public virtual IInterface {
 public:
  // The expected type of each parameter of the client method Target, and
  // whether its arguments travel as one JSON array; false for a target the
  // binder does not know.
  virtual bool TryGetParameterTypes(const std::string& Target, TExtTypeInfoArray& ParameterTypes,
                                    bool& ArgumentsAsArray) = 0;
  // The expected type of the result of the invocation InvocationId.
  virtual TExtTypeInfo GetReturnType(const std::string& InvocationId) = 0;
  // The expected type of the stream items of the invocation InvocationId.
  virtual TExtTypeInfo GetStreamItemType(const std::string& InvocationId) = 0;
};

// The "type" numbers of the hub messages.
enum TKqHubMessageType : int32_t {
  hmtInvocation = 1,
  hmtStreamItem = 2,
  hmtCompletion = 3,
  hmtStreamInvocation = 4,
  hmtCancelInvocation = 5,
  hmtPing = 6,
  hmtClose = 7,
};

class TKqHubProtocol : public TObject {
  TAVRIN_CLASS(TKqHubProtocol, TObject)

  TKqHubProtocol(const TKqHubProtocol&) = delete;
  TKqHubProtocol& operator=(const TKqHubProtocol&) = delete;
  ~TKqHubProtocol() override = default;

  const std::string& Name() const noexcept { return name_; }
  int32_t Version() const noexcept { return version_; }
  TKqTransferFormat TransferFormat() const noexcept { return transferFormat_; }

  // Reads the next message from Input. False (Message null) while no whole
  // record that gives a message is buffered. A null Binder raises
  // ArgumentException "Binder" before anything is read.
  virtual bool TryParseMessage(std::unique_ptr<TKqReadOnlySequence>& Input,
                               const TIntfPtr<IKqInvocationBinder>& Binder,
                               std::unique_ptr<TKqHubMessage>& Message) = 0;
  // The message's record, separator included, in one write to Output.
  virtual void WriteMessage(const TKqHubMessage& Message, TStream& Output) = 0;
  // What WriteMessage writes.
  virtual TBytes GetMessageBytes(const TKqHubMessage& Message) = 0;
  virtual bool IsVersionSupported(int32_t Version) const = 0;

 protected:
  TKqHubProtocol(std::string Name, int32_t Version, TKqTransferFormat Format)
      : name_(std::move(Name)), version_(Version), transferFormat_(Format) {}

 private:
  std::string name_;
  int32_t version_;
  TKqTransferFormat transferFormat_;
};

class TKqJsonHubProtocol : public TKqHubProtocol {
  TAVRIN_CLASS(TKqJsonHubProtocol, TKqHubProtocol)

  TKqJsonHubProtocol();
  ~TKqJsonHubProtocol() override;

  bool TryParseMessage(std::unique_ptr<TKqReadOnlySequence>& Input, const TIntfPtr<IKqInvocationBinder>& Binder,
                       std::unique_ptr<TKqHubMessage>& Message) override;
  // An unlisted message class raises InvalidOperationException
  // "Unsupported message type: <class>" and writes nothing.
  void WriteMessage(const TKqHubMessage& Message, TStream& Output) override;
  TBytes GetMessageBytes(const TKqHubMessage& Message) override;
  // Version 1 only.
  bool IsVersionSupported(int32_t Version) const override { return Version == this->Version(); }

 private:
  // The message one record gives, or null for an unknown type.
  std::unique_ptr<TKqHubMessage> ParseRecord(const TKqReadOnlySequence& Payload, IKqInvocationBinder& Binder);

  // Lent each written message's writer, which it keeps pointing at after
  // the write: it is used only through WriteVariantTo, which replaces it.
  std::unique_ptr<TObjectSerializer> serializer_;
  std::unique_ptr<TJSONToObjectDeserializer> deserializer_;
};

}  // namespace tavrin::json
