// The one error type of Brivex's own operations. Each variant carries a fixed Spanish
// display text, which is what the user reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace brivex {

// Declaration order is part of the contract: the page and the tests name variants by it.
enum class ErrorKind : std::uint8_t {
  Io,
  ProfilesCorrupt,
  InvalidProfile,
  ProfileNotFound,
  KnownHosts,
  AgentUnavailable,
  AgentEmpty,
  AuthRejected,
  Network,
  HostKeyUnknown,
  HostKeyChanged,
  TerminalNotFound,
  HostKeyMismatch,
  TelemetryUnavailable,
};

inline constexpr int kErrorKindCount = 14;

class AppError {
 public:
  static AppError io(std::string text) { return {ErrorKind::Io, std::move(text)}; }
  static AppError profiles_corrupt(std::string text) {
    return {ErrorKind::ProfilesCorrupt, std::move(text)};
  }
  static AppError invalid_profile(std::string text) {
    return {ErrorKind::InvalidProfile, std::move(text)};
  }
  static AppError profile_not_found(std::string name) {
    return {ErrorKind::ProfileNotFound, std::move(name)};
  }
  static AppError known_hosts(std::string text) { return {ErrorKind::KnownHosts, std::move(text)}; }
  static AppError agent_unavailable() { return {ErrorKind::AgentUnavailable, {}}; }
  static AppError agent_empty() { return {ErrorKind::AgentEmpty, {}}; }
  static AppError auth_rejected(std::string user) {
    return {ErrorKind::AuthRejected, std::move(user)};
  }
  static AppError network(std::string text) { return {ErrorKind::Network, std::move(text)}; }
  static AppError host_key_unknown(std::string fingerprint) {
    return {ErrorKind::HostKeyUnknown, std::move(fingerprint)};
  }
  static AppError host_key_changed(std::string fingerprint) {
    return {ErrorKind::HostKeyChanged, std::move(fingerprint)};
  }
  static AppError terminal_not_found(std::uint32_t id) {
    AppError e{ErrorKind::TerminalNotFound, {}};
    e.terminal_id_ = id;
    return e;
  }
  static AppError host_key_mismatch() { return {ErrorKind::HostKeyMismatch, {}}; }
  static AppError telemetry_unavailable(std::string text) {
    return {ErrorKind::TelemetryUnavailable, std::move(text)};
  }

  AppError() = default;

  [[nodiscard]] ErrorKind kind() const noexcept { return kind_; }
  // The variant's name, as the page's `kind` field spells it.
  [[nodiscard]] std::string_view kind_name() const noexcept;
  // The user-facing Spanish text.
  [[nodiscard]] std::string message() const;
  // Only the two host-key variants carry a fingerprint.
  [[nodiscard]] std::optional<std::string_view> fingerprint() const noexcept;
  // A developer's view, e.g. Io("disk full") or AuthRejected { user: "root" }.
  [[nodiscard]] std::string debug() const;

  // The text the variant carries (the user name, the fingerprint…); empty for those without.
  [[nodiscard]] const std::string& payload() const noexcept { return payload_; }
  [[nodiscard]] std::uint32_t terminal_id() const noexcept { return terminal_id_; }

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  AppError(ErrorKind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

  ErrorKind kind_ = ErrorKind::Io;
  std::string payload_;
  std::uint32_t terminal_id_ = 0;
};

[[nodiscard]] std::string_view kind_name(ErrorKind kind) noexcept;

template <class T>
using Result = Expected<T, AppError>;

}  // namespace brivex
