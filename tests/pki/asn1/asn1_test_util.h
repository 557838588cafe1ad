// Helpers of the ASN.1 tests: the pki library started for a test, and
// running an outside oracle (python3, openssl) whose output a test compares.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tavrin::asn1test {

// Starts the pki library (and what it builds on) before each test.
class PkiTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

// Runs a shell command and returns its standard output; fails the current
// test (and returns "") when the command cannot run or exits non-zero.
std::string RunOracle(const std::string& command);

}  // namespace tavrin::asn1test
