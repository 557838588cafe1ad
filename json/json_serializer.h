// The serializer: walks a value tree and drives a writer through the
// matching operations, so one walk gives compact JSON text (TJSONTextWriter)
// or a BSON document (TJSONBinaryWriter).
//
// Invariants: the serializer owns at most one writer and replaces it only
// for another writer class; a caller's stream is never kept past the call
// that was given it. A missing member value or name raises JSONException
// "Invalid value" rather than producing a broken document.
#pragma once

#include <memory>
#include <string>

#include "base/rtl_classes.h"
#include "base/rtl_stream.h"
#include "json/json_writer.h"

namespace tavrin::json {

class TJSONSerializer : public TObject {
  TAVRIN_CLASS(TJSONSerializer, TObject)

  TJSONSerializer() = default;
  TJSONSerializer(const TJSONSerializer&) = delete;
  TJSONSerializer& operator=(const TJSONSerializer&) = delete;
  ~TJSONSerializer() override = default;

  // The writer class of text output: TJSONTextWriter.
  virtual const TJSONWriterClass& GetWriterClass() const;

  // The JSON text of Value (UTF-8).
  std::string ToText(const TCRJSONValue& Value);
  // Value as BSON, written to Stream after emptying it. Only an object or an
  // array makes a document: any other root raises JSONException
  // "Invalid value". The tree is measured and checked first, so a tree that
  // cannot be written leaves Stream as it was.
  void ToBinary(TCRJSONValue& Value, TStream& Stream);
  // The JSON text of Value, written to Stream after emptying it.
  void ToStream(const TCRJSONValue& Value, TStream& Stream);

  void WriteValue(const TCRJSONValue* Value);
  void WriteObject(const TCRJSONObject& Object);
  void WriteArray(const TCRJSONArray& Array);
  void WriteStringValue(const TCRJSONString& String, bool WithLength, bool Escape);

  void EnsureWriter(const TJSONWriterClass& WriterClass);
  void FreeWriter() noexcept { writer_.reset(); }
  TCustomJSONWriter* Writer() const noexcept { return writer_.get(); }

 private:
  std::unique_ptr<TCustomJSONWriter> writer_;
};

}  // namespace tavrin::json
