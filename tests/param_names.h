// Readable names for the cases of value-parameterised tests. A case table
// whose rows carry a label names its tests from that label; the name is
// made valid for GoogleTest (letters, digits and '_' only, never empty)
// and, where labels repeat or are free text, made unique by the row's
// index. Without these a case prints as a dump of its bytes.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

namespace tavrin::testing {

// Letters and digits kept, every run of anything else one '_'; "case" when
// nothing is left.
inline std::string TestNameOf(std::string_view Text) {
  std::string name;
  for (const char ch : Text) {
    if (std::isalnum(static_cast<unsigned char>(ch)))
      name += ch;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name.empty() ? "case" : name;
}

// The name generator taking a case's label member (const char* or
// std::string); with WithIndex the row's index follows, for labels that
// repeat or that two rows may reduce to the same name.
template <auto Label, bool WithIndex = false>
struct NameFromLabel {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& Info) const {
    const std::string name = TestNameOf(std::string_view(Info.param.*Label));
    return WithIndex ? name + "_" + std::to_string(Info.index) : name;
  }
};

template <auto Label>
using NameFromLabelAndIndex = NameFromLabel<Label, true>;

}  // namespace tavrin::testing
