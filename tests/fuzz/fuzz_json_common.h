// The JSON targets' shared round trips: text written from a tree must read
// to a tree that writes the same text (and the same BSON, when the tree
// makes BSON), and BSON written from a tree must read to a tree that writes
// the same bytes.
#pragma once

#include <memory>
#include <string>

#include "base/rtl_exception.h"
#include "base/rtl_streams.h"
#include "crypto/crypto_library.h"
#include "fuzz_common.h"
#include "json/json_deserializer.h"
#include "json/json_library.h"
#include "json/json_serializer.h"
#include "json/json_values.h"
#include "pki/pki_library.h"
#include "tls/tls_settings.h"

namespace tavrin::fuzz {

inline void StartJson() {
  CryptoLibraryStart();
  PkiLibraryStart();
  TlsLibraryStart();
  json::JsonLibraryStart();
}

inline Bytes StreamBytes(TMemoryStream& Stream) {
  Bytes out(static_cast<size_t>(Stream.GetSize()));
  Stream.SetPosition(0);
  if (!out.empty()) Stream.ReadBuffer(out.data(), static_cast<int64_t>(out.size()));
  return out;
}

// Text round trip of a tree that was read.
inline void CheckTextRoundTrip(const char* Target, json::TCRJSONValue& Value) {
  using namespace json;
  std::string text;
  try {
    text = TJSONSerializer().ToText(Value);
  } catch (const Exception& e) {
    NoteRefusal(Target, e.Message());
    return;
  }
  std::unique_ptr<TCRJSONValue> again;
  try {
    again = TJSONDeserializer().FromText(text);
  } catch (const Exception& e) {
    NoteRefusal(Target, e.Message() + " in the written text " + text);
    // A decimal128 whose coefficient has 35 digits (not canonical, from
    // BSON bytes) is written with all its digits, as the reference writers
    // do; such text has no exact decimal128 to be read into.
    if (e.Message() == "Invalid Decimal128") return;
    Broken(Target, "written JSON text does not read back");
  }
  if (!again) Broken(Target, "written JSON text reads back as nothing");
  if (TJSONSerializer().ToText(*again) != text) Broken(Target, "written JSON text reads back to another value");
  // The same text can come from values of other kinds (a sub-document with
  // a "$code" member and code are both {"$code":...} unless the writer
  // tells them apart): what makes BSON must make the same bytes again.
  TMemoryStream first;
  try {
    TJSONSerializer().ToBinary(Value, first);
  } catch (const Exception&) {
    return;
  }
  TMemoryStream second;
  try {
    TJSONSerializer().ToBinary(*again, second);
  } catch (const Exception& e) {
    NoteRefusal(Target, e.Message());
    Broken(Target, "JSON text read back does not write BSON");
  }
  if (StreamBytes(second) != StreamBytes(first)) Broken(Target, "written JSON text reads back to another value");
}

// BSON round trip of a tree that was read (only documents make BSON).
inline void CheckBsonRoundTrip(const char* Target, json::TCRJSONValue& Value) {
  using namespace json;
  TMemoryStream first;
  try {
    TJSONSerializer().ToBinary(Value, first);
  } catch (const Exception& e) {
    NoteRefusal(Target, e.Message());
    return;
  }
  const Bytes written = StreamBytes(first);
  first.SetPosition(0);
  std::unique_ptr<TCRJSONValue> again;
  try {
    again = TJSONDeserializer().FromBSON(first);
  } catch (const Exception& e) {
    NoteRefusal(Target, e.Message());
    Broken(Target, "written BSON does not read back");
  }
  if (!again) Broken(Target, "written BSON reads back as nothing");
  TMemoryStream second;
  try {
    TJSONSerializer().ToBinary(*again, second);
  } catch (const Exception& e) {
    NoteRefusal(Target, e.Message());
    Broken(Target, "BSON read back does not write again");
  }
  if (StreamBytes(second) != written) Broken(Target, "written BSON reads back to another value");
}

}  // namespace tavrin::fuzz
