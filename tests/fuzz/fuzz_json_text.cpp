// Fuzz target: JSON text as a server or a hub sends it (the text reader
// and the tree it builds, with narrow and wide strings, the extended forms
// $oid, $date, $binary and the others included), then the round trips: the
// text written from the tree must read to the same text, and the tree
// written as BSON must read to the same bytes.
//
// Input: byte 0 bit 0 selects wide strings; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_json_common.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzz::StartJson();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  using namespace tavrin::json;
  static const char* const kName = "json_text";
  TInput in(Data, Size);
  const bool wide = (in.Byte() & 1) != 0;
  const Bytes rest = in.TakeRest();
  const std::string text(rest.begin(), rest.end());
  std::unique_ptr<TCRJSONValue> value;
  try {
    value = TJSONDeserializer().FromText(text, nullptr, wide);
  } catch (const Exception& e) {
    NoteRefusal(kName, e.Message());
    return 0;
  }
  if (!value) return 0;
  CheckTextRoundTrip(kName, *value);
  CheckBsonRoundTrip(kName, *value);
  return 0;
}
