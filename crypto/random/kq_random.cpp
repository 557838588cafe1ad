// IKqRandom on the operating system's source, and the RandomGenerator slot.
// The slot is a counted reference guarded by a mutex: a consumer takes its own
// reference, so a library stop while it draws only drops the slot's.
#include "crypto/random/kq_random.h"

#include <mutex>

#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "crypto/sys_random.h"

namespace tavrin {

namespace {

constexpr const char* kSInternalError = "Internal Error";

std::mutex g_slot_lock;
TIntfPtr<IKqRandom> g_random_generator;

void Draw(void* buffer, int count) {
  if (buffer == nullptr || count < 1) return;
  SystemRandomBytes(buffer, static_cast<size_t>(count));
}

}  // namespace

void TKqRandom::Seed(const uint8_t* /*Buffer*/, int /*Offset*/, int /*Count*/) {}

void TKqRandom::Random(void* Buffer, int Count) { Draw(Buffer, Count); }

void TKqRandom::SeedFromStream(TStream& /*Stream*/) {}

void TKqRandom::RandomRange(TBytes& Buffer, int Offset, int Count) {
  if (Count < 1 || Buffer.empty()) return;
  if (Offset < 0 || static_cast<size_t>(Offset) > Buffer.size() ||
      Buffer.size() - static_cast<size_t>(Offset) < static_cast<size_t>(Count))
    throw EKqError(seInvalidInputArgs);
  Random(Buffer.data() + Offset, Count);
}

void TKqRandomLFSR::Seed(const uint8_t* /*Buffer*/, int /*Offset*/, int /*Count*/) {}

void TKqRandomLFSR::Random(void* Buffer, int Count) { Draw(Buffer, Count); }

TIntfPtr<IKqRandom> RandomGenerator() {
  std::lock_guard<std::mutex> guard(g_slot_lock);
  return g_random_generator;
}

void RaiseMissingRandomGenerator() { throw Exception(kSInternalError); }

TIntfPtr<IKqRandom> RequireRandomGenerator() {
  auto g = RandomGenerator();
  if (!g) RaiseMissingRandomGenerator();
  return g;
}

void StartRandomGenerator() {
  std::lock_guard<std::mutex> guard(g_slot_lock);
  if (!g_random_generator) g_random_generator = TIntfPtr<IKqRandom>(MakeIntf<TKqRandomLFSR>());
}

void StopRandomGenerator() {
  TIntfPtr<IKqRandom> old;
  {
    std::lock_guard<std::mutex> guard(g_slot_lock);
    old = std::move(g_random_generator);
    g_random_generator = nullptr;
  }
}

}  // namespace tavrin
