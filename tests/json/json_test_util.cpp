// Helpers of the JSON tests.
#include "json/json_test_util.h"

#include <sys/wait.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/rtl_exception.h"
#include "source_dir.h"

namespace tavrin::json::testing {

// Exceptions not derived from Exception pass through to the caller, and the text "no exception"
// lets a test compare one string in either case.
std::string MessageOf(const std::function<void()>& Run) {
  try {
    Run();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "no exception";
}

std::string SourceFile(const std::string& Name) {
  return tavrin::testing::SourceDir() + "/tests/json/" + Name;
}

std::string RunPython(const std::string& Script, const std::string& Args, int& Status) {
  // The folder lives until the function returns, by which time pclose has waited for the script to
  // finish.
  ScratchDir dir;
  const std::string script = dir.Write("oracle.py", Script);
  // Standard error is merged into the pipe, so a traceback ends up in the returned text. The shell
  // splits Args at blanks.
  FILE* pipe = popen(("/usr/bin/python3 " + script + " " + Args + " 2>&1").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int raw = pclose(pipe);
  // pclose returns a wait status, not an exit code; a script ended by a signal is reported as -1.
  Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

// Passing nullptr asks for the current locale without changing it. The name is copied because
// later setlocale calls may overwrite the returned buffer.
CommaLocale::CommaLocale() : saved_(std::setlocale(LC_ALL, nullptr)) {
  const std::string command = "localedef -i de_DE -f UTF-8 " + dir_.Path() + "/de_DE.UTF-8 2>/dev/null";
  if (std::system(command.c_str()) != 0) return;
  // LOCPATH must be set before setlocale, which looks there for the generated locale.
  setenv("LOCPATH", dir_.Path().c_str(), 1);
  ok_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr && std::string(std::localeconv()->decimal_point) == ",";
}

CommaLocale::~CommaLocale() {
  // The body runs before dir_ is destroyed, so the old locale is back before the folder object
  // goes.
  std::setlocale(LC_ALL, saved_.c_str());
  unsetenv("LOCPATH");
}

::testing::AssertionResult PythonSaysOk(const std::string& Script, const std::string& Args) {
  int status = 0;
  const std::string out = RunPython(Script, Args, status);
  if (status == 0 && out == "ok\n") return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "exit " << status << ": " << out;
}

std::string Hex(const std::string& Bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Taking the bytes as unsigned keeps the index within 0 to 15; 0xE9 gives 14 and 9, hence "e9".
  for (unsigned char c : Bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Hex(const TBytes& Bytes) { return Hex(std::string(Bytes.begin(), Bytes.end())); }

}  // namespace tavrin::json::testing
