// SHA-384/512 and HMAC over them on every compression kernel this CPU runs
// (portable, scalar with BMI2, two blocks at once in AVX2): the same
// pseudo-random messages of every length up to five blocks and a few longer
// ones, fed whole and in uneven pieces (so multi-block calls get odd and even
// block counts and partial blocks carry over), against the portable kernel and
// against Python's hashlib and hmac. Each HMAC object hashes its message
// twice, so the second run restarts from the pad states it keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "crypto/hash/hmac.h"
#include "crypto/hash/kq_hash.h"
#include "crypto_test_util.h"

namespace tavrin {
namespace {

using hash_testing::TSha512Kernel;
using testing::PseudoRandomBytes;
using testing::ToHex;

// Restores the CPU-based kernel choice after a test.
class KernelGuard {
 public:
  ~KernelGuard() { hash_testing::ForceSha512Kernel(TSha512Kernel::ByCpu); }
};

std::vector<size_t> MessageLengths() {
  std::vector<size_t> out;
  for (size_t n = 0; n <= 640; ++n) out.push_back(n);
  for (size_t n : {1000u, 4099u, 16384u, 16384u + 129u, 100003u}) out.push_back(n);
  return out;
}

const size_t kKeyLengths[] = {0, 1, 32, 64, 127, 128, 129, 200};

// Digests of one message, in the order the oracle prints them.
struct Digests {
  std::string sha512, sha384, hmac512, hmac384;
  bool operator==(const Digests&) const = default;
};

// Feeds msg whole, or in pieces of 0..299 bytes from a fixed sequence.
std::string Hash(THashAlgorithm& h, const TBytes& msg, bool pieces) {
  if (!pieces) return ToHex(h.ComputeHash(msg));
  uint64_t x = msg.size() * 0x9e3779b97f4a7c15ull + 3;
  size_t pos = 0;
  while (pos < msg.size()) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const size_t piece = std::min<size_t>((x >> 33) % 300, msg.size() - pos);
    h.TransformBlock(msg.data(), pos, static_cast<int64_t>(piece));
    pos += piece;
  }
  h.TransformFinalBlock(msg.data(), msg.size(), 0);
  std::string d = ToHex(h.HashValue());
  h.Initialize();
  return d;
}

TEST(Sha512Kernels, EveryKernelAgreesWithPortableAndPython) {
  const std::vector<size_t> lengths = MessageLengths();
  std::vector<TBytes> messages, keys;
  for (size_t i = 0; i < lengths.size(); ++i) {
    messages.push_back(PseudoRandomBytes(lengths[i], 1000 + i));
    keys.push_back(PseudoRandomBytes(kKeyLengths[i % std::size(kKeyLengths)], 5000 + i));
  }

  testing::ScratchDir dir;
  std::string cases;
  for (size_t i = 0; i < messages.size(); ++i) {
    cases += (keys[i].empty() ? "-" : ToHex(keys[i])) + " " + (messages[i].empty() ? "-" : ToHex(messages[i])) + "\n";
  }
  const std::string casesPath = dir.Write("cases.txt", cases);
  const std::string py = dir.Write("oracle.py",
                                   "import sys, hashlib, hmac\n"
                                   "def h(x): return b'' if x == '-' else bytes.fromhex(x)\n"
                                   "for line in open(sys.argv[1]):\n"
                                   "    k, m = map(h, line.split())\n"
                                   "    print(hashlib.sha512(m).hexdigest(), hashlib.sha384(m).hexdigest(),\n"
                                   "          hmac.new(k, m, 'sha512').hexdigest(), hmac.new(k, m, 'sha384').hexdigest())\n");
  std::vector<Digests> python;
  for (const std::string& line : testing::Lines(testing::RunCommand("/usr/bin/python3 " + py + " " + casesPath))) {
    Digests d;
    std::istringstream in(line);
    in >> d.sha512 >> d.sha384 >> d.hmac512 >> d.hmac384;
    python.push_back(d);
  }
  ASSERT_EQ(python.size(), messages.size());

  std::vector<std::pair<TSha512Kernel, const char*>> kernels = {{TSha512Kernel::Portable, "portable"}};
  if (hash_testing::Sha512VectorCodeAvailable()) {
    kernels.push_back({TSha512Kernel::ScalarBmi2, "scalar BMI2"});
    kernels.push_back({TSha512Kernel::Avx2, "AVX2"});
  }
  KernelGuard guard;
  std::vector<Digests> portable;
  for (const auto& [kernel, name] : kernels) {
    ASSERT_TRUE(hash_testing::ForceSha512Kernel(kernel)) << name;
    THash_SHA2_512 sha512;
    THash_SHA2_384 sha384;
    for (bool pieces : {false, true}) {
      for (size_t i = 0; i < messages.size(); ++i) {
        // A fresh HMAC per key; reused for both feeds of the message.
        THMAC hmac512(&THash_SHA2_512::StaticClassType(), keys[i]);
        THMAC hmac384(&THash_SHA2_384::StaticClassType(), keys[i]);
        Digests d{Hash(sha512, messages[i], pieces), Hash(sha384, messages[i], pieces),
                  Hash(hmac512, messages[i], pieces), Hash(hmac384, messages[i], pieces)};
        EXPECT_EQ(Hash(hmac512, messages[i], !pieces), d.hmac512) << name << ", reused HMAC object";
        const std::string where = std::string(name) + ", " + std::to_string(messages[i].size()) + " bytes, key " +
                                  std::to_string(keys[i].size()) + (pieces ? ", in pieces" : ", whole");
        EXPECT_EQ(d, python[i]) << where << " (Python)";
        if (kernel == TSha512Kernel::Portable) {
          if (!pieces) portable.push_back(d);
        } else {
          EXPECT_EQ(d, portable[i]) << where << " (portable kernel)";
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavrin
