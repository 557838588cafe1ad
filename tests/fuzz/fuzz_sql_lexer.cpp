// Fuzz target: the SQL lexer in text and stream mode (blocks decoded from
// UTF-8, UTF-16 or a code page), every lexer switch, the searches and
// single-step Back, and the SQL clause routines that cut and rewrite text by
// the lexer's positions.
//
// Input: byte 0 options (bit 0 blanks returned, bit 1 comments returned,
// bit 2 line comments off, bit 3 quoted strings kept, bit 4 keywords as
// written, bits 5-6 mode: 0 text, 1 stream in UTF-8, 2 stream in UTF-16LE,
// 3 stream in code page 932), then the SQL text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "access/sql_parser.h"
#include "base/cr_parser.h"
#include "base/encoding.h"
#include "base/rtl_exception.h"
#include "base/rtl_streams.h"
#include "fuzz_support.h"

namespace tavrin::fuzz {
namespace {

void Configure(TParser& P, uint8_t Options) {
  P.OmitBlank = !(Options & 0x01);
  P.OmitComment = !(Options & 0x02);
  P.OmitInlineComment = Options & 0x04;
  P.QuotedString = Options & 0x08;
  P.UppercaseKeywords = !(Options & 0x10);
}

// Every lexem to the end; positions and lines are read as callers read them.
void Scan(TParser& P) {
  std::string lexem;
  int32_t code;
  int backs = 0;
  do {
    code = P.GetNext(lexem);
    (void)P.CurrPos();
    (void)P.PrevPos();
    (void)P.CurrLine();
    (void)P.CurrCol();
    if (code != lcEnd && (lexem.size() & 7) == 3 && backs++ < 4) {
      P.Back();
      std::string again;
      P.GetNext(again);
      if (again != lexem) __builtin_trap();  // Back must give the same lexem again
    }
  } while (code != lcEnd);
}

}  // namespace
}  // namespace tavrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  TInput in(Data, Size);
  const uint8_t options = in.Byte();
  const Bytes rest = in.TakeRest();
  const std::string sql(rest.begin(), rest.end());
  const int mode = (options >> 5) & 3;
  try {
    if (mode == 0) {
      TSQLParser p(sql);
      Configure(p, options);
      p.Reset();
      Scan(p);
      TParser base(sql);
      Configure(base, options);
      base.Reset();
      Scan(base);
      TSQLParser f(sql);
      (void)f.FindLexem("WHERE");
    } else {
      const Encoding* enc = mode == 1 ? &Encoding::UTF8() : mode == 2 ? &Encoding::Unicode() : &Encoding::GetEncoding(932);
      TMemoryStream stream;
      stream.Write(rest.data(), static_cast<int64_t>(rest.size()));
      stream.Seek(0, soBeginning);
      TSQLParser p(&stream, -1, enc);
      Configure(p, options);
      p.Reset();
      Scan(p);
    }
  } catch (const Exception& e) {
    NoteRefusal("sql_lexer", e.Message());
  }
  if (mode == 0) {
    const TParserClass& cls = TSQLParser::Class();
    try {
      (void)TSQLParser::GetFromClause(sql, cls, options & 1, "&");
      (void)TSQLParser::GetWhereClause(sql, cls, options & 2, "&");
      (void)TSQLParser::GetOrderByClause(sql, cls);
      std::string cond = "x = 1";
      int64_t start = 0, end = 0;
      TSQLParser::AddWhereCondition(sql, cond, cls, options & 1, "&", start, end);
      (void)TSQLParser::InsertWhereCondition(sql, "a > 0", cls, options & 1, "&");
      (void)TSQLParser::ReplaceWhereCondition(sql, "b < 2", cls, options & 2, "&");
      (void)TSQLParser::SetWhereClause(sql, (options & 4) ? "" : "c = 3", cls, options & 1);
      (void)TSQLParser::SetOrderByClause(sql, (options & 8) ? "" : "d;e DESC", cls);
    } catch (const Exception& e) {
      NoteRefusal("sql_lexer", e.Message());
    }
  }
  return 0;
}
