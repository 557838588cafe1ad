// The JSON text reader (json_text_reader.h): tags from lexems, typed reads,
// the extended-JSON forms, unescaping and skipping.
#include "json/json_text_reader.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/base64.h"
#include "base/clr_exceptions.h"
#include "base/cr_functions.h"
#include "base/encoding.h"
#include "base/rtl_sysutils.h"
#include "json/json_decimal128.h"
#include "json/json_text.h"

namespace tavrin::json {

namespace {

// Lexem codes of the base symbol table the reader looks at.
constexpr int32_t kPlus = 11;
constexpr int32_t kComma = 12;
constexpr int32_t kMinus = 13;
constexpr int32_t kColon = 16;
constexpr int32_t kLeftBracket = 23;
constexpr int32_t kRightBracket = 25;

// "$numberDecimal" texts longer than this cannot be a decimal128.
constexpr size_t kMaxDecimal128Text = 43;

// "$date" is read with fixed separators and formats, never the locale's;
// "." before fractions of a second, as the writer puts it.
const TFormatSettings& DateFormatSettings() {
  // Built once, on the first call, from the defaults of that moment; later changes to the default
  // settings do not reach this copy, apart from the fields fixed below being independent of them
  // anyway.
  static const TFormatSettings settings = [] {
    TFormatSettings fs = DefaultFormatSettings();
    fs.DateSeparator = '-';
    fs.TimeSeparator = ':';
    fs.ShortDateFormat = "yyyy-mm-dd";
    fs.LongTimeFormat = "h:mm:ss";
    fs.DecimalSeparator = '.';
    return fs;
  }();
  return settings;
}

// Number texts of the extended forms have "." whatever the locale.
const TFormatSettings& NumberFormatSettings() {
  // Kept apart from DateFormatSettings because only the decimal separator matters to a number
  // text; like that one it is built on the first call and then shared.
  static const TFormatSettings settings = [] {
    TFormatSettings fs = DefaultFormatSettings();
    fs.DecimalSeparator = '.';
    return fs;
  }();
  return settings;
}

// Count decimal digits of Text at At into Value, moving At past them.
bool TakeDigits(const std::string& Text, size_t& At, size_t Count, int& Value) {
  // On failure At stays where it was, while Value may already hold the digits before the bad one,
  // so a caller must not use Value after false.
  if (At + Count > Text.size()) return false;
  Value = 0;
  for (size_t i = 0; i < Count; ++i) {
    const char c = Text[At + i];
    if (c < '0' || c > '9') return false;
    Value = Value * 10 + (c - '0');
  }
  At += Count;
  return true;
}

bool TakeChar(const std::string& Text, size_t& At, char C) {
  // The bounds test comes first, so asking for a character at the end of the text is a plain
  // false. IsoToUnixMilliseconds also uses this for optional characters and then ignores the
  // result.
  if (At >= Text.size() || Text[At] != C) return false;
  ++At;
  return true;
}

// "yyyy-mm-ddThh:mm:ss", optional fractions of a second (cut to
// milliseconds) and "Z" or an offset "+hh:mm", "+hhmm", "+hh" (or "-"), as
// milliseconds since 1970-01-01 UTC.
bool IsoToUnixMilliseconds(const std::string& Text, int64_t& Milliseconds) {
  // Each field has a fixed width, so "2020-1-1T..." or a date without a time fails here and
  // ReadDateTime goes on to its other text format. Worked example: "2020-01-01T00:00:00.5+01:00"
  // is day 43831, less 25569 gives 18262 days or 1577836800000 ms; adding 500 and taking off
  // 3600000 for the offset gives 1577833200500.
  size_t at = 0;
  int year, month, day, hour, minute, second;
  if (!TakeDigits(Text, at, 4, year) || !TakeChar(Text, at, '-') || !TakeDigits(Text, at, 2, month) ||
      !TakeChar(Text, at, '-') || !TakeDigits(Text, at, 2, day) || !TakeChar(Text, at, 'T') ||
      !TakeDigits(Text, at, 2, hour) || !TakeChar(Text, at, ':') || !TakeDigits(Text, at, 2, minute) ||
      !TakeChar(Text, at, ':') || !TakeDigits(Text, at, 2, second))
    return false;
  int fraction = 0;
  if (TakeChar(Text, at, '.')) {
    int digits = 0;
    // Digits after the third are stepped over but not added, so ".1239" gives 123 without
    // rounding. The padding loop below scales short fractions: ".5" is 5, then 50, then 500.
    for (; at < Text.size() && Text[at] >= '0' && Text[at] <= '9'; ++at, ++digits)
      if (digits < 3) fraction = fraction * 10 + (Text[at] - '0');
    if (digits == 0) return false;
    for (; digits < 3; ++digits) fraction *= 10;
  }
  int offsetMinutes = 0;
  // A zone is required: without "Z" the text must go on with a sign, or it is refused.
  if (!TakeChar(Text, at, 'Z')) {
    if (at >= Text.size() || (Text[at] != '+' && Text[at] != '-')) return false;
    const int sign = Text[at++] == '-' ? -1 : 1;
    int hours = 0, minutes = 0;
    if (!TakeDigits(Text, at, 2, hours)) return false;
    // Whatever follows the hours has to be two minute digits, with or without a colon before them.
    // "+05" is complete, "+05:" fails because no digits follow.
    if (at < Text.size()) {
      TakeChar(Text, at, ':');
      if (!TakeDigits(Text, at, 2, minutes)) return false;
    }
    if (hours > 23 || minutes > 59) return false;
    offsetMinutes = sign * (hours * 60 + minutes);
  }
  TDateTime date = 0;
  // Text left over after the zone is refused here. Month and day are checked by TryEncodeDate,
  // which knows the month lengths; second 60 is not accepted.
  if (at != Text.size() || hour > 23 || minute > 59 || second > 59 || !TryEncodeDate(year, month, day, date))
    return false;
  // 25569 is the day number of 1970-01-01 on the TDateTime scale, so dates before it give negative
  // days. The offset is subtracted below because a local time with a positive offset is ahead of
  // UTC.
  const int64_t days = static_cast<int64_t>(date) - 25569;
  Milliseconds = days * 86400000 + ((hour * 60 + minute) * 60 + second) * int64_t{1000} + fraction -
                 offsetMinutes * int64_t{60000};
  return true;
}

// A "$binary" subtype: one or two hex digits; -1 for anything else.
int32_t HexSubtype(const std::string& Text) noexcept {
  // Two digits at most keep the result within 0 to 255, so -1 cannot be mistaken for a subtype:
  // "0" gives 0 and "80" gives 128.
  if (Text.empty() || Text.size() > 2) return -1;
  int32_t value = 0;
  for (const char c : Text) {
    const int v = HexDigit(c);
    if (v < 0) return -1;
    value = value << 4 | v;
  }
  return value;
}

// The UTF-16 unit of "\uXXXX" at Text[At], or -1 when it is not one.
int32_t EscapedUnit(const std::string& Text, size_t At) noexcept {
  if (At + 6 > Text.size() || Text[At] != '\\' || Text[At + 1] != 'u') return -1;
  int32_t unit = 0;
  for (size_t i = At + 2; i < At + 6; ++i) {
    const int v = HexDigit(Text[i]);
    if (v < 0) return -1;
    unit = unit << 4 | v;
  }
  return unit;
}

// The -1 of EscapedUnit lies in neither surrogate range, so its result can be passed to these
// tests without a separate check.
bool IsHighSurrogate(int32_t Unit) noexcept { return Unit >= 0xD800 && Unit <= 0xDBFF; }
bool IsLowSurrogate(int32_t Unit) noexcept { return Unit >= 0xDC00 && Unit <= 0xDFFF; }

// A double-quoted string lexem that has its closing quote: at the end of
// input the lexer also gives an unterminated string whose last character is
// an escaped quote.
bool IsClosedString(const std::string& Lexem) noexcept {
  if (!IsQuoted(Lexem)) return false;
  size_t backslashes = 0;
  // Counts the backslashes directly before the last quote, stopping short of the opening one. An
  // odd count means that quote is itself escaped: "a\" has one and is open, while "a\\" has two,
  // an escaped backslash, and is closed.
  for (size_t i = Lexem.size() - 1; i > 1 && Lexem[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

// Turns the lexer's blanks back on when a number read leaves, normally or not.
class TBlankGuard {
 public:
  // While a guard lives, the lexer reports blanks as lexems, which is how ReadNumber sees where a
  // number ends. Without it "1 2" would be joined into "12". The destructor sets the flag to true
  // rather than to an earlier value, so guards must not be nested.
  explicit TBlankGuard(TParser& Parser) : parser_(Parser) { parser_.OmitBlank = false; }
  ~TBlankGuard() { parser_.OmitBlank = true; }
  TBlankGuard(const TBlankGuard&) = delete;
  TBlankGuard& operator=(const TBlankGuard&) = delete;

 private:
  TParser& parser_;
};

}  // namespace

std::string UnescapeJSONText(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  size_t i = 0;
  while (i < Text.size()) {
    const char ch = Text[i];
    // A backslash that is the last character has nothing to escape and is kept as it is; this test
    // also makes the read of the next character valid.
    if (ch != '\\' || i + 1 == Text.size()) {
      out.push_back(ch);
      ++i;
      continue;
    }
    const char next = Text[i + 1];
    switch (next) {
      case '"': case '/': case '\\': out.push_back(next); i += 2; continue;
      case 'b': out.push_back('\b'); i += 2; continue;
      case 'f': out.push_back('\f'); i += 2; continue;
      case 'n': out.push_back('\n'); i += 2; continue;
      case 'r': out.push_back('\r'); i += 2; continue;
      case 't': out.push_back('\t'); i += 2; continue;
      default: break;
    }
    const int32_t unit = EscapedUnit(Text, i);
    if (unit < 0) {
      // Unknown or malformed: the backslash stays, scanning goes on with
      // the character after it.
      out.push_back(ch);
      ++i;
      continue;
    }
    char16_t units[2] = {static_cast<char16_t>(unit), 0};
    size_t count = 1;
    i += 6;
    if (IsHighSurrogate(unit)) {
      const int32_t low = EscapedUnit(Text, i);
      if (IsLowSurrogate(low)) {
        units[1] = static_cast<char16_t>(low);
        count = 2;
        i += 6;
      } else {
        units[0] = 0xFFFD;
      }
    } else if (IsLowSurrogate(unit)) {
      units[0] = 0xFFFD;
    }
    out += Utf8EncodeWide(units, count);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Set-up

TJSONTextReader::~TJSONTextReader() = default;

// Lexem reads go through this accessor, so calling one before BeginRead or after EndRead raises an
// exception instead of using a null parser.
TJSONParser& TJSONTextReader::Lexer() const {
  if (!parser_) throw EAssertionFailed("The JSON text reader is not reading");
  return *parser_;
}

// Prepares a fresh parse at the stream's current position. The parser and lexem state of an
// earlier read are dropped before the stream is touched, so a failing stream read leaves the
// reader in the not-reading state.
void TJSONTextReader::BeginRead() {
  if (Stream() == nullptr) throw ArgumentException();
  parser_.reset();
  currentTag_ = jtNone;
  lexemCode_ = lcEnd;
  lexemText_.clear();
  // A byte order mark is no part of the text (RFC 8259 8.1); read as text
  // it would make the whole document one bare word.
  TStream& stream = *Stream();
  int64_t size = StreamSize();
  skipped_ = 0;
  const int64_t start = stream.GetPosition();
  uint8_t head[3] = {0, 0, 0};
  // A known size below three cannot hold the mark, and reading anyway could run past this
  // document's part of the stream; a negative size sets no such bound, so the bytes are tried. If
  // they are not the mark, the position is put back for the parser.
  if ((size < 0 || size >= 3) && stream.Read(head, 3) == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
    skipped_ = 3;
    // The parser's size limit has to shrink with the bytes already taken, or it would reach three
    // bytes beyond the document.
    if (size >= 0) size -= 3;
  } else {
    stream.SetPosition(start);
  }
  parser_ = std::make_unique<TJSONParser>(Stream(), size, &Encoding::UTF8());
  parser_->QuotedString = true;
  parser_->DecimalSeparator = '.';
  // In text an array has an end tag of its own, "]", distinct from the "}" that ends an object;
  // these bit sets hold that difference.
  arrayEndTags_ = TagBit(jtArrayEnd);
  invalidInArrayTags_ = TagBit(jtNone) | TagBit(jtObjectEnd);
}

void TJSONTextReader::EndRead() { parser_.reset(); }

// The parser starts counting after a byte order mark, so the skipped bytes are added back to give
// a position in the document as stored. With no parser its share is zero.
int64_t TJSONTextReader::GetPosition() { return (parser_ ? parser_->CurrPos() : 0) + skipped_ + BaseOffset(); }

// ---------------------------------------------------------------------------
// Lexems

void TJSONTextReader::NextLexem() {
  lexemText_.clear();
  lexemCode_ = Lexer().GetNext(lexemText_);
}

void TJSONTextReader::Back() { Lexer().Back(); }

void TJSONTextReader::ReadLexemText(std::string& Text, bool Unescape) {
  Text.clear();
  NextLexem();
  // End of input is not an error here: the caller gets an empty text and can tell the case apart
  // only by the lexem code.
  if (lexemCode_ == lcEnd) return;
  Text = UnquoteString(lexemText_);
  if (Unescape) Text = UnescapeJSONText(Text);
}

std::string TJSONTextReader::ExpectString(const char* Message) {
  // The result has lost its quotes but is not unescaped, and lexemText_ still holds the lexem with
  // its quotes; ReadBinary relies on the latter.
  NextLexem();
  Check(lexemCode_ == lcString && IsClosedString(lexemText_), Message);
  return UnquoteString(lexemText_);
}

void TJSONTextReader::ExpectName(const char* Name, const char* Message) {
  // The name is compared without regard to case, and the colon is consumed too, so the next lexem
  // is the member's value.
  Check(SameTextAscii(ExpectString(Message), Name), Message);
  Check(ReadColon(), Message);
}

void TJSONTextReader::ExpectCloseBrace(const char* Message) {
  NextLexem();
  Check(lexemCode_ != lcEnd && lexemText_ == "}", Message);
}

bool TJSONTextReader::NextIsOpenBrace() {
  // A brace is consumed when found; any other lexem is put back, so the caller can read it as the
  // other form of the value.
  NextLexem();
  if (lexemCode_ == lcSymbol && lexemText_ == "{") return true;
  Back();
  return false;
}

// ---------------------------------------------------------------------------
// Tags

TCRJSONTag TJSONTextReader::ReadTag() {
  // Taken before the lexem is read, so it marks where the tag starts and not where it ends.
  tagPosition_ = GetPosition();
  NextLexem();
  TCRJSONTag tag = jtNone;
  if (lexemText_ == "{" && lexemCode_ == lcSymbol) {
    tag = jtObject;
    // Telling a plain object from an extended value takes a look at the first key. An extended key
    // stays consumed, so {"$oid": ...} continues at the colon; any other lexem is put back, be it
    // a plain key or the "}" of an empty object, which the next ReadTag then reports as
    // jtObjectEnd.
    NextLexem();
    lexemText_ = UnquoteString(lexemText_);
    if (lexemCode_ != lcEnd) {
      // The key as written, before unescaping: the writer spells the "$" of
      // a plain object's look-alike key as "\u0024", which keeps it plain.
      const TCRJSONTag extended = ExtendedKeyTag(lexemText_);
      if (extended != jtNone)
        tag = extended;
      else
        Back();
    }
  } else if (lexemText_ == "}" && lexemCode_ == lcSymbol) {
    tag = jtObjectEnd;
  } else if (lexemCode_ == kComma) {
    tag = jtComma;
  } else if (lexemCode_ == kColon) {
    tag = jtColon;
  } else if (lexemCode_ == kLeftBracket) {
    tag = jtArray;
  } else if (lexemCode_ == kRightBracket) {
    tag = jtArrayEnd;
  } else if (lexemCode_ == lcString && IsClosedString(lexemText_)) {
    tag = jtString;
    // Strings, numbers and booleans are put back because their typed read takes the lexem again. A
    // string without its closing quote matches no branch and leaves jtNone, as does the end of
    // input.
    Back();
  } else if (lexemCode_ == kPlus || lexemCode_ == kMinus || lexemCode_ == lcNumber) {
    tag = jtNumber;
    Back();
  } else if (lexemCode_ == lcIdent) {
    if (SameTextAscii(lexemText_, "true") || SameTextAscii(lexemText_, "false")) {
      tag = jtBoolean;
      Back();
    } else if (SameTextAscii(lexemText_, "null")) {
      // Not put back: the word is the whole value, so there is nothing left for a typed read to
      // take.
      tag = jtNull;
    } else {
      // Any other bare word counts as a string, so unquoted text and unquoted names are accepted.
      tag = jtString;
      Back();
    }
  }
  currentTag_ = tag;
  return tag;
}

TCRJSONTag TJSONTextReader::ReadValueTag(TCRJSONTag) { return ReadTag(); }

bool TJSONTextReader::ReadColon() {
  // A lexem that is not the colon is put back, so a false result consumes nothing. ReadComma works
  // the same way.
  NextLexem();
  if (lexemCode_ == kColon) return true;
  Back();
  return false;
}

bool TJSONTextReader::ReadComma() {
  NextLexem();
  if (lexemCode_ == kComma) return true;
  Back();
  return false;
}

// ---------------------------------------------------------------------------
// Plain values

void TJSONTextReader::ReadString(std::string& Value, bool, bool Unescape, int32_t& Length) {
  ReadLexemText(Value, Unescape);
  Length = static_cast<int32_t>(Value.size());
}

void TJSONTextReader::ReadWideString(WideString& Value, bool, bool Unescape, int32_t& Length) {
  std::string text;
  ReadLexemText(text, Unescape);
  // Unescaping is done on the UTF-8 text before decoding. Length then counts wide units, where
  // ReadString counts bytes: for "é" that is 1 here and 2 there.
  Value = Utf8DecodeToWide(text);
  Length = static_cast<int32_t>(Value.size());
}

void TJSONTextReader::ReadNumber(std::string& Text, TCRJSONTag& NumberTag) {
  Text.clear();
  NumberTag = jtInt32;
  NextLexem();
  Check(lexemCode_ != lcEnd, "Invalid Number");
  {
    TBlankGuard blanks(Lexer());
    // A number may arrive as several lexems, a sign and then digits for instance, so they are
    // joined until a comma, "]", "}", blank or the end. For "-12," the text becomes "-12" and the
    // comma is put back for the caller.
    while (lexemCode_ != lcEnd && lexemCode_ != kComma && lexemCode_ != kRightBracket && lexemCode_ != lcBlank &&
           lexemText_ != "}") {
      Text += lexemText_;
      NextLexem();
    }
    if (lexemCode_ != lcEnd) Back();
  }
  // The tag reflects only the spelling: "12" stays jtInt32 and "1.5" or "1e3" becomes jtDouble.
  // jtInt32 does not promise that the value fits 32 bits.
  if (Text.find_first_of(".eE") != std::string::npos) NumberTag = jtDouble;
}

bool TJSONTextReader::ReadBoolean() {
  NextLexem();
  Check(lexemCode_ != lcEnd, "Invalid Boolean");
  // The lexem is compared with its quotes still on, so a quoted "true" is not a boolean.
  if (SameTextAscii(lexemText_, "true")) return true;
  Check(SameTextAscii(lexemText_, "false"), "Invalid Boolean");
  return false;
}

int32_t TJSONTextReader::ReadInt32() {
  static constexpr char kMessage[] = "Invalid Integer";
  int64_t value = 0;
  // Parsed as 64 bits and then checked against the 32-bit range, so "2147483648" raises an error
  // instead of wrapping to a negative number.
  Check(TryStrToInt64(ExpectString(kMessage), value) && value >= std::numeric_limits<int32_t>::min() &&
            value <= std::numeric_limits<int32_t>::max(),
        kMessage);
  ExpectCloseBrace(kMessage);
  return static_cast<int32_t>(value);
}

double TJSONTextReader::ReadDouble() {
  static constexpr char kMessage[] = "Invalid Double";
  const std::string text = ExpectString(kMessage);
  double value = 0;
  // These three names are matched with exact case, unlike keys and the plain words true, false and
  // null.
  if (text == "Infinity") {
    value = std::numeric_limits<double>::infinity();
  } else if (text == "-Infinity") {
    value = -std::numeric_limits<double>::infinity();
  } else if (text == "NaN") {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    // Other spellings of the three are not the format's.
    Check(TryStrToFloat(text, value, NumberFormatSettings()) && std::isfinite(value), kMessage);
  }
  ExpectCloseBrace(kMessage);
  return value;
}

// ---------------------------------------------------------------------------
// Extended values: "{" and the key are consumed by ReadTag, the colon after
// the key by the caller (except for "$code").

void TJSONTextReader::ReadObjectId(TObjectIdBytes& Id) {
  Id = HexToObjectId(ExpectString("Invalid ObjectId"));
  ExpectCloseBrace("Invalid ObjectId");
}

int64_t TJSONTextReader::ReadInt64() {
  int64_t value = 0;
  Check(TryStrToInt64(ExpectString("Invalid Int64"), value), "Invalid Int64");
  ExpectCloseBrace("Invalid Int64");
  return value;
}

TDateTime TJSONTextReader::ReadDateTime() {
  static constexpr char kMessage[] = "Invalid DateTime";
  int64_t milliseconds = 0;
  // Accepts {"$numberLong": "..."}, a bare integer and a quoted text. The first lexem decides
  // which, and the first two forms give milliseconds since 1970-01-01.
  NextLexem();
  if (lexemCode_ == lcSymbol && lexemText_ == "{") {
    ExpectName("$numberLong", kMessage);
    Check(TryStrToInt64(ExpectString(kMessage), milliseconds), kMessage);
    // Closes the inner {"$numberLong": ...} only; the brace of the "$date" object itself is read
    // at the end of the method.
    ExpectCloseBrace(kMessage);
  } else if (lexemCode_ == kMinus || lexemCode_ == lcNumber) {
    milliseconds = TakeSignedInteger(kMessage);
  } else {
    Check(lexemCode_ == lcString && IsClosedString(lexemText_), kMessage);
    const std::string text = UnquoteString(lexemText_);
    if (!IsoToUnixMilliseconds(text, milliseconds)) {
      // This system's earlier text: the stored value, no zone.
      TDateTime value = 0;
      Check(TryStrToDateTime(text, value, DateFormatSettings()), kMessage);
      ExpectCloseBrace(kMessage);
      // Returns directly because this value is already a date-time; passing it through the
      // millisecond conversion below would treat it as a count from 1970.
      return value;
    }
  }
  ExpectCloseBrace(kMessage);
  return UnixMillisecondsToDateTime(milliseconds);
}

void TJSONTextReader::ReadRegexOptionsName() { ExpectName("$options", "Invalid Regex"); }

void TJSONTextReader::ReadRegexEnd() { ExpectCloseBrace("Invalid Regex"); }

int32_t TJSONTextReader::ReadTimestampHalf(const char* Name) {
  static constexpr char kMessage[] = "Invalid TimeStamp";
  ExpectName(Name, kMessage);
  // BSON holds both halves unsigned and the tree signed: the writer's
  // negative text and a peer's values from 2^31 up both read back to the
  // same 32 bits.
  NextLexem();
  const int64_t value = TakeSignedInteger(kMessage);
  // The accepted range is the signed and the unsigned 32-bit range together. 4294967295 and -1
  // both end as the bits 0xFFFFFFFF and so both return -1.
  Check(value >= INT32_MIN && value <= UINT32_MAX, kMessage);
  return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// Works on the lexem the caller has already read, not on the next one. A minus is a lexem of its
// own, so it is joined to the digits before conversion; this lets the lowest 64-bit value through,
// whose positive counterpart would not fit. A fraction fails the conversion.
int64_t TJSONTextReader::TakeSignedInteger(const char* Message) {
  std::string digits;
  if (lexemCode_ == kMinus) {
    digits = "-";
    NextLexem();
  }
  Check(lexemCode_ == lcNumber, Message);
  digits += lexemText_;
  int64_t value = 0;
  Check(TryStrToInt64(digits, value), Message);
  return value;
}

int32_t TJSONTextReader::ReadTimestampTime() {
  // Opens the inner object and stops after the "t" value. The comma before "i" is not taken here
  // or in ReadTimestampIncrement, so the caller has to read it between the two.
  NextLexem();
  Check(lexemCode_ == lcSymbol && lexemText_ == "{", "Invalid TimeStamp");
  return ReadTimestampHalf("t");
}

int32_t TJSONTextReader::ReadTimestampIncrement() {
  const int32_t value = ReadTimestampHalf("i");
  // Two braces end the value: the inner {"t": ..., "i": ...} and then the "$timestamp" object
  // around it.
  ExpectCloseBrace("Invalid TimeStamp");
  ExpectCloseBrace("Invalid TimeStamp");
  return value;
}

int32_t TJSONTextReader::ReadBinary(TBytes& Data, int32_t& Subtype) {
  static constexpr char kMessage[] = "Invalid Binary";
  std::string subtype;
  if (NextIsOpenBrace()) {
    // {"base64": ..., "subType": ...}, the members in either order.
    bool haveData = false;
    bool haveType = false;
    // Exactly two members are read, and the two flags make a repeated name fail, so after the loop
    // both the data and the subtype have been set.
    for (int i = 0; i < 2; ++i) {
      if (i > 0) Check(ReadComma(), kMessage);
      const std::string name = ExpectString(kMessage);
      Check(ReadColon(), kMessage);
      if (!haveData && SameTextAscii(name, "base64")) {
        ExpectString(kMessage);
        // The lexem with its quotes: the decoder skips them.
        Data = TBase64::DecodeText(lexemText_);
        haveData = true;
      } else {
        Check(!haveType && SameTextAscii(name, "subType"), kMessage);
        subtype = ExpectString(kMessage);
        haveType = true;
      }
    }
    ExpectCloseBrace(kMessage);
  } else {
    // The flat form, {"$binary": "...", "$type": "00"}: the subtype is a second member of the
    // outer object, so there is no inner brace to close.
    ExpectString(kMessage);
    Data = TBase64::DecodeText(lexemText_);
    Check(ReadComma(), kMessage);
    ExpectName("$type", kMessage);
    subtype = ExpectString(kMessage);
  }
  Subtype = HexSubtype(subtype);
  Check(Subtype >= 0, kMessage);
  ExpectCloseBrace(kMessage);
  return static_cast<int32_t>(Data.size());
}

void TJSONTextReader::ReadUndefined() {
  NextLexem();
  Check(lexemCode_ != lcEnd && SameTextAscii(lexemText_, "true"), "Invalid Undefined");
  ExpectCloseBrace("Invalid Undefined");
}

void TJSONTextReader::ReadJavaCode(std::string& Code, bool& HasScope, int32_t& Length) {
  static constexpr char kMessage[] = "Invalid JavaScript";
  HasScope = false;
  // The colon is read here, whereas for the other extended values the caller has already taken it.
  Check(ReadColon(), kMessage);
  ReadLexemText(Code, true);
  Length = static_cast<int32_t>(Code.size());
  // ReadTag consumes either the closing brace, which ends plain code, or the comma before
  // "$scope". With HasScope set, the input stands at the scope's value; the caller reads that and
  // then calls ReadCodeWithScopeEnd for the outer brace.
  if (ReadTag() == jtComma) {
    ExpectName("$scope", kMessage);
    HasScope = true;
  } else {
    Check(CurrentTag() == jtObjectEnd, kMessage);
  }
}

void TJSONTextReader::ReadCodeWithScopeEnd() { ExpectCloseBrace("Invalid JavaScript"); }

void TJSONTextReader::ReadKeyEnd() {
  NextLexem();
  // The value has to be the bare number 1, as in {"$minkey": 1}; a quoted "1" is refused.
  Check(lexemCode_ == lcNumber && lexemText_ == "1", "Invalid Key");
  ExpectCloseBrace("Invalid Key");
}

void TJSONTextReader::ReadDBPointerId(TObjectIdBytes& Id) {
  static constexpr char kMessage[] = "Invalid DBPointer";
  ExpectName("$id", kMessage);
  // ReadObjectId also consumes one closing brace. With {"$oid": "..."} that is the inner one, so
  // the outer is read separately; with a bare id it is already the outer one, and expecting
  // another would fail on valid input.
  if (NextIsOpenBrace()) {
    ExpectName("$oid", kMessage);
    ReadObjectId(Id);
    ExpectCloseBrace(kMessage);
  } else {
    ReadObjectId(Id);
  }
}

void TJSONTextReader::ReadDecimal128(std::string& Text) {
  static constexpr char kMessage[] = "Invalid Decimal128";
  Text = UnescapeJSONText(ExpectString(kMessage));
  TDecimal128 value;
  // The parsed value is used only to check the text; the caller receives the text as written,
  // which keeps its digits and exponent. The length is tested first, so an overlong text is
  // refused without being parsed.
  Check(Text.size() <= kMaxDecimal128Text && StringToDecimal128(Text, value), kMessage);
  ExpectCloseBrace(kMessage);
}

// ---------------------------------------------------------------------------
// Skipping

void TJSONTextReader::SkipValue() {
  // After ReadTag has reported an object or array its opening bracket is consumed, so one level is
  // already open. Otherwise counting starts at zero and the value may still open brackets of its
  // own.
  int depth = (currentTag_ == jtObject || currentTag_ == jtArray) ? 1 : 0;
  do {
    NextLexem();
    const bool open = (lexemCode_ == lcSymbol && lexemText_ == "{") || lexemCode_ == kLeftBracket;
    const bool close = (lexemCode_ == lcSymbol && lexemText_ == "}") || lexemCode_ == kRightBracket;
    if (open) {
      ++depth;
    } else if (close) {
      currentTag_ = lexemCode_ == kRightBracket ? jtArrayEnd : jtObjectEnd;
      --depth;
      // Depth 0 means the bracket just read closed the skipped value, and it stays consumed. Below
      // 0 it belongs to the enclosing container and is put back: skipping 5 in [5] leaves the "]"
      // for the next read, with currentTag_ already set to jtArrayEnd.
      if (depth > 0) continue;
      if (depth < 0) Back();
      return;
    } else if (lexemCode_ == kComma) {
      currentTag_ = jtComma;
      // Only a comma outside nested brackets ends the value, and it is put back for the caller;
      // commas inside are passed over.
      if (depth == 0) {
        Back();
        return;
      }
    }
  } while (lexemCode_ != lcEnd);
}

}  // namespace tavrin::json
