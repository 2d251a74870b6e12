// settings.toml: the reader over any text, and render → parse round trips.
#include <cstdint>

#include "core/settings.hpp"
#include "fuzz_support.hpp"

using namespace brivex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchFile file{"settings.toml"};
  auto settings = load_settings(file.write(fuzz::as_text(data, size)));
  if (!settings) {
    FUZZ_CHECK(!settings.error().message().empty());
    return 0;
  }
  const std::string rendered = render_settings(*settings);
  auto again = load_settings(file.write(rendered));
  FUZZ_CHECK(again.has_value() && *again == *settings);
  FUZZ_CHECK(render_settings(*again) == rendered);
  return 0;
}
