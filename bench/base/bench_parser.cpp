// Lexer throughput: an SQL-like text of about 8 MB lexed in text mode and in
// stream mode (UTF-8 and UTF-16LE from a memory stream), with blanks and
// comments skipped. Prints MB/s (of UTF-8 text) and lexems per second.
#include <chrono>
#include <cstdio>
#include <string>

#include "base/cr_parser.h"
#include "base/encoding.h"
#include "base/rtl_streams.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavrin::TParser;

std::string MakeText() {
  std::string s;
  while (s.size() < (8u << 20))
    s += "SELECT a.id, b.name_1, 12.5 * c FROM dbo.t1 a /* join */ INNER JOIN t2 b ON a.id = b.id\r\n"
         "  WHERE a.x <> 'it''s' AND b.y IS NOT NULL OR z = :p1 -- tail\n";
  return s;
}

template <class Make>
void Measure(const char* name, size_t bytes, Make make) {
  double best = 1e9;
  long lexems = 0;
  for (int round = 0; round < 5; ++round) {
    auto start = Clock::now();
    auto p = make();
    p->OmitComment = true;
    std::string lexem;
    long n = 0;
    while (p->GetNext(lexem) != tavrin::lcEnd) ++n;
    double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (t < best) best = t;
    lexems = n;
  }
  std::printf("%-18s %8.1f MB/s %10.0f lexems/s\n", name, static_cast<double>(bytes) / best / 1e6,
              static_cast<double>(lexems) / best);
}

}  // namespace

int main() {
  const std::string text = MakeText();
  Measure("text", text.size(), [&] { return std::make_unique<TParser>(text); });
  tavrin::TMemoryStream utf8;
  utf8.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
  Measure("stream UTF-8", text.size(), [&] {
    utf8.SetPosition(0);
    return std::make_unique<TParser>(&utf8, -1, nullptr);
  });
  tavrin::TMemoryStream utf16;
  tavrin::TBytes wide = tavrin::Encoding::Unicode().GetBytes(text);
  utf16.WriteBuffer(wide.data(), static_cast<int64_t>(wide.size()));
  Measure("stream UTF-16LE", text.size(), [&] {
    utf16.SetPosition(0);
    return std::make_unique<TParser>(&utf16, -1, &tavrin::Encoding::Unicode());
  });
  return 0;
}
