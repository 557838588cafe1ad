// Shared test helpers for files and child processes: a scratch directory
// made with an unpredictable name and owner-only mode (mkdtemp), removed with
// its files, and a runner that captures a command's output. Header-only, so
// every test executable can use it whatever it links.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace tavrin::testing {

class ScratchDir {
 public:
  ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tavrin-test-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  // Writes the bytes (any contiguous container of chars or bytes) to
  // Path()/name and returns the full path.
  template <class Bytes>
  std::string Write(const std::string& name, const Bytes& bytes) const {
    const std::string p = File(name);
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + p);
    return p;
  }
  std::string Write(const std::string& name, const char* text) const { return Write(name, std::string(text)); }

 private:
  std::string path_;
};

// Runs command through the shell and returns what it wrote to stdout; a
// command that cannot start or exits non-zero is a test failure (and gives
// "").
inline std::string RunCommand(const std::string& command) {
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) {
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

}  // namespace tavrin::testing
