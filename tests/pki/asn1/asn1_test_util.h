// Helpers of the ASN.1 tests: the pki library started for a test, and
// running an outside oracle (python3, openssl) whose output a test compares.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "base/rtl_datetime.h"
#include "base/rtl_types.h"

namespace tavrin::asn1test {

// Starts the pki library (and what it builds on) before each test.
class PkiTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

// A fresh owner-only directory under TMPDIR, removed with its files.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes Path()/name and returns its full path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path_;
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

// Runs a shell command and returns its standard output; fails the current
// test (and returns "") when the command cannot run or exits non-zero.
std::string RunOracle(const std::string& command);

}  // namespace tavrin::asn1test
