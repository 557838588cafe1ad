// A transport over memory for the targets whose decoder reads a TCRVio.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "fuzz_common.h"
#include "vio/cr_vio.h"

namespace tavrin::fuzz {

// A transport over memory: writes vanish (or are kept, for a target that
// checks what is sent), reads come from the loaded wire
// bytes in pieces of sizes the splitter picks; past the end a read answers 0
// with no error code (a closed connection).
class TMemoryVio : public TCRVio {
 public:
  explicit TMemoryVio(uint32_t Seed) : ReadSplit(Seed ^ 0xA5A5A5A5u) {}
  void Load(Bytes AWire) {
    Wire = std::move(AWire);
    Pos = 0;
  }
  void Connect() override {}
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    if (Count <= 0 || Pos >= Wire.size()) return 0;
    const size_t n = std::min<size_t>(static_cast<size_t>(ReadSplit.Size(Count)), Wire.size() - Pos);
    std::memcpy(Buffer + Offset, Wire.data() + Pos, n);
    Pos += n;
    return static_cast<int32_t>(n);
  }
  int32_t WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    if (Capture && Count > 0) Written.insert(Written.end(), Buffer + Offset, Buffer + Offset + Count);
    return Count;
  }
  // With Capture set, what the driver sends is kept here (packet headers included).
  bool Capture = false;
  Bytes Written;
  // Read and Write are the transport's own: exact reads looping over the
  // short pieces ReadNoWait gives, through its read-ahead buffer.

 private:
  TSplitter ReadSplit;
  Bytes Wire;
  size_t Pos = 0;
};

}  // namespace tavrin::fuzz
