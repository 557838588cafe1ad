// An ordered list of library units that own global state, started and
// stopped explicitly (no static initialisers). Start runs the units' starts
// in list order; a unit that fails stops the units already started, in
// reverse, before the error passes on, so a failed start leaves nothing
// half-built. Stop runs the stops in reverse order. Both are idempotent and
// may be called from any thread.
#pragma once

#include <cstddef>
#include <mutex>

namespace tavrin {

struct TLibraryUnit {
  const char* Name;
  void (*Start)();
  void (*Stop)();
};

class TLibraryUnitList {
 public:
  TLibraryUnitList(const TLibraryUnit* units, size_t count) : units_(units), count_(count) {}
  TLibraryUnitList(const TLibraryUnitList&) = delete;
  TLibraryUnitList& operator=(const TLibraryUnitList&) = delete;

  void Start();
  void Stop();
  bool Started();

 private:
  const TLibraryUnit* units_;
  size_t count_;
  std::mutex lock_;
  bool started_ = false;
};

}  // namespace tavrin
