// Helpers of the ASN.1 tests (see asn1_test_util.h).
#include "asn1_test_util.h"

#include <cstdio>

#include "crypto/crypto_library.h"
#include "pki/pki_library.h"

namespace tavrin::asn1test {

void PkiTest::SetUp() {
  CryptoLibraryStart();
  PkiLibraryStart();
}

std::string RunOracle(const std::string& command) {
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) {
    ADD_FAILURE() << "cannot run: " << command;
    return "";
  }
  std::string out;
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (int rc = ::pclose(f); rc != 0) {
    ADD_FAILURE() << "exit status " << rc << ": " << command;
    return "";
  }
  return out;
}

}  // namespace tavrin::asn1test
