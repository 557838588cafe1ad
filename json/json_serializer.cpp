// The walk from a value tree to writer operations, and the text, stream and
// BSON entries built on it.
#include "json/json_serializer.h"

#include <cmath>
#include <cstdint>

#include "base/clr_exceptions.h"
#include "base/encoding.h"
#include "json/json_binary_writer.h"

namespace tavrin::json {

namespace {

// Gives a stream writer the caller's stream for one call only.
class BorrowedStream {
 public:
  BorrowedStream(TJSONStreamWriter& Writer, TStream& Stream) : writer_(Writer) { writer_.SetStream(&Stream); }
  // Runs on an exception too, so the writer never keeps a pointer to a stream that the caller may
  // destroy after the call.
  ~BorrowedStream() { writer_.SetStream(nullptr); }
  BorrowedStream(const BorrowedStream&) = delete;
  BorrowedStream& operator=(const BorrowedStream&) = delete;

 private:
  TJSONStreamWriter& writer_;
};

}  // namespace

// ToText and ToStream take their writer class from here, while ToBinary names its own.
const TJSONWriterClass& TJSONSerializer::GetWriterClass() const { return TJSONWriterClass::Of<TJSONTextWriter>(); }

void TJSONSerializer::EnsureWriter(const TJSONWriterClass& WriterClass) {
  // The class must match exactly; a writer of a descendant class is replaced as well. When it
  // matches, the same writer serves call after call, which is why the callers reset it before they
  // write.
  if (writer_ && &writer_->ClassInfo() == &WriterClass.ClassInfo()) return;
  writer_.reset();
  writer_ = WriterClass.Create();
}

// Needs a writer that can return its output as a string, so the cast is checked and any other
// writer class is refused before anything is written.
std::string TJSONSerializer::ToText(const TCRJSONValue& Value) {
  EnsureWriter(GetWriterClass());
  auto* text = dynamic_cast<TJSONTextWriter*>(writer_.get());
  if (text == nullptr) throw JSONException("Invalid value");
  text->Reset();
  WriteValue(&Value);
  return text->GetAsString();
}

// Asks less of the writer class than ToText does: any stream writer will do, as the output goes to
// Stream and is not read back.
void TJSONSerializer::ToStream(const TCRJSONValue& Value, TStream& Stream) {
  EnsureWriter(GetWriterClass());
  auto* writer = dynamic_cast<TJSONStreamWriter*>(writer_.get());
  if (writer == nullptr) throw JSONException("Invalid value");
  // Taking the caller's stream frees the writer's own; the writer goes with
  // the call, and the next text output makes a fresh one.
  struct Release {
    TJSONSerializer& serializer;
    ~Release() { serializer.FreeWriter(); }
  } release{*this};
  // Must be declared after release. Locals are destroyed in reverse order, so the stream is
  // detached first and the writer freed second; the other way round, this destructor would use a
  // writer that is already gone.
  BorrowedStream borrowed(*writer, Stream);
  writer->Reset();
  WriteValue(&Value);
}

void TJSONSerializer::ToBinary(TCRJSONValue& Value, TStream& Stream) {
  // A BSON document is an object or an array at its top level, so a lone string or number is
  // refused here.
  if (Value.Tag() != jtObject && Value.Tag() != jtArray) throw JSONException("Invalid value");
  EnsureWriter(TJSONWriterClass::Of<TJSONBinaryWriter>());
  // The unchecked cast holds because EnsureWriter has just left a writer of exactly this class.
  auto& binary = static_cast<TJSONBinaryWriter&>(*writer_);
  // Measured and checked before the caller's stream is touched.
  binary.CalcSize(Value);
  // Unlike in ToStream, the writer outlives the call and is merely detached, ready for the next
  // ToBinary.
  BorrowedStream borrowed(binary, Stream);
  binary.Reset();
  WriteValue(&Value);
}

// WithLength follows the BSON layout: string values, code and DBPointer names carry a length
// prefix, while member names and the two regex parts are NUL-terminated and pass false.
void TJSONSerializer::WriteStringValue(const TCRJSONString& String, bool WithLength, bool Escape) {
  if (String.IsWide())
    writer_->WriteWideString(String.GetAsWideString(), WithLength, Escape);
  else
    writer_->WriteAnsiString(String.GetAsAnsiString(), WithLength, Escape);
}

// The order within a member is fixed: comma, tag, name, colon, value. The tag comes before the
// name because BSON stores an element's type byte ahead of its name.
void TJSONSerializer::WriteObject(const TCRJSONObject& Object) {
  writer_->WriteObjectBegin(Object.Size());
  for (int i = 0; i < Object.Pairs().Count(); ++i) {
    const TCRJSONPair& pair = *Object.Pairs().GetItem(i);
    const TCRJSONValue& value = RequiredChild(pair.Value());
    if (i > 0) writer_->WriteComma();
    writer_->WriteTag(value);
    // Names are escaped like values: a name must not be able to add members.
    const TCRJSONString& name = RequiredChild(pair.Name());
    // Only the first member of an object written as text takes the special call, which wants a
    // narrow string, so a wide name is encoded as UTF-8 for it. Later members, and all members in
    // other writers, go through WriteStringValue.
    auto* text = i == 0 ? dynamic_cast<TJSONTextWriter*>(writer_.get()) : nullptr;
    if (text != nullptr)
      text->WriteFirstMemberName(name.IsWide() ? Utf8EncodeWide(name.GetAsWideString()) : name.GetAsAnsiString());
    else
      WriteStringValue(name, false, true);
    writer_->WriteColon();
    WriteValue(&value);
  }
  writer_->WriteObjectEnd();
}

void TJSONSerializer::WriteArray(const TCRJSONArray& Array) {
  writer_->WriteArrayBegin(Array.Size());
  for (int i = 0; i < Array.Elements().Count(); ++i) {
    const TCRJSONValue& element = *Array.Elements().GetItem(i);
    if (i > 0) writer_->WriteComma();
    writer_->WriteTag(element);
    // Takes the place of a member's name and colon: BSON stores array elements under their decimal
    // positions, so the third element is announced with index 2.
    writer_->WriteIndex(i);
    WriteValue(&element);
  }
  writer_->WriteArrayEnd();
}

// Picks the writer operation by tag and recurses through WriteObject and WriteArray. The static
// casts rely on each tag belonging to one value class. The caller has already written the comma,
// tag and name, so a case here writes just the value itself.
void TJSONSerializer::WriteValue(const TCRJSONValue* Value) {
  // A null pointer writes nothing at all, which differs from a jtNull value.
  if (Value == nullptr) return;
  TCustomJSONWriter& w = *writer_;
  switch (Value->Tag()) {
    case jtObject: WriteObject(static_cast<const TCRJSONObject&>(*Value)); break;
    case jtArray: WriteArray(static_cast<const TCRJSONArray&>(*Value)); break;
    case jtString: WriteStringValue(static_cast<const TCRJSONString&>(*Value), true, true); break;
    case jtNumber: {
      const auto& number = static_cast<const TCRJSONNumber&>(*Value);
      w.WriteNumber(number.GetStringValue(), number.Kind());
      break;
    }
    case jtBoolean: w.WriteBoolean(static_cast<const TCRJSONBoolean&>(*Value).Value()); break;
    case jtNull: w.WriteNull(); break;
    case jtObjectId: w.WriteObjectId(static_cast<const TCRJSONObjectId&>(*Value).GetValue()); break;
    case jtInt32: w.WriteInt32(static_cast<const TCRJSONInt32&>(*Value).Value()); break;
    case jtInt64: {
      // A value outside 32 bits reads back as a 64-bit integer from a plain
      // number (the relaxed form, which keeps {"a":1099511627776} the same
      // text through BSON); a smaller one needs "$numberLong" to stay 64-bit.
      const int64_t v = static_cast<const TCRJSONInt64&>(*Value).Value();
      // The flag is true when the value fits 32 bits, both bounds included: 5 and 2147483647 pass
      // true, 2147483648 passes false.
      w.WriteInt64(v, v >= INT32_MIN && v <= INT32_MAX);
      break;
    }
    case jtDateTime: w.WriteDateTime(static_cast<const TCRJSONDateTime&>(*Value).Value()); break;
    case jtJavaCode:
      w.WriteCodeBegin();
      WriteStringValue(RequiredChild(static_cast<const TCRJSONJavaCode&>(*Value).Code()), true, true);
      w.WriteCodeEnd();
      break;
    case jtUndefined: w.WriteUndefined(); break;
    case jtJavaScopeCode: {
      const auto& code = static_cast<const TCRJSONJavaScopeCode&>(*Value);
      // Text and scope are both fetched before the first write, so a failure in fetching either
      // leaves no half-written value behind.
      const TCRJSONString& text = RequiredChild(code.Code());
      const TCRJSONObject& scope = RequiredChild(code.Scope());
      w.WriteScopeCodeBegin(code.Size());
      w.WriteCodeBegin();
      WriteStringValue(text, true, true);
      w.WriteComma();
      w.WriteScopeBegin();
      // Called directly and not through WriteValue, since the scope is known to be an object. It
      // brings its own begin and end, inside those of the scope.
      WriteObject(scope);
      w.WriteScopeEnd();
      w.WriteCodeEnd();
      break;
    }
    case jtRegex: {
      const auto& regex = static_cast<const TCRJSONRegex&>(*Value);
      const TCRJSONString& pattern = RequiredChild(regex.Pattern());
      const TCRJSONString& options = RequiredChild(regex.Options());
      w.WriteRegexBegin();
      // Pattern and options are separate strings, each written without a length; WritePatternEnd
      // has to come between them, before the comma.
      WriteStringValue(pattern, false, true);
      w.WritePatternEnd();
      w.WriteComma();
      w.WriteOptionsBegin();
      WriteStringValue(options, false, true);
      w.WriteRegexEnd();
      break;
    }
    case jtTimestamp: w.WriteTimestamp(static_cast<const TCRJSONTimestamp&>(*Value)); break;
    case jtBinary: {
      const auto& binary = static_cast<const TCRJSONBinary&>(*Value);
      const TBytes& data = RequiredChild(binary.Data()).GetValue();
      // The subtype is a single byte in BSON, so only the low eight bits are kept: 261 becomes 5.
      w.WriteBinary(data, static_cast<uint8_t>(RequiredChild(binary.Subtype()).Value() & 0xFF));
      break;
    }
    case jtDouble: {
      const double v = static_cast<const TCRJSONDouble&>(*Value).Value();
      auto* text = dynamic_cast<TJSONTextWriter*>(&w);
      // JSON has no number form for NaN or the infinities, so those go to WriteDouble even in
      // text. A finite value is written as number text with the jtDouble kind.
      if (text != nullptr && std::isfinite(v))
        text->WriteNumber(DoubleKindText(v), jtDouble);
      else
        w.WriteDouble(v);
      break;
    }
    case jtMinKey: w.WriteMinKey(); break;
    case jtMaxKey: w.WriteMaxKey(); break;
    case jtDBPointer: {
      const auto& pointer = static_cast<const TCRJSONDBPointer&>(*Value);
      const TCRJSONString& ref = RequiredChild(pointer.Ref());
      const TObjectIdBytes& id = RequiredChild(pointer.GetId()).GetValue();
      w.WriteDBPointerBegin();
      // Escaped like every other string of the text form.
      WriteStringValue(ref, true, true);
      w.WriteComma();
      w.WriteDBPointerIdBegin();
      // This writes the id as a part of the pointer, whereas a standalone jtObjectId value goes
      // through WriteObjectId.
      w.WriteObjectIdValue(id);
      w.WriteDBPointerEnd();
      break;
    }
    case jtDecimal128: w.WriteDecimal128(static_cast<const TCRJSONDecimal128&>(*Value).GetStringValue()); break;
    default: break;
  }
}

}  // namespace tavrin::json
