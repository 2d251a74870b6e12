// profiles.toml: the reader over any text, and render → parse round trips: a list that reads
// renders to a text that reads back as the same list, and rendering that gives the same text.
// The page's JSON form of each profile reads back as the same profile too.
#include <cstdint>

#include "fuzz_support.hpp"
#include "profiles/profile.hpp"
#include "profiles/store.hpp"

using namespace brivex;
using namespace brivex::profiles;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchFile file{"profiles.toml"};
  auto list = parse_profiles(file.write(fuzz::as_text(data, size)));
  if (!list) {
    FUZZ_CHECK(!list.error().message().empty());
    return 0;
  }
  const std::string rendered = render_profiles(*list);
  auto again = parse_profiles(file.write(rendered));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *list);
  FUZZ_CHECK(render_profiles(*again) == rendered);
  for (const auto& profile : *list) {
    auto from_page = profile_from_json(to_json(profile));
    FUZZ_CHECK(from_page.has_value() && *from_page == profile);
  }
  return 0;
}
