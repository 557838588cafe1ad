// Property assignment of the JSON-to-object mappers over the published
// property table.
#include "json/json_object_deserializer.h"

#include <limits>

#include "base/clr_exceptions.h"
#include "base/encoding.h"
#include "base/rtl_sysutils.h"

namespace tavrin::json {

namespace {

// Writes JSON values into an object's published properties, found by name at run time. The setters
// resolve the name to a Target, pick a conversion by the declared type and store straight into the
// field; a value that does not fit raises JSONException. They skip a nil instance or an unknown
// name without error. Element setters first have GetArrayElement size the array, so elements must
// arrive in ascending index order. CreateObjectProperty and CreateListItem return the nested
// object that later calls fill, and no state is kept between calls.
[[noreturn]] void DataMismatch(const TObject* Instance, const std::string& Name) {
  throw JSONException(
      Format("Data mismatch for property %s.%s", Instance != nullptr ? Instance->ClassName() : "nil", Name.c_str()));
}

// Raised when the declared class cannot be handled, whatever the JSON value was: it has no class
// reference, or is of no supported kind.
[[noreturn]] void InternalError() { throw JSONException("JSON deserializer internal error"); }

// Reads Instance without a nil test, so call it only after Find has found the property.
[[noreturn]] void NotInitialized(const TObject* Instance, const std::string& Name) {
  throw JSONException(Format("Property %s.%s is not initialized", Instance->ClassName(), Name.c_str()));
}

// One property of one instance, with the field it lives in.
struct Target {
  TObject* instance = nullptr;
  // Borrowed from the caller's argument, so a Target must not outlive the call that made it.
  const std::string* name = nullptr;
  const TPropInfo* prop = nullptr;
  void* field = nullptr;

  explicit operator bool() const { return prop != nullptr; }
  const TPropTypeInfo& Type() const { return *prop->Type; }
  // Needs a Target made from a non-nil instance, since name is null otherwise.
  [[noreturn]] void Mismatch() const { DataMismatch(instance, *name); }
};

// A nil Instance gives an empty Target. A nullptr returned by CreateObjectProperty or
// CreateListItem can therefore be passed back in as Instance, and everything nested under the
// unknown property is skipped too.
Target Find(TObject* Instance, const std::string& Name) {
  Target t;
  if (Instance == nullptr) return t;
  t.instance = Instance;
  t.name = &Name;
  t.prop = GetPropInfo(Instance->ClassInfo(), Name);
  if (t.prop != nullptr) t.field = t.prop->Field(Instance);
  return t;
}

// The object in a class-typed slot (a field or an array element), created
// with its class's constructor and stored there when the slot is empty.
TObject& ObjectIn(const TPropTypeInfo& Type, void* Slot) {
  if (TObject* current = Type.GetObject(Slot)) return *current;
  if (Type.ClassRef == nullptr) InternalError();
  std::unique_ptr<TObject> created = Type.ClassRef->Create();
  // The reference is taken before the move, because created is empty once the slot has the object.
  TObject& raw = *created;
  Type.SetObject(Slot, std::move(created));
  return raw;
}

// The nullable of class N in a slot whose declared type is N, or nullptr
// for another declared type.
template <class N>
N* NullableIn(const TPropTypeInfo& Type, void* Slot) {
  // The declared name must match exactly, so a descendant of N is not accepted. A match fills an
  // empty slot at once, before the caller converts its text; if that conversion fails, a new null
  // object stays in the property.
  if (Type.Kind != tkClass || Type.Name != N::StaticClassInfo().Name) return nullptr;
  return static_cast<N*>(&ObjectIn(Type, Slot));
}

int64_t ToInt64(const Target& T, const std::string& Text) {
  int64_t value = 0;
  if (!TryStrToInt64(Text, value)) T.Mismatch();
  return value;
}

double ToDouble(const Target& T, const std::string& Text) {
  TFormatSettings fs = DefaultFormatSettings();
  // JSON writes a decimal point whatever the default settings say. Only the local copy is changed.
  fs.DecimalSeparator = '.';
  double value = 0;
  if (!TryStrToFloat(Text, value, fs)) T.Mismatch();
  return value;
}

TDateTime ToDateTime(const Target& T, const std::string& Text) {
  try {
    return ParseIsoDateTime(Text);
  } catch (const EConvertError&) {
    // Turns the conversion error into one that names the class and property. Empty text does not
    // get here, as it parses to 0.
    T.Mismatch();
  }
}

// Stores an ordinal of the slot's width, refusing values it cannot hold.
void StoreOrdinal(const Target& T, const TPropTypeInfo& Type, void* Slot, int64_t Value) {
  if (Type.Kind == tkBoolean) {
    if (Value != 0 && Value != 1) T.Mismatch();
    *static_cast<bool*>(Slot) = Value != 0;
    return;
  }
  // The limits follow from the width: one signed byte gives -128 to 127, one unsigned byte 0 to
  // 255. The shifts are done in 64 bits, so four unsigned bytes give 4294967295 without overflow.
  const int bits = Type.Size * 8;
  const int64_t low = Type.Signed ? -(int64_t{1} << (bits - 1)) : 0;
  const int64_t high = Type.Signed ? (int64_t{1} << (bits - 1)) - 1 : (int64_t{1} << bits) - 1;
  if (Value < low || Value > high) T.Mismatch();
  // Writes exactly the slot's width, leaving neighbouring fields alone. The unsigned casts keep
  // the bit pattern of negative values: -1 in one byte is stored as 255, which a signed field
  // reads as -1.
  switch (Type.Size) {
    case 1: *static_cast<uint8_t*>(Slot) = static_cast<uint8_t>(Value); break;
    case 2: *static_cast<uint16_t*>(Slot) = static_cast<uint16_t>(Value); break;
    case 4: *static_cast<uint32_t*>(Slot) = static_cast<uint32_t>(Value); break;
    default: T.Mismatch();
  }
}

bool DerivesFrom(const TPropTypeInfo& Type, const TClassInfo& Base) {
  return Type.Kind == tkClass && Type.Class->InheritsFrom(Base);
}

// TSerializedList is not among these, so CreateObjectProperty refuses a property of that type;
// CreateListItem fills such a list instead.
bool IsMappableClass(const TClassInfo& Class) {
  return Class.InheritsFrom(TCollectionItem::StaticClassInfo()) ||
         Class.InheritsFrom(TSerializedObject::StaticClassInfo()) || Class.InheritsFrom(TNullable::StaticClassInfo());
}

}  // namespace

// A null class reference raises ArgumentException, an unsupported class JSONException. The caller
// owns the result.
std::unique_ptr<TObject> TCustomObjectDeserializer::CreateInstance(const TObjectClass* Class) const {
  if (Class == nullptr) throw ArgumentException(Format("Can not deserialize the %s class", "nil"));
  if (!IsMappableClass(Class->ClassInfo()))
    throw JSONException(Format("Can not deserialize the %s class", Class->ClassName()));
  return Class->Create();
}

void TCustomObjectDeserializer::SetStringProperty(TObject* Instance, const std::string& Name,
                                                  const std::string& Text) const {
  const Target t = Find(Instance, Name);
  if (!t) return;
  const TPropTypeInfo& type = t.Type();
  if (type.Kind == tkClass) {
    if (auto* s = NullableIn<StringNullable>(type, t.field))
      s->SetValue(Text);
    else if (auto* d = NullableIn<DateTimeNullable>(type, t.field))
      d->SetValue(ToDateTime(t, Text));
    else
      t.Mismatch();
    return;
  }
  switch (type.Kind) {
    case tkFloat:
      // TDateTime shares its kind with plain floating-point types, so only the type name tells
      // them apart. Text for other floats is refused.
      if (type.Name != "TDateTime") t.Mismatch();
      *static_cast<double*>(t.field) = ToDateTime(t, Text);
      break;
    case tkLString: *static_cast<std::string*>(t.field) = Text; break;
    case tkWString: *static_cast<WideString*>(t.field) = Utf8DecodeToWide(Text); break;
    default: t.Mismatch();
  }
}

void TCustomObjectDeserializer::SetStringElement(TObject* Instance, const std::string& Name, int Index,
                                                 const std::string& Text) const {
  const Target t = Find(Instance, Name);
  if (!t) return;
  // String lists are handled before GetArrayElement, which would reject them. Index is not used:
  // the text is appended, and a missing list is created first.
  if (DerivesFrom(t.Type(), TStringList::StaticClassInfo())) {
    static_cast<TStringList&>(ObjectIn(t.Type(), t.field)).Add(Text);
    return;
  }
  // The array already has its new length when the element type is checked, so a mismatch leaves
  // the added element behind.
  const TArrayElement element = GetArrayElement(Instance, Name, Index);
  if (element.Address == nullptr || element.Type->Kind != tkFloat || element.Type->Name != "TDateTime")
    t.Mismatch();
  *static_cast<double*>(element.Address) = ToDateTime(t, Text);
}

// Sets the length to exactly Index + 1: indexes 0, 1, 2 grow the array to three elements, but
// going back to 0 would cut it to one. Use the returned address before the next call, since
// resizing can move the storage. An empty result means there is no such property.
TArrayElement TCustomObjectDeserializer::GetArrayElement(TObject* Instance, const std::string& Name,
                                                        int Index) const {
  const Target t = Find(Instance, Name);
  if (!t) return {};
  // Must come before the cast, which would turn -1 into a huge length.
  if (Index < 0) t.Mismatch();
  const auto i = static_cast<size_t>(Index);
  const TPropTypeInfo& type = t.Type();
  if (type.Kind == tkDynArray) {
    type.Resize(t.field, i + 1);
    return {type.ElementAt(t.field, i), type.Element};
  }
  if (auto* array = NullableIn<TIntArrNullable>(type, t.field)) {
    array->Value.resize(i + 1);
    return {&array->Value[i], &TypeInfoOf<int32_t>()};
  }
  t.Mismatch();
}

void TCustomObjectDeserializer::SetNumberProperty(TObject* Instance, const std::string& Name,
                                                  const std::string& Text) const {
  const Target t = Find(Instance, Name);
  if (!t) return;
  const TPropTypeInfo& type = t.Type();
  switch (type.Kind) {
    case tkClass:
      // Integer and double nullables differ only by class name, and each has its own conversion,
      // so 1.5 is a mismatch for IntegerNullable.
      if (auto* n = NullableIn<IntegerNullable>(type, t.field))
        n->SetValue(ToInt64(t, Text));
      else if (auto* d = NullableIn<DoubleNullable>(type, t.field))
        d->SetValue(ToDouble(t, Text));
      else
        t.Mismatch();
      break;
    case tkInteger:
    case tkEnumeration:
    // All three kinds share the range check; a boolean accepts only 0 and 1.
    case tkBoolean: StoreOrdinal(t, type, t.field, ToInt64(t, Text)); break;
    // A TDateTime property is accepted here as well, its number stored unconverted as the
    // date-time value.
    case tkFloat: *static_cast<double*>(t.field) = ToDouble(t, Text); break;
    case tkInt64: *static_cast<int64_t*>(t.field) = ToInt64(t, Text); break;
    default: t.Mismatch();
  }
}

void TCustomObjectDeserializer::SetNumberElement(TObject* Instance, const std::string& Name, int Index,
                                                 const std::string& Text) const {
  const TArrayElement element = GetArrayElement(Instance, Name, Index);
  if (element.Address == nullptr) return;
  // Looked up again only to name the property in errors; a non-null element address already proves
  // that it exists.
  const Target t = Find(Instance, Name);
  const TPropTypeInfo& type = *element.Type;
  // Integer elements must be signed and four bytes wide. Other widths, enumerations and booleans
  // match no branch below and end in the mismatch.
  if (type.Kind == tkInteger && type.Size == 4 && type.Signed)
    StoreOrdinal(t, type, element.Address, ToInt64(t, Text));
  else if (type.Kind == tkFloat)
    *static_cast<double*>(element.Address) = ToDouble(t, Text);
  else if (type.Kind == tkInt64)
    *static_cast<int64_t*>(element.Address) = ToInt64(t, Text);
  else if (auto* n = NullableIn<IntegerNullable>(type, element.Address))
    n->SetValue(ToInt64(t, Text));
  else if (auto* d = NullableIn<DoubleNullable>(type, element.Address))
    d->SetValue(ToDouble(t, Text));
  else
    t.Mismatch();
}

void TCustomObjectDeserializer::SetBooleanProperty(TObject* Instance, const std::string& Name, bool Value) const {
  const Target t = Find(Instance, Name);
  if (!t) return;
  const TPropTypeInfo& type = t.Type();
  // NullableIn returns nullptr for types that are not classes, so testing it first is harmless to
  // a plain bool. Integer properties refuse true and false.
  if (auto* b = NullableIn<BooleanNullable>(type, t.field))
    b->SetValue(Value);
  else if (type.Kind == tkBoolean)
    *static_cast<bool*>(t.field) = Value;
  else
    t.Mismatch();
}

void TCustomObjectDeserializer::SetBooleanElement(TObject* Instance, const std::string& Name, int Index,
                                                  bool Value) const {
  const TArrayElement element = GetArrayElement(Instance, Name, Index);
  if (element.Address == nullptr) return;
  if (auto* b = NullableIn<BooleanNullable>(*element.Type, element.Address))
    b->SetValue(Value);
  else
    Find(Instance, Name).Mismatch();
}

// Unlike ObjectIn, this puts a new object in the slot even when one is there already. The property
// receives ownership, and the returned pointer is only for filling the object in.
TObject* TCustomObjectDeserializer::CreateObjectProperty(TObject* Instance, const std::string& Name) const {
  const Target t = Find(Instance, Name);
  if (!t) return nullptr;
  const TPropTypeInfo& type = t.Type();
  if (type.Kind != tkClass) t.Mismatch();
  if (!IsMappableClass(*type.Class) || type.ClassRef == nullptr) InternalError();
  std::unique_ptr<TObject> created = type.ClassRef->Create();
  TObject* raw = created.get();
  type.SetObject(t.field, std::move(created));
  return raw;
}

TObject* TCustomObjectDeserializer::CreateListItem(TObject* Instance, const std::string& Name) const {
  const Target t = Find(Instance, Name);
  if (!t) return nullptr;
  const TPropTypeInfo& type = t.Type();
  if (type.Kind != tkClass) t.Mismatch();
  TObject* holder = type.GetObject(t.field);
  if (DerivesFrom(type, TCollection::StaticClassInfo())) {
    // The container itself is not created here; the instance must already have one, normally from
    // its constructor.
    if (holder == nullptr) NotInitialized(Instance, Name);
    return static_cast<TCollection*>(holder)->Add();
  }
  if (DerivesFrom(type, TSerializedList::StaticClassInfo())) {
    if (holder == nullptr) NotInitialized(Instance, Name);
    auto& list = static_cast<TSerializedList&>(*holder);
    // The list's own ItemClass decides what is created, because the property's declared type does
    // not tell the item type.
    std::unique_ptr<TSerializedObject> item = list.ItemClass().Create();
    TSerializedObject* raw = item.get();
    list.Add(item.release());  // the list owns it from here
    return raw;
  }
  InternalError();
}

void TCustomObjectDeserializer::SetNullProperty(TObject* Instance, const std::string& Name) const {
  const Target t = Find(Instance, Name);
  if (!t) return;
  const TPropTypeInfo& type = t.Type();
  if (type.Kind == tkDynArray) {
    type.Resize(t.field, 0);
    return;
  }
  // Numbers, strings and other plain values have no null state, so null is a mismatch for them.
  if (type.Kind != tkClass) t.Mismatch();
  TObject* current = type.GetObject(t.field);
  // The cast gives nullptr for an empty slot too, so the branches below still have to tell empty
  // from occupied.
  if (auto* nullable = dynamic_cast<TNullable*>(current))
    nullable->SetIsNull(true);
  else if (current != nullptr)
    type.SetObject(t.field, nullptr);
  else if (DerivesFrom(type, TNullable::StaticClassInfo()))
    ObjectIn(type, t.field);  // a new nullable is null
}

// Raises without looking the name up, and calls DataMismatch directly because that also copes with
// a nil Instance.
void TCustomObjectDeserializer::RejectNullElement(TObject* Instance, const std::string& Name) const {
  DataMismatch(Instance, Name);
}

}  // namespace tavrin::json
