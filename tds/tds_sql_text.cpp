// SQL text rewriting before a TDS request (tds_sql_text.h).
#include "tds/tds_sql_text.h"

#include <memory>
#include <unordered_set>

#include "access/sql_parser.h"
#include "base/ascii.h"
#include "base/rtl_exception.h"

namespace tavrin {

namespace {

// A lexer over Text configured as every rewriting step needs it; blanks are
// returned as lexems only when KeepBlanks is set.
std::unique_ptr<TParser> MakeLexer(const std::string& Text, const TParserClass& ParserClass, bool KeepBlanks) {
  std::unique_ptr<TParser> p = ParserClass.Create(Text);
  // Blanks matter to routines that join their result from lexems; the tests for a lexem skip them.
  p->OmitBlank = !KeepBlanks;
  p->OmitComment = true;
  p->QuotedString = true;
  // SQL numbers use a point whatever the locale of the process.
  p->DecimalSeparator = '.';
  p->Reset();
  return p;
}

// A symbol may come with a code of its own or with the general lcSymbol, so both forms are
// accepted and the caller compares the text.
bool IsSymbolLexem(int32_t Code) noexcept { return TParser::IsSymbolCode(Code) || Code == lcSymbol; }

bool IsMarker(const TParser& P) {
  return IsSymbolLexem(P.GetCode()) && P.GetLexem() == "?";
}

// For routines that have no sensible result for an empty text; the call and marker rewriting
// accept one and return it as it is.
void CheckNotEmpty(const std::string& SQL) {
  if (SQL.empty()) throw EAssertionFailed("The SQL text to rewrite is empty");
}

std::string TrimControl(const std::string& S) {
  // Bytes are compared as unsigned: where char is signed, bytes from 0x80 up are negative and the
  // letters of UTF-8 text would be trimmed as control codes. A text of blanks alone ends with b
  // equal to e and gives an empty string.
  size_t b = 0, e = S.size();
  while (b < e && static_cast<unsigned char>(S[b]) < 33) ++b;
  while (e > b && static_cast<unsigned char>(S[e - 1]) < 33) --e;
  return S.substr(b, e - b);
}

}  // namespace

std::string TDSConvertCallSyntax(const std::string& SQL, const TParserClass& ParserClass) {
  const std::string trimmed = TrimControl(SQL);
  // The size test comes first, since front and back must not be called on an empty string. Text
  // without both braces is returned trimmed and otherwise unchanged.
  if (trimmed.size() <= 1 || trimmed.front() != '{' || trimmed.back() != '}') return trimmed;
  const std::string inner = trimmed.substr(1, trimmed.size() - 2);
  // "{}" leaves an empty inner text, which must return before the lexem test, because that one
  // throws on empty input. Braces without a CALL are simply taken off.
  if (inner.empty() || !TDSContainsLexemText(inner, {"CALL"}, ParserClass)) return inner;

  std::unique_ptr<TParser> p = MakeLexer(inner, ParserClass, true);
  // Everything before CALL is collected in target, since it has to appear after the EXEC that is
  // written only when CALL is met.
  std::string target, result;
  bool callMet = false;
  std::string lexem;
  for (int32_t code = p->GetNext(lexem); code != lcEnd; code = p->GetNext(lexem)) {
    if (!callMet) {
      // Quoted names and strings keep their quotes, so only the word matches.
      if (UpperCaseAscii(lexem) == "CALL") {
        result += "EXEC ";
        // For "? = call p(?)" target is "?" by now, giving "EXEC ? = "; the blank kept after CALL
        // then adds the second space before p.
        if (!target.empty()) result += target + " = ";
        callMet = true;
      } else if (code != lcBlank && !(IsSymbolLexem(code) && lexem == "=")) {
        // Blanks and the "=" are left out, so target is the bare return marker and the " = "
        // written after EXEC is the only one.
        target += lexem;
      }
      continue;
    }
    if (IsSymbolLexem(code) && lexem == "(") {
      // A blank in place of the parenthesis keeps the procedure name and its first argument apart:
      // "p(?" becomes "p ?".
      result += ' ';
    } else if (IsSymbolLexem(code) && lexem == ")") {
      // the argument list needs no closing parenthesis after EXEC
    } else {
      result += lexem;
    }
  }
  return result;
}

std::string TDSReplaceParamMarkers(const std::string& SQL, TTDSParamRefs& ParamRefs, const TParserClass& ParserClass) {
  // Cheap way out before a lexer is made. Without references the text returns unchanged even if it
  // has markers.
  if (ParamRefs.empty() || SQL.find('?') == std::string::npos) return SQL;

  std::unique_ptr<TParser> p = MakeLexer(SQL, ParserClass, true);
  std::string result;
  result.reserve(SQL.size() + 16);
  std::unordered_set<std::string> used;  // upper-cased
  int32_t i = 0;
  int64_t after = 0;  // 0-based index after the previous marker
  while (p->GetNextCode() != lcEnd) {
    if (!IsMarker(*p)) continue;
    const int64_t start = p->PrevPos();
    // The text comes from SQL itself by position, not from lexems. In "a=? and b=?" the markers
    // start at 2 and 10: the first copy takes "a=", the second takes " and b=" from index 3.
    result.append(SQL, static_cast<size_t>(after), static_cast<size_t>(start - after));
    // References before this one have already received their chosen names when this throws.
    if (i >= static_cast<int32_t>(ParamRefs.size())) throw Exception(Format(tdstextmsg::SParamIndexOutOfRange, i));
    std::string name = ParamRefs[static_cast<size_t>(i)].Name;
    // The number is the marker's index from 0, so an empty name on the third marker becomes P2,
    // and so does "[my col]".
    if (name.empty() || (name.size() > 1 && name.front() == '[' && name.back() == ']')) name = "P" + std::to_string(i);
    // Names are compared without case: references "id" and "ID" become "id" and "ID_1".
    if (used.count(UpperCaseAscii(name)) != 0) name += "_" + std::to_string(i);
    ParamRefs[static_cast<size_t>(i)].Name = name;
    result += '@';
    result += name;
    used.insert(UpperCaseAscii(name));
    ++i;
    after = p->CurrPos();
  }
  // The tail after the last marker. References beyond the number of markers keep their names.
  if (after < static_cast<int64_t>(SQL.size())) result.append(SQL, static_cast<size_t>(after), std::string::npos);
  return result;
}

std::string TDSReplaceParamMarkers(const std::string& SQL, TTDSParamRefs& ParamRefs, const TParserClass& ParserClass,
                                   TTDSMarkerMemo& Memo) {
  const auto sameNames = [&]() {
    // The sizes are compared first, so the loop can index NamesGiven by the position in ParamRefs.
    if (Memo.NamesGiven.size() != ParamRefs.size()) return false;
    for (size_t i = 0; i < ParamRefs.size(); ++i)
      if (ParamRefs[i].Name != Memo.NamesGiven[i]) return false;
    return true;
  };
  // The parser class is recognised by its address, not its content. Text and names are compared in
  // full, so a hit means the same input.
  if (Memo.Valid && Memo.Parser == &ParserClass && Memo.SQL == SQL && sameNames()) {
    // A hit must also write the chosen names back, as a real replacement would, or the caller
    // would declare parameters under other names than the statement uses.
    for (size_t i = 0; i < ParamRefs.size(); ++i) ParamRefs[i].Name = Memo.NamesChosen[i];
    return Memo.Statement;
  }
  // Cleared before the work: if the replacement throws, a half-filled memo is not used by the next
  // call.
  Memo.Valid = false;
  std::vector<std::string> given;
  given.reserve(ParamRefs.size());
  // Copied before the replacement overwrites them, as the memo is matched against the names as
  // given.
  for (const TTDSParamRef& r : ParamRefs) given.push_back(r.Name);
  std::string statement = TDSReplaceParamMarkers(SQL, ParamRefs, ParserClass);
  Memo.Parser = &ParserClass;
  Memo.SQL = SQL;
  // If references come back still carrying chosen names, say P0 where the first call had an empty
  // name, that call misses once and is then remembered with P0 as both given and chosen name.
  Memo.NamesGiven = std::move(given);
  Memo.NamesChosen.clear();
  Memo.NamesChosen.reserve(ParamRefs.size());
  for (const TTDSParamRef& r : ParamRefs) Memo.NamesChosen.push_back(r.Name);
  Memo.Statement = statement;
  // Set last, when every field belongs to the same replacement.
  Memo.Valid = true;
  return statement;
}

std::string TDSAddTop0(const std::string& SQL, const TParserClass& ParserClass) {
  CheckNotEmpty(SQL);
  static const std::string kTop0 = " TOP 0 ";
  std::unique_ptr<TParser> p = MakeLexer(SQL, ParserClass, true);
  std::string result;
  bool pending = false;   // a SELECT still waits for its TOP 0
  size_t insertAt = 0;    // where it goes: after SELECT or its DISTINCT / ALL
  std::string lexem;
  for (int32_t code = p->GetNext(lexem); code != lcEnd; code = p->GetNext(lexem)) {
    // Strings and quoted names keep their quotes, so they never match a word.
    const std::string upper = code != lcBlank ? UpperCaseAscii(lexem) : std::string();
    // The first lexem that is not a blank settles where TOP 0 goes. DISTINCT or ALL only moves the
    // place behind itself and keeps the wait going.
    if (pending && code != lcBlank) {
      if (upper == "DISTINCT" || upper == "ALL") {
        result += lexem;
        insertAt = result.size();
        continue;
      }
      // Inserted at the remembered place, before the blanks already copied: "SELECT DISTINCT a"
      // has the place at 15 and becomes "SELECT DISTINCT TOP 0  a".
      result.insert(insertAt, kTop0);
      pending = false;
    }
    result += lexem;
    // Tested for each lexem, so the SELECT of a subquery or of a later statement starts a wait of
    // its own.
    if (upper == "SELECT") {
      pending = true;
      insertAt = result.size();
    }
  }
  // Covers a text that ends while a SELECT is still waiting; the loop inserts only when another
  // lexem follows.
  if (pending) result.insert(insertAt, kTop0);
  return result;
}

bool TDSContainsLexem(const std::string& SQL, const std::vector<int32_t>& Codes, const TParserClass& ParserClass) {
  CheckNotEmpty(SQL);
  // Blanks and comments are left out by the lexer, so their codes cannot be found here.
  std::unique_ptr<TParser> p = MakeLexer(SQL, ParserClass, false);
  for (int32_t code = p->GetNextCode(); code != lcEnd; code = p->GetNextCode())
    for (int32_t c : Codes)
      if (c == code) return true;
  return false;
}

bool TDSContainsLexemText(const std::string& SQL, const std::vector<std::string>& Texts,
                          const TParserClass& ParserClass) {
  CheckNotEmpty(SQL);
  // The texts are upper-cased once, not again for each lexem.
  std::vector<std::string> upper;
  upper.reserve(Texts.size());
  for (const std::string& t : Texts) upper.push_back(UpperCaseAscii(t));
  std::unique_ptr<TParser> p = MakeLexer(SQL, ParserClass, false);
  // Each text is compared with a whole lexem, so a word that is part of a longer name does not
  // match.
  while (p->GetNextCode() != lcEnd) {
    const std::string u = UpperCaseAscii(p->GetLexem());
    for (const std::string& t : upper)
      if (t == u) return true;
  }
  return false;
}

}  // namespace tavrin
