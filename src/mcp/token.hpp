// The access token of the local MCP endpoint and the gate every request passes first.
//
// The token is 43 characters of A-Z, a-z, 0-9, "-" and "_": the URL-safe base64 encoding,
// without padding, of 32 bytes from the system's random source. The file `mcp-token` in
// the data folder keeps it across runs and holds those 43 characters and nothing else.
// The token is a secret: nothing here writes it to standard error or to a log, and no
// error text carries it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "platform/random.hpp"

namespace brivex::mcp {

inline constexpr std::size_t kTokenLength = 43;
// The largest request body the endpoint accepts, decided from Content-Length.
inline constexpr std::uint64_t kMaxRequestBody = std::uint64_t{4} * 1024 * 1024;

// True for exactly 43 characters of the token alphabet.
[[nodiscard]] bool is_valid_token(std::string_view text) noexcept;

// The token kept at `path`, white space around it ignored. A missing file, or one whose
// trimmed content is not a valid token, gets a new token (generate_token). Any other read
// failure, content that is not UTF-8 included, is Io with the system's (or the reader's)
// text, and the file is left alone; a symbolic link at `path` is such a failure. A file that
// others may read is made 0600 again.
[[nodiscard]] Result<std::string> read_or_create_token(const std::filesystem::path& path);

// Fills a buffer from a random source; false when the source fails.
using RandomSource = bool (*)(std::span<std::uint8_t>) noexcept;

// A new token, written whole to `path` (mode 0600) through the atomic writer. A failing
// random source gives Io "unexpected situation" and leaves the file alone; a failing
// write gives the writer's error and the token is forgotten.
[[nodiscard]] Result<std::string> generate_token(const std::filesystem::path& path,
                                                 RandomSource random = platform::fill_random);

// The current token behind a readers-writer lock. Empty until the first start stores one;
// each lock is held only to copy or replace the text.
class TokenSlot {
 public:
  TokenSlot() = default;
  TokenSlot(const TokenSlot&) = delete;
  TokenSlot& operator=(const TokenSlot&) = delete;

  void set(std::string token);
  [[nodiscard]] std::string get() const;

 private:
  mutable std::shared_mutex mutex_;
  std::string token_;
};

// One header field as the HTTP parser delivered it: the name in any case, the value
// without the white space around it. Repeated fields stay separate entries.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// What the endpoint sees of a request before it reads the body.
struct GateRequest {
  std::string_view target;  // the request target in origin form, e.g. "/mcp?x=1"
  std::span<const HeaderField> headers;
};

// The gate's answer. Every value but `Pass` is the status of a refusal, sent with an empty
// body and no header of the gate's own (no authentication challenge). The body of a
// refused request is never read, so the server closes the connection after the refusal.
enum class GateDecision : std::uint16_t {
  Pass = 0,               // hand the request to the MCP transport
  BadRequest = 400,       // a Content-Length that is not one plain number
  Unauthorized = 401,     // no token stored yet, or not exactly one matching Authorization
  Forbidden = 403,        // an Origin header, or a Host naming another machine
  NotFound = 404,         // a path other than /mcp, with a valid token
  LengthRequired = 411,   // a body framed by Transfer-Encoding: its size is not known up front
  PayloadTooLarge = 413,  // Content-Length above kMaxRequestBody
};

// Decides a request against `token`, in this order:
//   1. any Origin header, whatever its value                                  -> 403
//   2. not exactly one Host, or one whose name is other than 127.0.0.1,
//      localhost or [::1] (any port, or none)                                 -> 403
//   3. no token stored (empty `token`)                                        -> 401
//   4. not exactly one Authorization header equal to "Bearer <token>"
//      (compared in constant time)                                            -> 401
//   5. a path (the target before "?") other than "/mcp"                       -> 404
//   6. a Transfer-Encoding header                                             -> 411
//   7. more than one Content-Length, or one that is not all digits            -> 400
//   8. Content-Length above kMaxRequestBody                                   -> 413
// Otherwise `Pass`. A request naming a foreign host, or sent by a browser page, is
// refused before its token is looked at, so the answer says nothing about the token.
[[nodiscard]] GateDecision gate_request(std::string_view token,
                                        const GateRequest& request) noexcept;

// The middleware's check: copies the slot's token under its read lock, then decides.
[[nodiscard]] GateDecision require_bearer_token(const TokenSlot& slot, const GateRequest& request);

}  // namespace brivex::mcp
