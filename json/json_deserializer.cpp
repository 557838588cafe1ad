// The deserializer (json_deserializer.h).
#include "json/json_deserializer.h"

#include "base/clr_exceptions.h"
#include "json/json_binary_reader.h"
#include "json/json_text_reader.h"

namespace tavrin::json {

namespace {

// Builds a tree of JSON values by recursive descent over a reader, which hides whether the input
// is JSON text or BSON. The entry points store the context and the string width in fields, settle
// on a reader and hand over to Deserialize, which reads one tag and passes it to ReadValue.
// ReadValue makes the simple values itself and calls ReadObject, ReadArray, ReadRegex or ReadCode
// for others, and containers come back to it for their children. The helpers share reader_ and its
// position, so reader calls must keep the order of the input.
template <class T>
std::unique_ptr<T> Required(std::unique_ptr<T> Value, const char* Message) {
  if (!Value) throw JSONException(Message);
  return Value;
}

}  // namespace

TJSONDeserializer::~TJSONDeserializer() = default;

// Virtual, so a subclass can choose another class for FromText and FromStream; FromBSON does not
// ask here.
const TJSONReaderClass& TJSONDeserializer::GetReaderClass() const { return TJSONReaderClass::Of<TJSONTextReader>(); }

TJSONStreamReader& TJSONDeserializer::EnsureReader(const TJSONReaderClass& Class) {
  // Tests the reader's actual class, so a reader derived from Class is kept too and repeated calls
  // of one kind reuse it.
  if (reader_ == nullptr || !reader_->InheritsFrom(Class.ClassInfo())) {
    // The old reader goes before the new one is made, and reader_ is cleared with it, so no
    // pointer to a freed reader stays behind if Create throws.
    owned_.reset();
    reader_ = nullptr;
    owned_ = Class.Create();
    reader_ = owned_.get();
  }
  // The callers go on to SetText or SetStream, so a class from an overridden GetReaderClass that
  // is no stream reader is refused here.
  auto* stream = dynamic_cast<TJSONStreamReader*>(reader_);
  if (stream == nullptr) throw JSONException("Invalid value");
  return *stream;
}

std::unique_ptr<TCRJSONValue> TJSONDeserializer::FromText(const std::string& Text, void* Context, bool WideStrings) {
  // Kept in fields because ReadObject and NewString need them deep in the recursion; they must be
  // set before Deserialize runs.
  context_ = Context;
  wideStrings_ = WideStrings;
  EnsureReader(GetReaderClass()).SetText(Text);
  return Deserialize(true);
}

std::unique_ptr<TCRJSONValue> TJSONDeserializer::FromStream(TStream& Stream, void* Context, bool WideStrings) {
  context_ = Context;
  wideStrings_ = WideStrings;
  EnsureReader(GetReaderClass()).SetStream(&Stream, -1);
  return Deserialize(true);
}

std::unique_ptr<TCRJSONValue> TJSONDeserializer::FromBSON(TStream& Stream, void* Context, bool WideStrings) {
  context_ = Context;
  wideStrings_ = WideStrings;
  EnsureReader(TJSONReaderClass::Of<TJSONBinaryReader>()).SetStream(&Stream, -1);
  return Deserialize(true);
}

std::unique_ptr<TCRJSONValue> TJSONDeserializer::FromReader(TCustomJSONReader& Reader, void* Context,
                                                            bool WideStrings) {
  // Passing in the deserializer's own reader must not free it. For another reader the owned one is
  // dropped, so the next FromText, FromStream or FromBSON builds a new one.
  if (&Reader != owned_.get()) owned_.reset();
  reader_ = &Reader;
  context_ = Context;
  wideStrings_ = WideStrings;
  // A lent reader is not kept past the call: the caller may free it.
  struct TForget {
    TJSONDeserializer& Self;
    // Runs on return and on an exception alike; reader_ becomes null unless Reader was the owned
    // one.
    ~TForget() { Self.reader_ = Self.owned_.get(); }
  } forget{*this};
  return Deserialize(false);
}

std::unique_ptr<TCRJSONValue> TJSONDeserializer::Deserialize(bool Manage) {
  TCustomJSONReader& reader = *reader_;
  depth_ = 0;
  // Stands outside the try block, so EndRead is not called when BeginRead itself throws. Once it
  // has succeeded, EndRead follows on failure as well as on success.
  if (Manage) reader.BeginRead();
  std::unique_ptr<TCRJSONValue> result;
  try {
    const TCRJSONTag tag = reader.ReadTag();
    // With jtNone the result stays null, which reports input without a value rather than an error.
    if (tag != jtNone) result = ReadValue(tag, nullptr);
  } catch (...) {
    if (Manage) reader.EndRead();
    throw;
  }
  if (Manage) reader.EndRead();
  return result;
}

void TJSONDeserializer::Colon(const char* Message) {
  if (!reader_->ReadColon()) throw JSONException(Message);
}

void TJSONDeserializer::Comma(const char* Message) {
  if (!reader_->ReadComma()) throw JSONException(Message);
}

// Call this before reading the value's children, since reading on can move the reader's tag
// position.
void TJSONDeserializer::SetSourceStart(TCRJSONValue& Value) const {
  // A lent reader need not be a stream reader; SourceStream is then null while the positions are
  // still recorded.
  auto* stream = dynamic_cast<TJSONStreamReader*>(reader_);
  Value.SourceStream = stream != nullptr ? stream->Stream() : nullptr;
  Value.SourceStart = reader_->GetTagPosition();
}

void TJSONDeserializer::SetSourceEnd(TCRJSONValue& Value) const { Value.SourceEnd = reader_->GetPosition(); }

// The one place where the flag chooses the string class, so names, values, patterns and code share
// one width.
std::unique_ptr<TCRJSONString> TJSONDeserializer::NewString(TCRJSONValue* Parent) const {
  if (wideStrings_) return std::make_unique<TCRJSONWideString>(Parent);
  return std::make_unique<TCRJSONAnsiString>(Parent);
}

std::unique_ptr<TCRJSONString> TJSONDeserializer::ReadStringValue(TCRJSONValue* Parent, bool CString,
                                                                  bool Unescape) {
  std::unique_ptr<TCRJSONString> value = NewString(Parent);
  int32_t length = 0;
  if (wideStrings_) {
    WideString text;
    reader_->ReadWideString(text, CString, Unescape, length);
    value->SetAsWideString(text);
  } else {
    std::string text;
    reader_->ReadString(text, CString, Unescape, length);
    value->SetAsAnsiString(text);
  }
  // Must follow the text setter, which derives Size from the text (4 for the 8-bit text abc); the
  // length the reader reported replaces that.
  value->SetSize(length);
  return value;
}

// Tag has already been read, so each case starts right behind it. A null result means that no
// value was made: Deserialize passes it on, while ReadPair turns it into an exception.
std::unique_ptr<TCRJSONValue> TJSONDeserializer::ReadValue(TCRJSONTag Tag, TCRJSONValue* Parent) {
  TCustomJSONReader& r = *reader_;
  switch (Tag) {
    case jtObject: return ReadObject(Parent);
    case jtArray: return ReadArray(Parent);
    case jtString: return ReadStringValue(Parent, false, true);
    case jtNumber: {
      std::string text;
      TCRJSONTag kind = jtInt32;
      r.ReadNumber(text, kind);
      if (text.empty()) return nullptr;
      return std::make_unique<TCRJSONNumber>(Parent, text, kind);
    }
    case jtBoolean: {
      auto value = std::make_unique<TCRJSONBoolean>(Parent, r.ReadBoolean());
      value->SetSize(1);
      return value;
    }
    case jtNull: return std::make_unique<TCRJSONNull>(Parent);
    case jtObjectId: {
      auto value = std::make_unique<TCRJSONObjectId>(Parent);
      Colon("Invalid ObjectId");
      TObjectIdBytes id;
      r.ReadObjectId(id);
      value->SetValue(id);
      // Replaces the 12 that SetValue stores, so these two calls cannot be swapped.
      value->SetSize(24);
      return value;
    }
    case jtInt32: {
      auto value = std::make_unique<TCRJSONInt32>(Parent);
      Colon("Invalid Integer");
      value->SetValue(r.ReadInt32());
      value->SetSize(4);
      return value;
    }
    case jtInt64: {
      auto value = std::make_unique<TCRJSONInt64>(Parent);
      Colon("Invalid Int64");
      value->SetValue(r.ReadInt64());
      value->SetSize(8);
      return value;
    }
    case jtDateTime: {
      auto value = std::make_unique<TCRJSONDateTime>(Parent);
      Colon("Invalid DateTime");
      value->SetValue(r.ReadDateTime());
      value->SetSize(8);
      return value;
    }
    case jtDouble: {
      auto value = std::make_unique<TCRJSONDouble>(Parent);
      Colon("Invalid Double");
      value->SetValue(r.ReadDouble());
      // The constructor leaves this Size at 0, unlike those of the integer classes, so it becomes
      // 8 only here.
      value->SetSize(8);
      return value;
    }
    case jtUndefined: {
      auto value = std::make_unique<TCRJSONUndefined>(Parent);
      Colon("Invalid Undefined");
      r.ReadUndefined();
      // Overrides the Size of 4 given by the constructor.
      value->SetSize(0);
      return value;
    }
    case jtMinKey:
    case jtMaxKey: {
      std::unique_ptr<TCRJSONValue> value;
      if (Tag == jtMinKey)
        value = std::make_unique<TCRJSONMinKey>(Parent);
      else
        value = std::make_unique<TCRJSONMaxKey>(Parent);
      Colon("Invalid Key");
      r.ReadKeyEnd();
      value->SetSize(0);
      return value;
    }
    case jtDecimal128: {
      auto value = std::make_unique<TCRJSONDecimal128>(Parent);
      Colon("Invalid Decimal128");
      std::string text;
      r.ReadDecimal128(text);
      value->SetStringValue(text);
      // SetStringValue leaves the text length plus one, so 1.5 first gives 4 and then 16.
      value->SetSize(16);
      return value;
    }
    case jtBinary: {
      auto value = std::make_unique<TCRJSONBinary>(Parent);
      Colon("Invalid Binary");
      value->SetSubtype(std::make_unique<TCRJSONInt32>(value.get()));
      value->SetData(std::make_unique<TCRJSONBytes>(value.get()));
      TBytes data;
      int32_t subtype = 0;
      const int32_t length = r.ReadBinary(data, subtype);
      value->Data()->SetValue(data);
      // Also resizes the bytes: a length below data.size() cuts them, a larger one pads with zero
      // bytes, and a negative one raises JSONException.
      value->Data()->SetSize(length);
      value->Subtype()->SetValue(subtype);
      value->Subtype()->SetSize(4);
      return value;
    }
    case jtTimestamp: {
      auto value = std::make_unique<TCRJSONTimestamp>(Parent);
      SetSourceStart(*value);
      Colon("Invalid TimeStamp");
      value->SetTime(std::make_unique<TCRJSONInt32>(value.get()));
      value->Time()->SetValue(r.ReadTimestampTime());
      Comma("Invalid TimeStamp");
      value->SetIncrement(std::make_unique<TCRJSONInt32>(value.get()));
      value->Increment()->SetValue(r.ReadTimestampIncrement());
      value->SetSize(8);
      SetSourceEnd(*value);
      return value;
    }
    case jtDBPointer: {
      auto value = std::make_unique<TCRJSONDBPointer>(Parent);
      SetSourceStart(*value);
      Colon("Invalid DBPointer");
      // Unescaped like every other string of the text form (the writer
      // escapes it; BSON has nothing to unescape).
      value->SetRef(ReadStringValue(value.get(), false, true));
      Comma("Invalid DBPointer");
      value->SetId(std::make_unique<TCRJSONObjectId>(value.get()));
      TObjectIdBytes id;
      r.ReadDBPointerId(id);
      value->GetId()->SetValue(id);
      value->GetId()->SetSize(24);
      SetSourceEnd(*value);
      return value;
    }
    case jtRegex: return ReadRegex(Parent);
    case jtJavaCode:
    case jtJavaScopeCode: return ReadCode(Tag, Parent);
    default: return nullptr;
  }
}

// A scope shows itself in two ways: jtJavaScopeCode announces it in the tag, while under
// jtJavaCode it is known only once ReadJavaCode has set hasScope. The class of the value can
// therefore be chosen only after the code has been read.
std::unique_ptr<TCRJSONValue> TJSONDeserializer::ReadCode(TCRJSONTag Tag, TCRJSONValue* Parent) {
  TCustomJSONReader& r = *reader_;
  if (Tag == jtJavaScopeCode) r.ReadCodeWithScopeSize();
  std::string code;
  bool hasScope = false;
  int32_t length = 0;
  r.ReadJavaCode(code, hasScope, length);
  const bool withScope = hasScope || Tag == jtJavaScopeCode;
  std::unique_ptr<TCRJSONJavaCode> value;
  if (withScope)
    value = std::make_unique<TCRJSONJavaScopeCode>(Parent);
  else
    value = std::make_unique<TCRJSONJavaCode>(Parent);
  value->SetCode(NewString(value.get()));
  value->Code()->SetStringValue(code);
  // Comes after SetStringValue, which writes Size as well.
  value->Code()->SetSize(length);
  if (withScope) {
    auto& scoped = static_cast<TCRJSONJavaScopeCode&>(*value);
    // Going through ReadObject makes the scope count as a nesting level. The cast above holds
    // because withScope also chose the class.
    scoped.SetScope(ReadObject(value.get()));
    if (Tag == jtJavaCode) r.ReadCodeWithScopeEnd();
  }
  return value;
}

std::unique_ptr<TCRJSONObject> TJSONDeserializer::ReadObject(TCRJSONValue* Parent) {
  // The guard precedes the allocation and the reads, so the recursion stays bounded on deeply
  // nested input.
  TDepthGuard depth(depth_, "Invalid Object");
  TCustomJSONReader& r = *reader_;
  auto object = std::make_unique<TCRJSONObject>(Parent);
  SetSourceStart(*object);
  object->SetContext(context_);
  object->SetSize(r.ReadObjectSize());
  for (;;) {
    const TCRJSONTag tag = r.ReadTag();
    // Input that ends inside the object, or a closing bracket of the wrong kind, is an error.
    if (tag == jtNone || tag == jtArrayEnd) throw JSONException("Invalid Object");
    if (tag == jtObjectEnd) break;
    // Commas are skipped wherever a member could start, so {"a":1,,"b":2,} and {"a":1 "b":2} both
    // give two pairs.
    if (tag == jtComma) continue;
    std::unique_ptr<TCRJSONPair> pair = ReadPair(object.get(), tag);
    // ReadPair can return a pair without a value, and an override could return null; neither may
    // reach the object.
    if (pair == nullptr || pair->Value() == nullptr) throw JSONException("Invalid value");
    object->AddPair(std::move(pair));
  }
  SetSourceEnd(*object);
  return object;
}

std::unique_ptr<TCRJSONPair> TJSONDeserializer::ReadPair(TCRJSONObject* Parent, TCRJSONTag Tag) {
  TCustomJSONReader& r = *reader_;
  auto pair = std::make_unique<TCRJSONPair>(Parent);
  SetSourceStart(*pair);
  pair->SetName(ReadStringValue(pair.get(), true, true));
  if (!r.ReadColon()) throw JSONException("Invalid Object");
  // A BSON element gives its type before its name, so Tag already tells the value's type there; in
  // text the type shows only after the colon. The reader settles which applies.
  const TCRJSONTag valueTag = r.ReadValueTag(Tag);
  if (valueTag == jtNone) return pair;
  pair->SetValue(Required(ReadValue(valueTag, pair.get()), "Invalid value"));
  SetSourceEnd(*pair);
  return pair;
}

std::unique_ptr<TCRJSONArray> TJSONDeserializer::ReadArray(TCRJSONValue* Parent) {
  TDepthGuard depth(depth_, "Invalid Array");
  TCustomJSONReader& r = *reader_;
  auto array = std::make_unique<TCRJSONArray>(Parent);
  SetSourceStart(*array);
  array->SetSize(r.ReadArraySize());
  for (;;) {
    const TCRJSONTag tag = r.ReadTag();
    // Here the reader decides which tags are invalid and which one ends the array, whereas
    // ReadObject compares the tags itself.
    if (r.IsInvalidInArrayTag(tag)) throw JSONException("Invalid Array");
    if (r.IsArrayEndTag(tag)) break;
    if (tag == jtComma) continue;
    std::string name;
    // BSON puts a name, the index as text, in front of each array element; it has to be consumed
    // although it is not kept.
    r.SkipElementName(name);
    array->AddElement(ReadValue(tag, array.get()));
  }
  SetSourceEnd(*array);
  return array;
}

std::unique_ptr<TCRJSONRegex> TJSONDeserializer::ReadRegex(TCRJSONValue* Parent) {
  TCustomJSONReader& r = *reader_;
  auto regex = std::make_unique<TCRJSONRegex>(Parent);
  SetSourceStart(*regex);
  Colon("Invalid Regex");
  // Pattern and options are read as C strings, the way BSON stores both. The comma and the options
  // name are asked of the reader between them, so the calls must keep this order.
  regex->SetPattern(ReadStringValue(regex.get(), true, true));
  Comma("Invalid Regex");
  r.ReadRegexOptionsName();
  regex->SetOptions(ReadStringValue(regex.get(), true, true));
  r.ReadRegexEnd();
  SetSourceEnd(*regex);
  return regex;
}

}  // namespace tavrin::json
