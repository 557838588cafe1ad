// HKDF (RFC 5869) as the TLS 1.3 key schedule runs it, extract then expand,
// against every vector of Wycheproof's four HKDF files: a valid vector's
// output is the expected one, an invalid one (an output longer than the 255
// blocks HKDF allows) is refused with EKqError seInvalidInputArgs.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "crypto/cipher_factory.h"
#include "crypto/kq_error_code.h"
#include "tls/tls13_protocol.h"
#include "vector_files.h"

namespace tavrin {
namespace {

struct THkdfFile {
  const char* File;
  TKqHashAlgorithm Hash;
};

void PrintTo(const THkdfFile& f, std::ostream* os) { *os << f.File; }

class HkdfWycheproof : public ::testing::TestWithParam<THkdfFile> {};

TEST_P(HkdfWycheproof, File) {
  const auto rows = testing::WycheproofTests(GetParam().File, {"ikm", "salt", "info", "size", "okm"});
  ASSERT_GT(rows.size(), 50u);
  const auto bytes = [](const std::string& Hex) { return Hex == "-" ? TBytes() : HexToBytes(Hex); };
  int valid = 0, invalid = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE("tcId " + row[0]);
    TBytes okm;
    int code = 0;
    try {
      const TBytes prk = HkdfExtract(GetParam().Hash, bytes(row[3]), bytes(row[2]));
      okm = THMACDeriveKeyBytes(CipherFactory::GetHashClass(GetParam().Hash), prk, bytes(row[4]))
                .GetBytes(std::stoi(row[5]));
    } catch (const EKqError& e) {
      code = e.ErrorCode;
    }
    if (row[1] == "valid") {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(BytesToHex(okm), row[6] == "-" ? "" : row[6]);
      ++valid;
    } else {
      ASSERT_EQ(row[1], "invalid");
      EXPECT_EQ(code, seInvalidInputArgs);
      ++invalid;
    }
  }
  EXPECT_EQ(static_cast<size_t>(valid + invalid), rows.size());
  std::printf("%s: %d valid and %d invalid vectors asserted\n", GetParam().File, valid, invalid);
}

INSTANTIATE_TEST_SUITE_P(Files, HkdfWycheproof,
                         ::testing::Values(THkdfFile{"hkdf_sha1_test.json", haSHA1},
                                           THkdfFile{"hkdf_sha256_test.json", haSHA2_256},
                                           THkdfFile{"hkdf_sha384_test.json", haSHA2_384},
                                           THkdfFile{"hkdf_sha512_test.json", haSHA2_512}),
                         [](const auto& info) {
                           const std::string n = info.param.File;
                           return n.substr(0, n.find("_test"));
                         });

}  // namespace
}  // namespace tavrin
