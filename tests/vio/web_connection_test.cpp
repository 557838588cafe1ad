// Write coalescing, the read-ahead buffer, line reading and the reference
// count of the buffered web connection, over a scripted fake transport.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "base/net_exceptions.h"
#include "base/rtl_exception.h"
#include "vio/web_connection.h"

namespace tavrin {
namespace {

class TFakeWeb : public TCRWebHandler {
  TAVRIN_CLASS(TFakeWeb, TCRWebHandler)

 public:
  std::vector<int32_t> Writes;  // sizes of raw writes
  std::string Written;
  std::deque<std::string> Reads;  // each DoRead delivers at most one chunk
  // Bytes that each raw write falls short of its request; 0 means complete writes.
  int32_t ShortBy = 0;
  bool Connected = true;
  // Points to a flag outside the object, because the test reads it after the object is gone.
  bool* Freed = nullptr;
  void ForceRefCount(int32_t N) { RefCount.store(N); }
  ~TFakeWeb() override {
    if (Freed) *Freed = true;
  }

 protected:
  // Writes records the size asked for, while Written gets just the bytes accepted: with ShortBy 1,
  // a request for 100 logs 100, stores 99 and returns 99.
  int32_t DoWrite(const uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    Writes.push_back(Count);
    Written.append(reinterpret_cast<const char*>(Buffer + Offset), static_cast<size_t>(Count - ShortBy));
    return Count - ShortBy;
  }
  bool GetConnected() override { return Connected; }
  [[noreturn]] void RaiseReadError() override { throw SocketException("closed", 0); }
  // Never joins two chunks, so a test decides where raw reads break. With "abc" in front and Count
  // 2 it returns 2 and leaves "c" for the next call; an empty script returns 0, the end of the
  // data.
  int32_t DoRead(uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    if (Reads.empty()) return 0;
    std::string& s = Reads.front();
    int32_t n = std::min<int32_t>(Count, static_cast<int32_t>(s.size()));
    std::copy(s.begin(), s.begin() + n, Buffer + Offset);
    s.erase(0, static_cast<size_t>(n));
    // A used-up chunk must go, or the next call would return 0 and look like the end of the data.
    if (s.empty()) Reads.pop_front();
    return n;
  }
};

// One instance per test; the last Release deletes it.
struct Owned {
  TFakeWeb* W = new TFakeWeb;
  ~Owned() {
    if (W) W->Release();
  }
};

TEST(WebConnectionTest, Coalescing) {
  // Raw lists the raw writes made before the flush, Buffered what is still held then. Ten writes
  // of 2000 make 20000: one block of 16384 goes out and 3616 stay. With 16000 and 15000, 384 bytes
  // fill the block and the other 14616 go out directly, whereas the 9616 left after 16000 and
  // 10000 are held.
  struct {
    std::vector<int32_t> Writes;
    std::vector<int32_t> Raw;
    int32_t Buffered;
  } cases[] = {
      {{2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000}, {16384}, 3616},
      {{20000}, {20000}, 0},
      {{16000, 15000}, {16384, 14616}, 0},
      {{16000, 10000}, {16384}, 9616},
      {{16384}, {16384}, 0},
  };
  for (const auto& c : cases) {
    Owned o;
    o.W->BeginWriteBuffering();
    std::string all;
    // Each chunk gets its own letter, so swapped or lost chunks would show in the final
    // comparison.
    char fill = 'a';
    for (int32_t n : c.Writes) {
      std::string chunk(static_cast<size_t>(n), fill++);
      all += chunk;
      EXPECT_EQ(o.W->WriteBuffered(reinterpret_cast<const uint8_t*>(chunk.data()), 0, n), n);
    }
    // Checked before the flush, which may add a raw write of its own.
    EXPECT_EQ(o.W->Writes, c.Raw);
    EXPECT_EQ(o.W->GetWriteCount(), c.Buffered);
    o.W->FlushWriteBuffer();
    EXPECT_EQ(o.W->Written, all);  // order and content kept
    EXPECT_FALSE(o.W->GetWriteBuffering());
  }
}

TEST(WebConnectionTest, ShortRawWriteRaises) {
  Owned o;
  o.W->ShortBy = 1;
  const std::string s(100, 'x');
  EXPECT_THROW(o.W->WriteBuffered(reinterpret_cast<const uint8_t*>(s.data()), 0, 100), SocketException);
  o.W->BeginWriteBuffering();
  // Must not raise: the 100 bytes are just buffered, and the short write comes to light at the
  // flush.
  o.W->WriteBuffered(reinterpret_cast<const uint8_t*>(s.data()), 0, 100);
  EXPECT_THROW(o.W->FlushWriteBuffer(), SocketException);
  const std::string big(20000, 'y');
  o.W->BeginWriteBuffering();
  // 20000 bytes do not wait for a flush, so the short raw write surfaces in WriteBuffered itself.
  EXPECT_THROW(o.W->WriteBuffered(reinterpret_cast<const uint8_t*>(big.data()), 0, 20000), SocketException);
}

TEST(WebConnectionTest, WriteLineAppendsCrLf) {
  Owned o;
  o.W->WriteLine("GET / HTTP/1.1");
  EXPECT_EQ(o.W->Written, "GET / HTTP/1.1\r\n");
}

TEST(WebConnectionTest, ReadLineSplitsAcrossRawReads) {
  // The scripts put the chunk border after the line, inside the CR LF pair, around each of its
  // characters, or nowhere.
  const std::vector<std::deque<std::string>> scripts = {
      {"abc\r\ndef"}, {"abc\r", "\ndef"}, {"ab", "c", "\r", "\n", "def"}, {"abc\r\n", "def"}};
  for (const auto& script : scripts) {
    Owned o;
    o.W->Reads = script;
    std::string line;
    o.W->ReadLine(line);
    EXPECT_EQ(line, "abc");
    uint8_t rest[8] = {};
    // Bytes behind the line end must survive ReadLine, whether they came in the same chunk or are
    // still in the script.
    int32_t n = o.W->Read(rest, 0, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), static_cast<size_t>(n)), "def");
  }
}

TEST(WebConnectionTest, ReadLineEdges) {
  {
    Owned o;
    o.W->Connected = false;
    o.W->Reads = {"abc\r\n"};
    std::string line = "x";
    // The old content "x" must be cleared even though there is no connection to read from.
    o.W->ReadLine(line);
    EXPECT_EQ(line, "");
    EXPECT_EQ(o.W->Reads.size(), 1u);  // nothing read
  }
  {
    Owned o;
    o.W->Reads = {"abc"};
    std::string line;
    EXPECT_THROW(o.W->ReadLine(line), SocketException);  // transport ended
  }
  {
    Owned o;
    // That is 120 * 32768 = 3932160 bytes without a line end. The size limit has to be hit before
    // they run out, or the transport's error would come instead.
    for (int i = 0; i < 120; ++i) o.W->Reads.push_back(std::string(32768, 'z'));
    std::string line;
    try {
      o.W->ReadLine(line);
      FAIL() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Read string is too large to process");
    }
  }
}

TEST(WebConnectionTest, ReadPaths) {
  Owned o;
  o.W->Reads = {"hello", std::string(5000, 'q')};
  uint8_t buf[6000];
  // Asking for 3 bytes takes in the whole chunk of 5, as one raw read delivers it.
  EXPECT_EQ(o.W->FillReadBuffer(3, -1), 5);
  EXPECT_EQ(o.W->Read(nullptr, 0, 2), 2);  // discards
  EXPECT_EQ(o.W->BufferedCount(), 3);
  // 3 from the buffer, then one raw read straight into the caller's buffer.
  EXPECT_EQ(o.W->Read(buf, 0, 5003), 5003);
  // "he" was discarded, so "llo" comes from the buffer and the first "q" from the raw read,
  // without a gap.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "lloq");
  EXPECT_EQ(o.W->Read(buf, 0, 10), 0);  // end of data
}

TEST(WebConnectionTest, ReferenceCount) {
  bool freed = false;
  auto* w = new TFakeWeb;
  w->Freed = &freed;
  w->AddRef();
  // A new object starts with a count of 1, so one AddRef makes 2 and the second Release is the one
  // that deletes.
  EXPECT_EQ(w->GetRefCount(), 2);
  w->Release();
  EXPECT_FALSE(freed);
  w->Release();
  EXPECT_TRUE(freed);

  // A count already at 0 fails the assertion with the class name.
  Owned o;
  o.W->ForceRefCount(0);
  try {
    o.W->Release();
    FAIL() << "no assertion";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message(), "TFakeWeb.Free RefCount = 0");
  }
  // The failed Release left the object alive. Back at 1, the Release in Owned's destructor can
  // free it instead of raising the assertion there.
  o.W->ForceRefCount(1);
}

}  // namespace
}  // namespace tavrin
