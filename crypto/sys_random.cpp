// getrandom(2) with retries on EINTR and short reads, and the urandom device
// as fallback when the kernel lacks the call (ENOSYS). Blocking mode: before
// the kernel's pool is initialised the call waits rather than return weak
// bytes. The test seams are atomics so that parallel draws stay well-defined.
#include "crypto/sys_random.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "crypto/crypto_errors.h"

namespace tavrin {

namespace {

ssize_t SystemGetRandom(void* buffer, size_t count, unsigned flags) {
  return ::getrandom(buffer, count, flags);
}

std::atomic<sysrandom_testing::GetRandomFunc> g_getrandom{&SystemGetRandom};
std::atomic<const char*> g_urandom_path{"/dev/urandom"};

void FillFromDevice(uint8_t* p, size_t count) {
  int fd;
  do {
    fd = ::open(g_urandom_path.load(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) RaiseInternalError();
  while (count > 0) {
    ssize_t n = ::read(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      RaiseInternalError();
    }
    p += n;
    count -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

void SystemRandomBytes(void* buffer, size_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  if (count == 0) return;
  if (p == nullptr) RaiseInternalError();
  auto fn = g_getrandom.load();
  while (count > 0) {
    ssize_t n = fn(p, count, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return FillFromDevice(p, count);
      RaiseInternalError();
    }
    if (n == 0 || static_cast<size_t>(n) > count) RaiseInternalError();
    p += n;
    count -= static_cast<size_t>(n);
  }
}

TBytes SystemRandomBytes(size_t count) {
  TBytes out(count);
  SystemRandomBytes(out.data(), count);
  return out;
}

namespace sysrandom_testing {
void SetGetRandom(GetRandomFunc fn) { g_getrandom.store(fn ? fn : &SystemGetRandom); }
void SetUrandomPath(const char* path) { g_urandom_path.store(path ? path : "/dev/urandom"); }
}  // namespace sysrandom_testing

}  // namespace tavrin
