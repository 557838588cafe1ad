// The AES-NI routines leave no round key and no power of H on the stack of
// the thread that ran them. Each routine runs on a thread whose stack is a
// buffer of the test's own; once the thread has ended, the buffer is
// searched for each 16-byte round key of the schedule it was given and for
// each power of H (GCM's authentication key material).
#include <pthread.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto/cipher/aes_impl.h"
#include "crypto/crypto_test_util.h"

namespace tavrin::testing {
namespace {

using namespace aes_detail;

constexpr size_t kStackSize = 1u << 20;
// Fourteen rounds use fifteen round keys, which is why the schedule below has kRounds + 1 of them.
constexpr int kRounds = 14;
constexpr size_t kBlocks = 20;  // two runs of eight and a tail of four

// Body points at a function object in the test's own frame, which stays alive because the test
// joins the thread before it returns.
void* RunBody(void* Body) {
  (*static_cast<const std::function<void()>*>(Body))();
  return nullptr;
}

// The places in Stack where one of Secrets (16 bytes each) stands.
std::string Found(const uint8_t* Stack, const std::vector<TBytes>& Secrets) {
  // Tries every byte offset, not just aligned ones, and reports only the first place of each
  // secret. Stack must be kStackSize bytes long.
  std::string found;
  for (size_t s = 0; s < Secrets.size(); ++s)
    for (size_t at = 0; at + 16 <= kStackSize; ++at)
      if (std::memcmp(Stack + at, Secrets[s].data(), 16) == 0) {
        found += "secret " + std::to_string(s) + " at stack offset " + std::to_string(at) + "; ";
        break;
      }
  return found;
}

// One signature serves all routines; a case leaves unnamed the arguments it has no use for.
struct TWipeCase {
  const char* Name;
  std::function<void(const uint8_t* Keys, const TGhashElement* Powers, uint8_t* Data)> Run;
};

void PrintTo(const TWipeCase& c, std::ostream* os) { *os << c.Name; }

class AesNiWipe : public ::testing::TestWithParam<TWipeCase> {};

TEST_P(AesNiWipe, NothingOfTheKeysStaysOnTheThreadStack) {
  if (!CpuHasAesNi()) GTEST_SKIP() << "this CPU has no AES-NI";
  // Random bytes stand in for an expanded key. The search needs only known, distinctive values,
  // and a chance match of 16 bytes is out of the question.
  const TBytes schedule = PseudoRandomBytes(16 * (kRounds + 1), 70);
  const TBytes powerBytes = PseudoRandomBytes(16 * 8, 71);
  std::vector<TGhashElement> powers(8);
  // The copy relies on TGhashElement being 16 bytes of plain data.
  std::memcpy(powers.data(), powerBytes.data(), powerBytes.size());
  TBytes data = PseudoRandomBytes(16 * kBlocks, 72);
  std::vector<TBytes> secrets;
  // Fifteen round keys and eight powers make 23 secrets. These copies belong to the main thread
  // and lie outside the searched buffer.
  for (int r = 0; r <= kRounds; ++r) secrets.emplace_back(schedule.begin() + 16 * r, schedule.begin() + 16 * (r + 1));
  for (int j = 0; j < 8; ++j) secrets.emplace_back(powerBytes.begin() + 16 * j, powerBytes.begin() + 16 * (j + 1));

  void* stack = nullptr;
  ASSERT_EQ(::posix_memalign(&stack, 4096, kStackSize), 0);
  // The allocator may hand back memory that an earlier case used as its stack. Clearing it means
  // that whatever is found was left by this thread.
  std::memset(stack, 0, kStackSize);
  // The thread receives only pointers through this closure, so calling it puts no key bytes on the
  // stack by itself.
  const std::function<void()> body = [&] { GetParam().Run(schedule.data(), powers.data(), data.data()); };
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  // A stack supplied by the caller is not released by the thread library, so it can still be read
  // after the join.
  ASSERT_EQ(::pthread_attr_setstack(&attr, stack, kStackSize), 0);
  pthread_t thread;
  ASSERT_EQ(::pthread_create(&thread, &attr, &RunBody, const_cast<std::function<void()>*>(&body)), 0);
  // The search may start only once the thread has ended; before that its stack is still in use.
  ASSERT_EQ(::pthread_join(thread, nullptr), 0);
  ::pthread_attr_destroy(&attr);
  const std::string found = Found(static_cast<const uint8_t*>(stack), secrets);
  // found holds only numbers and text, so the buffer can go before the check.
  std::free(stack);
  EXPECT_EQ(found, "");
}

INSTANTIATE_TEST_SUITE_P(
    Routines, AesNiWipe,
    ::testing::Values(
        TWipeCase{"EncryptBlocks", [](const uint8_t* K, const TGhashElement*,
                                      uint8_t* D) { NiEncryptBlocks(K, kRounds, D, kBlocks); }},
        TWipeCase{"DecryptBlocks", [](const uint8_t* K, const TGhashElement*,
                                      uint8_t* D) { NiDecryptBlocks(K, kRounds, D, kBlocks); }},
        TWipeCase{"CbcEncrypt",
                  [](const uint8_t* K, const TGhashElement*, uint8_t* D) {
                    // The feedback block lies on the searched stack, as do the counter and
                    // accumulator in the cases below. They are not among the secrets, so they
                    // cannot cause a match.
                    uint8_t feedback[16] = {};
                    NiCbcEncrypt(K, kRounds, D, kBlocks, feedback);
                  }},
        TWipeCase{"CbcDecrypt",
                  [](const uint8_t* K, const TGhashElement*, uint8_t* D) {
                    uint8_t feedback[16] = {};
                    NiCbcDecrypt(K, kRounds, D, kBlocks, feedback);
                  }},
        TWipeCase{"Ctr",
                  [](const uint8_t* K, const TGhashElement*, uint8_t* D) {
                    uint8_t counter[16] = {};
                    NiCtr(K, kRounds, D, D, kBlocks, counter, TCounterStep::Block);
                  }},
        TWipeCase{"GcmEncrypt",
                  [](const uint8_t* K, const TGhashElement* P, uint8_t* D) {
                    uint8_t counter[16] = {};
                    TGhashElement acc{};
                    // Source and destination are the same buffer, so the data is processed in
                    // place; the last argument selects sealing here and opening in the next case.
                    NiGcm(K, kRounds, P, acc, D, D, kBlocks, counter, true);
                  }},
        TWipeCase{"GcmDecrypt",
                  [](const uint8_t* K, const TGhashElement* P, uint8_t* D) {
                    uint8_t counter[16] = {};
                    TGhashElement acc{};
                    NiGcm(K, kRounds, P, acc, D, D, kBlocks, counter, false);
                  }},
        TWipeCase{"Ghash",
                  [](const uint8_t*, const TGhashElement* P, uint8_t* D) {
                    TGhashElement acc{};
                    NiGhash(P, acc, D, kBlocks);
                  }}),
    [](const ::testing::TestParamInfo<TWipeCase>& i) { return std::string(i.param.Name); });

}  // namespace
}  // namespace tavrin::testing
