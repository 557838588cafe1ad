// Typed access to the values of lexem nodes: the conversions between DER
// contents and bytes, texts, numbers, object identifiers and UTC times.
// Decoded nodes hold positions only; every getter reads the content from the
// tree's source stream on demand. Times are UTC with no zone conversion.
#include <algorithm>
#include <cstdio>

#include "base/cr_functions.h"
#include "base/encoding.h"
#include "base/kq_errors.h"
#include "base/rtl_sysutils.h"
#include "pki/asn1/asn1_lexems.h"

namespace tavrin {

namespace {

// Converts between the raw DER content of a node and typed values, in both directions. Getters
// fetch the bytes through Content, which picks either the node's own Value or a read from the
// root's stream, and then decode them for the node's DataType. Setters encode first and store
// last, through StoreValue, so a conversion that throws leaves Value as it was. The text getters
// and setters sit on top of the others and dispatch by type. Reads move the position of the stream
// that all nodes of a tree share.
[[noreturn]] void RaiseCannotConvert() { throw EKqError(seCannotConvert); }
// Used for content that is malformed in itself, such as a broken subidentifier, a non-digit in a
// time or a short read. RaiseCannotConvert covers a conversion the node's type, length or given
// text does not allow.
[[noreturn]] void RaiseWrongFormat() { throw EKqError(seWrongDataFormat); }

// Relies on the order of the enumerators: a type placed between these two is treated as text whose
// bytes are copied unchanged. Types that need other handling must have their own case ahead of the
// default branches that call this.
bool IsPlainStringType(TKqASN1DataType t) noexcept { return t >= dtNumericString && t <= dtGeneralString; }

std::string UpperHex(const uint8_t* p, size_t n) {
  std::string s = BytesToHex(p, n);
  for (char& c : s) c = UpperAscii(c);
  return s;
}

int HexNibble(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // anything else counts as 0
}

// "0a 1b:2C" -> 0A 1B 2C: pairs of digits, each optionally followed by one
// blank or colon; an unpaired last digit is dropped.
TBytes LooseHexToBytes(const std::string& text) {
  TBytes out;
  size_t i = 0;
  while (i + 1 < text.size()) {
    // The shift binds tighter than the OR, so the first digit fills the high four bits: '1' and
    // 'b' give 0x10 | 0x0B = 0x1B.
    out.push_back(static_cast<uint8_t>(HexNibble(text[i]) << 4 | HexNibble(text[i + 1])));
    i += 2;
    if (i < text.size() && (text[i] == ' ' || text[i] == ':')) ++i;
  }
  return out;
}

// UCS-4 big-endian (the X.690 form of UniversalString) to and from UTF-16.
WideString Ucs4BeToWide(const TBytes& b) {
  WideString out;
  // Only whole groups of four are read, so one to three bytes left at the end are ignored.
  for (size_t i = 0; i + 3 < b.size(); i += 4) {
    uint32_t cp = static_cast<uint32_t>(b[i]) << 24 | static_cast<uint32_t>(b[i + 1]) << 16 |
                  static_cast<uint32_t>(b[i + 2]) << 8 | b[i + 3];
    // Values above the Unicode range and lone surrogate codes have no UTF-16 form, so U+FFFD
    // stands in for them. This also keeps the pair arithmetic below within its ranges.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xF600 here; its upper ten bits give D83D and its lower ten give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

TBytes WideToUcs4Be(const WideString& w) {
  TBytes out;
  out.reserve(w.size() * 4);
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t cp = w[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      // Reverses the split in Ucs4BeToWide: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      // The extra step of i consumes the low half, which would otherwise be handled again as an
      // unpaired surrogate.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // an unpaired surrogate
    }
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(cp >> shift));
  }
  return out;
}

// Units are copied one by one with no check of surrogates, so pairs pass through intact. An odd
// last byte is ignored.
WideString Utf16BeToWide(const TBytes& b) {
  WideString out;
  for (size_t i = 0; i + 1 < b.size(); i += 2) out.push_back(static_cast<char16_t>(b[i] << 8 | b[i + 1]));
  return out;
}

TBytes WideToUtf16Be(const WideString& w) {
  TBytes out;
  out.reserve(w.size() * 2);
  for (char16_t c : w) {
    out.push_back(static_cast<uint8_t>(c >> 8));
    out.push_back(static_cast<uint8_t>(c));
  }
  return out;
}

std::string BytesToText(const TBytes& b) { return std::string(b.begin(), b.end()); }
TBytes TextToBytes(const std::string& s) { return TBytes(s.begin(), s.end()); }

// Dotted text of an OBJECT IDENTIFIER content. Every subidentifier,
// the first (which carries the first two arcs) included, is base-128 with
// no leading 0x80 byte and no more than 32 bits.
std::string DecodeOID(const TBytes& b) {
  std::string out;
  size_t i = 0;
  bool first = true;
  while (i < b.size()) {
    if (b[i] == 0x80) RaiseWrongFormat();
    uint64_t v = 0;
    for (;;) {
      if (i >= b.size()) RaiseWrongFormat();  // ends inside a subidentifier
      const uint8_t byte = b[i++];
      v = v << 7 | (byte & 0x7F);
      // The first value holds 80 plus the second arc when the first arc is 2, so it gets 80 more
      // room to let that arc reach 32 bits. Checking after every byte keeps v far below the 64-bit
      // limit before the next shift.
      if (v > uint64_t{0xFFFFFFFF} + (first ? 80 : 0)) RaiseWrongFormat();
      if (!(byte & 0x80)) break;
    }
    if (first) {
      // Arcs 0 and 1 allow second arcs only up to 39, so their values end at 79. Anything from 80
      // on belongs to arc 2: 85 gives "2.5", while 79 gives "1.39".
      if (v >= 80) {
        out = "2." + std::to_string(v - 80);
      } else {
        out = std::to_string(v / 40) + "." + std::to_string(v % 40);
      }
      first = false;
    } else {
      out += "." + std::to_string(v);
    }
  }
  return out;
}

// Collects seven-bit groups from the low end, then writes them from the high end with the
// continuation bit on all but the last. 840 is collected as 48, 06 and written as 86 48. Five
// groups hold 35 bits, enough for any uint32_t.
void AppendBase128(TBytes& out, uint32_t v) {
  uint8_t groups[5];
  int n = 0;
  // The body runs once even for 0, so a zero arc still produces its single 00 byte.
  do {
    groups[n++] = static_cast<uint8_t>(v & 0x7F);
    v >>= 7;
  } while (v);
  while (n > 1) out.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
  out.push_back(groups[0]);
}

TBytes EncodeOID(const std::string& text) {
  std::vector<uint32_t> arcs;
  uint64_t cur = 0;
  bool digit = false;
  // The loop goes one step past the end so that the last arc is closed by the same branch as a
  // dot. An empty text, a doubled dot or a trailing dot reaches that branch without a digit and is
  // refused.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (!digit) RaiseCannotConvert();  // empty arc
      arcs.push_back(static_cast<uint32_t>(cur));
      cur = 0;
      digit = false;
    } else if (text[i] >= '0' && text[i] <= '9') {
      cur = cur * 10 + static_cast<uint64_t>(text[i] - '0');
      // Tested after each digit, so cur cannot overflow 64 bits however long the run of digits is,
      // and the cast to uint32_t above loses nothing.
      if (cur > 0xFFFFFFFFu) RaiseCannotConvert();
      digit = true;
    } else {
      RaiseCannotConvert();
    }
  }
  // The first two arcs share one byte: 0 or 1 with a second arc below 40,
  // or 2 with one below 48.
  if (arcs.size() < 2 || arcs.size() > 32 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) ||
      40 * arcs[0] + arcs[1] > 127)
    RaiseCannotConvert();
  // For "1.2.840.113549" this byte is 40 + 2 = 0x2A, and the loop adds 86 48 and 86 F7 0D.
  TBytes out{static_cast<uint8_t>(40 * arcs[0] + arcs[1])};
  for (size_t i = 2; i < arcs.size(); ++i) AppendBase128(out, arcs[i]);
  // The limit of 32 arcs does not imply this one: 30 further arcs of five bytes each would make
  // 151 bytes.
  if (out.size() > 128) RaiseCannotConvert();
  return out;
}

// The caller must make sure that at + 1 is inside b; only the digits are checked here.
int TwoDigits(const TBytes& b, size_t at) {
  if (b[at] < '0' || b[at] > '9' || b[at + 1] < '0' || b[at + 1] > '9') RaiseWrongFormat();
  return (b[at] - '0') * 10 + (b[at + 1] - '0');
}

}  // namespace

// ---------------------------------------------------------------------------
// Source access

TStream* TKqLexemInfo::SourceStream() const noexcept {
  const TKqLexemInfo* n = this;
  while (n->Parent) n = n->Parent;
  auto* root = dynamic_cast<const TKqRootLexemInfo*>(n);
  return root ? root->Stream : nullptr;
}

namespace {

TBytes ReadSource(TStream& s, int64_t at, int64_t count) {
  TBytes out(static_cast<size_t>(count));
  if (count == 0) return out;
  s.Seek(at, soBeginning);
  // A short read means the tree's positions reach beyond the source, and it raises an error
  // instead of returning a partly filled buffer.
  if (s.Read(out.data(), count) != count) RaiseWrongFormat();
  return out;
}

// The content of a node: its Value when it has one, the tree has no source
// or the content was joined from segments, else the source bytes at its
// position.
TBytes Content(const TKqLexemInfo& n) {
  TStream* s = n.SourceStream();
  // A joined string must not be read by position, because the source range still contains the
  // headers of its segments.
  if (!s || !n.Value.empty() || n.GetIsNull() || n.IsConstructedString) return n.Value;
  return ReadSource(*s, n.Offset + n.HeaderLength, n.Length);
}

}  // namespace

// Value now holds a complete encoding, header included, and not just content. The lsIsEncodedData
// flag is what lets GetEncodedData tell the two apart.
void TKqLexemInfo::SetEncodedData(const TBytes& Bytes) {
  Value = Bytes;
  Status.Include(lsIsEncodedData);
  Status.Exclude(lsIsNull);
  MarkParentsNotNull();
}

TBytes TKqLexemInfo::GetEncodedData() const {
  if (Status.Contains(lsIsEncodedData)) return Value;
  TStream* s = SourceStream();
  if (!s || GetIsNull()) return {};
  return ReadSource(*s, Offset, HeaderLength + Length);
}

TKqLexemInfo::TValuePosition TKqLexemInfo::GetValuePosition() const {
  TValuePosition pos;
  pos.Stream = SourceStream();
  // A null node may lack a source, and its position then carries a null Stream. Any other node
  // without one has no position to report.
  if (!pos.Stream && !GetIsNull()) throw EKqError(seInternalError);
  pos.Offset = Offset + HeaderLength;
  pos.Length = Length;
  return pos;
}

// ---------------------------------------------------------------------------
// Bytes, booleans, numbers

namespace {

// Common last step of the typed setters. A node that receives a value stops being null, and its
// parents are told so as well.
void StoreValue(TKqLexemInfo& n, TBytes v) {
  n.Value = std::move(v);
  n.Status.Exclude(lsIsNull);
  n.MarkParentsNotNull();
}

}  // namespace

TBytes TKqLexemInfo::GetAsBytes() const {
  TBytes b = Content(*this);
  if (DataType == dtBit) {
    if (b.size() <= 1) return {};
    // The first content byte of a BIT STRING counts the unused bits of the last byte and is not
    // data. SetAsBytes puts back 0, meaning whole bytes.
    b.erase(b.begin());
  }
  return b;
}

void TKqLexemInfo::SetAsBytes(const TBytes& Bytes) {
  TBytes v;
  if (DataType == dtBit) v.push_back(0);
  v.insert(v.end(), Bytes.begin(), Bytes.end());
  StoreValue(*this, std::move(v));
}

bool TKqLexemInfo::GetAsBoolean() const {
  if (DataType != dtBoolean) RaiseCannotConvert();
  TBytes b = Content(*this);
  return !b.empty() && b[0] != 0;
}

void TKqLexemInfo::SetAsBoolean(bool Flag) {
  if (DataType != dtBoolean) RaiseCannotConvert();
  // DER writes TRUE as FF (X.690 11.1); strict readers refuse any other
  // non-zero byte. Reading stays lenient: any non-zero byte is true.
  StoreValue(*this, TBytes{static_cast<uint8_t>(Flag ? 0xFF : 0x00)});
}

int64_t TKqLexemInfo::GetAsInteger() const {
  if (DataType != dtInteger && DataType != dtEnumerated) RaiseCannotConvert();
  TBytes b = Content(*this);
  // The limit counts content bytes, so a leading 00 sign byte takes one of the eight. Longer
  // numbers need GetAsBigInteger.
  if (b.size() > 8) RaiseCannotConvert();
  uint64_t v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return static_cast<int64_t>(v);
}

void TKqLexemInfo::SetAsInteger(int64_t Number) {
  if (DataType != dtInteger && DataType != dtEnumerated) RaiseCannotConvert();
  TBytes v;
  if (Number <= 0) {
    v.push_back(0);
  } else {
    for (int shift = 56; shift >= 0; shift -= 8) {
      const auto byte = static_cast<uint8_t>(static_cast<uint64_t>(Number) >> shift);
      if (v.empty() && byte == 0) continue;
      // A set top bit would mark the number as negative, so 128 is written as 00 80 while 127
      // stays 7F.
      if (v.empty() && (byte & 0x80)) v.push_back(0);
      v.push_back(byte);
    }
  }
  StoreValue(*this, std::move(v));
}

TBytes TKqLexemInfo::GetAsBigInteger() const {
  if (DataType != dtInteger) RaiseCannotConvert();
  TBytes b = Content(*this);
  size_t lead = 0;
  while (lead + 1 < b.size() && b[lead] == 0) ++lead;
  b.erase(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(lead));
  return b;
}

// Takes an unsigned big-endian magnitude. One whose top bit is set gets a 00 in front to stay
// positive, so 80 is stored as 00 80, and GetAsBigInteger strips that byte again.
void TKqLexemInfo::SetAsBigInteger(const TBytes& Number) {
  if (DataType != dtInteger) RaiseCannotConvert();
  TBytes v;
  // An empty number is zero, which DER writes as one 00 byte.
  if (Number.empty() || (Number[0] & 0x80)) v.push_back(0);
  v.insert(v.end(), Number.begin(), Number.end());
  StoreValue(*this, std::move(v));
}

// ---------------------------------------------------------------------------
// Object identifiers and times

std::string TKqLexemInfo::GetAsOID() const {
  if (DataType != dtObjectIdentifier) RaiseCannotConvert();
  return DecodeOID(Content(*this));
}

void TKqLexemInfo::SetAsOID(const std::string& OID) {
  if (DataType != dtObjectIdentifier) RaiseCannotConvert();
  StoreValue(*this, EncodeOID(OID));
}

TDateTime TKqLexemInfo::GetAsDateTime() const {
  if (DataType != dtUTCTime && DataType != dtGeneralizedTime) RaiseCannotConvert();
  TBytes b = Content(*this);
  // A time without content reads as 0, not as an error.
  if (b.empty()) return 0;
  // The accepted lengths are those of YYMMDDHHMMSSZ and YYYYMMDDHHMMSSZ. Forms without seconds,
  // with fractions or with a zone offset have no support here, and the fixed offsets below depend
  // on this check.
  const size_t want = DataType == dtUTCTime ? 13 : 15;
  if (b.size() != want) RaiseCannotConvert();
  if (b.back() != 'Z') RaiseWrongFormat();
  size_t at = 0;
  int year;
  if (DataType == dtUTCTime) {
    const int yy = TwoDigits(b, 0);
    // The two-digit year covers 1950 to 2049: 50 means 1950 and 49 means 2049. SetAsDateTime
    // enforces the same range when it writes.
    year = yy > 49 ? 1900 + yy : 2000 + yy;
    at = 2;
  } else {
    year = TwoDigits(b, 0) * 100 + TwoDigits(b, 2);
    at = 4;
  }
  const int month = TwoDigits(b, at), day = TwoDigits(b, at + 2), hour = TwoDigits(b, at + 4);
  const int minute = TwoDigits(b, at + 6), second = TwoDigits(b, at + 8);
  return EncodeDateTime(year, month, day, hour, minute, second, 0);
}

void TKqLexemInfo::SetAsDateTime(TDateTime Time) {
  uint16_t y, mo, d, h, mi, s, ms;
  DecodeDateTime(Time, y, mo, d, h, mi, s, ms);
  if (DataType == dtSimpleChoice) {
    // A time CHOICE takes UTCTime for 1950..2049 and GeneralizedTime
    // otherwise, as certificates and revocation lists do.
    const TKqASN1DataType want = (y >= 1950 && y <= 2049) ? dtUTCTime : dtGeneralizedTime;
    // When the preferred type is not among the choices, GeneralizedTime can still carry any year.
    // If neither fits, the type stays dtSimpleChoice and the last branch below raises an error.
    if (SimpleChoiceTypes.Contains(want)) {
      DataType = want;
    } else if (SimpleChoiceTypes.Contains(dtGeneralizedTime)) {
      DataType = dtGeneralizedTime;
    }
  }
  // Each field is a 16-bit number that could print five digits, so six fields, the Z and the
  // terminator need at most 32 characters.
  char text[48];
  if (DataType == dtUTCTime) {
    if (y < 1950 || y > 2049) RaiseCannotConvert();
    std::snprintf(text, sizeof text, "%02u%02u%02u%02u%02u%02uZ", static_cast<unsigned>(y % 100), mo, d, h, mi, s);
  } else if (DataType == dtGeneralizedTime) {
    std::snprintf(text, sizeof text, "%04u%02u%02u%02u%02u%02uZ", static_cast<unsigned>(y), mo, d, h, mi, s);
  } else {
    RaiseCannotConvert();
  }
  StoreValue(*this, TextToBytes(text));
}

// ---------------------------------------------------------------------------
// Texts

std::string TKqLexemInfo::GetAsString() const {
  switch (DataType) {
    case dtBoolean:
      return GetAsBoolean() ? "True" : "False";
    case dtInteger:
    case dtEnumerated: {
      TBytes b = Content(*this);
      // Shows the content bytes as stored, sign byte included, so 128 appears as "0080".
      return UpperHex(b.data(), b.size());
    }
    case dtBit: {
      TBytes b = Content(*this);
      return b.size() <= 1 ? std::string() : UpperHex(b.data() + 1, b.size() - 1);
    }
    case dtNull:
      return "";
    case dtObjectIdentifier:
      return GetAsOID();
    case dtUTF8String:
      return BytesToText(Content(*this));
    case dtUniversalString:
    case dtBMPString:
      // GetAsWideString handles these two types itself and calls back here only for others, so the
      // two methods never recurse endlessly. SetAsString and SetAsWideString divide the types the
      // same way.
      return Utf8EncodeWide(GetAsWideString());
    case dtUTCTime:
    case dtGeneralizedTime:
      return DateTimeToStr(GetAsDateTime());
    default:
      if (IsPlainStringType(DataType)) return BytesToText(Content(*this));
      // The blank-separated pairs written here are the form that LooseHexToBytes reads back in
      // SetAsString.
      return BytesToHexSep(GetAsBytes(), " ");
  }
}

void TKqLexemInfo::SetAsString(const std::string& Text) {
  switch (DataType) {
    case dtBoolean:
      SetAsBoolean(StrToBool(Text));
      return;
    case dtInteger:
    case dtEnumerated:
      StoreValue(*this, HexToBytes(Text));
      return;
    case dtBit: {
      TBytes v{0};
      TBytes h = HexToBytes(Text);
      v.insert(v.end(), h.begin(), h.end());
      StoreValue(*this, std::move(v));
      return;
    }
    case dtNull:
      StoreValue(*this, {});
      return;
    case dtObjectIdentifier:
      SetAsOID(Text);
      return;
    case dtUTF8String:
      StoreValue(*this, TextToBytes(Text));
      return;
    case dtUniversalString:
    case dtBMPString:
      SetAsWideString(Utf8DecodeToWide(Text));
      return;
    case dtUTCTime:
    case dtGeneralizedTime:
    case dtSimpleChoice:
      // An undecided choice accepts text only if it can become a time; SetAsDateTime then settles
      // the actual type from the year.
      if (DataType == dtSimpleChoice && !SimpleChoiceTypes.Contains(dtUTCTime) &&
          !SimpleChoiceTypes.Contains(dtGeneralizedTime))
        RaiseCannotConvert();
      SetAsDateTime(StrToDateTime(Text));
      return;
    default:
      if (IsPlainStringType(DataType)) {
        StoreValue(*this, TextToBytes(Text));
      } else {
        SetAsBytes(LooseHexToBytes(Text));
      }
      return;
  }
}

WideString TKqLexemInfo::GetAsWideString() const {
  switch (DataType) {
    case dtUniversalString:
      return Ucs4BeToWide(Content(*this));
    case dtBMPString:
      return Utf16BeToWide(Content(*this));
    default:
      return Utf8DecodeToWide(GetAsString());
  }
}

void TKqLexemInfo::SetAsWideString(const WideString& Text) {
  switch (DataType) {
    case dtUniversalString:
      StoreValue(*this, WideToUcs4Be(Text));
      return;
    case dtBMPString:
      StoreValue(*this, WideToUtf16Be(Text));
      return;
    default:
      SetAsString(Utf8EncodeWide(Text));
      return;
  }
}

}  // namespace tavrin
