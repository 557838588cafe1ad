// Helpers of the TLS tests: run an oracle command and take its output.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace tavrin::tlstest {

// The command's standard output; a command that cannot start or exits
// non-zero is a test failure (the oracle is part of the test environment).
inline std::string RunOracle(const std::string& Command) {
  std::string out;
  FILE* p = popen(Command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run: " << Command;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) ADD_FAILURE() << "failed: " << Command;
  return out;
}

}  // namespace tavrin::tlstest
