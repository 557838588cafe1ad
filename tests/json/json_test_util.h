// Helpers of the JSON tests: files of the source tree, a scratch folder, and
// running the Python oracles (Debian's /usr/bin/python3).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "scratch_dir.h"
#include "base/rtl_types.h"
#include "json/json_leaves.h"

namespace tavrin::json::testing {

using tavrin::testing::ScratchDir;

// Appends a member Name to Object whose value is a new T made under its
// pair (as a reader makes it) from Args; returns the value.
template <class T, class... A>
T& Add(TCRJSONObject& Object, const std::string& Name, A&&... Args) {
  auto pair = std::make_unique<TCRJSONPair>(&Object, Name, false);
  auto value = std::make_unique<T>(pair.get(), std::forward<A>(Args)...);
  T& raw = *value;
  pair->SetValue(std::move(value));
  Object.AddPair(std::move(pair));
  return raw;
}

inline std::unique_ptr<TCRJSONInt32> Int(int32_t N) {
  auto v = std::make_unique<TCRJSONInt32>(nullptr);
  v->SetValue(N);
  return v;
}

inline std::unique_ptr<TCRJSONString> Text(const std::string& S) {
  return std::make_unique<TCRJSONAnsiString>(nullptr, S);
}

// "<exception class>: <message>" of what Run raises, or "no exception".
std::string MessageOf(const std::function<void()>& Run);

// Path of a file in tests/json of the source tree.
std::string SourceFile(const std::string& Name);

// Runs Script with /usr/bin/python3 and the given arguments; returns its
// standard output and sets Status to its exit status.
std::string RunPython(const std::string& Script, const std::string& Args, int& Status);
// Success when Script exits 0 and prints exactly "ok"; else its output.
::testing::AssertionResult PythonSaysOk(const std::string& Script, const std::string& Args);

// Switches the C locale to de_DE.UTF-8 (decimal comma), generated into a
// scratch folder with localedef, for the object's lifetime. Ok() is false
// when the locale could not be made.
class CommaLocale {
 public:
  CommaLocale();
  ~CommaLocale();
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;
  bool Ok() const { return ok_; }

 private:
  ScratchDir dir_;
  std::string saved_;
  bool ok_ = false;
};

std::string Hex(const std::string& Bytes);
std::string Hex(const TBytes& Bytes);

}  // namespace tavrin::json::testing
