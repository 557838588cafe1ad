// Helpers of the SSH tests: a repeatable random source, the error of a call,
// and the python3 oracles kept next to the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/rtl_intf.h"
#include "crypto/random/kq_random.h"
#include "scratch_dir.h"
#include "source_dir.h"

namespace tavrin::testing {

// Byte k of the stream is Pattern[k mod size].
class TPatternRandom : public TInterfacedObject, public IKqRandom {
 public:
  explicit TPatternRandom(TBytes Pattern) : pattern_(std::move(Pattern)) {}
  void Seed(const TBytes&) override {}
  void RandomRange(TBytes& Buffer, int Offset, int Count) override { Random(Buffer.data() + Offset, Count); }
  void Random(void* Buffer, int Count) override {
    auto* p = static_cast<uint8_t*>(Buffer);
    for (int i = 0; i < Count; ++i) p[i] = pattern_[pos_++ % pattern_.size()];
  }

 private:
  TBytes pattern_;
  size_t pos_ = 0;
};

// The message of the exception Call raises ("<none>" when it returns), and
// its EKqError code through Code.
inline std::string MessageOf(const std::function<void()>& Call, int* Code = nullptr) {
  try {
    Call();
  } catch (const EKqError& e) {
    if (Code != nullptr) *Code = e.ErrorCode;
    return e.Message();
  } catch (const Exception& e) {
    if (Code != nullptr) *Code = -1;
    return e.Message();
  }
  return "<none>";
}

inline std::string SshTestFile(const std::string& Name) { return SourceDir() + "/tests/ssh/" + Name; }

}  // namespace tavrin::testing
