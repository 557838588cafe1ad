// Decimal128 text conversions against the vectors two independent oracles
// agree on (python3-bson's Decimal128 and libbson; see
// make_decimal128_vectors.py), and the texts where the exact answer differs
// from libbson's.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/json_decimal128.h"
#include "json/json_test_util.h"

namespace tavrin::json {
namespace {

std::string VectorFile() { return testing::SourceFile("decimal128_vectors.txt"); }

std::vector<std::vector<std::string>> ReadVectors() {
  std::ifstream in(VectorFile());
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (line.back() == '\t') fields.emplace_back();
    rows.push_back(fields);
  }
  return rows;
}

uint64_t Hex64(const std::string& S) { return std::stoull(S, nullptr, 16); }

TEST(Decimal128, AgreesWithBothOraclesOnEveryVector) {
  const auto rows = ReadVectors();
  ASSERT_GT(rows.size(), 100u) << "missing or short " << VectorFile();
  int texts = 0, values = 0;
  for (const auto& row : rows) {
    if (row[0] == "T") {
      ASSERT_EQ(row.size(), 6u);
      const std::string& text = row[1];
      TDecimal128 value{1, 1};
      const bool ok = StringToDecimal128(text, value);
      EXPECT_EQ(ok, row[2] == "ok") << '"' << text << '"';
      EXPECT_EQ(value.Low, Hex64(row[3])) << '"' << text << '"';
      EXPECT_EQ(value.High, Hex64(row[4])) << '"' << text << '"';
      EXPECT_EQ(Decimal128ToString(value.Low, value.High), row[5]) << '"' << text << '"';
      ++texts;
    } else {
      ASSERT_EQ(row[0], "B");
      ASSERT_EQ(row.size(), 4u);
      EXPECT_EQ(Decimal128ToString(Hex64(row[1]), Hex64(row[2])), row[3]) << row[1] << ' ' << row[2];
      ++values;
    }
  }
  EXPECT_GT(texts, 0);
  EXPECT_GT(values, 0);
}

// Long texts and huge exponents, with Python's exact decimal as the oracle
// (values below). libbson takes a non-zero digit more than 16384 places
// behind the point for 1E-6176, and gives zeros with exponents beyond 64 bits
// the wrong exponent (0E99999999999999999999999 as 0.0); here the first
// fails and such zeros clamp to the nearest end of the range, as in Python.
TEST(Decimal128, FarDigitsAndHugeExponentsFailOrClampZeros) {
  const std::string zeros(20000, '0');
  struct Case {
    std::string text;
    bool ok;
    uint64_t low, high;
  };
  const Case cases[] = {
      {"0." + zeros + "1", false, 0, kDecimal128NaNHigh},
      {"0." + zeros, true, 0, 0},  // 0E-6176
      {"1" + zeros, false, 0, kDecimal128NaNHigh},
      // 1.000000000000000000000000000000000: 34 digits kept, the rest dropped as zeros
      {"1" + zeros + "E-20000", true, 0x38C15B0A00000000ULL, 0x2FFE314DC6448D93ULL},
      {"1E99999999999999999999999", false, 0, kDecimal128NaNHigh},
      {"1E-99999999999999999999999", false, 0, kDecimal128NaNHigh},
      {"0E99999999999999999999999", true, 0, 0x5FFE000000000000ULL},  // 0E6111
      {"-0E-99999999999999999999999", true, 0, kDecimal128SignBit},   // -0E-6176
  };
  for (const Case& c : cases) {
    TDecimal128 value;
    EXPECT_EQ(StringToDecimal128(c.text, value), c.ok) << c.text.substr(0, 40);
    EXPECT_EQ(value.Low, c.low) << c.text.substr(0, 40);
    EXPECT_EQ(value.High, c.high) << c.text.substr(0, 40);
  }
}

}  // namespace
}  // namespace tavrin::json
