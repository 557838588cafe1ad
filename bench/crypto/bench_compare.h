// Side-by-side throughput of the library and OpenSSL for the benchmarks of
// this folder. The two sides run alternately in short rounds and each keeps
// its best round, so a change of load on a shared machine hits both alike
// instead of skewing the ratio; time is the thread's CPU time. With one
// "byte" per call the figures are operations per second. Every row also
// shows the one-minute load average at its end, so a figure can be read
// against how busy the machine was.
#pragma once

#include <algorithm>
#include <ctime>
#include <cstddef>
#include <cstdio>
#include <functional>

namespace bench {

// The calling thread's CPU time in seconds: on a machine with more runnable
// threads than cores a round loses the time it spends descheduled, which
// wall time would charge to whichever side happened to be running.
inline double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs fn repeatedly for about `seconds` of this thread's CPU time after a
// short warm-up; returns bytes per CPU second.
inline double Measure(size_t bytesPerCall, const std::function<void()>& fn, double seconds) {
  for (int i = 0; i < 16; ++i) fn();
  size_t calls = 0;
  const double start = ThreadSeconds();
  double elapsed = 0;
  do {
    for (int i = 0; i < 16; ++i) fn();
    calls += 16;
    elapsed = ThreadSeconds() - start;
  } while (elapsed < seconds);
  return static_cast<double>(calls * bytesPerCall) / elapsed;
}

// The one-minute load average from /proc/loadavg (-1 where it is missing).
inline double LoadAverage() {
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  return load;
}

struct TPair {
  double Mine = 0;    // bytes (or operations) per second, the library
  double Theirs = 0;  // the same of OpenSSL
  double Load = 0;    // the load average when the rounds ended
  double Ratio() const { return Mine / Theirs; }
};

// Best of `rounds` alternating rounds of each side.
inline TPair Compare(size_t bytesPerCall, const std::function<void()>& mine, const std::function<void()>& theirs,
                     int rounds = 9, double seconds = 0.08) {
  TPair best;
  for (int r = 0; r < rounds; ++r) {
    best.Theirs = std::max(best.Theirs, Measure(bytesPerCall, theirs, seconds));
    best.Mine = std::max(best.Mine, Measure(bytesPerCall, mine, seconds));
  }
  best.Load = LoadAverage();
  return best;
}

}  // namespace bench
