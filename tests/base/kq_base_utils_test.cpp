/*
 * Checks the base utilities, where an independent reference exists, against Python's modules or
 * the openssl tool, and otherwise against literal values. Small helpers convert between strings
 * and bytes, run a Python snippet for its output and turn a thrown exception into its message, so
 * that most tests come down to comparing strings. Several tests change state of the whole process
 * (umask, working directory, TZ, TMPDIR, HOME) and set it back afterwards, so they must not run in
 * parallel threads of one process. A reference tool that cannot run gives empty or short output,
 * which shows up as a failed comparison.
 */
#include "base/kq_base_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <cctype>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/http_status.h"
#include "base/kq_consts.h"
#include "base/kq_modp.h"
#include "base/rtl_streams.h"

namespace tavrin {
namespace {

// E is named by the caller and F is deduced. An exception that is not an E passes through to
// gtest, which fails the test; no exception at all gives a marker text that equals no expected
// message.
template <class E, class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  return "<no exception>";
}

// A literal passed here first becomes a std::string and so ends at its first zero byte; data with
// zero bytes needs a TBytes list instead.
TBytes B(const std::string& s) { return TBytes(s.begin(), s.end()); }
std::string S(const TBytes& b) { return std::string(b.begin(), b.end()); }

// Runs a python3 snippet (no single quotes in it) with arguments and
// returns its standard output.
std::string Python(const std::string& code, const std::string& args = "") {
  // Within single quotes the shell leaves newlines, double quotes and dollar signs of the snippet
  // alone. The arguments are appended unquoted, so blanks split them into separate argv entries.
  std::string cmd = "/usr/bin/python3 -c '" + code + "' " + args;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "<popen failed>";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Line ends at the very end are gone by now, so callers build their own side with newlines
  // between the lines and none after the last. Empty lines at the front or in the middle survive.
  return out;
}

// Two lower-case digits per byte, high half first, which is what bytes.fromhex reads: 0xE9 gives
// "e9".
std::string Hex(const TBytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// ---------------------------------------------------------------------------
// Base32 against Python's base64 module.

TEST(KqBase32, MatchesPythonBothWays) {
  // Lengths 0 to 6 reach each remainder of a division by five, the group size of Base32, and so
  // each possible amount of padding.
  std::vector<TBytes> inputs = {B(""), B("f"), B("fo"), B("foo"), B("foob"), B("fooba"), B("foobar")};
  for (int len : {1, 7, 31, 64, 255}) {
    TBytes b;
    // The product wraps at 256, which spreads the values over the whole byte range: for len 7 the
    // bytes start 7, 80, 153, 226, 43.
    for (int i = 0; i < len; ++i) b.push_back(static_cast<uint8_t>((i * 73 + len) & 255));
    inputs.push_back(b);
  }
  std::string hexes;
  // The "x" in front keeps the empty input alive: its hex text is empty and would vanish from an
  // unquoted command line. The snippet drops it again with h[1:].
  for (const TBytes& in : inputs) hexes += (hexes.empty() ? "" : " ") + std::string("x") + Hex(in);
  std::string expected =
      Python("import base64,sys\nfor h in sys.argv[1:]: print(base64.b32encode(bytes.fromhex(h[1:])).decode())\n",
             hexes);
  std::vector<std::string> lines;
  size_t from = 0;
  // Splits at each newline and keeps empty pieces, because the first input is empty and its
  // encoding is an empty line.
  for (;;) {
    size_t to = expected.find('\n', from);
    lines.push_back(expected.substr(from, to == std::string::npos ? std::string::npos : to - from));
    if (to == std::string::npos) break;
    from = to + 1;
  }
  // Must stop the test here: with a failed Python run there are fewer lines than inputs, and
  // lines[i] below would read past the end.
  ASSERT_EQ(lines.size(), inputs.size()) << expected;
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(S(TBase32::Encode(inputs[i])), lines[i]) << i;
    EXPECT_EQ(TBase32::Decode(B(lines[i])), inputs[i]) << i;
  }
  // Five bytes are 40 bits and fill eight characters exactly; the four bytes of the next case are
  // 32 bits, which take seven characters and one pad.
  EXPECT_EQ(S(TBase32::Encode(B("fooba"))), "MZXW6YTB");
  EXPECT_EQ(S(TBase32::Encode(B("foob"))), "MZXW6YQ=");
}

TEST(KqBase32, DecodingSkipsForeignCharactersAndStopsAtPad) {
  EXPECT_EQ(S(TBase32::Decode(B("mzxw6ytb"))), "");  // lower case is not in the alphabet
  EXPECT_EQ(S(TBase32::Decode(B("MZ XW\n6Y-TB"))), "fooba");
  // Four characters carry 20 bits, of which 16 make the two bytes of "fo". The valid group behind
  // the padding must add nothing.
  EXPECT_EQ(S(TBase32::Decode(B("MZXQ====MZXW6YTB"))), "fo");
  // The range is a zero-based start and a count, here the eight characters between the dots.
  EXPECT_EQ(S(TBase32::DecodeRange(B("..MZXW6YTB.."), 2, 8)), "fooba");
  // Start 1 plus count 2 ends at 3, past the two bytes of input. A bad range raises and is not cut
  // down to fit.
  EXPECT_THROW(TBase32::DecodeRange(B("MZ"), 1, 2), EKqError);
  EXPECT_THROW(TBase32::DecodeRange(B("MZ"), -1, 1), EKqError);
}

// ---------------------------------------------------------------------------
// Masks.

struct MaskCase {
  const char* text;
  const char* mask;
  bool matches;
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of MaskCase;
// without it a failing case would be shown as raw bytes of the struct.
void PrintTo(const MaskCase& c, std::ostream* os) { *os << '"' << c.text << "\" against \"" << c.mask << '"'; }

class KqMaskMatch : public ::testing::TestWithParam<MaskCase> {};

TEST_P(KqMaskMatch, Matches) {
  const MaskCase c = GetParam();
  EXPECT_EQ(MatchesMask(c.text, c.mask), c.matches) << c.text << " vs " << c.mask;
}

// Letters match without regard to case, also inside ranges, but the bytes E9 and C9 stay
// different. A reversed range such as [c-a] is no error and matches nothing. In "*sis*sip?i" the
// "?" takes the second-last p or i in turn: after "sip" comes "p", then the final "i"; without
// that "i" in the mask one character is left over and the match fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, KqMaskMatch,
    ::testing::Values(MaskCase{"abc", "a?c", true}, MaskCase{"abc", "A[A-C]C", true}, MaskCase{"abc", "*c", true},
                      MaskCase{"abc", "*?c", true}, MaskCase{"abc", "[!a]bc", false}, MaskCase{"", "*", true},
                      MaskCase{"b", "[a-c]", true}, MaskCase{"B", "[a-c]", true}, MaskCase{"d", "[a-c]", false},
                      MaskCase{"b", "[A-c]", true}, MaskCase{"xbc", "[!a]bc", true}, MaskCase{"abc", "abc", true},
                      MaskCase{"ABC", "abc", true}, MaskCase{"abcd", "abc", false}, MaskCase{"ab", "abc", false},
                      MaskCase{"", "", true}, MaskCase{"a", "", false}, MaskCase{"a.b.c", "*.*.c", true},
                      MaskCase{"aXbXc", "*X*X*", true}, MaskCase{"aXb", "*X*X*", false},
                      MaskCase{"file.txt", "*.TXT", true}, MaskCase{"a", "?", true}, MaskCase{"", "?", false},
                      MaskCase{"b", "[c-a]", false}, MaskCase{"\xe9", "\xc9", false},
                      MaskCase{"mississippi", "*sip*", true}, MaskCase{"mississippi", "*sis*sip?i", true}, MaskCase{"mississippi", "*sis*sip?", false}));

TEST(KqMask, InvalidMasks) {
  // The reported position counts from 1 and names the character where parsing failed. For an
  // unclosed set that is one past the end, so the three characters of "[a-" give 4, while "x[]"
  // points at its closing bracket.
  EXPECT_EQ(MessageOf<Exception>([] { MatchesMask("a", "[a-"); }), "'[a-' is an invalid mask at (4)");
  EXPECT_EQ(MessageOf<Exception>([] { MatchesMask("a", "[ab"); }), "'[ab' is an invalid mask at (4)");
  EXPECT_EQ(MessageOf<Exception>([] { MatchesMask("a", "x[]"); }), "'x[]' is an invalid mask at (3)");
  EXPECT_EQ(MessageOf<Exception>([] { MatchesMask("a", "[-a]"); }), "'[-a]' is an invalid mask at (2)");
  // Both masks hold 31 stars, but only the one with a letter after each star is refused: a run of
  // adjacent stars does not use up the limit star by star.
  std::string stars31;
  std::string starsX31;
  for (int i = 0; i < 31; ++i) {
    stars31 += "*";
    starsX31 += "*x";
  }
  EXPECT_TRUE(MatchesMask("anything", stars31));
  // Only the fixed part of the message is compared, which leaves the position open. The
  // constructor itself raises, before any text is matched.
  EXPECT_NE(MessageOf<Exception>([&] { TKqMask m(starsX31); }).find("is an invalid mask at"), std::string::npos);
  // 30 of them are allowed and match with backtracking.
  std::string starsX30 = starsX31.substr(2);
  // Thirty letters satisfy thirty "*x" pairs with each star taking nothing. One letter fewer can
  // never do, so the next call has to give up every way of dividing the text and still come to an
  // end.
  EXPECT_TRUE(MatchesMask(std::string(30, 'x'), starsX30));
  EXPECT_FALSE(MatchesMask(std::string(29, 'x'), starsX30));
}

TEST(KqMask, MaskCharactersStayMaskCharacters) {
  // A mask is a glob: a "?" or "[" in it is never a literal.
  EXPECT_TRUE(MatchesMask("a.example.com", "?.example.com"));
  EXPECT_FALSE(MatchesMask("?.example.com", "[!?].example.com"));
}

// ---------------------------------------------------------------------------
// The MODP primes.

TEST(KqModp, PrimesEqualOpensslAndTheFormula) {
  // The formula of the RFCs, with pi from Machin's series in integers.
  const std::string formula = Python(
      "import sys\n"
      "def pi_fixed(b):\n"
      "  g=b+64; one=1<<g\n"
      "  def at(x):\n"
      "    t=one//x; s=0; n=1; sg=1\n"
      "    while t: s+=sg*(t//n); t//=x*x; n+=2; sg=-sg\n"
      "    return s\n"
      "  return (4*(4*at(5)-at(239)))>>64\n"
      "ks={1024:129093,1536:741804,2048:124476,3072:1690314,4096:240904,6144:929484,8192:4743158}\n"
      "for n in sorted(ks):\n"
      "  s=894 if n==1024 else n-130\n"
      "  print(n, \"%X\" % (2**n-2**(n-64)-1+2**64*(pi_fixed(s)+ks[n])))\n");
  for (int bits : {1024, 1536, 2048, 3072, 4096, 6144, 8192}) {
    const std::string text(ModpPrimeText(bits));
    // Four bits per hex digit, so 2048 bits must give 512 digits: no blanks, no line breaks and no
    // dropped leading zeros.
    ASSERT_EQ(text.size(), static_cast<size_t>(bits / 4)) << bits;
    // The formula prints one line per size as the size, a blank and the upper-case hex number.
    // Searching with the size in front ties each prime to its own length.
    EXPECT_NE(formula.find(std::to_string(bits) + " " + text), std::string::npos) << bits;
    if (bits == 1024) {
      // RFC 2409's Second Oakley Group: openssl has no group name for it.
      EXPECT_EQ(text.substr(text.size() - 24), "ECE65381FFFFFFFFFFFFFFFF");
      continue;
    }
    // Error output is discarded, so a missing tool or unknown group appears below as an output
    // without "INTEGER".
    std::string cmd = "openssl genpkey -genparam -algorithm DH -pkeyopt group:modp_" + std::to_string(bits) +
                      " 2>/dev/null | openssl asn1parse 2>/dev/null";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    // In DH parameters the prime comes before the generator, so the first INTEGER of the dump is
    // the prime; its digits run from the colon to the end of the line.
    const size_t at = out.find("INTEGER");
    ASSERT_NE(at, std::string::npos) << out;
    const size_t colon = out.find(':', at);
    const std::string prime = out.substr(colon + 1, out.find('\n', colon) - colon - 1);
    EXPECT_EQ(text, prime) << bits;
  }
  // A size without a prime gives an empty text, not an exception.
  EXPECT_TRUE(ModpPrimeText(512).empty());
}

// ---------------------------------------------------------------------------
// Charsets.

TEST(KqCharsets, NamesAndAliasesMapToCodePages) {
  struct {
    const char* name;
    int32_t cp;
  } cases[] = {{"US-ASCII", 20127}, {"ascii", 20127},     {"us", 20127},          {"ANSI_X3.4-1968", 20127},
               {"ISO-8859-1", 28591}, {"LATIN1", 28591},  {"utf-8", 65001},       {"UTF-16", 1200},
               {"utf-16le", 1200},  {"UTF-16BE", 1201},   {"Shift_JIS", 932},     {"gbk", 936},
               {"KS_C_5601-1987", 949}, {"windows-1251", 1251}, {"DOS-720", 720}, {"IBM737", 737}};
  auto table = KqCharsetTable();
  for (const auto& c : cases) {
    bool found = false;
    for (const TKqCharsetSpec& entry : table) {
      std::string a = entry.CharsetName, b = c.name;
      // Both names are raised to upper case, so the table may spell them either way. The cast
      // matters because toupper is undefined for negative char values.
      for (auto& ch : a) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      for (auto& ch : b) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (a == b) {
        EXPECT_EQ(entry.CodePage, c.cp) << c.name;
        found = true;
        break;
      }
    }
    EXPECT_TRUE(found) << c.name;
  }
  // Addresses are compared, not contents: the lookup has to hand out the one shared encoding
  // object.
  EXPECT_EQ(&GetEncodingByCharsetName("Utf-8"), &Encoding::UTF8());
  EXPECT_EQ(&GetEncodingByCharsetName("UTF-16"), &Encoding::Unicode());
  EXPECT_EQ(&GetEncodingByCharsetName("unicodeFFFE"), &Encoding::BigEndianUnicode());
  EXPECT_EQ(&GetEncodingByCharsetName("us-ascii"), &Encoding::ASCII());
  EXPECT_EQ(&GetEncodingByCharsetName("latin1"), &Encoding::GetEncoding(28591));
  // An empty or unknown name raises nothing and falls back to the default encoding.
  EXPECT_EQ(&GetEncodingByCharsetName(""), &Encoding::Default());
  EXPECT_EQ(&GetEncodingByCharsetName("no-such-charset"), &Encoding::Default());
  EXPECT_EQ(&GetEncodingByCharsetName("utf-8 "), &Encoding::Default());  // exact names only
  // E9 is 11101001 in binary; UTF-8 splits it into 00011 and 101001, which gives C3 A9.
  EXPECT_EQ(GetEncodingByCharsetName("latin1").GetString(TBytes{0xE9}), "\xC3\xA9");
}

// ---------------------------------------------------------------------------
// Semaphores.

TEST(KqSemaphore, WaitForBlocksOtherThreadsUntilAllHoldsAreReleased) {
  // Holds are counted over all threads: two of this thread, then a third for a moment by thread b,
  // which gives its own back before it waits.
  auto sem = std::make_shared<TKqSemaphore>();
  sem->Acquire();
  sem->Acquire();
  sem->WaitFor();  // the owner passes at once
  std::atomic<bool> passed{false};
  std::atomic<bool> bAcquired{false};
  std::thread b([&] {
    sem->Acquire();  // never blocks; adds a hold of its own
    bAcquired = true;
    sem->Release();
    sem->WaitFor();
    passed = true;
  });
  while (!bAcquired) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Gives b time to reach its wait. On a slow machine the check that follows merely proves less;
  // it cannot fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(passed);
  sem->Release();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(passed);
  // Two holds here plus one of b, less b's release and one release here, leaves 1.
  EXPECT_EQ(sem->HoldCount(), 1);
  sem->Release();
  b.join();
  EXPECT_TRUE(passed);
  sem->Release();  // not held: nothing happens
  EXPECT_EQ(sem->HoldCount(), 0);
}

// The first holder leaves while a second thread still holds: that thread's
// wait passes at once (only its own hold is left), and another thread's
// wait lasts until that hold goes too.
TEST(KqSemaphore, AHolderNeverWaitsForItsOwnHoldAfterTheFirstHolderLeft) {
  auto sem = std::make_shared<TKqSemaphore>();
  std::atomic<int> step{0};
  // The step variable fixes the order: 1 means this thread holds, 2 means the main thread holds as
  // well. Only then may the first hold go, otherwise the count would drop to zero in between and
  // the case would not arise.
  std::thread first([&] {
    sem->Acquire();  // the first hold
    step = 1;
    while (step != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sem->Release();
  });
  while (step != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  sem->Acquire();  // a second hold, of this thread
  step = 2;
  // After the join the first hold is certainly released, so the count can be read without a race.
  first.join();
  EXPECT_EQ(sem->HoldCount(), 1);
  // Only this thread's own hold is left: its wait passes at once.
  const auto start = std::chrono::steady_clock::now();
  // Counting its own hold would block this thread for good, since it is the one that would have to
  // release it.
  sem->WaitFor();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Another thread waits until that hold goes too.
  std::atomic<bool> passed{false};
  std::thread waiter([&] {
    sem->WaitFor();
    passed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(passed);
  sem->Release();
  waiter.join();
  EXPECT_TRUE(passed);
}

TEST(KqSemaphore, SimpleSemaphoreIsReentrantAndTimesOut) {
  TSimpleSemaphore sem;
  ASSERT_TRUE(sem.Acquire(0));
  // A second hold of the same thread needs its own Release: two are made below before another
  // thread gets in.
  ASSERT_TRUE(sem.Acquire(0));  // the owner again
  bool other = true;
  auto start = std::chrono::steady_clock::now();
  // The attempt has to come from another thread, because the owner would pass at once.
  std::thread t([&] { other = sem.Acquire(50); });
  t.join();
  EXPECT_FALSE(other);
  // A little less than the 50 ms asked for, to leave room for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));
  // Drops one of the two holds, so the thread started next must still wait.
  sem.Release();
  std::atomic<bool> got{false};
  std::thread u([&] { got = sem.Acquire(INFINITE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got);
  sem.Release();  // the last hold: the waiter takes the slot
  u.join();
  EXPECT_TRUE(got);
}

// ---------------------------------------------------------------------------
// Stream lines and stream slices.

struct LineCase {
  const char* data;
  // Largest number of bytes to hand out per call; -1 sets no limit.
  int64_t max;
  std::vector<std::string> lines;  // "" marks a False result
  int64_t finalPosition;
};

TEST(KqStreamUtils, ReadLineSplitsAtEveryLineEnd) {
  // With a limit of 4, "abcdef" comes out as "abcd" and then "ef", the rest of the same line. An
  // empty line returns false just as the end of the data does, so "\n\nx" gives false twice before
  // "x"; a false result alone does not mean that the stream is used up.
  std::vector<LineCase> cases = {
      {"a\nb\r\nc\rd", -1, {"a", "b", "c", "d", ""}, 8},
      {"\n\nx", -1, {"", "", "x", ""}, 3},
      {"abcdef\n", 4, {"abcd", "ef", ""}, 7},
      {"ab\r", -1, {"ab", ""}, 3},
      {"", -1, {""}, 0},
  };
  for (const LineCase& c : cases) {
    TMemoryStream m;
    m.Write(c.data, static_cast<int64_t>(std::strlen(c.data)));
    m.Seek(0, soBeginning);
    TStreamUtils u;
    for (const std::string& want : c.lines) {
      // The leftover text proves that the line is cleared even when the result is false.
      std::string line = "junk";
      bool ok = u.ReadLine(m, line, c.max);
      EXPECT_EQ(ok, !want.empty()) << c.data;
      EXPECT_EQ(line, want) << c.data;
    }
    EXPECT_EQ(m.GetPosition(), c.finalPosition) << c.data;
  }
  // Lines longer than one chunk, CR LF across the chunk border.
  std::string big(TStreamUtils::ChunkSize - 1, 'z');
  // With one letter fewer than ChunkSize the CR is the last byte of the first chunk and the LF
  // opens the second.
  TMemoryStream m;
  std::string data = big + "\r\nnext";
  m.Write(data.data(), static_cast<int64_t>(data.size()));
  m.Seek(0, soBeginning);
  TStreamUtils u;
  std::string line;
  ASSERT_TRUE(u.ReadLine(m, line));
  EXPECT_EQ(line, big);
  // Were that LF taken as a line end of its own, this call would see an empty line and return
  // false.
  ASSERT_TRUE(u.ReadLine(m, line));
  EXPECT_EQ(line, "next");
  // Another encoding.
  TMemoryStream l;
  l.Write("\xE9t\xE9\n", 4);
  l.Seek(0, soBeginning);
  ASSERT_TRUE(u.ReadLine(l, line, -1, &Encoding::GetEncoding(28591)));
  // Whatever encoding is read, the line comes back in UTF-8, so the two E9 bytes become two bytes
  // each.
  EXPECT_EQ(line, "\xC3\xA9t\xC3\xA9");
}

TEST(KqStreamUtils, WriteLineEndsWithLf) {
  TMemoryStream m;
  TStreamUtils::WriteLine(m, "-----BEGIN X-----");
  TStreamUtils::WriteLine(m, "");
  // An empty text still writes its line end, hence the second LF.
  EXPECT_EQ(S(m.ToBytes()), "-----BEGIN X-----\n\n");
}

TEST(KqStreamInfo, AssignCopiesAndRefusesNull) {
  TMemoryStream m;
  TKqStreamInfo a(&m, 5, 10);
  TKqStreamInfo b;
  b.Assign(&a);
  EXPECT_EQ(b.Stream(), &m);
  EXPECT_EQ(b.Position(), 5);
  EXPECT_EQ(b.Count(), 10);
  // The expected text is fetched by error code, so rewording the message does not break the test.
  EXPECT_EQ(MessageOf<EKqError>([&] { b.Assign(nullptr); }), KqErrorMessage(seInvalidInputArgs));
  // A null stream inside a record is a legal value, unlike the null object refused above.
  b.AssignRecord({nullptr, 0, 0});
  EXPECT_EQ(b.Stream(), nullptr);
}

// ---------------------------------------------------------------------------
// Compression and logging.

TEST(KqZCompression, EveryOperationRaisesInsteadOfDroppingData) {
  // Called through the interface, as a user of compression would. Raising keeps a caller from
  // taking an untouched output buffer and count for a result.
  std::shared_ptr<IKqCompression> z = std::make_shared<TKqZCompression>();
  TBytes in = B("payload"), out(64);
  int32_t outCount = -1, used = -1;
  const std::string msg = "Operation is not implemented";
  EXPECT_EQ(MessageOf<Exception>([&] { z->Compress(in, 0, 7, out, outCount, true); }), msg);
  EXPECT_EQ(MessageOf<Exception>([&] { z->Decompress(in, 0, 7, out, used, outCount); }), msg);
  EXPECT_EQ(MessageOf<Exception>([&] { z->CompressBuffer(in); }), msg);
  EXPECT_EQ(MessageOf<Exception>([&] { z->DecompressBuffer(in); }), msg);
}

struct LogSink {
  std::vector<std::string> lines;
  void OnText(TKqLogger*, const std::string& t) { lines.push_back(t); }
  void OnError(TKqLogger*, const std::string& t, const Exception* e) {
    // Notes the exception's class, or a dash for none, so a test can see whether the exception
    // itself reached the handler.
    lines.push_back(t + (e ? "|" + std::string(e->ClassName()) : "|-"));
  }
};

TEST(KqLogger, LevelsReachTheirHandlers) {
  TKqLogger logger;
  LogSink sink;
  Log::Info(&logger, "dropped");  // no handler yet
  logger.SetOnInfo(TKqLogEvent::Bind<&LogSink::OnText>(&sink));
  logger.SetOnError(TKqLogErrorEvent::Bind<&LogSink::OnError>(&sink));
  Log::Info(&logger, "n=%d %s", {42, "x"});
  Log::Debug(&logger, "no debug handler");
  Log::Error(&logger, "failed", nullptr);
  EConvertError e("bad value");
  Log::Error(&logger, "failed %s", {"twice"}, &e);
  Log::Warning(nullptr, "nothing");
  // Three of the calls must leave no trace: the first Info, sent before its handler was set, the
  // Debug without a handler, and the Warning with a null logger.
  ASSERT_EQ(sink.lines.size(), 3u);
  EXPECT_EQ(sink.lines[0], "n=42 x");
  EXPECT_EQ(sink.lines[1], "failed|-");
  // The exception's message follows the formatted text after a CR LF; only the part from the bar
  // on comes from the sink.
  EXPECT_EQ(sink.lines[2], "failed twice\r\nbad value|EConvertError");
}

// ---------------------------------------------------------------------------
// Temporary directories.

class KqTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/kqtempXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(KqTempDir, NewOwnerOnlyAndUnpredictable) {
  // Plant what the old numbered scheme would have picked: a file and a
  // symbolic link to a directory the attacker controls.
  std::ofstream(root_ + "/SVenmora00000.tmp") << "planted";
  std::filesystem::create_directory(root_ + "/attacker");
  std::filesystem::create_directory_symlink(root_ + "/attacker", root_ + "/SVenmora00001.tmp");
  const mode_t oldMask = umask(0);  // a permissive umask must not widen the mode
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    std::string path = CreateTempFileName(root_);
    ASSERT_EQ(path.rfind(root_ + "/SVenmora", 0), 0u) << path;
    ASSERT_EQ(path.substr(path.size() - 4), ".tmp");
    // A slash, the 8 letters of the prefix, 16 characters that differ from call to call, and 4 for
    // ".tmp".
    EXPECT_EQ(path.size(), root_.size() + 1 + 8 + 16 + 4);
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a directory would fail the directory
    // check that follows.
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 also covers the setuid, setgid and sticky bits, which must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_TRUE(std::filesystem::is_empty(path));
    names.insert(path);
  }
  umask(oldMask);
  // A set drops duplicates, so 20 entries mean that no name was given twice.
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(names.count(root_ + "/SVenmora00000.tmp"), 0u);
  EXPECT_EQ(names.count(root_ + "/SVenmora00001.tmp"), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(root_ + "/attacker"));
  std::ifstream planted(root_ + "/SVenmora00000.tmp");
  std::string content;
  planted >> content;
  EXPECT_EQ(content, "planted");
}

TEST_F(KqTempDir, EmptyDirectoryMeansTheSystemTemporaryDirectory) {
  const char* old = std::getenv("TMPDIR");
  // Copied before setenv, which may invalidate the text behind the pointer; afterwards the pointer
  // serves only to tell set from unset.
  std::string saved = old ? old : "";
  setenv("TMPDIR", root_.c_str(), 1);
  std::string path = CreateTempFileName("");
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_EQ(path.rfind(root_ + "/SVenmora", 0), 0u) << path;
  // Missing parent directories are not created; the call raises.
  EXPECT_THROW(CreateTempFileName(root_ + "/missing/dir"), EKqError);
}

TEST_F(KqTempDir, LogFileLinesAreOwnerOnlyAndAppended) {
  // The log is written under a relative name, so the test moves into its own directory to keep the
  // file there.
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(chdir(root_.c_str()), 0);
  const mode_t oldMask = umask(0);
  Log::WriteToFile("first line");
  Log::WriteToFile("second \xC3\xA4");
  umask(oldMask);
  const std::string file = root_ + "/" + LogFileName;
  struct stat st {};
  EXPECT_EQ(lstat(file.c_str(), &st), 0);
  // With the umask at 0 the mode comes from the creating call alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The date and time as the default format writes them, TAB, text, CR LF.
  std::vector<std::string> texts;
  // Each round takes one line and steps over its CR LF. After the last one the index equals the
  // size and the loop ends; a line without CR LF stops the test.
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << text;
    const std::string line = text.substr(at, end - at);
    const size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    // Only the shape of the stamp is checked, a leading digit and at least ten characters, because
    // its value changes with each run.
    EXPECT_TRUE(tab >= 10 && std::isdigit(static_cast<unsigned char>(line[0]))) << line;
    texts.push_back(line.substr(tab + 1));
    at = end + 2;
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"first line", "second \xC3\xA4"}));

  // A link planted under the log's name is not followed.
  std::filesystem::remove(file);
  std::ofstream(root_ + "/victim") << "keep";
  std::filesystem::create_symlink(root_ + "/victim", file);
  EXPECT_THROW(Log::WriteToFile("never"), EStreamError);
  // Must come before TearDown, which deletes the directory the process is standing in.
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  std::ifstream victim(root_ + "/victim");
  std::string content;
  victim >> content;
  EXPECT_EQ(content, "keep");
}

// ---------------------------------------------------------------------------
// Constant tables: MIME types, the one-time-password dictionary against
// pycryptodome's copy of the RFC word list, HTTP status texts against
// Python's http.HTTPStatus phrases.

TEST(KqMimeTable, LookupsAndOrder) {
  struct Case {
    const char* extension;
    const char* type;
  };
  // The dot belongs to the key, case does not matter, and an extension that is not found gives an
  // empty type, not an error.
  const Case cases[] = {{".json", "application/json"}, {".aac", "audio/mp4"},   {".aif", "audio/x-aiff"},
                        {".au", "audio/basic"},        {".jpg", "image/jpeg"},  {".JPG", "image/jpeg"},
                        {".htm", "text/html"},         {".xml", "text/xml"},    {".mht", "message/rfc822"},
                        {".zip", "application/zip"},   {"json", ""},            {".nosuch", ""},
                        {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(MimeTypeOfExtension(c.extension), c.type) << c.extension;
  const auto table = KqMimeTable();
  ASSERT_FALSE(table.empty());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].Extension[0], '.') << table[i].Extension;
    if (i > 0) {
      // Strictly ascending in byte order, which also rules out duplicate extensions.
      EXPECT_LT(std::strcmp(table[i - 1].Extension, table[i].Extension), 0) << table[i].Extension;
    }
  }
}

TEST(KqOtpWords, EqualTheRfcDictionary) {
  const std::string oracle =
      Python("from Cryptodome.Util.RFC1751 import wordlist; print(\"\\n\".join(wordlist))");
  std::string ours;
  // Joined with newlines between the words only, to equal the Python output after its last line
  // end is stripped.
  for (const char* w : OtpWords()) ours += (ours.empty() ? "" : "\n") + std::string(w);
  ASSERT_EQ(OtpWords().size(), OtpWordCount);
  EXPECT_EQ(ours, oracle);
  EXPECT_STREQ(OtpWords()[0], "A");
  EXPECT_STREQ(OtpWords()[OtpWordCount - 1], "YOKE");
}

TEST(KqHttpStatusText, PhrasesOfTheNamedStatuses) {
  EXPECT_STREQ(HttpStatusCodeText(200), "OK");
  EXPECT_STREQ(HttpStatusCodeText(302), "Found");  // the first name of an aliased code
  // Not a named status: the unknown text.
  EXPECT_STREQ(HttpStatusCodeText(418), "Unknown Response Code");
  EXPECT_STREQ(HttpStatusCodeText(0), "Unknown Response Code");
  EXPECT_STREQ(HttpStatusText(scUnknown), "Unknown Response Code");
  EXPECT_STREQ(HttpStatusText(scRedirectKeepVerb), "Temporary Redirect");  // an alias

  // Every named status, aliases included, has the standard phrase.
  std::string codes;
  for (int i = 0; i < HttpStatusCodeCount - 1; ++i) {
    const auto code = static_cast<TKqHttpStatusCode>(i);
    const int32_t value = HttpStatusCodeValue(code);
    // Python's HTTPStatus has no member 306 and would raise, losing the rest of the list. The loop
    // that builds our side must skip the same value to keep both lists in step.
    if (value != 306) codes += std::to_string(value) + ",";
  }
  const std::string oracle = Python(
      "import http\nfor c in (" + codes + "): print(c, http.HTTPStatus(c).phrase)");
  std::string ours;
  for (int i = 0; i < HttpStatusCodeCount - 1; ++i) {
    const auto code = static_cast<TKqHttpStatusCode>(i);
    const int32_t value = HttpStatusCodeValue(code);
    if (value != 306) ours += (ours.empty() ? "" : "\n") + std::to_string(value) + " " + HttpStatusText(code);
  }
  EXPECT_EQ(ours, oracle);
}

// ---------------------------------------------------------------------------
// Time and environment.

TEST(KqTime, LocalAndUtcDifferByTheOffset) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "IST-5:30", 1);  // UTC+5:30, no zone files needed
  // The C library takes over a changed TZ only when told to, hence the second call once the old
  // value is back.
  tzset();
  int64_t local = 0, utc = 0;
  double days = 0;
  // The clock may tick between the two readings, which would put the difference off by one. A
  // round counts as good when UTC is the same before and after it; five tries make that
  // practically certain.
  for (int i = 0; i < 5; ++i) {
    utc = GetUnixTimeUTC();
    local = GetUnixTimeLocal();
    days = GetUtcOffsetDays();
    if (GetUnixTimeUTC() == utc) break;  // no second boundary in between
  }
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  // 5 hours and 30 minutes are 18000 + 1800 seconds. A POSIX TZ value counts westward, so the
  // minus sign means ahead of UTC.
  EXPECT_EQ(local - utc, 19800);
  EXPECT_DOUBLE_EQ(days, 19800.0 / 86400.0);
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  EXPECT_LE(std::llabs(GetUnixTimeUTC() - now), 2);
}

TEST(KqEnvironment, HomePath) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(GetHomePath(), "/home/someone");
  // Without HOME the result is empty; no other source is asked.
  unsetenv("HOME");
  EXPECT_EQ(GetHomePath(), "");
  if (old) setenv("HOME", saved.c_str(), 1);
}

// ---------------------------------------------------------------------------
// Text routines.

TEST(KqText, ParseDelimitedText) {
  TStringList list;
  // Shows that the list is emptied before parsing: the counts below leave no room for this entry.
  list.Add("stale");
  ParseDelimitedText(&list, ",a,,b,", ',', false);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Strings(0), "a");
  EXPECT_EQ(list.Strings(1), "b");
  // Trimming comes before the test for emptiness, so the part of two blanks and the last single
  // blank disappear.
  ParseDelimitedText(&list, " a ,  ,\tb\r\n, ", ',', true);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Strings(0), "a");
  EXPECT_EQ(list.Strings(1), "b");
  // Without trimming, blanks count as text: the second part is kept as two blanks.
  ParseDelimitedText(&list, " a ,  ", ',', false);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list.Strings(1), "  ");
  ParseDelimitedText(&list, "www.example.com", '.', false);
  EXPECT_EQ(list.Count(), 3);
  EXPECT_EQ(MessageOf<EKqError>([] { ParseDelimitedText(nullptr, "a", ',', true); }),
            KqErrorMessage(seInvalidInputArgs));
}

TEST(KqText, SmallRoutines) {
  EXPECT_EQ(RemoveBlanks(" a b  c "), "abc");
  EXPECT_TRUE(IsAsciiLetter('q'));
  EXPECT_TRUE(IsAsciiLetter('Q'));
  EXPECT_FALSE(IsAsciiLetter('1'));
  EXPECT_FALSE(IsAsciiLetter('\xe9'));
  EXPECT_EQ(AddAngleBrackets("id@host"), "<id@host>");
  EXPECT_EQ(AddAngleBrackets("<id@host>"), "<id@host>");
  // Each bracket is added only where it is missing, while an empty text stays empty.
  EXPECT_EQ(AddAngleBrackets("<id"), "<id>");
  EXPECT_EQ(AddAngleBrackets(""), "");
  // Text after the closing quote is dropped and a missing closing quote is tolerated, but without
  // an opening quote the text stays as it is.
  EXPECT_EQ(UnquoteText("\"abc\"def"), "abc");
  EXPECT_EQ(UnquoteText("\"abc"), "abc");
  EXPECT_EQ(UnquoteText("abc\""), "abc\"");
  // Positions count from 1 and 0 means not found. From 1 the ";" at 3 is met first; from 4 the ","
  // at 5.
  EXPECT_EQ(FindFirstOf(",;", "ab;c,d", 1), 3);
  EXPECT_EQ(FindFirstOf(",;", "ab;c,d", 4), 5);
  EXPECT_EQ(FindFirstOf(",;", "abc", 1), 0);
  EXPECT_EQ(FindFirstNotOf(" ", "  x ", 1), 3);
  EXPECT_EQ(FindFirstNotOf(" ", "   ", 1), 0);
  // With an empty set any character qualifies, so the start itself is returned as long as it lies
  // within the text; 4 is past the end of "abc".
  EXPECT_EQ(FindFirstNotOf("", "abc", 2), 2);
  EXPECT_EQ(FindFirstNotOf("", "abc", 4), 0);
  // Works byte by byte with upper-case digits, so the two UTF-8 bytes of one letter give two
  // escapes, and a blank becomes %20, not a plus sign.
  EXPECT_EQ(UrlEncodeBytes("a-b_c.d~e f/\xc3\xa9"), "a-b_c.d~e%20f%2F%C3%A9");
}

TEST(KqText, Base64UrlEncodeMatchesPython) {
  std::vector<TBytes> inputs = {B(""), B("f"), B("fo"), B("foo"), TBytes{0xfb, 0xff, 0xfe}, TBytes{0xff, 0xef}};
  std::string hexes;
  for (const TBytes& in : inputs) hexes += " x" + Hex(in);
  std::string expected = Python(
      "import base64,sys\nfor h in sys.argv[1:]: print(\"=\"+base64.urlsafe_b64encode(bytes.fromhex(h[1:]))"
      ".decode().rstrip(\"=\"))\n",
      hexes);
  std::string ours;
  // The "=" opening each line makes the empty input's line visible; it cannot be confused with
  // padding, which is removed on both sides.
  for (const TBytes& in : inputs) ours += (ours.empty() ? "=" : "\n=") + Base64UrlEncode(in);
  EXPECT_EQ(ours, expected);
  // The bits 111110 111111 1111 are padded with two zeros to the values 62, 63 and 60, which are
  // "-", "_" and "8" in the URL alphabet.
  EXPECT_EQ(Base64UrlEncode(TBytes{0xfb, 0xff}), "-_8");
}

}  // namespace
}  // namespace tavrin
