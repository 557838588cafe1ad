// Stored-procedure call texts: recognising a text that calls a procedure,
// reading the procedure name out of a call text (the brace form
// "{? = call p(?)}" and the plain form "EXEC @r = p @a"), the quoted name
// and argument lists of a call text that a command builds itself, and the
// name of the procedure-parameter rowset a server of a version answers.
//
// Invariants:
//  - Nothing here talks to a server; the command (tds7_command.h) drives
//    these over its context and connection.
//  - A procedure name written into a call text is bracket-quoted part by
//    part with every "]" doubled, so a name can never end its identifier
//    early; a database name written into the rowset name likewise.
//  - A call text is "plain" only when nothing but the procedure name and
//    bare markers or @names follow: anything else (values, "@a = 1",
//    parentheses after EXEC p) leaves it to a batch.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/cr_parser.h"

namespace tavrin {

class TSQLInfo;

// Texts of the call parser.
inline constexpr const char* SExpectedProcName = "Expected ProcName, \"%s\" instead";
inline constexpr const char* SExpectedOverloadNo = "Expected OverloadNo, \"%s\" instead";
inline constexpr const char* SParamRefsEmpty = "FCmdContext.ParamRefs are empty";
inline constexpr const char* SSpNameIsEmpty = "spName is empty";

// Whether Text (scanned with Parser: blanks and comments skipped) calls a
// procedure: "p ?" / "? = ..." forms by their second lexeme, otherwise the
// first of EXEC, EXECUTE, CALL (true) or DECLARE, DELETE, INSERT, SELECT,
// UPDATE, CREATE (false) that comes; false at the end of the text.
bool IsProcCallTextOf(const std::string& Text, const TParserClass& Parser);

// What ParseProcCallText read.
struct TProcCallParse {
  std::string ProcName;  // as written: brackets and ";N" kept
  bool IsPlainCall = true;
};

// Reads a call text; MarkResult runs where the text marks its first marker
// as the result ("? =", "@r ="). Fails with SExpectedProcName or
// SExpectedOverloadNo (the offending lexeme as written).
TProcCallParse ParseProcCallText(const std::string& Text, const TParserClass& Parser,
                                 const std::function<void()>& MarkResult);

// Splits a trailing ";digits" off Name into Number (digits possibly none);
// Name stays as it is when it holds no such suffix.
void SplitProcOverloadNumber(std::string& Name, std::string& Number);

// Appends ", " (but before the first entry) and "@Name" / ":Name" to the two
// lists of one kind, and counts the entry.
void AddProcCallArgumentTo(const std::string& Name, std::string& AtList, std::string& ColonList, int32_t& Count);

// Name (without its ";N") as "[part].[part]" with each part unquoted first
// and every "]" inside doubled; ";Number" follows when Number is not empty.
// A server part (a linked server) comes first: "[srv].[db].[s].[p]".
std::string QuotedProcName(const std::string& Name, const std::string& Number, const TSQLInfo& Info);
inline constexpr const char* SProcNameTooManyParts = "Procedure name %s has more than four parts";

// The procedure-parameter rowset to ask: on SQL Azure the managed one;
// from TDS 7.3 the 100 rowset of Db; below TDS 7.2 "[Db]..name"; else the
// plain rowset of Db. An empty Db leaves the database part out (the
// server's current database).
// With Server (a linked server's name) the rowset of that server:
// "[Server].[Db]..." or, without Db, "[Server].." and the rest.
std::string ProcParamsRowsetName(const std::string& Db, uint32_t TDSVersion, bool IsSqlAzure,
                                 const std::string& Server = std::string());

}  // namespace tavrin
