// The leaf classes of the JSON value tree: text conversions and sizes of the
// strings, the scalar payloads, and the children of the composite values.
#include "json/json_leaves.h"

#include "base/clr_exceptions.h"
#include "base/encoding.h"

namespace tavrin::json {

namespace {

// Implements the leaf and code values of the tree, which keep Size in step with their payload and
// know how to copy themselves. Strings store either 8-bit or UTF-16 text and convert through UTF-8
// when asked for the other form; numbers and decimals build on the 8-bit class. Assign copies into
// an existing value, while Clone makes a new one under a given parent. Code values own their
// children and pass path changes, cloning, assignment and searches down to them.
[[noreturn]] void FunctionMustBeOverriden(const char* Name) {
  throw Exception(Format("The %s function must be overriden", Name));
}

[[noreturn]] void ProcedureMustBeOverriden(const char* Name) {
  throw Exception(Format("The %s procedure must be overriden", Name));
}

// Checks before the callers cast to size_t, where -1 would turn into a huge length.
int32_t CheckedLength(int32_t N) {
  if (N < 0) throw JSONException("Invalid value");
  return N;
}

}  // namespace

// ---------------------------------------------------------------------------
// TCRJSONString

std::string TCRJSONString::GetAsAnsiString() const { FunctionMustBeOverriden("TCRJSONString.GetAsAnsiString"); }

void TCRJSONString::SetAsAnsiString(const std::string&) {
  ProcedureMustBeOverriden("TCRJSONString.SetAsAnsiString");
}

WideString TCRJSONString::GetAsWideString() const { FunctionMustBeOverriden("TCRJSONString.GetAsWideString"); }

void TCRJSONString::SetAsWideString(const WideString&) {
  ProcedureMustBeOverriden("TCRJSONString.SetAsWideString");
}

// This class holds no text, so only Size changes; the concrete classes also make room for the
// characters.
void TCRJSONString::AllocateValue(int32_t N) { SetSizeField(CheckedLength(N)); }

std::string TCRJSONString::GetStringValue() const {
  return isWide_ ? Utf8EncodeWide(GetAsWideString()) : GetAsAnsiString();
}

void TCRJSONString::SetStringValue(const std::string& S) {
  if (isWide_)
    SetAsWideString(Utf8DecodeToWide(S));
  else
    SetAsAnsiString(S);
}

// Makes one of the two plain string classes, so a subclass with its own tag or fields has to
// override this, as TCRJSONNumber and TCRJSONDecimal128 do.
std::unique_ptr<TCRJSONValue> TCRJSONString::Clone(TCRJSONValue* Parent, void* Context) const {
  std::unique_ptr<TCRJSONValue> copy;
  if (isWide_)
    copy = std::make_unique<TCRJSONWideString>(Parent);
  else
    copy = std::make_unique<TCRJSONAnsiString>(Parent);
  copy->Assign(*this);
  // Set after Assign, so the Context passed in is the one that stays.
  copy->SetContext(Context);
  return copy;
}

void TCRJSONString::Assign(const TCRJSONValue& Source) {
  const TCRJSONString& source = AssignSource<TCRJSONString>(Source);
  TCRJSONValue::Assign(Source);
  // Comes last so that Size follows the target's own width: abc taken from a wide string (Size 8)
  // into an 8-bit one gives 4.
  SetStringValue(source.GetStringValue());
}

// ---------------------------------------------------------------------------
// TCRJSONAnsiString, TCRJSONWideString

TCRJSONAnsiString::TCRJSONAnsiString(TCRJSONValue* Parent, TCRJSONTag Tag) : TCRJSONString(Parent, Tag, 1, false) {}

TCRJSONAnsiString::TCRJSONAnsiString(TCRJSONValue* Parent, const std::string& Text) : TCRJSONAnsiString(Parent) {
  SetStringValue(Text);
}

void TCRJSONAnsiString::SetAsAnsiString(const std::string& S) {
  text_ = S;
  // Counts the terminating zero, so empty text has Size 1.
  SetSizeField(static_cast<int32_t>(text_.size()) + 1);
}

WideString TCRJSONAnsiString::GetAsWideString() const { return Utf8DecodeToWide(text_); }

void TCRJSONAnsiString::SetAsWideString(const WideString& W) { SetAsAnsiString(Utf8EncodeWide(W)); }

void TCRJSONAnsiString::AllocateValue(int32_t N) {
  text_.assign(static_cast<size_t>(CheckedLength(N)), '\0');
  // Size is N itself here, without the extra one that SetAsAnsiString adds: N = 5 gives five zero
  // bytes and Size 5.
  SetSizeField(N);
}

TCRJSONWideString::TCRJSONWideString(TCRJSONValue* Parent) : TCRJSONString(Parent, jtString, 2, true) {}

TCRJSONWideString::TCRJSONWideString(TCRJSONValue* Parent, const std::string& Text) : TCRJSONWideString(Parent) {
  SetStringValue(Text);
}

std::string TCRJSONWideString::GetAsAnsiString() const { return Utf8EncodeWide(text_); }

void TCRJSONWideString::SetAsAnsiString(const std::string& S) { SetAsWideString(Utf8DecodeToWide(S)); }

void TCRJSONWideString::SetAsWideString(const WideString& W) {
  text_ = W;
  // Two bytes for each unit plus a two-byte terminator: abc gives 8, empty text 2.
  SetSizeField(static_cast<int32_t>(text_.size()) * 2 + 2);
}

// N counts UTF-16 units, and Size becomes N rather than the byte count that SetAsWideString would
// store.
void TCRJSONWideString::AllocateValue(int32_t N) {
  text_.assign(static_cast<size_t>(CheckedLength(N)), u'\0');
  SetSizeField(N);
}

// ---------------------------------------------------------------------------
// TCRJSONNumber, TCRJSONDecimal128

TCRJSONNumber::TCRJSONNumber(TCRJSONValue* Parent) : TCRJSONAnsiString(Parent, jtNumber) { SetAsAnsiString("0"); }

// The delegated constructor first stores "0", which Text then replaces; Kind is taken as given and
// not checked against the text.
TCRJSONNumber::TCRJSONNumber(TCRJSONValue* Parent, const std::string& Text, TCRJSONTag Kind)
    : TCRJSONNumber(Parent) {
  SetStringValue(Text);
  kind_ = Kind;
}

std::unique_ptr<TCRJSONValue> TCRJSONNumber::Clone(TCRJSONValue* Parent, void* Context) const {
  // Skips TCRJSONString::Clone, which would make a plain string and lose the number's class and
  // Kind.
  return TCRJSONValue::Clone(Parent, Context);
}

void TCRJSONNumber::Assign(const TCRJSONValue& Source) {
  const TCRJSONNumber& source = AssignSource<TCRJSONNumber>(Source);
  TCRJSONString::Assign(Source);
  kind_ = source.kind_;
}

TCRJSONDecimal128::TCRJSONDecimal128(TCRJSONValue* Parent) : TCRJSONAnsiString(Parent, jtDecimal128) {
  SetAsAnsiString("0");
}

std::unique_ptr<TCRJSONValue> TCRJSONDecimal128::Clone(TCRJSONValue* Parent, void* Context) const {
  return TCRJSONValue::Clone(Parent, Context);
}

void TCRJSONDecimal128::Assign(const TCRJSONValue& Source) {
  // Called only for its check: the inherited Assign takes other string values as well, this one
  // wants a decimal.
  AssignSource<TCRJSONDecimal128>(Source);
  TCRJSONString::Assign(Source);
}

// ---------------------------------------------------------------------------
// Scalars

void TCRJSONBoolean::Assign(const TCRJSONValue& Source) {
  const TCRJSONBoolean& source = AssignSource<TCRJSONBoolean>(Source);
  TCRJSONValue::Assign(Source);
  // Copies the raw byte, so a 7 stored through GetValuePtr stays 7 and still reads as true.
  value_ = source.value_;
}

void TCRJSONObjectId::SetValue(const TObjectIdBytes& Value) {
  value_ = Value;
  SetSizeField(static_cast<int32_t>(value_.size()));
}

void TCRJSONObjectId::Assign(const TCRJSONValue& Source) {
  const TCRJSONObjectId& source = AssignSource<TCRJSONObjectId>(Source);
  TCRJSONValue::Assign(Source);
  // Written directly rather than through SetValue, which would force Size to 12; a deserialized
  // ObjectId carries 24.
  value_ = source.value_;
}

void TCRJSONBytes::SetValue(const TBytes& Value) {
  value_ = Value;
  SetSizeField(static_cast<int32_t>(value_.size()));
}

TCRJSONValue* TCRJSONBytes::SetSize(int32_t N) {
  // Growing adds zero bytes and shrinking drops the tail, so the byte count stays equal to N.
  value_.resize(static_cast<size_t>(CheckedLength(N)));
  return TCRJSONValue::SetSize(N);
}

void TCRJSONBytes::Assign(const TCRJSONValue& Source) {
  const TCRJSONBytes& source = AssignSource<TCRJSONBytes>(Source);
  SetValue(source.value_);
  TCRJSONValue::Assign(Source);
}

// ---------------------------------------------------------------------------
// JavaScript code, with and without scope

TCRJSONJavaCode::~TCRJSONJavaCode() = default;

void TCRJSONJavaCode::SetCode(std::unique_ptr<TCRJSONString> Code) { AdoptChild(*this, code_, std::move(Code), "code"); }

void TCRJSONJavaCode::SetPath(const std::string& Path) {
  SetPathField(Path);
  if (code_) code_->SetPath(ChildPath(Path, "code"));
}

void TCRJSONJavaCode::CloneChildren(TCRJSONJavaCode& Copy, void* Context) const {
  if (code_) Copy.SetCode(CloneChild<TCRJSONString>(*code_, &Copy, Context));
}

// NewInstance and the virtual CloneChildren do the class-specific work, so TCRJSONJavaScopeCode
// needs no Clone of its own. Children that are null stay null in the copy.
std::unique_ptr<TCRJSONValue> TCRJSONJavaCode::Clone(TCRJSONValue* Parent, void* Context) const {
  std::unique_ptr<TCRJSONValue> copy = NewInstance(Parent);
  CloneChildren(static_cast<TCRJSONJavaCode&>(*copy), Context);
  FinishClone(*copy, Context);
  return copy;
}

void TCRJSONJavaCode::Assign(const TCRJSONValue& Source) {
  const TCRJSONJavaCode& source = AssignSource<TCRJSONJavaCode>(Source);
  // Both code children must exist, and this is checked before anything changes. The text is then
  // copied into the existing child, which keeps its own width.
  RequiredChild(code_.get());
  RequiredChild(source.code_.get());
  TCRJSONValue::Assign(Source);
  code_->Assign(*source.code_);
}

// Compares only the child's path, ignoring ASCII case; the result stays owned by this value.
TCRJSONValue* TCRJSONJavaCode::SearchPath(const std::string& Path) const {
  return code_ && SameTextAscii(code_->Path(), Path) ? code_.get() : nullptr;
}

TCRJSONJavaScopeCode::~TCRJSONJavaScopeCode() = default;

void TCRJSONJavaScopeCode::SetScope(std::unique_ptr<TCRJSONObject> Scope) {
  AdoptChild(*this, scope_, std::move(Scope), "scope");
}

void TCRJSONJavaScopeCode::SetPath(const std::string& Path) {
  TCRJSONJavaCode::SetPath(Path);
  if (scope_) scope_->SetPath(ChildPath(Path, "scope"));
}

void TCRJSONJavaScopeCode::CloneChildren(TCRJSONJavaCode& Copy, void* Context) const {
  TCRJSONJavaCode::CloneChildren(Copy, Context);
  if (scope_)
    static_cast<TCRJSONJavaScopeCode&>(Copy).SetScope(CloneChild<TCRJSONObject>(*scope_, &Copy, Context));
}

void TCRJSONJavaScopeCode::Assign(const TCRJSONValue& Source) {
  const TCRJSONJavaScopeCode& source = AssignSource<TCRJSONJavaScopeCode>(Source);
  // The scopes are checked before the base Assign, which checks the code children before it
  // changes anything, so a missing child leaves the target as it was.
  RequiredChild(scope_.get());
  RequiredChild(source.scope_.get());
  TCRJSONJavaCode::Assign(Source);
  scope_->Assign(*source.scope_);
}

// Tries the code first, then the scope itself, and only then looks inside the scope.
TCRJSONValue* TCRJSONJavaScopeCode::SearchPath(const std::string& Path) const {
  if (TCRJSONValue* hit = TCRJSONJavaCode::SearchPath(Path)) return hit;
  if (!scope_) return nullptr;
  if (SameTextAscii(scope_->Path(), Path)) return scope_.get();
  return scope_->SearchPath(Path);
}

}  // namespace tavrin::json
