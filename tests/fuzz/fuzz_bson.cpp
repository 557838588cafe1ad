// Fuzz target: BSON documents as a document store sends them (every element
// type, nested documents and arrays, code with scope, binary subtypes,
// decimal128, hostile lengths), then the round trips: the tree written as
// BSON must read to the same bytes, and its text must read to the same
// text.
//
// Input: byte 0 bit 0 selects wide strings; the rest is the document.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fuzz_json_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzz::StartJson();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  using namespace tavrin::json;
  static const char* const kName = "bson";
  TInput in(Data, Size);
  const bool wide = (in.Byte() & 1) != 0;
  const Bytes document = in.TakeRest();
  TMemoryStream stream;
  if (!document.empty()) stream.WriteBuffer(document.data(), static_cast<int64_t>(document.size()));
  stream.SetPosition(0);
  std::unique_ptr<TCRJSONValue> value;
  try {
    value = TJSONDeserializer().FromBSON(stream, nullptr, wide);
  } catch (const Exception& e) {
    NoteRefusal(kName, e.Message());
    return 0;
  }
  if (!value) return 0;
  CheckBsonRoundTrip(kName, *value);
  CheckTextRoundTrip(kName, *value);
  return 0;
}
