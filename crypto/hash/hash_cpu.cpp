// Chooses the SHA-1/SHA-256 kernels: the SHA extensions when CPUID reports
// them (with SSSE3 and SSE4.1, which the kernels also use), else the portable
// code. The test switch forces the portable code.
#include <atomic>
#include <cpuid.h>

#include "crypto/hash/hash_kernels.h"
#include "crypto/hash/kq_hash.h"

namespace tavrin {

namespace {

bool DetectShaExtensions() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = (c & (1u << 9)) != 0;
  const bool sse41 = (c & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  const bool sha = (b & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
}

const bool g_sha_available = DetectShaExtensions();
std::atomic<bool> g_force_portable{false};

}  // namespace

namespace hash_internal {
bool PortableShaForced() { return g_force_portable.load(std::memory_order_relaxed); }
bool UseShaExtensions() { return g_sha_available && !PortableShaForced(); }
}  // namespace hash_internal

namespace hash_testing {
bool ShaExtensionsAvailable() { return g_sha_available; }
bool ShaExtensionsInUse() { return hash_internal::UseShaExtensions(); }
void ForcePortableSha(bool force) { g_force_portable.store(force); }
}  // namespace hash_testing

}  // namespace tavrin
