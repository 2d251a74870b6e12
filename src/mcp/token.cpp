#include "mcp/token.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>
#include <optional>

#include "core/atomic_write.hpp"
#include "core/fs.hpp"
#include "core/unicode.hpp"

namespace brivex::mcp {
namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::string_view kBearerPrefix = "Bearer ";

bool is_token_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool all_digits(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

struct Occurrences {
  std::size_t count = 0;
  std::string_view first;
};

Occurrences find_header(std::span<const HeaderField> headers, std::string_view name) noexcept {
  Occurrences found;
  for (const auto& field : headers) {
    if (!iequals(field.name, name)) continue;
    if (found.count++ == 0) found.first = field.value;
  }
  return found;
}

// `host` is "name[:port]" naming this machine's loopback address, with any port or none.
// The name is what keeps a rebinding page out; the port adds nothing, and a client that
// comes through a forwarded port names that port. The name is compared without regard to
// case; the port, when given, is up to five digits of a valid port.
bool is_own_host(std::string_view host) noexcept {
  std::string_view name = host;
  std::optional<std::string_view> port_text;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    const auto rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port_text = rest.substr(1);
    }
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port_text = host.substr(colon + 1);
  }
  if (name != "127.0.0.1" && !iequals(name, "localhost") && name != "[::1]") return false;
  if (!port_text || port_text->empty()) return true;
  constexpr std::size_t kMaxPortDigits = 5;
  if (port_text->size() > kMaxPortDigits || !all_digits(*port_text)) return false;
  unsigned value = 0;
  std::from_chars(port_text->data(), port_text->data() + port_text->size(), value);
  return value <= 65535;
}

// BLAKE2b-256 of `prefix` followed by `rest`.
std::array<unsigned char, crypto_generichash_BYTES> digest(std::string_view prefix,
                                                           std::string_view rest) noexcept {
  std::array<unsigned char, crypto_generichash_BYTES> out{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, out.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(prefix.data()),
                            prefix.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(rest.data()),
                            rest.size());
  crypto_generichash_final(&state, out.data(), out.size());
  sodium_memzero(&state, sizeof state);
  return out;
}

// Whether `received` is exactly "Bearer <token>". Both sides are reduced to digests of one
// fixed size, which are compared in constant time, so the time taken depends on neither
// the token nor how much of it the received value gets right, whatever the lengths.
bool bearer_matches(std::string_view received, std::string_view token) noexcept {
  auto expected = digest(kBearerPrefix, token);
  auto actual = digest({}, received);
  const bool same = sodium_memcmp(expected.data(), actual.data(), expected.size()) == 0;
  sodium_memzero(expected.data(), expected.size());
  return same;
}

bool init_sodium() noexcept {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

bool is_valid_token(std::string_view text) noexcept {
  if (text.size() != kTokenLength) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

Result<std::string> read_or_create_token(const std::filesystem::path& path) {
  auto content = read_private_file(path);
  if (!content) {
    if (content.error().not_found()) return generate_token(path);
    return fail(AppError::io(std::move(content.error().text)));
  }
  const std::string_view token = trim(*content);
  if (is_valid_token(token)) return std::string{token};
  return generate_token(path);
}

Result<std::string> generate_token(const std::filesystem::path& path, RandomSource random) {
  std::array<std::uint8_t, kTokenBytes> bytes{};
  if (!random(bytes)) return fail(AppError::io("unexpected situation"));
  constexpr auto kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  std::array<char, sodium_base64_ENCODED_LEN(kTokenBytes, kVariant)> encoded{};
  sodium_bin2base64(encoded.data(), encoded.size(), bytes.data(), bytes.size(), kVariant);
  sodium_memzero(bytes.data(), bytes.size());
  std::string token{encoded.data(), kTokenLength};
  sodium_memzero(encoded.data(), encoded.size());
  if (auto written = write_file_atomic(path, token); !written) return fail(written.error());
  return token;
}

void TokenSlot::set(std::string token) {
  std::unique_lock lock{mutex_};
  token_ = std::move(token);
}

std::string TokenSlot::get() const {
  std::shared_lock lock{mutex_};
  return token_;
}

GateDecision gate_request(std::string_view token, const GateRequest& request) noexcept {
  const auto& headers = request.headers;
  if (find_header(headers, "Origin").count != 0) return GateDecision::Forbidden;
  if (const auto host = find_header(headers, "Host"); host.count != 1 || !is_own_host(host.first)) {
    return GateDecision::Forbidden;
  }

  if (token.empty()) return GateDecision::Unauthorized;
  const auto authorization = find_header(headers, "Authorization");
  if (authorization.count != 1) return GateDecision::Unauthorized;
  if (!init_sodium() || !bearer_matches(authorization.first, token)) {
    return GateDecision::Unauthorized;
  }

  const auto path = request.target.substr(0, request.target.find('?'));
  if (path != "/mcp") return GateDecision::NotFound;

  if (find_header(headers, "Transfer-Encoding").count != 0) return GateDecision::LengthRequired;
  const auto length = find_header(headers, "Content-Length");
  if (length.count > 1 || (length.count == 1 && !all_digits(length.first))) {
    return GateDecision::BadRequest;
  }
  if (length.count == 1) {
    // Any number longer than the limit's digits is over it; shorter ones fit in 64 bits.
    const auto digits =
        length.first.substr(std::min(length.first.find_first_not_of('0'), length.first.size()));
    if (digits.size() > 7) return GateDecision::PayloadTooLarge;
    std::uint64_t value = 0;
    for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > kMaxRequestBody) return GateDecision::PayloadTooLarge;
  }
  return GateDecision::Pass;
}

GateDecision require_bearer_token(const TokenSlot& slot, const GateRequest& request) {
  const std::string token = slot.get();
  return gate_request(token, request);
}

}  // namespace brivex::mcp
