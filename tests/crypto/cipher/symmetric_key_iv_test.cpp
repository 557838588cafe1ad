// Key and IV rules of the cipher base: key-size checks and their message, IV
// handling around SetKey / SetIV / SetIVRange, the two counters, key and IV
// generation, and what ClearIV / ClearState wipe.
#include <gtest/gtest.h>

#include <functional>

#include "crypto/cipher/cipher_fixtures.h"
#include "crypto/sys_random.h"
#include "crypto/crypto_test_util.h"

namespace tavrin::testing {
namespace {

// Returns n consecutive byte values from start, so Seq(16, 0xA0) is A0 to AF; the cast wraps past
// 255. With the default start of 1 and the short lengths used here no byte is zero, so a buffer
// holding any of them can't pass AllZero by accident.
TBytes Seq(size_t n, uint8_t start = 1) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

// Also true for an empty buffer, so a wipe check by itself says nothing about length; the last
// test checks the sizes separately.
bool AllZero(const TBytes& b) {
  for (uint8_t x : b)
    if (x != 0) return false;
  return true;
}

// One row of RulesTable: name goes into the failure trace, and check builds its own cipher, so the
// rows don't depend on each other's order.
struct KeyIvCase {
  const char* name;
  std::function<void()> check;
};

TEST(CipherKeyIv, RulesTable) {
  const TBytes key = Seq(16, 0x40);
  const TBytes iv = Seq(16, 0xA0);
  // The lambdas hold key and iv by reference, which works because the loop at the end of this same
  // test runs them while both are still alive.
  const std::vector<KeyIvCase> cases = {
      {"IV is zero after SetKey (an IV set before the key is lost)",
       [&] {
         auto c = MakeIntf<TToy16>();
         c->SetIV(iv);
         c->SetKey(key);
         EXPECT_TRUE(AllZero(c->IVBytes()));
         EXPECT_TRUE(AllZero(c->FeedbackBytes()));
         EXPECT_TRUE(c->IsInitialized());
         c->SetIV(iv);  // after the key it stays
         EXPECT_EQ(c->IVBytes(), iv);
       }},
      {"SetIV(empty) is a no-op",
       [&] {
         auto c = MakeIntf<TToy16>();
         c->SetKey(key);
         c->SetIV(iv);
         c->SetIV(TBytes{});
         EXPECT_EQ(c->IVBytes(), iv);
         EXPECT_EQ(c->FeedbackBytes(), iv);
       }},
      {"0-byte SetIVRange fails on a block cipher",
       [&] {
         auto c = MakeIntf<TToy16>();
         c->SetKey(key);
         c->SetIV(iv);
         // The last two arguments are offset and length. An explicit zero length is an error here,
         // unlike the empty array in the case above, and the earlier IV must survive both
         // refusals.
         EXPECT_EQ(ErrorOf([&] { c->SetIVRange(iv.data(), 0, 0); }),
                   "Exception: Invalid Initialization Vector");
         EXPECT_EQ(ErrorOf([&] { c->SetIV(iv, 3, 0); }),
                   "Exception: Invalid Initialization Vector");
         EXPECT_EQ(c->IVBytes(), iv);
       }},
      {"0-byte SetIVRange is a no-op at input block size 1",
       [&] {
         auto s = MakeIntf<TToyStreamX>();
         s->SetKey(Seq(5));
         // With nothing to copy, the null source must not be read.
         EXPECT_EQ(ErrorOf([&] { s->SetIVRange(nullptr, 0, 0); }), "no error");
         EXPECT_TRUE(AllZero(s->IVBytes()));
       }},
      {"IV longer than the block fails",
       [&] {
         auto c = MakeIntf<TToy16>();
         c->SetKey(key);
         // One byte over the 16-byte block. SetKey left the IV at zero, so an all-zero IV
         // afterwards shows that no leading part of the long one was copied.
         TBytes longIv = Seq(17);
         EXPECT_EQ(ErrorOf([&] { c->SetIV(longIv); }), "Exception: Invalid Initialization Vector");
         EXPECT_TRUE(AllZero(c->IVBytes()));
       }},
      {"a short IV overwrites only the front",
       [&] {
         auto c = MakeIntf<TToy16>();
         c->SetKey(key);
         c->SetIV(iv);
         // Offset 2 and length 4 pick 0x11 to 0x44. The offset applies to the source only: the
         // bytes land at IV positions 0 to 3, and positions 4 to 15 keep the old IV.
         const TBytes src = {0, 0, 0x11, 0x22, 0x33, 0x44};
         c->SetIVRange(src.data(), 2, 4);
         TBytes want = iv;
         want[0] = 0x11, want[1] = 0x22, want[2] = 0x33, want[3] = 0x44;
         EXPECT_EQ(c->IVBytes(), want);
         EXPECT_EQ(c->FeedbackBytes(), want);
       }},
      {"a bad key length names the class and the byte range, and unkeys",
       [&] {
         auto c = MakeIntf<TToy16>();
         c->SetKey(key);
         c->SetIV(iv);
         // 17 bytes are 136 bits, inside the 128 to 256 range but off the 64-bit step, so the
         // range in the message is not the whole rule.
         EXPECT_EQ(ErrorOf([&] { c->SetKey(Seq(17)); }),
                   "Exception: Length from Encryption key is invalid.\r\n"
                   "Keysize for TToyCipher16 must be 16-32 bytes");
         EXPECT_FALSE(c->IsInitialized());
         EXPECT_TRUE(AllZero(c->IVBytes()));
         EXPECT_TRUE(AllZero(c->KeyScheduleBytes()));
         // The refused length is still recorded, so GetKeyLength can't tell whether a usable key
         // is present; IsInitialized can.
         EXPECT_EQ(c->GetKeyLength(), 17);
       }},
      {"Encrypt or Decrypt before a key",
       [&] {
         auto c = MakeIntf<TToy16>();
         // Starts as zeros, so AllZero after the two refusals means neither call wrote to the
         // buffer.
         TBytes data(16);
         EXPECT_EQ(ErrorOf([&] { c->Encrypt(data.data(), 16); }),
                   "Exception: TToyCipher16 is not initialized. Set Key first");
         EXPECT_EQ(ErrorOf([&] { c->Decrypt(data.data(), 16); }),
                   "Exception: TToyCipher16 is not initialized. Set Key first");
         EXPECT_TRUE(AllZero(data));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.check();
  }
}

TEST(CipherKeyIv, KeySizeRule) {
  auto c = MakeIntf<TToy16>();  // 128..256 bits, step 64
  EXPECT_EQ(c->GetKeyLength(), 32);  // MaxSize / 8 until a key is given
  struct {
    int bytes;
    bool ok;
  } const table[] = {{0, false}, {8, false}, {15, false}, {16, true}, {20, false},
                     {24, true}, {31, false}, {32, true}, {40, false}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.bytes);
    // IsValidKeySize takes bits while SetKey takes bytes. 20 bytes are 160 bits, 32 above the
    // minimum and so off the 64-bit step; 24 bytes are 192 bits and fit.
    EXPECT_EQ(c->IsValidKeySize(8 * row.bytes), row.ok);
    std::string err = ErrorOf([&] { c->SetKey(Seq(static_cast<size_t>(row.bytes))); });
    EXPECT_EQ(err == "no error", row.ok) << err;
    // The same cipher serves every row, so a refused length must also drop the key of the row
    // before: 20 bytes follow a good 16.
    EXPECT_EQ(c->IsInitialized(), row.ok);
  }
  // Step 0 admits MinSize only, whatever MaxSize says.
  TKeySizes fixed;
  fixed.MinSize = 64;
  fixed.MaxSize = 192;
  fixed.StepSize = 0;
  // Replaces the size limits from within a derived constructor, before the test can ask about any
  // key size.
  struct TFixedKey : TToy16 {
    explicit TFixedKey(const TKeySizes& k) { *KeySizes = k; }
  };
  auto f = MakeIntf<TFixedKey>(fixed);
  EXPECT_TRUE(f->IsValidKeySize(64));
  EXPECT_FALSE(f->IsValidKeySize(128));
  EXPECT_FALSE(f->IsValidKeySize(192));
}

// The counter is big-endian in bytes 15 down to 1: 05 FF becomes 06 00. When all fifteen are FF
// they wrap to zero and byte 0 keeps its value, 0xAB or 0xFF in the rows.
TEST(CipherKeyIv, IncrementCounterCarryNeverReachesByteZero) {
  struct {
    TBytes before, after;
  } const table[] = {
      {TBytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFE},
       TBytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}},
      {TBytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0xFF},
       TBytes{0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x06, 0x00}},
      {TBytes{0xAB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
              0xFF, 0xFF},
       TBytes{0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {TBytes(16, 0xFF), [] {
         TBytes b(16, 0);
         b[0] = 0xFF;
         return b;
       }()},
  };
  auto c = MakeIntf<TToy16>();
  c->SetKey(Seq(16));
  for (const auto& row : table) {
    c->SetIV(row.before);
    c->IncrementCounter();
    EXPECT_EQ(ToHex(c->IVBytes()), ToHex(row.after));
  }
}

// The count is big-endian in bytes 11 down to 4, so 01 FF there becomes 02 00. Bytes 12 to 15 stay
// as they are even when all FF, and a full wrap leaves byte 3 at 0x44.
TEST(CipherKeyIv, IncrementInvocationCounterCarryStopsAtByteFour) {
  struct {
    TBytes before, after;
  } const table[] = {
      // fixed field | 8-byte invocation counter | block counter
      {TBytes{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0x07, 9, 9, 9, 9},
       TBytes{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0x08, 9, 9, 9, 9}},
      {TBytes{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       TBytes{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {TBytes{1, 2, 3, 0x44, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 5, 6, 7, 8},
       TBytes{1, 2, 3, 0x44, 0, 0, 0, 0, 0, 0, 0, 0, 5, 6, 7, 8}},
  };
  auto c = MakeIntf<TToy16>();
  c->SetKey(Seq(16));
  for (const auto& row : table) {
    c->SetIV(row.before);
    c->IncrementInvocationCounter();
    EXPECT_EQ(ToHex(c->IVBytes()), ToHex(row.after));
  }
  // An 8-byte block has no invocation counter: refused, nothing written.
  auto small = MakeIntf<TToy8>();
  small->SetKey(Seq(16));
  small->SetIV(Seq(8));
  EXPECT_EQ(ErrorOf([&] { small->IncrementInvocationCounter(); }),
            "Exception: Invalid Initialization Vector");
  EXPECT_EQ(small->IVBytes(), Seq(8));
}

// Random-source seam that records how many bytes each request asked for.
std::vector<size_t> g_requests;
// Reports every request as filled completely. The size is recorded before the fill, so the first
// request starts at 0x5A + 0 + 1 = 0x5B and the next at 0x5C, which keeps successive results
// different.
ssize_t CountingRandom(void* buffer, size_t count, unsigned) {
  g_requests.push_back(count);
  auto* p = static_cast<uint8_t*>(buffer);
  for (size_t i = 0; i < count; ++i) p[i] = static_cast<uint8_t>(0x5A + i + g_requests.size());
  return static_cast<ssize_t>(count);
}

TEST(CipherKeyIv, GenerateKeyAndIVDrawFromTheSystemSource) {
  g_requests.clear();
  sysrandom_testing::SetGetRandom(&CountingRandom);
  auto c = MakeIntf<TToy16>();
  c->GenerateKey();  // KeyLength is MaxSize/8 = 32 before any key
  c->SetKey(Seq(24));
  c->GenerateKey();  // then the length of the last key
  c->GenerateIV();
  // Has to come before the second half of the test, which needs real random bytes.
  sysrandom_testing::SetGetRandom(nullptr);
  size_t total = 0;
  for (size_t n : g_requests) total += n;
  // Only the sum is checked, so a key may be drawn in one request or several.
  EXPECT_EQ(total, 32u + 24u + 16u);
  EXPECT_TRUE(c->IsInitialized());
  EXPECT_EQ(c->GetKeyLength(), 24);
  EXPECT_FALSE(AllZero(c->IVBytes()));

  // The real source gives different keys and IVs each time.
  auto a = MakeIntf<TToy16>(), b = MakeIntf<TToy16>();
  // No SetKey is called on a or b: the schedules can differ only if GenerateKey also installs the
  // key it draws.
  a->GenerateKey();
  b->GenerateKey();
  EXPECT_NE(a->KeyScheduleBytes(), b->KeyScheduleBytes());
  // The IV is made after the key because setting a key zeroes the IV.
  a->GenerateIV();
  b->GenerateIV();
  EXPECT_NE(a->IVBytes(), b->IVBytes());
}

TEST(CipherKeyIv, ClearIVKeepsTheKeyClearStateWipesEverything) {
  auto c = MakeIntf<TToyAeadX>();
  c->SetMode(cmGCM);
  c->SetKey(Seq(32));
  c->SetIV(Seq(12));
  TBytes data = Seq(40), tag;
  c->Encrypt(data.data(), 40);
  c->GetTag(tag);
  // Tag and scratch must hold something first, or the AllZero checks below would pass without any
  // wipe.
  ASSERT_FALSE(AllZero(c->TagBytes()));
  ASSERT_FALSE(AllZero(c->ScratchBytes()));

  // Scratch is not looked at after this call; wiping it is required of ClearState only.
  c->ClearIV();
  EXPECT_TRUE(AllZero(c->IVBytes()));
  EXPECT_TRUE(AllZero(c->FeedbackBytes()));
  EXPECT_TRUE(AllZero(c->TagBytes()));
  EXPECT_TRUE(c->IsInitialized());
  EXPECT_FALSE(AllZero(c->KeyScheduleBytes()));

  c->ClearState();
  EXPECT_FALSE(c->IsInitialized());
  EXPECT_TRUE(AllZero(c->KeyScheduleBytes()));
  EXPECT_TRUE(AllZero(c->ScratchBytes()));
  EXPECT_TRUE(AllZero(c->IVBytes()));
  EXPECT_TRUE(AllZero(c->TagBytes()));
  EXPECT_EQ(ErrorOf([&] { c->Encrypt(data.data(), 16); }),
            "Exception: TToyAead is not initialized. Set Key first");
  // Sizes never change.
  EXPECT_EQ(c->IVBytes().size(), 16u);
  EXPECT_EQ(c->TagBytes().size(), 16u);
  EXPECT_EQ(c->KeyScheduleBytes().size(), 32u);
}

}  // namespace
}  // namespace tavrin::testing
