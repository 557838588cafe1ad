// Test helper: HOME and the current directory as a key-unit test found them,
// put back (with the unit restarted under them) when the scope ends, and the
// HOME setter the tests restart the unit with.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "pki/keys/kq_key_unit.h"

namespace tavrin::keyunit_test {

// nullopt unsets HOME.
inline void SetHome(const std::optional<std::string>& Home) {
  if (Home)
    ::setenv("HOME", Home->c_str(), 1);
  else
    ::unsetenv("HOME");
}

// The unit stopped, HOME set (nullopt: unset) and started again.
inline void RestartKeyUnit(const std::optional<std::string>& Home) {
  StopKeyUnit();
  SetHome(Home);
  StartKeyUnit();
}

class TSavedEnvironment {
 public:
  TSavedEnvironment() : directory_(std::filesystem::current_path().string()) {
    if (const char* home = std::getenv("HOME")) home_ = home;
  }
  ~TSavedEnvironment() {
    std::filesystem::current_path(directory_);
    RestartKeyUnit(home_);
  }
  TSavedEnvironment(const TSavedEnvironment&) = delete;
  TSavedEnvironment& operator=(const TSavedEnvironment&) = delete;

 private:
  std::optional<std::string> home_;
  std::string directory_;
};

}  // namespace tavrin::keyunit_test
