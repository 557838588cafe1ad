// Template text to lexem tree, and the cache that compiles each template once.
//
// The language, element by element: an optional "name", OPTIONAL, a [tag],
// IMPLICIT, the keyword, the array marker [], then a type-dependent suffix:
// (fixed OID) for OID, {element list} for ARRAY, CHOICE, BIT, OCTSTR, SEQ and
// SET (required for the last three). Elements are separated by blanks and
// commas only; any other character where an element starts fails as an
// unknown keyword.
#include "pki/asn1/asn1_compiler.h"

#include <charconv>
#include <mutex>

#include "base/kq_errors.h"

namespace tavrin {

namespace {

// The lock exists between StartASN1Templates and StopASN1Templates.
std::unique_ptr<std::mutex> gLockOwner;
std::atomic<std::mutex*> gCompiledTemplatesLock{nullptr};

[[noreturn]] void RaiseWrongFormat() { throw EKqError(seWrongDataFormat); }

bool IsKeywordChar(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// The types a simple CHOICE may be made of: one-tag values with no structure.
bool IsSimpleChoiceType(TKqASN1DataType t) noexcept {
  return t == dtBoolean || t == dtInteger || t == dtNull || (t >= dtEnumerated && t <= dtGeneralizedTime);
}

bool HasOptionalBraces(TKqASN1DataType t) noexcept {
  return t == dtImplicitArray || t == dtBit || t == dtOctetString;
}

bool NeedsBraces(TKqASN1DataType t) noexcept { return t == dtChoice || t == dtSequence || t == dtSet; }

// Reads one element list in [pos, end) of the text (0-based, end exclusive).
class TemplateReader {
 public:
  TemplateReader(const std::string& text, size_t pos, size_t end) : t_(text), pos_(pos), end_(end) {}

  void CompileList(TKqComplexLexemInfo& parent) {
    for (;;) {
      SkipSeparators();
      if (pos_ >= end_) return;
      if (t_[pos_] == '}' && (NeedsBraces(parent.DataType) || parent.DataType == dtBit ||
                              parent.DataType == dtOctetString || OnlyClosingBracesLeft()))
        return;
      CompileElement(parent);
    }
  }

 private:
  void SkipBlanks() {
    while (pos_ < end_ && t_[pos_] == ' ') ++pos_;
  }
  void SkipSeparators() {
    while (pos_ < end_ && (t_[pos_] == ' ' || t_[pos_] == ',')) ++pos_;
  }
  bool At(char c) const { return pos_ < end_ && t_[pos_] == c; }
  // A surplus "}" at the very end of a template is tolerated (one catalogue
  // text has one); anything after it would be silently lost, so only
  // separators and further "}" may follow.
  bool OnlyClosingBracesLeft() const {
    for (size_t p = pos_; p < end_; ++p)
      if (t_[p] != '}' && t_[p] != ' ' && t_[p] != ',') return false;
    return true;
  }
  bool AtWord(std::string_view word) const {
    return end_ - pos_ >= word.size() && std::string_view(t_).substr(pos_, word.size()) == word;
  }
  // The next c after the current position, before the end of the range.
  size_t FindTemplateChar(char c) const {
    for (size_t p = pos_ + 1; p < end_; ++p)
      if (t_[p] == c) return p;
    RaiseWrongFormat();
  }
  // The "}" that closes the "{" at the current position.
  size_t FindClosingBrace() const {
    int depth = 0;
    for (size_t p = pos_; p < end_; ++p) {
      if (t_[p] == '{') {
        ++depth;
      } else if (t_[p] == '}' && --depth == 0) {
        return p;
      }
    }
    RaiseWrongFormat();
  }

  static int ParseTagNumber(std::string_view text) {
    int n = -1;
    const char* first = text.data();
    const char* last = first + text.size();
    auto [ptr, ec] = std::from_chars(first, last, n);
    // One tag byte holds the numbers 0..30; 31 marks the multi-byte form.
    if (text.empty() || ec != std::errc() || ptr != last || n < 0 || n > 30) RaiseWrongFormat();
    return n;
  }

  static std::unique_ptr<TKqLexemInfo> NewNode(TKqASN1DataType type, bool isArray) {
    if (isArray) return std::make_unique<TKqArrayLexemInfo>();
    switch (type) {
      case dtAny:
      case dtImplicitArray:
      case dtChoice:
      case dtBit:
      case dtOctetString:
      case dtSequence:
      case dtSet:
        return std::make_unique<TKqComplexLexemInfo>();
      case dtObjectIdentifier:
        return std::make_unique<TKqOidLexemInfo>();
      default:
        return std::make_unique<TKqLexemInfo>();
    }
  }

  static uint8_t TagByte(TKqASN1DataType type, int tagNo, bool implicit) {
    if (tagNo < 0) return type == dtAny ? KqASN1AnyTag : KqASN1DataTypes[type].Tag;
    if (!implicit || type == dtSequence || type == dtSet) return static_cast<uint8_t>(0xA0 + tagNo);
    return static_cast<uint8_t>(0x80 + tagNo);
  }

  // A CHOICE of plain untagged one-tag values becomes one node that records
  // the alternatives' types. Tagged or array alternatives keep the CHOICE
  // whole: collapsing them would lose the tag the decoder has to match.
  static void CollapseSimpleChoice(TKqComplexLexemInfo& parent) {
    auto* choice = static_cast<TKqComplexLexemInfo*>(parent.Lexems.back().get());
    TKqASN1DataTypes types;
    for (const auto& alt : choice->Lexems) {
      if (!IsSimpleChoiceType(alt->DataType) || alt->Status.Contains(lsIsImplicit) ||
          alt->Tag != KqASN1DataTypes[alt->DataType].Tag || alt->GetClass() == TKqArrayLexemInfo::Class())
        return;
      types.Include(alt->DataType);
    }
    auto simple = std::make_unique<TKqLexemInfo>();
    choice->TKqLexemInfo::AssignTo(*simple);
    simple->DataType = dtSimpleChoice;
    simple->SimpleChoiceTypes = types;
    simple->Parent = &parent;
    parent.Lexems.back() = std::move(simple);
  }

  void CompileElement(TKqComplexLexemInfo& parent) {
    std::string name;
    if (At('"')) {
      size_t close = FindTemplateChar('"');
      name = t_.substr(pos_ + 1, close - pos_ - 1);
      pos_ = close + 1;
      SkipBlanks();
    }
    bool optional = false;
    if (AtWord("OPTIONAL")) {
      optional = true;
      pos_ += 8;
      SkipBlanks();
    }
    int tagNo = -1;
    if (At('[')) {
      size_t close = FindTemplateChar(']');
      tagNo = ParseTagNumber(std::string_view(t_).substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
      SkipBlanks();
    }
    bool implicit = false;
    if (AtWord("IMPLICIT")) {
      implicit = true;
      pos_ += 8;
      SkipBlanks();
    }
    size_t kwEnd = pos_;
    while (kwEnd < end_ && IsKeywordChar(t_[kwEnd])) ++kwEnd;
    TKqASN1DataType type = TKqASN1Compiler::DataTypeByKeyword(std::string_view(t_).substr(pos_, kwEnd - pos_));
    pos_ = kwEnd;
    SkipBlanks();
    bool isArray = false;
    if (At('[')) {
      if (pos_ + 1 >= end_ || t_[pos_ + 1] != ']') RaiseWrongFormat();
      isArray = true;
      pos_ += 2;
      SkipBlanks();
    }
    if (implicit && (tagNo < 0 || type == dtAny || type == dtImplicitArray || type == dtChoice))
      RaiseWrongFormat();

    std::unique_ptr<TKqLexemInfo> fresh = NewNode(type, isArray);
    fresh->DataType = type;
    fresh->Name = std::move(name);
    if (implicit) fresh->Status.Include(lsIsImplicit);
    if (optional) fresh->Status.Include(lsIsOptional);
    // A NULL has no value to wait for: it is there whenever its parent is.
    if (type == dtNull) fresh->Status.Exclude(lsIsNull);
    fresh->Tag = TagByte(type, tagNo, implicit);
    TKqLexemInfo* node = parent.AddLexem(std::move(fresh));

    if (type == dtObjectIdentifier) {
      if (At('(')) {
        size_t close = FindTemplateChar(')');
        auto* oid = static_cast<TKqOidLexemInfo*>(node);
        oid->FixedOID = t_.substr(pos_ + 1, close - pos_ - 1);
        pos_ = close + 1;
        // A fixed OID is always written, and with it every structure around it.
        if (!oid->FixedOID.empty()) {
          oid->Status.Exclude(lsIsNull);
          oid->MarkParentsNotNull();
        }
      }
    } else if (NeedsBraces(type) || HasOptionalBraces(type)) {
      if (At('{')) {
        size_t close = FindClosingBrace();
        TemplateReader inner(t_, pos_ + 1, close);
        inner.CompileList(*static_cast<TKqComplexLexemInfo*>(node));
        pos_ = close + 1;
      } else if (NeedsBraces(type)) {
        RaiseWrongFormat();
      }
      if (type == dtChoice && !isArray) CollapseSimpleChoice(parent);
    }
  }

  const std::string& t_;
  size_t pos_;
  size_t end_;
};

}  // namespace

// ---------------------------------------------------------------------------
// TKqASN1TemplateSlot

const TKqRootLexemInfo& TKqASN1TemplateSlot::Compiled() {
  if (TKqRootLexemInfo* tree = tree_.load(std::memory_order_acquire)) return *tree;
  std::mutex* lock = gCompiledTemplatesLock.load(std::memory_order_acquire);
  if (!lock) throw EKqError::CreateFmt(KqErrorMessage(seObjNotReady), {"The ASN.1 template cache"}, seObjNotReady);
  std::lock_guard<std::mutex> guard(*lock);
  if (TKqRootLexemInfo* tree = tree_.load(std::memory_order_relaxed)) return *tree;
  auto root = std::make_unique<TKqRootLexemInfo>();
  root->Tag = KqASN1NoTag;
  const std::string text(text_);
  TKqASN1Compiler::CompileText(text, 1, static_cast<int>(text.size()), *root);
  TKqRootLexemInfo* tree = root.release();
  tree_.store(tree, std::memory_order_release);
  return *tree;
}

void TKqASN1TemplateSlot::Release() noexcept {
  std::unique_ptr<TKqRootLexemInfo> tree(tree_.exchange(nullptr, std::memory_order_acq_rel));
}

// ---------------------------------------------------------------------------
// TKqASN1Compiler

void TKqASN1Compiler::FreeTree(const TStream* Keep) {
  Tree.reset();
  if (OwnedData && OwnedData.get() != Keep) {
    if (Data == OwnedData.get()) Data = nullptr;
    OwnedData.reset();
  }
  if (Data != Keep) Data = nullptr;
}

void TKqASN1Compiler::Compile(TKqASN1TemplateSlot& Template) {
  FreeTree();
  Tree = Template.Compiled().CloneTree();
}

TKqLexemInfo* TKqASN1Compiler::GetRoot() const {
  if (!Tree || Tree->Lexems.empty()) return nullptr;
  return Tree->Lexems.front().get();
}

TKqLexemInfo* TKqASN1Compiler::GetItem(const std::string& Name) const {
  if (!Tree) return nullptr;
  return Tree->GetLexem(Name);
}

void TKqASN1Compiler::CompileText(const std::string& Text, int From, int To, TKqComplexLexemInfo& Parent) {
  if (From < 1) From = 1;
  if (To > static_cast<int>(Text.size())) To = static_cast<int>(Text.size());
  if (To < From) return;
  TemplateReader reader(Text, static_cast<size_t>(From - 1), static_cast<size_t>(To));
  reader.CompileList(Parent);
}

TKqASN1DataType TKqASN1Compiler::DataTypeByKeyword(std::string_view Keyword) {
  for (int i = 0; i < KqASN1DataTypeCount; ++i)
    if (Keyword == KqASN1DataTypes[i].Keyword) return static_cast<TKqASN1DataType>(i);
  RaiseWrongFormat();
}

// ---------------------------------------------------------------------------
// Units

void StartASN1Templates() {
  if (gLockOwner) return;
  gLockOwner = std::make_unique<std::mutex>();
  gCompiledTemplatesLock.store(gLockOwner.get(), std::memory_order_release);
}

void StopASN1Templates() {
  ReleaseCompiledTemplates();
  gCompiledTemplatesLock.store(nullptr, std::memory_order_release);
  gLockOwner.reset();
}

}  // namespace tavrin
