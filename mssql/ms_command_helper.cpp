// Shared SQL Server provider routines (ms_command_helper.h).
#include "mssql/ms_command_helper.h"

#include <algorithm>
#include <cstdarg>
#include <utility>
#include <vector>

#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "mssql/ms_parser.h"

namespace tavrin {

namespace {

// The argument goes through unsigned char so that bytes of 128 and up, negative where char is
// signed, do not count as blanks.
bool IsTrimmedBlank(char C) { return static_cast<unsigned char>(C) <= ' '; }

// Marker spans [first, second) of the trimmed text, in order, without
// overlaps; spans outside the text are dropped.
using TSpans = std::vector<std::pair<size_t, size_t>>;

// Marker positions are 1-based in the untrimmed statement, so each loses 1 and the Lead blanks cut
// from the front. With Lead 2, a marker stored as 25 to 27 becomes the span [22, 24) of the
// trimmed text. The arithmetic is signed 64-bit so that a position before the trimmed text turns
// negative and is dropped instead of wrapping.
TSpans MarkerSpans(const TDAParamsInfo& ParamsInfo, size_t Lead, size_t Length) {
  TSpans spans;
  for (int i = 0; i < ParamsInfo.Count(); ++i) {
    const TDAParamInfo* item = ParamsInfo.GetItem(i);
    const int64_t s = static_cast<int64_t>(item->StartPosition) - 1 - static_cast<int64_t>(Lead);
    const int64_t e = static_cast<int64_t>(item->EndPosition) - 1 - static_cast<int64_t>(Lead);
    if (s < 0 || e <= s || e > static_cast<int64_t>(Length)) continue;
    spans.emplace_back(static_cast<size_t>(s), static_cast<size_t>(e));
  }
  // Parameters need not be listed in text order. Pairs sort by start, then by end, so of two spans
  // with the same start the shorter one is kept below. Spans that merely touch, such as [5, 8) and
  // [8, 10), both stay.
  std::sort(spans.begin(), spans.end());
  TSpans out;
  for (const auto& sp : spans)
    if (out.empty() || sp.first >= out.back().second) out.push_back(sp);
  return out;
}

// Text[From, To) with every marker span inside it written as "?".
void AppendWithMarkers(std::string& Out, const std::string& Text, size_t From, size_t To, const TSpans& Spans) {
  // Everything before p has been written already. The subtraction sp.first - p is unsigned and
  // relies on Spans being sorted and free of overlaps, as MarkerSpans returns them.
  size_t p = From;
  for (const auto& sp : Spans) {
    if (sp.first < From || sp.second > To) continue;
    Out.append(Text, p, sp.first - p);
    Out.push_back('?');
    p = sp.second;
  }
  Out.append(Text, p, To - p);
}

// The "(" .. ")" group after VALUES: [Start, End) of Text; false when the
// statement has none.
bool FindValuesGroup(const std::string& Text, size_t& Start, size_t& End) {
  // With comments omitted, a bracket or the word VALUES inside a comment does not affect the
  // search.
  TMSParser parser(Text);
  parser.OmitBlank = true;
  parser.OmitComment = true;
  if (parser.ToLexem(lxVALUES) == lcEnd) return false;
  if (parser.ToLexem(lxLeftBracket) == lcEnd) return false;
  // The parser already stands behind the bracket, so one step back makes the group include its
  // "(".
  Start = static_cast<size_t>(parser.CurrPos() - 1);
  int depth = 1;
  for (;;) {
    const int32_t code = parser.GetNextCode();
    if (code == lcEnd) return false;
    if (code == lxLeftBracket) {
      // Nested brackets, as in (f(:a), 1), take depth from 1 to 2 and back to 1; only the last ")"
      // brings it to 0 and ends the group. If the text ends first the result is false although
      // Start is already set, so callers use the bounds only on true.
      ++depth;
    } else if (code == lxRightBracket && --depth == 0) {
      End = static_cast<size_t>(parser.CurrPos());
      return true;
    }
  }
}

}  // namespace

std::string TMSSQLCommandHelper::GetBatchSQL(const std::string& SQL, TParsedSQLType SQLType,
                                             const TDAParamsInfo& ParamsInfo, int32_t Iterations) {
  if (Iterations < 1) return std::string();
  if (SQLType != qtInsert && SQLType != qtUpdate && SQLType != qtDelete && SQLType != qtMerge) return std::string();
  // The number of leading blanks is counted on the original SQL because Trim does not report it,
  // and MarkerSpans needs it to shift the positions.
  size_t lead = 0;
  while (lead < SQL.size() && IsTrimmedBlank(SQL[lead])) ++lead;
  const std::string text = Trim(SQL);
  const size_t len = text.size();
  const TSpans spans = MarkerSpans(ParamsInfo, lead, len);
  const bool hasParams = ParamsInfo.Count() > 0;

  std::string out;
  out.reserve(len * static_cast<size_t>(Iterations) + static_cast<size_t>(Iterations));
  size_t s = 0, e = 0;
  // For three rows, VALUES (:a, :b) becomes VALUES (?, ?),(?, ?),(?, ?), with the text before and
  // after the group written once.
  if (SQLType == qtInsert && hasParams && FindValuesGroup(text, s, e)) {
    out.append(text, 0, s);
    for (int32_t i = 0; i < Iterations; ++i) {
      if (i > 0) out.push_back(',');
      AppendWithMarkers(out, text, s, e, spans);
    }
    out.append(text, e, std::string::npos);
    return out;
  }
  // The length test comes first because back() must not be called on an empty string.
  const bool ended = len > 0 && text.back() == ';';
  for (int32_t i = 0; i < Iterations; ++i) {
    if (hasParams)
      AppendWithMarkers(out, text, 0, len, spans);
    else
      out += text;
    if (!ended) out.push_back(';');
  }
  return out;
}

bool TMSSQLCommandHelper::OLEDBTypeToDataType(int32_t TypeCode, bool IsLong, bool IsFixed, bool UseBCD,
                                              bool UseFMTBCD, bool BCDForSmallNumbers, int32_t Precision,
                                              int32_t Scale, bool UseUnicode, bool UseWideMemos,
                                              TMSProvider Provider, TDataType& DataType) {
  TDataType t;
  switch (TypeCode) {
    case 2: t = dtInt16; break;
    case 3: t = dtInt32; break;
    case 4: t = dtSingle; break;
    case 5: t = dtFloat; break;
    case 6: t = dtCurrency; break;
    case 7:
    case 135:
    case 146: t = dtDateTime; break;
    case 11: t = dtBoolean; break;
    case 12: t = dtVariant; break;
    case 17: t = dtUInt8; break;
    // Codes 18 and 19 keep an unsigned type only for the prCompact provider; the others get
    // dtInt32 for both.
    case 18: t = Provider == prCompact ? dtUInt16 : dtInt32; break;
    case 19: t = Provider == prCompact ? dtUInt32 : dtInt32; break;
    case 20: t = dtInt64; break;
    case 21: t = dtUInt64; break;
    case 72: t = dtGuid; break;
    case 128: t = IsLong ? dtBlob : (IsFixed ? dtBytes : dtVarBytes); break;
    case 129: t = IsLong ? dtMemo : dtString; break;
    case 130:
      if (IsLong)
        t = (UseUnicode && UseWideMemos) ? dtWideMemo : dtMemo;
      else
        t = UseUnicode ? dtWideString : dtString;
      break;
    case 131:
      // The order of the tests matters. With UseBCD and BCDForSmallNumbers, precision 10 and scale
      // 2 give dtBCD, while precision 18 falls through to dtFMTBCD if UseFMTBCD is set and to
      // dtFloat if not. Without BCDForSmallNumbers, UseFMTBCD takes precedence over UseBCD.
      if (UseBCD && BCDForSmallNumbers && Precision <= 15 && Scale <= 4)
        t = dtBCD;
      else if (UseFMTBCD)
        t = dtFMTBCD;
      else if (UseBCD && !BCDForSmallNumbers)
        t = dtBCD;
      else
        t = dtFloat;
      break;
    case 132: t = dtBlob; break;
    case 133: t = dtDate; break;
    case 141: t = dtXML; break;
    case 143: t = dtTable; break;
    case 145: t = dtTime; break;
    default: return false;
  }
  DataType = t;
  return true;
}

TParamDirection TMSSQLCommandHelper::ParamTypeToDirection(int32_t Code) {
  switch (Code) {
    case 1: return pdInput;
    case 2: return pdInputOutput;
    case 4: return pdResult;
    default: throw Exception(Format("Invalid value %d", Code));
  }
}

std::string TMSSQLCommandHelper::ParamNameWithoutAt(const std::string& Name) {
  if (!Name.empty() && Name[0] == '@') return Name.substr(1, 1000);
  return Name;
}

TGUID TMSSQLCommandHelper::GuidFromText(const std::string& Text) {
  std::string s = Trim(Text);
  // Each brace is added separately, so text with only one of them is completed. Text of fewer than
  // two characters goes to StringToGUID as it is.
  if (s.size() > 1) {
    if (s.front() != '{') s.insert(s.begin(), '{');
    if (s.back() != '}') s.push_back('}');
  }
  return StringToGUID(s);
}

void TMSSQLCommandHelper::RaiseErrorFor(const std::string& Message, const std::string& OwnerName) {
  if (!OwnerName.empty()) throw Exception(OwnerName + ": " + Message);
  throw Exception(Message);
}

void TMSSQLCommandHelper::RaiseErrorForFmt(const std::string& OwnerName, const char* Fmt, ...) {
  va_list args;
  va_start(args, Fmt);
  std::string message;
  // va_end has to run on both paths, so an exception from FormatV is caught, the list closed and
  // the exception passed on. RaiseErrorFor is called after va_end because it never returns.
  try {
    message = FormatV(Fmt, args);
  } catch (...) {
    va_end(args);
    throw;
  }
  va_end(args);
  RaiseErrorFor(message, OwnerName);
}

}  // namespace tavrin
