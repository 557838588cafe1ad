// Writing hub messages as JSON records and reading records back into
// messages, with the binding of arguments, results and stream items
// (hub_json_protocol.h).
#include "json/hub_json_protocol.h"

#include <string>
#include <utility>
#include <vector>

#include "base/clr_exceptions.h"
#include "base/cr_lists.h"
#include "base/rtl_streams.h"
#include "json/hub_consts.h"
#include "json/json_deserializer.h"
#include "json/json_text_reader.h"
#include "json/json_values.h"
#include "json/json_writer.h"

namespace tavrin::json {

// Turns hub messages into separator-ended JSON records and such records back into messages. For
// writing, GetMessageBytes settles the message class, sends its members through a
// TMessageObjectWriter into a memory stream and adds the separator; WriteMessage passes those
// bytes to the output. For reading, TryParseMessage cuts one payload at a time from the input, and
// ParseRecord has ReadMembers collect its members before it converts arguments, results or items
// to the types the binder names. Conversion waits for the whole record because a member it depends
// on, such as the target, may come last. Converted values stay with a guard or a TBoundArguments
// until a message takes them, so a throw in between still frees them.
TKqJsonHubProtocol::TKqJsonHubProtocol()
    : TKqHubProtocol("json", 1, tfText),
      serializer_(std::make_unique<TObjectSerializer>()),
      deserializer_(std::make_unique<TJSONToObjectDeserializer>()) {}

TKqJsonHubProtocol::~TKqJsonHubProtocol() = default;

// ---------------------------------------------------------------------------
// Writing

namespace {

// The members of one message object, each after a comma but the first.
class TMessageObjectWriter {
 public:
  TMessageObjectWriter(TJSONTextWriter& Writer, TObjectSerializer& Serializer)
      : w_(Writer), serializer_(Serializer) {
    // The object is opened on construction, so End must be called once after the last member or
    // the record lacks its closing brace.
    w_.WriteObjectBegin(0);
  }
  void End() { w_.WriteObjectEnd(); }

  // Each top-level member has to start here, because this is where the comma is decided: the first
  // call writes none and clears first_, later calls write one. Exactly one value must follow
  // before the next Name or End.
  void Name(const char* Member) {
    if (!first_) w_.WriteComma();
    first_ = false;
    w_.WriteString(Member, false, true);
    w_.WriteColon();
  }
  void Int(const char* Member, int32_t Value) {
    Name(Member);
    w_.WriteInt32(Value);
  }
  void Text(const char* Member, const std::string& Value) {
    Name(Member);
    w_.WriteString(Value, false, true);
  }

  // A null or empty list leaves the member out altogether. The nested object counts its own commas
  // by index, since first_ tracks only the members of the outer object.
  void Headers(const TKqHubInvocationMessage& M) {
    const TStrValueStringList* headers = M.Headers();
    if (headers == nullptr || headers->GetCount() == 0) return;
    Name("headers");
    w_.WriteObjectBegin(0);
    for (int i = 0; i < headers->GetCount(); ++i) {
      if (i > 0) w_.WriteComma();
      w_.WriteString(headers->GetKey(i), false, true);
      w_.WriteColon();
      w_.WriteString(headers->GetValueAt(i), false, true);
    }
    w_.WriteObjectEnd();
  }
  // An empty id is left out rather than written as an empty string; on reading, an absent member
  // gives the same empty id.
  void InvocationId(const TKqHubInvocationMessage& M) {
    if (!M.InvocationId().empty()) Text("invocationId", M.InvocationId());
  }
  // The common head of every invocation-derived message.
  void Head(int32_t Type, const TKqHubInvocationMessage& M) {
    Int("type", Type);
    Headers(M);
    InvocationId(M);
  }

  // When ArgumentsAsArray is set, the list is wrapped in a second array so that it travels as a
  // single argument: the values 1 and 2 go out as [[1,2]] instead of [1,2], and an empty list as
  // [[]] instead of []. BindArguments undoes this wrapping. The streamIds member is written only
  // if there are ids.
  void Method(int32_t Type, const TKqHubMethodInvocationMessage& M) {
    Head(Type, M);
    Text("target", M.Target());
    Name("arguments");
    w_.WriteArrayBegin(0);
    if (M.ArgumentsAsArray()) w_.WriteArrayBegin(0);
    const TVariantArray& args = M.Arguments();
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) w_.WriteComma();
      Value(args[i]);
    }
    if (M.ArgumentsAsArray()) w_.WriteArrayEnd();
    w_.WriteArrayEnd();
    if (M.StreamIds().empty()) return;
    Name("streamIds");
    w_.WriteArrayBegin(0);
    for (size_t i = 0; i < M.StreamIds().size(); ++i) {
      if (i > 0) w_.WriteComma();
      w_.WriteString(M.StreamIds()[i], false, true);
    }
    w_.WriteArrayEnd();
  }

  // A value as the object mapping writes it, except 64-bit integers: hub
  // peers read numbers, so those go out plain rather than as "$numberLong".
  void Value(const Variant& V) {
    switch (V.VarType()) {
      case varInt64: w_.WriteInt64(V.AsInt64(), false); break;
      // The value goes through its unsigned decimal text, so 18446744073709551615 is written as
      // that number; a cast to a signed 64-bit integer would make it -1.
      case varUInt64: w_.WriteNumber(std::to_string(V.AsUInt64()), jtInt64); break;
      default: serializer_.WriteVariantTo(w_, V);
    }
  }

 private:
  // Both references are borrowed from GetMessageBytes, so this object must not outlive the writer
  // or the protocol's serializer.
  TJSONTextWriter& w_;
  TObjectSerializer& serializer_;
  bool first_ = true;
};

// The message classes the protocol writes, tested in this order.
enum class TWrittenKind { Invocation, StreamInvocation, StreamItem, Completion, Cancel, Ping, Close };

// The first matching test wins, and a class derived from a listed one is treated as that listed
// class. The result is what makes the static casts in GetMessageBytes valid, so a new kind needs a
// test here and a matching case there.
TWrittenKind KindOf(const TKqHubMessage& M) {
  if (dynamic_cast<const TKqInvocationMessage*>(&M)) return TWrittenKind::Invocation;
  if (dynamic_cast<const TKqStreamInvocationMessage*>(&M)) return TWrittenKind::StreamInvocation;
  if (dynamic_cast<const TKqStreamItemMessage*>(&M)) return TWrittenKind::StreamItem;
  if (dynamic_cast<const TKqCompletionMessage*>(&M)) return TWrittenKind::Completion;
  if (dynamic_cast<const TKqCancelInvocationMessage*>(&M)) return TWrittenKind::Cancel;
  if (dynamic_cast<const TKqPingMessage*>(&M)) return TWrittenKind::Ping;
  if (dynamic_cast<const TKqCloseMessage*>(&M)) return TWrittenKind::Close;
  throw InvalidOperationException(Format(sunsupportedmessagetype, M.ClassName()));
}

}  // namespace

// Members go out in a fixed order. A completion with id "1" and the result 42 gives type 3,
// invocationId "1" and result 42, followed by the record separator.
TBytes TKqJsonHubProtocol::GetMessageBytes(const TKqHubMessage& Message) {
  // Classifying first means an unsupported class raises before a stream or writer exists.
  const TWrittenKind kind = KindOf(Message);
  TMemoryStream stream;
  TJSONTextWriter writer(&stream);
  TMessageObjectWriter object(writer, *serializer_);
  switch (kind) {
    case TWrittenKind::Invocation:
      object.Method(hmtInvocation, static_cast<const TKqHubMethodInvocationMessage&>(Message));
      break;
    case TWrittenKind::StreamInvocation:
      object.Method(hmtStreamInvocation, static_cast<const TKqHubMethodInvocationMessage&>(Message));
      break;
    case TWrittenKind::StreamItem: {
      const auto& m = static_cast<const TKqStreamItemMessage&>(Message);
      object.Head(hmtStreamItem, m);
      object.Name("item");
      object.Value(m.Item());
      break;
    }
    case TWrittenKind::Completion: {
      const auto& m = static_cast<const TKqCompletionMessage&>(Message);
      // With neither an error nor a result, the completion consists of just this head.
      object.Head(hmtCompletion, m);
      // An error wins: a completion never carries both.
      if (!m.Error().empty()) {
        object.Text("error", m.Error());
      } else if (m.HasResult()) {
        object.Name("result");
        object.Value(m.Result());
      }
      break;
    }
    case TWrittenKind::Cancel:
      object.Head(hmtCancelInvocation, static_cast<const TKqCancelInvocationMessage&>(Message));
      break;
    case TWrittenKind::Ping: object.Int("type", hmtPing); break;
    case TWrittenKind::Close: {
      const auto& m = static_cast<const TKqCloseMessage&>(Message);
      object.Int("type", hmtClose);
      if (!m.Error().empty()) object.Text("error", m.Error());
      break;
    }
  }
  object.End();
  TKqTextMessageFormatter::WriteRecordSeparator(stream);
  return stream.ToBytes();
}

void TKqJsonHubProtocol::WriteMessage(const TKqHubMessage& Message, TStream& Output) {
  const TBytes record = GetMessageBytes(Message);
  const auto size = static_cast<int64_t>(record.size());
  // A short count from the stream is treated as a failure; the remaining bytes are not retried.
  if (Output.Write(record.data(), size) != size) throw EStreamError("Stream write error");
}

// ---------------------------------------------------------------------------
// Reading

namespace {

[[noreturn]] void RaiseMissing(const char* Property) {
  throw InvalidDataException(Format(smissingrequiredproperty, Property));
}

[[noreturn]] void RaiseWrongType(const char* Property, TCRJSONTag Expected) {
  throw InvalidDataException(Format(sexpectedpropertyoftype, Property, TJsonUtils::TagName(Expected).c_str()));
}

// Steps over a token found where a member name belongs. Tokens the reader
// only peeked at (numbers, booleans) and containers are skipped whole, so
// the loop always moves on.
void PassOver(TJSONTextReader& Reader, TCRJSONTag Tag) {
  switch (Tag) {
    case jtComma:
    case jtColon:
    case jtNull:
    case jtArrayEnd: break;  // already consumed
    default: Reader.SkipValue();
  }
}

// What one record's members gave, before it becomes a message.
struct TRecordMembers {
  // The value -1 stands for a record without a "type" member, which ParseRecord reports as
  // missing. A record that spells out -1 is reported the same way.
  int32_t type = -1;
  std::string invocationId;
  std::string target;
  std::string error;
  std::vector<std::string> streamIds;
  // A null pointer here, as in the next two fields, means the member was absent. ReadTree raises
  // rather than return null, so testing the pointer is enough to tell whether the member was sent.
  std::unique_ptr<TCRJSONValue> item;
  std::unique_ptr<TCRJSONValue> result;
  std::unique_ptr<TCRJSONValue> arguments;
  std::unique_ptr<TStrValueStringList> headers;
};

// After the array begin: strings (unescaped) and numbers (as written) up to
// the array end; any other element is no stream id.
std::vector<std::string> ReadStreamIds(TJSONTextReader& Reader) {
  std::vector<std::string> ids;
  for (;;) {
    const TCRJSONTag tag = Reader.ReadTag();
    if (tag == jtArrayEnd) return ids;
    // Input that stops inside the array gets its own error, instead of being reported below as an
    // element of the wrong type.
    if (tag == jtNone) throw JSONException(sunexpectedjsonend);
    if (tag == jtComma) continue;
    // Both accepted kinds end up as text, so [7,"a"] gives the ids "7" and "a".
    std::string id;
    if (tag == jtString) {
      int32_t length = 0;
      Reader.ReadString(id, false, true, length);
    } else if (tag == jtNumber) {
      TCRJSONTag kind = jtNone;
      Reader.ReadNumber(id, kind);
    } else {
      // The error names the whole member and the array type, not the offending element.
      RaiseWrongType("streamIds", jtArray);
    }
    ids.push_back(std::move(id));
  }
}

// With the reader on the headers' object begin: the name and string value
// pairs, a repeated name replacing the earlier value.
std::unique_ptr<TStrValueStringList> ReadHeaders(TJSONTextReader& Reader) {
  // The caller must already have read the tag after the member name. Anything but an object, a
  // JSON null included, is refused here.
  if (Reader.CurrentTag() != jtObject) RaiseWrongType("headers", jtObject);
  auto headers = std::make_unique<TStrValueStringList>();
  for (;;) {
    const TCRJSONTag tag = Reader.ReadTag();
    if (tag == jtNone) throw JSONException(sunexpectedheadersend);
    if (tag == jtObjectEnd) return headers;
    if (tag != jtString) {
      PassOver(Reader, tag);
      continue;
    }
    const std::string name = TJsonUtils::ReadMemberName(Reader);
    TJsonUtils::CheckRead(Reader);
    // Header values are not converted: {"n":5} raises "Expected header 'n' to be of type
    // jtString".
    if (Reader.CurrentTag() != jtString)
      throw InvalidDataException(Format(sexpectedheaderoftype, name.c_str(), "jtString"));
    std::string value;
    int32_t length = 0;
    Reader.ReadString(value, false, true, length);
    headers->SetValue(name, value);
  }
}

// A member's value as a tree (wide strings, so text arrives decoded).
std::unique_ptr<TCRJSONValue> ReadTree(TJSONDeserializer& Deserializer, TJSONTextReader& Reader) {
  std::unique_ptr<TCRJSONValue> tree = Deserializer.FromReader(Reader, nullptr, true);
  if (!tree) throw JSONException(sunexpectedjsonend);
  return tree;
}

// Collects the members in whatever order they arrive and leaves the checks for required ones to
// ParseRecord, which knows the message type by then. Values whose target type depends on the
// binder are kept as trees, so {"arguments":[1],"target":"f","type":1} reads as well as the usual
// order. A repeated member replaces the earlier one.
TRecordMembers ReadMembers(const TKqReadOnlySequence& Payload) {
  TKqReadOnlyStream stream(&Payload);
  TJSONTextReader reader;
  reader.SetStream(&stream);
  reader.BeginRead();
  TJSONDeserializer deserializer;
  TJsonUtils::CheckRead(reader);
  if (reader.CurrentTag() != jtObject)
    throw InvalidDataException(
        Format(sunexpectedjsonobjecttokentype, TJsonUtils::TagName(reader.CurrentTag()).c_str()));
  TRecordMembers m;
  for (;;) {
    TJsonUtils::CheckRead(reader);
    const TCRJSONTag tag = reader.CurrentTag();
    if (tag == jtObjectEnd) break;
    if (tag != jtString) {
      // The comma between two members arrives as a tag of its own and is stepped over here.
      PassOver(reader, tag);
      continue;
    }
    const std::string name = TJsonUtils::ReadMemberName(reader);
    if (name == "type") {
      m.type = TJsonUtils::ReadAsInt32(reader, name);
    } else if (name == "invocationId") {
      m.invocationId = TJsonUtils::ReadAsString(reader, name);
    } else if (name == "target") {
      m.target = TJsonUtils::ReadAsString(reader, name);
    } else if (name == "error") {
      m.error = TJsonUtils::ReadAsString(reader, name);
    } else if (name == "streamIds") {
      if (reader.ReadTag() != jtArray) RaiseWrongType("streamIds", jtArray);
      m.streamIds = ReadStreamIds(reader);
    } else if (name == "result") {
      m.result = ReadTree(deserializer, reader);
    } else if (name == "item") {
      m.item = ReadTree(deserializer, reader);
    } else if (name == "arguments") {
      m.arguments = ReadTree(deserializer, reader);
      // This check is what allows BindInvocation to cast the tree to TCRJSONArray without testing
      // it again.
      if (dynamic_cast<const TCRJSONArray*>(m.arguments.get()) == nullptr) RaiseWrongType("arguments", jtArray);
    } else if (name == "headers") {
      // Moves the reader onto the value's first token, where ReadHeaders expects to find it.
      reader.ReadTag();
      m.headers = ReadHeaders(reader);
    } else {
      // The value of an unrecognised member is skipped whole, so its own nested names are never
      // taken for members of the record.
      reader.SkipValue();
    }
  }
  reader.EndRead();
  return m;
}

// The arguments of Target converted to the binder's parameter types into
// Bound, whose owner frees them. False (nothing bound) when the binder does
// not know Target.
bool BindArguments(const TCRJSONArray& Arguments, const std::string& Target, IKqInvocationBinder& Binder,
                   TJSONToObjectDeserializer& Converter, TVariantArray& Bound, bool& ArgumentsAsArray) {
  TExtTypeInfoArray types;
  ArgumentsAsArray = false;
  if (!Binder.TryGetParameterTypes(Target, types, ArgumentsAsArray)) return false;
  const int provided = Arguments.Elements().Count();
  const int expected = static_cast<int>(types.size());
  // A wrapped list must be exactly one argument matched by exactly one declared type. Two values
  // for a one-parameter target raise "Invocation provides 2 argument(s) but target expects 1".
  if (provided != expected || (ArgumentsAsArray && provided != 1))
    throw InvalidDataException(Format(sinvocationprovidesunexpectedargument, provided, expected));
  const TCRJSONElements* elements = &Arguments.Elements();
  // Declared outside the block because elements may point into this tree until the conversion loop
  // ends.
  std::unique_ptr<TCRJSONValue> inner;
  if (ArgumentsAsArray) {
    // The one argument holds the list: its JSON text read again.
    TJSONDeserializer deserializer;
    inner = deserializer.FromText(elements->GetItem(0)->GetAsString(), nullptr, true);
    const auto* array = dynamic_cast<const TCRJSONArray*>(inner.get());
    if (array == nullptr) throw InvalidDataException(serrorbindingarguments);
    elements = &array->Elements();
  }
  // Sized first, every entry empty; Bound's owner frees what it holds.
  Bound.assign(static_cast<size_t>(elements->Count()), Variant());
  try {
    for (int i = 0; i < elements->Count(); ++i) {
      // For a wrapped list the single declared type applies to every inner element: [[1,2]] with
      // one type gives two values, both converted to types[0]. Otherwise each argument has the
      // type at its own index.
      const TExtTypeInfo& type = types[ArgumentsAsArray ? 0 : static_cast<size_t>(i)];
      const TCRJSONValue* element = elements->GetItem(i);
      // This throw lands in the handler below, so the values converted before it are freed too.
      if (element == nullptr) throw InvalidDataException(serrorbindingarguments);
      Converter.ValueToVariant(Bound[static_cast<size_t>(i)], *element, type.ValueType, type.ValueClass);
    }
  } catch (const Exception&) {
    // If the second of three arguments fails, the first is freed here and the later ones are still
    // empty. The array is then cleared, so that the destructor of the TBoundArguments holding it
    // finds nothing to free a second time. Whatever the cause, the caller sees the one general
    // binding text.
    for (Variant& v : Bound) FreeVariantObject(v);
    Bound.clear();
    throw InvalidDataException(serrorbindingarguments);
  }
  return true;
}

// Frees the object of a converted item or result that no message took (a
// value moved into a message is left empty).
class TValueGuard {
 public:
  // Holds a reference, so the guard must be declared after its Variant: it is then destroyed
  // first, while the value still exists.
  explicit TValueGuard(Variant& Value) : value_(Value) {}
  ~TValueGuard() { FreeVariantObject(value_); }
  TValueGuard(const TValueGuard&) = delete;
  TValueGuard& operator=(const TValueGuard&) = delete;

 private:
  Variant& value_;
};

// Arguments bound for an invocation or stream invocation, or the failure
// that stopped the binding.
struct TBoundArguments {
  TVariantArray values;
  bool asArray = false;
  std::unique_ptr<Exception> failure;

  TBoundArguments() = default;
  TBoundArguments(TBoundArguments&&) = default;
  // Frees the values that were not handed over through Take, for instance when a required member
  // turns out to be missing after the binding succeeded.
  ~TBoundArguments() {
    for (Variant& v : values) FreeVariantObject(v);
  }
  // The values, now the caller's (a message that owns its arguments).
  TVariantArray Take() { return std::move(values); }
};

// Catches a binding failure and returns it as data, so that ParseRecord can answer with a message
// instead of raising. A target the binder does not know is not a failure: values stays empty and
// the invocation is still built, without arguments.
TBoundArguments BindInvocation(const TRecordMembers& M, IKqInvocationBinder& Binder,
                               TJSONToObjectDeserializer& Converter) {
  TBoundArguments bound;
  // Missing arguments are not reported here; ParseRecord raises for them after its other checks.
  if (!M.arguments) return bound;
  try {
    BindArguments(static_cast<const TCRJSONArray&>(*M.arguments), M.target, Binder, Converter, bound.values,
                  bound.asArray);
  } catch (const Exception& e) {
    // The caught exception ends with this handler, so a copy is kept for the failure message.
    bound.failure = CloneException(&e);
  }
  return bound;
}

}  // namespace

// Converts first and checks the required members afterwards, so for invocations and stream items a
// value that cannot be bound is reported ahead of a missing id or target. The cases that break out
// share the header step at the end; those that return directly skip it.
std::unique_ptr<TKqHubMessage> TKqJsonHubProtocol::ParseRecord(const TKqReadOnlySequence& Payload,
                                                               IKqInvocationBinder& Binder) {
  TRecordMembers m = ReadMembers(Payload);
  std::unique_ptr<TKqHubInvocationMessage> message;
  switch (m.type) {
    // RaiseMissing does not return, so control never falls into the next case.
    case -1: RaiseMissing("type");
    case hmtInvocation:
    case hmtStreamInvocation: {
      TBoundArguments bound = BindInvocation(m, Binder, *deserializer_);
      if (bound.failure) {
        // The id and target are passed on unchecked, so either may be empty in this message.
        message = std::make_unique<TKqInvocationBindingFailureMessage>(m.invocationId, m.target,
                                                                       std::move(bound.failure));
        break;
      }
      // An invocation without an id wants no reply; a stream needs one.
      const bool stream = m.type == hmtStreamInvocation;
      if (stream && m.invocationId.empty()) RaiseMissing("invocationId");
      if (m.target.empty()) RaiseMissing("target");
      if (!m.arguments) RaiseMissing("arguments");
      const bool asArray = bound.asArray;
      if (stream)
        message = std::make_unique<TKqStreamInvocationMessage>(m.invocationId, m.target, bound.Take(), true,
                                                               std::move(m.streamIds));
      else
        message = std::make_unique<TKqInvocationMessage>(m.invocationId, m.target, bound.Take(), asArray, true,
                                                         std::move(m.streamIds));
      break;
    }
    case hmtStreamItem: {
      Variant item;
      TValueGuard guard(item);
      if (m.item) {
        // The binder call is inside the try, so an exception it raises for an id becomes a
        // binding-failure message just like a failed conversion.
        try {
          const TExtTypeInfo type = Binder.GetStreamItemType(m.invocationId);
          deserializer_->ValueToVariant(item, *m.item, type.ValueType, type.ValueClass);
        } catch (const Exception& e) {
          // Not an invocation message: the headers stay behind.
          return std::make_unique<TKqStreamBindingFailureMessage>(m.invocationId, CloneException(&e));
        }
      }
      if (m.invocationId.empty()) RaiseMissing("invocationId");
      if (!m.item) RaiseMissing("item");
      message = std::make_unique<TKqStreamItemMessage>(m.invocationId, std::move(item));
      break;
    }
    case hmtCompletion: {
      Variant result;
      TValueGuard guard(result);
      if (m.result) {
        // There is no handler here, unlike for stream items: a result that does not convert raises
        // out of TryParseMessage.
        const TExtTypeInfo type = Binder.GetReturnType(m.invocationId);
        deserializer_->ValueToVariant(result, *m.result, type.ValueType, type.ValueClass);
      }
      if (m.invocationId.empty()) RaiseMissing("invocationId");
      // The error counts by its text and the result by its presence, so an empty error next to a
      // result is accepted, while "x" next to a null result is refused.
      if (!m.error.empty() && m.result) throw InvalidDataException(sexpectederrororresult);
      // The last argument records that the member was sent, whatever the value converted to, so a
      // result that ends up empty is still told apart from no result.
      message = std::make_unique<TKqCompletionMessage>(m.invocationId, m.error, std::move(result),
                                                       m.result != nullptr);
      break;
    }
    case hmtCancelInvocation:
      if (m.invocationId.empty()) RaiseMissing("invocationId");
      message = std::make_unique<TKqCancelInvocationMessage>(m.invocationId);
      break;
    case hmtPing: return std::make_unique<TKqPingMessage>();
    // A close needs no members beyond its type; without an "error" the text is empty.
    case hmtClose: return std::make_unique<TKqCloseMessage>(m.error);
    default: return nullptr;  // a type of a later protocol: not ours to read
  }
  // The list still belongs to m and is freed when this function returns.
  if (m.headers) message->SetHeaders(m.headers.get());
  return message;
}

bool TKqJsonHubProtocol::TryParseMessage(std::unique_ptr<TKqReadOnlySequence>& Input,
                                         const TIntfPtr<IKqInvocationBinder>& Binder,
                                         std::unique_ptr<TKqHubMessage>& Message) {
  // Cleared before anything can throw, so a message from an earlier call never survives a failure
  // or a false return.
  Message.reset();
  if (!Binder) throw ArgumentException("Binder");
  // Held for the parse, so a binder the caller drops meanwhile stays alive.
  const TIntfPtr<IKqInvocationBinder> binder = Binder;
  std::unique_ptr<TKqReadOnlySequence> payload;
  // One call may consume several records: each that gives no message sends the loop on to the
  // next, until the parser finds no complete one. With an unknown type 99 followed by a ping, the
  // first call returns the ping.
  while (TKqTextMessageParser::TryParseMessage(Input, payload)) {
    std::unique_ptr<TKqHubMessage> message;
    // JSON errors alone are reworded; other exceptions from ParseRecord pass through with their
    // own text.
    try {
      message = ParseRecord(*payload, *binder);
    } catch (const JSONException& e) {
      throw InvalidDataException(std::string(serrorreadingjson) + "\r\n" + e.Message());
    }
    if (message) {
      Message = std::move(message);
      return true;
    }
  }
  return false;
}

}  // namespace tavrin::json
