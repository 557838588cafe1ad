// The filter language of the data model: its lexeme tables, the lexer
// TBoolParser, the expression tree (TExpressionNode) and the conditions that
// build it (TFilter, TAggregateExpression, TInternalCalcExpression,
// TConstraint, TFieldConstraint), plus the evaluator that computes a tree on
// a data object's FilterRecBuf.
// Invariants: every node of a tree was created by its condition and is
// linked in the condition's creation list (NextNode); nodes may be shared
// inside the tree (BETWEEN refers to its left operand twice), so they are
// freed only through that list, each exactly once. A condition without a
// tree accepts every row. The lexeme tables are filled once at load and only
// read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/cr_parser.h"
#include "base/rtl_variant.h"
#include "memdata/data_types.h"

namespace tavrin {

class TData;
class TFieldDesc;

// Codes of the filter symbol and keyword tables; 8 is the "(" of an IN list.
enum TFilterLexem : int32_t {
  flEqual = 1, flMore = 2, flLess = 3, flMoreEqual = 4, flLessEqual = 5, flNoEqual = 6,
  flOpen = 7, flInOpen = 8, flClose = 9, flMinus = 10, flPlus = 11, flMul = 12, flDiv = 13,
  flSqOpen = 14, flSqClose = 15,
  flAnd = 16, flFalse = 17, flIs = 18, flLike = 19, flNot = 20, flNull = 21, flOr = 22, flTrue = 23,
  flIn = 24, flLower = 25, flUpper = 26, flBetween = 27, flYear = 28, flMonth = 29, flDay = 30,
  flHour = 31, flMinute = 32, flSecond = 33, flGetDate = 34, flDate = 35, flTime = 36, flTrim = 37,
  flTrimLeft = 38, flTrimRight = 39, flSubstring = 40,
};

const TLexemList& FilterSymbolLexems();
const TLexemList& FilterKeywordLexems();

enum TExpressionType : uint8_t {
  ntUnknown, ntEqual, ntMore, ntLess, ntMoreEqual, ntLessEqual, ntNoEqual, ntAnd, ntOr, ntNot,
  ntField, ntValue, ntTrue, ntFalse, ntLike, ntNotLike, ntIn, ntNotIn, ntLower, ntUpper, ntBetween,
  ntNotBetween, ntYear, ntMonth, ntDay, ntHour, ntMinute, ntSecond, ntDate, ntTime, ntTrim,
  ntTrimLeft, ntTrimRight, ntSubstring, ntPlus, ntMinus, ntMul, ntDiv, ntMatch, ntGlob, ntRegExp,
  ntIsNull, ntIsNotNull,
};

// The lexer of the filter language: blanks skipped, keywords upper-cased,
// comments /* */ and // to the end of the line, '' inside a string is one
// quote. BracketMode (set while a [name] is read) makes quotes plain.
class TBoolParser : public TParser {
 public:
  TAVRIN_CLASS(TBoolParser, TParser)
  explicit TBoolParser(const std::string& Text);
  bool BracketMode = false;

 protected:
  void InitParser() override;
  bool IsStringQuote(char Ch) const override;
  void SkipToChar(char Ch) override;
};

struct TExpressionNode {
  TExpressionNode* NextNode = nullptr;
  TExpressionType NodeType = ntUnknown;
  TExpressionNode* LeftOperand = nullptr;
  TExpressionNode* RightOperand = nullptr;
  TExpressionNode* NestedExpression = nullptr;
  TFieldDesc* FieldDesc = nullptr;
  Variant Value;
  bool UsesCalcFields = false;
};

class TCondition : public TObject {
 public:
  TAVRIN_CLASS(TCondition, TObject)
  TCondition(TData* Data, std::string Text);
  ~TCondition() override;
  TCondition(const TCondition&) = delete;
  TCondition& operator=(const TCondition&) = delete;

  [[noreturn]] virtual void RaiseError() = 0;
  virtual TFieldDesc* GetFieldDesc(const std::string& Name);
  // Builds the tree from the text; a blank text builds none. On failure no
  // tree is left and the failure passes on.
  virtual void CreateExpression();
  virtual void FreeExpression() noexcept;

  TData* Data() const noexcept { return data_; }
  TExpressionNode* Root() const noexcept { return root_; }
  const std::string& Text() const noexcept { return text_; }
  void SetText(const std::string& Value) { text_ = Value; }
  bool HasExpression() const noexcept { return root_ != nullptr; }
  bool UsesCalcFields() const noexcept { return root_ && root_->UsesCalcFields; }
  // The tree's value on the data object's FilterRecBuf (true without a tree).
  bool Evaluate() const;

 protected:
  int32_t Code = 0;
  std::string Lexeme;

 private:
  TExpressionNode* NewNode(TExpressionType Type, TExpressionNode* Left = nullptr,
                           TExpressionNode* Right = nullptr);
  void Next();
  TExpressionNode* OrExpr();
  TExpressionNode* AndExpr();
  TExpressionNode* NotExpr();
  TExpressionNode* Comparison();
  TExpressionNode* AddExpr();
  TExpressionNode* MulExpr();
  TExpressionNode* Primary();
  TExpressionNode* FieldNode(const std::string& Name);
  TExpressionNode* FunctionCall();
  TExpressionNode* ValueList();

  TData* data_;
  TExpressionNode* root_ = nullptr;
  TExpressionNode* firstNode_ = nullptr;  // the creation list
  std::unique_ptr<TBoolParser> parser_;   // only while parsing
  std::string text_;
};

class TFilter : public TCondition {
 public:
  TAVRIN_CLASS(TFilter, TCondition)
  using TCondition::TCondition;
  [[noreturn]] void RaiseError() override;
};

class TAggregateExpression : public TCondition {
 public:
  TAVRIN_CLASS(TAggregateExpression, TCondition)
  using TCondition::TCondition;
  [[noreturn]] void RaiseError() override;
};

class TInternalCalcExpression : public TCondition {
 public:
  TAVRIN_CLASS(TInternalCalcExpression, TCondition)
  using TCondition::TCondition;
  [[noreturn]] void RaiseError() override;
};

class TConstraint : public TCondition {
 public:
  TAVRIN_CLASS(TConstraint, TCondition)
  TConstraint(TData* Data, const std::string& Text, const std::string& ErrorMessage, bool Parse);
  [[noreturn]] void RaiseError() override;
  void CreateExpression() override;
  void FreeExpression() noexcept override;
  [[noreturn]] void RaiseViolation() const;

  std::string ErrorMessage;
  std::string FieldAlias;
  bool ReferencesOtherFields = false;

 protected:
  // For a descendant that must store its own fields before parsing.
  TConstraint(TData* Data, const std::string& Text, const std::string& ErrorMessage);
};

class TFieldConstraint : public TConstraint {
 public:
  TAVRIN_CLASS(TFieldConstraint, TConstraint)
  TFieldConstraint(TData* Data, const std::string& Text, const std::string& ErrorMessage,
                   TFieldDesc* FieldDesc, bool Parse);
  TFieldDesc* GetFieldDesc(const std::string& Name) override;

  TFieldDesc* FieldDesc;
};

// Evaluates trees against Data.FilterRecBuf. One field's value may be
// given instead of the stored one (a constraint judges the value being
// written).
class TExpressionEvaluator {
 public:
  explicit TExpressionEvaluator(TData& Data) : data_(Data) {}

  // Value (outside form, null: a null value) read in place of FieldDesc.
  void SetFieldValue(const TFieldDesc* FieldDesc, const void* Value, uint16_t ValueLen) noexcept {
    substField_ = FieldDesc;
    substValue_ = Value;
    substLen_ = ValueLen;
  }

  void Evaluate(const TExpressionNode* Node, Variant& Result, bool& UsesCalcFields);
  void Evaluate(const TExpressionNode* Node, Variant& Result);
  // The tree's value as a truth value (null and empty: false).
  bool EvaluateBoolean(const TExpressionNode* Node);
  void GetOperandFieldValue(const TFieldDesc& FieldDesc, Variant& Result);

  // Sets Data.FilterRecBuf to RecBuf and raises the constraint's message
  // when its tree is false for Value written into FieldDesc.
  static void CheckFieldConstraint(TData& Data, const TFieldDesc& FieldDesc, void* RecBuf, const void* Value,
                                   uint16_t ValueLen, const TConstraint* Constraint);
  // "%" and "*" any run, "_" one character, "\" escapes % * _ \ ; the text
  // is matched by code points, case-sensitively.
  static bool MatchPattern(const std::string& Text, const std::string& Pattern);

 private:
  // KeepNull: the value of an arithmetic operand, which stays null.
  Variant Eval(const TExpressionNode* Node, bool& UsesCalcFields, bool& NullFromCalc, bool KeepNull = false);
  Variant Operand(const TExpressionNode* Node, const TExpressionNode* Parent, bool& UsesCalcFields,
                  bool& NullFromCalc, TDataType& FieldType);
  Variant FieldValue(const TFieldDesc& FieldDesc, bool& UsesCalcFields, bool& NullFromCalc);
  Variant ApplyFunction(const TExpressionNode* Function, const Variant& V, const TExpressionNode* Args,
                        bool& UsesCalcFields, bool& NullFromCalc);

  TData& data_;
  const TFieldDesc* substField_ = nullptr;
  const void* substValue_ = nullptr;
  uint16_t substLen_ = 0;
};

}  // namespace tavrin
