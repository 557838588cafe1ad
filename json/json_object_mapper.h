// The two JSON-to-object mappers, and the variant kind that owns an object.
//
// TTextToObjectDeserializer reads JSON text through a TJSONTextReader and
// fills published properties as it goes; TJSONToObjectDeserializer does the
// same from a value tree and also converts one JSON value into a Variant of
// a requested type code.
//
// Invariants:
//  - nothing partial is returned: a malformed member ({"a" 1}, a cut text)
//    raises JSONException "Invalid Object", and every object made so far is
//    freed when an error leaves;
//  - member names are unescaped before they are matched;
//  - an array inside an array has no property to go to: data mismatch;
//  - nesting deeper than kMaxJSONDepth raises JSONException;
//  - ValueToVariant gives only values the requested type can hold.
#pragma once

#include <memory>
#include <string>

#include "base/rtl_variant.h"
#include "json/json_object_deserializer.h"
#include "json/json_text_reader.h"
#include "json/json_values.h"

namespace tavrin::json {

// The type code that asks ValueToVariant for an object reference.
inline constexpr TVarType varObjectRef = varByRef;

// A variant that owns an object (a custom kind). Objects are not copied:
// copying such a variant raises EVariantError "Invalid variant operation";
// moving it moves the object.
TVarType varOwnedObject();
Variant VarFromObject(std::unique_ptr<TObject> Object);
bool VarIsObject(const Variant& V) noexcept;
// The object the variant holds, or nullptr for any other variant.
TObject* VarToObject(const Variant& V) noexcept;

class TTextToObjectDeserializer : public TCustomObjectDeserializer {
  TAVRIN_CLASS(TTextToObjectDeserializer, TCustomObjectDeserializer)

  TTextToObjectDeserializer() = default;
  ~TTextToObjectDeserializer() override;

  // A new Class instance filled from a JSON object text.
  std::unique_ptr<TObject> FromText(const std::string& Text, const TObjectClass* Class);
  // One filled ItemClass instance per element of a JSON array of objects.
  std::unique_ptr<TSerializedList> FromTextList(const std::string& Text, const TSerializedObjectClass& ItemClass);

  TJSONTextReader* Reader() const noexcept { return reader_.get(); }

 private:
  TJSONTextReader& EnsureReader();
  // The members of the object whose "{" was just read; Obj may be nullptr.
  void ReadMembers(TObject* Obj);
  void AssignValue(TObject* Obj, const std::string& Name, int Index, TCRJSONTag Tag);

  std::unique_ptr<TJSONTextReader> reader_;
  int depth_ = 0;
};

class TJSONToObjectDeserializer : public TCustomObjectDeserializer {
  TAVRIN_CLASS(TJSONToObjectDeserializer, TCustomObjectDeserializer)

  // A new Class instance filled from a TCRJSONObject; any other value raises
  // ArgumentException "JSON is not an object declaration".
  std::unique_ptr<TObject> FromJSON(const TCRJSONValue* Value, const TObjectClass* Class);
  // Value as a variant of VarType; Class is the class of an object
  // reference (varObjectRef). A value VarType cannot take raises
  // InvalidDataException "Unexpected JSON token type ...".
  void ValueToVariant(Variant& V, const TCRJSONValue& Value, TVarType VarType, const TObjectClass* Class);

 private:
  void FillObject(TObject* Obj, const TCRJSONObject& Value);
  void AssignValue(TObject* Obj, const std::string& Name, int Index, const TCRJSONValue& Value);

  int depth_ = 0;
};

}  // namespace tavrin::json
