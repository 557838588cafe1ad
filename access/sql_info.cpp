// TSQLInfo naming rules and statement readings, and the tables and columns
// lists they fill. See sql_info.h for the quoting rule every routine keeps.
#include "access/sql_info.h"

#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"

namespace tavrin {

namespace {

// Splits, quotes and normalizes SQL identifiers, and reads the tables and result columns of a
// SELECT out of its lexems. The readers ask CreateParser for a parser, move to the main SELECT
// with SeekAtDepth0 so that bracketed text is passed over, and store names that went through
// NormalizeName. A tables list owns its items and keeps two sorted indexes of raw pointers to
// them, which have to be rebuilt after a change of items, names or aliases. Between BeginUpdate
// and EndUpdate the rebuilds are held back and lookups scan the items instead.
[[noreturn]] void AccessAssert(const char* What) {
  throw EAssertionFailed(Format("Assertion failure (CRAccess): %s", What));
}

// These codes are compared with what the parser's GetNext returns, so they must stay equal to the
// codes of its symbol and keyword tables.
constexpr int32_t lxDot = 14;
constexpr int32_t lxComma = 12;
constexpr int32_t lxStar = 10;
constexpr int32_t lxKeyword134 = 134;

// Keywords: table codes past the symbols (base keywords 29 .. 31, SQL and
// dialect keywords from 100).
bool IsKeywordCode(int32_t Code) { return Code > 28; }

// Reads to the ")" that matches a "(" already read.
void SkipBracket(TSQLParser& Parser) {
  // The opening bracket has already been read, so counting starts at 1. Text that ends before the
  // match simply ends the skip, and the caller then meets lcEnd on its next read.
  int depth = 1;
  std::string lexem;
  while (depth > 0) {
    const int32_t code = Parser.GetNext(lexem);
    if (code == lcEnd) return;
    if (code == lxLeftBracket) ++depth;
    else if (code == lxRightBracket) --depth;
  }
}

// Reads to the first of the codes at depth 0; returns it (or lcEnd).
int32_t SeekAtDepth0(TSQLParser& Parser, int32_t A, int32_t B) {
  // Codes inside brackets are not reported, which hides subqueries and the bodies of WITH items. A
  // caller looking for a single code passes it twice.
  int depth = 0;
  std::string lexem;
  for (;;) {
    const int32_t code = Parser.GetNext(lexem);
    if (code == lcEnd) return code;
    if (code == lxLeftBracket) {
      ++depth;
    } else if (code == lxRightBracket) {
      // A closing bracket without an opening one is ignored; a negative depth would keep every
      // later code from matching.
      if (depth > 0) --depth;
    } else if (depth == 0 && (code == A || code == B)) {
      return code;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// TCRTableInfo / TCRTablesInfo

TCRTableInfo::TCRTableInfo(TCRTablesInfo* Owner) : Owner(Owner) {}

void TCRTableInfo::SetTableName(const std::string& Value) {
  TableName = Value;
  // The index holds its own copy of the name, so a rename has to rebuild it or lookups would still
  // find the old text. A table without an owner has no index to refresh.
  if (Owner) Owner->RebuildNameIndex();
  TableChanged();
}

void TCRTableInfo::SetTableAlias(const std::string& Value) {
  TableAlias = Value;
  if (Owner) Owner->RebuildAliasIndex();
  TableChanged();
}

TCRTablesInfo::TCRTablesInfo(const TCRTableInfoClass& TableInfoClass) : TableInfoClass(&TableInfoClass) {
  // Several tables may share a name, as in a self-join, and many have an empty alias, so both
  // indexes must accept equal texts.
  NameIndex.SetDuplicates(dupAccept);
  AliasIndex.SetDuplicates(dupAccept);
}

TCRTablesInfo::~TCRTablesInfo() {
  // The indexes point into Items without owning anything, so they are emptied before the items are
  // destroyed.
  NameIndex.Clear();
  AliasIndex.Clear();
}

void TCRTablesInfo::EndUpdate() {
  // Calls may nest: while the count is still above 0 both rebuilds return at once, so just the
  // outermost EndUpdate does the work. A surplus call cannot take the count below 0.
  if (UpdateCount > 0) --UpdateCount;
  RebuildNameIndex();
  RebuildAliasIndex();
}

TCRTableInfo* TCRTablesInfo::Add() {
  std::unique_ptr<TCRTableInfo> item = TableInfoClass->Create(this);
  item->Owner = this;
  // Index must be right before the rebuild, since IndexBy answers with this field and not with the
  // position in the sorted list. The returned pointer stays valid when Items grows, because the
  // vector moves the owning pointers and not the tables.
  item->Index = Count();
  TCRTableInfo* raw = item.get();
  Items.push_back(std::move(item));
  RebuildNameIndex();
  RebuildAliasIndex();
  return raw;
}

TCRTableInfo* TCRTablesInfo::GetItem(int32_t Index) const {
  if (Index < 0 || Index >= Count()) throw EListError(Format("List index (%d) out of bounds", Index));
  return Items[static_cast<size_t>(Index)].get();
}

void TCRTablesInfo::SetItem(int32_t Index, std::unique_ptr<TCRTableInfo> Item) {
  // A bad index or a null item is ignored without an error, unlike GetItem, which raises. An item
  // refused this way is destroyed with the parameter.
  if (Index < 0 || Index >= Count() || !Item) return;
  Item->Owner = this;
  Item->Index = Index;
  // The previous table is destroyed here while the indexes still point to it. The rebuilds below
  // remove those pointers; during an update they stay, but IndexBy then does not read the indexes.
  Items[static_cast<size_t>(Index)] = std::move(Item);
  RebuildNameIndex();
  RebuildAliasIndex();
}

int32_t TCRTablesInfo::IndexOf(const TCRTableInfo* Item) const noexcept {
  for (size_t i = 0; i < Items.size(); ++i)
    if (Items[i].get() == Item) return static_cast<int32_t>(i);
  return -1;
}

bool TCRTablesInfo::SameText(const std::string& A, const std::string& B) const {
  return CaseSensitive ? A == B : SameTextAscii(A, B);
}

int32_t TCRTablesInfo::IndexBy(const std::string& Text, bool Alias) const {
  // During an update the indexes are out of date, so the items are scanned in order. This lets
  // names be looked up right after an Add.
  if (UpdateCount > 0) {
    for (size_t i = 0; i < Items.size(); ++i) {
      const std::string& t = Alias ? Items[i]->TableAlias : Items[i]->TableName;
      if (SameText(t, Text)) return static_cast<int32_t>(i);
    }
    return -1;
  }
  const TStringList& index = Alias ? AliasIndex : NameIndex;
  int pos = -1;
  if (!index.Find(Text, pos)) return -1;
  // The sorted list may hold equal texts; the first item in order wins.
  int32_t best = -1;
  // Find may land on any one of several equal texts, so the neighbours on both sides are checked
  // for the lowest Index. With aliases "", "a", "" the sorted list is "", "", "a", and a search
  // for "" gives 0 whichever of the two entries was hit, just as the scan above would.
  for (int p = pos; p >= 0 && index.CompareStrings(index.Strings(p), Text) == 0; --p) {
    const int32_t i = static_cast<TCRTableInfo*>(index.Objects(p))->Index;
    if (best < 0 || i < best) best = i;
  }
  for (int p = pos + 1; p < index.Count() && index.CompareStrings(index.Strings(p), Text) == 0; ++p) {
    const int32_t i = static_cast<TCRTableInfo*>(index.Objects(p))->Index;
    if (best < 0 || i < best) best = i;
  }
  return best;
}

int32_t TCRTablesInfo::IndexByName(const std::string& Name) const { return IndexBy(Name, false); }
int32_t TCRTablesInfo::IndexByAlias(const std::string& Alias) const { return IndexBy(Alias, true); }

TCRTableInfo* TCRTablesInfo::FindByName(const std::string& Name) const {
  const int32_t i = IndexByName(Name);
  return i >= 0 ? Items[static_cast<size_t>(i)].get() : nullptr;
}

TCRTableInfo* TCRTablesInfo::FindTable(const std::string& Name, const std::string& Alias, bool StrictAlias) const {
  for (const auto& item : Items) {
    if (!SameText(item->TableName, Name)) continue;
    // The first item that fits wins. Unless StrictAlias is set, an item stored without an alias
    // fits whatever alias is asked for.
    if (SameText(item->TableAlias, Alias) || (!StrictAlias && item->TableAlias.empty())) return item.get();
  }
  return nullptr;
}

void TCRTablesInfo::Clear() {
  // Emptied explicitly because the rebuilds below do nothing during an update, which would leave
  // pointers to destroyed tables.
  NameIndex.Clear();
  AliasIndex.Clear();
  Items.clear();
  RebuildNameIndex();
  RebuildAliasIndex();
}

void TCRTablesInfo::SetCaseSensitive(bool Value) {
  // The scans compare through SameText, which reads this flag, while the sorted lists compare by
  // their own setting. All three must agree, or a lookup would answer differently during an
  // update.
  CaseSensitive = Value;
  NameIndex.SetCaseSensitive(Value);
  AliasIndex.SetCaseSensitive(Value);
}

void TCRTablesInfo::RebuildNameIndex() {
  if (UpdateCount > 0) return;
  NameIndex.Clear();
  // Sorting is off while the list is filled, so it is sorted once at the end and not at each
  // insertion. The table goes in as the object, from which IndexBy gets its Index.
  NameIndex.SetSorted(false);
  for (const auto& item : Items) NameIndex.AddObject(item->TableName, item.get());
  NameIndex.SetSorted(true);
}

void TCRTablesInfo::RebuildAliasIndex() {
  if (UpdateCount > 0) return;
  AliasIndex.Clear();
  AliasIndex.SetSorted(false);
  for (const auto& item : Items) AliasIndex.AddObject(item->TableAlias, item.get());
  AliasIndex.SetSorted(true);
}

// ---------------------------------------------------------------------------
// TSQLInfo: names

TSQLInfo::TSQLInfo(const TParserClass* ParserClass) : ParserClass(ParserClass) {}

const TSQLInfoClass& TSQLInfo::Class() { return TSQLInfoClass::Of<TSQLInfo>(); }

// Hooks for dialect syntax after a column or table name; the base reads nothing. The callers go on
// with Code and Lexem, so an override that reads further must leave both at the first lexem it did
// not use.
void TSQLInfo::ParseColumnNameExt(TSQLParser& /*Parser*/, int32_t& /*Code*/, std::string& /*Lexem*/) {}
void TSQLInfo::ParseTableNameExt(TSQLParser& /*Parser*/, int32_t& /*Code*/, std::string& /*Lexem*/) {}

// Tells whether a character cannot begin an unquoted name. Where names fold to upper case a
// lower-case letter needs quotes too, since folding would change it. Digits, "_" and bytes outside
// ASCII need them in every case mode.
bool TSQLInfo::NeedsQuotesAtStart(char Ch, TIdentCase Case) const {
  const bool upper = Ch >= 'A' && Ch <= 'Z';
  const bool lower = Ch >= 'a' && Ch <= 'z';
  switch (Case) {
    case icUpper: return !upper;
    case icLower: return !lower;
    default: return !(upper || lower);
  }
}

bool TSQLInfo::NeedsQuotesInside(char Ch, TIdentCase Case) const {
  // These are allowed after the first character. With icUpper, T_1 can stay bare, while _T and Tab
  // need quotes.
  if (Ch == '$' || Ch == '_' || (Ch >= '0' && Ch <= '9')) return false;
  return NeedsQuotesAtStart(Ch, Case);
}

bool TSQLInfo::IsQuotedWith(const std::string& Name, char LQ, char RQ) {
  const size_t n = Name.size();
  if (n < 2 || Name.front() != LQ || Name.back() != RQ) return false;
  // Inside, every right quote must be one of a doubled pair.
  for (size_t i = 1; i + 1 < n; ++i) {
    if (Name[i] != RQ) continue;
    // The second half of a pair must lie before the closing quote, hence i + 2 < n. With double
    // quotes, "a""b" is one quoted name; "a"" is not, because its last character would have to
    // serve both as pair and as end, and "a"."b" is not, because the quote after a stands alone.
    if (i + 2 < n && Name[i + 1] == RQ) {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

bool TSQLInfo::IsQuoted(const std::string& Name) const { return IsQuotedWith(Name, LeftQuote(), RightQuote()); }

std::string TSQLInfo::Quote(const std::string& Name, char LQ, char RQ) const {
  // A name already quoted comes back unchanged, so quoting twice does no harm. Otherwise right
  // quotes inside are doubled: with [ and ] the name a]b becomes [a]]b].
  if (IsQuotedWith(Name, LQ, RQ)) return Name;
  std::string out;
  out.reserve(Name.size() + 2);
  out.push_back(LQ);
  for (char c : Name) {
    out.push_back(c);
    if (c == RQ) out.push_back(RQ);
  }
  out.push_back(RQ);
  return out;
}

std::string TSQLInfo::UnQuote(const std::string& Name) const {
  const char rq = RightQuote();
  if (!IsQuotedWith(Name, LeftQuote(), rq)) return Name;
  std::string out;
  out.reserve(Name.size() - 2);
  for (size_t i = 1; i + 1 < Name.size(); ++i) {
    out.push_back(Name[i]);
    if (Name[i] == rq) ++i;  // the pair stands for one
  }
  return out;
}

bool TSQLInfo::QuotesNeeded(const std::string& Name) const {
  // An empty name is no identifier, and the check also guards the read of Name[0] below.
  if (Name.empty()) return false;
  const TIdentCase ic = IdentCase();
  if (NeedsQuotesAtStart(Name[0], ic)) return true;
  for (size_t i = 1; i < Name.size(); ++i)
    if (NeedsQuotesInside(Name[i], ic)) return true;
  return false;
}

std::string TSQLInfo::NormalizeName(const std::string& Name, bool QuoteNames, bool Unquote) const {
  return NormalizeName(Name, LeftQuote(), RightQuote(), QuoteNames, Unquote);
}

std::string TSQLInfo::NormalizeName(const std::string& Name, char LQ, char RQ, bool QuoteNames, bool Unquote) const {
  if (Name.empty()) return std::string();
  // The dot between the first part and the rest; a quoted first part ends at
  // a right quote that is not doubled and is followed by ".".
  size_t dot = std::string::npos;
  // Dots inside a quoted first part do not separate: in "a.b".c the quote at index 4 is followed
  // by the dot at index 5, which is the one used.
  if (Name[0] == LQ) {
    for (size_t i = 1; i < Name.size(); ++i) {
      if (Name[i] != RQ) continue;
      if (i + 1 < Name.size() && Name[i + 1] == RQ) {  // a doubled quote stays inside
        ++i;
        continue;
      }
      if (i + 1 < Name.size() && Name[i + 1] == '.') {
        dot = i + 1;
        break;
      }
    }
  } else {
    dot = Name.find('.');
  }
  if (dot != std::string::npos) {
    // Each part is normalized by itself and the rest is split again by the recursion. Empty parts
    // keep their dots, so a..b stays a..b where no case folding applies.
    return NormalizeName(Name.substr(0, dot), LQ, RQ, QuoteNames, Unquote) + "." +
           NormalizeName(Name.substr(dot + 1), LQ, RQ, QuoteNames, Unquote);
  }

  std::string name = Name;
  const bool quoted = IsQuotedWith(name, LQ, RQ);
  // Only a bare name that is to stay bare is folded, as a server would fold it; quotes fix the
  // case. This must come before QuotesNeeded: with icUpper, tab first becomes TAB and then needs
  // no quotes, whereas tab itself would be quoted.
  if (!QuoteNames && !quoted) {
    if (IdentCase() == icUpper) {
      name = UpperCaseAscii(name);
    } else if (IdentCase() == icLower) {
      name = LowerCaseAscii(name);
    }
  }
  // With double quotes, icUpper and QuoteNames off, "Tab" becomes Tab if Unquote is set and
  // otherwise keeps its quotes. With both flags set, quotes are taken off and put back only where
  // needed: "TAB" gives TAB, and "Tab" stays quoted.
  if (Unquote || (!QuoteNames && !QuotesNeeded(name))) {
    if (quoted) {
      std::string inner;
      for (size_t i = 1; i + 1 < name.size(); ++i) {
        inner.push_back(name[i]);
        if (name[i] == RQ) ++i;
      }
      name = std::move(inner);
    }
    if (QuoteNames && QuotesNeeded(name)) name = Quote(name, LQ, RQ);
    return name;
  }
  return Quote(name, LQ, RQ);
}

// Cuts at the dots outside quotes and assigns the parts from the right, since the leading ones are
// optional. The parts keep their quotes: db.dbo."a.b" gives Name "a.b", Schema dbo, Catalog db and
// the result 3. Parts beyond the fourth from the right are not stored but still count in the
// result.
size_t TSQLInfo::SplitObjectName(const std::string& Name, TSQLObjectInfo& Info) const {
  Info = TSQLObjectInfo{};
  const char lq = LeftQuote(), rq = RightQuote();
  std::vector<std::string> parts;
  std::string part;
  bool inside = false;
  for (size_t i = 0; i < Name.size(); ++i) {
    const char c = Name[i];
    if (inside) {
      part.push_back(c);
      if (c == rq) {
        if (i + 1 < Name.size() && Name[i + 1] == rq) {
          part.push_back(rq);
          ++i;
        } else {
          inside = false;
        }
      }
    } else if (c == '.') {
      parts.push_back(std::move(part));
      part.clear();
    } else {
      part.push_back(c);
      if (c == lq) inside = true;
    }
  }
  // The last part is added even when empty, so there is at least one and parts[n - 1] exists for
  // an empty name too.
  parts.push_back(std::move(part));
  const size_t n = parts.size();
  Info.Name = parts[n - 1];
  if (n >= 2) Info.Schema = parts[n - 2];
  if (n >= 3) Info.Catalog = parts[n - 3];
  if (n >= 4) Info.Extra = parts[n - 4];
  return n;
}

std::string TSQLInfo::NamesToText(const TStringList& List, bool Normalize, const std::string& Separator) const {
  std::string out;
  for (int i = 0; i < List.Count(); ++i) {
    if (i > 0) out += Separator;
    out += Normalize ? NormalizeName(List.Strings(i), false, false) : List.Strings(i);
  }
  return out;
}

void TSQLInfo::TextToNames(const std::string& Text, TStringList& List, bool Normalize) const {
  List.Clear();
  const std::string text = Trim(Text);
  size_t start = 0;
  for (;;) {
    const size_t end = text.find_first_of(",;", start);
    std::string piece = Trim(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (Normalize) piece = NormalizeName(piece, false, true);
    // Empty pieces are dropped, so " a; ,b " gives a and b when Normalize is off.
    if (!piece.empty()) List.Add(piece);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// ---------------------------------------------------------------------------
// TSQLInfo: statement readings

std::unique_ptr<TSQLParser> TSQLInfo::CreateParser(const std::string& SQL) const {
  if (ParserClass == nullptr) AccessAssert("no parser class");
  std::unique_ptr<TParser> p = ParserClass->Create(SQL);
  // The class check must precede the static_cast below, which does not check anything itself.
  if (!p || !p->InheritsFrom(TSQLParser::StaticClassInfo())) AccessAssert("parser class is not an SQL parser");
  return std::unique_ptr<TSQLParser>(static_cast<TSQLParser*>(p.release()));
}

// Reads table references from the lexem after FROM, or after an opening bracket when Nested. A
// nested call uses up its closing bracket and does not stop at clause keywords; the outer one
// stops at the first of them.
void TSQLInfo::ReadFromList(TSQLParser& Parser, TCRTablesInfo& TablesInfo, bool Nested) {
  std::string lexem;
  int32_t code = Parser.GetNext(lexem);
  for (;;) {
    if (code == lcEnd || code == lxRightBracket) return;
    if (!Nested && Parser.IsClauseLexem(code)) return;
    if (Parser.IsJoinKeyword(code) || code == lxComma) {
      code = Parser.GetNext(lexem);
      continue;
    }
    if (code == lxLeftBracket) {
      code = Parser.GetNext(lexem);
      // A subquery is skipped whole, so its tables are not listed. Any other bracket holds a group
      // of joined tables: the lexem just read is put back, because the nested call begins by
      // reading one.
      if (code == lxSELECT || code == lxWITH) {
        SkipBracket(Parser);
      } else {
        Parser.Back();
        ReadFromList(Parser, TablesInfo, true);
      }
      code = Parser.GetNext(lexem);
    } else {
      if (SkipsKeyword134() && code == lxKeyword134) code = Parser.GetNext(lexem);
      // name [. name ...]
      std::string name = lexem;
      code = Parser.GetNext(lexem);
      // Collects a qualified name such as db.dbo.Emp. A lexem after a dot that cannot be a name
      // ends it and is left in code for the steps below.
      while (code == lxDot) {
        code = Parser.GetNext(lexem);
        if (code != lcIdent && !IsKeywordCode(code)) break;
        name += "." + lexem;
        code = Parser.GetNext(lexem);
      }
      if (code == lxAS && AsBeforeTableAlias()) code = Parser.GetNext(lexem);
      ParseTableNameExt(Parser, code, lexem);
      if (code == lxLeftBracket) {
        // A table-valued function: not a table.
        SkipBracket(Parser);
        code = Parser.GetNext(lexem);
      } else {
        std::string alias;
        // Keywords can serve as aliases, except those that carry the clause on. In Emp e JOIN Dept
        // ON ... the alias of Emp is e, and Dept gets none because ON is excluded.
        if (code == lcIdent || (IsKeywordCode(code) && !Parser.IsJoinKeyword(code) && code != lxON &&
                                !Parser.IsClauseLexem(code))) {
          alias = lexem;
          code = Parser.GetNext(lexem);
        }
        name = NormalizeName(name, false, false);
        alias = NormalizeName(alias, false, false);
        // A reference already covered by an entry of the list is not added again. Name and alias
        // are normalized first, so spellings that differ only in foldable case compare equal.
        if (!name.empty() && TablesInfo.FindTable(name, alias, false) == nullptr) {
          TCRTableInfo* item = TablesInfo.Add();
          item->SetTableName(name);
          item->SetTableAlias(alias);
        }
      }
    }
    // Pass over the rest of the reference (ON conditions, hints).
    while (code != lcEnd && code != lxComma && code != lxRightBracket && !Parser.IsJoinKeyword(code) &&
           (Nested || !Parser.IsClauseLexem(code))) {
      // Brackets are skipped as a unit, so the comma in ON (a.x IN (1, 2)) is not taken for the
      // start of another table.
      if (code == lxLeftBracket) SkipBracket(Parser);
      code = Parser.GetNext(lexem);
    }
  }
}

void TSQLInfo::ParseTablesInfo(const std::string& SQL, TCRTablesInfo& TablesInfo) {
  std::unique_ptr<TSQLParser> parser = CreateParser(SQL);
  parser->OmitBlank = true;
  parser->OmitComment = true;
  // Without this, each table added would rebuild the indexes several times. FindTable scans the
  // items, so it sees new entries all the same.
  TablesInfo.BeginUpdate();
  try {
    int32_t code = SeekAtDepth0(*parser, lxWITH, lxSELECT);
    // After WITH, the bodies of the named queries are in brackets, so the next SELECT at depth 0
    // is the main one. Its FROM is sought the same way, past subqueries in the select list.
    if (code == lxWITH) code = SeekAtDepth0(*parser, lxSELECT, lxSELECT);
    if (code == lxSELECT) code = SeekAtDepth0(*parser, lxFROM, lxFROM);
    if (code == lxFROM) ReadFromList(*parser, TablesInfo, false);
  } catch (...) {
    // Also needed on failure: a count left above 0 would block every later rebuild.
    TablesInfo.EndUpdate();
    throw;
  }
  TablesInfo.EndUpdate();
}

void TSQLInfo::ParseColumnsInfo(const std::string& SQL, TCRColumnsInfo& ColumnsInfo) {
  std::unique_ptr<TSQLParser> parser = CreateParser(SQL);
  TSQLParser& p = *parser;
  p.OmitComment = true;
  p.QuotedString = true;
  int32_t code = SeekAtDepth0(p, lxWITH, lxSELECT);
  if (code == lcEnd) return;
  // A SELECT found first is put back so that the next search finds it again; after WITH that
  // search goes on to the main SELECT.
  if (code != lxWITH) p.Back();
  if (SeekAtDepth0(p, lxSELECT, lxSELECT) != lxSELECT) return;

  std::string lexem;
  auto isNameLike = [&](int32_t c) { return c == lcIdent || (IsKeywordCode(c) && c != lxFROM); };
  for (;;) {
    code = p.GetNext(lexem);
    while (p.IsSelectModifier(code)) code = p.GetNext(lexem);
    if (code == lcEnd || code == lxFROM) return;

    std::string name, table, alias, expr;
    bool isExpr = false;
    bool haveName = false;
    // Code of the last lexem taken. The expression loop uses it to tell whether a name follows an
    // operand and may therefore be an alias.
    int32_t prev = 0;
    if (isNameLike(code) || code == lxStar) {
      haveName = true;
      std::vector<std::string> parts{lexem};
      code = p.GetNext(lexem);
      // Up to three dots are followed, giving at most four parts. In s.t.c the name is c and the
      // table s.t; t.* gives the name * and the table t.
      for (int step = 0; step < 3 && code == lxDot; ++step) {
        code = p.GetNext(lexem);
        if (code == lcEnd) break;
        parts.push_back(lexem);
        code = p.GetNext(lexem);
      }
      name = parts.back();
      for (size_t i = 0; i + 1 < parts.size(); ++i) table += (i ? "." : "") + parts[i];
      prev = lcIdent;
      ParseColumnNameExt(p, code, lexem);
      if (code == lxAS) {
        code = p.GetNext(lexem);
        alias = lexem;
        prev = lcIdent;
        code = p.GetNext(lexem);
      } else if (isNameLike(code)) {
        alias = lexem;
        prev = lcIdent;
        code = p.GetNext(lexem);
      }
    }
    // Something other than the end of the item follows, so what looked like a column was the start
    // of an expression, and its text begins with that name.
    if (code != lcEnd && code != lxComma && code != lxFROM) {
      // An expression: the lexems joined without blanks; a name right after
      // an operand at depth 0 is held as the alias.
      isExpr = true;
      if (haveName) expr = table.empty() ? name : table + "." + name;
      int depth = 0;
      // A comma or FROM inside brackets belongs to the expression, as in extract(year from d).
      while (code != lcEnd && !(depth == 0 && (code == lxComma || code == lxFROM))) {
        if (code == lxLeftBracket) ++depth;
        if (code == lxRightBracket) --depth;
        if (depth == 0 && code == lxAS) {
          // The lexem AS is left out of the text. Recording it as prev makes the name after it
          // count as following an operand, so that name is held as the alias.
          prev = lxAS;
          code = p.GetNext(lexem);
          continue;
        }
        // Another lexem follows the held name, so it was no alias but part of the expression, and
        // it goes back into the text first.
        if (!alias.empty()) {
          expr += alias;
          alias.clear();
        }
        const bool operand = prev == lcIdent || prev == lcNumber || prev == lcString || IsKeywordCode(prev) ||
                             prev == lxRightBracket;
        // For a + b c, the name b follows + and joins the text, while c follows the operand b and
        // is held: Expr is a+b and Alias is c. In f(x) y the bracket makes y the alias, and x at
        // depth 1 is never considered.
        if (depth == 0 && (code == lcIdent || IsKeywordCode(code)) && operand) {
          alias = lexem;
        } else {
          expr += lexem;
        }
        prev = code;
        code = p.GetNext(lexem);
      }
    } else if (haveName && table.empty() && TSQLParser::IsNullLexem(name)) {
      // A bare NULL looks like a column name but is a value, so it is stored as an expression.
      isExpr = true;
      expr = name;
    }

    auto item = std::make_unique<TCRColumnInfo>();
    if (isExpr) {
      item->Expr = expr;
    } else {
      item->Name = NormalizeName(name, false, true);
      item->Table = NormalizeName(table, false, true);
    }
    item->TableIndex = -1;
    item->Alias = NormalizeName(alias, false, true);
    // The pointer is released only after Add has returned, so the item is still freed if Add
    // throws.
    ColumnsInfo.Add(item.get());
    (void)item.release();  // the list owns it now
    if (code == lcEnd || code == lxFROM) return;
  }
}

// ---------------------------------------------------------------------------

std::string ExtractListItem(const std::string& Text, int32_t& Pos) {
  // Pos is 1-based, and values below 1 mean the start. An empty item and the end of the text both
  // return an empty string; the end is told by Pos being past the length.
  const size_t start = Pos < 1 ? 0 : static_cast<size_t>(Pos - 1);
  if (start >= Text.size()) {
    Pos = static_cast<int32_t>(Text.size()) + 1;
    return std::string();
  }
  const size_t semi = Text.find(';', start);
  const size_t end = semi == std::string::npos ? Text.size() : semi;
  std::string item = Trim(Text.substr(start, end - start));
  // semi is 0-based, so + 2 gives the 1-based position after the semicolon. For "a; b" the first
  // call returns a and sets Pos to 3; the second returns b and sets it to 5, one past the length.
  Pos = static_cast<int32_t>(semi == std::string::npos ? Text.size() + 1 : semi + 2);
  return item;
}

std::string QuoteStringLiteral(const std::string& Text) {
  std::string out;
  out.reserve(Text.size() + 2);
  out.push_back('\'');
  for (char c : Text) {
    out.push_back(c);
    // Only the single quote is doubled, so it's becomes 'it''s'; a backslash is copied as it
    // stands.
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

namespace {
// Made through the virtual constructor, without a parser class.
std::unique_ptr<TSQLInfo>& DefaultSQLInfoSlot() {
  // Created on the first call, so use from another unit's static initialization works too. It has
  // no parser class: naming routines work, but CreateParser and the statement readings that use it
  // raise the assertion.
  static std::unique_ptr<TSQLInfo> info = TSQLInfo::Class().Create(nullptr);
  return info;
}
// Refers to the slot so that the default object is created while the program loads, even if
// nothing has asked for it yet.
[[maybe_unused]] const bool kDefaultSQLInfoAtLoad = (DefaultSQLInfoSlot(), true);
}  // namespace

TSQLInfo& DefaultSQLInfo() { return *DefaultSQLInfoSlot(); }

}  // namespace tavrin
