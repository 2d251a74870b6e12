// Semantic versions: the reader over any text, and the laws of the ordering over three
// versions cut from the input at line feeds (reflexive, antisymmetric, transitive), with
// leading "v" characters and build metadata taking no part.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "updater/version.hpp"

using namespace brivex::updater;
using std::strong_ordering;

namespace {

strong_ordering reverse(strong_ordering o) {
  if (o == strong_ordering::less) return strong_ordering::greater;
  if (o == strong_ordering::greater) return strong_ordering::less;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = brivex::fuzz::split(brivex::fuzz::as_text(data, size), '\n', 3);
  std::vector<Version> versions;
  for (auto text : parts) {
    auto version = parse_version(text);
    auto prefixed = parse_version("v" + std::string{text});
    FUZZ_CHECK(version.has_value() == prefixed.has_value());
    if (!version) continue;
    FUZZ_CHECK(compare(*version, *prefixed) == strong_ordering::equal);
    FUZZ_CHECK(compare(*version, *version) == strong_ordering::equal);
    if (text.find('+') == std::string_view::npos) {
      auto built = parse_version(std::string{text} + "+build.7");
      FUZZ_CHECK(built.has_value() && compare(*built, *version) == strong_ordering::equal);
    }
    versions.push_back(std::move(*version));
  }
  for (const auto& a : versions) {
    for (const auto& b : versions) {
      const auto ab = compare(a, b);
      FUZZ_CHECK(ab == reverse(compare(b, a)));
      for (const auto& c : versions) {
        const auto bc = compare(b, c);
        if (ab != strong_ordering::greater && bc != strong_ordering::greater) {
          FUZZ_CHECK(compare(a, c) != strong_ordering::greater);
        }
        if (ab == strong_ordering::equal) FUZZ_CHECK(compare(a, c) == bc);
      }
    }
  }
  return 0;
}
