// The operating system's cryptographic random source: getrandom(2), falling
// back to the kernel's urandom device where the call does not exist. Every
// other generator of the library draws its key material and seeds from here.
// It never returns weak bytes: any failure raises "Internal Error".
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "base/rtl_types.h"

namespace tavrin {

// Fills count bytes at buffer with random bytes of the operating system.
void SystemRandomBytes(void* buffer, size_t count);
// A new array of count random bytes.
TBytes SystemRandomBytes(size_t count);

namespace sysrandom_testing {
// Test seams: replace getrandom(2) (nullptr restores it) and the urandom
// device path used when getrandom reports ENOSYS (nullptr restores it).
using GetRandomFunc = ssize_t (*)(void* buffer, size_t count, unsigned flags);
void SetGetRandom(GetRandomFunc fn);
void SetUrandomPath(const char* path);
}  // namespace sysrandom_testing

}  // namespace tavrin
