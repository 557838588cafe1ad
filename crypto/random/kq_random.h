// The library's random generator: the interface IKqRandom, TKqRandom and
// TKqRandomLFSR, and the shared instance RandomGenerator.
//
// Every byte comes straight from the operating system's cryptographic source
// (SystemRandomBytes). The generators keep no state of their own: Seed and
// SeedFromStream accept their data and ignore it (a caller's seed can never
// make the output predictable), there is nothing to repeat in a forked child,
// and any number of threads may draw at once without a lock.
//
// RandomGenerator exists from the library start to the library stop (see
// crypto/crypto_library.h); consumers that need it while it is absent raise
// the plain exception "Internal Error".
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/rtl_intf.h"
#include "base/rtl_stream.h"
#include "base/rtl_types.h"

namespace tavrin {

class IKqRandom : public virtual IInterface {
 public:
  // Accepts bytes to seed with (ignored: the output never depends on them).
  virtual void Seed(const TBytes& Bytes) = 0;
  // Writes count random bytes into buffer[offset .. offset + count - 1]. A
  // count below 1 or an empty buffer does nothing; a range that leaves the
  // buffer raises EKqError 2 and writes nothing.
  virtual void RandomRange(TBytes& Buffer, int Offset, int Count) = 0;
  // Writes count random bytes at buffer; nothing for a null buffer or a count
  // below 1.
  virtual void Random(void* Buffer, int Count) = 0;
};

class TKqRandom : public TInterfacedObject, public IKqRandom {
 public:
  TAVRIN_CLASS(TKqRandom, TInterfacedObject)

  virtual void Initialize() {}
  // Accepted and ignored (see the file comment).
  virtual void Seed(const uint8_t* Buffer, int Offset, int Count);
  void Random(void* Buffer, int Count) override;
  // Accepted and ignored: the stream is neither read nor moved.
  void SeedFromStream(TStream& Stream);

  void Seed(const TBytes& Bytes) override { Seed(Bytes.data(), 0, static_cast<int>(Bytes.size())); }
  void RandomRange(TBytes& Buffer, int Offset, int Count) override;

 protected:
  TKqRandom() = default;
};

// The generator the library creates; the same source as TKqRandom.
class TKqRandomLFSR : public TKqRandom {
 public:
  TAVRIN_CLASS(TKqRandomLFSR, TKqRandom)
  TKqRandomLFSR() { Initialize(); }
  void Initialize() override {}
  void Seed(const uint8_t* Buffer, int Offset, int Count) override;
  void Random(void* Buffer, int Count) override;
  using TKqRandom::Seed;
};

// The shared generator, or null outside the library's start and stop.
TIntfPtr<IKqRandom> RandomGenerator();
// RandomGenerator, or the plain exception "Internal Error" when it is absent
// (for callers whose optional generator was not given).
TIntfPtr<IKqRandom> RequireRandomGenerator();
[[noreturn]] void RaiseMissingRandomGenerator();

// The library-start unit of the generator (crypto/crypto_library.cpp runs
// them); each is idempotent.
void StartRandomGenerator();
void StopRandomGenerator();

}  // namespace tavrin
