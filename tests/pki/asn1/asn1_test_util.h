// Helpers of the ASN.1 tests: the pki library started for a test, and
// running an outside oracle (python3, openssl) whose output a test compares.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scratch_dir.h"
#include "base/kq_errors.h"
#include "base/rtl_datetime.h"
#include "base/rtl_types.h"

namespace tavrin::asn1test {

using tavrin::testing::RunCommand;
using tavrin::testing::ScratchDir;

// Starts the pki library (and what it builds on) before each test; the
// constructor starts it too, so fixture members that need the library (a
// processor naming its default algorithms) can be built when a test runs
// alone in its process.
class PkiTest : public ::testing::Test {
 protected:
  PkiTest();
  void SetUp() override;
};

TBytes ReadFileBytes(const std::string& path);
TBytes HexBytes(const std::string& hex);  // "30 06 02 01" or "300602 01"
std::vector<std::string> SplitLines(const std::string& text);

// Made by openssl in a scratch directory: a CA with an RSA key (rsa.pem,
// rsa.key), an EC P-256 certificate (ec.pem, ec.key), an Ed25519 one
// (ed.pem, ed.key), a CRL of the CA revoking the two (crl.pem), and the DER
// form of each (rsa.der, ec.der, ed.der, crl.der).
struct TestPkiFiles {
  TestPkiFiles();
  ScratchDir dir;
};

// "YYYY-MM-DD hh:mm:ss" of a date-time value.
std::string DateText(TDateTime t);

// Expects f to raise EKqError with code.
template <class F>
void ExpectKqError(TKqErrorCode code, F&& f, const std::string& what) {
  try {
    f();
    ADD_FAILURE() << what << ": no error";
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, code) << what << ": " << e.what();
  }
}


}  // namespace tavrin::asn1test
