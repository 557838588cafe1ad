// The BSON reader: a BSON document from a stream, presented through the
// reader interface, so the value-tree builder reads BSON with the calls it
// uses for JSON text (colons, commas and closing braces read nothing here).
//
// Invariants:
//  - nothing is read past the input (BaseOffset plus StreamSize, or the
//    stream's end) or past the end its enclosing document declares: every
//    declared length is checked against both before a buffer is sized, so a
//    read never allocates more than the input holds;
//  - a short read, a length out of bounds, a string length below 1, a
//    string without its 0 byte, a string or name that is not UTF-8 raise
//    JSONException "Invalid BSON";
//  - a document ends exactly where its length says, and so does a code
//    with scope; the top-level document ends where the input does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/json_reader.h"

namespace tavrin::json {

class TJSONBinaryReader : public TJSONStreamReader {
  TAVRIN_CLASS(TJSONBinaryReader, TJSONStreamReader)

  TJSONBinaryReader() = default;
  ~TJSONBinaryReader() override;

  using TCustomJSONReader::ReadString;

  void BeginRead() override;
  void EndRead() override {}
  TCRJSONTag ReadTag() override;
  TCRJSONTag ReadValueTag(TCRJSONTag Tag) override { return Tag; }
  int32_t ReadObjectSize() override;
  int32_t ReadArraySize() override;
  void SkipElementName(std::string& Name) override;
  void ReadString(std::string& Value, bool CString, bool Unescape, int32_t& Length) override;
  void ReadWideString(WideString& Value, bool CString, bool Unescape, int32_t& Length) override;
  bool ReadColon() override { return true; }
  bool ReadComma() override { return true; }
  bool ReadBoolean() override;
  void ReadObjectId(TObjectIdBytes& Id) override;
  void ReadUndefined() override {}
  int32_t ReadInt32() override;
  int64_t ReadInt64() override;
  TDateTime ReadDateTime() override;
  int32_t ReadTimestampTime() override;
  int32_t ReadTimestampIncrement() override;
  void ReadKeyEnd() override {}
  void ReadDBPointerId(TObjectIdBytes& Id) override;
  void ReadRegexOptionsName() override {}
  void ReadRegexEnd() override {}
  int32_t ReadCodeWithScopeSize() override;
  void ReadJavaCode(std::string& Code, bool& HasScope, int32_t& Length) override;
  int32_t ReadBinary(TBytes& Data, int32_t& Subtype) override;
  double ReadDouble() override;
  void ReadDecimal128(std::string& Text) override;
  int64_t GetPosition() override;

 private:
  struct TEnd {
    int64_t Position;
    bool CodeWithScope;
  };

  // Where reading must stop: the innermost declared end, else the input's.
  int64_t Limit() const noexcept;
  void ReadBytes(void* Buffer, int64_t Count);
  uint8_t ReadByte();
  // A declared length at the current position: its int32, checked to be at
  // least Minimum and to end within the limit (the length counted from
  // where it starts, or from after it when Inclusive is false).
  int32_t ReadLength(int32_t Minimum, bool Inclusive);
  int32_t ReadDocumentSize();
  std::string ReadCString();
  std::string ReadPrefixedString();

  bool started_ = false;
  int64_t inputEnd_ = 0;
  std::vector<TEnd> ends_;
};

}  // namespace tavrin::json
