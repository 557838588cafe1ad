// Small services of the secure library (see kq_base_utils.h): the charset
// table, Base32, masks, semaphores, stream lines, the compression stand-in,
// the logger and the file, time and text routines.
#include "base/kq_base_utils.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/rtl_datetime.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"

namespace tavrin {

namespace {

// IANA names and aliases of character sets with the code pages they map to;
// names are unique ignoring case.
constexpr TKqCharsetSpec kCharsets[] = {
    {"437", 437}, {"ANSI_X3.4-1968", 20127}, {"ANSI_X3.4-1986", 20127}, {"arabic", 28596}, {"ascii", 20127},
    {"ASMO-708", 708}, {"Big5", 950}, {"Big5-HKSCS", 950}, {"CCSID00858", 858}, {"CCSID00924", 20924},
    {"CCSID01140", 1140}, {"CCSID01141", 1141}, {"CCSID01142", 1142}, {"CCSID01143", 1143},
    {"CCSID01144", 1144}, {"CCSID01145", 1145}, {"CCSID01146", 1146}, {"CCSID01147", 1147},
    {"CCSID01148", 1148}, {"CCSID01149", 1149}, {"chinese", 936}, {"cn-big5", 950}, {"CN-GB", 936},
    {"CP00858", 858}, {"CP00924", 20924}, {"CP01140", 1140}, {"CP01141", 1141}, {"CP01142", 1142},
    {"CP01143", 1143}, {"CP01144", 1144}, {"CP01145", 1145}, {"CP01146", 1146}, {"CP01147", 1147},
    {"CP01148", 1148}, {"CP01149", 1149}, {"cp037", 37}, {"cp1025", 21025}, {"CP1026", 1026},
    {"cp1256", 1256}, {"CP273", 20273}, {"CP278", 20278}, {"CP280", 20280}, {"CP284", 20284},
    {"CP285", 20285}, {"cp290", 20290}, {"cp297", 20297}, {"cp367", 20127}, {"cp420", 20420},
    {"cp423", 20423}, {"cp424", 20424}, {"cp437", 437}, {"CP500", 500}, {"cp50227", 50227}, {"cp819", 28591},
    {"cp850", 850}, {"cp852", 852}, {"cp855", 855}, {"cp857", 857}, {"cp858", 858}, {"cp860", 860},
    {"cp861", 861}, {"cp862", 862}, {"cp863", 863}, {"cp864", 864}, {"cp865", 865}, {"cp866", 866},
    {"cp869", 869}, {"CP870", 870}, {"CP871", 20871}, {"cp875", 875}, {"cp880", 20880}, {"CP905", 20905},
    {"csASCII", 20127}, {"csbig5", 950}, {"csEUCKR", 51949}, {"csEUCPkdFmtJapanese", 51932},
    {"csGB2312", 936}, {"csGB231280", 936}, {"csIBM037", 37}, {"csIBM1026", 1026}, {"csIBM273", 20273},
    {"csIBM277", 20277}, {"csIBM278", 20278}, {"csIBM280", 20280}, {"csIBM284", 20284}, {"csIBM285", 20285},
    {"csIBM290", 20290}, {"csIBM297", 20297}, {"csIBM420", 20420}, {"csIBM423", 20423}, {"csIBM424", 20424},
    {"csIBM500", 500}, {"csIBM870", 870}, {"csIBM871", 20871}, {"csIBM880", 20880}, {"csIBM905", 20905},
    {"csIBMThai", 20838}, {"csISO2022JP", 50221}, {"csISO2022KR", 50225}, {"csISO58GB231280", 936},
    {"csISOLatin1", 28591}, {"csISOLatin2", 28592}, {"csISOLatin3", 28593}, {"csISOLatin4", 28594},
    {"csISOLatin5", 28599}, {"csISOLatin9", 28605}, {"csISOLatinArabic", 28596},
    {"csISOLatinCyrillic", 28595}, {"csISOLatinGreek", 28597}, {"csISOLatinHebrew", 28598},
    {"csKOI8R", 20866}, {"csKSC56011987", 949}, {"csPC8CodePage437", 437}, {"csShiftJIS", 932},
    {"csUnicode11UTF7", 65000}, {"csWindows31J", 932}, {"cyrillic", 28595}, {"DIN_66003", 20106},
    {"DOS-720", 720}, {"DOS-862", 862}, {"DOS-874", 874}, {"ebcdic-cp-ar1", 20420}, {"ebcdic-cp-be", 500},
    {"ebcdic-cp-ca", 37}, {"ebcdic-cp-ch", 500}, {"EBCDIC-CP-DK", 20277}, {"ebcdic-cp-es", 20284},
    {"ebcdic-cp-fi", 20278}, {"ebcdic-cp-fr", 20297}, {"ebcdic-cp-gb", 20285}, {"ebcdic-cp-gr", 20423},
    {"ebcdic-cp-he", 20424}, {"ebcdic-cp-is", 20871}, {"ebcdic-cp-it", 20280}, {"ebcdic-cp-nl", 37},
    {"EBCDIC-CP-NO", 20277}, {"ebcdic-cp-roece", 870}, {"ebcdic-cp-se", 20278}, {"ebcdic-cp-tr", 20905},
    {"ebcdic-cp-us", 37}, {"ebcdic-cp-wt", 37}, {"ebcdic-cp-yu", 870}, {"EBCDIC-Cyrillic", 20880},
    {"ebcdic-de-273+euro", 1141}, {"ebcdic-dk-277+euro", 1142}, {"ebcdic-es-284+euro", 1145},
    {"ebcdic-fi-278+euro", 1143}, {"ebcdic-fr-297+euro", 1147}, {"ebcdic-gb-285+euro", 1146},
    {"ebcdic-international-500+euro", 1148}, {"ebcdic-is-871+euro", 1149}, {"ebcdic-it-280+euro", 1144},
    {"EBCDIC-JP-kana", 20290}, {"ebcdic-Latin9--euro", 20924}, {"ebcdic-no-277+euro", 1142},
    {"ebcdic-se-278+euro", 1143}, {"ebcdic-us-37+euro", 1140}, {"ECMA-114", 28596}, {"ECMA-118", 28597},
    {"ELOT_928", 28597}, {"euc-cn", 51936}, {"euc-jp", 51932}, {"euc-kr", 51949},
    {"Extended_UNIX_Code_Packed_Format_for_Japanese", 51932}, {"GB18030", 54936}, {"GB2312", 936},
    {"GB2312-80", 936}, {"GB231280", 936}, {"GBK", 936}, {"GB_2312-80", 936}, {"German", 20106},
    {"greek", 28597}, {"greek8", 28597}, {"hebrew", 28598}, {"hz-gb-2312", 52936}, {"IBM-Thai", 20838},
    {"IBM00858", 858}, {"IBM00924", 20924}, {"IBM01047", 1047}, {"IBM01140", 1140}, {"IBM01141", 1141},
    {"IBM01142", 1142}, {"IBM01143", 1143}, {"IBM01144", 1144}, {"IBM01145", 1145}, {"IBM01146", 1146},
    {"IBM01147", 1147}, {"IBM01148", 1148}, {"IBM01149", 1149}, {"IBM037", 37}, {"IBM1026", 1026},
    {"IBM273", 20273}, {"IBM277", 20277}, {"IBM278", 20278}, {"IBM280", 20280}, {"IBM284", 20284},
    {"IBM285", 20285}, {"IBM290", 20290}, {"IBM297", 20297}, {"IBM367", 20127}, {"IBM420", 20420},
    {"IBM423", 20423}, {"IBM424", 20424}, {"IBM437", 437}, {"IBM500", 500}, {"ibm737", 737}, {"ibm775", 775},
    {"ibm819", 28591}, {"ibm850", 850}, {"ibm852", 852}, {"IBM855", 855}, {"ibm857", 857}, {"IBM860", 860},
    {"ibm861", 861}, {"IBM862", 862}, {"IBM863", 863}, {"IBM864", 864}, {"IBM865", 865}, {"IBM866", 866},
    {"ibm869", 869}, {"IBM870", 870}, {"IBM871", 20871}, {"IBM880", 20880}, {"IBM905", 20905}, {"irv", 20105},
    {"ISO-10646-UCS-2", 1200}, {"iso-2022-jp", 50220}, {"iso-2022-jpeuc", 51932}, {"iso-2022-kr", 50225},
    {"iso-2022-kr-7", 50225}, {"iso-2022-kr-7bit", 50225}, {"iso-2022-kr-8", 51949},
    {"iso-2022-kr-8bit", 51949}, {"iso-8859-1", 28591}, {"iso-8859-11", 874}, {"iso-8859-13", 28603},
    {"iso-8859-15", 28605}, {"iso-8859-2", 28592}, {"iso-8859-3", 28593}, {"iso-8859-4", 28594},
    {"iso-8859-5", 28595}, {"iso-8859-6", 28596}, {"iso-8859-7", 28597}, {"iso-8859-8", 28598},
    {"ISO-8859-8 Visual", 28598}, {"iso-8859-8-i", 38598}, {"iso-8859-9", 28599}, {"iso-ir-100", 28591},
    {"iso-ir-101", 28592}, {"iso-ir-109", 28593}, {"iso-ir-110", 28594}, {"iso-ir-126", 28597},
    {"iso-ir-127", 28596}, {"iso-ir-138", 28598}, {"iso-ir-144", 28595}, {"iso-ir-148", 28599},
    {"iso-ir-149", 949}, {"iso-ir-58", 936}, {"iso-ir-6", 20127}, {"ISO646-US", 20127}, {"iso8859-1", 28591},
    {"iso8859-2", 28592}, {"ISO_646.irv:1991", 20127}, {"iso_8859-1", 28591}, {"ISO_8859-15", 28605},
    {"iso_8859-1:1987", 28591}, {"iso_8859-2", 28592}, {"iso_8859-2:1987", 28592}, {"ISO_8859-3", 28593},
    {"ISO_8859-3:1988", 28593}, {"ISO_8859-4", 28594}, {"ISO_8859-4:1988", 28594}, {"ISO_8859-5", 28595},
    {"ISO_8859-5:1988", 28595}, {"ISO_8859-6", 28596}, {"ISO_8859-6:1987", 28596}, {"ISO_8859-7", 28597},
    {"ISO_8859-7:1987", 28597}, {"ISO_8859-8", 28598}, {"ISO_8859-8:1988", 28598}, {"ISO_8859-9", 28599},
    {"ISO_8859-9:1989", 28599}, {"Johab", 1361}, {"koi", 20866}, {"koi8", 20866}, {"koi8-r", 20866},
    {"koi8-ru", 21866}, {"koi8-u", 21866}, {"koi8r", 20866}, {"korean", 949}, {"ks-c-5601", 949},
    {"ks-c5601", 949}, {"KS_C_5601", 949}, {"KS_C_5601-1987", 949}, {"ks_c_5601-1989", 949},
    {"ks_c_5601_1987", 949}, {"KSC5601", 949}, {"KSC_5601", 949}, {"l1", 28591}, {"l2", 28592}, {"l3", 28593},
    {"l4", 28594}, {"l5", 28599}, {"l9", 28605}, {"latin1", 28591}, {"latin2", 28592}, {"latin3", 28593},
    {"latin4", 28594}, {"latin5", 28599}, {"latin9", 28605}, {"logical", 28598}, {"macintosh", 10000},
    {"ms_Kanji", 932}, {"Norwegian", 20108}, {"NS_4551-1", 20108}, {"PC-Multilingual-850+euro", 858},
    {"SEN_850200_B", 20107}, {"shift-jis", 932}, {"shift_jis", 932}, {"sjis", 932}, {"Swedish", 20107},
    {"TIS-620", 874}, {"ucs-2", 1200}, {"unicode", 1200}, {"unicode-1-1-utf-7", 65000},
    {"unicode-1-1-utf-8", 65001}, {"unicode-2-0-utf-7", 65000}, {"unicode-2-0-utf-8", 65001},
    {"unicodeFFFE", 1201}, {"us", 20127}, {"us-ascii", 20127}, {"utf-16", 1200}, {"UTF-16BE", 1201},
    {"UTF-16LE", 1200}, {"utf-32", 12000}, {"UTF-32BE", 12001}, {"UTF-32LE", 12000}, {"utf-7", 65000},
    {"utf-8", 65001}, {"visual", 28598}, {"windows-1250", 1250}, {"windows-1251", 1251},
    {"windows-1252", 1252}, {"windows-1253", 1253}, {"windows-1254", 1254}, {"windows-1255", 1255},
    {"windows-1256", 1256}, {"windows-1257", 1257}, {"windows-1258", 1258}, {"windows-874", 874},
    {"x-ansi", 1252}, {"x-Chinese-CNS", 20000}, {"x-Chinese-Eten", 20002}, {"x-cp1250", 1250},
    {"x-cp1251", 1251}, {"x-cp20001", 20001}, {"x-cp20003", 20003}, {"x-cp20004", 20004},
    {"x-cp20005", 20005}, {"x-cp20261", 20261}, {"x-cp20269", 20269}, {"x-cp20936", 20936},
    {"x-cp20949", 20949}, {"x-cp50227", 50227}, {"x-EBCDIC-KoreanExtended", 20833}, {"x-euc", 51932},
    {"x-euc-cn", 51936}, {"x-euc-jp", 51932}, {"x-Europa", 29001}, {"x-IA5", 20105}, {"x-IA5-German", 20106},
    {"x-IA5-Norwegian", 20108}, {"x-IA5-Swedish", 20107}, {"x-iscii-as", 57006}, {"x-iscii-be", 57003},
    {"x-iscii-de", 57002}, {"x-iscii-gu", 57010}, {"x-iscii-ka", 57008}, {"x-iscii-ma", 57009},
    {"x-iscii-or", 57007}, {"x-iscii-pa", 57011}, {"x-iscii-ta", 57004}, {"x-iscii-te", 57005},
    {"x-mac-arabic", 10004}, {"x-mac-ce", 10029}, {"x-mac-chinesesimp", 10008}, {"x-mac-chinesetrad", 10002},
    {"x-mac-croatian", 10082}, {"x-mac-cyrillic", 10007}, {"x-mac-greek", 10006}, {"x-mac-hebrew", 10005},
    {"x-mac-icelandic", 10079}, {"x-mac-japanese", 10001}, {"x-mac-korean", 10003}, {"x-mac-romanian", 10010},
    {"x-mac-thai", 10021}, {"x-mac-turkish", 10081}, {"x-mac-ukrainian", 10017}, {"x-ms-cp932", 932},
    {"x-sjis", 932}, {"x-x-big5", 950},
};

bool SameNameIgnoringCase(const char* a, const std::string& b) noexcept {
  return SameTextAscii(a, b);
}

// A character's place is its 5-bit value: A to Z are 0 to 25 and 2 to 7 are 26 to 31.
// TBase32::DecodeRange computes the same values by arithmetic instead of searching this string, so
// the two must change together.
constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

}  // namespace

// ---------------------------------------------------------------------------
// Charsets.

std::span<const TKqCharsetSpec> KqCharsetTable() noexcept { return kCharsets; }

// An empty name and an unknown one both give the default encoding rather than an error, so a
// caller can't tell from the result that a charset name was not recognised. The table is scanned
// from the top on each call, and letter case doesn't matter: "LATIN1" finds the latin1 entry and
// its code page 28591.
Encoding& GetEncodingByCharsetName(const std::string& Name) {
  if (Name.empty()) return Encoding::Default();
  for (const TKqCharsetSpec& entry : kCharsets)
    if (SameNameIgnoringCase(entry.CharsetName, Name)) return Encoding::GetEncoding(entry.CodePage);
  return Encoding::Default();
}

// ---------------------------------------------------------------------------
// Stream slices.

void TKqStreamInfo::SetInfo(TStream* Stream, int64_t Position, int64_t Count) noexcept {
  // Just the pointer is kept, so the stream must outlive its use through this slice. Position and
  // Count are stored as given, without a check against the stream's size.
  stream_ = Stream;
  position_ = Position;
  count_ = Count;
}

// The copy refers to the same stream as Source, so both slices share that stream's current
// position. A null Source throws before this object is changed.
void TKqStreamInfo::Assign(const TKqStreamInfo* Source) {
  if (!Source) throw EKqError(seInvalidInputArgs);
  SetInfo(Source->stream_, Source->position_, Source->count_);
}

void TKqStreamInfo::AssignRecord(const TKqStreamInfoRecord& Source) noexcept {
  SetInfo(Source.Stream, Source.Position, Source.Count);
}

// ---------------------------------------------------------------------------
// Base32.

TBytes TBase32::Encode(const TBytes& Data) {
  TBytes out;
  // Every started group of 5 bytes becomes 8 characters, padding included: 6 bytes give (6 + 4) /
  // 5 * 8 = 16.
  out.reserve((Data.size() + 4) / 5 * 8);
  for (size_t i = 0; i < Data.size(); i += 5) {
    const size_t n = std::min<size_t>(5, Data.size() - i);
    uint64_t group = 0;
    // Missing bytes of a short last group count as zero, so the group is always 40 bits wide and
    // the shifts 35, 30, ... 0 below fit each length.
    for (size_t k = 0; k < 5; ++k) group = (group << 8) | (k < n ? Data[i + k] : 0);
    // 1..5 input bytes give 2, 4, 5, 7 or 8 characters.
    static constexpr size_t kChars[] = {0, 2, 4, 5, 7, 8};
    for (size_t k = 0; k < 8; ++k) {
      // One byte 0x66 has n = 1 and so 2 characters: its top five bits 01100 are 12, M, and the
      // other three with two zero bits, 11000, are 24, Y. Six '=' fill the rest, giving
      // "MY======".
      if (k < kChars[n])
        out.push_back(static_cast<uint8_t>(kBase32Alphabet[(group >> (35 - 5 * k)) & 31]));
      else
        out.push_back('=');
    }
  }
  return out;
}

TBytes TBase32::Decode(const TBytes& Data) { return DecodeRange(Data, 0, static_cast<int32_t>(Data.size())); }

// Collects 5 bits per character and emits a byte whenever 8 are held. Characters outside the
// alphabet are skipped, so line breaks and blanks in the text do no harm, but lower case letters
// are dropped too rather than read as upper case.
TBytes TBase32::DecodeRange(const TBytes& Data, int32_t Offset, int32_t Count) {
  // Offset is compared with the size first, so the subtraction can't wrap. Testing Count against
  // the remainder also avoids the sum Offset + Count, which could overflow int32_t.
  if (Offset < 0 || Count < 0 || static_cast<size_t>(Offset) > Data.size() ||
      static_cast<size_t>(Count) > Data.size() - static_cast<size_t>(Offset))
    throw EKqError(seInvalidInputArgs);
  TBytes out;
  out.reserve(static_cast<size_t>(Count) * 5 / 8);
  uint32_t bits = 0;
  int held = 0;
  for (int32_t i = 0; i < Count; ++i) {
    const uint8_t c = Data[static_cast<size_t>(Offset + i)];
    if (c >= 128) continue;
    // The first '=' ends the data, and whatever follows it in the range is ignored.
    if (c == '=') break;
    int value;
    if (c >= 'A' && c <= 'Z')
      value = c - 'A';
    else if (c >= '2' && c <= '7')
      value = c - '2' + 26;
    else
      continue;  // lower case, 0, 1, 8, 9 and all others are not in the alphabet
    bits = (bits << 5) | static_cast<uint32_t>(value);
    held += 5;
    if (held >= 8) {
      held -= 8;
      // With "MY", M gives bits = 12 and held = 5; Y gives 12 * 32 + 24 = 408 and held = 10. Two
      // bits stay back, and 408 >> 2 = 102 = 0x66 is the byte written.
      out.push_back(static_cast<uint8_t>(bits >> held));
      // Keeps just the bits not yet written, fewer than 8 of them, so the next shift by 5 can't
      // overflow the accumulator.
      bits &= (1u << held) - 1;
    }
  }
  // Bits still held at the end are dropped without a check, and neither the length nor the padding
  // is verified: "MY" and "MY======" both decode to the one byte 0x66.
  return out;
}

// ---------------------------------------------------------------------------
// Masks.

TKqMask::TKqMask(const std::string& Mask) {
  // Positions in the message count from 1, which is why callers pass the index plus one. It always
  // throws, and the set parser below relies on that: it reads Mask[j] right after the bounds test.
  auto invalid = [&Mask](size_t position) {
    throw Exception(Format("'%s' is an invalid mask at (%d)", Mask.c_str(), static_cast<int>(position)));
  };
  // A '*' makes no step of its own; it marks the next step with SkipTo. "a*b" becomes A, B with
  // SkipTo, then End, while "a*" becomes A and an End with SkipTo.
  bool skipPending = false;
  int skipSteps = 0;
  auto push = [&](TMaskState state, size_t position) {
    state.SkipTo = skipPending;
    // Caps the steps marked SkipTo, End included, at MaxCards. Matches keeps its retry points in
    // an array of that size, so this limit must not be raised on its own.
    if (skipPending && ++skipSteps > MaxCards) invalid(position);
    skipPending = false;
    steps_.push_back(state);
  };
  const size_t n = Mask.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t c = static_cast<uint8_t>(Mask[i]);
    if (c == '*') {
      // Setting a flag makes a run such as "***" count as a single '*', towards the MaxCards limit
      // as well.
      skipPending = true;
      ++i;
    } else if (c == '?') {
      if (!skipPending) {  // "*?" means the same as "*"
        TMaskState any;
        any.Kind = TMaskKind::Any;
        push(any, i + 1);
      }
      ++i;
    } else if (c == '[') {
      TMaskState set;
      set.Kind = TMaskKind::Set;
      size_t j = i + 1;
      if (j < n && Mask[j] == '!') {
        // The '!' negates only as the first character after '['. Later in the set it is an
        // ordinary member, as in "[a!]".
        set.Negate = true;
        ++j;
      }
      bool content = false;
      for (;;) {
        if (j >= n) invalid(j + 1);  // the set runs into the end of the mask
        const uint8_t a = static_cast<uint8_t>(Mask[j]);
        if (a == ']') {
          // A ']' directly after "[" or "[!" is therefore an error and can't be a member in that
          // place.
          if (!content) invalid(j + 1);  // empty set
          break;
        }
        if (a == '-') invalid(j + 1);  // a range without its first character
        if (j + 1 < n && Mask[j + 1] == '-') {
          if (j + 2 >= n) invalid(j + 3);
          // Both ends upper-cased, as text characters are when matched.
          const unsigned lo = UpperAsciiByte(a);
          // Whatever follows the '-' is the end of the range, even a ']'. In "[a-]" the range runs
          // from A to ']' and the parser goes on looking for another ']' to close the set.
          const unsigned hi = UpperAsciiByte(static_cast<uint8_t>(Mask[j + 2]));
          // The counter is wider than a byte, so a range ending at 255 still stops. A range whose
          // first character is above its last adds no members.
          for (unsigned ch = lo; ch <= hi; ++ch) set.CharSet.set(ch);
          j += 3;
        } else {
          set.CharSet.set(UpperAsciiByte(a));
          ++j;
        }
        content = true;
      }
      // The step is pushed with the position of the '[', so a mask with too many '*' is reported
      // at the start of the set.
      push(set, i + 1);
      // At this point j stands on the closing ']', and parsing resumes behind it.
      i = j + 1;
    } else {
      TMaskState literal;
      literal.Kind = TMaskKind::Literal;
      literal.Literal = UpperAsciiByte(c);
      push(literal, i + 1);
      ++i;
    }
  }
  TMaskState end;
  end.Kind = TMaskKind::End;
  // The End step is always the last one and demands that the whole text is used up. An empty mask
  // has this step alone and so matches just the empty text.
  push(end, n + 1);
}

// UpperChar must already be upper-cased, since literals and set members are stored that way. End
// accepts no character; Matches treats it separately.
bool TKqMask::Accepts(const TMaskState& State, uint8_t UpperChar) noexcept {
  switch (State.Kind) {
    case TMaskKind::Literal: return UpperChar == State.Literal;
    case TMaskKind::Any: return true;
    // Comparing with Negate flips the result for "[!...]": a member is refused and a non-member
    // accepted.
    case TMaskKind::Set: return State.CharSet.test(UpperChar) != State.Negate;
    case TMaskKind::End: return false;
  }
  return false;
}

// Walks the steps over the text and, at each step that follows a '*', takes the first fitting
// position and records the next one as a retry point. On a mismatch it returns to the newest retry
// point; with none left the text doesn't match. The steps are only read and the retry state is
// local to the call.
bool TKqMask::Matches(const std::string& Text) const {
  struct TRetry {
    size_t Position;
    size_t Step;
  };
  // Retry points belong to distinct steps with SkipTo, so MaxCards suffice.
  TRetry retries[MaxCards];
  int top = 0;
  const size_t len = Text.size();
  size_t pos = 0;
  size_t step = 0;
  auto at = [&Text](size_t p) { return UpperAsciiByte(static_cast<uint8_t>(Text[p])); };
  for (;;) {
    bool failed = false;
    while (step < steps_.size()) {
      const TMaskState& s = steps_[step];
      if (s.SkipTo) {
        // A trailing '*' swallows the rest of the text at once. That leaves pos at len, so no
        // retry point is stored for it.
        if (s.Kind == TMaskKind::End)
          pos = len;
        else
          while (pos < len && !Accepts(s, at(pos))) ++pos;
        // For mask "*ab" and text "aab", A is first found at 0 and {1, step 0} is stored. B fails
        // at 1, so the walk resumes at 1, finds A there, then B at 2, and ends with pos = len = 3.
        if (pos < len && top < MaxCards) retries[top++] = {pos + 1, step};
      }
      if (s.Kind == TMaskKind::End) {
        // The steps are done but text is left over. This is a failure of the current attempt only,
        // as an earlier '*' may still stretch further.
        if (pos != len) {
          failed = true;
          break;
        }
      } else {
        if (pos >= len || !Accepts(s, at(pos))) {
          failed = true;
          break;
        }
        ++pos;
      }
      ++step;
    }
    if (!failed) return true;
    if (top == 0) return false;
    --top;
    pos = retries[top].Position;
    step = retries[top].Step;
  }
}

// Parses the mask anew on each call and throws if it is malformed. For many texts against one
// mask, a kept TKqMask saves the parsing.
bool MatchesMask(const std::string& Text, const std::string& Mask) { return TKqMask(Mask).Matches(Text); }

// ---------------------------------------------------------------------------
// Semaphores.

bool TSimpleSemaphore::TryTake() {
  // The caller must hold lock_, as Acquire does, because the owner and both counters are read and
  // changed together. The thread that already owns the semaphore gets it again at once and only
  // deepens recursionCount_.
  const std::thread::id me = std::this_thread::get_id();
  if (recursionCount_ > 0 && ownerThread_ == me) {
    ++recursionCount_;
    return true;
  }
  if (freeCount_ > 0) {
    freeCount_ = 0;
    ownerThread_ = me;
    recursionCount_ = 1;
    return true;
  }
  event_.ResetEvent();  // under the lock, so a release in between is not lost
  return false;
}

// Tries once without waiting, so a timeout of 0 is a plain attempt. After that it waits on the
// event and tries again until it succeeds or the time is used up. Each successful call needs its
// own Release.
bool TSimpleSemaphore::Acquire(uint32_t TimeoutMs) {
  const auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard<TCriticalSection> guard(lock_);
    if (TryTake()) return true;
  }
  uint32_t remaining = TimeoutMs;
  while (remaining > 0) {
    // The wait's outcome is not looked at: waking up gives no claim to the semaphore, since
    // another thread may take it first. TryTake alone decides, and it gets one more chance after
    // the time has run out.
    event_.WaitFor(remaining);
    {
      std::lock_guard<TCriticalSection> guard(lock_);
      if (TryTake()) return true;
    }
    // The remainder is computed from the start time, so repeated lost races don't lengthen the
    // total wait. With INFINITE it is left unchanged and the loop ends only on success.
    if (TimeoutMs != INFINITE) {
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
      remaining = waited >= TimeoutMs ? 0 : TimeoutMs - static_cast<uint32_t>(waited);
    }
  }
  return false;
}

// Only the release matching the outermost Acquire frees the semaphore: after two Acquires by one
// thread, the first Release just lowers the count from 2 to 1. A call with no hold outstanding
// changes nothing.
void TSimpleSemaphore::Release() {
  std::lock_guard<TCriticalSection> guard(lock_);
  if (recursionCount_ <= 0) return;
  if (--recursionCount_ == 0) {
    freeCount_ = 1;
    ownerThread_ = std::thread::id();
    // Signalled after the fields are updated and still under the lock, so a woken waiter that gets
    // the lock sees the semaphore as free.
    event_.SetEvent();
  }
}

namespace {

// The holds of each held semaphore, per thread, under the semaphore's own
// lock. When the owner lets go of its last hold while another thread still
// holds, that thread becomes the owner: it must not wait for its own hold
// (it would wait forever, as a channel detached while the receiving
// thread's dispatch overlapped the connection's close did).
std::mutex gHoldsLock;
// The key is the semaphore's address and is used only for lookup. CountHold removes the entry with
// the last hold, so that a later semaphore at the same address starts with no holders.
std::unordered_map<const TKqSemaphore*, std::vector<std::pair<std::thread::id, int32_t>>> gHolds;

// Adds Delta to the calling thread's holds of S; returns a thread that
// still holds S (none when no hold is left).
std::thread::id CountHold(const TKqSemaphore* S, int32_t Delta) {
  // Acquire and Release call this with the semaphore's own lock_ held, so the order is lock_
  // first, then gHoldsLock. Nothing in here takes a semaphore's lock, which keeps that order from
  // being reversed.
  std::lock_guard<std::mutex> guard(gHoldsLock);
  // Creates an empty entry if S has none; the check at the end removes it again if no holder was
  // added.
  auto& holders = gHolds[S];
  const std::thread::id me = std::this_thread::get_id();
  auto it = std::find_if(holders.begin(), holders.end(), [&](const auto& h) { return h.first == me; });
  if (it == holders.end()) {
    if (Delta > 0) holders.emplace_back(me, Delta);
  } else if ((it->second += Delta) <= 0) {
    holders.erase(it);
  }
  if (holders.empty()) {
    gHolds.erase(S);
    return std::thread::id();
  }
  // Holders stay in the order in which they first took a hold, so the longest-standing one is
  // returned. It may be the calling thread itself if that still has holds.
  return holders.front().first;
}

}  // namespace

// Never waits for other holders: several threads may hold at once, and only the total is counted.
// The thread that takes the first hold becomes the owner, which WaitFor lets through; later
// threads don't change that.
void TKqSemaphore::Acquire() {
  std::lock_guard<TCriticalSection> guard(lock_);
  if (holdCount_ == 0) {
    ownerThread_ = std::this_thread::get_id();
    // Only the step from 0 to 1 closes the event; it stays unsignalled until Release brings the
    // count back to 0.
    event_.ResetEvent();
  }
  ++holdCount_;
  CountHold(this, 1);
}

void TKqSemaphore::Release() {
  std::lock_guard<TCriticalSection> guard(lock_);
  // A surplus release leaves the counts alone and must return before CountHold, which would
  // otherwise be asked to take off a hold that doesn't exist.
  if (holdCount_ <= 0) return;
  const std::thread::id holder = CountHold(this, -1);
  if (--holdCount_ == 0) {
    ownerThread_ = std::thread::id();
    event_.SetEvent();
  } else if (ownerThread_ == std::this_thread::get_id() && holder != std::thread::id() && holder != ownerThread_) {
    // Reached when the owner has no hold left or another thread stands ahead of it in the list.
    // Example: A takes the first hold, B the second; when A releases, the count is 1 and B becomes
    // the owner, so a WaitFor in B returns instead of waiting for B's own hold.
    ownerThread_ = holder;
  }
}

// Returns when nobody holds the semaphore or when the calling thread is its owner. It takes no
// hold itself, so another thread may acquire again right after it returns. There is no timeout.
void TKqSemaphore::WaitFor() {
  for (;;) {
    {
      std::lock_guard<TCriticalSection> guard(lock_);
      // Both conditions are read under the lock, which is let go before the wait; otherwise
      // Release could never get in to lower the count.
      if (holdCount_ <= 0 || ownerThread_ == std::this_thread::get_id()) return;
    }
    // Set when the last hold goes; a wait that became the owner's meanwhile
    // ends at the look after the slice.
    event_.WaitFor(10);
  }
}

// The value is a snapshot of the holds of all threads together and may be out of date as soon as
// the lock is released.
int32_t TKqSemaphore::HoldCount() const {
  std::lock_guard<TCriticalSection> guard(lock_);
  return holdCount_;
}

// ---------------------------------------------------------------------------
// Stream lines.

void TStreamUtils::WriteLine(TStream& Stream, const std::string& Text) {
  // An empty text writes just the line end. That is a single LF without CR, which ReadLine accepts
  // along with CR LF and a lone CR.
  if (!Text.empty()) Stream.WriteBuffer(Text.data(), static_cast<int64_t>(Text.size()));
  const uint8_t lf = 10;
  Stream.WriteBuffer(&lf, 1);
}

// Reads ahead in chunks, looks for LF, CR or CR LF, and then seeks back to just behind the line,
// so the stream must be seekable. False means that the line had no bytes: either the stream is at
// its end or an empty line was read, whose line end has still been consumed.
bool TStreamUtils::ReadLine(TStream& Stream, std::string& Line, int64_t MaxLength, const Encoding* Enc) {
  Line.clear();
  const int64_t start = Stream.GetPosition();
  // A negative MaxLength means no limit. The limit counts bytes before decoding, not characters,
  // and leaves out the line end.
  const int64_t limit = MaxLength < 0 ? INT64_MAX : MaxLength;
  buffer_.clear();
  // Everything below this index has been checked and holds no line end, so a further chunk doesn't
  // cause the start of the line to be scanned again.
  size_t scanned = 0;
  bool eof = false;
  int64_t lineLen = -1;
  int64_t endLen = 0;
  while (lineLen < 0) {
    while (scanned < buffer_.size() && static_cast<int64_t>(scanned) < limit) {
      const uint8_t b = buffer_[scanned];
      if (b == '\n') {
        lineLen = static_cast<int64_t>(scanned);
        endLen = 1;
        break;
      }
      if (b == '\r') {
        if (scanned + 1 < buffer_.size()) {  // CR LF is one line end
          lineLen = static_cast<int64_t>(scanned);
          endLen = buffer_[scanned + 1] == '\n' ? 2 : 1;
          break;
        }
        // A CR as the very last byte of the stream is a complete line end, as no LF can follow it.
        if (eof) {
          lineLen = static_cast<int64_t>(scanned);
          endLen = 1;
          break;
        }
        break;  // one more byte decides between CR and CR LF
      }
      ++scanned;
    }
    if (lineLen >= 0) break;
    // The line is cut at the limit with endLen still 0, so the next call goes on with the byte at
    // the cut, which may be the line end itself.
    if (static_cast<int64_t>(scanned) >= limit) {
      lineLen = limit;
      break;
    }
    if (eof) {
      lineLen = static_cast<int64_t>(buffer_.size());
      break;
    }
    const int64_t room = limit - static_cast<int64_t>(buffer_.size());
    // Asks for at least one byte even if the buffer has reached the limit. That happens when the
    // last allowed byte is a CR, and the byte after it must be seen to tell CR from CR LF.
    const int64_t want = std::min<int64_t>(ChunkSize, std::max<int64_t>(1, room));
    const size_t old = buffer_.size();
    buffer_.resize(old + static_cast<size_t>(want));
    const int64_t got = Stream.Read(buffer_.data() + old, want);
    // Shrinks the buffer to what was really read, treating an error result as nothing. A short
    // read isn't the end of the stream; only a result of 0 or less is.
    buffer_.resize(old + static_cast<size_t>(std::max<int64_t>(got, 0)));
    if (got <= 0) eof = true;
  }
  // Gives back the bytes read ahead. For "ab\r\ncd" from position 0, lineLen is 2 and endLen is 2,
  // so the stream is left at 4, on the c.
  Stream.Seek(start + lineLen + endLen, soBeginning);
  if (lineLen == 0) return false;
  const TBytes bytes(buffer_.begin(), buffer_.begin() + lineLen);
  // Without an encoding from the caller the bytes are decoded with the default one.
  Line = (Enc ? *Enc : static_cast<const Encoding&>(Encoding::Default())).GetString(bytes);
  return true;
}

// ---------------------------------------------------------------------------
// Compression.

namespace {
[[noreturn]] void NotImplemented() { throw Exception("Operation is not implemented"); }
}  // namespace

bool TKqZCompression::Compress(const TBytes& /*Input*/, int32_t /*Offset*/, int32_t /*Count*/, TBytes& /*Output*/,
                               int32_t& OutCount, bool /*Flush*/) {
  OutCount = 0;
  NotImplemented();
}

bool TKqZCompression::Decompress(const TBytes& /*Input*/, int32_t /*Offset*/, int32_t /*Count*/,
                                 TBytes& /*Output*/, int32_t& InUsed, int32_t& OutCount) {
  InUsed = 0;
  OutCount = 0;
  NotImplemented();
}

TBytes TKqZCompression::CompressBuffer(const TBytes& /*Input*/) { NotImplemented(); }
TBytes TKqZCompression::DecompressBuffer(const TBytes& /*Input*/) { NotImplemented(); }

// ---------------------------------------------------------------------------
// Logger.

void TKqLogger::Call(const TKqLogEvent& Handler, const std::string& Text) {
  // A level without a handler drops its messages silently.
  if (Handler) Handler(this, Text);
}

// The handler runs on the calling thread while lock_ is held. Messages from several threads thus
// reach it one at a time, and a slow handler holds up the other threads that log.
void TKqLogger::Debug(const std::string& Text) {
  std::lock_guard<TCriticalSection> guard(lock_);
  Call(onDebug_, Text);
}

void TKqLogger::Info(const std::string& Text) {
  std::lock_guard<TCriticalSection> guard(lock_);
  Call(onInfo_, Text);
}

void TKqLogger::Warning(const std::string& Text) {
  std::lock_guard<TCriticalSection> guard(lock_);
  Call(onWarning_, Text);
}

// E is passed on as a bare pointer and may be null, so a handler must test it before use.
void TKqLogger::Error(const std::string& Text, const Exception* E) {
  std::lock_guard<TCriticalSection> guard(lock_);
  if (onError_) onError_(this, Text, E);
}

// Handlers are called under the same lock, so once this returns no other thread is still running
// the previous one. The other setters work the same way.
void TKqLogger::SetOnDebug(const TKqLogEvent& Handler) {
  std::lock_guard<TCriticalSection> guard(lock_);
  onDebug_ = Handler;
}

void TKqLogger::SetOnInfo(const TKqLogEvent& Handler) {
  std::lock_guard<TCriticalSection> guard(lock_);
  onInfo_ = Handler;
}

void TKqLogger::SetOnWarning(const TKqLogEvent& Handler) {
  std::lock_guard<TCriticalSection> guard(lock_);
  onWarning_ = Handler;
}

void TKqLogger::SetOnError(const TKqLogErrorEvent& Handler) {
  std::lock_guard<TCriticalSection> guard(lock_);
  onError_ = Handler;
}

// The one shared logger is built on the first call, and the language guarantees that threads
// calling at the same moment get a single instance.
TKqLogger& KqLogger() {
  static TKqLogger logger;
  return logger;
}

// The Log functions accept a null logger and then do nothing, so callers can log without testing
// for one.
void Log::Debug(TKqLogger* Logger, const std::string& Text) {
  if (Logger) Logger->Debug(Text);
}
void Log::Debug(TKqLogger* Logger, std::string_view Fmt, std::initializer_list<TKqFormatArg> Args) {
  // The text is formatted only if there is a logger, which saves the work when logging is off.
  if (Logger) Logger->Debug(KqFormat(Fmt, Args));
}
void Log::Info(TKqLogger* Logger, const std::string& Text) {
  if (Logger) Logger->Info(Text);
}
void Log::Info(TKqLogger* Logger, std::string_view Fmt, std::initializer_list<TKqFormatArg> Args) {
  if (Logger) Logger->Info(KqFormat(Fmt, Args));
}
void Log::Warning(TKqLogger* Logger, const std::string& Text) {
  if (Logger) Logger->Warning(Text);
}
void Log::Warning(TKqLogger* Logger, std::string_view Fmt, std::initializer_list<TKqFormatArg> Args) {
  if (Logger) Logger->Warning(KqFormat(Fmt, Args));
}
void Log::Error(TKqLogger* Logger, const std::string& Text, const Exception* E) {
  if (!Logger) return;
  // The exception's message goes on a line of its own below the text, and E is handed over as
  // well. A handler that prints E's message itself would show it twice.
  Logger->Error(E ? Text + "\r\n" + E->Message() : Text, E);
}
void Log::Error(TKqLogger* Logger, std::string_view Fmt, std::initializer_list<TKqFormatArg> Args,
                const Exception* E) {
  // Goes through the overload above, so the exception's message is appended here too.
  if (Logger) Error(Logger, KqFormat(Fmt, Args), E);
}

// Appends one line of local date and time, a tab, the text and CR LF. The file is opened and
// closed on each call, so nothing stays open between messages. It needs no logger object, and
// failures are thrown as EStreamError.
void Log::WriteToFile(const std::string& Text) {
  static std::mutex fileLock;
  const time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  // The C library counts years from 1900 and months from 0, hence the two corrections.
  // Milliseconds are always 0.
  const TDateTime stamp = EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                         local.tm_min, local.tm_sec, 0);
  const std::string line = DateTimeToStr(stamp) + "\t" + Text + "\r\n";
  // The lock covers opening and writing, so a line that needs several writes isn't mixed with one
  // from another thread of this process. The time is taken before the lock, so neighbouring lines
  // may be slightly out of order.
  std::lock_guard<std::mutex> guard(fileLock);
  int fd;
  do {
    // O_APPEND puts each write at the current end of the file, and O_NOFOLLOW refuses a symbolic
    // link as the last part of the name. The mode 0600 counts only when the file is created; an
    // existing file keeps its own.
    fd = ::open(LogFileName, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Saved at once, because building the message could change errno.
    const int err = errno;
    throw EStreamError(Format("Cannot create file \"%s\". %s", LogFileName, std::strerror(err)));
  }
  size_t done = 0;
  int err = 0;
  while (done < line.size()) {
    // A write may take only part of the line, so the loop continues from the bytes already done;
    // an interrupted write is simply repeated.
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // Thrown only after the descriptor is closed, so a failed write doesn't leak it. The part of the
  // line already written stays in the file.
  if (err != 0) throw EStreamError(Format("Stream write error: %s", std::strerror(err)));
}

// ---------------------------------------------------------------------------
// Files and environment.

std::string GetHomePath() {
  const char* home = std::getenv("HOME");
  // An unset HOME gives an empty string; constructing a std::string from a null pointer would be
  // undefined.
  return home ? std::string(home) : std::string();
}

std::string GetTempDirectory() {
  // The first variable that is set and not empty wins. Whether the directory exists is not
  // checked.
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    const char* value = std::getenv(name);
    if (value && *value) {
      // Trailing slashes are cut, but at least one character stays: "/var/tmp//" becomes
      // "/var/tmp" and "/" remains "/".
      std::string dir(value);
      while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
      return dir;
    }
  }
  return "/tmp";
}

// What is created is a directory, not a file: the returned path already exists, has mode 0700 and
// ends in ".tmp" without a slash. An empty Directory means the one from GetTempDirectory. Nothing
// here removes it again, so that is left to the caller.
std::string CreateTempFileName(const std::string& Directory) {
  std::string base = Directory.empty() ? GetTempDirectory() : Directory;
  // Calling back() needs a non-empty string, which holds because GetTempDirectory never returns an
  // empty one.
  if (base.back() != '/') base += '/';
  static constexpr char kNameChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr int kRandomChars = 16;  // about 95 bits
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t random[kRandomChars];
    size_t filled = 0;
    while (filled < sizeof random) {
      // May deliver fewer bytes than asked for or be interrupted by a signal, so the loop runs
      // until all 16 are filled.
      ssize_t got = getrandom(random + filled, sizeof random - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        throw EKqError(Format("Cannot get random bytes for a temporary name: %s", std::strerror(errno)),
                       seInternalError);
      }
      filled += static_cast<size_t>(got);
    }
    std::string path = base + "SVenmora";
    for (uint8_t r : random) path += kNameChars[r % 62];
    path += ".tmp";
    // mkdir never follows or reuses an existing name, symbolic links included.
    if (mkdir(path.c_str(), 0700) == 0) {
      // The mode is set through a descriptor rather than by path, and the flags make the open fail
      // if the name is a symbolic link or no directory.
      int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0)
        throw EKqError(Format("Cannot open the temporary directory %s: %s", path.c_str(), std::strerror(errno)),
                       seInternalError);
      const int rc = fchmod(fd, 0700);  // exactly owner-only, whatever the umask left
      // Kept because close may overwrite errno before the message is built.
      const int err = errno;
      close(fd);
      if (rc != 0)
        throw EKqError(Format("Cannot set the mode of %s: %s", path.c_str(), std::strerror(err)), seInternalError);
      return path;
    }
    // Only a name that is already taken is worth another try with new random characters. Other
    // errors, such as a missing parent directory or no permission, would come back each time and
    // are thrown at once.
    if (errno != EEXIST)
      throw EKqError(Format("Cannot create a temporary directory in %s: %s", base.c_str(), std::strerror(errno)),
                     seInternalError);
  }
  throw EKqError(Format("Cannot create a temporary directory in %s", base.c_str()), seInternalError);
}

// ---------------------------------------------------------------------------
// Time.

namespace {
// The current time and the local offset from UTC at that instant.
void NowAndOffset(int64_t& Now, int64_t& Offset) {
  // Both results come from this one reading of the clock, so a daylight saving change can't fall
  // between them. The offset is in seconds, positive east of Greenwich, and includes daylight
  // saving when it is in force.
  const time_t now = std::time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  Now = static_cast<int64_t>(now);
  Offset = static_cast<int64_t>(local.tm_gmtoff);
}
}  // namespace

// A fraction of a day, the unit in which date values hold time: two hours east of UTC is 7200 /
// 86400, about 0.0833.
double GetUtcOffsetDays() {
  int64_t now, offset;
  NowAndOffset(now, offset);
  return static_cast<double>(offset) / 86400.0;
}

// UTC seconds shifted by the local offset, so that splitting them as if they were UTC gives the
// local wall clock. At two hours east the value is 7200 above GetUnixTimeUTC and must not be mixed
// with it.
int64_t GetUnixTimeLocal() {
  int64_t now, offset;
  NowAndOffset(now, offset);
  return now + offset;
}

int64_t GetUnixTimeUTC() {
  int64_t now, offset;
  NowAndOffset(now, offset);
  return now;
}

// ---------------------------------------------------------------------------
// Text.

void ParseDelimitedText(TStringList* List, const std::string& Text, char Delimiter, bool Trim) {
  // The null check comes first; after it the list's old content is always discarded, even if Text
  // is empty.
  if (!List) throw EKqError(seInvalidInputArgs);
  List->Clear();
  size_t from = 0;
  for (;;) {
    size_t to = Text.find(Delimiter, from);
    if (to == std::string::npos) to = Text.size();
    size_t a = from, b = to;
    if (Trim) {
      auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
      while (a < b && blank(Text[a])) ++a;
      while (b > a && blank(Text[b - 1])) --b;
    }
    // Empty pieces are left out, so positions in the list need not match fields in the text. With
    // ',' the text "a, ,b" gives "a" and "b" when trimming, but "a", " " and "b" without it.
    if (b > a) List->Add(Text.substr(a, b - a));
    // The last piece reaches the end of the text. After a trailing delimiter, from equals the
    // size, which find accepts, and one more empty piece is looked at and skipped.
    if (to >= Text.size()) break;
    from = to + 1;
  }
}

// The value belongs to the calling thread and must be fetched right after the failed call, before
// another one replaces it.
int GetLastOSError() noexcept { return errno; }

// Removes the space character alone, anywhere in the text; tabs and line breaks stay.
std::string RemoveBlanks(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (char c : Text)
    if (c != ' ') out.push_back(c);
  return out;
}

std::string Base64UrlEncode(const TBytes& Data) { return TBase64::EncodeUrl(Data); }

// Compares ranges directly, so the result doesn't depend on the locale, and bytes of multi-byte
// UTF-8 characters are never letters.
bool IsAsciiLetter(char C) noexcept { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'); }

// Each side is looked at on its own, so "<a" and "a>" both become "<a>" and a complete "<a>" is
// unchanged. Empty text stays empty and doesn't turn into "<>".
std::string AddAngleBrackets(const std::string& Text) {
  if (Text.empty()) return Text;
  std::string out = Text;
  if (out.front() != '<') out.insert(out.begin(), '<');
  if (out.back() != '>') out.push_back('>');
  return out;
}

// Returns the part between a leading quote and the next one and drops what follows: "\"ab\" c"
// gives ab. Text not starting with a quote comes back unchanged, and a backslash has no special
// meaning.
std::string UnquoteText(const std::string& Text) {
  if (Text.empty() || Text[0] != '"') return Text;
  const size_t close = Text.find('"', 1);
  // The length is close - 1 because the content starts at index 1: with the closing quote at 3,
  // two characters are taken. Without a closing quote the rest of the text is returned.
  return close == std::string::npos ? Text.substr(1) : Text.substr(1, close - 1);
}

// Positions count from 1 and 0 means not found; a Start below 1 is treated as 1. Looking for any
// of ";," in "ab,c" from 1 gives 3.
int FindFirstOf(const std::string& Chars, const std::string& Text, int Start) {
  for (size_t i = static_cast<size_t>(std::max(Start, 1)); i <= Text.size(); ++i)
    if (Chars.find(Text[i - 1]) != std::string::npos) return static_cast<int>(i);
  return 0;
}

// The counterpart of FindFirstOf with the same 1-based positions. It serves to skip a run of
// characters: with " " as Chars and "  x" as Text it returns 3.
int FindFirstNotOf(const std::string& Chars, const std::string& Text, int Start) {
  for (size_t i = static_cast<size_t>(std::max(Start, 1)); i <= Text.size(); ++i)
    if (Chars.find(Text[i - 1]) == std::string::npos) return static_cast<int>(i);
  return 0;
}

// Works byte by byte and leaves only letters, digits and - . _ ~ as they are. A space becomes %20,
// not '+', a slash is escaped too, and the two UTF-8 bytes C3 A9 become %C3%A9. Escaping a text
// twice turns its '%' into %25.
std::string UrlEncodeBytes(const std::string& Text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(Text.size());
  for (char ch : Text) {
    // Plain char may be signed; without the cast a byte above 127 could give a negative index into
    // kHex.
    const uint8_t c = static_cast<uint8_t>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace tavrin
