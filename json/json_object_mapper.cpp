// The JSON-to-object mappers and the owned-object variant kind
// (json_object_mapper.h).
#include "json/json_object_mapper.h"

#include <cmath>
#include <limits>

#include "base/clr_exceptions.h"
#include "base/encoding.h"
#include "base/rtl_sysutils.h"
#include "json/json_leaves.h"

namespace tavrin::json {

namespace {

// Turns JSON into objects in two parallel ways, one pulling tags from a text reader and one
// walking a finished value tree, and turns single JSON values into variants. Both ways create the
// root instance, then alternate between a member loop (ReadMembers or FillObject) and AssignValue,
// which picks the inherited setter by value kind and recurses for objects and arrays. An Index of
// -1 means the property itself, and 0 or more an element of its array. A nullptr object stands for
// a child with no property to go to: its content is still walked. The depth_ counter is shared by
// the whole recursion and restarts at each entry point.
constexpr const char* SNotObject = "JSON is not an object declaration";
constexpr const char* SNotList = "JSON is not an object array declaration";
constexpr const char* SInternalError = "JSON deserializer internal error";
constexpr const char* SInvalidObject = "Invalid Object";
constexpr const char* SInvalidArray = "Invalid Array";

// Owned objects have no general copy, so a copy is refused rather than
// shared: the variant's rule is that a copy never shares with its source.
class TOwnedObjectVariantType : public TCustomVariantType {
 public:
  void Copy(Variant&, const Variant&, bool) const override { throw EVariantError("Invalid variant operation"); }
};

// The single instance is built on the first call, so every caller sees the same type code. Other
// load-time code may call this before the constant below is initialised and still get a finished
// object.
const TOwnedObjectVariantType& OwnedObjectType() {
  static const TOwnedObjectVariantType type;
  return type;
}
// Forces the kind into existence while the program loads instead of at the first conversion. The
// value itself is not read, hence maybe_unused.
[[maybe_unused]] const TVarType ownedObjectTypeAtLoad = OwnedObjectType().VarType();

// Being noreturn, this lets ValueToVariant end a case with the call and no break. Expected is only
// text for the message and plays no part in the check that failed.
[[noreturn]] void Unexpected(const TCRJSONValue& Value, const char* Expected) {
  throw InvalidDataException(
      Format("Unexpected JSON token type '%s'. Expected a %s type", Value.ClassName(), Expected));
}

// These two kinds carry their value as text, so the integer and float conversions parse it through
// TextOf instead of reading a binary value.
bool IsNumberText(const TCRJSONValue& Value) {
  return dynamic_cast<const TCRJSONNumber*>(&Value) != nullptr ||
         dynamic_cast<const TCRJSONDecimal128*>(&Value) != nullptr;
}

// The cast is unchecked: call it only after a dynamic_cast has shown the value to be a
// TCRJSONString or one of the kinds IsNumberText accepts.
std::string TextOf(const TCRJSONValue& Value) { return static_cast<const TCRJSONString&>(Value).GetStringValue(); }

// The integer a value holds, for the integer type codes.
bool IntegerOf(const TCRJSONValue& Value, bool Unsigned64, int64_t& Signed, uint64_t& Unsigned) {
  // The result lands in Signed, or in Unsigned when Unsigned64 is set; the caller must read the
  // one that matches its request. A false return means the value is no integer or does not fit.
  if (auto* i32 = dynamic_cast<const TCRJSONInt32*>(&Value)) {
    Signed = i32->Value();
  } else if (auto* i64 = dynamic_cast<const TCRJSONInt64*>(&Value)) {
    Signed = i64->Value();
  } else if (IsNumberText(Value)) {
    const std::string text = TextOf(Value);
    // Parsed as unsigned directly because the upper half of the range does not fit Signed:
    // "18446744073709551615" succeeds here but would fail in TryStrToInt64. A text with a minus
    // sign goes on to the signed parse and is refused below if negative.
    if (Unsigned64 && !text.empty() && text[0] != '-') return TryStrToUInt64(text, Unsigned);
    if (!TryStrToInt64(text, Signed)) return false;
  } else {
    return false;
  }
  if (Unsigned64) {
    // Without this test -1 would be cast to 18446744073709551615.
    if (Signed < 0) return false;
    Unsigned = static_cast<uint64_t>(Signed);
  }
  return true;
}

// An integer variant of type VarType (2, 3, 16-21) when Value fits it.
bool IntegerVariant(Variant& V, const TCRJSONValue& Value, TVarType VarType) {
  const bool wide = VarType == varInt64 || VarType == varUInt64;
  // A TCRJSONInt64 is refused for the narrower codes by its kind, whatever its value, so even a 5
  // held that way fails for varInteger. Number texts are judged by range instead.
  if (!wide && dynamic_cast<const TCRJSONInt64*>(&Value) != nullptr) return false;
  int64_t s = 0;
  uint64_t u = 0;
  if (!IntegerOf(Value, VarType == varUInt64, s, u)) return false;
  // Tests s before the narrowing casts below, which would otherwise wrap: 300 for varByte is
  // outside 0 to 255 and fails, where a bare cast would give 44.
  auto within = [&](int64_t low, int64_t high) { return s >= low && s <= high; };
  switch (VarType) {
    case varSmallint:
      if (!within(INT16_MIN, INT16_MAX)) return false;
      V = Variant(static_cast<int16_t>(s));
      return true;
    case varInteger:
      if (!within(INT32_MIN, INT32_MAX)) return false;
      V = Variant(static_cast<int32_t>(s));
      return true;
    case varShortInt:
      if (!within(INT8_MIN, INT8_MAX)) return false;
      V = Variant(static_cast<int8_t>(s));
      return true;
    case varByte:
      if (!within(0, UINT8_MAX)) return false;
      V = Variant(static_cast<uint8_t>(s));
      return true;
    case varWord:
      if (!within(0, UINT16_MAX)) return false;
      V = Variant(static_cast<uint16_t>(s));
      return true;
    case varLongWord:
      if (!within(0, UINT32_MAX)) return false;
      V = Variant(static_cast<uint32_t>(s));
      return true;
    case varInt64: V = Variant(static_cast<long long>(s)); return true;
    // Only varUInt64 is meant to arrive here, and it is the one code for which IntegerOf filled u.
    // A new integer code needs its own case, or it would return u, still 0.
    default: V = Variant(static_cast<unsigned long long>(u)); return true;
  }
}

bool FloatVariant(Variant& V, const TCRJSONValue& Value, TVarType VarType) {
  double d = 0;
  if (auto* dv = dynamic_cast<const TCRJSONDouble*>(&Value)) {
    d = dv->Value();
  } else if (IsNumberText(Value)) {
    TFormatSettings fs = DefaultFormatSettings();
    // JSON writes a point whatever the locale, so the default settings are copied and only the
    // separator is replaced.
    fs.DecimalSeparator = '.';
    if (!TryStrToFloat(TextOf(Value), d, fs)) return false;
  } else {
    return false;
  }
  if (VarType == varDouble) {
    V = Variant(d);
    return true;
  }
  // Double has returned already, so infinities and NaN are refused only for varSingle and
  // varCurrency.
  if (!std::isfinite(d)) return false;
  if (VarType == varSingle) {
    // Checked before the cast: 1e39 is a valid double but lies beyond the largest float, about
    // 3.4e38.
    if (std::fabs(d) > std::numeric_limits<float>::max()) return false;
    V = Variant(static_cast<float>(d));
    return true;
  }
  // Currency: the value times 10000 in 64 bits.
  const double scaled = std::nearbyint(d * 10000.0);
  // The upper bound is exclusive because 2^63 itself does not fit int64_t. For example 12.34567
  // scales to 123456.7, rounds to 123457 and is stored as 12.3457.
  if (!(scaled >= -9223372036854775808.0 && scaled < 9223372036854775808.0)) return false;
  V = Variant::FromCurrency(static_cast<int64_t>(scaled));
  return true;
}

bool DateVariant(Variant& V, const TCRJSONValue& Value) {
  if (auto* dt = dynamic_cast<const TCRJSONDateTime*>(&Value)) {
    V = Variant::FromDate(dt->Value());
    return true;
  }
  if (dynamic_cast<const TCRJSONString*>(&Value) == nullptr) return false;
  const std::string text = TextOf(Value);
  TDateTime d = 0;
  try {
    d = ParseIsoDateTime(text);
  } catch (const EConvertError&) {
    // ISO form is tried first, so the default date settings matter only for a text that
    // ParseIsoDateTime refuses with EConvertError. Other exceptions pass through.
    if (!TryStrToDateTime(text, d)) return false;
  }
  V = Variant::FromDate(d);
  return true;
}

}  // namespace

TVarType varOwnedObject() { return OwnedObjectType().VarType(); }

// Ownership moves into the variant, so the caller's pointer is empty afterwards.
Variant VarFromObject(std::unique_ptr<TObject> Object) {
  Variant v;
  v.SetCustom(varOwnedObject(), std::move(Object));
  return v;
}

bool VarIsObject(const Variant& V) noexcept { return V.VarType() == OwnedObjectType().VarType(); }

// The pointer is borrowed: the variant still owns the object, so it must not be deleted by the
// caller.
TObject* VarToObject(const Variant& V) noexcept { return VarIsObject(V) ? V.VPayload() : nullptr; }

// ---------------------------------------------------------------------------
// TTextToObjectDeserializer

TTextToObjectDeserializer::~TTextToObjectDeserializer() = default;

TJSONTextReader& TTextToObjectDeserializer::EnsureReader() {
  // The reader is kept between calls, and only one of exactly this class is reused; a descendant
  // would be replaced too.
  if (reader_ == nullptr || &reader_->ClassInfo() != &TJSONTextReader::StaticClassInfo())
    reader_ = std::make_unique<TJSONTextReader>();
  return *reader_;
}

namespace {

// EndRead however the read ends.
class TReadSession {
 public:
  // The text has to be set before BeginRead. The reader must outlive the session, which keeps only
  // a reference to it.
  TReadSession(TJSONTextReader& Reader, const std::string& Text) : reader_(Reader) {
    reader_.SetText(Text);
    reader_.BeginRead();
  }
  ~TReadSession() { reader_.EndRead(); }
  TReadSession(const TReadSession&) = delete;
  TReadSession& operator=(const TReadSession&) = delete;

 private:
  TJSONTextReader& reader_;
};

}  // namespace

std::unique_ptr<TObject> TTextToObjectDeserializer::FromText(const std::string& Text, const TObjectClass* Class) {
  TJSONTextReader& r = EnsureReader();
  TReadSession session(r, Text);
  // The text is tested before the class, so a JSON array raises this error even when Class could
  // not be instantiated.
  if (r.ReadTag() != jtObject) throw JSONException(SNotObject);
  std::unique_ptr<TObject> obj = CreateInstance(Class);
  depth_ = 0;
  ReadMembers(obj.get());
  return obj;
}

std::unique_ptr<TSerializedList> TTextToObjectDeserializer::FromTextList(const std::string& Text,
                                                                         const TSerializedObjectClass& ItemClass) {
  TJSONTextReader& r = EnsureReader();
  TReadSession session(r, Text);
  if (r.ReadTag() != jtArray) throw JSONException(SNotList);
  auto list = std::make_unique<TSerializedList>(ItemClass);
  depth_ = 0;
  for (;;) {
    const TCRJSONTag tag = r.ReadTag();
    if (tag == jtArrayEnd) break;
    if (tag == jtComma) continue;
    // Every element must be an object: [{}, null] fails at the null, and a text cut inside the
    // array fails here as well.
    if (tag != jtObject) throw JSONException(SNotList);
    // The item stays in its own pointer while it is filled, so an error in ReadMembers frees it;
    // the list receives only complete items.
    std::unique_ptr<TSerializedObject> item = ItemClass.Create();
    ReadMembers(item.get());
    list->Add(item.release());  // the list owns it from here
  }
  return list;
}

void TTextToObjectDeserializer::ReadMembers(TObject* Obj) {
  TDepthGuard depth(depth_, SInvalidObject);
  TJSONTextReader& r = *reader_;
  for (;;) {
    const TCRJSONTag tag = r.ReadTag();
    if (tag == jtObjectEnd) return;
    // Commas are skipped wherever they stand between members; they carry no meaning for the
    // mapping.
    if (tag == jtComma) continue;
    // A member is a string name, a colon and a value; anything else, the
    // end of the text included, leaves the object incomplete.
    if (tag != jtString) throw JSONException(SInvalidObject);
    std::string name;
    int32_t length = 0;
    r.ReadString(name, false, true, length);
    if (!r.ReadColon()) throw JSONException(SInvalidObject);
    const TCRJSONTag valueTag = r.ReadValueTag(tag);
    if (valueTag == jtNone) throw JSONException(SInvalidObject);
    // For {"a":[1,2]} this passes name "a", Index -1 and jtArray; AssignValue then calls itself
    // with Index 0 for 1 and Index 1 for 2.
    AssignValue(Obj, name, -1, valueTag);
  }
}

void TTextToObjectDeserializer::AssignValue(TObject* Obj, const std::string& Name, int Index, TCRJSONTag Tag) {
  TJSONTextReader& r = *reader_;
  const bool element = Index >= 0;
  switch (Tag) {
    case jtObject: {
      TObject* child = nullptr;
      // A list item is created by name alone, without Index. The property or list owns the child,
      // so it is freed along with the root if a later member fails.
      if (Obj != nullptr) child = element ? CreateListItem(Obj, Name) : CreateObjectProperty(Obj, Name);
      // Runs even when child is nullptr, because the reader has to move past the closing brace
      // before the next member can be read.
      ReadMembers(child);
      break;
    }
    case jtArray: {
      // Inside an array a value fills element Index; a nested array has no
      // element of its own and would refill the property from 0.
      if (element && Obj != nullptr && GetPropInfo(Obj->ClassInfo(), Name) != nullptr) RejectNullElement(Obj, Name);
      // Arrays need a guard of their own: below an unknown name they may nest without passing
      // through ReadMembers, and that recursion would go uncounted.
      TDepthGuard depth(depth_, SInvalidArray);
      // Counts values, not tags, so commas do not advance it. An empty array ends the loop before
      // any setter is called and leaves the property as it was.
      int i = 0;
      for (;;) {
        const TCRJSONTag tag = r.ReadTag();
        if (tag == jtArrayEnd) break;
        if (tag == jtNone) throw JSONException(SInvalidArray);
        if (tag == jtComma) continue;
        AssignValue(Obj, Name, i, tag);
        ++i;
      }
      break;
    }
    case jtString: {
      // The text is taken from the reader before the property is looked up, so a value under an
      // unknown name is consumed all the same.
      std::string text;
      int32_t length = 0;
      r.ReadString(text, false, true, length);
      if (element)
        SetStringElement(Obj, Name, Index, text);
      else
        SetStringProperty(Obj, Name, text);
      break;
    }
    case jtNumber: {
      std::string text;
      TCRJSONTag kind = jtNone;
      // The kind is not used: the number travels as text and the property's type decides how it is
      // converted.
      r.ReadNumber(text, kind);
      if (element)
        SetNumberElement(Obj, Name, Index, text);
      else
        SetNumberProperty(Obj, Name, text);
      break;
    }
    case jtBoolean: {
      const bool value = r.ReadBoolean();
      if (element)
        SetBooleanElement(Obj, Name, Index, value);
      else
        SetBooleanProperty(Obj, Name, value);
      break;
    }
    case jtNull:
      if (element) {
        // Only a known property refuses a null element; under an unknown name it is passed over
        // like other values.
        if (Obj != nullptr && GetPropInfo(Obj->ClassInfo(), Name) != nullptr) RejectNullElement(Obj, Name);
      } else {
        SetNullProperty(Obj, Name);
      }
      break;
    // Reached by a tag that starts no value, such as jtObjectEnd in the middle of an array.
    default: throw JSONException(SInternalError);
  }
}

// ---------------------------------------------------------------------------
// TJSONToObjectDeserializer

std::unique_ptr<TObject> TJSONToObjectDeserializer::FromJSON(const TCRJSONValue* Value, const TObjectClass* Class) {
  const auto* object = dynamic_cast<const TCRJSONObject*>(Value);
  // A nullptr Value ends here too, since dynamic_cast gives nullptr for it. The text mapper raises
  // JSONException for the same message.
  if (object == nullptr) throw ArgumentException(SNotObject);
  std::unique_ptr<TObject> obj = CreateInstance(Class);
  depth_ = 0;
  FillObject(obj.get(), *object);
  return obj;
}

void TJSONToObjectDeserializer::FillObject(TObject* Obj, const TCRJSONObject& Value) {
  TDepthGuard depth(depth_, SInvalidObject);
  const TCRJSONPairs& pairs = Value.Pairs();
  for (int i = 0; i < pairs.Count(); ++i) {
    const TCRJSONPair& pair = *pairs.GetItem(i);
    // Checked even when Obj is nullptr, so a broken pair under an unknown name still stops the
    // mapping.
    if (pair.Name() == nullptr || pair.Value() == nullptr) throw JSONException(SInvalidObject);
    AssignValue(Obj, pair.Name()->GetStringValue(), -1, *pair.Value());
  }
}

void TJSONToObjectDeserializer::AssignValue(TObject* Obj, const std::string& Name, int Index,
                                            const TCRJSONValue& Value) {
  const bool element = Index >= 0;
  if (auto* object = dynamic_cast<const TCRJSONObject*>(&Value)) {
    TObject* child = nullptr;
    if (Obj != nullptr) child = element ? CreateListItem(Obj, Name) : CreateObjectProperty(Obj, Name);
    FillObject(child, *object);
  } else if (auto* array = dynamic_cast<const TCRJSONArray*>(&Value)) {
    // As in the text mapper: no element for a nested array.
    if (element && Obj != nullptr && GetPropInfo(Obj->ClassInfo(), Name) != nullptr) RejectNullElement(Obj, Name);
    TDepthGuard depth(depth_, SInvalidArray);
    const TCRJSONElements& items = array->Elements();
    for (int i = 0; i < items.Count(); ++i) {
      const TCRJSONValue* item = items.GetItem(i);
      if (item == nullptr) throw JSONException(SInvalidArray);
      AssignValue(Obj, Name, i, *item);
    }
  } else if (dynamic_cast<const TCRJSONNumber*>(&Value) != nullptr) {
    // The number test has to come before the string test, because TextOf treats a number as a
    // TCRJSONString and it would otherwise be assigned as a string.
    if (element)
      SetNumberElement(Obj, Name, Index, TextOf(Value));
    else
      SetNumberProperty(Obj, Name, TextOf(Value));
  } else if (dynamic_cast<const TCRJSONString*>(&Value) != nullptr) {
    if (element)
      SetStringElement(Obj, Name, Index, TextOf(Value));
    else
      SetStringProperty(Obj, Name, TextOf(Value));
  } else if (auto* boolean = dynamic_cast<const TCRJSONBoolean*>(&Value)) {
    if (element)
      SetBooleanElement(Obj, Name, Index, boolean->Value());
    else
      SetBooleanProperty(Obj, Name, boolean->Value());
  } else if (dynamic_cast<const TCRJSONNull*>(&Value) != nullptr) {
    if (element) {
      if (Obj != nullptr && GetPropInfo(Obj->ClassInfo(), Name) != nullptr) RejectNullElement(Obj, Name);
    } else {
      SetNullProperty(Obj, Name);
    }
  } else if (element) {
    // Kinds not matched above are handed over as their text, and the string setter decides whether
    // the property can take it.
    SetStringElement(Obj, Name, Index, Value.GetAsString());
  } else {
    SetStringProperty(Obj, Name, Value.GetAsString());
  }
}

void TJSONToObjectDeserializer::ValueToVariant(Variant& V, const TCRJSONValue& Value, TVarType VarType,
                                               const TObjectClass* Class) {
  // A JSON null gives a Null variant for every requested code, so the cases below deal only with
  // real values.
  if (dynamic_cast<const TCRJSONNull*>(&Value) != nullptr) {
    V = Variant::Null();
    return;
  }
  // Built aside and moved into V at the end, so a conversion that raises leaves V untouched.
  Variant result;
  switch (VarType) {
    case varNull: Unexpected(Value, "TCRJSONNull");
    case varSmallint:
    case varInteger:
    case varShortInt:
    case varByte:
    case varWord:
    case varLongWord:
      if (!IntegerVariant(result, Value, VarType)) Unexpected(Value, "TCRJSONInt32");
      break;
    case varInt64:
    case varUInt64:
      if (!IntegerVariant(result, Value, VarType)) Unexpected(Value, "TCRJSONInt64");
      break;
    case varSingle:
    case varDouble:
    case varCurrency:
      if (!FloatVariant(result, Value, VarType)) Unexpected(Value, "TCRJSONDouble");
      break;
    case varDate:
      if (!DateVariant(result, Value)) Unexpected(Value, "TCRJSONDateTime");
      break;
    case varBoolean: {
      auto* boolean = dynamic_cast<const TCRJSONBoolean*>(&Value);
      if (boolean == nullptr) Unexpected(Value, "TCRJSONBoolean");
      result = Variant(boolean->Value());
      break;
    }
    case varString:
      result = Variant(dynamic_cast<const TCRJSONString*>(&Value) != nullptr ? TextOf(Value) : Value.GetAsString());
      break;
    case varObjectRef:
      // Tested here so that a wrong kind raises InvalidDataException like the other codes, not the
      // ArgumentException of FromJSON.
      if (dynamic_cast<const TCRJSONObject*>(&Value) == nullptr) Unexpected(Value, "TCRJSONObject");
      result = VarFromObject(FromJSON(&Value, Class));
      break;
    default:
      if (dynamic_cast<const TCRJSONString*>(&Value) == nullptr) Unexpected(Value, "TCRJSONString");
      // The wide string codes get their own kind; every other code the text.
      if (VarType == varOleStr)
        result = Variant(Utf8DecodeToWide(TextOf(Value)));
      else if (VarType == varUString)
        result = Variant::FromUString(Utf8DecodeToWide(TextOf(Value)));
      else
        result = Variant(TextOf(Value));
  }
  V = std::move(result);
}

}  // namespace tavrin::json
