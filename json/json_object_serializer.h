// Objects to JSON: an object's published properties (json_properties.h) as
// a JSON object, a list of objects as an array, and a single Variant value,
// through a JSON writer.
//
// Invariants:
//  - Serialize and SerializeList return a whole document or raise: on an
//    error their own writer is emptied, so nothing partial is kept;
//  - names and string values are written escaped;
//  - unsigned values are never written as negative numbers;
//  - a nil object is written as {}.
#pragma once

#include <memory>
#include <string>

#include "base/rtl_variant.h"
#include "json/json_nullable.h"
#include "json/json_properties.h"
#include "json/json_writer.h"

namespace tavrin::json {

class TObjectSerializer : public TObject {
  TAVRIN_CLASS(TObjectSerializer, TObject)

  TObjectSerializer() = default;
  TObjectSerializer(const TObjectSerializer&) = delete;
  TObjectSerializer& operator=(const TObjectSerializer&) = delete;
  ~TObjectSerializer() override;

  std::string Serialize(const TObject* Obj);
  std::string SerializeList(const TSerializedList& List);
  // Write into the caller's writer, which this serializer then uses (but
  // does not own) until another writer is needed.
  void WriteVariantTo(TCustomJSONWriter& Writer, const Variant& V);
  void WriteObjectTo(TCustomJSONWriter& Writer, const TObject* Obj);

  void WriteObject(const TObject* Obj);
  void WriteProperty(const TObject& Obj, const TPropInfo& Prop);
  void WriteArrayProperty(const TObject& Obj, const TPropInfo& Prop);
  void WriteVariant(const Variant& V);

  TCustomJSONWriter* Writer() const noexcept { return writer_; }
  bool OwnsWriter() const noexcept { return owned_ != nullptr; }

 private:
  TJSONTextWriter& EnsureTextWriter();
  void UseWriter(TCustomJSONWriter& Writer);
  void WriteClassProperty(const TObject& Obj, const TPropInfo& Prop);
  void WriteArray(const TObject& Obj, const TPropTypeInfo& Type, void* Field);

  std::unique_ptr<TCustomJSONWriter> owned_;
  TCustomJSONWriter* writer_ = nullptr;
};

}  // namespace tavrin::json
