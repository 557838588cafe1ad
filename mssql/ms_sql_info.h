// T-SQL identifier rules for the database-neutral SQL code: names are
// quoted with "[" and "]", names in double quotes are taken as quoted too,
// procedure numbers follow ";", and name lists are always joined with ",".
//
//  - Quoting keeps the base rule: every "]" inside a bracketed name is
//    doubled, and a text counts as quoted only when its inside holds no
//    unpaired closing quote ("]" for brackets, '"' for double quotes). So a
//    name, however it is spelt, never closes the identifier it is written
//    into, and the T-SQL lexer reads it back as one identifier.
//  - MSSQLInfo() is one shared instance without a parser class, alive from
//    load to exit. It keeps no state, so any thread may use it.
#pragma once

#include <string>

#include "access/sql_info.h"

namespace tavrin {

class TMSSQLInfo : public TSQLInfo {
 public:
  TAVRIN_CLASS(TMSSQLInfo, TSQLInfo)

  explicit TMSSQLInfo(const TParserClass* ParserClass);

  char LeftQuote() const override { return '['; }
  char RightQuote() const override { return ']'; }
  char ProcedureOverloadSeparator() const override { return ';'; }

  // Bracketed or in double quotes, each under the doubling rule.
  bool IsQuoted(const std::string& Name) const override;
  // A name in valid double quotes stays as it is; anything else goes through
  // the base (bracketed, closing quotes doubled).
  using TSQLInfo::Quote;
  std::string Quote(const std::string& Name, char LQ, char RQ) const override;
  // Either quoting removed, its doubled closing quotes undone.
  std::string UnQuote(const std::string& Name) const override;
  // The base join, always with "," between the names.
  std::string NamesToText(const TStringList& List, bool Normalize = true,
                          const std::string& Separator = ",") const override;
  void JoinNames(std::string& Text, const TStringList& List, bool Normalize, const std::string& Separator) const {
    Text = NamesToText(List, Normalize, Separator);
  }

  // A table-name part for display: a name holding "[" or "]" in double
  // quotes (inner '"' doubled); one holding ".", a blank, "-" or '"' in
  // brackets ("]" doubled); any other name unchanged.
  std::string QuoteIfNeeded(const std::string& Name) const;
  // SplitObjectName into its three parts; missing parts come back empty.
  void SplitName(const std::string& Name, std::string& Catalog, std::string& Schema, std::string& ObjName) const;

  static const TSQLInfoClass& Class();
};

// The shared instance (no parser class).
TMSSQLInfo& MSSQLInfo();

}  // namespace tavrin
