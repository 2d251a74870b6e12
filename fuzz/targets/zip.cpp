// The package reader: its kind by the first bytes, and the installer inside a zip. What the
// reader hands out is always an executable or a script.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "updater/package.hpp"

using namespace brivex::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes{data, size};
  const PackageKind kind = package_kind(bytes);
  auto installer = installer_from_zip(bytes);
  if (installer) {
    const auto inner = package_kind(*installer);
    FUZZ_CHECK(inner == PackageKind::Executable || inner == PackageKind::Script);
  } else {
    FUZZ_CHECK(!installer.error().empty());
  }
  auto of = installer_of(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  if (kind == PackageKind::Executable || kind == PackageKind::Script) {
    FUZZ_CHECK(of.has_value() && of->size() == size);
  }
  if (kind == PackageKind::Zip) FUZZ_CHECK(of.has_value() == installer.has_value());
  return 0;
}
