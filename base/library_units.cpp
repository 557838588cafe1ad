// The ordered start and stop of a library's units.
#include "base/library_units.h"

namespace tavrin {

void TLibraryUnitList::Start() {
  // The lock is held while the units run, so a unit's start or stop must not call back into this
  // list.
  std::lock_guard<std::mutex> guard(lock_);
  if (started_) return;
  size_t done = 0;
  try {
    // done counts only starts that returned: if unit 2 throws, units 1 and 0 are stopped.
    for (; done < count_; ++done) units_[done].Start();
  } catch (...) {
    while (done > 0) units_[--done].Stop();
    throw;
  }
  started_ = true;
}

void TLibraryUnitList::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!started_) return;
  for (size_t i = count_; i > 0; --i) units_[i - 1].Stop();
  started_ = false;
}

bool TLibraryUnitList::Started() {
  std::lock_guard<std::mutex> guard(lock_);
  return started_;
}

}  // namespace tavrin
