// The operating system's random source: draws differ (also across fork), and
// the retry, fallback and failure paths through the test seams.
#include "crypto/sys_random.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "base/kq_errors.h"
#include "crypto_test_util.h"

namespace tavrin {
namespace {

namespace seam = sysrandom_testing;

// Restores the real sources after each test.
class SysRandomTest : public ::testing::Test {
 protected:
  void TearDown() override {
    seam::SetGetRandom(nullptr);
    seam::SetUrandomPath(nullptr);
  }
};

void ExpectInternalError(size_t count = 32) {
  TBytes buf(count);
  try {
    SystemRandomBytes(buf.data(), buf.size());
    ADD_FAILURE() << "no exception";
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, seInternalError);
    EXPECT_EQ(e.Message(), "Internal Error");
  }
}

TEST_F(SysRandomTest, TwoDrawsDiffer) {
  TBytes a = SystemRandomBytes(32), b = SystemRandomBytes(32);
  EXPECT_NE(a, b);
  EXPECT_NE(a, TBytes(32, 0));
  TBytes big = SystemRandomBytes(1 << 20);  // above getrandom's single-call limit
  EXPECT_NE(TBytes(big.end() - 32, big.end()), TBytes(32, 0));
  SystemRandomBytes(nullptr, 0);  // nothing asked: nothing happens
}

TEST_F(SysRandomTest, ParentAndForkedChildDrawDifferentBytes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    uint8_t buf[32];
    SystemRandomBytes(buf, sizeof buf);
    ssize_t n = ::write(fds[1], buf, sizeof buf);
    ::_exit(n == static_cast<ssize_t>(sizeof buf) ? 0 : 1);
  }
  ::close(fds[1]);
  uint8_t mine[32], theirs[32];
  SystemRandomBytes(mine, sizeof mine);
  size_t got = 0;
  while (got < sizeof theirs) {
    ssize_t n = ::read(fds[0], theirs + got, sizeof theirs - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, sizeof theirs);
  EXPECT_NE(std::memcmp(mine, theirs, sizeof mine), 0);
}

// Seams: a fake getrandom scripted per call.
int g_calls = 0;

ssize_t FailEio(void*, size_t, unsigned) {
  ++g_calls;
  errno = EIO;
  return -1;
}
ssize_t InterruptedThenOneByte(void* buf, size_t, unsigned) {
  // EINTR on every other call; otherwise a one-byte short read.
  if (g_calls++ % 2 == 0) {
    errno = EINTR;
    return -1;
  }
  static_cast<uint8_t*>(buf)[0] = static_cast<uint8_t>(g_calls);
  return 1;
}
ssize_t Missing(void*, size_t, unsigned) {
  ++g_calls;
  errno = ENOSYS;
  return -1;
}
ssize_t ReturnsZero(void*, size_t, unsigned) {
  ++g_calls;
  return 0;
}

TEST_F(SysRandomTest, FailingGetrandomRaisesInternalError) {
  g_calls = 0;
  seam::SetGetRandom(&FailEio);
  ExpectInternalError();
  EXPECT_EQ(g_calls, 1);
  seam::SetGetRandom(&ReturnsZero);  // no progress is a failure, not a spin
  ExpectInternalError();
}

TEST_F(SysRandomTest, RetriesOnEintrAndShortReads) {
  g_calls = 0;
  seam::SetGetRandom(&InterruptedThenOneByte);
  uint8_t buf[8] = {};
  SystemRandomBytes(buf, sizeof buf);
  EXPECT_EQ(g_calls, 16);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(buf[i], 2 * (i + 1)) << i;
}

TEST_F(SysRandomTest, FallsBackToTheUrandomDeviceWhenTheCallIsMissing) {
  testing::ScratchDir dir;
  TBytes content = testing::PseudoRandomBytes(64, 3);
  std::string dev = dir.Write("urandom", content);
  seam::SetGetRandom(&Missing);
  seam::SetUrandomPath(dev.c_str());
  TBytes got = SystemRandomBytes(64);
  EXPECT_EQ(got, content);  // the bytes came from the device

  ExpectInternalError(65);  // the device ends early: no partial result
  std::string missing = dir.Path() + "/none";
  seam::SetUrandomPath(missing.c_str());
  ExpectInternalError();

  seam::SetUrandomPath(nullptr);  // the real device
  EXPECT_NE(SystemRandomBytes(32), SystemRandomBytes(32));
}

}  // namespace
}  // namespace tavrin
