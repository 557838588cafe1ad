// The ordered unit list behind CryptoLibraryStart / CryptoLibraryStop. A unit
// that fails to start stops the units already started (in reverse) before the
// error passes on, so a failed start leaves nothing half-built.
#include "crypto/crypto_library.h"

#include <cstddef>
#include <mutex>

#include "crypto/random/kq_random.h"

namespace tavrin {

namespace {

struct TLibraryUnit {
  const char* Name;
  void (*Start)();
  void (*Stop)();
};

// In start order.
const TLibraryUnit kUnits[] = {
    {"KqRNG", &StartRandomGenerator, &StopRandomGenerator},
};

std::mutex g_library_lock;
bool g_started = false;

}  // namespace

void CryptoLibraryStart() {
  std::lock_guard<std::mutex> guard(g_library_lock);
  if (g_started) return;
  size_t done = 0;
  try {
    for (; done < std::size(kUnits); ++done) kUnits[done].Start();
  } catch (...) {
    while (done > 0) kUnits[--done].Stop();
    throw;
  }
  g_started = true;
}

void CryptoLibraryStop() {
  std::lock_guard<std::mutex> guard(g_library_lock);
  if (!g_started) return;
  for (size_t i = std::size(kUnits); i > 0; --i) kUnits[i - 1].Stop();
  g_started = false;
}

bool CryptoLibraryStarted() {
  std::lock_guard<std::mutex> guard(g_library_lock);
  return g_started;
}

}  // namespace tavrin
