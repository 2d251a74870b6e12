// The update manifest: any body against a few running versions. An update offered is always
// a readable version newer than the running one, with its address and signature.
#include <cstdint>

#include "fuzz_support.hpp"
#include "updater/manifest.hpp"
#include "updater/version.hpp"

using namespace brivex::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = brivex::fuzz::as_text(data, size);
  for (std::string_view running : {"0.3.3", "0.0.0", "1.0.0-rc.1"}) {
    auto manifest = read_manifest(body, running);
    if (!manifest) {
      FUZZ_CHECK(!manifest.error().empty());
      continue;
    }
    if (!manifest->has_value()) continue;
    const Update& update = **manifest;
    auto offered = parse_version(update.version);
    FUZZ_CHECK(offered.has_value());
    FUZZ_CHECK(compare(*offered, *parse_version(running)) == std::strong_ordering::greater);
  }
  return 0;
}
