// Table cases print as their name in test output, and name their tests. A suite brings the
// printer into its own namespace (`using test::PrintTo;`), where GoogleTest looks for it
// beside the case's type, and hands INSTANTIATE_TEST_SUITE_P a name generator: `CaseName`
// for cases that carry a name, `indexed_name` for cases known by a text of any bytes.
// Without one GoogleTest numbers a suite's tests; ctest takes GoogleTest's names as they
// are (tests/CMakeLists.txt).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace brivex::test {

template <class Case>
requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The test's name is the case's own: letters, digits and '_' only, one per case.
struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
    return std::string{info.param.name};
  }
};

// A test's name made of a text of any bytes: the case's index, then the text with every byte
// but a letter or a digit made '_' ("3_1_0_0" for "1.0.0"). The index keeps apart two texts
// that differ only in those bytes; an empty text leaves the index alone.
inline std::string indexed_name(std::size_t index, std::string_view text) {
  std::string name = std::to_string(index);
  if (!text.empty()) name += '_';
  for (const char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    name += plain ? c : '_';
  }
  return name;
}

}  // namespace brivex::test
