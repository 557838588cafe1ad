// Objects and variants to JSON (json_object_serializer.h).
#include "json/json_object_serializer.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "base/clr_exceptions.h"
#include "json/json_object_mapper.h"

namespace tavrin::json {

namespace {

// Writes objects, lists and variants as JSON by walking published properties and sending each
// value to a writer. The public entry points first set writer_, to a text writer for the string
// results or to the caller's writer for the "To" methods, and the private methods all write
// through it. WriteObject calls WriteProperty per property, which writes simple kinds itself and
// passes lists, arrays and class values on; nested objects come back to WriteObject. WriteVariant
// chooses by type code instead. A type with no JSON form ends in a JSONException from this helper,
// possibly after part of the output is written.
[[noreturn]] void CannotSerialize(const TObject& Obj, const std::string& Name) {
  throw JSONException(Format("Can not serialize %s.%s", Obj.ClassName(), Name.c_str()));
}

// The ordinal stored in a slot of Type's width and sign.
int64_t OrdinalAt(const TPropTypeInfo& Type, const void* Slot) {
  // The slot must be read at its exact width and sign: the byte 0xFF is -1 when signed and 255
  // when unsigned. Any size other than 1 or 2 is read as four bytes, so eight-byte integers must
  // not come here.
  switch (Type.Size) {
    case 1: return Type.Signed ? int64_t{*static_cast<const int8_t*>(Slot)} : int64_t{*static_cast<const uint8_t*>(Slot)};
    case 2:
      return Type.Signed ? int64_t{*static_cast<const int16_t*>(Slot)} : int64_t{*static_cast<const uint16_t*>(Slot)};
    default:
      return Type.Signed ? int64_t{*static_cast<const int32_t*>(Slot)} : int64_t{*static_cast<const uint32_t*>(Slot)};
  }
}

// An ordinal as a plain number: a 32-bit one when it fits, so an unsigned
// 32-bit value above the signed range is never written negative.
void WriteOrdinal(TCustomJSONWriter& W, int64_t Value) {
  // For example 4294967295 from an unsigned slot is above 2147483647 and takes the 64-bit call,
  // where a cast to int32_t would give -1.
  if (Value >= std::numeric_limits<int32_t>::min() && Value <= std::numeric_limits<int32_t>::max())
    W.WriteInt32(static_cast<int32_t>(Value));
  else
    W.WriteInt64(Value, false);
}

// A date-time has the same kind as a plain double; only the declared type name tells them apart.
bool IsDateTime(const TPropTypeInfo& Type) { return Type.Kind == tkFloat && Type.Name == "TDateTime"; }

// Looks at the declared class of the property, not at the object it holds, so it also answers for
// a property that is nullptr.
bool DerivesFrom(const TPropTypeInfo& Type, const TClassInfo& Base) {
  return Type.Kind == tkClass && Type.Class != nullptr && Type.Class->InheritsFrom(Base);
}

// Empties the serializer's own writer when the document could not be
// finished.
class TWholeDocument {
 public:
  explicit TWholeDocument(TCustomJSONWriter& Writer) : writer_(Writer) {}
  ~TWholeDocument() {
    // Runs when an exception leaves before Done, so a half-written document does not stay behind
    // in the writer.
    if (!done_) writer_.Reset();
  }
  TWholeDocument(const TWholeDocument&) = delete;
  TWholeDocument& operator=(const TWholeDocument&) = delete;
  void Done() noexcept { done_ = true; }

 private:
  TCustomJSONWriter& writer_;
  bool done_ = false;
};

}  // namespace

TObjectSerializer::~TObjectSerializer() = default;

TJSONTextWriter& TObjectSerializer::EnsureTextWriter() {
  // The exact class test is what makes the static_cast at the end valid. Both branches give an
  // empty writer.
  if (writer_ != nullptr && &writer_->ClassInfo() == &TJSONTextWriter::StaticClassInfo()) {
    writer_->Reset();
  } else {
    owned_ = std::make_unique<TJSONTextWriter>();
    writer_ = owned_.get();
  }
  return static_cast<TJSONTextWriter&>(*writer_);
}

void TObjectSerializer::UseWriter(TCustomJSONWriter& Writer) {
  // The owned writer is released only when another one takes over; resetting it while Writer is
  // that same object would leave writer_ dangling. So whenever owned_ is set, writer_ points to
  // it.
  if (writer_ != &Writer) owned_.reset();
  writer_ = &Writer;
}

std::string TObjectSerializer::Serialize(const TObject* Obj) {
  TJSONTextWriter& w = EnsureTextWriter();
  TWholeDocument document(w);
  WriteObject(Obj);
  // The text is copied out before Done, so a failure in this step also empties the writer.
  std::string text = w.GetAsString();
  document.Done();
  return text;
}

std::string TObjectSerializer::SerializeList(const TSerializedList& List) {
  TJSONTextWriter& w = EnsureTextWriter();
  TWholeDocument document(w);
  // An empty list gives an array with no elements.
  w.WriteArrayBegin(0);
  for (int i = 0; i < List.Count(); ++i) {
    if (i > 0) w.WriteComma();
    WriteObject(List.Items(i));
  }
  w.WriteArrayEnd();
  std::string text = w.GetAsString();
  document.Done();
  return text;
}

void TObjectSerializer::WriteVariantTo(TCustomJSONWriter& Writer, const Variant& V) {
  UseWriter(Writer);
  WriteVariant(V);
}

// Output goes into the caller's writer at its current position. No TWholeDocument is used, so what
// was written before an error remains there for the caller to deal with.
void TObjectSerializer::WriteObjectTo(TCustomJSONWriter& Writer, const TObject* Obj) {
  UseWriter(Writer);
  WriteObject(Obj);
}

void TObjectSerializer::WriteObject(const TObject* Obj) {
  TCustomJSONWriter& w = *writer_;
  w.WriteObjectBegin(0);
  // A nullptr object becomes an empty object here, while a nullptr class property is written as
  // null by WriteClassProperty.
  if (Obj != nullptr) {
    bool first = true;
    // The list comes from the object's actual class, so properties added by a descendant are
    // written too.
    for (const TPropInfo* prop : GetPropList(Obj->ClassInfo())) {
      if (!first) w.WriteComma();
      first = false;
      WriteProperty(*Obj, *prop);
    }
  }
  w.WriteObjectEnd();
}

void TObjectSerializer::WriteProperty(const TObject& Obj, const TPropInfo& Prop) {
  TCustomJSONWriter& w = *writer_;
  w.WriteString(Prop.Name, false, true);
  w.WriteColon();
  const TPropTypeInfo& type = *Prop.Type;
  // Reading only: the field accessor is shared with the mappers that write.
  void* field = Prop.Field(const_cast<TObject*>(&Obj));
  switch (type.Kind) {
    case tkInteger:
    // Enumerations go out as their ordinal number, not as a name.
    case tkEnumeration: WriteOrdinal(w, OrdinalAt(type, field)); break;
    case tkBoolean: w.WriteBoolean(*static_cast<const bool*>(field)); break;
    case tkFloat:
      if (IsDateTime(type))
        w.WriteString(FormatIsoDateTime(*static_cast<const double*>(field)), false, false);
      else
        w.WriteDouble(*static_cast<const double*>(field));
      break;
    case tkLString: w.WriteString(*static_cast<const std::string*>(field), false, true); break;
    case tkWString: w.WriteWideString(*static_cast<const WideString*>(field), false, true); break;
    case tkInt64: w.WriteInt64(*static_cast<const int64_t*>(field), false); break;
    case tkDynArray: WriteArrayProperty(Obj, Prop); break;
    case tkClass: WriteClassProperty(Obj, Prop); break;
    default: CannotSerialize(Obj, Prop.Name);
  }
}

void TObjectSerializer::WriteClassProperty(const TObject& Obj, const TPropInfo& Prop) {
  TCustomJSONWriter& w = *writer_;
  const TPropTypeInfo& type = *Prop.Type;
  // Decided by declared type before the object is fetched, so a nullptr list property is written
  // as an empty array and not as null.
  if (DerivesFrom(type, TStringList::StaticClassInfo()) || DerivesFrom(type, TSerializedList::StaticClassInfo())) {
    WriteArrayProperty(Obj, Prop);
    return;
  }
  const TObject* value = type.GetObject(Prop.Field(const_cast<TObject*>(&Obj)));
  if (value == nullptr) {
    w.WriteNull();
    return;
  }
  if (value->InheritsFrom(TSerializedObject::StaticClassInfo())) {
    WriteObject(value);
    return;
  }
  const std::string& name = type.Name;
  // The declared name has to match before the static_cast to TNullable below, which does no check
  // of its own.
  const bool nullable = name == "IntegerNullable" || name == "DoubleNullable" || name == "StringNullable" ||
                        name == "DateTimeNullable" || name == "BooleanNullable" || name == "TIntArrNullable";
  if (!nullable) CannotSerialize(Obj, Prop.Name);
  // Asked first, so the value of a null instance is not read.
  if (static_cast<const TNullable*>(value)->IsNull()) {
    w.WriteNull();
  } else if (auto* i = dynamic_cast<const IntegerNullable*>(value)) {
    w.WriteInt64(i->Value(), false);
  } else if (auto* d = dynamic_cast<const DoubleNullable*>(value)) {
    w.WriteDouble(d->Value());
  } else if (auto* s = dynamic_cast<const StringNullable*>(value)) {
    w.WriteString(s->Value(), false, true);
  } else if (auto* t = dynamic_cast<const DateTimeNullable*>(value)) {
    w.WriteString(FormatIsoDateTime(t->Value()), false, false);
  } else if (auto* b = dynamic_cast<const BooleanNullable*>(value)) {
    w.WriteBoolean(b->Value());
  } else if (auto* a = dynamic_cast<const TIntArrNullable*>(value)) {
    w.WriteArrayBegin(0);
    // Calls WriteArray directly, which writes only the elements, hence the brackets around it. The
    // const_cast serves the void* parameter; the array is only read.
    WriteArray(Obj, TypeInfoOf<TIntArr>(), const_cast<TIntArr*>(&a->Value));
    w.WriteArrayEnd();
  } else {
    // Reached when the declared name is a nullable one but the object held is none of the classes
    // tested.
    CannotSerialize(Obj, Prop.Name);
  }
}

void TObjectSerializer::WriteArrayProperty(const TObject& Obj, const TPropInfo& Prop) {
  TCustomJSONWriter& w = *writer_;
  const TPropTypeInfo& type = *Prop.Type;
  void* field = Prop.Field(const_cast<TObject*>(&Obj));
  // The element kind is checked before anything is written.
  if (type.Kind == tkDynArray) {
    const TPropTypeInfo& e = *type.Element;
    // Only four-byte integers pass: an array of 16-bit integers is refused here, although a single
    // 16-bit property can be written. This list must stay in step with the branches of WriteArray.
    const bool supported = (e.Kind == tkInteger && e.Size == 4) || e.Kind == tkEnumeration ||
                           e.Kind == tkBoolean || (e.Kind == tkFloat && e.Size == 8) || e.Kind == tkInt64;
    if (!supported) CannotSerialize(Obj, type.Name);
  }
  w.WriteArrayBegin(0);
  if (type.Kind == tkDynArray) {
    WriteArray(Obj, type, field);
  } else if (DerivesFrom(type, TStringList::StaticClassInfo())) {
    // A nullptr list skips the loop but not the brackets.
    if (auto* list = static_cast<const TStringList*>(type.GetObject(field))) {
      for (int i = 0; i < list->Count(); ++i) {
        if (i > 0) w.WriteComma();
        w.WriteString(list->Strings(i), false, true);
      }
    }
  } else if (DerivesFrom(type, TSerializedList::StaticClassInfo())) {
    if (auto* list = static_cast<const TSerializedList*>(type.GetObject(field))) {
      for (int i = 0; i < list->Count(); ++i) {
        if (i > 0) w.WriteComma();
        WriteObject(list->Items(i));
      }
    }
  }
  w.WriteArrayEnd();
}

void TObjectSerializer::WriteArray(const TObject& Obj, const TPropTypeInfo& Type, void* Field) {
  TCustomJSONWriter& w = *writer_;
  const TPropTypeInfo& e = *Type.Element;
  // With a length of 0 nothing is written, and the caller's brackets form an empty array.
  const size_t count = Type.Length(Field);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) w.WriteComma();
    const void* slot = Type.ElementAt(Field, i);
    if (e.Kind == tkInteger && e.Size == 4)
      WriteOrdinal(w, OrdinalAt(e, slot));
    else if (e.Kind == tkBoolean)
      w.WriteBoolean(*static_cast<const bool*>(slot));
    else if (e.Kind == tkEnumeration)
      WriteOrdinal(w, OrdinalAt(e, slot));
    else if (e.Kind == tkFloat && e.Size == 8)
      w.WriteDouble(*static_cast<const double*>(slot));  // date-times too: as numbers
    else if (e.Kind == tkInt64)
      w.WriteInt64(*static_cast<const int64_t*>(slot), false);
    else
      CannotSerialize(Obj, Type.Name);
  }
}

void TObjectSerializer::WriteVariant(const Variant& V) {
  TCustomJSONWriter& w = *writer_;
  // Tested ahead of the switch because the code of this kind is obtained at run time and cannot be
  // a case label.
  if (VarIsObject(V)) {
    WriteObject(VarToObject(V));
    return;
  }
  switch (V.VarType()) {
    case varEmpty:
    case varNull: w.WriteNull(); break;
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord: w.WriteInt32(V.AsInteger()); break;
    // Goes through 64 bits because values up to 4294967295 do not fit a signed 32-bit integer. The
    // false keeps it a plain number, while varInt64 below passes true for the "$numberLong" form.
    case varLongWord: w.WriteInt64(V.AsInt64(), false); break;
    case varSingle:
    case varDouble:
    case varCurrency: w.WriteDouble(V.AsDouble()); break;
    case varDate: w.WriteString(FormatIsoDateTime(V.AsDateTime()), false, false); break;
    case varBoolean: w.WriteBoolean(V.AsBoolean()); break;
    case varInt64: w.WriteInt64(V.AsInt64(), true); break;
    case varUInt64: {
      // 9223372036854775807 is the last value to take the signed path; 9223372036854775808 is
      // written from its decimal text.
      const uint64_t u = V.AsUInt64();
      // "$numberLong" holds a signed 64-bit value; above its range the
      // value goes out as a plain number rather than a negative one.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        w.WriteInt64(static_cast<int64_t>(u), true);
      else
        w.WriteNumber(std::to_string(u), jtInt64);
      break;
    }
    // An object held by reference is written like any other, and a nullptr reference becomes an
    // empty object.
    case varByRef | varUnknown: WriteObject(V.VUnknownRef()); break;
    // Strings arrive here, along with every code not listed above, and go out as text.
    default: w.WriteString(VarToStr(V), false, true);
  }
}

}  // namespace tavrin::json
