// TOTP codes against RFC 6238's Appendix B (each hash with its own seed, at
// every listed time, the library's clock set to it), and the argument rules.
#include <gtest/gtest.h>

#include <string>

#include "base/kq_base_utils.h"
#include "base/kq_errors.h"
#include "pki/keys/kq_totp.h"
#include "pki/x509/kq_clock.h"

namespace tavrin {
namespace {

// Days from 1899-12-30 to 1970-01-01.
constexpr double kUnixEpochDays = 25569.0;

// Generate takes the secret as Base32 text, so the raw seed bytes go through the encoder before
// every call.
std::string Base32(const std::string& Seed) {
  const TBytes encoded = TBase32::Encode(TBytes(Seed.begin(), Seed.end()));
  return std::string(encoded.begin(), encoded.end());
}

// The seeds repeat the same ten digits, cut to 20, 32 and 64 bytes: the digest lengths of SHA-1,
// SHA-256 and SHA-512.
const std::string kSha1Seed = "12345678901234567890";
const std::string kSha256Seed = "12345678901234567890123456789012";
const std::string kSha512Seed = "1234567890123456789012345678901234567890123456789012345678901234";

class TOTPTest : public ::testing::Test {
 protected:
  // Drops the source At installed, so that a fixed time does not outlive its test.
  void TearDown() override { SetKqClockSource(nullptr); }
  static void At(int64_t UnixSeconds) {
    // The source answers in days as a double: 59 seconds become 25569 + 59/86400.
    SetKqClockSource([UnixSeconds] { return kUnixEpochDays + static_cast<double>(UnixSeconds) / 86400.0; });
  }
};

TEST_F(TOTPTest, RFC6238AppendixB) {
  struct Row {
    int64_t Time;
    // Codes are numbers, so a leading zero is lost: 7081804 stands for 07081804.
    int32_t Sha1, Sha256, Sha512;
  } rows[] = {
      {59, 94287082, 46119246, 90693936},
      {1111111109, 7081804, 68084774, 25091201},
      {1111111111, 14050471, 67062674, 99943326},
      {1234567890, 89005924, 91819424, 93441116},
      {2000000000, 69279037, 90698825, 38618901},
      {20000000000, 65353130, 77737706, 47863826},
  };
  // 59 and 1111111109 lie one second before a 30-second step ends, so a clock one second late
  // would change the code. At 59 the six-digit code is 94287082 % 1000000 = 287082.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Time);
    At(row.Time);
    EXPECT_EQ(TTOTPToken::Generate(Base32(kSha1Seed), 30, 8, haSHA1), row.Sha1);
    EXPECT_EQ(TTOTPToken::Generate(Base32(kSha256Seed), 30, 8, haSHA2_256), row.Sha256);
    EXPECT_EQ(TTOTPToken::Generate(Base32(kSha512Seed), 30, 8, haSHA2_512), row.Sha512);
    // Fewer digits are the low digits of the same code.
    EXPECT_EQ(TTOTPToken::Generate(Base32(kSha1Seed), 30, 6, haSHA1), row.Sha1 % 1000000);
  }
}

TEST_F(TOTPTest, ArgumentsOutsideTheirRangesAreRefused) {
  At(59);
  const std::string secret = Base32(kSha1Seed);
  struct Case {
    int32_t Period, Digits;
    // Truncation reads four bytes from an offset up to 15, so up to index 18; MD5 has 16 bytes.
    TKqHashAlgorithm Hash;
    int Code;
  } cases[] = {
      {30, 10, haSHA1, seInvalidInputArgs},  {30, -1, haSHA1, seInvalidInputArgs},
      {0, 8, haSHA1, seInvalidInputArgs},    {-30, 8, haSHA1, seInvalidInputArgs},
      {30, 8, haMD5, seInvalidHashAlgorithm},  // too short to truncate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.Period) + "/" + std::to_string(c.Digits));
    try {
      TTOTPToken::Generate(secret, c.Period, c.Digits, c.Hash);
      ADD_FAILURE() << "no error";
    } catch (const EKqError& e) {
      EXPECT_EQ(e.ErrorCode, c.Code);
    }
  }
  // Zero digits is in range: the remainder modulo 10^0 = 1 is 0.
  EXPECT_EQ(TTOTPToken::Generate(secret, 30, 0, haSHA1), 0);
}

TEST_F(TOTPTest, BlanksAndPaddingInTheSecretChangeNothing) {
  At(1234567890);
  const std::string secret = Base32(kSha1Seed);
  std::string spaced;
  // The test on i keeps a blank out of the front; 32 characters get seven blanks.
  for (size_t i = 0; i < secret.size(); ++i) spaced += (i % 4 == 0 && i ? " " : "") + secret.substr(i, 1);
  // Twenty bytes fill 32 Base32 characters exactly, so the padding is surplus here, and what
  // follows the first "=" must be ignored.
  for (const std::string& written : {spaced, secret + "====", secret + "=" + "GARBAGE2", "\t" + secret + "\n"}) {
    SCOPED_TRACE(written);
    EXPECT_EQ(TTOTPToken::Generate(written, 30, 8, haSHA1), 89005924);
  }
}

}  // namespace
}  // namespace tavrin
