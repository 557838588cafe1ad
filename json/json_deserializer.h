// The deserializer: builds a value tree from a reader, so one walk reads
// JSON text (TJSONTextReader) and BSON (TJSONBinaryReader) alike.
//
// Invariants:
//  - the caller owns the returned top value; nothing partial is returned:
//    every value made is freed when an error leaves;
//  - nesting deeper than kMaxJSONDepth objects, arrays and code scopes
//    raises JSONException "Invalid Object" or "Invalid Array";
//  - the deserializer owns at most one reader and keeps it between calls
//    while its class fits; a reader lent to FromReader is neither freed nor
//    kept past that call.
//
// Lenient on purpose (besides the text reader's own forms): commas may be
// missing, repeated or trailing between members and elements, any value
// lexem in name position is read as a name (non-string keys), duplicate
// names are kept in order, and input after the top value is not read.
// Member names are unescaped like values; the empty name is a name.
#pragma once

#include <memory>
#include <string>

#include "base/rtl_classes.h"
#include "base/rtl_stream.h"
#include "json/json_reader.h"

namespace tavrin::json {

class TJSONDeserializer : public TObject {
  TAVRIN_CLASS(TJSONDeserializer, TObject)

  TJSONDeserializer() = default;
  TJSONDeserializer(const TJSONDeserializer&) = delete;
  TJSONDeserializer& operator=(const TJSONDeserializer&) = delete;
  ~TJSONDeserializer() override;

  // The reader class of text input: TJSONTextReader.
  virtual const TJSONReaderClass& GetReaderClass() const;

  // Each returns the top value, or nullptr when the input holds none.
  std::unique_ptr<TCRJSONValue> FromText(const std::string& Text, void* Context = nullptr, bool WideStrings = false);
  // JSON text from the stream's position to its end.
  std::unique_ptr<TCRJSONValue> FromStream(TStream& Stream, void* Context = nullptr, bool WideStrings = false);
  // A BSON document from the stream's position.
  std::unique_ptr<TCRJSONValue> FromBSON(TStream& Stream, void* Context = nullptr, bool WideStrings = false);
  // Reads from Reader as it stands; the caller calls BeginRead and EndRead.
  std::unique_ptr<TCRJSONValue> FromReader(TCustomJSONReader& Reader, void* Context = nullptr,
                                           bool WideStrings = false);

  TCustomJSONReader* Reader() const noexcept { return reader_; }
  bool OwnsReader() const noexcept { return owned_ != nullptr; }
  bool WideStrings() const noexcept { return wideStrings_; }

  std::unique_ptr<TCRJSONValue> ReadValue(TCRJSONTag Tag, TCRJSONValue* Parent);
  std::unique_ptr<TCRJSONObject> ReadObject(TCRJSONValue* Parent);
  std::unique_ptr<TCRJSONArray> ReadArray(TCRJSONValue* Parent);
  virtual std::unique_ptr<TCRJSONPair> ReadPair(TCRJSONObject* Parent, TCRJSONTag Tag);
  virtual std::unique_ptr<TCRJSONRegex> ReadRegex(TCRJSONValue* Parent);

 private:
  // Keeps the reader when it is of Class, else makes an owned one.
  TJSONStreamReader& EnsureReader(const TJSONReaderClass& Class);
  // Manage: call BeginRead and EndRead around the read.
  std::unique_ptr<TCRJSONValue> Deserialize(bool Manage);
  std::unique_ptr<TCRJSONString> ReadStringValue(TCRJSONValue* Parent, bool CString, bool Unescape);
  std::unique_ptr<TCRJSONString> NewString(TCRJSONValue* Parent) const;
  std::unique_ptr<TCRJSONValue> ReadCode(TCRJSONTag Tag, TCRJSONValue* Parent);
  void Colon(const char* Message);
  void Comma(const char* Message);
  void SetSourceStart(TCRJSONValue& Value) const;
  void SetSourceEnd(TCRJSONValue& Value) const;

  std::unique_ptr<TCustomJSONReader> owned_;
  TCustomJSONReader* reader_ = nullptr;
  void* context_ = nullptr;
  bool wideStrings_ = false;
  int depth_ = 0;
};

}  // namespace tavrin::json
