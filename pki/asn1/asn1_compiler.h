// The template compiler and the process-wide cache of compiled templates.
// A template text is compiled once per process into a lexem tree that is
// never changed afterwards; every TKqASN1Compiler works on its own deep copy.
// Invariants: a cache slot goes from empty to its final tree exactly once,
// under CompiledTemplatesLock, and is published with release/acquire so a
// reader that sees the pointer sees the whole tree; a text that fails to
// compile leaves its slot empty (the next use fails the same way). A
// TKqASN1Compiler and the tree it holds belong to one thread at a time.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/rtl_classes.h"
#include "base/rtl_stream.h"
#include "pki/asn1/asn1_lexems.h"
#include "pki/asn1/asn1_templates.h"

namespace tavrin {

// One cache slot: a template text and the tree compiled from it on first use.
// The slot owns the tree and frees it when released or destroyed; the text
// is not copied and must outlive the slot (the templates are constants).
class TKqASN1TemplateSlot {
 public:
  constexpr explicit TKqASN1TemplateSlot(std::string_view Text) : text_(Text) {}
  TKqASN1TemplateSlot(const TKqASN1TemplateSlot&) = delete;
  TKqASN1TemplateSlot& operator=(const TKqASN1TemplateSlot&) = delete;
  ~TKqASN1TemplateSlot() { Release(); }

  std::string_view Text() const noexcept { return text_; }
  // The compiled tree, compiling the text under CompiledTemplatesLock on
  // first use. Raises what compiling raises (EKqError 167 for malformed
  // text), and EKqError 142 when the pki library is not started.
  const TKqRootLexemInfo& Compiled();
  // Frees the compiled tree; the next use compiles again. Only while no
  // other thread uses the slot (unit finalisation, a slot's destruction).
  void Release() noexcept;

 private:
  std::string_view text_;
  std::atomic<TKqRootLexemInfo*> tree_{nullptr};
};

class TKqASN1Compiler : public TObject {
 public:
  TAVRIN_CLASS(TKqASN1Compiler, TObject)

  TKqASN1Compiler() = default;
  TKqASN1Compiler(const TKqASN1Compiler&) = delete;
  TKqASN1Compiler& operator=(const TKqASN1Compiler&) = delete;
  ~TKqASN1Compiler() override = default;

  // Frees the current tree (and an owned data stream) and makes Tree a
  // free-standing deep copy of the slot's compiled template.
  void Compile(TKqASN1TemplateSlot& Template);
  // Compiles Template and decodes Bytes (copied into a stream the compiler
  // owns) against it: false when the data does not fit the template,
  // EKqError 167 for data that is not DER (or BER) at all.
  bool Parse(TKqASN1TemplateSlot& Template, const TBytes& Bytes);
  // The same over Count bytes of Bytes from Offset (EKqError 2 when the
  // range is not inside Bytes).
  bool ParseRange(TKqASN1TemplateSlot& Template, const TBytes& Bytes, int64_t Offset, int64_t Count);
  // Compiles Template and decodes Stream from its position to its end; the
  // stream is not owned and must outlive the reads of values. A null Stream
  // only compiles (true).
  bool CompileAndParse(TKqASN1TemplateSlot& Template, TStream* Stream);

  // The DER encoding of the tree's top-level elements: unset elements are
  // left out, lengths are definite and minimal, pre-defined contents are
  // left out of the buffer. EKqError 1 without a tree, 239 for a present
  // CHOICE without a selection. Build writes the nodes' offsets, so a tree
  // is built once.
  TBytes Build();

  // The same for a catalogue member.
  void Compile(TKqASN1Description Description) { Compile(CompiledTemplate(Description)); }
  bool Parse(TKqASN1Description Description, const TBytes& Bytes) {
    return Parse(CompiledTemplate(Description), Bytes);
  }
  bool ParseRange(TKqASN1Description Description, const TBytes& Bytes, int64_t Offset, int64_t Count) {
    return ParseRange(CompiledTemplate(Description), Bytes, Offset, Count);
  }
  bool CompileAndParse(TKqASN1Description Description, TStream* Stream) {
    return CompileAndParse(CompiledTemplate(Description), Stream);
  }

  // The first top-level element; null when nothing is compiled.
  TKqLexemInfo* GetRoot() const;
  // The element named Name (TKqLexemInfo::GetLexem of the tree); null when
  // nothing is compiled, EKqError 241 when the name is not found.
  TKqLexemInfo* GetItem(const std::string& Name) const;

  // Appends to Parent the elements written in characters From..To (1-based,
  // inclusive) of Text. EKqError 167 for malformed text.
  static void CompileText(const std::string& Text, int From, int To, TKqComplexLexemInfo& Parent);
  // The type whose keyword is exactly Keyword (the first row, so "CHOICE"
  // gives dtChoice); EKqError 167 for none.
  static TKqASN1DataType DataTypeByKeyword(std::string_view Keyword);

  // The current compiled or decoded tree.
  std::unique_ptr<TKqRootLexemInfo> Tree;
  // The bytes being decoded: OwnedData when the compiler made the stream
  // itself, else a stream the caller keeps alive.
  TStream* Data = nullptr;

 protected:
  // Frees the tree and an owned stream that is not Keep.
  void FreeTree(const TStream* Keep = nullptr);

  std::unique_ptr<TStream> OwnedData;
};

// Units of the pki library: the lock that guards first compilations.
void StartASN1Templates();
void StopASN1Templates();

}  // namespace tavrin
