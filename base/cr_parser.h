// The table-driven text lexer every parser of the system derives from
// (SQL, connection strings, filter expressions, JSON), with its lexem
// tables and the clause-order list of the SQL lexer.
//
//  - TLexemList: (text, code) pairs of one symbol or keyword table. Lookups
//    go through a length index built lazily under the list's own lock
//    (double-checked, published with release/acquire) and dropped on every
//    change; lookups read a built index without the lock. Tables are filled
//    before any parsing and only read afterwards.
//  - TParser: splits a text, or a stream read in 65,536-byte blocks, into
//    lexems (code + text). Buffer positions are 1-based and 32-bit; in stream
//    mode blocks wholly before the start of the current scan are dropped at
//    each scan and every buffer position is lowered by what was dropped, so
//    the absolute positions (CurrPos, PrevPos, PrevPrevPos: BlockOffset plus
//    the buffer position) stay valid past 2 GB while memory stays bounded by
//    the lexem being scanned. Each decoded block corrects the length
//    estimate (so positions match text mode for every encoding), a UTF-16
//    unit or surrogate pair is never cut between blocks, a stream that ends
//    early ends the text there, and Reset re-reads from where the stream
//    stood at creation. Line breaks inside strings and quoted identifiers
//    count in both modes. A parser belongs to one thread.
//  - A descendant that overrides InitParser calls its own InitParser at the
//    end of its constructors (a base constructor cannot reach the override);
//    every InitParser calls the inherited one first, so running them again is
//    harmless.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/cr_lists.h"
#include "base/encoding.h"
#include "base/rtl_classes.h"
#include "base/rtl_stream.h"
#include "base/rtl_threads.h"
#include "base/rtl_types.h"

namespace tavrin {

// Lexem codes shared by all parsers; table codes are 1 and up.
inline constexpr int32_t lcEnd = 0;
inline constexpr int32_t lcSymbol = -102;   // punctuation not in the symbol table
inline constexpr int32_t lcIdent = -103;    // identifier or quoted identifier
inline constexpr int32_t lcNumber = -105;   // unsigned number
inline constexpr int32_t lcString = -106;   // quoted string
inline constexpr int32_t lcBlank = -107;    // run of blanks
inline constexpr int32_t lcComment = -108;  // comment

// ---------------------------------------------------------------------------

class TLexemList : public TIntValueStringList {
 public:
  TAVRIN_CLASS(TLexemList, TIntValueStringList)

  TLexemList() = default;
  ~TLexemList() override;

  // Builds the length index unless it exists (under Lock, double-checked).
  void BuildIndex() const;
  // Item indexes whose text has Length characters, in text order; nullptr
  // when there is none. Builds the index first when needed.
  const std::vector<int32_t>* GetLengthBucket(int32_t Length) const;
  // The largest text length in the list (-1 when it is empty).
  int32_t MaxLength() const;
  // Index of the item whose text equals the Length characters at Text with
  // "a"-"z" taken as "A"-"Z" (no other folding), or -1. Exact length only.
  int32_t FindKeyword(const char* Text, int32_t Length) const;
  int32_t FindKeyword(const std::string& Text) const {
    return FindKeyword(Text.data(), static_cast<int32_t>(Text.size()));
  }

 protected:
  // Drops the index (under Lock).
  void Changed() override;

 private:
  struct TLengthIndex {
    std::vector<std::vector<int32_t>> Buckets;      // slot L: items of length L
    std::vector<std::vector<const char*>> Texts;    // their texts, for the search
  };

  mutable TCriticalSection Lock;
  mutable std::unique_ptr<TLengthIndex> indexOwner_;  // written under Lock
  mutable std::atomic<const TLengthIndex*> index_{nullptr};
};

// ---------------------------------------------------------------------------

// Ordered list of lexem codes: a code's index is its clause's order.
class TClauseList : public TObject {
 public:
  TAVRIN_CLASS(TClauseList, TObject)

  int Add(int32_t Code);
  int Count() const noexcept { return static_cast<int>(items_.size()); }
  int32_t Items(int Index) const;
  void SetItems(int Index, int32_t Code);
  int IndexOf(int32_t Code) const noexcept;  // -1 when absent

 private:
  std::vector<int32_t> items_;
};

// ---------------------------------------------------------------------------

class TParser;
// Class reference through which the clause routines create a parser on a text.
using TParserClass = TClassRef<TParser, const std::string&>;

class TParser : public TObject {
 public:
  TAVRIN_CLASS(TParser, TObject)

  static constexpr int32_t BlockSize = 65536;
  static constexpr int32_t MaxTextLength = 2147483647;

  // Text mode.
  explicit TParser(const std::string& Text);
  // Stream mode: Size bytes from the stream's position (-1: to its end),
  // decoded with Encoding (nullptr: Encoding::Default()). Neither the stream
  // nor the encoding is owned; both must outlive the parser.
  TParser(TStream* Source, int64_t Size, const tavrin::Encoding* Enc);
  static std::unique_ptr<TParser> CreateFromStream(TStream* Source, int64_t Size, const tavrin::Encoding* Enc) {
    return std::make_unique<TParser>(Source, Size, Enc);
  }
  static std::unique_ptr<TParser> CreateFromStreamRest(TStream* Source, const tavrin::Encoding* Enc) {
    return CreateFromStream(Source, -1, Enc);
  }
  ~TParser() override;
  TParser(const TParser&) = delete;
  TParser& operator=(const TParser&) = delete;

  static const TParserClass& Class();

  // Text mode on a new text, then Reset.
  void SetText(const std::string& Text);
  virtual void Reset();

  // Scans one lexem; sets Code and Lexem; returns the code.
  int32_t GetNextCode();
  virtual int32_t GetNext(std::string& Lexem);
  // GetNext with keyword lookup off for this one call.
  int32_t GetNextIdent(std::string& Lexem);
  // Reads until Code (or lcEnd); BracketAware: only at bracket depth 0.
  int32_t ToLexem(int32_t Code, bool BracketAware = false);
  // Reads until one of Codes at depth 0 (or lcEnd); "(" and ")" only count
  // depth. StopAtUnmatchedClose: a ")" below depth 0 returns 9 at once.
  int32_t ToOneOfLexems(const std::vector<int32_t>& Codes, bool StopAtUnmatchedClose = false);
  // The next scan re-reads the last lexem (one step only).
  void Back() noexcept;
  // True when a lexem equal to Text follows; consumes up to and including it.
  bool FindLexem(const std::string& Text);

  // Absolute positions (discarded stream characters included).
  int64_t CurrPos() const noexcept { return BlockOffset + Pos - 1; }
  int64_t PrevPos() const noexcept { return BlockOffset + PrevScanStart - 1; }
  int64_t PrevPrevPos() const noexcept { return PrevPrevScanStart - 1; }
  int64_t CurrLine() const noexcept { return Line; }
  int64_t GetPrevLine() const noexcept { return PrevLine; }
  int32_t CurrCol() const noexcept { return Pos - LineStart; }
  int32_t PrevCol() const noexcept { return PrevScanStart - PrevLineStart; }

  int32_t GetCode() const noexcept { return Code; }
  const std::string& GetLexem() const noexcept { return Lexem; }

  // Text of the first symbol-table entry with Code, or "".
  std::string LexemByCode(int32_t Code) const;
  static bool IsSymbolCode(int32_t Code) noexcept { return Code >= 1 && Code <= 28; }

  // Stream mode: number of characters held in stored blocks (for checks of
  // the memory bound) and the number of such blocks.
  int64_t StoredChars() const noexcept;
  int32_t StoredBlockCount() const noexcept { return static_cast<int32_t>(StoredBlocks.size()); }
  bool IsStreamMode() const noexcept { return Stream != nullptr; }

  // Switches the caller may change after creation.
  bool OmitBlank = true;
  bool OmitComment = false;
  bool OmitInlineComment = false;
  bool UppercaseKeywords = true;
  bool QuotedString = false;
  char DecimalSeparator = '.';  // 0: none
  std::string BlockCommentBegin = "/*";
  std::string BlockCommentEnd = "*/";
  const TLexemList* SymbolList = nullptr;   // not owned
  const TLexemList* KeywordList = nullptr;  // not owned
  bool KeywordsOff = false;

 protected:
  virtual void InitParser();
  virtual bool IsSymbol(char Ch) const;
  virtual bool IsAlpha(char Ch) const;
  virtual bool IsNumber(char Ch) const;
  virtual bool IsStringQuote(char Ch) const;
  // Moves Pos to the next Ch at or after Pos (or to TextLength + 1),
  // counting CR, LF and CR LF line breaks on the way.
  virtual void SkipToCharCountingLines(char Ch);
  // Used to find the end of strings and quoted identifiers.
  virtual void SkipToChar(char Ch);
  virtual bool IsIdentQuote(char Ch) const;
  virtual bool IsInlineComment(char Ch, int32_t P);

  // The character at a buffer position; 0 beyond the text.
  char GetChar(int32_t P) {
    if (P >= BlockStart && P - BlockStart < BlockLength) return Text[static_cast<size_t>(P - BlockStart)];
    return GetCharSlow(P);
  }
  // Counts a line break at Pos (CR, LF or CR LF) and moves past it; false
  // when the character at Pos is no line break.
  bool SkipLineBreak();

  // Scanner state (buffer positions are 1-based).
  int32_t PrevScanStart = 1;
  int64_t PrevPrevScanStart = 1;
  int64_t Line = 0;
  int64_t PrevLine = 0;
  int32_t LineStart = 1;
  int32_t PrevLineStart = 1;
  int32_t PendingStart = -1;
  int32_t LexemStart = -1;
  int32_t LexemLength = 0;
  int32_t Code = lcBlank;
  std::string Lexem;
  const tavrin::Encoding* Encoding = nullptr;
  TStream* Stream = nullptr;
  int64_t StreamStart = 0;
  int64_t StreamSize = 0;
  std::deque<std::string> StoredBlocks;  // blocks before BlockStart, in order
  std::string Text;                      // whole text, or the current block
  int32_t BlockStart = 1;
  int32_t BlockLength = 0;
  TBytes ReadBuffer;
  int32_t TextLength = 0;
  int32_t Pos = 1;
  int64_t TotalLength = 0;
  int64_t BlockOffset = 0;
  std::string SearchText;
  bool SearchFound = false;

 private:
  enum TMatchKind { mkNone, mkWord, mkTableSymbol, mkOneSymbol };

  void InitStream(TStream* Source, int64_t Size, const tavrin::Encoding* Enc);
  char GetCharSlow(int32_t P);
  bool ReadBlock();
  void DiscardStoredBlocks();
  void UpdateTextLength() noexcept;
  std::string CopyText(int32_t Start, int32_t Length);
  int32_t ScanLexem();
  bool ScanComment();
  [[noreturn]] void UnknownSymbol(char Ch) const;

  int32_t storedStart_ = 1;      // buffer position of the first stored character
  int64_t streamRest_ = 0;       // bytes not yet read from the stream
  int64_t decodedChars_ = 0;     // characters decoded so far (absolute)
  TBytes carry_;                 // bytes held back for the next block
  bool streamTouched_ = false;   // a block was read since the last Reset
  bool wideEncoding_ = false;    // two bytes a character
  bool bigEndian_ = false;
  TMatchKind matchKind_ = mkNone;
};

}  // namespace tavrin
