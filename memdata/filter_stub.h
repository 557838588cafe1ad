// TFilter as the record set sees it: the text of a filter expression and the
// expression tree built from it. This stands in for the filter language
// (lexer, grammar, tree and its evaluation), which replaces this header and
// its source as a whole; the record set uses only the members declared here.
// Until then an expression that is not blank cannot be built: building it
// raises "Illegal filter expression" rather than showing every row.
#pragma once

#include <string>

namespace tavrin {

class TData;

class TFilter {
 public:
  TFilter(TData* Data, std::string Text) : data_(Data), text_(std::move(Text)) {}
  TFilter(const TFilter&) = delete;
  TFilter& operator=(const TFilter&) = delete;
  ~TFilter() { FreeExpression(); }

  const std::string& Text() const noexcept { return text_; }
  void SetText(const std::string& Value) { text_ = Value; }

  // Builds the tree from the text (a blank text builds none: every row is
  // shown). Raises on a text it cannot read.
  void CreateExpression();
  void FreeExpression() noexcept { hasTree_ = false; usesCalcFields_ = false; }

  // A tree exists.
  bool HasExpression() const noexcept { return hasTree_; }
  // The tree reads calculated fields (the record cache computes them first).
  bool UsesCalcFields() const noexcept { return usesCalcFields_; }
  // The tree's value on the data object's FilterRecBuf.
  bool Evaluate() const;

  TData* Data() const noexcept { return data_; }

 private:
  TData* data_;
  std::string text_;
  bool hasTree_ = false;
  bool usesCalcFields_ = false;
};

}  // namespace tavrin
