// The lexer in stream mode against text mode: the same lexems, texts,
// absolute positions and lines over texts of several blocks (UTF-8 and
// UTF-16LE), lexems across block boundaries, the memory bound, starting
// over, and a stream shorter than promised.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/cr_parser.h"
#include "base/encoding.h"
#include "base/rtl_streams.h"

namespace tavrin {
namespace {

struct Step {
  int32_t code;
  std::string text;
  int64_t currPos, prevPos, prevPrevPos, line;
  int32_t col;
  bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Step& s) {
  return os << "{" << s.code << " '" << s.text.substr(0, 40) << "' pos " << s.currPos << "/" << s.prevPos << "/"
            << s.prevPrevPos << " line " << s.line << " col " << s.col << "}";
}

// Lexes everything; also checks the memory bound after each lexem: the
// stored blocks never hold more than the last scan's span and one block.
std::vector<Step> LexSteps(TParser& p, int64_t* maxStored = nullptr) {
  std::vector<Step> out;
  std::string text;
  for (;;) {
    int32_t code = p.GetNext(text);
    out.push_back({code, text, p.CurrPos(), p.PrevPos(), p.PrevPrevPos(), p.CurrLine(), p.CurrCol()});
    if (p.IsStreamMode()) {
      EXPECT_LE(p.StoredChars(), (p.CurrPos() - p.PrevPos()) + TParser::BlockSize) << out.back();
      if (maxStored) *maxStored = std::max(*maxStored, p.StoredChars());
    }
    if (code == lcEnd) break;
  }
  return out;
}

void Configure(TParser& p) {
  p.OmitComment = false;
  p.OmitBlank = false;
  p.QuotedString = true;
}

// About 200,000 characters of identifiers with non-ASCII letters (2-, 3- and
// 4-byte UTF-8), numbers, strings and comments spanning lines, and long
// lexems, mixed so that lexems of every kind straddle block boundaries.
std::string MakeText(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  const std::vector<std::string> pieces = {
      "abc",       "x$1",  "\xC3\xA9t\xC3\xA9", "\xE4\xB8\xAD\xE6\x96\x87", "\xF0\x9F\x98\x80z", "12.75",
      "7",         "(",    ")",                 ",",                        "'str\r\ning'",      "\"q\"",
      "/* c\n */", "// l", "AND",               "or",                       "<=",                "{",
  };
  std::string s;
  while (s.size() < size) {
    unsigned r = rng() % 100;
    if (r < 2) {
      s += "'" + std::string(5000 + rng() % 70000, 'L') + "'";
    } else if (r < 4) {
      s += std::string(1 + rng() % 3000, ' ');
    } else {
      s += pieces[rng() % pieces.size()];
    }
    switch (rng() % 4) {
      case 0: s += " "; break;
      case 1: s += "\r\n"; break;
      case 2: s += "\n"; break;
      default: s += "\t"; break;
    }
  }
  return s;
}

TEST(ParserStream, SameLexemsAndPositionsAsTextMode) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const std::string text = MakeText(200000, seed);
    TParser ref(text);
    Configure(ref);
    const std::vector<Step> expected = LexSteps(ref);
    ASSERT_GT(expected.size(), 300u);

    for (const Encoding* enc : {&Encoding::Default(), &Encoding::Unicode()}) {
      TMemoryStream ms;
      const std::string prefix = "skip";  // the parser starts at the stream's position
      ms.WriteBuffer(prefix.data(), static_cast<int64_t>(prefix.size()));
      TBytes bytes = enc->GetBytes(text);
      ms.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
      ms.SetPosition(static_cast<int64_t>(prefix.size()));
      TParser p(&ms, -1, enc);
      Configure(p);
      int64_t maxStored = 0;
      const std::vector<Step> got = LexSteps(p, &maxStored);
      ASSERT_EQ(got.size(), expected.size()) << "seed " << seed;
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "lexem " << i << " seed " << seed;
      EXPECT_GT(maxStored, 0);  // some lexem did straddle a boundary
    }
  }
}

TEST(ParserStream, SurrogatePairAcrossTheBlockBoundary) {
  // 32,767 UTF-16 units fill 65,534 bytes; the pair then straddles byte 65,536.
  const std::string text = std::string(32767, 'a') + "\xF0\x9F\x98\x80" + "b c";
  TMemoryStream ms;
  TBytes bytes = Encoding::Unicode().GetBytes(text);
  ms.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  ms.SetPosition(0);
  TParser p(&ms, static_cast<int64_t>(bytes.size()), &Encoding::Unicode());
  std::string lexem;
  EXPECT_EQ(p.GetNext(lexem), lcIdent);
  EXPECT_EQ(lexem, std::string(32767, 'a') + "\xF0\x9F\x98\x80" + "b");
  EXPECT_EQ(p.GetNext(lexem), lcIdent);
  EXPECT_EQ(lexem, "c");
  EXPECT_EQ(p.CurrPos(), static_cast<int64_t>(text.size()));
  EXPECT_EQ(p.GetNext(lexem), lcEnd);
}

TEST(ParserStream, MemoryFollowsTheLongestLexem) {
  // 1 MiB of short lexems, one 300,000-character string among them.
  std::string text;
  while (text.size() < 400000) text += "ab cd ";
  text += "'" + std::string(300000, 's') + "' ";
  while (text.size() < 1000000) text += "ef gh ";
  TMemoryStream ms;
  ms.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  ms.SetPosition(0);
  TParser p(&ms, -1, nullptr);
  std::string lexem;
  int64_t maxStored = 0, longest = 0;
  for (int32_t code; (code = p.GetNext(lexem)) != lcEnd;) {
    maxStored = std::max(maxStored, p.StoredChars());
    longest = std::max<int64_t>(longest, static_cast<int64_t>(lexem.size()));
    if (code != lcString) {
      EXPECT_LE(p.StoredChars(), TParser::BlockSize);
    }
  }
  EXPECT_EQ(longest, 300000);
  EXPECT_GE(maxStored, 300000 - TParser::BlockSize);
  EXPECT_LE(maxStored, 300010 + TParser::BlockSize);
  EXPECT_EQ(p.StoredBlockCount(), 0);
  EXPECT_EQ(p.CurrPos(), static_cast<int64_t>(text.size()));
}

TEST(ParserStream, BackAcrossABoundaryAndResetStartOver) {
  std::string text = std::string(65530, ' ') + "abcdefghij klm";
  TMemoryStream ms;
  ms.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  ms.SetPosition(0);
  TParser p(&ms, -1, nullptr);
  std::string a, b;
  EXPECT_EQ(p.GetNext(a), lcIdent);
  EXPECT_EQ(a, "abcdefghij");
  p.Back();
  EXPECT_EQ(p.GetNext(b), lcIdent);
  EXPECT_EQ(b, a);
  EXPECT_EQ(p.CurrPos(), 65540);
  p.Reset();
  EXPECT_EQ(p.GetNext(b), lcIdent);
  EXPECT_EQ(b, a);
  EXPECT_EQ(p.GetNext(b), lcIdent);
  EXPECT_EQ(b, "klm");
  EXPECT_EQ(p.GetNext(b), lcEnd);
}

TEST(ParserStream, ShortStreamEndsWhereTheDataEnds) {
  const std::string text = "one 'two";
  TMemoryStream ms;
  ms.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  ms.SetPosition(0);
  TParser p(&ms, 1000000, nullptr);  // promises more than there is
  std::string lexem;
  EXPECT_EQ(p.GetNext(lexem), lcIdent);
  EXPECT_EQ(p.GetNext(lexem), lcString);
  EXPECT_EQ(lexem, "two");
  EXPECT_EQ(p.GetNext(lexem), lcEnd);
  EXPECT_EQ(p.CurrPos(), 8);

  TMemoryStream empty;
  auto q = TParser::CreateFromStreamRest(&empty, &Encoding::Unicode());
  EXPECT_EQ(q->GetNext(lexem), lcEnd);
  EXPECT_EQ(lexem, "");
}

// A memory stream whose second read fails once.
class TFlakyStream : public TMemoryStream {
 public:
  int64_t Read(void* buffer, int64_t count) override {
    if (++reads_ == 2) throw EStreamError("read failed");
    return TMemoryStream::Read(buffer, count);
  }

 private:
  int reads_ = 0;
};

TEST(ParserStream, ReadErrorLosesNoData) {
  const std::string text = std::string(65536 - 3, 'a') + " bcdef";
  TFlakyStream ms;
  ms.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  ms.SetPosition(0);
  TParser p(&ms, -1, nullptr);
  std::string lexem;
  EXPECT_EQ(p.GetNext(lexem), lcIdent);  // the first block ends inside "bcdef"
  EXPECT_THROW(p.GetNext(lexem), EStreamError);
  std::string rest;
  while (p.GetNext(lexem) != lcEnd) rest += lexem;
  EXPECT_EQ(rest, "bcdef");
}

// A stream of Size bytes "abcdefghij " repeated, made on the fly.
class TPatternStream : public TStream {
 public:
  explicit TPatternStream(int64_t size) : size_(size) {}
  int64_t Read(void* buffer, int64_t count) override {
    static const char kPattern[] = "abcdefghij ";
    count = std::min(count, size_ - pos_);
    auto* out = static_cast<char*>(buffer);
    for (int64_t i = 0; i < count; ++i) out[i] = kPattern[(pos_ + i) % 11];
    pos_ += count;
    return count;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    pos_ = origin == soBeginning ? offset : origin == soCurrent ? pos_ + offset : size_ + offset;
    return pos_;
  }
  void SetSize(int64_t) override {}

 private:
  int64_t size_;
  int64_t pos_ = 0;
};

// Slow (2.4 GB of input): run with --gtest_also_run_disabled_tests in a
// release build.
TEST(ParserStream, DISABLED_AbsolutePositionsPastTwoGigabytes) {
  const int64_t lexems = 220000000;  // 2.42e9 characters
  TPatternStream s(lexems * 11);
  TParser p(&s, -1, nullptr);
  std::string lexem;
  for (int64_t k = 0; k < lexems; ++k) {
    ASSERT_EQ(p.GetNext(lexem), lcIdent);
    ASSERT_EQ(p.CurrPos(), 11 * k + 10);
    if (k > 0) {
      ASSERT_EQ(p.PrevPos(), 11 * k - 1);
    }
    ASSERT_LE(p.StoredChars(), TParser::BlockSize);
  }
  EXPECT_EQ(p.GetNext(lexem), lcEnd);
  EXPECT_EQ(p.CurrPos(), lexems * 11);
}

}  // namespace
}  // namespace tavrin
