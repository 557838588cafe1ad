// Argon2d, Argon2i and Argon2id: the published RFC 9106 tags, the tags of
// outside implementations (argon2_vectors.txt, written by argon2_oracle.py
// from the argon2 CLI, python3-argon2 and libsodium), the parameter checks
// with their messages, and the wiping of the lane memory.
#include "pki/keys/argon2.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/clr_exceptions.h"
#include "base/cr_functions.h"
#include "source_dir.h"

namespace tavrin {
namespace {

// Checks the three Argon2 variants against fixed tags and against a text file of tags from other
// implementations, then checks memory handling and parameter refusal. Tests obtain a variant
// either by its short name through the factory here or by constructing it directly, set its public
// fields, and call Hash. Vector lines are parsed into records, grouped by their inputs, and hashed
// once per group. Memory tests install a watch whose static counters are fed by allocator hooks,
// so they depend on one watch being alive at a time and on reading the counters after Hash has
// returned or thrown.
std::unique_ptr<TArgon2> MakeArgon2(const std::string& type, int32_t hashLength) {
  if (type == "d") return std::make_unique<TArgon2d>(hashLength);
  if (type == "i") return std::make_unique<TArgon2i>(hashLength);
  if (type == "id") return std::make_unique<TArgon2id>(hashLength);
  ADD_FAILURE() << "unknown type " << type;
  return nullptr;
}

// The vector file writes an empty field as "-", because whitespace-separated extraction would skip
// a truly empty one and shift the fields after it.
TBytes FieldBytes(const std::string& hex) { return hex == "-" ? TBytes() : HexToBytes(hex); }

// ---------------------------------------------------------------------------
// RFC 9106 section 5: m = 32, t = 3, p = 4, a 32-byte tag, with a secret and
// associated data.

TEST(Argon2, Rfc9106Vectors) {
  const struct {
    const char* type;
    uint32_t y;
    const char* tag;
  } cases[] = {
      {"d", 0, "512b391b6f1162975371d30919734294f868e3be3984f3c1a13a4db9fabe4acb"},
      {"i", 1, "c814d9d1dc7f37aa13f0d77f2494bda1c8de6b016dd388d29952a4c4672b6ce8"},
      {"id", 2, "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto argon = MakeArgon2(c.type, 32);
    // The type number is checked apart from the tag, so a variant that reports the wrong number is
    // named directly.
    EXPECT_EQ(argon->GetType(), c.y);
    argon->Salt = TBytes(16, 0x02);
    argon->Secret = TBytes(8, 0x03);
    argon->AssociatedData = TBytes(12, 0x04);
    argon->DegreeOfParallelism = 4;
    argon->MemorySize = 32;
    argon->Iterations = 3;
    TBytes tag;
    argon->Hash(tag, TBytes(32, 0x01));
    EXPECT_EQ(BytesToHex(tag), c.tag);
  }
}

// ---------------------------------------------------------------------------
// Outside implementations.

struct OracleLine {
  std::string oracle, type, password, salt, secret, ad, tag;
  // t is the iteration count, m the memory size, p the parallelism and T the tag length in bytes,
  // as OurTag assigns them.
  int32_t t = 0, m = 0, p = 0, T = 0;
  // Everything but the oracle and the tag: lines with the same key are the
  // same computation.
  std::string Key() const {
    std::ostringstream k;
    // The spaces keep neighbouring numbers apart: t = 1, m = 23 and t = 12, m = 3 would otherwise
    // give the same key.
    k << type << ' ' << t << ' ' << m << ' ' << p << ' ' << T << ' ' << password << ' ' << salt << ' '
      << secret << ' ' << ad;
    return k.str();
  }
};

// Uses EXPECT, not ASSERT, because gtest's ASSERT macros need a function returning void. A missing
// file is therefore recorded as a failure and yields an empty vector, which callers have to cope
// with.
std::vector<OracleLine> ReadOracleLines() {
  const auto path = std::filesystem::path(tavrin::testing::SourceDir()) / "tests/pki/keys/argon2_vectors.txt";
  std::ifstream in(path);
  EXPECT_TRUE(in) << "missing " << path;
  std::vector<OracleLine> lines;
  std::string text;
  while (std::getline(in, text)) {
    if (text.empty() || text[0] == '#') continue;
    std::istringstream fields(text);
    OracleLine l;
    fields >> l.oracle >> l.type >> l.t >> l.m >> l.p >> l.T;
    fields >> l.password >> l.salt >> l.secret >> l.ad >> l.tag;
    // A line with too few fields sets failbit and is reported. Reaching the end of the line while
    // reading the last field sets just eofbit, so a complete line passes.
    EXPECT_TRUE(fields) << "bad line: " << text;
    lines.push_back(l);
  }
  return lines;
}

// Our tag for the line's parameters; memoryAfter gets MemorySize after Hash.
TBytes OurTag(const OracleLine& l, int32_t* memoryAfter = nullptr) {
  auto argon = MakeArgon2(l.type, l.T);
  argon->Salt = FieldBytes(l.salt);
  argon->Secret = FieldBytes(l.secret);
  argon->AssociatedData = FieldBytes(l.ad);
  argon->DegreeOfParallelism = l.p;
  argon->MemorySize = l.m;
  argon->Iterations = l.t;
  TBytes tag;
  argon->Hash(tag, FieldBytes(l.password));
  if (memoryAfter) *memoryAfter = argon->MemorySize;
  return tag;
}

TEST(Argon2, EqualsOutsideImplementations) {
  const auto lines = ReadOracleLines();
  ASSERT_FALSE(lines.empty());
  // The groups hold pointers into lines, which is const and outlives the map, so no reallocation
  // can invalidate them.
  std::map<std::string, std::vector<const OracleLine*>> byCase;
  std::set<std::string> oracles;
  for (const auto& l : lines) {
    byCase[l.Key()].push_back(&l);
    oracles.insert(l.oracle + " " + l.type);
  }
  // Every variant against the CLI and python3-argon2, Argon2id also against
  // libsodium.
  for (const char* needed : {"cli d", "cli i", "cli id", "cffi d", "cffi i", "cffi id", "sodium id"})
    EXPECT_TRUE(oracles.count(needed)) << "no " << needed << " lines";

  for (const auto& [key, group] : byCase) {
    SCOPED_TRACE(key);
    const OracleLine& first = *group.front();
    int32_t memoryAfter = 0;
    const std::string ours = BytesToHex(OurTag(first, &memoryAfter));
    const int32_t fourP = 4 * first.p;
    // The memory is rounded down to a multiple of 4 * p. With m = 33 and p = 4, fourP is 16 and 33
    // / 16 is 2, so 32 remains.
    EXPECT_EQ(memoryAfter, fourP * (first.m / fourP));
    for (const OracleLine* l : group) EXPECT_EQ(ours, l->tag) << l->oracle;
  }
}

// MemorySize keeps the rounded size, so a second Hash on the object starts
// from it.
TEST(Argon2, RoundedMemoryStaysForTheNextHash) {
  const auto lines = ReadOracleLines();
  // The lookup does not compare password or salt, so the matching lines must share those of the
  // file's first line, which the object below is given.
  auto tagFor = [&](int32_t m) -> std::string {
    for (const auto& l : lines)
      if (l.oracle == "cffi" && l.type == "id" && l.t == 1 && l.m == m && l.p == 4 && l.T == 32) return l.tag;
    ADD_FAILURE() << "no python3-argon2 line for m = " << m;
    return "";
  };
  TArgon2id argon(32);
  argon.Salt = FieldBytes(lines.at(0).salt);
  argon.DegreeOfParallelism = 4;
  argon.MemorySize = 33;
  argon.Iterations = 1;
  const TBytes password = FieldBytes(lines.at(0).password);
  TBytes tag;
  argon.Hash(tag, password);
  EXPECT_EQ(argon.MemorySize, 32);
  // Argon2 mixes the requested memory size into its initial hash H0, so asking for 33 gives a
  // different tag from asking for 32 although both fill 32 blocks.
  EXPECT_EQ(BytesToHex(tag), tagFor(33));
  argon.Hash(tag, password);
  EXPECT_EQ(argon.MemorySize, 32);
  EXPECT_EQ(BytesToHex(tag), tagFor(32));
}

// ---------------------------------------------------------------------------
// Lane memory seen through the allocator hooks.

struct LaneMemoryWatch {
  // The members are static because the hooks are plain functions without a context argument.
  static inline size_t allocations = 0;
  static inline size_t allocationsBeforeFailure = SIZE_MAX;
  static inline size_t releasedBytes = 0;
  static inline size_t nonZeroBytes = 0;

  static void OnAllocate(size_t) {
    // The post-increment counts the refused attempt too. With a limit of 1, the first call
    // compares 0 and passes, and the second compares 1 and throws, leaving allocations at 2.
    if (allocations++ >= allocationsBeforeFailure) throw std::bad_alloc();
  }
  static void OnRelease(const void* p, size_t count) {
    releasedBytes += count;
    const auto* b = static_cast<const uint8_t*>(p);
    // This reads the released block, so the hook has to run after the wipe but while the memory is
    // still valid.
    for (size_t i = 0; i < count; ++i) nonZeroBytes += b[i] != 0;
  }

  // Counters are reset before the hooks go in, so nothing left from an earlier test is counted.
  explicit LaneMemoryWatch(size_t failAfter = SIZE_MAX) {
    allocations = 0;
    allocationsBeforeFailure = failAfter;
    releasedBytes = 0;
    nonZeroBytes = 0;
    argon2_testing::SetLaneAllocationHook(&OnAllocate);
    argon2_testing::SetLaneReleaseHook(&OnRelease);
  }
  ~LaneMemoryWatch() {
    argon2_testing::SetLaneAllocationHook(nullptr);
    argon2_testing::SetLaneReleaseHook(nullptr);
  }
};

void SetSmallParameters(TArgon2& argon) {
  argon.Salt = TBytes(16, 0x5a);
  argon.Secret = TBytes(8, 0x33);
  argon.DegreeOfParallelism = 2;
  // 64 is a multiple of 4 * 2, so no rounding occurs and the two lanes get 32 blocks of 1 KiB
  // each.
  argon.MemorySize = 64;
  argon.Iterations = 2;
}

TEST(Argon2, LaneMemoryIsReleasedWipedAfterHash) {
  for (const char* type : {"d", "i", "id"}) {
    SCOPED_TRACE(type);
    auto argon = MakeArgon2(type, 32);
    SetSmallParameters(*argon);
    TBytes tag;
    {
      LaneMemoryWatch watch;
      argon->Hash(tag, TBytes(10, 0x11));
      EXPECT_EQ(LaneMemoryWatch::allocations, 2u);  // one per lane
      EXPECT_EQ(LaneMemoryWatch::releasedBytes, 64u * 1024u);
      EXPECT_EQ(LaneMemoryWatch::nonZeroBytes, 0u);
    }
    EXPECT_EQ(tag.size(), 32u);
  }
}

// The second lane cannot be had: the first, already seeded from H0, goes
// back wiped, and the object still hashes correctly afterwards.
TEST(Argon2, LaneMemoryIsWipedWhenHashFails) {
  TArgon2id argon(32);
  SetSmallParameters(argon);
  const TBytes password(10, 0x11);
  TBytes expected;
  argon.Hash(expected, password);
  TBytes tag;
  {
    LaneMemoryWatch watch(1);
    EXPECT_THROW(argon.Hash(tag, password), std::bad_alloc);
    // Just the first lane was obtained, so 32 KiB come back rather than 64.
    EXPECT_EQ(LaneMemoryWatch::releasedBytes, 32u * 1024u);
    EXPECT_EQ(LaneMemoryWatch::nonZeroBytes, 0u);
  }
  // A failed Hash must leave the output as it was, here still empty.
  EXPECT_TRUE(tag.empty());
  argon.Hash(tag, password);
  EXPECT_EQ(tag, expected);
}

// ---------------------------------------------------------------------------
// Parameter checks: the first failing one, in this order, and nothing
// allocated or changed.

TEST(Argon2, ParameterChecks) {
  const std::string longTag = "Current implementation of Argon2 only supports generating up to 1024 bytes";
  const std::string shortTag = "Argon2 requires at least 4 bytes of output (HashLength >= 4)";
  const std::string noPass = "Cannot perform an Argon2 Hash with out at least 1 iteration";
  const std::string littleMemory = "Argon2 requires a minimum of 4kB of memory (MemorySize >= 4)";
  const std::string noLane = "Argon2 requires at least 1 thread (DegreeOfParallelism)";
  const std::string smallLanes =
      "Memory should be enough to provide at least 4 blocks per DegreeOfParallelism";
  const struct {
    int32_t T, t, m, p;
    // A reference suffices because the message strings above outlive the table.
    const std::string& message;
  } cases[] = {
      {1025, 1, 32, 1, longTag},
      {1025, 0, 3, 0, longTag},  // the tag length is checked first
      {3, 1, 32, 1, shortTag},
      {0, 1, 32, 1, shortTag},
      {-1, 1, 32, 1, shortTag},
      {32, 0, 32, 1, noPass},
      {32, -5, 3, 0, noPass},
      {32, 1, 3, 1, littleMemory},
      {32, 1, -1, 0, littleMemory},
      {32, 1, 32, 0, noLane},
      {32, 1, 32, -1, noLane},
      {32, 1, 15, 4, smallLanes},  // 3 blocks per lane
      {32, 1, 24, 4, smallLanes},  // 6 blocks per lane, below RFC 9106's 8
      {32, 1, 31, 4, smallLanes},
      {32, 1, 7, 1, smallLanes},
      {32, 1, 0x7fffffff, 0x7fffffff, smallLanes},
  };
  // The smallLanes rows pass the earlier checks but have m / p below 8: 31 / 4 gives 7, while 32 /
  // 4 gives the 8 that the RFC vectors use. In the last row 4 * p would not fit in 32 bits, yet
  // the same message is expected.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "T " << c.T << " t " << c.t << " m " << c.m << " p " << c.p);
    // Constructed outside the try block, so a bad tag length has to be accepted here and refused
    // by Hash.
    TArgon2i argon(c.T);
    argon.Salt = TBytes(16, 1);
    argon.Iterations = c.t;
    argon.MemorySize = c.m;
    argon.DegreeOfParallelism = c.p;
    // The filler differs from any valid result in length, so a resized or overwritten output shows
    // up below.
    TBytes tag(3, 0xee);
    LaneMemoryWatch watch;
    try {
      argon.Hash(tag, TBytes(8, 2));
      ADD_FAILURE() << "no exception";
    } catch (const InvalidOperationException& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_STREQ(e.ClassName().c_str(), "InvalidOperationException");
    }
    EXPECT_EQ(LaneMemoryWatch::allocations, 0u);
    EXPECT_EQ(argon.MemorySize, c.m);
    EXPECT_EQ(tag, TBytes(3, 0xee));
  }
}

}  // namespace
}  // namespace tavrin
