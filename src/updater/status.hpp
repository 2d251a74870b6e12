// The phases of the update pass, as the splash page shows them.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace brivex::updater {

struct UpdateStatus {
  enum class Phase : std::uint8_t { Checking, UpToDate, Offline, Downloading, Installing };
  Phase phase = Phase::Checking;
  std::string version;                  // Downloading and Installing
  std::optional<std::uint8_t> percent;  // Downloading only; empty while no share is known

  static UpdateStatus checking() { return {Phase::Checking, {}, {}}; }
  static UpdateStatus up_to_date() { return {Phase::UpToDate, {}, {}}; }
  static UpdateStatus offline() { return {Phase::Offline, {}, {}}; }
  static UpdateStatus downloading(std::string version, std::optional<std::uint8_t> percent) {
    return {Phase::Downloading, std::move(version), percent};
  }
  static UpdateStatus installing(std::string version) {
    return {Phase::Installing, std::move(version), {}};
  }
  friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

// {"phase":"downloading","version":"0.4.0","percent":42}: the phase first, then the
// variant's fields; "percent" is always present while downloading, null when empty.
[[nodiscard]] nlohmann::ordered_json to_json(const UpdateStatus& status);

}  // namespace brivex::updater
