// The BSON writer: the writer operations of json_writer.h as BSON 1.1
// output, little-endian, on a stream that is only appended to.
//
// Lengths are not patched afterwards: CalcSize measures a tree first and
// stores the byte length of every object, array and code-with-scope in its
// Size, which the writer then puts in front of each. CalcSize is also where
// every leaf is checked (number texts against their Kind, Decimal128 texts,
// names and regular-expression parts free of NUL, children present), so a
// tree that cannot be written fails before a single byte is out.
#pragma once

#include <cstdint>
#include <string>

#include "json/json_writer.h"

namespace tavrin::json {

class TJSONBinaryWriter : public TJSONStreamWriter {
  TAVRIN_CLASS(TJSONBinaryWriter, TJSONStreamWriter)

  TJSONBinaryWriter() = default;
  explicit TJSONBinaryWriter(TStream* Stream) : TJSONStreamWriter(Stream) {}

  void PutByte(uint8_t Value);
  // Nothing for an empty array.
  void PutBytes(const TBytes& Value);
  void PutInt32(int32_t Value);
  void PutInt64(int64_t Value);

  // The BSON type byte of a value (by Kind for numbers: jtDouble a double,
  // jtInt32 an int32, any other an int64); kinds without one raise.
  static TJSONBinaryType TypeOf(const TCRJSONValue& Value);
  // The payload length of Value in bytes (see above).
  int32_t CalcSize(TCRJSONValue& Value);

  void WriteTag(const TCRJSONValue& Value) override;
  void WriteIndex(int Index) override;
  void WriteObjectBegin(int32_t Size) override { PutInt32(Size); }
  void WriteObjectEnd() override { PutByte(0); }
  void WriteArrayBegin(int32_t Size) override { PutInt32(Size); }
  void WriteArrayEnd() override { PutByte(0); }
  void WriteScopeCodeBegin(int32_t Size) override { PutInt32(Size); }
  void WriteCodeBegin() override {}
  void WriteCodeEnd() override {}
  void WriteScopeBegin() override {}
  void WriteScopeEnd() override {}
  void WriteRegexBegin() override {}
  void WritePatternEnd() override {}
  void WriteOptionsBegin() override {}
  void WriteRegexEnd() override {}
  void WriteDBPointerBegin() override {}
  void WriteDBPointerIdBegin() override {}
  void WriteObjectIdValue(const TObjectIdBytes& Value) override;
  void WriteDBPointerEnd() override {}
  void WriteComma() override {}
  void WriteColon() override {}
  void WriteQuote() override {}
  void WriteNumber(const std::string& Text, TCRJSONTag Kind) override;
  void WriteAnsiString(const std::string& Text, bool WithLength, bool Escape) override;
  void WriteWideString(const WideString& Text, bool WithLength, bool Escape) override;
  void WriteBoolean(bool Value) override { PutByte(Value ? 1 : 0); }
  void WriteNull() override {}
  void WriteObjectId(const TObjectIdBytes& Value) override { WriteObjectIdValue(Value); }
  void WriteInt32(int32_t Value) override { PutInt32(Value); }
  void WriteInt64(int64_t Value, bool) override { PutInt64(Value); }
  // Signed milliseconds from 1970-01-01 00:00:00 to the stored value.
  void WriteDateTime(TDateTime Value) override;
  void WriteUndefined() override {}
  void WriteRegex(const std::string& Pattern, const std::string& Options) override;
  void WriteTimestamp(const TCRJSONTimestamp& Value) override;
  void WriteBinary(const TBytes& Data, uint8_t Subtype) override;
  void WriteDouble(double Value) override;
  void WriteMinKey() override {}
  void WriteMaxKey() override {}
  // Raises JSONException "Invalid value" for a text that is no exact decimal128.
  void WriteDecimal128(const std::string& Text) override;

 private:
  void PutRaw(const void* Data, size_t Count);
};

}  // namespace tavrin::json
