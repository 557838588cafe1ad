// Text encodings: the UTF-8 rules (malformed input as "?", unpaired
// surrogates dropped) and the codec's other bad-input policies, the encoding
// classes and their range checks, the shared instances and code-page cache,
// code pages against iconv(1), the ANSI code page from LANG, and UTF-8
// against python3's codecs.
#include "base/encoding.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program. RunChild copies the environment from it.
extern char** environ;

namespace tavrin {
namespace {

// Stops at the first zero byte, so data with embedded zeros needs a TBytes list or the std::string
// overload.
TBytes B(const char* s) { return TBytes(s, s + std::strlen(s)); }
TBytes B(const std::string& s) { return TBytes(s.begin(), s.end()); }
std::string S(const TBytes& b) { return std::string(b.begin(), b.end()); }

// Two digits, a space and the terminator fill buf exactly.
std::string Hex(const TBytes& b) {
  std::string out;
  char buf[4];
  for (uint8_t c : b) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

// One line of unbroken hex per byte array: the input of the python oracles.
TBytes HexLines(const std::vector<TBytes>& items) {
  // An empty array still gives an empty line, which keeps the oracle's answers in step with the
  // items.
  TBytes input;
  for (const TBytes& b : items) {
    std::string line = Hex(b);
    line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
    input.insert(input.end(), line.begin(), line.end());
    input.push_back('\n');
  }
  return input;
}

// Runs a shell command with `input` on its stdin; returns its stdout.
TBytes RunFilter(const std::string& command, const TBytes& input) {
  // mkstemp replaces the six X characters in place, so path must be a writable array. Feeding the
  // input from a file leaves a single pipe to serve: the command cannot block on its output while
  // the test is still writing its input.
  char path[] = "/tmp/tavrin_enc_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  if (fd < 0) return {};
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  const std::string cmd = command + " < " + path;
  TBytes out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    // pclose gives the exit status of the shell, so a missing or failing tool fails the test here
    // and not just through a strange comparison later.
    EXPECT_EQ(pclose(p), 0) << cmd;
  } else {
    ADD_FAILURE() << "cannot run " << cmd;
  }
  unlink(path);
  return out;
}

// ---- UTF-8 -----------------------------------------------------------------

TEST(Utf8Test, MalformedSequencesBecomeOneQuestionMarkEach) {
  struct Case {
    const char* name;
    const char* bytes;
    const char16_t* expected;
  };
  const Case cases[] = {
      {"bad continuation", "\xC3\x28", u"?("},
      {"lone continuation", "\x80", u"?"},
      {"two lone continuations", "a\x80\xBF" "b", u"a??b"},
      {"cut at end", "\xE2\x82", u"?"},
      {"cut before ascii", "\xE2\x82" "A", u"?A"},
      {"cut before lead", "\xF0\x9F\x98\xC3\xA9", u"?\u00E9"},
      {"five-byte lead with tail", "\xF8\x88\x80\x80\x80", u"?"},
      {"six-byte lead with tail then text", "\xFC\x84\x80\x80\x80\x80" "z", u"?z"},
      {"overlong two bytes", "\xC0\x80", u"?"},
      {"overlong three bytes", "\xE0\x80\xAF", u"?"},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", u"?"},
      {"surrogate", "\xED\xA0\x80", u"?"},
      {"U+FFFF", "\xEF\xBF\xBF", u"?"},
      {"U+FFFE", "\xEF\xBF\xBE", u"?"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"?"},
      {"extra continuation after a sequence", "\xC3\xA9\xA9", u"\u00E9?"},
      {"supplementary", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"last code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8DecodeToWide(std::string(c.bytes)), WideString(c.expected)) << c.name;
    EXPECT_EQ(Encoding::UTF8().GetWideString(B(c.bytes)), WideString(c.expected)) << c.name;
  }
}

TEST(Utf8Test, UnpairedSurrogatesAreDropped) {
  struct Case {
    WideString text;
    std::string expected;
  };
  // In the fourth row the first DC00 has no partner and is dropped, while the D800 DC00 after it
  // is a valid pair, U+10000, and becomes F0 90 80 80.
  const Case cases[] = {
      {{u'a', 0xD800, u'b'}, "ab"},
      {{u'a', 0xDC00, u'b'}, "ab"},
      {{u'a', 0xD800}, "a"},
      {{0xDC00, 0xD800, 0xDC00}, "\xF0\x90\x80\x80"},
      {u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8EncodeWide(c.text), c.expected);
    EXPECT_EQ(S(Encoding::UTF8().GetBytesWide(c.text)), c.expected);
  }
  // The 8-bit string type's own code page writes "?" instead.
  const WideString lone{u'a', 0xD800, u'b'};
  EXPECT_EQ(Encoding::Unicode().GetString(Encoding::Unicode().GetBytesWide(lone)), "a?b");
  EXPECT_EQ(S(Encoding::ANSI().GetBytesWide(lone)), "a?b");
  EXPECT_EQ(S(Encoding::GetEncoding(1252).GetBytesWide(lone)), "a?b");
  // A low surrogate inside the text and a high one at its very end: both give a question mark of
  // their own, on a single-byte page as well as on a double-byte one.
  const WideString loneLow{u'a', 0xDC00, u'b', 0xDBFF};
  EXPECT_EQ(S(Encoding::ANSI().GetBytesWide(loneLow)), "a?b?");
  EXPECT_EQ(S(Encoding::GetEncoding(932).GetBytesWide(loneLow)), "a?b?");
}

// Valid text of every plane, against python3's UTF-8 and UTF-16LE codecs.
TEST(Utf8Test, AgreesWithPythonCodecs) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(20261221);
  std::vector<WideString> texts = {u"", u"plain ascii", u"Gr\u00FC\u00DFe \u20AC", u"\u65E5\u672C\u8A9E",
                                   u"\U0001F600\U00010000\U0010FFFD", u"\u07FF\u0800\uFFFD\uD7FF\uE000"};
  for (int t = 0; t < 40; ++t) {
    WideString w;
    for (int i = 0; i < 30; ++i) {
      uint32_t cp;
      do {
        // These are the limits of the one, two, three and four byte forms of UTF-8. Choosing a
        // limit first gives the short forms a fair share; a plain draw below 0x110000 would nearly
        // always land above 0xFFFF. The loop draws again for surrogates, U+FFFE and U+FFFF, which
        // the decoder turns into question marks and which would therefore not come back.
        const uint32_t ranges[] = {0x80, 0x800, 0x10000, 0x110000};
        cp = rng() % ranges[rng() % 4];
      } while ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF);
      if (cp >= 0x10000) {
        // For U+1F600 the offset is 0xF600: its top ten bits, 0x3D, give D83D and its low ten
        // bits, 0x200, give DE00.
        w += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        w += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        w += static_cast<char16_t>(cp);
      }
    }
    texts.push_back(w);
  }
  // One line of UTF-16LE hex per text in; python answers with UTF-8 hex.
  std::vector<TBytes> le;
  for (const auto& w : texts) le.push_back(Encoding::Unicode().GetBytesWide(w));
  // The random texts may contain newlines and zero characters. As hex they cannot break the
  // one-line-per-text format.
  const TBytes input = HexLines(le);
  // The [:-1] removes just the empty piece after the last newline, so the empty first text still
  // gets an answer line.
  const TBytes out = RunFilter(
      "/usr/bin/python3 -c \"import sys\n"
      "for l in sys.stdin.read().split('\\n')[:-1]:\n"
      "  print(bytes.fromhex(l).decode('utf-16-le').encode('utf-8').hex())\"",
      input);
  std::istringstream lines(S(out));
  for (const auto& w : texts) {
    // Stays empty when the answers run out, so a non-empty text then fails the comparison instead
    // of reusing an older line.
    std::string hex;
    std::getline(lines, hex);
    TBytes utf8;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) utf8.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    // Both directions are checked against python's bytes, not against each other, so matching
    // mistakes in encoder and decoder cannot cancel out.
    EXPECT_EQ(B(Utf8EncodeWide(w)), utf8);
    EXPECT_EQ(Utf8DecodeToWide(S(utf8)), w);
  }
}

// The strict, byte-by-byte policies against python3's "surrogateescape"
// handler on random bytes (rich in lead and continuation bytes): escaping
// gives exactly python's lone surrogates, U+FFFD stands where python escapes
// a byte, Fail throws exactly where python's strict decoder does, Drop keeps
// only what python decodes, and escaping goes back to the same bytes.
TEST(Utf8Test, ByteByBytePoliciesAgreeWithPythonSurrogateEscape) {
  std::mt19937 rng(20261227);
  // Values at the edges of the UTF-8 byte classes. About two bytes in three come from this list
  // and the rest are random. The elements are one byte wide, so sizeof is also their count.
  const uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x9F, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE2,
                                 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xF8, 0xFF, 0xA0, 0x90, 0x8F, 0xBE};
  std::vector<TBytes> samples = {B("\xEF\xBF\xBE"), B("\xED\xA0\x80"), B("\xF0\x9F\x98\x80"), B("\xC0\x80")};
  for (int t = 0; t < 400; ++t) {
    // The length is 1 to 12 and must not be 0: for an empty sample python would print just a space
    // and "1", the extraction below would take that "1" as the hex text, and all later answers
    // would be out of step.
    TBytes b(1 + rng() % 12);
    for (auto& c : b) c = rng() % 3 ? interesting[rng() % sizeof interesting] : static_cast<uint8_t>(rng());
    samples.push_back(b);
  }
  const TBytes input = HexLines(samples);
  // Per line: the escaped text as UTF-16LE hex, then 1 when strict decoding works.
  const TBytes out = RunFilter(
      "/usr/bin/python3 -c \"import sys\n"
      "for l in sys.stdin.read().split('\\n')[:-1]:\n"
      "  b = bytes.fromhex(l)\n"
      "  try:\n"
      "    b.decode('utf-8'); ok = 1\n"
      "  except UnicodeDecodeError:\n"
      "    ok = 0\n"
      "  print(b.decode('utf-8', 'surrogateescape').encode('utf-16-le', 'surrogatepass').hex(), ok)\"",
      input);
  std::istringstream lines(S(out));
  for (const TBytes& b : samples) {
    std::string hex;
    int strictOk = -1;
    lines >> hex >> strictOk;
    WideString escaped;
    // Four hex digits make one unit, low byte first, so the halves are swapped before parsing:
    // "E9DC" is read as DCE9.
    for (size_t i = 0; i + 4 <= hex.size(); i += 4)
      escaped += static_cast<char16_t>(std::stoi(hex.substr(i + 2, 2) + hex.substr(i, 2), nullptr, 16));
    SCOPED_TRACE(Hex(b));
    EXPECT_EQ(DecodeUtf8(b.data(), b.size(), TUtfBadInput::EscapeBytes), escaped);
    // The expectations for the other policies are derived from the escaped text. Bytes 41 FF
    // escape to 0041 DCFF, so Replacement must give 0041 FFFD and Drop must give 0041 alone.
    WideString replaced = escaped, dropped;
    for (char16_t& c : replaced)
      if (c >= 0xDC80 && c <= 0xDCFF) c = 0xFFFD;
    for (char16_t c : escaped)
      if (!(c >= 0xDC80 && c <= 0xDCFF)) dropped += c;
    EXPECT_EQ(DecodeUtf8(b.data(), b.size(), TUtfBadInput::Replacement), replaced);
    EXPECT_EQ(DecodeUtf8(b.data(), b.size(), TUtfBadInput::Drop), dropped);
    // When strict decoding works nothing was escaped, so the escaped text is also the plain one.
    if (strictOk == 1)
      EXPECT_EQ(DecodeUtf8(b.data(), b.size(), TUtfBadInput::Fail), escaped);
    else
      EXPECT_THROW(DecodeUtf8(b.data(), b.size(), TUtfBadInput::Fail), EEncodingError);
    EXPECT_EQ(B(EncodeUtf8(escaped.data(), escaped.size(), TUtfBadInput::EscapeBytes)), b);
  }
}

// Unpaired surrogates going to UTF-8, under each policy.
TEST(Utf8Test, UnpairedSurrogatesFollowThePolicy) {
  // DCE9 lies in the range DC80 to DCFF that stands for an escaped byte, so EscapeBytes writes E9
  // for it. D800 and DC41 lie outside that range and become question marks even under that policy.
  const WideString text = u"a\xD800" u"b\xDCE9" u"c\xDC41";
  struct Case {
    TUtfBadInput policy;
    const char* expected;
  } cases[] = {
      {TUtfBadInput::Question, "a?b?c?"},
      {TUtfBadInput::Replacement, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD"},
      {TUtfBadInput::EscapeBytes, "a?b\xE9" "c?"},
      {TUtfBadInput::Drop, "abc"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EncodeUtf8(text.data(), text.size(), c.policy), c.expected) << static_cast<int>(c.policy);
  EXPECT_THROW(EncodeUtf8(text.data(), text.size(), TUtfBadInput::Fail), EEncodingError);
  // Fail refuses unpaired surrogates, not surrogates as such: a proper pair still encodes.
  const WideString pair = u"\U0001F600";
  EXPECT_EQ(EncodeUtf8(pair.data(), pair.size(), TUtfBadInput::Fail), "\xF0\x9F\x98\x80");
}

TEST(Utf8Test, SwapBytePairs) {
  // With an odd length the last byte has no partner. The in-place swap leaves the 5 where it is,
  // and the copying version does not write it, so dst keeps its 9.
  uint8_t buf[5] = {1, 2, 3, 4, 5};
  SwapBytePairs(buf, 5);
  EXPECT_EQ(TBytes(buf, buf + 5), (TBytes{2, 1, 4, 3, 5}));
  uint8_t dst[5] = {0, 0, 0, 0, 9};
  SwapBytePairsCopy(buf, dst, 5);
  EXPECT_EQ(TBytes(dst, dst + 5), (TBytes{1, 2, 3, 4, 9}));
}

// ---- Shared instances and the code-page cache -------------------------------

TEST(EncodingTest, SharedInstancesAndCache) {
  // Addresses are compared, not contents: asking by number for one of these pages must give the
  // shared object itself.
  EXPECT_EQ(&Encoding::Default(), &Encoding::UTF8());
  EXPECT_EQ(&Encoding::GetEncoding(65001), &Encoding::Default());
  EXPECT_EQ(&Encoding::GetEncoding(1200), &Encoding::Unicode());
  EXPECT_EQ(&Encoding::GetEncoding(1201), &Encoding::BigEndianUnicode());
  EXPECT_EQ(&Encoding::GetEncoding(20127), &Encoding::ASCII());

  Encoding& a = Encoding::GetEncoding(1252);
  Encoding& b = Encoding::GetEncoding(1252);
  EXPECT_EQ(&a, &b);
  // A page without a shared instance is served by a CodePageEncoding that remembers its number.
  auto* cp = dynamic_cast<CodePageEncoding*>(&a);
  ASSERT_NE(cp, nullptr);
  EXPECT_EQ(cp->CodePage(), 1252);
  EXPECT_NE(&Encoding::GetEncoding(1251), &a);

  EXPECT_FALSE(Encoding::Default().IsSingleByte());
  EXPECT_FALSE(Encoding::Unicode().IsSingleByte());
  EXPECT_TRUE(Encoding::ASCII().IsSingleByte());
  EXPECT_TRUE(Encoding::GetEncoding(932).IsSingleByte());  // as reported for every non-Unicode page
  EXPECT_FALSE(Encoding::GetEncoding(65000).IsSingleByte());
  // Three bytes per UTF-16 unit are enough: a surrogate pair needs four bytes but counts as two
  // units.
  EXPECT_EQ(Encoding::UTF8().GetMaxByteCount(5), 15);
  EXPECT_EQ(Encoding::Unicode().GetMaxByteCount(5), 10);
  // Five bytes hold two whole units, and the odd byte is not counted.
  EXPECT_EQ(Encoding::Unicode().GetMaxCharCount(5), 2);
  EXPECT_EQ(Encoding::GetEncoding(936).GetMaxByteCount(5), 5);
}

TEST(EncodingTest, CacheIsSafeAcrossThreads) {
  std::vector<std::thread> threads;
  std::vector<Encoding*> seen(8);
  // Ints, not bools: the threads write neighbouring elements at the same time, and vector<bool>
  // would pack those into shared words.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &seen, &ok] {
      // No other test here asks GetEncoding for these two pages, so the threads compete to create
      // the cache entries as well as to use them.
      Encoding& e = Encoding::GetEncoding(t % 2 ? 949 : 28597);
      seen[t] = &e;
      const WideString w = t % 2 ? u"\uD55C\uAD6D\uC5B4 text" : u"\u0395\u03BB\u03BB\u03B7\u03BD\u03B9\u03BA\u03AC";
      // A successful round trip adds one, so 200 means that no conversion was disturbed by the
      // other threads.
      for (int i = 0; i < 200; ++i) ok[t] += e.GetWideString(e.GetBytesWide(w)) == w;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    EXPECT_EQ(ok[t], 200);
    // Even threads must have seen the object that thread 0 saw, and odd threads the one that
    // thread 1 saw.
    EXPECT_EQ(seen[t], seen[t % 2]);
  }
}

// ---- The classes -------------------------------------------------------------

TEST(EncodingTest, Utf8PassesEightBitTextUnchanged) {
  const TBytes bad{0xC3, 0x28};
  // Eight-bit strings already hold UTF-8, so GetString and GetBytes copy even malformed bytes.
  // Just the wide conversion decodes them and puts a question mark for C3.
  EXPECT_EQ(Encoding::UTF8().GetString(bad), "\xC3\x28");
  EXPECT_EQ(Encoding::UTF8().GetWideString(bad), u"?(");
  EXPECT_EQ(Encoding::UTF8().GetBytes("\xC3\x28"), bad);
  EXPECT_EQ(Encoding::UTF8().GetStringRange(B("abcdef"), 2, 3), "cde");
  EXPECT_EQ(Encoding::UTF8().GetStringRange(B("abcdef"), 2, 0), "");

  TBytes dst(6, '.');
  // Character positions count from 1 and byte positions from 0: three characters from position 2
  // of "hello" are "ell", stored from dst[1] on.
  EXPECT_EQ(Encoding::UTF8().GetBytesRange("hello", 2, 3, dst, 1), 3);
  EXPECT_EQ(S(dst), ".ell..");
}

TEST(EncodingTest, Utf8WideRangeChecksTheDestinationFirst) {
  const WideString text = u"a\u00E9\u20AC";  // 1 + 2 + 3 bytes
  // One byte short of the six that the whole text needs. The size has to be checked before the
  // first byte is stored, or dst would be left half written.
  TBytes dst(5, 0xAA);
  try {
    Encoding::UTF8().GetBytesWideRange(text, 1, 3, dst, 0);
    ADD_FAILURE() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Invalid buffer length");
  }
  EXPECT_EQ(dst, TBytes(5, 0xAA));  // nothing written
  EXPECT_THROW(Encoding::UTF8().GetBytesWideRange(text, 1, 1, dst, 5), EEncodingError);

  // CharIndex below 1 counts as 1; the range is cut at the end of the text.
  EXPECT_EQ(Encoding::UTF8().GetBytesWideRange(text, 0, 2, dst, 0), 3);
  EXPECT_EQ(TBytes(dst.begin(), dst.begin() + 3), (TBytes{'a', 0xC3, 0xA9}));
  TBytes big(8, 0);
  // A count of 100 is cut to the two characters left, 2 + 3 = 5 bytes, stored at offsets 2 to 6.
  // The zeros around them show that nothing else was touched.
  EXPECT_EQ(Encoding::UTF8().GetBytesWideRange(text, 2, 100, big, 2), 5);
  EXPECT_EQ(big, (TBytes{0, 0, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0}));
  EXPECT_EQ(Encoding::UTF8().GetBytesWideRange(text, 2, -1, big, 0), 0);
}

TEST(EncodingTest, UnicodeBothByteOrders) {
  EXPECT_EQ(Encoding::Unicode().GetBytesWide(u"AB"), (TBytes{0x41, 0, 0x42, 0}));
  EXPECT_EQ(Encoding::BigEndianUnicode().GetBytesWide(u"AB"), (TBytes{0, 0x41, 0, 0x42}));
  EXPECT_EQ(Encoding::BigEndianUnicode().GetWideString(TBytes{0, 0x41, 0, 0x42}), u"AB");
  // The bytes 20 AC are U+20AC in big-endian order, and the eight-bit result is its UTF-8 form.
  EXPECT_EQ(Encoding::BigEndianUnicode().GetString(TBytes{0x20, 0xAC}), "\xE2\x82\xAC");
  EXPECT_EQ(Encoding::Unicode().GetBytes("\xE2\x82\xAC"), (TBytes{0xAC, 0x20}));
  EXPECT_EQ(Encoding::Unicode().GetWideString(TBytes{0x41, 0, 0x42}), u"A");  // odd byte ignored
  EXPECT_EQ(Encoding::BigEndianUnicode().GetWideString(TBytes{0, 0x41, 0}), u"A");

  // Only the 2 x CharCount bytes at ByteIndex change.
  TBytes dst(8, 0xEE);
  // Characters 2 and 3, "yz", take four bytes at offsets 3 to 6. Offsets 0 to 2 and 7 keep their
  // filler.
  EXPECT_EQ(Encoding::BigEndianUnicode().GetBytesWideRange(u"xyz", 2, 2, dst, 3), 4);
  EXPECT_EQ(dst, (TBytes{0xEE, 0xEE, 0xEE, 0, 'y', 0, 'z', 0xEE}));
  EXPECT_EQ(Encoding::Unicode().GetBytesWideRange(u"xyz", 1, 0, dst, 0), 0);
  // Out-of-bounds ranges are refused rather than overrun.
  EXPECT_THROW(Encoding::Unicode().GetBytesWideRange(u"xyz", 1, 3, dst, 4), EEncodingError);
  // Index 4 plus 6 bytes ends at 10, past the 8 bytes of dst.
  EXPECT_THROW(Encoding::Unicode().GetWideStringRange(dst, 4, 6), EEncodingError);
}

TEST(EncodingTest, RangeEncodingChecksArgumentsInOrder) {
  // The rows carry several faults at once, so the message shows which check runs first: the array,
  // then the destination index, then the count, and the character index last. Count 9 exceeds the
  // three characters of the text, and in the fifth row three characters from position 2 would end
  // at position 4.
  struct Case {
    size_t bytesLen;
    int32_t charIndex, charCount, byteIndex;
    const char* message;
  };
  // Each row mends the fault the row before reported.
  const Case cases[] = {
      {0, 0, 9, 7, "invalid destination array"},
      {4, 0, 9, 7, "invalid destination index [7]"},
      {4, 0, 9, -1, "invalid destination index [-1]"},
      {4, 0, 9, 1, "invalid count [9]"},
      {4, 2, 3, 1, "invalid count [3]"},
      {4, 0, 2, 1, "character index out of bounds [0]"},
      {4, -3, 2, 1, "character index out of bounds [-3]"},
  };
  const WideString text = u"abc";
  const Encoding* encodings[] = {&Encoding::ANSI(), &Encoding::ASCII(), &Encoding::GetEncoding(1252),
                                 &Encoding::GetEncoding(932)};
  for (const Encoding* enc : encodings) {
    for (const auto& c : cases) {
      TBytes dst(c.bytesLen, 0xAA);
      try {
        enc->GetBytesWideRange(text, c.charIndex, c.charCount, dst, c.byteIndex);
        ADD_FAILURE() << "no error for " << c.message;
      } catch (const EEncodingError& e) {
        EXPECT_EQ(e.Message(), c.message);
      }
      // A refused call must leave the destination as it was, and the eight-bit call below reuses
      // the same array.
      EXPECT_EQ(dst, TBytes(c.bytesLen, 0xAA));
      try {
        enc->GetBytesRange("abc", c.charIndex, c.charCount, dst, c.byteIndex);
        ADD_FAILURE() << "no error for " << c.message;
      } catch (const EEncodingError& e) {
        EXPECT_EQ(e.Message(), c.message);
      }
    }
    TBytes empty;
    EXPECT_EQ(enc->GetBytesWideRange(text, 1, 0, empty, 5), 0);  // nothing to do, nothing checked
  }
}

TEST(EncodingTest, RangeEncodingWritesWholeCharactersIntoTheRoomLeft) {
  TBytes dst(4, '.');
  // The characters b, U+00E9 and U+20AC take one byte each in this page, so they fill offsets 1 to
  // 3 exactly.
  EXPECT_EQ(Encoding::GetEncoding(1252).GetBytesWideRange(u"ab\u00E9\u20AC", 2, 3, dst, 1), 3);
  EXPECT_EQ(dst, (TBytes{'.', 'b', 0xE9, 0x80}));

  TBytes small(5, '.');  // room for "a" and one double-byte character
  // Four bytes are free from offset 1. The "a" takes one and the first kanji two; the second kanji
  // needs two but one is left, so it is omitted whole and the last byte keeps its filler.
  EXPECT_EQ(Encoding::GetEncoding(932).GetBytesWideRange(u"a\u65E5\u672C", 1, 3, small, 1), 3);
  EXPECT_EQ(small, (TBytes{'.', 'a', 0x93, 0xFA, '.'}));
  // A destination index equal to the array size is accepted and leaves no room, so the result is 0
  // and not an error.
  EXPECT_EQ(Encoding::GetEncoding(1252).GetBytesWideRange(u"abc", 1, 3, small, 5), 0);

  // Range decoding checks Index.
  EXPECT_THROW(Encoding::GetEncoding(1252).GetWideStringRange(dst, 5, 1), EEncodingError);
  EXPECT_EQ(Encoding::GetEncoding(1252).GetStringRange(dst, 1, 3), "b\xC3\xA9\xE2\x82\xAC");
  // With a count of 0 the result is empty before Index is looked at, although 9 is beyond the four
  // bytes.
  EXPECT_EQ(Encoding::GetEncoding(1252).GetStringRange(dst, 9, 0), "");
}

TEST(EncodingTest, ConvertReencodesOrCopies) {
  const TBytes invalid{0xC3, 0x28, 0xFF};
  // Equal encodings mean a plain copy. Decoding and encoding again would have replaced the
  // malformed bytes with question marks.
  EXPECT_EQ(Encoding::Convert(Encoding::UTF8(), Encoding::UTF8(), invalid), invalid);
  EXPECT_EQ(Encoding::ConvertRange(Encoding::UTF8(), Encoding::UTF8(), invalid, 1, 2), (TBytes{0x28, 0xFF}));
  EXPECT_EQ(Encoding::Convert(Encoding::GetEncoding(1252), Encoding::UTF8(), TBytes{0x80, 'x'}),
            (TBytes{0xE2, 0x82, 0xAC, 'x'}));
  EXPECT_EQ(Encoding::Convert(Encoding::UTF8(), Encoding::GetEncoding(936), B("\xE4\xB8\xAD")),
            (TBytes{0xD6, 0xD0}));
  // The four bytes from index 1 are 41 00 42 00, which is "AB" in little-endian order, and they
  // come back with the pairs swapped.
  EXPECT_EQ(Encoding::ConvertRange(Encoding::Unicode(), Encoding::BigEndianUnicode(), TBytes{0, 0x41, 0, 0x42, 0}, 1, 4),
            (TBytes{0, 0x41, 0, 0x42}));
}

// ---- Code pages ----------------------------------------------------------------

TEST(CodePageTest, UnmappableAndInvalidUnitsBecomeQuestionMarks) {
  Encoding& cp1252 = Encoding::GetEncoding(1252);
  EXPECT_EQ(S(cp1252.GetBytes("a\xE6\x97\xA5" "b")), "a?b");                // U+65E5
  EXPECT_EQ(S(cp1252.GetBytes("a\xF0\x9F\x98\x80" "b")), "a?b");            // a pair is one character
  EXPECT_EQ(cp1252.GetWideString(TBytes{'a', 0x81, 'b'}), u"a?b");         // undefined in 1252
  Encoding& cp932 = Encoding::GetEncoding(932);
  // Just the lead byte is replaced. The 20 that cannot follow it is decoded again as a space.
  EXPECT_EQ(cp932.GetWideString(TBytes{0x81, 0x20, 'x'}), u"? x");         // bad trail byte
  EXPECT_EQ(cp932.GetWideString(TBytes{'x', 0x82}), u"x?");                // cut at the end
  EXPECT_EQ(S(cp932.GetBytesWide(WideString{u'x', 0xD800})), "x?");        // cut pair at the end
  // UTF-32: an invalid unit is skipped whole.
  Encoding& utf32 = Encoding::GetEncoding(12000);
  // The second unit is 0x00110000, one past the last code point. Skipping all four of its bytes
  // keeps the reader aligned on the "b".
  EXPECT_EQ(utf32.GetWideString(TBytes{'a', 0, 0, 0, 0, 0, 0x11, 0, 'b', 0, 0, 0}), u"a?b");
  // Vietnamese: the combining decoder's held character is not lost at an error.
  Encoding& cp1258 = Encoding::GetEncoding(1258);
  // The decoder holds the "A" until it knows whether a combining mark follows; CC is the grave
  // accent, and the two join into U+00C0. The next two checks need the held letter to come out at
  // the end of input and before the question mark of an invalid byte.
  EXPECT_EQ(cp1258.GetWideString(TBytes{'A', 0xCC}), u"\u00C0");
  EXPECT_EQ(cp1258.GetWideString(TBytes{'A'}), u"A");
  EXPECT_EQ(cp1258.GetWideString(TBytes{'A', 0x81, 'A', 0xCC}), u"A?\u00C0");
}

TEST(CodePageTest, WithoutAConverterBytesMapToLatin1) {
  // There is no charset name for this number, so there is nothing to open a platform converter
  // with.
  TCodePageConverter none(4242);
  EXPECT_FALSE(none.HasPlatformConverter());
  EXPECT_EQ(CodePageToCharsetName(4242), nullptr);
  Encoding& e = Encoding::GetEncoding(4242);
  // Bytes become the code points of the same value, so 80 is U+0080 here and not the euro sign as
  // in 1252.
  EXPECT_EQ(e.GetWideString(TBytes{'a', 0xE9, 0x80, 0xFF}), (WideString{u'a', 0xE9, 0x80, 0xFF}));
  // Characters above U+00FF have no byte, and the surrogate pair counts as one character: two
  // question marks in all, not three.
  EXPECT_EQ(e.GetBytesWide(u"a\u00E9\u20AC\U0001F600b"), (TBytes{'a', 0xE9, '?', '?', 'b'}));
  EXPECT_TRUE(e.IsSingleByte());
}

TEST(CodePageTest, EveryTableEntryHasAnIconvConverter) {
  // The result depends on the charsets that the system's iconv provides, so a system lacking one
  // of them fails here with the page number.
  for (int32_t cp : {37, 437, 850, 866, 874, 932, 936, 949, 950, 1250, 1251, 1252, 1253, 1254, 1255, 1256, 1257,
                     1258, 1361, 10000, 20866, 28591, 28605, 50220, 54936, 65000}) {
    TCodePageConverter conv(cp);
    EXPECT_TRUE(conv.HasPlatformConverter()) << cp;
  }
  // EBCDIC: even "?" is written in the code page.
  EXPECT_EQ(Encoding::GetEncoding(37).GetBytesWide(u"A\u65E5"), (TBytes{0xC1, 0x6F}));
  // A stateful page returns to its initial state.
  const TBytes jis = Encoding::GetEncoding(50220).GetBytesWide(u"\u65E5x");
  EXPECT_EQ(Encoding::GetEncoding(50220).GetWideString(jis), u"\u65E5x");
  // The kanji is written after an escape sequence. A plain "x" as the last byte shows that the
  // switch back to single bytes came before it and that nothing trails it.
  EXPECT_EQ(jis.back(), 'x');
}

// Round trips of 1252, 932 and 936 against iconv(1).
TEST(CodePageTest, RoundTripsMatchIconv) {
  struct Case {
    int32_t codePage;
    const char* charset;
    const char* utf8;
  };
  const Case cases[] = {
      {1252, "CP1252", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC\xE2\x80\x9A\xC6\x92\xE2\x80\x9E\xE2\x80\xA6 "
                       "\xC5\x92\xC5\xBD\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\xA2\xE2\x80\x93"
                       "\xE2\x80\x94\xCB\x9C\xE2\x84\xA2\xC5\xA1\xC5\x93\xC5\xB8 \xC2\xA1\xC2\xA2\xC3\xBF plain"},
      {932, "CP932", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88 "
                     "\xEF\xBD\xB6\xEF\xBE\x80\xEF\xBD\xB6\xEF\xBE\x85 \xEF\xBD\x9E \xE2\x91\xA0 \\ abc"},
      {936, "CP936", "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95\xEF\xBC\x8C\xE6\xB1\x89\xE5\xAD\x97 "
                     "\xE2\x82\xAC abc"},
  };
  for (const auto& c : cases) {
    Encoding& enc = Encoding::GetEncoding(c.codePage);
    const TBytes ours = enc.GetBytes(c.utf8);
    const TBytes theirs = RunFilter(std::string("iconv -f UTF-8 -t ") + c.charset, B(c.utf8));
    EXPECT_EQ(Hex(ours), Hex(theirs)) << c.charset;
    // Decodes the bytes from iconv, not our own, so an encoding mistake cannot hide a matching
    // decoding mistake.
    EXPECT_EQ(enc.GetString(theirs), c.utf8) << c.charset;
    EXPECT_EQ(B(Utf8EncodeWide(enc.GetWideString(theirs))), B(c.utf8)) << c.charset;
  }
  // Every defined byte of 1252 decodes as iconv(1) decodes it.
  TBytes all;
  // The skipped values are undefined in this page. iconv would stop at them with an error, which
  // RunFilter reports as a failure.
  for (int b = 1; b < 256; ++b)
    if (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D) all.push_back(static_cast<uint8_t>(b));
  EXPECT_EQ(B(Encoding::GetEncoding(1252).GetString(all)), RunFilter("iconv -f CP1252 -t UTF-8", all));
}

// ---- The ANSI code page ----------------------------------------------------------

TEST(AnsiCodePageTest, FromLang) {
  struct Case {
    const char* lang;
    int32_t codePage;
  };
  // Near-identical rows show what decides. The country matters for Chinese: zh_TW gives 950 and
  // zh_CN 936, but a charset suffix turns zh_TW into 936. Script tags pick the page for sr-Latn
  // and uz-Cyrl. Letter case does not matter in PL_pl. A charset straight after the language, as
  // in ru.KOI8-R, gives 1252, while ru alone gives 1251. Unset, empty and malformed values fall
  // back to 1252.
  const Case cases[] = {
      {nullptr, 1252},        {"ru_RU.UTF-8", 1251}, {"C", 1252},           {"zh_TW", 950},
      {"zh_TW.UTF-8", 936},   {"", 1252},            {"POSIX", 1252},       {"de_DE.ISO-8859-1", 1252},
      {"ja_JP.eucJP", 932},   {"ko_KR", 949},        {"PL_pl", 1250},       {"sr-Latn_RS", 1250},
      {"uz-Cyrl_UZ", 1251},   {"tr_TR", 1254},       {"vi_VN", 1258},       {"th_TH", 874},
      {"zh_CN", 936},         {"zh_HK", 950},        {"zh_HK@euro", 950},   {"zh-Hans_MO", 936},
      {"zh_SG.GB2312", 936},  {"zh", 936},           {"zu_ZA", 1252},       {"z", 1252},
      {"9x_YY", 1252},        {"_xx", 1252},         {"ru", 1251},          {"ru.KOI8-R", 1252},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AnsiCodePageFromLang(c.lang), c.codePage) << (c.lang ? c.lang : "(unset)");
}

// The process-wide ANSI code page is read from LANG once, so each setting
// runs in a fresh copy of this test binary.
int RunChild(const char* lang, const char* expectCodePage) {
  // Inherited GTEST_ settings are left out because they would steer the child too: sharding, for
  // example, could leave it with no test to run and an exit code of 0.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "LANG=", 5) != 0 && std::strncmp(*e, "GTEST_", 6) != 0) env.emplace_back(*e);
  if (lang) env.push_back(std::string("LANG=") + lang);
  env.push_back(std::string("TAVRIN_ANSI_CHILD=") + expectCodePage);
  // Pointers are taken after env is complete, since a growing vector moves its strings and would
  // leave them dangling. The list must end with a null pointer.
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  // The filter also stops recursion: without it the child would run ProcessFollowsLang again and
  // start children of its own.
  std::string self = "/proc/self/exe", filter = "--gtest_filter=AnsiCodePageChild.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit code and gives -1, as does a failed start, so neither
  // can pass for success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AnsiCodePageTest, ProcessFollowsLang) {
  // The child exits with 0 when its check passes, so the result stands for the expectations in
  // AnsiCodePageChild.
  EXPECT_EQ(RunChild(nullptr, "1252"), 0);
  EXPECT_EQ(RunChild("ru_RU.UTF-8", "1251"), 0);
  EXPECT_EQ(RunChild("ja_JP", "932"), 0);
}

TEST(AnsiCodePageChild, Check) {
  const char* expect = std::getenv("TAVRIN_ANSI_CHILD");
  if (!expect) GTEST_SKIP() << "runs only as the child of ProcessFollowsLang";
  EXPECT_EQ(GetAnsiCodePage(), std::atoi(expect));
  switch (GetAnsiCodePage()) {
    case 1252:  // code page 20127 writes é in the ANSI code page
      EXPECT_EQ(Encoding::GetEncoding(20127).GetBytes("\xC3\xA9"), TBytes{0xE9});
      EXPECT_EQ(Encoding::ANSI().GetString(TBytes{0xE9, 0x80}), "\xC3\xA9\xE2\x82\xAC");
      break;
    case 1251:
      // The ASCII encoding follows the ANSI code page as well: under 1251 this letter is written
      // as C6 and not as a question mark.
      EXPECT_EQ(Encoding::ASCII().GetBytes("\xD0\x96"), TBytes{0xC6});  // Ж
      EXPECT_EQ(Encoding::ANSI().GetWideString(TBytes{0xC6}), u"\u0416");
      break;
    case 932:
      // A double-byte page can be the ANSI code page too: one character gives the two bytes 93 FA,
      // although IsSingleByte still answers true.
      EXPECT_EQ(Encoding::ANSI().GetBytes("\xE6\x97\xA5"), (TBytes{0x93, 0xFA}));
      EXPECT_TRUE(Encoding::ANSI().IsSingleByte());
      break;
  }
}

}  // namespace
}  // namespace tavrin
