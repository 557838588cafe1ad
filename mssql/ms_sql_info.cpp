// T-SQL identifier rules (ms_sql_info.h).
#include "mssql/ms_sql_info.h"

#include <memory>

namespace tavrin {

namespace {

// Wraps Name in Open/Close, doubling every Close inside.
std::string Enclose(const std::string& Name, char Open, char Close) {
  std::string out;
  out.reserve(Name.size() + 2);
  out.push_back(Open);
  for (char c : Name) {
    out.push_back(c);
    // Only the closing character needs doubling, since it alone could end the name early: a]b in
    // brackets becomes [a]]b].
    if (c == Close) out.push_back(Close);
  }
  out.push_back(Close);
  return out;
}

// The inside of a name quoted with Close, each doubled Close made single.
std::string Inside(const std::string& Name, char Close) {
  std::string out;
  // Name must still hold both its quotes, which UnQuote checks first; under two characters the
  // unsigned subtraction would wrap.
  out.reserve(Name.size() - 2);
  for (size_t i = 1; i + 1 < Name.size(); ++i) {
    out.push_back(Name[i]);
    // Skips the second half of a doubled pair, so [a]]b] yields a]b.
    if (Name[i] == Close) ++i;
  }
  return out;
}

// Built while the library loads, freed at exit.
std::unique_ptr<TMSSQLInfo>& SharedInfo() {
  // A function-local static is built on first use, so a call from another unit's static
  // initialiser still finds the instance.
  static std::unique_ptr<TMSSQLInfo> info = std::make_unique<TMSSQLInfo>(nullptr);
  return info;
}

// Calls SharedInfo during static initialisation, so the instance normally exists before the first
// real request.
[[maybe_unused]] const bool kSharedAtLoad = (SharedInfo(), true);

}  // namespace

TMSSQLInfo::TMSSQLInfo(const TParserClass* ParserClass) : TSQLInfo(ParserClass) {}

const TSQLInfoClass& TMSSQLInfo::Class() { return TSQLInfoClass::Of<TMSSQLInfo>(); }

bool TMSSQLInfo::IsQuoted(const std::string& Name) const {
  return IsQuotedWith(Name, '[', ']') || IsQuotedWith(Name, '"', '"');
}

std::string TMSSQLInfo::Quote(const std::string& Name, char LQ, char RQ) const {
  // Returned even when LQ and RQ ask for other quotes; otherwise the double quotes would become
  // part of the bracketed name.
  if (IsQuotedWith(Name, '"', '"')) return Name;
  return TSQLInfo::Quote(Name, LQ, RQ);
}

std::string TMSSQLInfo::UnQuote(const std::string& Name) const {
  // Only the quoting's own closer is undoubled: "a]]b" in double quotes keeps both brackets.
  if (IsQuotedWith(Name, '[', ']')) return Inside(Name, ']');
  if (IsQuotedWith(Name, '"', '"')) return Inside(Name, '"');
  return Name;
}

std::string TMSSQLInfo::NamesToText(const TStringList& List, bool Normalize, const std::string& /*Separator*/) const {
  return TSQLInfo::NamesToText(List, Normalize, ",");
}

std::string TMSSQLInfo::QuoteIfNeeded(const std::string& Name) const {
  // Tested first, so a[b.c gets double quotes, not brackets. Name is taken as raw text: an already
  // bracketed [a b] is wrapped again.
  if (Name.find_first_of("[]") != std::string::npos) return Enclose(Name, '"', '"');
  if (Name.find_first_of(". -\"") != std::string::npos) return Enclose(Name, '[', ']');
  return Name;
}

void TMSSQLInfo::SplitName(const std::string& Name, std::string& Catalog, std::string& Schema,
                           std::string& ObjName) const {
  TSQLObjectInfo info;
  SplitObjectName(Name, info);
  Catalog = info.Catalog;
  Schema = info.Schema;
  ObjName = info.Name;
}

TMSSQLInfo& MSSQLInfo() { return *SharedInfo(); }

}  // namespace tavrin
