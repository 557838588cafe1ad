// String heap: size classes, reference counts, block tails, large buffers,
// the consistency checks and concurrent use with the lock on.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "base/rtl_exception.h"
#include "memdata/string_heap.h"

namespace tavrin {
namespace {

TEST(StringHeapTest, NonPositiveSizesGiveNullAndKeepTheHeapEmpty) {
  TStringHeap heap;
  EXPECT_EQ(heap.NewBuf(0), nullptr);
  EXPECT_EQ(heap.NewBuf(-5), nullptr);
  EXPECT_TRUE(heap.Empty());
  heap.DisposeBuf(nullptr);
  heap.AddRefStr(nullptr);
}

TEST(StringHeapTest, LargestSmallClassAndSeparateLargeBuffer) {
  TStringHeap heap;
  void* small = heap.NewBuf(2000);
  EXPECT_FALSE(heap.Empty());
  EXPECT_EQ(TStringHeap::BufSize(small), 2000);  // class 250
  EXPECT_EQ(TStringHeap::BufRefWord(small), 101);
  EXPECT_FALSE(heap.HasLargeBuffers());

  void* large = heap.NewBuf(2001);
  EXPECT_EQ(TStringHeap::BufSize(large), 2001);
  EXPECT_TRUE(heap.HasLargeBuffers());
  std::memset(large, 0x5A, 2001);  // the whole buffer is usable (ASan checks)
  heap.DisposeBuf(large);          // a large buffer goes back to the system
  heap.DisposeBuf(small);
  // The freed class-250 buffer is reused.
  EXPECT_EQ(heap.NewBuf(1999), small);
  heap.Clear();
  EXPECT_TRUE(heap.Empty());
  EXPECT_FALSE(heap.HasLargeBuffers());
}

TEST(StringHeapTest, SizesOfOneClassShareFreedBuffers) {
  TStringHeap heap;
  void* a = heap.NewBuf(1);
  EXPECT_EQ(TStringHeap::BufSize(a), 8);
  heap.DisposeBuf(a);
  for (int size = 1; size <= 8; ++size) {
    void* b = heap.NewBuf(size);
    EXPECT_EQ(b, a) << size;
    heap.DisposeBuf(b);
  }
  void* c = heap.NewBuf(9);
  EXPECT_NE(c, a);
  EXPECT_EQ(TStringHeap::BufSize(c), 16);
}

TEST(StringHeapTest, ReferencesAndTheThirdReleaseFails) {
  TStringHeap heap;
  void* buf = heap.NewBuf(40);
  heap.AddRefStr(buf);
  EXPECT_EQ(TStringHeap::BufRefWord(buf), 102);
  heap.DisposeBuf(buf);
  EXPECT_EQ(TStringHeap::BufRefWord(buf), 101);  // survives the first release
  heap.DisposeBuf(buf);
  EXPECT_EQ(TStringHeap::BufRefWord(buf), 100);  // freed into its class list
  try {
    heap.DisposeBuf(buf);
    FAIL() << "third release accepted";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message(), "DisposeBuf failed");
  }
  try {
    heap.AddRefStr(buf);
    FAIL() << "reference to a free buffer accepted";
  } catch (const EAssertionFailed& e) {
    EXPECT_EQ(e.Message(), "AddRefStr failed");
  }
  // The checks changed nothing: the buffer is still the free one of its class.
  EXPECT_EQ(heap.NewBuf(40), buf);
}

TEST(StringHeapTest, BlockTailServesTheNextRequestOfItsClass) {
  TStringHeap heap;
  // 8 buffers of 2000 bytes (+6 header each) leave 16376 - 8 * 2006 = 328
  // bytes: too few for a ninth, so the tail becomes a free buffer of class
  // (328 - 6) / 8 = 40 (320 bytes).
  std::vector<void*> bufs;
  for (int i = 0; i < 8; ++i) bufs.push_back(heap.NewBuf(2000));
  EXPECT_EQ(heap.FreeSpace(), 328);
  const auto* block0 = static_cast<uint8_t*>(bufs[0]);
  void* ninth = heap.NewBuf(2000);
  EXPECT_EQ(heap.FreeSpace(), 16376 - 2006);  // carved from a new block
  void* tail = heap.NewBuf(320);
  EXPECT_EQ(tail, static_cast<const void*>(block0 + 8 * 2006));
  EXPECT_EQ(TStringHeap::BufSize(tail), 320);
  std::memset(tail, 0x11, 320);  // within the old block (ASan checks)
  EXPECT_NE(ninth, tail);
}

TEST(StringHeapTest, ShortRemainderIsGivenToTheLastBuffer) {
  TStringHeap heap;
  // 16376 = 8 * 2006 + 328; a 312-byte buffer (318 with header) leaves 10
  // bytes, too few for another buffer: 8 of them join the buffer.
  for (int i = 0; i < 8; ++i) heap.NewBuf(2000);
  void* last = heap.NewBuf(312);
  EXPECT_EQ(TStringHeap::BufSize(last), 320);
  std::memset(last, 0x22, 320);
  void* next = heap.NewBuf(8);  // a fresh block
  EXPECT_EQ(TStringHeap::BufSize(next), 8);
  EXPECT_EQ(heap.FreeSpace(), 16376 - 14);
}

TEST(StringHeapTest, AllocCopiesAndTrims) {
  TStringHeap heap;
  char* s = heap.AllocStr("hello", -1);
  EXPECT_STREQ(s, "hello");
  EXPECT_EQ(heap.AllocStr(nullptr, 3), nullptr);

  struct Case {
    const char* text;
    int32_t len;
    const char* kept;
  };
  const Case cases[] = {{"ab  ", 4, "ab"}, {"   ", 3, ""}, {"a\0 \0", 4, "a"}, {"xy", 2, "xy"}};
  for (const Case& c : cases) {
    int32_t len = c.len;
    char* t = heap.AllocTrimmedStr(c.text, len);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(len, static_cast<int32_t>(std::strlen(c.kept))) << c.kept;
    EXPECT_STREQ(t, c.kept);
  }

  const char16_t wide[] = u"wide  ";
  int32_t wlen = 6;
  WideChar* w = heap.AllocTrimmedWideStr(wide, wlen);
  EXPECT_EQ(wlen, 4);
  EXPECT_EQ(std::u16string(w), u"wide");
  EXPECT_EQ(TStringHeap::BufSize(heap.AllocWideStr(u"abc", -1)), 8);  // 2 * 3 + 2
}

TEST(StringHeapTest, SwitchingTheLockOnAndOff) {
  TStringHeap heap;
  heap.SetThreadSafety(true);
  EXPECT_TRUE(heap.ThreadSafety());
  heap.SetThreadSafety(true);  // no change
  void* b = heap.NewBuf(10);
  heap.AddRefStr(b);
  heap.DisposeBuf(b);
  heap.SetThreadSafety(false);
  heap.DisposeBuf(b);
  EXPECT_FALSE(heap.ThreadSafety());
}

// Two threads allocate, reference and release on one heap while a set of
// shared buffers is referenced and released by both at the same time. With
// the lock on nothing is lost or freed twice: every private buffer keeps its
// pattern until released, and every shared buffer ends with exactly its own
// reference.
TEST(StringHeapTest, TwoThreadsWithThreadSafety) {
  TStringHeap heap;
  heap.SetThreadSafety(true);
  constexpr int kShared = 16;
  std::vector<void*> shared;
  for (int i = 0; i < kShared; ++i) shared.push_back(heap.NewBuf(24 + i * 8));
  std::atomic<int> failures{0};

  auto worker = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::pair<uint8_t*, int32_t>> mine;
    for (int iter = 0; iter < 20000; ++iter) {
      const int32_t size = static_cast<int32_t>(rng() % 2600) + 1;  // small and large
      auto* b = static_cast<uint8_t*>(heap.NewBuf(size));
      std::memset(b, static_cast<int>(seed), static_cast<size_t>(size));
      mine.emplace_back(b, size);
      void* s = shared[rng() % kShared];
      heap.AddRefStr(s);
      heap.DisposeBuf(s);
      if (mine.size() > 32 || (rng() & 1)) {
        const size_t k = rng() % mine.size();
        auto [p, n] = mine[k];
        for (int32_t j = 0; j < n; ++j) {
          if (p[j] != static_cast<uint8_t>(seed)) {
            ++failures;
            break;
          }
        }
        if (rng() & 1) {
          heap.AddRefStr(p);
          heap.DisposeBuf(p);
        }
        heap.DisposeBuf(p);
        mine.erase(mine.begin() + static_cast<long>(k));
      }
    }
    for (auto [p, n] : mine) heap.DisposeBuf(p);
  };
  std::thread t1(worker, 0xA1u);
  std::thread t2(worker, 0x5Cu);
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  for (void* s : shared) {
    EXPECT_EQ(TStringHeap::BufRefWord(s), 101);
    heap.DisposeBuf(s);
  }
}

}  // namespace
}  // namespace tavrin
