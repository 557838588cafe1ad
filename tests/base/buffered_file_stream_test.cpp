// The buffered file stream against a plain file stream as its model: every
// sequence of reads, writes, seeks and resizes must give the same results,
// positions and file bytes; and pending bytes reach the file exactly when
// they should (a flush, a seek from the end, a large read, destruction).
#include "base/buffered_file_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// Compares a buffered file stream with a plain one by running the same operations on two files in
// a temporary directory that each test gets for itself. Pair sends each call to both streams and
// compares the answers, while OnDisk reads a file independently to show what has really been
// written. The files are compared after the streams are destroyed, because destruction writes out
// what is still in the window. A long random run covers mixed sequences, and the smaller tests fix
// single rules: when pending bytes are written, file rights, write-only files and refused calls.
class BufferedFileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp. The six X characters must stay at the
    // end, because mkdtemp replaces them in place; that is also why the string must be writable.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/bfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so a test that creates a file under another name has
    // to be added to this list. Names that do not exist are ignored.
    for (const char* n : {"/model.bin", "/subject.bin"}) ::unlink((dir_ + n).c_str());
    ::rmdir(dir_.c_str());
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  // The file's bytes as another reader sees them now.
  static std::vector<uint8_t> OnDisk(const std::string& path) {
    // A new reader is opened each time, so bytes still held in a stream's window are not seen. A
    // file that cannot be opened gives an empty vector, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void Put(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  static std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // The i >> 8 term keeps blocks of 256 bytes from being equal: byte 0 is the seed, while byte
    // 256 is seed + 1792 + 1, which is seed + 1 in a byte. Data misplaced by 256 bytes therefore
    // still shows up.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
  }
  std::string dir_;
};

// Runs the same operation on model and subject and compares the answers.
struct Pair {
  // Both are references, so the streams must outlive the Pair, and a test may also use them
  // directly.
  TFileStream& model;
  TBufferedFileStream& subject;

  void Write(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(subject.Write(bytes.data(), static_cast<int64_t>(bytes.size())),
              model.Write(bytes.data(), static_cast<int64_t>(bytes.size())));
  }
  void Read(int64_t count) {
    // Whole buffers are compared, not just the bytes read. The fill value shows whether the
    // subject touches bytes after a short read, and the extra byte catches a write past the
    // requested count.
    std::vector<uint8_t> a(static_cast<size_t>(count) + 1, 0xEE), b(static_cast<size_t>(count) + 1, 0xEE);
    int64_t na = model.Read(a.data(), count);
    int64_t nb = subject.Read(b.data(), count);
    ASSERT_EQ(nb, na);
    ASSERT_EQ(b, a) << "bytes read";
  }
  // A position before 0 is refused by both, and neither moves.
  void Seek(int64_t offset, TSeekOrigin origin) {
    // Both keep -1 when the call is refused, so the last comparison also holds in that case.
    int64_t a = -1, b = -1;
    bool modelRefused = false, subjectRefused = false;
    try {
      a = model.Seek(offset, origin);
    } catch (const EStreamError&) {
      modelRefused = true;
    }
    try {
      b = subject.Seek(offset, origin);
    } catch (const EStreamError&) {
      subjectRefused = true;
    }
    ASSERT_EQ(subjectRefused, modelRefused);
    ASSERT_EQ(b, a);
  }
  void SetSize(int64_t size) {
    model.SetSize(size);
    subject.SetSize(size);
  }
  void Same() {
    ASSERT_EQ(subject.GetPosition(), model.GetPosition());
    ASSERT_EQ(subject.GetSize(), model.GetSize());
  }
};

struct RandomCase {
  int32_t bufferSize;
  uint32_t seed;
};
void PrintTo(const RandomCase& c, std::ostream* os) { *os << "window " << c.bufferSize << ", seed " << c.seed; }

// WithParamInterface adds the parameter to the existing fixture. TestWithParam would bring in the
// Test base class a second time.
class BufferedFileStreamRandom : public BufferedFileStreamTest, public ::testing::WithParamInterface<RandomCase> {};

TEST_P(BufferedFileStreamRandom, MatchesPlainFileStream) {
  const auto [bufferSize, seed] = GetParam();
  // Both start from the same non-empty file, so stale window bytes written
  // back would show as differences.
  const auto initial = Pattern(static_cast<size_t>(bufferSize) * 3 + 5, 0x40);
  Put(Path("model.bin"), initial);
  Put(Path("subject.bin"), initial);
  // The fixed seed makes a failing run repeatable with the same standard library, and the trace
  // names the step.
  std::mt19937 rng(seed);
  auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  // Five windows reach past the initial file, so seeks and resizes also go beyond its end: 320
  // against 197 bytes for a window of 64.
  const int64_t span = static_cast<int64_t>(bufferSize) * 5;
  {
    // The inner block ends the life of both streams before the files are compared.
    TFileStream model(Path("model.bin"), fmOpenReadWrite);
    TBufferedFileStream subject(Path("subject.bin"), fmOpenReadWrite, bufferSize);
    Pair p{model, subject};
    for (int step = 0; step < 3000; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      switch (pick(0, 9)) {
        case 0: case 1: case 2: {
          // Mostly small writes, sometimes one of a window or more.
          int64_t n = pick(0, 3) == 0 ? pick(bufferSize, 2 * bufferSize) : pick(1, std::max(1, bufferSize - 1));
          p.Write(Pattern(static_cast<size_t>(n), static_cast<uint8_t>(step)));
          break;
        }
        case 3: case 4: case 5:
          p.Read(pick(0, 3) == 0 ? pick(bufferSize, 2 * bufferSize) : pick(0, bufferSize));
          break;
        case 6:
          p.Seek(pick(0, span), soBeginning);
          break;
        case 7:
          if (pick(0, 1)) {
            p.Seek(pick(-bufferSize, bufferSize), soCurrent);  // may land before 0: both refuse
          } else {
            p.Seek(-pick(0, bufferSize), soEnd);
          }
          break;
        case 8:
          if (pick(0, 3) == 0) p.SetSize(pick(0, span));
          break;
        default:
          // Applied to the subject alone: a flush may change when bytes reach the file, but none
          // of the answers compared with the model.
          if (pick(0, 7) == 0) subject.Flush();
          break;
      }
      // A fatal check inside Pair leaves only that helper, so the loop has to stop itself;
      // otherwise every later step would fail as well.
      if (HasFatalFailure()) return;
      // Not after every step: asking the position may itself empty the window.
      if (pick(0, 3) == 0) p.Same();
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_EQ(OnDisk(Path("subject.bin")), OnDisk(Path("model.bin")));
}

INSTANTIATE_TEST_SUITE_P(Windows, BufferedFileStreamRandom,
                         ::testing::Values(RandomCase{3, 1}, RandomCase{3, 2}, RandomCase{64, 3}, RandomCase{64, 4},
                                           RandomCase{64, 5}, RandomCase{4096, 6}, RandomCase{4096, 7},
                                           RandomCase{0, 8}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // parts are joined without separators, as in Window64Seed3.
                           return "Window" + std::to_string(info.param.bufferSize) + "Seed" +
                                  std::to_string(info.param.seed);
                         });

// A seek out of the window after a large direct write, then a small write:
// the window must not write back bytes it never held.
TEST_F(BufferedFileStreamTest, SmallWriteAfterDirectWriteAndSeekKeepsTheFile) {
  for (uint16_t mode : {uint16_t{fmCreate}, uint16_t{fmOpenReadWrite}}) {
    SCOPED_TRACE(mode == fmCreate ? "created" : "existing");
    Put(Path("model.bin"), Pattern(100, 1));
    Put(Path("subject.bin"), Pattern(100, 1));
    {
      TFileStream model(Path("model.bin"), mode);
      TBufferedFileStream subject(Path("subject.bin"), mode, 4096);
      Pair p{model, subject};
      // 8192 bytes are two full windows. The 5 bytes written later at position 10 must change
      // bytes 10 to 14 and leave the rest as it was.
      p.Write(Pattern(8192, 9));
      p.Seek(10, soBeginning);
      p.Write(Pattern(5, 200));
      p.Same();
    }
    EXPECT_EQ(OnDisk(Path("subject.bin")), OnDisk(Path("model.bin")));
  }
}

TEST_F(BufferedFileStreamTest, WrittenBytesReadBackBeforeTheyReachTheFileAndDestructionWritesThem) {
  const auto bytes = Pattern(10, 3);
  {
    // With four arguments the third is the file rights and the window size comes last; with three,
    // as in other tests here, the third is the window size.
    TBufferedFileStream s(Path("subject.bin"), fmCreate, 0600, 64);
    ASSERT_EQ(s.Write(bytes.data(), 10), 10);
    EXPECT_TRUE(s.GetModified());
    ASSERT_EQ(s.Seek(0, soBeginning), 0);
    std::vector<uint8_t> got(10);
    ASSERT_EQ(s.Read(got.data(), 10), 10);
    EXPECT_EQ(got, bytes);
    // The size counts the pending bytes, although the next check finds the file itself still
    // empty.
    EXPECT_EQ(s.GetSize(), 10);
    EXPECT_TRUE(OnDisk(Path("subject.bin")).empty()) << "still in the window";
    EXPECT_EQ(s.Read(got.data(), 10), 0) << "at the end";
  }
  EXPECT_EQ(OnDisk(Path("subject.bin")), bytes);
}

TEST_F(BufferedFileStreamTest, RightsAreTheCreationModeLessTheUmask) {
  // The umask belongs to the whole process, so it is set to a known value and put back at the end.
  // 022 takes nothing from 0600, and 0644 is what it leaves of 0666.
  const mode_t mask = ::umask(022);
  struct Case {
    bool withRights;
    mode_t expected;
  };
  // The file is removed before each case because the rights apply when a file is created, not when
  // an existing one is opened again.
  for (const Case& c : {Case{true, 0600}, Case{false, 0644}}) {
    SCOPED_TRACE(c.withRights ? "Rights 0600" : "default Rights");
    ::unlink(Path("subject.bin").c_str());
    if (c.withRights)
      TBufferedFileStream(Path("subject.bin"), fmCreate, 0600, 16);
    else
      TBufferedFileStream(Path("subject.bin"), fmCreate, 16);
    struct stat st{};
    ASSERT_EQ(::stat(Path("subject.bin").c_str(), &st), 0);
    // st_mode also holds the file type, which the mask removes.
    EXPECT_EQ(st.st_mode & 0777, c.expected);
  }
  ::umask(mask);
}

// What makes pending bytes reach the file, and what must not.
TEST_F(BufferedFileStreamTest, PendingBytesReachTheFileOnFlushSeekFromEndAndLargeRead) {
  struct Case {
    const char* name;
    void (*op)(TBufferedFileStream&);
    bool written;
  };
  static const Case cases[] = {
      {"Flush", [](TBufferedFileStream& s) { s.Flush(); }, true},
      {"SeekFromEnd", [](TBufferedFileStream& s) { s.Seek(0, soEnd); }, true},
      {"ReadOfAWholeWindow",
       [](TBufferedFileStream& s) {
         // As large as the window of 64 used below, unlike the 4 bytes of the small read, which
         // the window can answer by itself.
         std::vector<uint8_t> b(64);
         s.Seek(0, soBeginning);
         s.Read(b.data(), 64);
       },
       true},
      {"SeekInsideTheWindow", [](TBufferedFileStream& s) { s.Seek(3, soBeginning); }, false},
      {"SmallRead",
       [](TBufferedFileStream& s) {
         uint8_t b[4];
         s.Seek(0, soBeginning);
         s.Read(b, 4);
       },
       false},
  };
  const auto bytes = Pattern(10, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Creating the file again empties what the previous case left, and the 10 bytes fit the window
    // of 64, so nothing is written before the operation runs.
    TBufferedFileStream s(Path("subject.bin"), fmCreate, 64);
    ASSERT_EQ(s.Write(bytes.data(), 10), 10);
    c.op(s);
    EXPECT_EQ(OnDisk(Path("subject.bin")), c.written ? bytes : std::vector<uint8_t>{});
    // The modified flag is the counterpart of the file contents: set while bytes are pending,
    // cleared once they are written.
    EXPECT_EQ(s.GetModified(), !c.written);
  }
}

TEST_F(BufferedFileStreamTest, WriteOnlyFileIsWrittenAndRefusesReadsAsTheFileDoes) {
  Put(Path("model.bin"), Pattern(300, 2));
  Put(Path("subject.bin"), Pattern(300, 2));
  {
    TFileStream model(Path("model.bin"), fmOpenWrite);
    TBufferedFileStream subject(Path("subject.bin"), fmOpenWrite, 64);
    Pair p{model, subject};
    p.Seek(100, soBeginning);
    p.Write(Pattern(20, 7));
    p.Seek(90, soBeginning);
    p.Write(Pattern(15, 8));
    // The second write covers 90 to 104 and overlaps the first, which began at 100. This one,
    // larger than the window, runs from 105 to 304 and makes the 300-byte file 5 bytes longer.
    p.Write(Pattern(200, 9));
    uint8_t b[4];
    EXPECT_THROW(model.Read(b, 4), EStreamError);
    EXPECT_THROW(subject.Read(b, 4), EStreamError);
  }
  EXPECT_EQ(OnDisk(Path("subject.bin")), OnDisk(Path("model.bin")));
}

TEST_F(BufferedFileStreamTest, BadArgumentsAndFileErrorsRaiseAndKeepTheState) {
  Put(Path("subject.bin"), Pattern(50, 4));
  EXPECT_THROW(TBufferedFileStream(Path("subject.bin"), fmCreate, -1), EStreamError);
  // fmCreate would empty the file on opening, so a size still at 50 shows that the bad window size
  // is refused before that.
  EXPECT_EQ(OnDisk(Path("subject.bin")).size(), 50u) << "not truncated by a refused construction";
  EXPECT_THROW(TBufferedFileStream(Path("missing/x.bin"), fmOpenRead, 64), EStreamError);

  TBufferedFileStream s(Path("subject.bin"), fmOpenRead, 16);
  ASSERT_EQ(s.Seek(5, soBeginning), 5);
  EXPECT_THROW(s.Seek(-1, soBeginning), EStreamError);
  // From position 5, an offset of -6 leads to -1, the nearest position that is refused.
  EXPECT_THROW(s.Seek(-6, soCurrent), EStreamError);
  EXPECT_EQ(s.GetPosition(), 5);
  // A file opened for reading cannot be resized; the stream stays buffered.
  EXPECT_THROW(s.SetSize(10), EStreamError);
  EXPECT_TRUE(s.GetBuffered());
  EXPECT_EQ(s.GetPosition(), 5);
  uint8_t b[3];
  ASSERT_EQ(s.Read(b, 3), 3);
  // The read continues at the kept position: byte 5 of the pattern is 4 + 5 * 7 = 39.
  EXPECT_EQ(b[0], Pattern(50, 4)[5]);
}

}  // namespace
}  // namespace tavrin
