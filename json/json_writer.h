// The writer interface shared by the JSON text and BSON codecs, the writer
// that holds a target stream, and the compact JSON text writer.
//
// The text writer's invariants:
//  - output is strict JSON in UTF-8: every byte 0x00-0x1F, the double quote
//    and the backslash inside a string (names included) are escaped, the
//    slash too; no whitespace is written;
//  - a comma is never written right after "{", "[" or another comma, and a
//    comma written last is taken back by the end of an object or array;
//  - doubles are written as the shortest text that reads back to the same
//    value, with "." whatever the locale; NaN and infinities have no JSON
//    text and raise JSONException "Invalid value";
//  - LastToken names the last thing written (a TCRJSONTag code).
// The BSON-only kinds use the extended-JSON forms (relaxed mode where the
// format has two): "$oid", "$numberLong", "$date" (ISO-8601 in UTC,
// "yyyy-mm-ddThh:nn:ss.zzzZ", for the years 1970 to 9999, else
// {"$numberLong": milliseconds}), "$regex" and "$options", "$timestamp" (both
// halves unsigned), "$binary" with "$type" (the subtype as two hex digits),
// "$numberDecimal", "$undefined", "$minkey", "$maxkey", "$code" and "$scope",
// "$ref" and "$id" (an "$oid" object).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/rtl_classes.h"
#include "base/rtl_datetime.h"
#include "base/rtl_stream.h"
#include "base/rtl_types.h"
#include "json/json_leaves.h"

namespace tavrin::json {

class TCustomJSONWriter : public TObject {
  TAVRIN_CLASS(TCustomJSONWriter, TObject)

  TCustomJSONWriter() = default;
  TCustomJSONWriter(const TCustomJSONWriter&) = delete;
  TCustomJSONWriter& operator=(const TCustomJSONWriter&) = delete;
  ~TCustomJSONWriter() override = default;

  virtual void Reset() = 0;
  virtual void WriteTag(const TCRJSONValue& Value) { (void)Value; }
  virtual void WriteIndex(int Index) { (void)Index; }
  virtual void WriteObjectBegin(int32_t Size) = 0;
  virtual void WriteObjectEnd() = 0;
  virtual void WriteArrayBegin(int32_t Size) = 0;
  virtual void WriteArrayEnd() = 0;
  virtual void WriteScopeCodeBegin(int32_t Size) = 0;
  virtual void WriteCodeBegin() = 0;
  virtual void WriteCodeEnd() = 0;
  virtual void WriteScopeBegin() = 0;
  virtual void WriteScopeEnd() = 0;
  virtual void WriteRegexBegin() = 0;
  virtual void WritePatternEnd() = 0;
  virtual void WriteOptionsBegin() = 0;
  virtual void WriteRegexEnd() = 0;
  virtual void WriteDBPointerBegin() = 0;
  virtual void WriteDBPointerIdBegin() = 0;
  virtual void WriteObjectIdValue(const TObjectIdBytes& Value) = 0;
  virtual void WriteDBPointerEnd() = 0;
  virtual void WriteComma() = 0;
  virtual void WriteColon() = 0;
  virtual void WriteQuote() = 0;
  virtual void WriteNumber(const std::string& Text, TCRJSONTag Kind) = 0;
  virtual void WriteAnsiString(const std::string& Text, bool WithLength, bool Escape) = 0;
  virtual void WriteWideString(const WideString& Text, bool WithLength, bool Escape) = 0;
  virtual void WriteBoolean(bool Value) = 0;
  virtual void WriteNull() = 0;
  virtual void WriteObjectId(const TObjectIdBytes& Value) = 0;
  virtual void WriteInt32(int32_t Value) = 0;
  virtual void WriteInt64(int64_t Value, bool Extended) = 0;
  virtual void WriteDateTime(TDateTime Value) = 0;
  virtual void WriteUndefined() = 0;
  virtual void WriteRegex(const std::string& Pattern, const std::string& Options) = 0;
  virtual void WriteTimestamp(const TCRJSONTimestamp& Value) = 0;
  virtual void WriteBinary(const TBytes& Data, uint8_t Subtype) = 0;
  virtual void WriteDouble(double Value) = 0;
  virtual void WriteMinKey() = 0;
  virtual void WriteMaxKey() = 0;
  virtual void WriteDecimal128(const std::string& Text) = 0;

  void WriteString(const std::string& Text, bool WithLength, bool Escape) { WriteAnsiString(Text, WithLength, Escape); }
};

// The class reference the serializer creates writers through.
using TJSONWriterClass = TClassRef<TCustomJSONWriter>;

class TJSONStreamWriter : public TCustomJSONWriter {
  TAVRIN_CLASS(TJSONStreamWriter, TCustomJSONWriter)

  TJSONStreamWriter() = default;
  // Writes into the caller's stream, which the writer does not own.
  explicit TJSONStreamWriter(TStream* Stream) : stream_(Stream) {}
  ~TJSONStreamWriter() override;

  TStream* Stream() const noexcept { return stream_; }
  bool OwnsStream() const noexcept { return owned_ != nullptr; }
  // Frees the current stream when owned (unless it is Stream itself) and
  // takes Stream as the caller's.
  void SetStream(TStream* Stream);
  // Truncates the stream; without one, EAssertionFailed.
  void Reset() override;

 protected:
  // Takes Stream as the writer's own.
  void OwnStream(std::unique_ptr<TStream> Stream);
  TStream& Target() const;

 private:
  std::unique_ptr<TStream> owned_;
  TStream* stream_ = nullptr;
};

class TJSONTextWriter : public TJSONStreamWriter {
  TAVRIN_CLASS(TJSONTextWriter, TJSONStreamWriter)

  // Writes into a memory stream of its own.
  TJSONTextWriter();
  explicit TJSONTextWriter(TStream* Stream) : TJSONStreamWriter(Stream) {}

  TCRJSONTag LastToken() const noexcept { return lastToken_; }

  void Reset() override;
  void WriteObjectBegin(int32_t Size) override;
  void WriteObjectEnd() override;
  void WriteArrayBegin(int32_t Size) override;
  void WriteArrayEnd() override;
  void WriteScopeCodeBegin(int32_t) override {}
  void WriteCodeBegin() override;
  void WriteCodeEnd() override;
  void WriteScopeBegin() override;
  void WriteScopeEnd() override { lastToken_ = jtJavaScopeCode; }
  void WriteRegexBegin() override;
  void WritePatternEnd() override { lastToken_ = jtRegex; }
  void WriteOptionsBegin() override;
  void WriteRegexEnd() override;
  void WriteDBPointerBegin() override;
  void WriteDBPointerIdBegin() override;
  void WriteObjectIdValue(const TObjectIdBytes& Value) override;
  void WriteDBPointerEnd() override;
  void WriteComma() override;
  void WriteColon() override;
  void WriteQuote() override;
  void WriteNumber(const std::string& Text, TCRJSONTag Kind) override;
  void WriteAnsiString(const std::string& Text, bool WithLength, bool Escape) override;
  void WriteWideString(const WideString& Text, bool WithLength, bool Escape) override;
  void WriteBoolean(bool Value) override;
  void WriteNull() override;
  void WriteObjectId(const TObjectIdBytes& Value) override;
  void WriteInt32(int32_t Value) override;
  void WriteInt64(int64_t Value, bool Extended) override;
  void WriteDateTime(TDateTime Value) override;
  void WriteUndefined() override;
  void WriteRegex(const std::string& Pattern, const std::string& Options) override;
  void WriteTimestamp(const TCRJSONTimestamp& Value) override;
  void WriteBinary(const TBytes& Data, uint8_t Subtype) override;
  void WriteDouble(double Value) override;
  void WriteMinKey() override;
  void WriteMaxKey() override;
  void WriteDecimal128(const std::string& Text) override;

  // An object's first member name, quoted and escaped; a name the reader
  // would take for an extended-JSON key ("$oid", "$code", ...) has its "$"
  // written as "\u0024", so that the object reads back as a plain one.
  void WriteFirstMemberName(const std::string& Name);

  // The UTF-8 bytes of Text (escaped when Escape), without quotes.
  void WriteRaw(const std::string& Text, bool Escape);
  void WriteQuoted(const std::string& Text, bool Escape);
  void WriteRawWide(const WideString& Text);

  // The whole stream (left at its end), and the same as text.
  TBytes GetAsBytes();
  std::string GetAsString();

  // The estimated text length of Value and everything below it, stored in
  // each measured value's Size (pairs keep theirs); with Index, each measured
  // value with a path is added to it under that path, children first.
  int32_t CalcSize(TCRJSONValue& Value, TStringList* Index = nullptr);

 private:
  void Put(const char* Text);
  void Put(const std::string& Text) { PutBytes(Text.data(), Text.size()); }
  void PutBytes(const void* Data, size_t Count);
  void Token(const char* Text, TCRJSONTag Tag);
  // {"Name": as the start of an extended-JSON form.
  void BeginExtended(const char* Name);

  TCRJSONTag lastToken_ = jtNone;
};

// The shortest decimal text that reads back to Value, with "." as the point
// (an exponent as "e-7" or "e+21" where that is shorter); "nan", "inf" and
// "-inf" for the values JSON cannot hold.
std::string DoubleToText(double Value);
// DoubleToText with ".0" after an integral value, so that the text reads
// back as a double, not an integer: the form of the value tree's doubles,
// whose kind BSON keeps. Other callers (the object mapper, the hub
// protocol) keep the plain form their peers bind to integers.
std::string DoubleKindText(double Value);

// "Internal error in <Where>.\r\nInvalid Value.Tag: <tag>".
[[noreturn]] void RaiseInvalidTag(const char* Where, TCRJSONTag Tag);

}  // namespace tavrin::json
