// The lexer and its tables (cr_parser.h).
// Scanning reads every character through GetChar, so stream blocks load on
// demand; a lexem is kept as start and length and copied once. In stream
// mode the characters between the start of the current scan and the read
// position are always addressable: the current block plus the stored blocks
// that are not wholly before PrevScanStart.
#include "base/cr_parser.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/cr_keywords.h"
#include "base/rtl_sysutils.h"

namespace tavrin {

namespace {

// Byte order of equal-length texts with a-z folded (the keyed lists' order).
int CompareFolded(const char* a, const char* b, int32_t n) noexcept {
  // The first differing byte decides. Comparing as unsigned puts bytes from 128 up after ASCII.
  // The bucket sort and the binary search both rely on this order, so a change here must suit
  // both.
  for (int32_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(UpperAscii(a[i]));
    unsigned char y = static_cast<unsigned char>(UpperAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Reports a broken internal rule as an exception the caller can catch, not as a process abort.
[[noreturn]] void ParserAssert(const char* what) {
  throw EAssertionFailed(Format("Assertion failure (CRParser): %s", what));
}

}  // namespace

// ---------------------------------------------------------------------------
// TLexemList

TLexemList::~TLexemList() {
  // The base destructor clears through its own (empty) hook; the index goes
  // with indexOwner_.
  index_.store(nullptr, std::memory_order_relaxed);
}

// Drops the length index when the list changes; the next lookup builds it again. The index holds
// pointers into the items' names, so it must not outlive a change. Lookups read the published
// index without the lock, so a change must not overlap a lookup in another thread.
void TLexemList::Changed() {
  std::lock_guard<TCriticalSection> guard(Lock);
  index_.store(nullptr, std::memory_order_release);
  indexOwner_.reset();
}

// Groups item numbers by name length, so a lookup compares names of one length only. The names
// "=", "<=" and ">=" give three buckets: length 0 empty, length 1 with one item, length 2 with
// two. The pointer is tested again under the lock because another thread may have finished the
// index while this one waited.
void TLexemList::BuildIndex() const {
  std::lock_guard<TCriticalSection> guard(Lock);
  if (index_.load(std::memory_order_relaxed) != nullptr) return;  // built meanwhile
  auto index = std::make_unique<TLengthIndex>();
  const int count = GetCount();
  for (int i = 0; i < count; ++i) {
    const std::string& name = GetName(i);
    if (name.empty()) continue;
    const size_t len = name.size();
    // The parser caps its text at this length, so a longer name could not match.
    if (len > static_cast<size_t>(TParser::MaxTextLength)) continue;
    // The vector grows just far enough for the longest name, which is what lets MaxLength read its
    // answer from the size.
    if (index->Buckets.size() < len + 1) index->Buckets.resize(len + 1);
    index->Buckets[len].push_back(i);
  }
  // A sorted list gives sorted buckets already; sorting here keeps the binary
  // search right for a list that was filled without Sort.
  index->Texts.resize(index->Buckets.size());
  for (size_t len = 0; len < index->Buckets.size(); ++len) {
    auto& bucket = index->Buckets[len];
    // A bucket holds names of one length, so the size of x serves for both sides. The stable sort
    // leaves names that differ only in case in list order.
    std::stable_sort(bucket.begin(), bucket.end(), [this](int32_t a, int32_t b) {
      const std::string& x = GetName(a);
      return CompareFolded(x.data(), GetName(b).data(), static_cast<int32_t>(x.size())) < 0;
    });
    // The items' texts stay in place until the list changes, which drops
    // this index first.
    for (int32_t item : bucket) index->Texts[len].push_back(GetName(item).data());
  }
  // Ownership is settled before the pointer is published. The release store pairs with the acquire
  // loads in the lookups, so a reader that sees the pointer also sees a finished index. If
  // building throws, the pointer stays null and the next lookup tries again.
  const TLengthIndex* published = index.get();
  indexOwner_ = std::move(index);
  index_.store(published, std::memory_order_release);
}

// Returns null both for a length outside the index and for a length no name has, so callers need
// one test. The bucket belongs to the index and is valid until the list changes.
const std::vector<int32_t>* TLexemList::GetLengthBucket(int32_t Length) const {
  const TLengthIndex* index = index_.load(std::memory_order_acquire);
  if (index == nullptr) {
    BuildIndex();
    index = index_.load(std::memory_order_acquire);
  }
  if (Length < 0 || static_cast<size_t>(Length) >= index->Buckets.size()) return nullptr;
  const std::vector<int32_t>& bucket = index->Buckets[static_cast<size_t>(Length)];
  return bucket.empty() ? nullptr : &bucket;
}

// Gives -1 for a list without usable names, since there are no buckets at all; ScanLexem then
// skips its symbol search. With ":=" as the longest name there are three buckets and the result is
// 2.
int32_t TLexemList::MaxLength() const {
  const TLengthIndex* index = index_.load(std::memory_order_acquire);
  if (index == nullptr) {
    BuildIndex();
    index = index_.load(std::memory_order_acquire);
  }
  return static_cast<int32_t>(index->Buckets.size()) - 1;
}

// Returns the item's index in the list, not its value, or -1. Text needs no terminating zero,
// because only Length characters are read.
int32_t TLexemList::FindKeyword(const char* Text, int32_t Length) const {
  const TLengthIndex* index = index_.load(std::memory_order_acquire);
  if (index == nullptr) {
    BuildIndex();
    index = index_.load(std::memory_order_acquire);
  }
  if (Length <= 0 || static_cast<size_t>(Length) >= index->Buckets.size()) return -1;
  const std::vector<const char*>& texts = index->Texts[static_cast<size_t>(Length)];
  if (texts.empty()) return -1;
  // One upper-cased copy of the candidate (on the stack for usual lengths).
  char small[64];
  std::string large;
  char* key = small;
  if (Length > static_cast<int32_t>(sizeof small)) {
    large.resize(static_cast<size_t>(Length));
    key = large.data();
  }
  for (int32_t i = 0; i < Length; ++i) key[i] = UpperAscii(Text[i]);
  int low = 0, high = static_cast<int>(texts.size()) - 1;
  while (low <= high) {
    // Texts and Buckets run in parallel, so the position found in one gives the item number in the
    // other. For "SET" among "AND", "FOR", "SET" the first probe is 1, "FOR" is smaller, low
    // becomes 2 and the second probe matches.
    const int middle = (low + high) / 2;
    const int c = CompareFolded(texts[static_cast<size_t>(middle)], key, Length);
    if (c == 0) return index->Buckets[static_cast<size_t>(Length)][static_cast<size_t>(middle)];
    if (c < 0)
      low = middle + 1;
    else
      high = middle - 1;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// TClauseList

int TClauseList::Add(int32_t Code) {
  items_.push_back(Code);
  return Count() - 1;
}

int32_t TClauseList::Items(int Index) const {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  return items_[static_cast<size_t>(Index)];
}

void TClauseList::SetItems(int Index, int32_t Code) {
  if (Index < 0 || Index >= Count()) ListIndexError(Index);
  items_[static_cast<size_t>(Index)] = Code;
}

// Linear search that returns the first position of a repeated code.
int TClauseList::IndexOf(int32_t Code) const noexcept {
  for (size_t i = 0; i < items_.size(); ++i)
    if (items_[i] == Code) return static_cast<int>(i);
  return -1;
}

// ---------------------------------------------------------------------------
// TParser: creation and set-up

TParser::TParser(const std::string& Source) {
  // In text mode the whole text is one block that starts at position 1. Positions are 32-bit, so
  // the length is capped before it is narrowed.
  Text = Source;
  TextLength = static_cast<int32_t>(std::min<size_t>(Text.size(), static_cast<size_t>(MaxTextLength)));
  BlockLength = TextLength;
  // The qualified call runs this class's set-up only; a descendant has to apply its own settings
  // from its own constructor.
  TParser::InitParser();
}

TParser::TParser(TStream* Source, int64_t Size, const tavrin::Encoding* Enc) {
  // The stream fields must be set first, because InitParser ends in Reset, which derives the block
  // state from them.
  InitStream(Source, Size, Enc);
  TParser::InitParser();
}

TParser::~TParser() = default;

const TParserClass& TParser::Class() { return TParserClass::Of<TParser>(); }

void TParser::InitStream(TStream* Source, int64_t Size, const tavrin::Encoding* Enc) {
  if (Source == nullptr) throw EStreamError("Parser: no stream");
  Stream = Source;
  Encoding = Enc != nullptr ? Enc : &Encoding::Default();
  StreamStart = Stream->GetPosition();
  // A negative size means the rest of the stream from its current position, or 0 when the position
  // is already past the end.
  if (Size < 0) Size = std::max<int64_t>(0, Stream->GetSize() - StreamStart);
  StreamSize = Size;
  wideEncoding_ = dynamic_cast<const UnicodeEncoding*>(Encoding) != nullptr;
  bigEndian_ = dynamic_cast<const BigEndianUnicodeEncoding*>(Encoding) != nullptr;
  // An estimate in characters: 4096 bytes count as 2048 in a two-byte encoding and as 4096 in
  // others. ReadBlock corrects it as blocks are decoded.
  TotalLength = wideEncoding_ ? Size / 2 : Size;
  ReadBuffer.assign(static_cast<size_t>(BlockSize), 0);
  Text.clear();
  BlockLength = 0;
  streamRest_ = Size;
  decodedChars_ = 0;
  UpdateTextLength();
}

void TParser::InitParser() {
  SymbolList = &BaseSymbolList();
  KeywordList = &BaseKeywordList();
  BlockCommentBegin = "/*";
  BlockCommentEnd = "*/";
  // Decides how numbers are split: with a comma as the separator, "1,5" is a single number.
  DecimalSeparator = DefaultFormatSettings().DecimalSeparator;
  OmitBlank = true;
  UppercaseKeywords = true;
  QuotedString = false;
  Reset();
}

void TParser::SetText(const std::string& Source) {
  // Stream is cleared before Reset runs, so Reset takes its text-mode path and leaves the new Text
  // alone.
  Stream = nullptr;
  Encoding = nullptr;
  StoredBlocks.clear();
  ReadBuffer.clear();
  carry_.clear();
  Text = Source;
  TextLength = static_cast<int32_t>(std::min<size_t>(Text.size(), static_cast<size_t>(MaxTextLength)));
  BlockLength = TextLength;
  Reset();
}

// Rewinds to the start of the same source. Positions count from 1, and the saved scan start is
// rewound too, so Back right after Reset stays at the beginning.
void TParser::Reset() {
  Pos = 1;
  PrevScanStart = 1;
  PrevPrevScanStart = 1;
  Line = 0;
  PrevLine = 0;
  LineStart = 1;
  PrevLineStart = 1;
  BlockStart = 1;
  BlockOffset = 0;
  PendingStart = -1;
  LexemStart = -1;
  LexemLength = 0;
  if (Stream != nullptr) {
    // Starting over re-reads the stream from where the parser began.
    if (streamTouched_) {
      // Seeks only after ReadBlock has touched the stream. The flag is cleared after the seek, so
      // if SetPosition throws, the next Reset seeks again.
      Stream->SetPosition(StreamStart);
      streamTouched_ = false;
    }
    StoredBlocks.clear();
    storedStart_ = 1;
    Text.clear();
    BlockLength = 0;
    carry_.clear();
    streamRest_ = StreamSize;
    decodedChars_ = 0;
    TotalLength = wideEncoding_ ? StreamSize / 2 : StreamSize;
    UpdateTextLength();
  }
  Code = lcBlank;
  Lexem.clear();
}

// ---------------------------------------------------------------------------
// Character classes

bool TParser::IsSymbol(char Ch) const {
  const unsigned char c = static_cast<unsigned char>(Ch);
  // ASCII punctuation without the underscore (95), which IsAlpha takes as a letter, plus 127. Both
  // quote characters, 34 and 39, are inside the first range, and ScanLexem needs that to reach its
  // string branch.
  return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 94) || c == 96 ||
         (c >= 123 && c <= 127);
}

bool TParser::IsAlpha(char Ch) const {
  const unsigned char c = static_cast<unsigned char>(Ch);
  // Bytes from 128 up count as letters, so a name with multi-byte characters stays in one piece.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 128;
}

bool TParser::IsNumber(char Ch) const { return Ch >= '0' && Ch <= '9'; }

bool TParser::IsStringQuote(char Ch) const { return Ch == '"' || Ch == '\''; }

// With this answer ScanLexem does not enter its quoted-identifier branch.
bool TParser::IsIdentQuote(char /*Ch*/) const { return false; }

bool TParser::IsInlineComment(char Ch, int32_t P) {
  // A slash that is the last character has no successor to test and starts no comment.
  if (Ch != '/' || P + 1 > TextLength) return false;
  return GetChar(P + 1) == '/';
}

bool TParser::SkipLineBreak() {
  // The character is fetched before Pos is compared with TextLength, because loading a block can
  // correct TextLength downwards. CR LF counts as one break: for "a", CR, LF, "b" with Pos at 2,
  // Pos and LineStart become 4 and Line grows by one.
  const char c = GetChar(Pos);
  if (Pos > TextLength || (c != '\r' && c != '\n')) return false;
  ++Pos;
  if (c == '\r' && Pos <= TextLength && GetChar(Pos) == '\n') ++Pos;
  ++Line;
  LineStart = Pos;
  return true;
}

// Stops on Ch without consuming it, or just past the text when Ch does not occur. Callers tell the
// two apart by testing Pos again.
void TParser::SkipToCharCountingLines(char Ch) {
  while (Pos <= TextLength) {
    const char c = GetChar(Pos);
    if (c == Ch) return;
    if ((c == '\r' || c == '\n') && SkipLineBreak()) continue;
    ++Pos;
  }
}

// Lines are counted in text mode too, so CurrLine after a string that spans
// lines is the same in both modes.
void TParser::SkipToChar(char Ch) { SkipToCharCountingLines(Ch); }

// ---------------------------------------------------------------------------
// Stream blocks

void TParser::UpdateTextLength() noexcept {
  // TextLength is counted in the current position numbering, from which DiscardStoredBlocks
  // removes dropped characters: 100000 in total with 40000 dropped leaves 60000. Call this after
  // each change to TotalLength or BlockOffset.
  TextLength = static_cast<int32_t>(std::min<int64_t>(TotalLength - BlockOffset, MaxTextLength));
  if (TextLength < 0) TextLength = 0;
}

// Reads the next block behind the current one; false at the end of the data.
bool TParser::ReadBlock() {
  if (streamRest_ <= 0 && carry_.empty()) return false;
  // Set before the first read, so that even a read that fails makes the next Reset seek back.
  streamTouched_ = true;
  // Fill the read buffer: held-back bytes first, then up to one block.
  const int64_t want = std::min<int64_t>(streamRest_, BlockSize - static_cast<int64_t>(carry_.size()));
  size_t got = carry_.size();
  if (ReadBuffer.size() < static_cast<size_t>(BlockSize)) ReadBuffer.resize(static_cast<size_t>(BlockSize));
  if (!carry_.empty()) std::memcpy(ReadBuffer.data(), carry_.data(), carry_.size());
  carry_.clear();
  int64_t asked = want;
  try {
    // A stream may deliver less than asked, so reading goes on until the block is full or nothing
    // more comes. streamRest_ falls with each piece, which keeps it right if a later piece throws.
    while (asked > 0) {
      const int64_t n = Stream->Read(ReadBuffer.data() + got, asked);
      if (n <= 0) {
        streamRest_ = 0;  // the stream delivered less than promised: the text ends here
        break;
      }
      got += static_cast<size_t>(n);
      asked -= n;
      streamRest_ -= n;
    }
  } catch (...) {
    // Nothing read so far is lost: it waits for the next attempt, and the
    // next scan starts again where this one began.
    carry_.assign(ReadBuffer.begin(), ReadBuffer.begin() + static_cast<std::ptrdiff_t>(got));
    // The start of the scan is still addressable, since DiscardStoredBlocks keeps the blocks from
    // PrevScanStart on.
    Back();
    throw;
  }
  // Applies only while more bytes are to come; the last block is decoded whole. With 7 bytes whose
  // last full unit is a high surrogate, keep starts at 1, last is 4, keep becomes 3, and 4 bytes
  // are decoded. The 3 held back open the next block.
  if (wideEncoding_ && streamRest_ > 0) {
    // Never cut a UTF-16 unit or a surrogate pair between two blocks.
    size_t keep = got & 1u;
    if (got - keep >= 2) {
      const size_t last = got - keep - 2;
      const uint16_t unit = bigEndian_ ? static_cast<uint16_t>(ReadBuffer[last] << 8 | ReadBuffer[last + 1])
                                       : static_cast<uint16_t>(ReadBuffer[last + 1] << 8 | ReadBuffer[last]);
      if (unit >= 0xD800 && unit <= 0xDBFF) keep += 2;
    }
    carry_.assign(ReadBuffer.begin() + static_cast<std::ptrdiff_t>(got - keep),
                  ReadBuffer.begin() + static_cast<std::ptrdiff_t>(got));
    got -= keep;
  }
  std::string block;
  if (Encoding == &Encoding::Default()) {
    block.assign(reinterpret_cast<const char*>(ReadBuffer.data()), got);
  } else {
    block = Encoding->GetStringRange(ReadBuffer, 0, static_cast<int32_t>(got));
  }
  // The current block goes to the stored ones; the new one follows it.
  if (BlockLength > 0) {
    // storedStart_ is the position of the oldest stored block, so it is set only when the first
    // one goes in.
    if (StoredBlocks.empty()) storedStart_ = BlockStart;
    StoredBlocks.push_back(std::move(Text));
    BlockStart += BlockLength;
  }
  Text = std::move(block);
  BlockLength = static_cast<int32_t>(Text.size());
  decodedChars_ += BlockLength;
  // Correct the length estimate by what the block really gave.
  const int64_t restBytes = streamRest_ + static_cast<int64_t>(carry_.size());
  // Known characters plus an estimate for the bytes still to come. If 4000 of 10000 bytes decode
  // to 3900 characters, the total becomes 3900 + 6000 = 9900. TextLength can therefore change
  // during any GetChar that loads a block, which is why the scanning loops test it afresh on each
  // pass.
  TotalLength = decodedChars_ + (wideEncoding_ ? restBytes / 2 : restBytes);
  UpdateTextLength();
  return true;
}

// Finds characters outside the current block: earlier ones in the stored blocks, later ones by
// reading on. A position past the end gives 0, while one whose block was already dropped raises an
// exception.
char TParser::GetCharSlow(int32_t P) {
  if (Stream == nullptr) return 0;  // text mode: outside the text
  if (P < BlockStart) {
    if (P >= storedStart_ && !StoredBlocks.empty()) {
      int32_t start = storedStart_;
      for (const std::string& block : StoredBlocks) {
        const int32_t len = static_cast<int32_t>(block.size());
        if (P < start + len) return block[static_cast<size_t>(P - start)];
        start += len;
      }
    }
    throw Exception("Parser cannot get the stored char");
  }
  // One read may not be enough, as a block can decode to few characters or none. The end is tested
  // on each pass because ReadBlock may have moved it.
  while (P - BlockStart >= BlockLength) {
    if (P > TextLength || !ReadBlock()) return 0;
  }
  return Text[static_cast<size_t>(P - BlockStart)];
}

// Frees stored blocks that end before PrevScanStart and renumbers the positions, which keeps them
// small in a long stream. With a 4000-character block at 1 and PrevScanStart at 4001, the block
// goes and PrevScanStart becomes 1; at 3990 the block would stay, because Back may return into it.
void TParser::DiscardStoredBlocks() {
  int64_t discarded = 0;
  while (!StoredBlocks.empty()) {
    const int32_t len = static_cast<int32_t>(StoredBlocks.front().size());
    if (storedStart_ + len > PrevScanStart) break;  // still needed
    StoredBlocks.pop_front();
    storedStart_ += len;
    discarded += len;
  }
  if (discarded == 0) return;
  const int32_t d = static_cast<int32_t>(discarded);
  // Each of these moves by the same amount, so their distances hold and BlockOffset plus a
  // position still names the same character. LineStart may fall below 1 when its line began in a
  // dropped block; Pos - LineStart remains correct. PrevPrevScanStart is left out because it
  // already includes BlockOffset.
  PrevLineStart -= d;
  LineStart -= d;
  PrevScanStart -= d;
  Pos -= d;
  BlockStart -= d;
  storedStart_ -= d;
  BlockOffset += discarded;
  UpdateTextLength();
}

int64_t TParser::StoredChars() const noexcept {
  int64_t n = 0;
  for (const std::string& block : StoredBlocks) n += static_cast<int64_t>(block.size());
  return n;
}

std::string TParser::CopyText(int32_t Start, int32_t Length) {
  if (Length <= 0) return std::string();
  if (Start < 1) ParserAssert("lexem start");
  // The usual case: the lexem lies wholly in the current block. In text mode the rest of the
  // method is reached only for a range outside the text.
  if (Start >= BlockStart && Start - BlockStart + Length <= BlockLength)
    return Text.substr(static_cast<size_t>(Start - BlockStart), static_cast<size_t>(Length));
  // Joins the pieces of the stored blocks and the current block.
  std::string out;
  out.reserve(static_cast<size_t>(Length));
  int32_t start = storedStart_;
  int32_t p = Start;
  const int32_t end = Start + Length;  // exclusive
  // Appends the part of the wanted range that lies in this block and moves on. For Start 3998 and
  // Length 6, with a stored block at 1 to 4000, the first call takes 3 characters from offset 3997
  // and the current block gives the other 3 from offset 0.
  auto take = [&](const std::string& block) {
    const int32_t len = static_cast<int32_t>(block.size());
    if (p < start + len && p < end) {
      const int32_t from = p - start;
      const int32_t n = std::min(end, start + len) - p;
      out.append(block, static_cast<size_t>(from), static_cast<size_t>(n));
      p += n;
    }
    start += len;
  };
  if (Start < BlockStart) {
    if (Start < storedStart_) throw Exception("Parser cannot get the stored char");
    for (const std::string& block : StoredBlocks) take(block);
  }
  // Needed when the range starts in the current block: the stored blocks were then skipped and
  // start still points at the oldest of them.
  start = BlockStart;
  take(Text);
  // Catches a range that runs past the characters loaded so far.
  if (p != end) ParserAssert("lexem outside the buffer");
  return out;
}

// ---------------------------------------------------------------------------
// Scanning

[[noreturn]] void TParser::UnknownSymbol(char Ch) const {
  // The cast through unsigned char prevents sign extension, which would print a high byte as eight
  // hex digits. The character itself is appended separately, so even a zero byte keeps its place
  // in the message.
  std::string msg = Format("Parser: The unknown symbol $%02X  '", static_cast<unsigned>(static_cast<unsigned char>(Ch)));
  msg.push_back(Ch);
  msg.push_back('\'');
  throw Exception(std::move(msg));
}

// A comment at Pos: consumes it and sets the lexem to it. False when there
// is none.
bool TParser::ScanComment() {
  const int32_t start = Pos;
  const char ch = GetChar(Pos);
  // OmitInlineComment turns recognition off, so "//" is then scanned as symbols; skipping
  // recognised comments is the work of OmitComment in ScanLexem. The line break is not part of the
  // comment and is left for the next blank scan, which counts it.
  if (!OmitInlineComment && IsInlineComment(ch, Pos)) {
    while (Pos <= TextLength) {
      const char c = GetChar(Pos);
      if (c == '\r' || c == '\n') break;
      ++Pos;
    }
    LexemStart = start;
    LexemLength = Pos - start;
    return true;
  }
  const int32_t beginLen = static_cast<int32_t>(BlockCommentBegin.size());
  // An empty opening text disables block comments.
  if (beginLen == 0) return false;
  for (int32_t i = 0; i < beginLen; ++i)
    if (Pos + i > TextLength || GetChar(Pos + i) != BlockCommentBegin[static_cast<size_t>(i)]) return false;
  // The end is searched from the comment's first character on, so "/*/" is
  // already complete; without an end the comment runs to the end.
  const int32_t endLen = static_cast<int32_t>(BlockCommentEnd.size());
  bool closed = false;
  while (Pos <= TextLength && endLen > 0) {
    bool match = Pos + endLen - 1 <= TextLength;
    for (int32_t i = 0; match && i < endLen; ++i)
      match = GetChar(Pos + i) == BlockCommentEnd[static_cast<size_t>(i)];
    if (match) {
      Pos += endLen;
      closed = true;
      break;
    }
    const char c = GetChar(Pos);
    if ((c == '\r' || c == '\n') && SkipLineBreak()) continue;
    ++Pos;
  }
  // Does work only when BlockCommentEnd is empty, since the loop above then does not run;
  // otherwise that loop has already reached the end of the text.
  if (!closed) {
    while (Pos <= TextLength) {
      const char c = GetChar(Pos);
      if ((c == '\r' || c == '\n') && SkipLineBreak()) continue;
      ++Pos;
    }
  }
  LexemStart = start;
  LexemLength = Pos - start;
  return true;
}

// Finds the next lexem and sets its range, its code and matchKind_, but leaves copying the text to
// GetNextCode, except for table symbols. The start state is saved first, so that Back can undo
// exactly one scan.
int32_t TParser::ScanLexem() {
  PrevPrevScanStart = BlockOffset + PrevScanStart;
  PrevScanStart = Pos;
  PrevLine = Line;
  PrevLineStart = LineStart;
  // Runs before any local position is taken, because it renumbers Pos and the saved positions.
  if (Stream != nullptr) DiscardStoredBlocks();
  LexemStart = -1;
  LexemLength = 0;
  matchKind_ = mkNone;

  // Repeats because skipped blanks and comments can alternate any number of times before a real
  // lexem.
  for (;;) {
    if (Pos > TextLength) return lcEnd;
    // Blanks.
    const int32_t blankStart = Pos;
    while (Pos <= TextLength) {
      const char c = GetChar(Pos);
      if (c == ' ' || c == '\t') {
        ++Pos;
      } else if (c == '\r' || c == '\n') {
        SkipLineBreak();
      } else {
        break;
      }
    }
    if (Pos > blankStart) {
      LexemStart = blankStart;
      LexemLength = Pos - blankStart;
      if (!OmitBlank) return lcBlank;
      LexemStart = -1;
      LexemLength = 0;
    }
    if (Pos > TextLength) return lcEnd;
    if (ScanComment()) {
      if (!OmitComment) return lcComment;
      LexemStart = -1;
      LexemLength = 0;
      continue;
    }
    break;
  }

  const int32_t start = Pos;
  const char ch = GetChar(Pos);
  LexemStart = start;

  if (IsAlpha(ch)) {
    ++Pos;
    while (Pos <= TextLength) {
      const char c = GetChar(Pos);
      // Digits and "$" may continue a word but not start it: "a$1" is one identifier, while "$a"
      // begins with a symbol.
      if (!IsAlpha(c) && !IsNumber(c) && c != '$') break;
      ++Pos;
    }
    LexemLength = Pos - start;
    matchKind_ = mkWord;
    return lcIdent;
  }

  if (IsNumber(ch)) {
    ++Pos;
    while (Pos <= TextLength && IsNumber(GetChar(Pos))) ++Pos;
    // The separator belongs to the number only when a digit follows. With "." as the separator,
    // "1.5" is one lexem but "1." gives the number "1" and then a symbol. Signs and exponents are
    // not included: "1e5" gives "1" and the identifier "e5".
    if (DecimalSeparator != 0 && Pos + 1 <= TextLength && GetChar(Pos) == DecimalSeparator && IsNumber(GetChar(Pos + 1))) {
      Pos += 2;
      while (Pos <= TextLength && IsNumber(GetChar(Pos))) ++Pos;
    }
    LexemLength = Pos - start;
    matchKind_ = mkWord;
    return lcNumber;
  }

  // Reached mainly by control characters other than tab and line breaks. Pos is not moved, so
  // scanning again meets the same character and raises again.
  if (!IsSymbol(ch)) {
    LexemStart = -1;
    UnknownSymbol(ch);
  }

  if (IsStringQuote(ch)) {
    ++Pos;
    SkipToChar(ch);
    // A string without a closing quote runs to the end of the text and is returned without an
    // error. A doubled quote ends one string and starts another, so 'it''s' gives "it" and then
    // "s".
    const bool closed = Pos <= TextLength && GetChar(Pos) == ch;
    // For 'ab' at position 1, Pos stops at 4. The bare form starts at 2 with length 4 - 1 - 1 = 2;
    // the quoted form starts at 1 with length 3 + 1 = 4.
    if (QuotedString) {
      LexemStart = start;
      LexemLength = Pos - start + (closed ? 1 : 0);
    } else {
      LexemStart = start + 1;
      LexemLength = Pos - start - 1;
    }
    if (closed) ++Pos;
    return lcString;
  }

  if (IsIdentQuote(ch)) {
    ++Pos;
    SkipToChar(ch);
    if (Pos <= TextLength && GetChar(Pos) == ch) ++Pos;
    // The quotes stay in the lexem, and matchKind_ stays mkNone, so a quoted name is not looked up
    // as a keyword.
    LexemStart = start;
    LexemLength = Pos - start;
    return lcIdent;
  }

  // Symbols: the longest run of symbol characters found in the table wins.
  const int32_t maxLen = SymbolList != nullptr ? SymbolList->MaxLength() : -1;
  int32_t bestIndex = -1, bestLen = 0;
  if (maxLen >= 1) {
    char run[64];
    std::string longRun;
    // A miss does not end the loop, because a longer symbol can be in the table without its
    // prefix: "!=" is found even if "!" is not listed. Pos stays put until the best length is
    // known.
    for (int32_t len = 1; len <= maxLen; ++len) {
      const int32_t p = start + len - 1;
      if (p > TextLength) break;
      const char c = GetChar(p);
      if (!IsSymbol(c)) break;
      if (len <= static_cast<int32_t>(sizeof run)) {
        run[len - 1] = c;
      } else {
        // At length 65 the full stack buffer is copied over once; further characters are appended
        // there.
        if (longRun.empty()) longRun.assign(run, sizeof run);
        longRun.push_back(c);
      }
      const char* text = len <= static_cast<int32_t>(sizeof run) ? run : longRun.data();
      const int32_t index = SymbolList->FindKeyword(text, len);
      if (index >= 0) {
        bestIndex = index;
        bestLen = len;
      }
    }
  }
  if (bestIndex >= 0) {
    const int32_t code = SymbolList->GetValue(bestIndex);
    // The text comes from the table, so GetNextCode copies nothing for codes of 1 and up. That is
    // why a code below 1 in the table is refused.
    Lexem = SymbolList->GetName(bestIndex);
    if (code < 1 || Lexem.empty()) ParserAssert("table code");
    Pos = start + bestLen;
    LexemLength = bestLen;
    matchKind_ = mkTableSymbol;
    return code;
  }
  ++Pos;
  LexemLength = 1;
  matchKind_ = mkOneSymbol;
  return lcSymbol;
}

// Scans one lexem, fills Lexem, serves a running FindLexem and then turns identifiers into
// keywords. Code is assigned last, so it keeps its old value when scanning throws.
int32_t TParser::GetNextCode() {
  int32_t code = ScanLexem();
  if (code < 1) Lexem = LexemLength > 0 ? CopyText(LexemStart, LexemLength) : std::string();
  if (!SearchText.empty() && matchKind_ != mkNone) {
    // Words match SearchText without regard to ASCII case, symbols exactly. Strings, comments and
    // blanks carry mkNone and do not match.
    if (matchKind_ == mkWord) {
      if (Lexem.size() == SearchText.size() &&
          CompareFolded(Lexem.data(), SearchText.data(), static_cast<int32_t>(Lexem.size())) == 0)
        SearchFound = true;
    } else if (Lexem == SearchText) {
      SearchFound = true;
    }
  }
  // The keyword's value replaces lcIdent. Only Lexem is upper-cased; LexemStart and LexemLength
  // still point to the original spelling in the text.
  if (!KeywordsOff && code == lcIdent && matchKind_ == mkWord && KeywordList != nullptr) {
    if (LexemStart < 1 || LexemLength < 1) ParserAssert("keyword candidate");
    const int32_t index = KeywordList->FindKeyword(Lexem);
    if (index >= 0) {
      code = KeywordList->GetValue(index);
      if (code < 1) ParserAssert("keyword code");
      if (UppercaseKeywords)
        for (char& c : Lexem) c = UpperAscii(c);
    }
  }
  Code = code;
  return code;
}

int32_t TParser::GetNext(std::string& OutLexem) {
  const int32_t code = GetNextCode();
  OutLexem = Lexem;
  return code;
}

// Reads a name that may be spelled like a keyword: it comes back as lcIdent with its spelling
// kept. The flag is restored on both paths, so an exception does not leave keywords switched off.
int32_t TParser::GetNextIdent(std::string& OutLexem) {
  const bool saved = KeywordsOff;
  KeywordsOff = true;
  try {
    const int32_t code = GetNext(OutLexem);
    KeywordsOff = saved;
    return code;
  } catch (...) {
    KeywordsOff = saved;
    throw;
  }
}

int32_t TParser::ToLexem(int32_t TargetCode, bool BracketAware) {
  int depth = 0;
  for (;;) {
    const int32_t code = GetNextCode();
    if (code == lcEnd) return code;
    // Code 8 raises the depth and 9 lowers it before the target is compared. Searching for 9 from
    // in front of "(a (b))" therefore stops at the last bracket, where the depth returns to 0.
    if (BracketAware) {
      if (code == 8) ++depth;
      if (code == 9) --depth;
      if (code == TargetCode && depth == 0) return code;
    } else if (code == TargetCode) {
      return code;
    }
  }
}

int32_t TParser::ToOneOfLexems(const std::vector<int32_t>& Codes, bool StopAtUnmatchedClose) {
  int depth = 0;
  for (;;) {
    const int32_t code = GetNextCode();
    if (code == lcEnd) return code;
    // Codes 8 and 9 are handled before the search in Codes, so listing them there has no effect. A
    // 9 is returned only as an unmatched close, when StopAtUnmatchedClose is set.
    if (code == 8) {
      ++depth;
      continue;
    }
    if (code == 9) {
      --depth;
      if (StopAtUnmatchedClose && depth < 0) return code;
      continue;
    }
    if (depth == 0 && std::find(Codes.begin(), Codes.end(), code) != Codes.end()) return code;
  }
}

// Undoes one scan only; a second call changes nothing more. Code and Lexem keep the values of the
// lexem that was undone.
void TParser::Back() noexcept {
  Pos = PrevScanStart;
  Line = PrevLine;
  LineStart = PrevLineStart;
}

// Searches from the current position and leaves Pos just behind the match. SearchText is cleared
// on both exits, or later scans would go on comparing against it. An empty Target matches nothing,
// so the text is scanned to its end and the result is false.
bool TParser::FindLexem(const std::string& Target) {
  SearchText = Target;
  for (char& c : SearchText) c = UpperAscii(c);
  SearchFound = false;
  bool found = false;
  try {
    while (GetNextCode() != lcEnd && !SearchFound) {
    }
    found = SearchFound;
  } catch (...) {
    SearchText.clear();
    SearchFound = false;
    throw;
  }
  SearchText.clear();
  SearchFound = false;
  return found;
}

// Looks through the symbol table only, so a code found just in KeywordList gives an empty string.
// When several symbols share a code, the first in list order is returned.
std::string TParser::LexemByCode(int32_t LexemCode) const {
  if (SymbolList == nullptr) return std::string();
  for (int i = 0; i < SymbolList->GetCount(); ++i)
    if (SymbolList->GetValue(i) == LexemCode) return SymbolList->GetName(i);
  return std::string();
}

}  // namespace tavrin
