// SQL text rewriting done before a TDS request is written: the ODBC call
// escape into EXEC, positional "?" markers into named "@" markers, TOP 0
// for a statement whose result description alone is wanted, and lexem
// tests. Every routine reads the text with its own lexer made from the
// parser class it is given (the provider passes the T-SQL lexer), so a "?"
// or a keyword inside a string literal, a comment or a quoted name is never
// touched.
// Invariants: marker replacement copies the text between markers by lexer
// position, so blanks, comments and line breaks survive unchanged; the name
// chosen for each marker is written back into its parameter reference, so
// the declaration list and the values use the same names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/cr_parser.h"
#include "tds/tds_token.h"

namespace tavrin {

namespace tdstextmsg {
inline constexpr const char* SParamIndexOutOfRange = "ParamIndex %d out of range";
}  // namespace tdstextmsg

// The text trimmed (codes below 33 at both ends); a "{...}" text loses its
// braces, and a CALL inside becomes EXEC with the return target moved in
// front ("{? = call p(?, ?)}" -> "EXEC ? =  p ?, ?").
std::string TDSConvertCallSyntax(const std::string& SQL, const TParserClass& ParserClass);
// "?" markers become "@" plus the name of the matching reference (P0, P1 ...
// for an empty or bracketed name; "_i" appended to a name already used).
// "ParamIndex %d out of range" when there are more markers than references.
std::string TDSReplaceParamMarkers(const std::string& SQL, TTDSParamRefs& ParamRefs, const TParserClass& ParserClass);
// The last replacement a command made: the same text with references of the
// same names again gives the same statement and the same chosen names, so a
// repeated statement is not scanned again.
struct TTDSMarkerMemo {
  const TParserClass* Parser = nullptr;
  std::string SQL;
  std::vector<std::string> NamesGiven;
  std::vector<std::string> NamesChosen;
  std::string Statement;
  bool Valid = false;
};
// TDSReplaceParamMarkers through Memo (filled on a miss, used on a hit).
std::string TDSReplaceParamMarkers(const std::string& SQL, TTDSParamRefs& ParamRefs, const TParserClass& ParserClass,
                                   TTDSMarkerMemo& Memo);
// The text re-joined from its lexems (comments dropped, keywords upper-case)
// with " TOP 0 " after every SELECT, or after the DISTINCT or ALL that
// follows it.
std::string TDSAddTop0(const std::string& SQL, const TParserClass& ParserClass);
// True when a lexem of the text has one of the codes / whose upper-cased
// text equals the upper-cased form of one of the texts.
bool TDSContainsLexem(const std::string& SQL, const std::vector<int32_t>& Codes, const TParserClass& ParserClass);
bool TDSContainsLexemText(const std::string& SQL, const std::vector<std::string>& Texts,
                          const TParserClass& ParserClass);

}  // namespace tavrin
