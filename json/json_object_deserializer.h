// Property assignment shared by the JSON-to-object mappers: creating
// instances, and writing texts, numbers, booleans, nested objects, list
// items and nulls into the published properties (json_properties.h) of an
// instance, or into elements of its array properties.
//
// Rules every operation keeps:
//  - a property is found by name ignoring ASCII case; an unknown name does
//    nothing (and gives nullptr);
//  - a value the property cannot hold raises JSONException "Data mismatch
//    for property <class>.<name>": a kind it does not take, a text that does
//    not convert, an integer outside the property's width and sign;
//  - nullable properties (by declared type name) are created when missing
//    and take the value through SetValue, so they turn non-null;
//  - array elements are written only inside their own storage.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/rtl_classes.h"
#include "json/json_nullable.h"
#include "json/json_properties.h"

namespace tavrin::json {

// The address and type of one element of an array property.
struct TArrayElement {
  void* Address = nullptr;
  const TPropTypeInfo* Type = nullptr;
};

class TCustomObjectDeserializer : public TObject {
  TAVRIN_CLASS(TCustomObjectDeserializer, TObject)

  // A new instance of a collection item (outside any collection), a
  // TSerializedObject or a TNullable class. nullptr raises ArgumentException
  // "Can not deserialize the nil class"; any other class JSONException
  // "Can not deserialize the <name> class".
  std::unique_ptr<TObject> CreateInstance(const TObjectClass* Class) const;

  void SetStringProperty(TObject* Instance, const std::string& Name, const std::string& Text) const;
  void SetStringElement(TObject* Instance, const std::string& Name, int Index, const std::string& Text) const;
  // Grows (or cuts) the array to Index + 1 elements and gives element Index;
  // an empty element (nullptr address) for an unknown name.
  TArrayElement GetArrayElement(TObject* Instance, const std::string& Name, int Index) const;
  void SetNumberProperty(TObject* Instance, const std::string& Name, const std::string& Text) const;
  void SetNumberElement(TObject* Instance, const std::string& Name, int Index, const std::string& Text) const;
  void SetBooleanProperty(TObject* Instance, const std::string& Name, bool Value) const;
  void SetBooleanElement(TObject* Instance, const std::string& Name, int Index, bool Value) const;
  // The new object now held by the property (the property owns it).
  TObject* CreateObjectProperty(TObject* Instance, const std::string& Name) const;
  // A new item of the collection or serialised list the property holds.
  TObject* CreateListItem(TObject* Instance, const std::string& Name) const;
  void SetNullProperty(TObject* Instance, const std::string& Name) const;
  [[noreturn]] void RejectNullElement(TObject* Instance, const std::string& Name) const;
};

}  // namespace tavrin::json
