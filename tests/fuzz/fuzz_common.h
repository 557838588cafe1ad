// What every fuzz target shares: a reader over the fuzz input, a
// deterministic size splitter, and the note of the refusal an input ended
// with. Nothing here depends on a library above base.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tavrin::fuzz {

using Bytes = std::vector<uint8_t>;

// Consumes the fuzz input from the front.
class TInput {
 public:
  TInput(const uint8_t* Data, size_t Size) : P(Data), N(Size) {}
  uint8_t Byte() {
    if (N == 0) return 0;
    --N;
    return *P++;
  }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  size_t Left() const { return N; }
  const uint8_t* Rest() const { return P; }
  Bytes Take(size_t Count) {
    Count = std::min(Count, N);
    Bytes b(P, P + Count);
    P += Count;
    N -= Count;
    return b;
  }
  Bytes TakeRest() { return Take(N); }

 private:
  const uint8_t* P;
  size_t N;
};

// Deterministic sizes from a seed (xorshift32), so a crashing input replays.
class TSplitter {
 public:
  explicit TSplitter(uint32_t Seed) : S(Seed * 2654435761u + 0x9E3779B9u) {
    if (S == 0) S = 1;
  }
  uint32_t Next() {
    S ^= S << 13;
    S ^= S >> 17;
    S ^= S << 5;
    return S;
  }
  // 1..Max, small sizes more often than large ones.
  int32_t Size(int32_t Max) {
    const uint32_t r = Next();
    const int32_t cap = (r & 3) == 0 ? Max : std::min(Max, 64);
    return 1 + static_cast<int32_t>((r >> 2) % static_cast<uint32_t>(cap));
  }

 private:
  uint32_t S;
};

// With TAVRIN_FUZZ_VERBOSE set, the error an input ended with goes to stderr
// (to see how far a seed gets).
inline void NoteRefusal(const char* Target, const std::string& Message) {
  static const bool verbose = std::getenv("TAVRIN_FUZZ_VERBOSE") != nullptr;
  if (verbose) std::fprintf(stderr, "%s: %s\n", Target, Message.c_str());
}

// A broken promise of the code under test (a round trip that does not hold):
// named on stderr, then the abort libFuzzer reports as a crash.
[[noreturn]] inline void Broken(const char* Target, const char* What) {
  std::fprintf(stderr, "%s: finding: %s\n", Target, What);
  std::abort();
}

}  // namespace tavrin::fuzz
