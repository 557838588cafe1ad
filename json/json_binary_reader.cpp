// The BSON reader (json_binary_reader.h).
#include "json/json_binary_reader.h"

#include <cstring>

#include "base/byte_conv.h"
#include "base/clr_exceptions.h"
#include "base/encoding.h"
#include "base/rtl_datetime.h"
#include "base/rtl_sysutils.h"
#include "json/json_decimal128.h"

namespace tavrin::json {

namespace {

// Decodes BSON values from a stream and turns type bytes into the tags that the shared JSON reader
// interface hands out. Control goes through ReadTag, and the caller then picks the read method
// that fits the tag. The size readers push the absolute end of each container on ends_, ReadTag
// pops it at the closing 0 byte, and Limit takes the innermost end as the bound for ReadBytes and
// the length checks. BeginRead must run first, because it sets the input end and clears this
// state.
constexpr char kInvalidBSON[] = "Invalid BSON";

}  // namespace

TJSONBinaryReader::~TJSONBinaryReader() = default;

void TJSONBinaryReader::BeginRead() {
  if (Stream() == nullptr) throw ArgumentException();
  currentTag_ = jtNone;
  started_ = false;
  ends_.clear();
  const int64_t available = Stream()->GetSize() - BaseOffset();
  // A negative StreamSize, or one beyond the stream, means everything after BaseOffset. With
  // BaseOffset 10 in a stream of 100 bytes, StreamSize 20 gives the end 30 and StreamSize -1 gives
  // 100.
  inputEnd_ = BaseOffset() + (StreamSize() >= 0 && StreamSize() < available ? StreamSize() : available);
  // BSON closes arrays and objects with the same 0 byte, which ReadTag reports as jtObjectEnd, so
  // that tag has to count as an array end too.
  arrayEndTags_ = TagBit(jtObjectEnd) | TagBit(jtArrayEnd);
  invalidInArrayTags_ = TagBit(jtNone);
}

int64_t TJSONBinaryReader::GetPosition() { return Stream() != nullptr ? Stream()->GetPosition() : 0; }

// The last entry alone is enough: each end was checked against the limit in force when it was
// pushed, so an inner end never lies beyond an outer one.
int64_t TJSONBinaryReader::Limit() const noexcept { return ends_.empty() ? inputEnd_ : ends_.back().Position; }

void TJSONBinaryReader::ReadBytes(void* Buffer, int64_t Count) {
  Check(Count >= 0 && Count <= Limit() - GetPosition(), kInvalidBSON);
  auto* out = static_cast<uint8_t*>(Buffer);
  // A stream may hand out fewer bytes than asked for, so reading goes on until Count is used up; a
  // read that gives nothing is an error, not an endless loop.
  while (Count > 0) {
    const int64_t n = Stream()->Read(out, Count);
    Check(n > 0, kInvalidBSON);
    out += n;
    Count -= n;
  }
}

uint8_t TJSONBinaryReader::ReadByte() {
  uint8_t b = 0;
  ReadBytes(&b, 1);
  return b;
}

int32_t TJSONBinaryReader::ReadInt32() {
  uint8_t b[4];
  ReadBytes(b, sizeof b);
  return BitConverter::ToInt32(b, 0);
}

int64_t TJSONBinaryReader::ReadInt64() {
  uint8_t b[8];
  ReadBytes(b, sizeof b);
  return BitConverter::ToInt64(b, 0);
}

double TJSONBinaryReader::ReadDouble() {
  uint8_t b[8];
  ReadBytes(b, sizeof b);
  return BitConverter::ToDouble(b, 0);
}

int32_t TJSONBinaryReader::ReadLength(int32_t Minimum, bool Inclusive) {
  const int64_t start = GetPosition();
  const int32_t length = ReadInt32();
  // An inclusive length also covers its own four bytes. With the length at 10 and the limit at 20,
  // an inclusive length may be at most 10, an exclusive one at most 6.
  const int64_t from = Inclusive ? start : GetPosition();
  Check(length >= Minimum && length <= Limit() - from, kInvalidBSON);
  return length;
}

int32_t TJSONBinaryReader::ReadDocumentSize() {
  const int64_t start = GetPosition();
  // Four length bytes and the final 0 at least.
  const int32_t size = ReadLength(5, true);
  // The end is the position just after the final 0 byte: a document of size 5 at position 0 ends
  // at 5.
  ends_.push_back({start + size, false});
  return size;
}

int32_t TJSONBinaryReader::ReadObjectSize() { return ReadDocumentSize(); }
int32_t TJSONBinaryReader::ReadArraySize() { return ReadDocumentSize(); }

int32_t TJSONBinaryReader::ReadCodeWithScopeSize() {
  const int64_t start = GetPosition();
  // The length, a string of at least one byte with its length, a document.
  const int32_t size = ReadLength(14, true);
  // The flag marks an end that has no 0 byte of its own. The scope document is pushed on top of it
  // later, and ReadTag removes both together.
  ends_.push_back({start + size, true});
  return size;
}

TCRJSONTag TJSONBinaryReader::ReadTag() {
  // The top-level document has no type byte, so the first call reports an object without reading
  // anything.
  if (!started_) {
    tagPosition_ = GetPosition();
    started_ = true;
    currentTag_ = jtObject;
    return currentTag_;
  }
  tagPosition_ = GetPosition();
  // Cleared before the read, so a failing read does not leave the previous tag in place.
  currentTag_ = jtNone;
  const uint8_t type = ReadByte();
  TCRJSONTag tag;
  switch (type) {
    case btDocumentEnd: {
      // The 0 byte must be the document's last, and a code with scope ends
      // with its scope.
      Check(!ends_.empty() && ends_.back().Position == GetPosition() && !ends_.back().CodeWithScope, kInvalidBSON);
      ends_.pop_back();
      // One 0 byte closes both the scope and its code with scope. With size 14 at position 20 and
      // empty code, the scope starts at 29 with size 5, and both end at 34.
      if (!ends_.empty() && ends_.back().CodeWithScope) {
        Check(ends_.back().Position == GetPosition(), kInvalidBSON);
        ends_.pop_back();
      }
      tag = jtObjectEnd;
      break;
    }
    case btDouble: tag = jtDouble; break;
    case btString: tag = jtString; break;
    case btObject: tag = jtObject; break;
    case btArray: tag = jtArray; break;
    case btBinary: tag = jtBinary; break;
    case btUndefined: tag = jtUndefined; break;
    case btObjectId: tag = jtObjectId; break;
    case btBoolean: tag = jtBoolean; break;
    case btDateTime: tag = jtDateTime; break;
    case btNull: tag = jtNull; break;
    case btRegex: tag = jtRegex; break;
    case btDBPointer: tag = jtDBPointer; break;
    case btJavaCode: tag = jtJavaCode; break;
    case btSymbol: tag = jtNone; break;
    case btJavaScopeCode: tag = jtJavaScopeCode; break;
    case btInt32: tag = jtInt32; break;
    case btTimeStamp: tag = jtTimestamp; break;
    case btInt64: tag = jtInt64; break;
    case btDecimal128: tag = jtDecimal128; break;
    case btMaxKey: tag = jtMaxKey; break;
    case btMinKey: tag = jtMinKey; break;
    default:
      throw Exception(Format(SInternalErrorInvalidValue, "TJSONBinaryReader.ReadTag", "Tag",
                             std::to_string(type).c_str()));
  }
  currentTag_ = tag;
  return tag;
}

std::string TJSONBinaryReader::ReadCString() {
  std::string out;
  // The search for the 0 byte is bounded by ReadByte, which raises at the limit when the
  // terminator is absent.
  for (;;) {
    const uint8_t b = ReadByte();
    if (b == 0) return out;
    out.push_back(static_cast<char>(b));
  }
}

std::string TJSONBinaryReader::ReadPrefixedString() {
  // The declared length counts the closing 0 byte, so "hi" is stored with length 3. Zero bytes
  // inside the text are kept.
  const int32_t length = ReadLength(1, false);
  std::string out(static_cast<size_t>(length), '\0');
  ReadBytes(out.data(), length);
  Check(out.back() == '\0', kInvalidBSON);
  out.pop_back();
  return out;
}

void TJSONBinaryReader::SkipElementName(std::string& Name) {
  ReadCString();
  Name.clear();
}

void TJSONBinaryReader::ReadString(std::string& Value, bool CString, bool, int32_t& Length) {
  Value = CString ? ReadCString() : ReadPrefixedString();
  // Length excludes the terminating 0 byte, for both string forms.
  Length = static_cast<int32_t>(Value.size());
}

void TJSONBinaryReader::ReadWideString(WideString& Value, bool CString, bool Unescape, int32_t& Length) {
  std::string bytes;
  // Length stays the count of UTF-8 bytes, not of wide characters.
  ReadString(bytes, CString, Unescape, Length);
  Value = Utf8DecodeToWide(bytes);
}

bool TJSONBinaryReader::ReadBoolean() { return ReadByte() == 1; }

void TJSONBinaryReader::ReadObjectId(TObjectIdBytes& Id) { ReadBytes(Id.data(), static_cast<int64_t>(Id.size())); }

void TJSONBinaryReader::ReadDBPointerId(TObjectIdBytes& Id) { ReadObjectId(Id); }

TDateTime TJSONBinaryReader::ReadDateTime() {
  static const double kEpoch = TimeStampToMSecs(DateTimeToTimeStamp(25569.0));
  // 25569.0 is 1970-01-01 as a TDateTime, so the stored Unix milliseconds are shifted onto the
  // time-stamp scale before conversion: 0 gives 25569.0 and 86400000 gives 25570.0.
  const double msecs = kEpoch + static_cast<double>(ReadInt64());
  // Milliseconds beyond the date-time range (years 1 to 9999) have no value
  // to give: a later one would be written as a date that is none.
  static const TDateTime kFirst = EncodeDate(1, 1, 1), kEnd = EncodeDate(9999, 12, 31) + 1.0;
  TDateTime value;
  try {
    value = TimeStampToDateTime(MSecsToTimeStamp(msecs));
  } catch (const EConvertError&) {
    throw JSONException("Invalid DateTime");
  }
  // The upper bound is the midnight after the last day and is itself excluded, so every moment of
  // 9999-12-31 passes.
  if (value < kFirst || value >= kEnd) throw JSONException("Invalid DateTime");
  return value;
}

int32_t TJSONBinaryReader::ReadTimestampTime() {
  const int64_t start = GetPosition();
  ReadInt32();
  const int32_t time = ReadInt32();
  // The increment is stored before the time, yet the time is asked for here first. Going back to
  // the start lets ReadTimestampIncrement read its value and then step over all eight bytes; in
  // the other order the time would be read from the following data.
  Stream()->SetPosition(start);
  return time;
}

int32_t TJSONBinaryReader::ReadTimestampIncrement() {
  const int32_t increment = ReadInt32();
  ReadInt32();
  return increment;
}

void TJSONBinaryReader::ReadJavaCode(std::string& Code, bool& HasScope, int32_t& Length) {
  HasScope = false;
  ReadString(Code, false, false, Length);
}

int32_t TJSONBinaryReader::ReadBinary(TBytes& Data, int32_t& Subtype) {
  const int32_t length = ReadInt32();
  // Strictly less, because the subtype byte that follows is not part of the length: with 20 bytes
  // left, at most 19 can be data. The check stands before Data is sized.
  Check(length >= 0 && length < Limit() - GetPosition(), kInvalidBSON);
  Subtype = ReadByte();
  Data.assign(static_cast<size_t>(length), 0);
  if (length > 0) ReadBytes(Data.data(), length);
  return length;
}

void TJSONBinaryReader::ReadDecimal128(std::string& Text) {
  // The low half comes first in the stream, as WriteDecimal128 puts it.
  const uint64_t low = static_cast<uint64_t>(ReadInt64());
  const uint64_t high = static_cast<uint64_t>(ReadInt64());
  Text = Decimal128ToString(low, high);
}

}  // namespace tavrin::json
