// The SQL dialect as the database-neutral code sees it: identifier quote
// characters and case, quoting and normalising of (dotted) names, name lists,
// and a light reading of a SELECT that finds the tables of its FROM list and
// the items of its select list.
//
//  - Quoting follows the bracket rule of T-SQL for every dialect: Quote
//    doubles each right quote character inside the name, a text counts as
//    quoted only when it starts with the left and ends with the right quote
//    and its inside holds no undoubled right quote, and UnQuote undoes the
//    doubling. So no name, however it is spelt, can close the identifier it
//    is written into.
//  - NormalizeName and SplitObjectName read quoted parts the same way (a
//    doubled right quote stays inside its part).
//  - The statement readings create one parser of ParserClass (a TSQLParser
//    descendant) and free it on every path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "access/sql_parser.h"
#include "base/cr_lists.h"
#include "base/rtl_classes.h"

namespace tavrin {

enum TIdentCase : uint8_t { icUpper = 0, icLower = 1, icMixed = 2, icMixedCaseSensitive = 3 };

// The parts of a dotted object name, quotes kept: server (Extra, a linked
// server's name).database (Catalog).schema.object.
struct TSQLObjectInfo {
  std::string Name;
  std::string Schema;
  std::string Catalog;
  std::string Extra;
};

// ---------------------------------------------------------------------------
// Tables of a FROM list.

class TCRTablesInfo;

class TCRTableInfo : public TObject {
 public:
  TAVRIN_CLASS(TCRTableInfo, TObject)

  explicit TCRTableInfo(TCRTablesInfo* Owner);

  virtual std::string GetFullName() const { return TableName; }
  // Hook for descendants that keep more per table.
  virtual void TableChanged() {}

  TCRTablesInfo* GetOwner() const noexcept { return Owner; }
  int32_t GetIndex() const noexcept { return Index; }
  const std::string& GetTableName() const noexcept { return TableName; }
  const std::string& GetTableAlias() const noexcept { return TableAlias; }
  // Store the text and rebuild the owner's matching index.
  void SetTableName(const std::string& Value);
  void SetTableAlias(const std::string& Value);

 private:
  friend class TCRTablesInfo;
  TCRTablesInfo* Owner;  // not owned
  int32_t Index = -1;
  std::string TableName;
  std::string TableAlias;
};

using TCRTableInfoClass = TClassRef<TCRTableInfo, TCRTablesInfo*>;

class TCRTablesInfo : public TObject {
 public:
  TAVRIN_CLASS(TCRTablesInfo, TObject)

  explicit TCRTablesInfo(const TCRTableInfoClass& TableInfoClass);
  ~TCRTablesInfo() override;
  TCRTablesInfo(const TCRTablesInfo&) = delete;
  TCRTablesInfo& operator=(const TCRTablesInfo&) = delete;

  virtual void BeginUpdate() { ++UpdateCount; }
  virtual void EndUpdate();

  TCRTableInfo* Add();
  int32_t Count() const noexcept { return static_cast<int32_t>(Items.size()); }
  // Raises EListError "List index (%d) out of bounds" outside 0 .. Count - 1.
  TCRTableInfo* GetItem(int32_t Index) const;
  // Replaces (and frees) the item at Index; ignored out of range. The list
  // takes ownership of Item.
  void SetItem(int32_t Index, std::unique_ptr<TCRTableInfo> Item);
  int32_t IndexOf(const TCRTableInfo* Item) const noexcept;
  int32_t IndexByName(const std::string& Name) const;
  int32_t IndexByAlias(const std::string& Alias) const;
  TCRTableInfo* FindByName(const std::string& Name) const;
  TCRTableInfo* FindTable(const std::string& Name, const std::string& Alias, bool StrictAlias) const;
  void Clear();
  bool GetCaseSensitive() const noexcept { return CaseSensitive; }
  void SetCaseSensitive(bool Value);

 private:
  friend class TCRTableInfo;
  void RebuildNameIndex();
  void RebuildAliasIndex();
  bool SameText(const std::string& A, const std::string& B) const;
  int32_t IndexBy(const std::string& Text, bool Alias) const;

  bool CaseSensitive = false;
  std::vector<std::unique_ptr<TCRTableInfo>> Items;
  int32_t UpdateCount = 0;
  const TCRTableInfoClass* TableInfoClass;
  TStringList NameIndex;   // objects: the items (not owned)
  TStringList AliasIndex;  // objects: the items (not owned)
};

// ---------------------------------------------------------------------------
// Items of a select list.

class TCRColumnInfo : public TObject {
 public:
  TAVRIN_CLASS(TCRColumnInfo, TObject)

  std::string Name;
  std::string Table;
  int32_t TableIndex = -1;
  std::string Expr;
  std::string Alias;
};

class TCRColumnsInfo : public TCRObjectList {
 public:
  TCRColumnInfo* GetItem(int32_t Index) const { return static_cast<TCRColumnInfo*>(Items(Index)); }
};

// ---------------------------------------------------------------------------

class TSQLInfo;
using TSQLInfoClass = TClassRef<TSQLInfo, const TParserClass*>;

class TSQLInfo : public TObject {
 public:
  TAVRIN_CLASS(TSQLInfo, TObject)

  // ParserClass (not owned, may be null) is needed by the statement readings.
  explicit TSQLInfo(const TParserClass* ParserClass);

  const TParserClass* ParserClass;

  // 1. Hook after a column name of the select list.
  virtual void ParseColumnNameExt(TSQLParser& Parser, int32_t& Code, std::string& Lexem);
  // 2., 3. Identifier characters.
  virtual bool NeedsQuotesAtStart(char Ch, TIdentCase IdentCase) const;
  virtual bool NeedsQuotesInside(char Ch, TIdentCase IdentCase) const;
  // 4. An AS between a table name and its alias is skipped.
  virtual bool AsBeforeTableAlias() const { return true; }
  // 5. A keyword of code 134 before a table name is skipped.
  virtual bool SkipsKeyword134() const { return false; }
  // 6. Hook after a table name of the FROM list; Code/Lexem hold the lexem
  // after the name.
  virtual void ParseTableNameExt(TSQLParser& Parser, int32_t& Code, std::string& Lexem);
  // 8. .. 14.
  virtual char LeftQuote() const { return '"'; }
  virtual char RightQuote() const { return '"'; }
  virtual TIdentCase IdentCase() const { return icMixed; }
  virtual bool ParamQuoteAllowed() const { return true; }
  virtual char ProcedureOverloadSeparator() const { return ':'; }
  virtual bool IsCursorKeyword(int32_t /*Code*/) const { return false; }
  virtual bool HasReturningClause() const { return false; }
  // 15. .. 18.
  virtual std::string Quote(const std::string& Name, char LQ, char RQ) const;
  virtual std::string UnQuote(const std::string& Name) const;
  virtual bool IsQuoted(const std::string& Name) const;
  virtual bool QuotesNeeded(const std::string& Name) const;
  // 19., 20.
  virtual std::string NormalizeName(const std::string& Name, bool QuoteNames = false, bool Unquote = false) const;
  virtual std::string NormalizeName(const std::string& Name, char LQ, char RQ, bool QuoteNames, bool Unquote) const;
  // 21. Up to four parts from the right; returns how many the name has
  // (more than four: the leftmost are not kept, and the name names nothing).
  virtual size_t SplitObjectName(const std::string& Name, TSQLObjectInfo& Info) const;
  // 22., 23.
  virtual void ParseTablesInfo(const std::string& SQL, TCRTablesInfo& TablesInfo);
  virtual void ParseColumnsInfo(const std::string& SQL, TCRColumnsInfo& ColumnsInfo);
  // 24., 25.
  virtual std::string NamesToText(const TStringList& List, bool Normalize = true,
                                  const std::string& Separator = ",") const;
  virtual void TextToNames(const std::string& Text, TStringList& List, bool Normalize = true) const;

  std::string Quote(const std::string& Name) const { return Quote(Name, LeftQuote(), RightQuote()); }
  std::string QuoteIfNeed(const std::string& Name) const { return QuotesNeeded(Name) ? Quote(Name) : Name; }

  static const TSQLInfoClass& Class();

 protected:
  // True when Name is quoted with LQ/RQ under the doubling rule.
  static bool IsQuotedWith(const std::string& Name, char LQ, char RQ);

 private:
  std::unique_ptr<TSQLParser> CreateParser(const std::string& SQL) const;
  void ReadFromList(TSQLParser& Parser, TCRTablesInfo& TablesInfo, bool Nested);
};

// The text from Pos (1-based) up to the next ";" or the end, trimmed; Pos
// moves past that ";" (to Text.size() + 1 at the end).
std::string ExtractListItem(const std::string& Text, int32_t& Pos);
// "'" + Text with every "'" doubled + "'".
std::string QuoteStringLiteral(const std::string& Text);

// The process-wide SQL information used where no command gives one (no
// parser class); created while the library loads, never replaced, freed
// at exit.
TSQLInfo& DefaultSQLInfo();

}  // namespace tavrin
