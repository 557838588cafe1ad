/*
 * Exercises file and memory streams through the same calls for reading, writing, seeking and
 * resizing. Both keep one position that reads, writes and size changes move, so the expected
 * values in a test depend on the order of its calls. The file tests work in a fresh temporary
 * directory that the fixture removes afterwards, and the memory stream is also saved to a file and
 * loaded back.
 */
#include "base/rtl_streams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace tavrin {
namespace {

class FileStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/tavrin-streams-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the files go first; a test that creates another
    // file name must add it here.
    for (const char* n : {"/a.bin", "/b.bin"}) ::unlink((dir_ + n).c_str());
    ::rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(FileStreamTest, WriteSeekReadTruncate) {
  std::string path = dir_ + "/a.bin";
  {
    // The inner block closes the file before its mode is read and it is opened again.
    TFileStream f(path, fmCreate, 0600);
    f.WriteBuffer("hello world", 11);
    EXPECT_EQ(f.GetSize(), 11);
    EXPECT_EQ(f.Seek(-5, soEnd), 6);
    char buf[16] = {};
    f.ReadBuffer(buf, 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(f.Read(buf, 4), 0);  // at the end
    // Shrinking from 11 to 5 bytes pulls the position, which was 11, back to the new end.
    f.SetSize(5);
    EXPECT_EQ(f.GetPosition(), 5);
    EXPECT_EQ(f.GetSize(), 5);
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TFileStream r(path, fmOpenRead);
  char buf[8] = {};
  EXPECT_EQ(r.Read(buf, 8), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_THROW(r.WriteBuffer("x", 1), EStreamError);  // read-only
  EXPECT_THROW(r.ReadBuffer(buf, 1), EStreamError);   // past the end
}

TEST_F(FileStreamTest, OpenErrorsNameTheFile) {
  std::string missing = dir_ + "/missing/none.bin";
  try {
    TFileStream f(missing, fmOpenRead);
    FAIL();
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.Message(), "Cannot open file \"" + missing + "\". No such file or directory");
  }
  try {
    TFileStream f(missing, fmCreate);
    FAIL();
  } catch (const EStreamError& e) {
    EXPECT_EQ(e.Message().rfind("Cannot create file \"" + missing + "\". ", 0), 0u);
  }
}

TEST_F(FileStreamTest, MemoryStreamRoundTripThroughFile) {
  TMemoryStream m;
  m.WriteBuffer("abc", 3);
  m.SetPosition(6);  // a write past the end leaves zeros in the gap
  m.WriteBuffer("z", 1);
  ASSERT_EQ(m.Size(), 7);
  EXPECT_EQ(m.ToBytes(), (TBytes{'a', 'b', 'c', 0, 0, 0, 'z'}));
  m.SaveToFile(dir_ + "/b.bin");

  TMemoryStream back;
  // Old content shows that loading replaces the data instead of adding to it.
  back.WriteBuffer("junk", 4);
  back.LoadFromFile(dir_ + "/b.bin");
  EXPECT_EQ(back.ToBytes(), m.ToBytes());
  EXPECT_EQ(back.GetPosition(), 0);

  TMemoryStream copy;
  // A position away from 0 proves that a count of 0 rewinds the source first; otherwise 2 bytes
  // would be copied.
  back.SetPosition(5);
  EXPECT_EQ(copy.CopyFrom(back, 0), 7);  // 0: all of it from the start
  EXPECT_EQ(copy.ToBytes(), m.ToBytes());
}

TEST(MemoryStream, PositionsAndSizes) {
  TMemoryStream m;
  char buf[4];
  EXPECT_EQ(m.Read(buf, 4), 0);
  EXPECT_THROW(m.Seek(-1, soBeginning), EStreamError);
  EXPECT_THROW(m.SetSize(-1), EStreamError);
  m.SetSize(10);
  EXPECT_EQ(m.Seek(0, soEnd), 10);
  EXPECT_EQ(m.Seek(-4, soCurrent), 6);
  m.SetSize(3);  // the position follows a shrink
  EXPECT_EQ(m.GetPosition(), 3);
  // Seeking past the end is allowed and does not grow the stream; the size is still 3 below, even
  // after an empty write.
  EXPECT_EQ(m.Seek(100, soBeginning), 100);
  EXPECT_EQ(m.Read(buf, 4), 0);
  EXPECT_EQ(m.Size(), 3);
  EXPECT_EQ(m.Write(buf, 0), 0);
  EXPECT_EQ(m.Size(), 3);
  m.Clear();
  EXPECT_EQ(m.Size(), 0);
  EXPECT_EQ(m.GetPosition(), 0);
}

}  // namespace
}  // namespace tavrin
