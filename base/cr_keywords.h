// The shared tables of the base lexer: the symbol table (the 28 punctuation
// characters "!" .. grave accent, codes 1 .. 28 in character order) and the
// keyword table ("AND" 29, "NOT" 30, "OR" 31). Both are built when the
// library loads (or by the first caller during static initialisation, which
// comes first) and freed when it unloads; in between they are only read.
#pragma once

#include "base/cr_parser.h"

namespace tavrin {

const TLexemList& BaseSymbolList();
const TLexemList& BaseKeywordList();

}  // namespace tavrin
