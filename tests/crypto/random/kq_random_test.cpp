// The random generator's contract: ranges written exactly, counts below 1 and
// empty buffers ignored, seeds accepted without effect, distinct streams
// between generators and across fork, no repeat in a million draws, the
// library start and stop of RandomGenerator, and shared use from threads.
#include "crypto/random/kq_random.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <unordered_set>

#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "crypto/crypto_library.h"
#include "crypto/crypto_test_util.h"

namespace tavrin {
namespace {

class RandomGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override { CryptoLibraryStart(); }
  void TearDown() override { CryptoLibraryStart(); }  // back to the loaded state
};

TEST_F(RandomGeneratorTest, RangeWritesOnlyItsBytes) {
  auto g = RandomGenerator();
  ASSERT_TRUE(g);
  struct Range {
    int offset, count;
  };
  for (const Range r : {Range{0, 64}, Range{5, 17}, Range{63, 1}, Range{10, 54}}) {
    // Two sentinel patterns: a byte outside the range would have to match
    // both by chance to go unnoticed.
    for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
      TBytes buf(64, fill);
      g->RandomRange(buf, r.offset, r.count);
      for (int i = 0; i < 64; ++i)
        if (i < r.offset || i >= r.offset + r.count) {
          ASSERT_EQ(buf[i], fill) << r.offset << "+" << r.count << " @" << i;
        }
    }
    TBytes a(64, 0), b(64, 0);
    g->RandomRange(a, r.offset, r.count);
    g->RandomRange(b, r.offset, r.count);
    if (r.count >= 8) {
      EXPECT_NE(a, b);
    }
  }
}

TEST_F(RandomGeneratorTest, NothingRequestedChangesNothing) {
  auto g = RandomGenerator();
  TBytes buf(16, 0xAB);
  const TBytes before = buf;
  for (int count : {0, -1, -100}) {
    EXPECT_NO_THROW(g->RandomRange(buf, 0, count));
    EXPECT_NO_THROW(g->Random(buf.data(), count));
  }
  TBytes empty;
  EXPECT_NO_THROW(g->RandomRange(empty, 0, 8));
  EXPECT_NO_THROW(g->Random(nullptr, 8));
  EXPECT_EQ(buf, before);
  // A range that leaves the buffer is refused before anything is written.
  try {
    g->RandomRange(buf, 10, 7);
    FAIL() << "no exception";
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, seInvalidInputArgs);
  }
  EXPECT_THROW(g->RandomRange(buf, -1, 2), EKqError);
  EXPECT_EQ(buf, before);
}

TEST_F(RandomGeneratorTest, SeedsAreAcceptedAndDoNotRepeatTheStream) {
  // The same seed twice gives two different streams: a seed never makes the
  // output predictable.
  auto lfsr = MakeIntf<TKqRandomLFSR>();
  const TBytes seed(40, 0x5A);
  TBytes a(32), b(32);
  lfsr->Seed(seed);
  lfsr->Random(a.data(), 32);
  lfsr->Seed(seed);
  lfsr->Random(b.data(), 32);
  EXPECT_NE(a, b);
  testing::TestStream stream(seed);
  stream.Seek(3, soBeginning);
  lfsr->SeedFromStream(stream);
  EXPECT_EQ(stream.Position(), 3);
  lfsr->Seed(nullptr, 0, -1);
  lfsr->Random(b.data(), 32);
  EXPECT_NE(a, b);
}

TEST_F(RandomGeneratorTest, TwoGeneratorsAndAForkedChildDiffer) {
  auto g1 = MakeIntf<TKqRandomLFSR>();
  auto g2 = MakeIntf<TKqRandomLFSR>();
  TBytes a(32), b(32);
  g1->Random(a.data(), 32);
  g2->Random(b.data(), 32);
  EXPECT_NE(a, b);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TBytes c(32);
    g1->Random(c.data(), 32);
    ssize_t n = ::write(fds[1], c.data(), c.size());
    ::_exit(n == 32 ? 0 : 1);
  }
  ::close(fds[1]);
  TBytes child(32), parent(32);
  g1->Random(parent.data(), 32);
  size_t got = 0;
  while (got < 32) {
    ssize_t n = ::read(fds[0], child.data() + got, 32 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, 32u);
  EXPECT_NE(child, parent);
}

TEST_F(RandomGeneratorTest, AMillionDrawsHoldNoRepeat) {
  auto g = RandomGenerator();
  struct PairHash {
    size_t operator()(const std::pair<uint64_t, uint64_t>& p) const { return p.first ^ (p.second * 31); }
  };
  std::unordered_set<std::pair<uint64_t, uint64_t>, PairHash> seen;
  seen.reserve(1000000);
  uint8_t block[16];
  for (int i = 0; i < 1000000; ++i) {
    g->Random(block, 16);
    std::pair<uint64_t, uint64_t> v;
    std::memcpy(&v.first, block, 8);
    std::memcpy(&v.second, block + 8, 8);
    ASSERT_TRUE(seen.insert(v).second) << "repeat at draw " << i;
  }
}

TEST_F(RandomGeneratorTest, LibraryStartAndStop) {
  EXPECT_TRUE(CryptoLibraryStarted());
  auto held = RandomGenerator();
  ASSERT_TRUE(held);
  CryptoLibraryStart();  // idempotent: the same instance
  EXPECT_EQ(RandomGenerator().get(), held.get());
  CryptoLibraryStop();
  EXPECT_FALSE(CryptoLibraryStarted());
  EXPECT_FALSE(RandomGenerator());
  try {
    RequireRandomGenerator();
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Internal Error");
  }
  // A reference taken before the stop stays usable.
  uint8_t b[8];
  EXPECT_NO_THROW(held->Random(b, 8));
  CryptoLibraryStop();  // idempotent
  CryptoLibraryStart();
  EXPECT_TRUE(RequireRandomGenerator());
}

TEST_F(RandomGeneratorTest, ThreadsShareTheGenerator) {
  std::vector<std::thread> threads;
  std::vector<TBytes> outs(8, TBytes(4096));
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &outs] {
      auto g = RandomGenerator();
      for (int i = 0; i < 256; ++i) g->RandomRange(outs[t], (i * 16) % 4096, 16);
    });
  for (auto& th : threads) th.join();
  for (int t = 1; t < 8; ++t) EXPECT_NE(outs[t], outs[0]);
}

}  // namespace
}  // namespace tavrin
