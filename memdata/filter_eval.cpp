// Evaluation of filter and constraint trees on a data object's
// FilterRecBuf: operands, comparisons with pattern matching, nulls,
// arithmetic and the functions. Values are variants; text is UTF-8 (8-bit)
// or UTF-16 (16-bit); patterns are matched by code points.
// A null result becomes false unless a calculated field contributed it.
#include <cmath>
#include <cwctype>
#include <limits>
#include <locale.h>

#include "base/encoding.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "memdata/data.h"
#include "memdata/filter.h"
#include "memdata/locale_compare.h"

namespace tavrin {

namespace {

// Computes an expression tree for the record in the data object's FilterRecBuf, which has to be
// set beforehand. EvaluateBoolean goes through Evaluate into Eval, which calls itself for logical
// nodes and fetches the two sides of a comparison or calculation through Operand. Functions are
// applied to the fetched values before they are compared. Two flags travel upwards with the
// results: whether a calculated field was read, and whether one of them was null. SetFieldValue
// replaces the stored value of one field for the life of the evaluator.
[[noreturn]] void EvalAssert(const char* what) { throw EAssertionFailed(what); }

// The ranges follow the order of TExpressionType: comparisons, the LIKE and IN kinds, and
// arithmetic. AND, OR and NOT lie outside because Eval handles them without fetching both operands
// first.
bool IsBinaryKind(TExpressionType t) noexcept {
  return (t >= ntEqual && t <= ntNoEqual) || (t >= ntLike && t <= ntNotIn) || (t >= ntPlus && t <= ntDiv);
}
bool IsFunctionKind(TExpressionType t) noexcept {
  // The range also takes in ntBetween and ntNotBetween, which ApplyFunction passes through
  // unchanged.
  return (t >= ntLower && t <= ntTrimRight) || t == ntSubstring;
}
bool IsDateType(TDataType t) noexcept { return t >= dtDate && t <= dtDateTime; }
bool IsCalculated(const TFieldDesc& fd) noexcept {
  return fd.FieldDescKind == fdkCalculated || fd.FieldDescKind == fdkInternalCalc;
}

bool Truth(const Variant& v) {
  // Null and empty are settled before AsBoolean is asked to convert anything.
  if (v.IsNull() || v.IsEmpty()) return false;
  return v.AsBoolean();
}

Variant ToDateTime(const Variant& v) {
  if (!VarIsStr(v)) return v;
  TDateTime d;
  // Strings are first read as date-time text; what that refuses is left to the variant's own
  // conversion. Values that are not strings have been returned untouched above.
  if (TryStrToDateTime(VarToStr(v), d)) return Variant::FromDate(d);
  return Variant::FromDate(v.AsDateTime());
}

Variant Upper(const Variant& v) {
  if (VarIsStr(v)) return Variant(LocaleUpperCase(VarToStr(v)));
  // The values of an IN list arrive as one array, so each string in it is converted on its own and
  // the other elements stay as they are.
  if (v.IsArray() && v.ArrayElementType() == varVariant) {
    Variant out = v;
    for (int32_t i = v.ArrayLowBound(); i <= v.ArrayHighBound(); ++i) {
      Variant e = v.GetElement(i);
      if (VarIsStr(e)) out.PutElement(i, Variant(LocaleUpperCase(VarToStr(e))));
    }
    return out;
  }
  return v;
}

locale_t CaseLocale() {
  // Created once and kept for the life of the process. If both attempts fail the handle is null,
  // and LowerText uses plain towlower.
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

std::string LowerText(const std::string& s) {
  WideString w = Utf8DecodeToWide(s);
  const locale_t loc = CaseLocale();
  for (char16_t& c : w) {
    // Half of a surrogate pair has no case of its own, so characters outside the 16-bit range stay
    // unchanged.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const wint_t l = loc ? towlower_l(c, loc) : towlower(c);
    // A result that does not fit into one 16-bit unit is dropped and the original character kept.
    if (l <= 0xFFFF) c = static_cast<char16_t>(l);
  }
  return Utf8EncodeWide(w);
}

// Code points of UTF-8 text; a byte that does not decode stands for itself
// (as U+DC00 + byte, which no well-formed character decodes to), so it
// matches only the same byte and '_' takes it as one character.
std::u32string CodePoints(const std::string& s) {
  std::u32string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const TUtf8Char c = ReadUtf8Char(p + i, s.size() - i, TUtfBadInput::EscapeBytes);
    out.push_back(c.CodePoint);
    // The step is the length of the decoded character, which must be at least one for the loop to
    // end.
    i += c.Length;
  }
  return out;
}

// mExhausted means that the text ran out before the pattern did. Starting further right leaves
// even less text, so a wildcard search can stop at once instead of trying the remaining positions.
enum TMatch { mMatch, mMismatch, mExhausted };

bool IsWild(char32_t c) noexcept { return c == U'%' || c == U'*'; }

TMatch MatchFrom(const std::u32string& t, size_t ti, const std::u32string& p, size_t pi) {
  while (pi < p.size()) {
    const char32_t pc = p[pi];
    if (ti >= t.size() && !IsWild(pc)) return mExhausted;
    if (IsWild(pc)) {
      // A wildcard at the end of the pattern takes the rest of the text, even when nothing is
      // left.
      if (pi + 1 == p.size()) return mMatch;
      for (;;) {
        // Tries the rest of the pattern at each position, starting with an empty run. For the text
        // abcb and the pattern %b the first b fails because cb is left over, and the search goes
        // on to the last b, which matches.
        const TMatch r = MatchFrom(t, ti, p, pi + 1);
        if (r != mMismatch) return r;
        if (ti >= t.size()) return mExhausted;
        ++ti;
      }
    }
    bool literal = false;
    char32_t want = pc;
    // A backslash escapes just the wildcards and itself. Before another character, or at the end
    // of the pattern, it is an ordinary backslash.
    if (pc == U'\\' && pi + 1 < p.size()) {
      const char32_t n = p[pi + 1];
      if (IsWild(n) || n == U'_' || n == U'\\') {
        ++pi;
        want = n;
        // Without this mark an escaped underscore would still match any character in the test
        // below; with it, a\_b matches a_b but not axb.
        literal = true;
      }
    }
    if (!(want == t[ti] || (!literal && want == U'_'))) return mMismatch;
    ++pi;
    ++ti;
  }
  // Leftover text is a mismatch and not mExhausted, because a wildcard further up may still take
  // more characters.
  if (ti < t.size()) return mMismatch;
  return mMatch;
}

// Whole milliseconds of a date-time, rounded half away from zero (the sign
// is kept, so dates on both sides of day 0 stay apart).
int64_t WholeMilliseconds(double d) noexcept {
  // A day has 86400000 milliseconds, so 0.5 gives 43200000 and -0.25 gives -21600000. Rounding
  // removes the tiny differences that fractions of a day pick up in calculations.
  const double ms = std::floor(std::fabs(d * 86400000.0) + 0.5);
  return static_cast<int64_t>(d < 0 ? -ms : ms);
}

// Cuts everything up to and including the space character, so tabs and line ends go as well. The
// right end stops at b, so a text made of blanks gives an empty result.
WideString TrimWide(const WideString& s, bool left, bool right) {
  size_t b = 0, e = s.size();
  if (left)
    while (b < e && s[b] <= u' ') ++b;
  if (right)
    while (e > b && s[e - 1] <= u' ') --e;
  return s.substr(b, e - b);
}

// Strings are parsed as a date alone, and by AsTime as a time alone; other values use their
// date-time value.
TDateTime AsDate(const Variant& v) { return VarIsStr(v) ? StrToDate(VarToStr(v)) : v.AsDateTime(); }
TDateTime AsTime(const Variant& v) { return VarIsStr(v) ? StrToTime(VarToStr(v)) : v.AsDateTime(); }

}  // namespace

bool TExpressionEvaluator::MatchPattern(const std::string& Text, const std::string& Pattern) {
  // The whole text has to match: the pattern b does not find abc, while %b% does.
  return MatchFrom(CodePoints(Text), 0, CodePoints(Pattern), 0) == mMatch;
}

void TExpressionEvaluator::GetOperandFieldValue(const TFieldDesc& FieldDesc, Variant& Result) {
  // The descriptor is compared by address, so the replacement applies when the tree refers to the
  // very same object that was given to SetFieldValue. A null pointer there means a null value, not
  // a missing replacement.
  if (substField_ == &FieldDesc) {
    if (!substValue_) Result = Variant::Null();
    else data_.GetMappedDataAsVariant(FieldDesc, substValue_, substLen_, Result, data_.UseBlobRollback, false);
    return;
  }
  data_.GetMappedFieldAsVariant(FieldDesc, data_.FilterRecBuf, Result, data_.UseBlobRollback, false);
}

Variant TExpressionEvaluator::FieldValue(const TFieldDesc& FieldDesc, bool& UsesCalcFields, bool& NullFromCalc) {
  Variant v;
  GetOperandFieldValue(FieldDesc, v);
  if (IsCalculated(FieldDesc)) {
    // The flags are raised here and not lowered, so one evaluation can gather them over many
    // fields.
    UsesCalcFields = true;
    if (v.IsNull()) NullFromCalc = true;
  }
  return v;
}

// Both callers skip null values, so V is not null here. Args is the second argument or null, and
// its RightOperand holds the third.
Variant TExpressionEvaluator::ApplyFunction(const TExpressionNode* Function, const Variant& V,
                                            const TExpressionNode* Args, bool& UsesCalcFields,
                                            bool& NullFromCalc) {
  uint16_t y, m, d, h, n, s, ms;
  switch (Function->NodeType) {
    case ntLower: return Variant(LowerText(VarToStr(V)));
    case ntUpper: return Variant(LocaleUpperCase(VarToStr(V)));
    case ntYear: case ntMonth: case ntDay:
      DecodeDate(AsDate(V), y, m, d);
      return Variant(Function->NodeType == ntYear ? y : Function->NodeType == ntMonth ? m : d);
    case ntHour: case ntMinute: case ntSecond:
      DecodeTime(AsTime(V), h, n, s, ms);
      return Variant(Function->NodeType == ntHour ? h : Function->NodeType == ntMinute ? n : s);
    case ntDate:
      return Variant::FromDate(VarIsStr(V) ? StrToDate(VarToStr(V)) : DateOf(V.AsDateTime()));
    case ntTime:
      return Variant::FromDate(VarIsStr(V) ? StrToTime(VarToStr(V)) : TimeOf(V.AsDateTime()));
    case ntTrim: return Variant(TrimWide(VarToWideStr(V), true, true));
    case ntTrimLeft: return Variant(TrimWide(VarToWideStr(V), true, false));
    case ntTrimRight: return Variant(TrimWide(VarToWideStr(V), false, true));
    case ntSubstring: {
      const WideString text = VarToWideStr(V);
      if (!Args) return Variant(text);
      TDataType ignored = dtUnknown;
      // The parent is null because it matters just for a negated operand of LIKE.
      const Variant startV = Operand(Args, nullptr, UsesCalcFields, NullFromCalc, ignored);
      // Positions count from 1, and a null or smaller start is taken as 1. SUBSTRING('filter', 3,
      // 2) takes two characters from offset 2, which gives lt.
      int64_t start = startV.IsNull() ? 1 : startV.AsInteger();
      if (start < 1) start = 1;
      // Keeps the offset start - 1 inside the text for the substr call below; a start beyond the
      // end gives an empty text.
      if (static_cast<size_t>(start) > text.size()) return Variant(WideString());
      // Without a length argument the rest of the text is taken. A null or negative length gives
      // an empty text; the negative one must be caught before the cast, which would turn it into a
      // huge count.
      size_t count = WideString::npos;
      if (const TExpressionNode* lenNode = Args->RightOperand) {
        const Variant lenV = Operand(lenNode, nullptr, UsesCalcFields, NullFromCalc, ignored);
        const int64_t len = lenV.IsNull() ? 0 : lenV.AsInteger();
        count = len < 0 ? 0 : static_cast<size_t>(len);
      }
      return Variant(text.substr(static_cast<size_t>(start - 1), count));
    }
    default:
      return V;  // BETWEEN kinds: no effect
  }
}

Variant TExpressionEvaluator::Operand(const TExpressionNode* Node, const TExpressionNode* Parent,
                                      bool& UsesCalcFields, bool& NullFromCalc, TDataType& FieldType) {
  switch (Node->NodeType) {
    case ntField:
      // The type is reported for plain fields and otherwise left as the caller set it, so Eval can
      // see which side is a date or boolean field.
      FieldType = Node->FieldDesc->DataType();
      return FieldValue(*Node->FieldDesc, UsesCalcFields, NullFromCalc);
    case ntValue:
      if (Node->NestedExpression) {
        Variant v = Eval(Node->NestedExpression, UsesCalcFields, NullFromCalc);
        if (v.IsNull()) NullFromCalc = true;
        return v;
      }
      return Node->Value;
    case ntPlus: case ntMinus: case ntMul: case ntDiv:
      // Kept null: a null operand makes the comparison false, not a false
      // value compared with the other side.
      return Eval(Node, UsesCalcFields, NullFromCalc, true);
    case ntNot:
      // A negated LIKE operand: the value it negates (the LIKE negates).
      if (Parent && (Parent->NodeType == ntLike || Parent->NodeType == ntNotLike) && Parent->LeftOperand == Node &&
          Node->LeftOperand)
        return Operand(Node->LeftOperand, nullptr, UsesCalcFields, NullFromCalc, FieldType);
      return Eval(Node, UsesCalcFields, NullFromCalc);
    default:
      return Variant();
  }
}

Variant TExpressionEvaluator::Eval(const TExpressionNode* Node, bool& UsesCalcFields, bool& ParentNullFromCalc,
                                   bool KeepNull) {
  if (!Node) EvalAssert("Evaluate: no node");
  // A flag of its own for this node, so that a null from a sibling branch does not affect how this
  // node treats its own null.
  bool nullFromCalc = false;
  Variant result(false);
  const TExpressionType kind = Node->NodeType;
  if (IsBinaryKind(kind)) {
    const TExpressionNode* left = Node->LeftOperand;
    const TExpressionNode* right = Node->RightOperand;
    if (!left || !right) EvalAssert("Evaluate: missing operand");
    TDataType leftType = dtUnknown, rightType = dtUnknown;
    Variant v1 = Operand(left, Node, UsesCalcFields, nullFromCalc, leftType);
    Variant v2 = Operand(right, Node, UsesCalcFields, nullFromCalc, rightType);
    const bool leftIsField = left->NodeType == ntField;
    const bool rightIsField = right->NodeType == ntField;
    // Text opposite a date field is converted, so the two compare as points in time and not as
    // strings.
    if (leftIsField && IsDateType(leftType)) v2 = ToDateTime(v2);
    if (rightIsField && IsDateType(rightType)) v1 = ToDateTime(v1);
    // Both sides are raised, patterns and list values included, so the case of either one makes no
    // difference.
    if (data_.FilterCaseInsensitive) {
      v1 = Upper(v1);
      v2 = Upper(v2);
    }
    // A function hangs in the LeftOperand of its argument. The kind is checked first because
    // arithmetic nodes use the same pointer for a real operand. Null values skip the function and
    // stay null.
    auto withFunction = [&](const TExpressionNode* op, Variant& v) {
      if ((op->NodeType == ntField || op->NodeType == ntValue) && op->LeftOperand &&
          IsFunctionKind(op->LeftOperand->NodeType) && !v.IsNull())
        v = ApplyFunction(op->LeftOperand, v, op->RightOperand, UsesCalcFields, nullFromCalc);
    };
    withFunction(left, v1);
    withFunction(right, v2);
    switch (kind) {
      case ntMore: case ntLess: case ntMoreEqual: case ntLessEqual: {
        if (v1.IsNull() || v2.IsNull()) {
          result = Variant(false);
          break;
        }
        // A result that is neither less, equal nor greater makes all four order comparisons false.
        const TVarCompareResult c = VarCompareValue(v1, v2);
        const bool r = kind == ntMore ? c == crGreaterThan
                       : kind == ntLess ? c == crLessThan
                       : kind == ntMoreEqual ? (c == crGreaterThan || c == crEqual)
                                             : (c == crLessThan || c == crEqual);
        result = Variant(r);
        break;
      }
      case ntPlus: case ntMinus: case ntMul: case ntDiv:
        if (v1.IsNull() || v2.IsNull()) {
          result = Variant::Null();
        } else if (kind == ntPlus) {
          result = VarAdd(v1, v2);
        } else if (kind == ntMinus) {
          result = VarSub(v1, v2);
        } else if (kind == ntMul) {
          result = VarMul(v1, v2);
        } else if (VarCompareValue(v2, Variant(int32_t{0})) == crEqual) {
          // Division by zero gives a floating-point value, with the sign taken from the dividend:
          // 5 / 0 is plus infinity, -5 / 0 is minus infinity and 0 / 0 is not a number.
          const TVarCompareResult c = VarCompareValue(v1, Variant(int32_t{0}));
          result = Variant(c == crEqual ? std::numeric_limits<double>::quiet_NaN()
                           : c == crGreaterThan ? std::numeric_limits<double>::infinity()
                                                : -std::numeric_limits<double>::infinity());
        } else {
          result = VarDiv(v1, v2);
        }
        break;
      default: {
        const bool isLike = kind == ntLike || kind == ntNotLike;
        const bool negatedLike = isLike && left->NodeType == ntNot;
        const bool isList = kind == ntIn || kind == ntNotIn;
        // Outside a list both bounds are 0, so the loop below runs once with the right value
        // itself.
        const int32_t low = isList && v2.IsArray() ? v2.ArrayLowBound() : 0;
        const int32_t high = isList && v2.IsArray() ? v2.ArrayHighBound() : 0;
        bool r = false;
        for (int32_t i = low; i <= high && !r; ++i) {
          const Variant item = isList && v2.IsArray() ? v2.GetElement(i) : v2;
          // Unless FilterNoPartialCompare is set, the equality kinds use patterns too, so name =
          // 'A%' finds each name that begins with A. With it set, pattern matching is left to LIKE
          // and NOT LIKE.
          if ((!data_.FilterNoPartialCompare || isLike) &&
              ((VarIsStr(v1) && item.VarType() != varDate) || (VarIsStr(item) && kind != ntEqual))) {
            r = MatchPattern(VarToStr(v1), VarToStr(item));
            if (negatedLike) r = !r;
          } else if (leftIsField && leftType == dtBoolean) {
            // Null is compared as it is; other values are both turned into booleans, so the
            // constant may have another type than the field.
            if (v1.IsNull() || item.IsNull()) r = VarCompareValue(v1, item) == crEqual;
            else r = v1.AsBoolean() == item.AsBoolean();
          } else if (v1.VarType() == varDate && item.VarType() == varDate) {
            // Compared in whole milliseconds, since two date-times that print alike may differ in
            // the last bits of their fractions.
            r = WholeMilliseconds(v1.AsDateTime()) == WholeMilliseconds(item.AsDateTime());
          } else {
            r = VarCompareValue(v1, item) == crEqual;
          }
        }
        // The negation comes after the loop, so NOT IN holds when no item matched. For (NOT a) NOT
        // LIKE p it cancels the reversal made inside the loop, leaving the result of a LIKE p.
        if (kind == ntNoEqual || kind == ntNotLike || kind == ntNotIn) r = !r;
        result = Variant(r);
        break;
      }
    }
  } else {
    switch (kind) {
      case ntAnd:
        // The right side is skipped when the left is false, so for such a row its calculated
        // fields are not reported. The root's own UsesCalcFields, set while parsing, does not
        // depend on this.
        result = Variant(Truth(Eval(Node->LeftOperand, UsesCalcFields, nullFromCalc)) &&
                         Truth(Eval(Node->RightOperand, UsesCalcFields, nullFromCalc)));
        break;
      case ntOr:
        result = Variant(Truth(Eval(Node->LeftOperand, UsesCalcFields, nullFromCalc)) ||
                         Truth(Eval(Node->RightOperand, UsesCalcFields, nullFromCalc)));
        break;
      case ntNot:
        // A null operand counts as false, so its negation is true.
        result = Variant(!Truth(Eval(Node->LeftOperand, UsesCalcFields, nullFromCalc)));
        break;
      case ntField:
      case ntValue: {
        // A field or constant may stand alone as a condition, for example a boolean field without
        // a comparison.
        if (kind == ntField) {
          result = FieldValue(*Node->FieldDesc, UsesCalcFields, nullFromCalc);
        } else if (Node->NestedExpression) {
          result = Eval(Node->NestedExpression, UsesCalcFields, nullFromCalc);
          if (result.IsNull()) nullFromCalc = true;
        } else {
          result = Node->Value;
        }
        if (Node->LeftOperand && IsFunctionKind(Node->LeftOperand->NodeType) && !result.IsNull())
          result = ApplyFunction(Node->LeftOperand, result, Node->RightOperand, UsesCalcFields, nullFromCalc);
        break;
      }
      case ntTrue: result = Variant(true); break;
      case ntFalse: result = Variant(false); break;
      default: EvalAssert("Evaluate: unexpected node");
    }
  }
  // Null becomes false here, except for arithmetic operands and nulls from calculated fields. With
  // price null, price + 1 >= 0 keeps the null up to the comparison, which then is false. Turned
  // into false earlier, the sum would be compared with 0 as a value.
  if (result.IsNull() && !nullFromCalc && !KeepNull) result = Variant(false);
  if (nullFromCalc) ParentNullFromCalc = true;
  return result;
}

void TExpressionEvaluator::Evaluate(const TExpressionNode* Node, Variant& Result, bool& UsesCalcFields) {
  bool nullFromCalc = false;
  // UsesCalcFields is raised when needed and not cleared, so the caller sets it to false first.
  // Result can still be null if a calculated field caused it.
  Result = Eval(Node, UsesCalcFields, nullFromCalc);
}

void TExpressionEvaluator::Evaluate(const TExpressionNode* Node, Variant& Result) {
  bool uses = false;
  Evaluate(Node, Result, uses);
}

bool TExpressionEvaluator::EvaluateBoolean(const TExpressionNode* Node) {
  Variant v;
  Evaluate(Node, v);
  // A null that survived because of a calculated field counts as false here, so the row is not
  // accepted.
  return Truth(v);
}

void TExpressionEvaluator::CheckFieldConstraint(TData& Data, const TFieldDesc& FieldDesc, void* RecBuf,
                                                const void* Value, uint16_t ValueLen,
                                                const TConstraint* Constraint) {
  // The buffer is set even when there is no constraint to check, and it stays set after the
  // return.
  Data.FilterRecBuf = RecBuf;
  if (!Constraint || !Constraint->Root()) return;
  TExpressionEvaluator evaluator(Data);
  // The field being written is judged by its new value, while other fields named in the constraint
  // are read from RecBuf.
  evaluator.SetFieldValue(&FieldDesc, Value, ValueLen);
  if (!evaluator.EvaluateBoolean(Constraint->Root())) Constraint->RaiseViolation();
}

}  // namespace tavrin
