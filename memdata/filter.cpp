// The filter language: lexeme tables, TBoolParser and the recursive-descent
// grammar that builds expression trees (OR < AND < NOT < comparison < + - <
// * /). Every node goes into the condition's creation list the moment it is
// made, so a failure anywhere frees everything built so far exactly once.
#include "memdata/filter.h"

#include <ctime>

#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "memdata/data.h"
#include "memdata/field_desc.h"
#include "memdata/locale_compare.h"

namespace tavrin {

namespace {

// Turns a filter text into an expression tree. CreateExpression starts a TBoolParser, and Next
// moves it one lexeme on into Code and Lexeme, which the grammar methods from OrExpr down to
// Primary share. Each of them starts with Code on its first lexeme and leaves it on the first one
// it did not use, so they chain without pushing anything back. NewNode supplies the nodes, and
// GetFieldDesc, which a descendant may override, resolves the names. Evaluate later hands the
// finished tree to a TExpressionEvaluator.
std::unique_ptr<TLexemList> MakeTable(std::initializer_list<std::pair<const char*, int32_t>> items) {
  auto list = std::make_unique<TLexemList>();
  for (const auto& [text, code] : items) list->Add(text, code);
  list->Sort();
  list->BuildIndex();
  return list;
}

// Filled at load; read-only afterwards.
const TLexemList& SymbolTable() {
  // Built on the first call, so code that asks for the table while other files' statics are still
  // being set up also gets a filled one.
  static const std::unique_ptr<TLexemList> table = MakeTable({
      {"=", flEqual}, {">", flMore}, {"<", flLess}, {">=", flMoreEqual}, {"<=", flLessEqual},
      {"<>", flNoEqual}, {"(", flOpen}, {")", flClose}, {"-", flMinus}, {"+", flPlus}, {"*", flMul},
      {"/", flDiv}, {"[", flSqOpen}, {"]", flSqClose},
  });
  return *table;
}

const TLexemList& KeywordTable() {
  // SUBSTR and SUBSTRING share one code, so the grammar cannot tell them apart. GETDATE has its
  // own code and is read as a constant, not as a function.
  static const std::unique_ptr<TLexemList> table = MakeTable({
      {"AND", flAnd}, {"FALSE", flFalse}, {"IS", flIs}, {"LIKE", flLike}, {"NOT", flNot},
      {"NULL", flNull}, {"OR", flOr}, {"TRUE", flTrue}, {"IN", flIn}, {"LOWER", flLower},
      {"UPPER", flUpper}, {"BETWEEN", flBetween}, {"YEAR", flYear}, {"MONTH", flMonth},
      {"DAY", flDay}, {"HOUR", flHour}, {"MINUTE", flMinute}, {"SECOND", flSecond},
      {"GETDATE", flGetDate}, {"DATE", flDate}, {"TIME", flTime}, {"TRIM", flTrim},
      {"TRIMLEFT", flTrimLeft}, {"TRIMRIGHT", flTrimRight}, {"SUBSTRING", flSubstring},
      {"SUBSTR", flSubstring},
  });
  return *table;
}

// Both tables exist before any record set can parse.
[[maybe_unused]] const bool g_tablesFilled = (SymbolTable(), KeywordTable(), true);

// Relies on the numeric order of TFilterLexem: 28 to 33 and 35 to 40 are functions, while 34,
// flGetDate, lies between them and is left out. A code inserted into either range becomes a
// function here and also needs a case in FunctionType.
bool IsFunctionCode(int32_t code) noexcept {
  return code == flLower || code == flUpper || (code >= flYear && code <= flSecond) ||
         (code >= flDate && code <= flSubstring);
}

TExpressionType FunctionType(int32_t code) noexcept {
  switch (code) {
    case flLower: return ntLower;
    case flUpper: return ntUpper;
    case flYear: return ntYear;
    case flMonth: return ntMonth;
    case flDay: return ntDay;
    case flHour: return ntHour;
    case flMinute: return ntMinute;
    case flSecond: return ntSecond;
    case flDate: return ntDate;
    case flTime: return ntTime;
    case flTrim: return ntTrim;
    case flTrimLeft: return ntTrimLeft;
    case flTrimRight: return ntTrimRight;
    // Stands for flSubstring, the one function code without a case, because FunctionCall is
    // entered after IsFunctionCode has accepted the code.
    default: return ntSubstring;
  }
}

// The text of a string literal: each doubled single quote becomes one.
std::string Unquote(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    // The first quote of a pair is already copied, so stepping over the second leaves one: it''s
    // becomes it's, and four quotes in a row become two. A single quote stays as it is.
    if (s[i] == '\'' && i + 1 < s.size() && s[i + 1] == '\'') ++i;
  }
  return out;
}

// A number lexeme: with "." first, then with the locale's separator.
double NumberValue(const std::string& text) {
  TFormatSettings dot = DefaultFormatSettings();
  dot.DecimalSeparator = '.';
  double d;
  if (TryStrToFloat(text, d, dot)) return d;
  // A text already written with the locale's separator has no dot to replace and goes to
  // StrToFloat unchanged, such as 1,5 where the comma is the separator.
  std::string local = text;
  for (char& c : local)
    if (c == '.') c = DefaultFormatSettings().DecimalSeparator;
  return static_cast<double>(StrToFloat(local));
}

TDateTime NowLocal() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  // tm counts years from 1900 and months from 0. It can report second 60 for a leap second, which
  // is held at 59 to stay within an ordinary minute.
  return EncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                        local.tm_sec > 59 ? 59 : local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000));
}

bool IsCalculated(const TFieldDesc* fd) noexcept {
  return fd && (fd->FieldDescKind == fdkCalculated || fd->FieldDescKind == fdkInternalCalc);
}

}  // namespace

const TLexemList& FilterSymbolLexems() { return SymbolTable(); }
const TLexemList& FilterKeywordLexems() { return KeywordTable(); }

// ---- TBoolParser ----

TBoolParser::TBoolParser(const std::string& Text) : TParser(Text) { TBoolParser::InitParser(); }

// The constructor names this version explicitly, because a virtual call made while TParser is
// being constructed would not reach the override. The base runs first so that the settings below
// are the ones that last.
void TBoolParser::InitParser() {
  TParser::InitParser();
  SymbolList = &SymbolTable();
  KeywordList = &KeywordTable();
  OmitComment = true;
}

// Inside [ ] a quote belongs to the field name, so [it's] does not open a string that would
// swallow the closing bracket.
bool TBoolParser::IsStringQuote(char Ch) const { return !BracketMode && TParser::IsStringQuote(Ch); }

void TBoolParser::SkipToChar(char Ch) {
  for (;;) {
    TParser::SkipToChar(Ch);
    // '' inside a single-quoted string is an escaped quote.
    if (Ch == '\'' && Pos + 1 <= TextLength && GetChar(Pos) == '\'' && GetChar(Pos + 1) == '\'') {
      Pos += 2;
      continue;
    }
    return;
  }
}

// ---- TCondition ----

TCondition::TCondition(TData* Data, std::string Text) : data_(Data), text_(std::move(Text)) {}

// The derived parts are already destroyed at this point, so just the tree and its list remain to
// be released.
TCondition::~TCondition() { TCondition::FreeExpression(); }

// Returns null for an unknown name, and without a data object for every name; the callers turn the
// null into an error.
TFieldDesc* TCondition::GetFieldDesc(const std::string& Name) { return data_ ? data_->FindField(Name) : nullptr; }

// The operand pointers do not own anything. That is why one node may hang below two parents and
// why nodes can be freed in list order, whatever the shape of the tree.
TExpressionNode* TCondition::NewNode(TExpressionType Type, TExpressionNode* Left, TExpressionNode* Right) {
  auto node = std::make_unique<TExpressionNode>();
  node->NodeType = Type;
  node->LeftOperand = Left;
  node->RightOperand = Right;
  node->NextNode = firstNode_;
  firstNode_ = node.release();  // owned by the creation list
  return firstNode_;
}

void TCondition::FreeExpression() noexcept {
  while (TExpressionNode* n = firstNode_) {
    // The link is read before the node is destroyed, since it lives inside the node.
    firstNode_ = n->NextNode;
    std::unique_ptr<TExpressionNode> owned(n);
  }
  // The root is itself in the list and is gone by now, so its pointer must not outlive the loop.
  root_ = nullptr;
}

void TCondition::Next() { Code = parser_->GetNext(Lexeme); }

// The old tree goes first, so neither a blank text nor a failed parse leaves the previous
// condition in force.
void TCondition::CreateExpression() {
  FreeExpression();
  if (Trim(text_).empty()) return;
  try {
    parser_ = std::make_unique<TBoolParser>(text_);
    parser_->Reset();
    // Loads the first lexeme, which OrExpr expects to find in Code.
    Next();
    TExpressionNode* root = OrExpr();
    // Walks the creation list instead of the tree, which also reaches fields held as function
    // arguments or in nested expressions without any recursion. One calculated field is enough,
    // and the flag is kept on the root, where UsesCalcFields reads it.
    for (TExpressionNode* n = firstNode_; n; n = n->NextNode) {
      if (n->NodeType == ntField && IsCalculated(n->FieldDesc)) {
        root->UsesCalcFields = true;
        break;
      }
    }
    // The grammar stops quietly at a lexeme it cannot use. For a = 1 b it returns the comparison
    // with Code on b, and the leftover is refused here, before root_ is set.
    if (Code != lcEnd) RaiseError();
    root_ = root;
  } catch (...) {
    parser_.reset();
    FreeExpression();
    throw;
  }
  parser_.reset();
}

TExpressionNode* TCondition::OrExpr() {
  TExpressionNode* left = AndExpr();
  while (Code == flOr) {
    Next();
    // Groups from the left: a OR b OR c becomes (a OR b) OR c. AndExpr has taken its whole chain
    // before the loop looks for the next OR, which gives AND the higher rank.
    left = NewNode(ntOr, left, AndExpr());
  }
  return left;
}

TExpressionNode* TCondition::AndExpr() {
  TExpressionNode* left = NotExpr();
  while (Code == flAnd) {
    Next();
    left = NewNode(ntAnd, left, NotExpr());
  }
  return left;
}

TExpressionNode* TCondition::NotExpr() {
  if (Code == flNot) {
    Next();
    // NOT covers one comparison: NOT a = 1 AND b = 2 means (NOT a = 1) AND b = 2.
    return NewNode(ntNot, Comparison());
  }
  return Comparison();
}

// Reads one operand and at most one comparison operator. In a = b = c the second sign stays unread
// and ends up as leftover text in CreateExpression.
TExpressionNode* TCondition::Comparison() {
  TExpressionNode* left = AddExpr();
  TExpressionType op = ntUnknown;
  switch (Code) {
    case flEqual: op = ntEqual; break;
    case flMore: op = ntMore; break;
    case flLess: op = ntLess; break;
    case flMoreEqual: op = ntMoreEqual; break;
    case flLessEqual: op = ntLessEqual; break;
    case flNoEqual: op = ntNoEqual; break;
    case flLike: op = ntLike; break;
    case flIs:
      Next();
      // IS NULL becomes an equality with a null constant. Code is still on NULL, so AddExpr reads
      // that word itself as the right operand.
      if (Code == flNull) return NewNode(ntEqual, left, AddExpr());
      if (Code != flNot) RaiseError();
      Next();
      if (Code != flNull) RaiseError();
      return NewNode(ntNoEqual, left, AddExpr());
    case flNot:
      Next();
      if (Code == flLike) {
        op = ntNotLike;
      } else if (Code == flIn) {
        Next();
        if (Code != flOpen) RaiseError();
        // The bracket gets its own code so that Primary, reached through AddExpr, reads a list of
        // values and not a bracketed expression.
        Code = flInOpen;
        return NewNode(ntNotIn, left, AddExpr());
      } else if (Code == flBetween) {
        op = ntNotBetween;
      } else {
        RaiseError();
      }
      break;
    case flIn:
      Next();
      if (Code != flOpen) RaiseError();
      Code = flInOpen;
      return NewNode(ntIn, left, AddExpr());
    case flBetween: op = ntBetween; break;
    // A bracket, a constant or a function name directly after a finished operand means that an
    // operator is missing, as in a (b).
    case flOpen: case flSqOpen: case flSqClose: case flFalse: case flNull: case flTrue: case flGetDate:
      RaiseError();
      return left;
    default:
      if (IsFunctionCode(Code)) RaiseError();
      // End, AND, OR, ")" and anything else end the comparison; what is
      // left over is refused by the caller.
      return left;
  }
  Next();
  if (op != ntBetween && op != ntNotBetween) return NewNode(op, left, AddExpr());
  // x BETWEEN a AND b: both comparisons refer to the one node x.
  if (op == ntNotBetween && Code != lcString && Code != lcNumber && Code != flMinus) RaiseError();
  TExpressionNode* low = AddExpr();
  // AddExpr stops at AND because it is no arithmetic sign. The word is used up here as part of
  // BETWEEN, before AndExpr could take it for a logical AND.
  if (Code != flAnd) RaiseError();
  Next();
  if (Code != lcString && Code != lcNumber && Code != flMinus) RaiseError();
  TExpressionNode* high = AddExpr();
  // x BETWEEN 1 AND 5 becomes x >= 1 AND x <= 5, with both ends included. The negated form below
  // becomes x < 1 OR x > 5, and a null x satisfies neither, since order comparisons with null are
  // false.
  if (op == ntBetween) return NewNode(ntAnd, NewNode(ntMoreEqual, left, low), NewNode(ntLessEqual, left, high));
  return NewNode(ntOr, NewNode(ntLess, left, low), NewNode(ntMore, left, high));
}

TExpressionNode* TCondition::AddExpr() {
  TExpressionNode* left = MulExpr();
  while (Code == flPlus || Code == flMinus) {
    const TExpressionType op = Code == flPlus ? ntPlus : ntMinus;
    Next();
    // Taking the previous result as the left operand keeps subtraction right: 10 - 4 - 3 is (10 -
    // 4) - 3 = 3, not 10 - (4 - 3) = 9.
    left = NewNode(op, left, MulExpr());
  }
  return left;
}

TExpressionNode* TCondition::MulExpr() {
  TExpressionNode* left = Primary();
  while (Code == flMul || Code == flDiv) {
    const TExpressionType op = Code == flMul ? ntMul : ntDiv;
    Next();
    // Also groups from the left, so 8 / 4 * 2 is (8 / 4) * 2 = 4.
    left = NewNode(op, left, Primary());
  }
  return left;
}

TExpressionNode* TCondition::FieldNode(const std::string& Name) {
  TFieldDesc* fd = GetFieldDesc(Name);
  // An unknown name raises its own message with the name in it, not the general one of RaiseError.
  // The node points at the descriptor and does not own it.
  if (!fd) throw Exception(Format(SFieldNotFound, Name.c_str()));
  TExpressionNode* node = NewNode(ntField);
  node->FieldDesc = fd;
  return node;
}

TExpressionNode* TCondition::Primary() {
  switch (Code) {
    case lcString: {
      TExpressionNode* node = NewNode(ntValue);
      node->Value = Variant(Unquote(Lexeme));
      Next();
      return node;
    }
    case lcNumber: {
      TExpressionNode* node = NewNode(ntValue);
      node->Value = Variant(NumberValue(Lexeme));
      Next();
      return node;
    }
    case lcIdent: {
      std::string name = Lexeme;
      Next();
      // Joins a dotted name into one text, so a.b.c is looked up as a single field name.
      while (Code == lcSymbol && Lexeme == ".") {
        Next();
        if (Code != lcIdent) RaiseError();
        name += "." + Lexeme;
        Next();
      }
      return FieldNode(name);
    }
    case flSqOpen: {
      std::string name;
      // The modes change before the first Next, so the lexeme right after the bracket is already
      // read by them. Blanks then arrive as lexemes of their own, and the pieces of [Order Date]
      // join with the blank kept.
      parser_->BracketMode = true;
      parser_->OmitBlank = false;
      parser_->KeywordsOff = true;
      struct Restore {
        TBoolParser& p;
        ~Restore() {
          p.BracketMode = false;
          p.OmitBlank = true;
          p.KeywordsOff = false;
        }
      } restore{*parser_};
      for (Next(); Code != flSqClose && Code != lcEnd; Next()) name += Lexeme;
      TExpressionNode* node = FieldNode(name);
      // The modes go back before the next lexeme is read, otherwise the text behind the closing
      // bracket would still be read as part of a name. Restore covers the way out through an
      // exception.
      parser_->BracketMode = false;
      parser_->OmitBlank = true;
      parser_->KeywordsOff = false;
      if (Code == flSqClose) Next();
      return node;
    }
    case flOpen: {
      Next();
      TExpressionNode* node = OrExpr();
      if (Code != flClose) RaiseError();
      Next();
      return node;
    }
    case flInOpen:
      return ValueList();
    case flMinus: {
      Next();
      if (Code != lcIdent && Code != lcNumber && Code != flOpen && Code != flPlus) RaiseError();
      TExpressionNode* minusOne = NewNode(ntValue);
      minusOne->Value = Variant(int32_t{-1});
      // Unary minus is a multiplication by -1 that binds to the next primary alone: -a + b is (-1
      // * a) + b.
      return NewNode(ntMul, minusOne, Primary());
    }
    case flPlus:
      Next();
      if (Code != lcIdent && Code != lcNumber && Code != flOpen && Code != flPlus && Code != flMinus) RaiseError();
      // Unary plus leaves no node in the tree.
      return Primary();
    case flNot:
      Next();
      return NewNode(ntNot, Primary());
    case flTrue: case flFalse: case flNull: {
      TExpressionNode* node = NewNode(ntValue);
      node->Value = Code == flTrue ? Variant(true) : Code == flFalse ? Variant(false) : Variant::Null();
      Next();
      return node;
    }
    case flGetDate: {
      // The instant of parsing, kept by the tree.
      TExpressionNode* node = NewNode(ntValue);
      node->Value = Variant::FromDate(NowLocal());
      Next();
      return node;
    }
    default:
      if (IsFunctionCode(Code)) return FunctionCall();
      RaiseError();
  }
  return nullptr;
}

// Returns the first argument, not the function: the function node hangs in its LeftOperand and
// further arguments are chained through RightOperand. SUBSTRING(name, 2, 3) gives the node name
// with ntSubstring on the left and 2 on the right, whose own right is 3. The evaluator depends on
// this shape.
TExpressionNode* TCondition::FunctionCall() {
  // Code and Lexeme are copied because the next call of Next overwrites them.
  const int32_t nameCode = Code;
  const std::string name = Lexeme;
  const int minArgs = nameCode == flSubstring ? 2 : 1;
  const int maxArgs = nameCode == flSubstring ? 3 : 1;
  TExpressionNode* f = NewNode(FunctionType(nameCode));
  Next();
  int opened = 0;
  // Extra brackets are counted, so LOWER((name)) is accepted as long as the same number closes at
  // the end.
  while (Code == flOpen) {
    ++opened;
    Next();
  }
  if (opened == 0) {
    // A field named like the function.
    TFieldDesc* fd = GetFieldDesc(name);
    if (!fd) RaiseError();
    f->NodeType = ntField;
    f->FieldDesc = fd;
    return f;
  }
  TExpressionNode* first = nullptr;
  if (Code == lcString || Code == lcIdent) {
    first = Primary();
  } else if (IsFunctionCode(Code)) {
    // The wrapper is needed because an argument has one LeftOperand for one function. In
    // UPPER(TRIM(name)) the name carries TRIM, and the wrapper nests it and carries UPPER.
    first = NewNode(ntValue);
    first->NestedExpression = FunctionCall();
  } else {
    RaiseError();
  }
  first->LeftOperand = f;
  int count = 1;
  TExpressionNode* last = first;
  while (count < minArgs || Code != flClose) {
    if (count >= maxArgs) RaiseError();
    Next();  // the separator, whatever it is
    if (Code != lcString && Code != lcNumber && Code != lcIdent) RaiseError();
    TExpressionNode* arg = Primary();
    last->RightOperand = arg;
    last = arg;
    ++count;
  }
  for (int i = 0; i < opened; ++i) {
    if (Code != flClose) RaiseError();
    Next();
  }
  return first;
}

TExpressionNode* TCondition::ValueList() {
  std::vector<Variant> items;
  {
    const char saved = parser_->DecimalSeparator;
    // With a comma as decimal separator IN (1,5) could be read as the one number 1.5; the dot
    // makes it the two values 1 and 5. The old separator is back before the lexeme after the list
    // is read.
    parser_->DecimalSeparator = '.';
    struct Restore {
      TBoolParser& p;
      char sep;
      ~Restore() { p.DecimalSeparator = sep; }
    } restore{*parser_, saved};
    Next();
    if (Code == flClose || Code == lcEnd) RaiseError();
    while (Code != flClose) {
      if (Code == lcEnd) RaiseError();
      if (Code == lcSymbol && Lexeme == ",") {
        Next();
        continue;
      }
      // A sign is put in front of the text before conversion, so - and 5 become the number -5.
      std::string sign;
      if (Code == flMinus || Code == flPlus) {
        sign = Lexeme;
        Next();
      }
      if (Code == lcNumber) items.emplace_back(NumberValue(sign + Lexeme));
      else if (Code == lcString) items.emplace_back(sign + Unquote(Lexeme));
      else RaiseError();
      Next();
    }
  }
  TExpressionNode* node = NewNode(ntValue);
  node->Value = VarArrayOf(items);
  Next();
  return node;
}

bool TCondition::Evaluate() const {
  if (!root_ || !data_) return true;
  TExpressionEvaluator evaluator(*data_);
  return evaluator.EvaluateBoolean(root_);
}

// ---- the condition classes ----

void TFilter::RaiseError() { throw Exception("Illegal filter expression"); }
void TAggregateExpression::RaiseError() { throw Exception("Illegal aggregate expression"); }
void TInternalCalcExpression::RaiseError() { throw Exception("Illegal internal calc expression"); }
void TConstraint::RaiseError() { throw Exception("Illegal constraint expression"); }

TConstraint::TConstraint(TData* Data, const std::string& Text, const std::string& Message)
    : TCondition(Data, Text), ErrorMessage(Message) {}

TConstraint::TConstraint(TData* Data, const std::string& Text, const std::string& Message, bool Parse)
    : TConstraint(Data, Text, Message) {
  // A virtual call from this constructor cannot reach a descendant's GetFieldDesc, so a descendant
  // that overrides it has to parse from its own constructor.
  if (Parse) CreateExpression();
}

void TConstraint::CreateExpression() {
  // GetFieldDesc may raise this flag during the parse, so it is cleared before the parse and not
  // after it.
  ReferencesOtherFields = false;
  TCondition::CreateExpression();
}

void TConstraint::FreeExpression() noexcept {
  TCondition::FreeExpression();
  ReferencesOtherFields = false;
  FieldAlias.clear();
}

void TConstraint::RaiseViolation() const { throw Exception(ErrorMessage); }

TFieldConstraint::TFieldConstraint(TData* Data, const std::string& Text, const std::string& Message,
                                   TFieldDesc* Field, bool Parse)
    : TConstraint(Data, Text, Message), FieldDesc(Field) {
  // By now FieldDesc is stored and the override below is in effect; the parse needs both.
  if (Parse) CreateExpression();
}

TFieldDesc* TFieldConstraint::GetFieldDesc(const std::string& Name) {
  if (TFieldDesc* fd = TCondition::GetFieldDesc(Name)) {
    if (!FieldDesc || !LocaleSameText(fd->Name, FieldDesc->Name)) ReferencesOtherFields = true;
    return fd;
  }
  // The first unknown name stands for the constrained field itself.
  if (FieldAlias.empty()) FieldAlias = Name;
  return LocaleSameText(Name, FieldAlias) ? FieldDesc : nullptr;
}

}  // namespace tavrin
