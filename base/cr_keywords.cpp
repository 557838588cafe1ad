// The base lexer's shared symbol and keyword tables (cr_keywords.h). They are
// function-local statics, so a parser made during another unit's static
// initialisation still finds them built; the namespace-scope initialiser
// below builds them at load otherwise. Each table is filled, then sorted.
#include "base/cr_keywords.h"

namespace tavrin {

namespace {

struct TBaseTables {
  TLexemList Symbols;
  TLexemList Keywords;

  TBaseTables() {
    // Codes 1 .. 28 in this order.
    static const char kSymbols[] = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`";
    for (int i = 0; kSymbols[i] != 0; ++i) Symbols.Add(std::string(1, kSymbols[i]), i + 1);
    Symbols.Sort();
    Keywords.Add("AND", 29);
    Keywords.Add("NOT", 30);
    Keywords.Add("OR", 31);
    Keywords.Sort();
  }
};

TBaseTables& Tables() {
  static TBaseTables tables;
  return tables;
}

[[maybe_unused]] const bool kBuiltAtLoad = (Tables(), true);

}  // namespace

const TLexemList& BaseSymbolList() { return Tables().Symbols; }
const TLexemList& BaseKeywordList() { return Tables().Keywords; }

}  // namespace tavrin
