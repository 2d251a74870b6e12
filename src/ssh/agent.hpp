// The SSH agent protocol, as far as signing in with the agent's keys needs it: the message
// codec (no sockets), a blocking client of the user's agent, and the relay that shows an
// SSH library exactly one of the agent's keys.
//
// Why the relay: libssh's own agent loop stops at the first key a server refuses and offers
// certificates as certificates. Handing libssh a relay socket per identity lets the session
// try the keys one by one, each as the plain key.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.hpp"
#include "platform/unique_fd.hpp"
#include "ssh/public_key.hpp"

namespace brivex::ssh {

namespace agent {

// Message types.
inline constexpr std::uint8_t kFailure = 5;
inline constexpr std::uint8_t kRequestIdentities = 11;
inline constexpr std::uint8_t kIdentitiesAnswer = 12;
inline constexpr std::uint8_t kSignRequest = 13;
inline constexpr std::uint8_t kSignResponse = 14;

// Sign-request flags: which hash an RSA key signs with (none: SHA-1, "ssh-rsa").
inline constexpr std::uint32_t kRsaSha2_256 = 2;
inline constexpr std::uint32_t kRsaSha2_512 = 4;

// The longest message read (type byte and body), as OpenSSH's agent limits it.
inline constexpr std::uint32_t kMaxMessageLength = 256 * 1024;

// One message: on the wire, uint32 length of what follows, the type byte, the body.
struct Message {
  std::uint8_t type = 0;
  std::string body;
  friend bool operator==(const Message&, const Message&) = default;
};

[[nodiscard]] std::string encode_frame(const Message& message);
// The length a frame's first four bytes announce; a fault when it is zero (no type byte)
// or above kMaxMessageLength.
[[nodiscard]] Expected<std::uint32_t, std::string> decode_frame_length(std::string_view header);
// Exactly one whole frame, nothing after it.
[[nodiscard]] Expected<Message, std::string> decode_frame(std::string_view frame);

struct Identity {
  PublicKey key;
  std::string comment;  // UTF-8
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct SignRequest {
  std::string key_blob;
  std::string data;
  std::uint32_t flags = 0;
  friend bool operator==(const SignRequest&, const SignRequest&) = default;
};

// A signature as SSH encodes it: string algorithm, then the algorithm's own fields (the
// security-key algorithms add a flags byte and a counter after the signature bytes).
struct Signature {
  std::string algorithm;
  std::string blob;  // the whole encoding, algorithm name included
  friend bool operator==(const Signature&, const Signature&) = default;
};

// A signature blob; a fault unless it starts with a non-empty algorithm name.
[[nodiscard]] Expected<Signature, std::string> parse_signature(std::string blob);

[[nodiscard]] Message encode_failure();
[[nodiscard]] Message encode_request_identities();
[[nodiscard]] Message encode_identities_answer(const std::vector<Identity>& identities);
[[nodiscard]] Message encode_sign_request(const SignRequest& request);
[[nodiscard]] Message encode_sign_response(const Signature& signature);

// Each decoder refuses a message of another type, a truncated body and bytes after the last
// field.
[[nodiscard]] Expected<void, std::string> decode_request_identities(const Message& message);
// Entries whose key type is not one PublicKey knows are left out, as OpenSSH's client does,
// so that one exotic key does not hide the others; a malformed key of a known type, or a
// comment that is not UTF-8, fails the whole answer.
[[nodiscard]] Expected<std::vector<Identity>, std::string> decode_identities_answer(
    const Message& message);
[[nodiscard]] Expected<SignRequest, std::string> decode_sign_request(const Message& message);
[[nodiscard]] Expected<Signature, std::string> decode_sign_response(const Message& message);

}  // namespace agent

// The flags to ask an RSA signature with, from the server's "server-sig-algs" (RFC 8308; a
// comma-separated name list), or none when the server sent no such extension:
// kRsaSha2_512 when it lists "rsa-sha2-512", else kRsaSha2_256 when it lists
// "rsa-sha2-256", else 0.
[[nodiscard]] std::uint32_t rsa_sign_flags(std::optional<std::string_view> server_sig_algs);

struct AgentError {
  enum class Kind : std::uint8_t {
    Unavailable,  // no agent listens at the path
    Refused,      // the agent answered, but not with what was asked (it could not sign)
    Broken,       // the conversation failed: I/O error, closed, timed out, malformed answer
  };
  Kind kind = Kind::Broken;
  std::string detail;
  friend bool operator==(const AgentError&, const AgentError&) = default;
};

// How long the agent may keep a caller waiting: until `deadline`, and only while `stop_fd`
// (an eventfd the caller writes when it gives up, or -1) is not readable.
struct AgentLimit {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  int stop_fd = -1;
  // True once the deadline has passed or the caller has given up.
  [[nodiscard]] bool passed() const;
};

using platform::UniqueFd;

// A blocking client over a connected stream socket: one request, one answer. Not shared
// between threads. After a Broken error (the conversation may be out of step, or the agent
// confused) every later call fails the same way.
class AgentClient {
 public:
  // How long one call may wait for the agent. An agent that asks the user to confirm a
  // signature (ssh-add -c) answers only after the user does.
  static constexpr std::chrono::milliseconds kDefaultTimeout{60'000};

  // Connects to the agent listening at `socket` (the caller reads $SSH_AUTH_SOCK through
  // platform::agent_socket_path). Unavailable, naming the path and the reason, otherwise.
  [[nodiscard]] static Expected<AgentClient, AgentError> connect(
      const std::filesystem::path& socket, std::chrono::milliseconds timeout = kDefaultTimeout);

  // Adopts an already connected socket.
  explicit AgentClient(UniqueFd socket, std::chrono::milliseconds timeout = kDefaultTimeout);

  // From now on a call also ends (Broken) when `limit` passes: the caller's own time is up.
  void limit_to(AgentLimit limit) noexcept { limit_ = limit; }

  // Sends `request` and reads one answer, whatever its type.
  [[nodiscard]] Expected<agent::Message, AgentError> call(const agent::Message& request);
  // The agent's keys in its order; an answer of another type counts as none.
  [[nodiscard]] Expected<std::vector<agent::Identity>, AgentError> identities();
  // Refused when the agent answers anything but a signature (it does not hold the key, the
  // user declined…).
  [[nodiscard]] Expected<agent::Signature, AgentError> sign(std::string_view key_blob,
                                                            std::string_view data,
                                                            std::uint32_t flags);
  // True after a Broken error: no later call can succeed.
  [[nodiscard]] bool is_broken() const noexcept { return broken_.has_value(); }
  // True when the Broken error came of time running out (the client's own time-out, or the
  // limit) while the agent had the request: it is there, but had not answered.
  [[nodiscard]] bool is_late() const noexcept { return late_; }

 private:
  UniqueFd socket_;
  std::chrono::milliseconds timeout_;
  AgentLimit limit_;
  std::optional<std::string> broken_;
  bool late_ = false;
};

// Signs a forwarded request; called on the relay's thread.
using SignFunction =
    std::function<Expected<agent::Signature, AgentError>(const agent::SignRequest&)>;

// What a relay was asked, for the tests.
struct RelayRecord {
  std::vector<std::uint8_t> request_types;           // every request, in order
  std::optional<agent::SignRequest> last_forwarded;  // the last request handed to `sign`
};

// Serves one end of a socket pair on a thread of its own, as an agent holding one key:
// - REQUEST_IDENTITIES → that key alone (for a certificate, its plain key with an empty
//   comment);
// - SIGN_REQUEST for the key shown → forwarded to `sign` under the agent's own blob (the
//   certificate, when the identity is one) and the signature passed back; for an RSA key
//   whose request asked for rsa-sha2-256 or rsa-sha2-512, a signature under any other
//   algorithm becomes FAILURE;
// - anything else, a malformed request or a failed signature → FAILURE.
// A frame longer than agent::kMaxMessageLength ends the conversation, as does the other
// end's closure. Destroying the relay stops it: it wakes the thread, joins it (waiting for
// a `sign` under way to return) and closes its socket.
class OneKeyRelay {
 public:
  [[nodiscard]] static Expected<OneKeyRelay, AgentError> start(agent::Identity identity,
                                                               SignFunction sign);

  OneKeyRelay(OneKeyRelay&&) noexcept;
  OneKeyRelay& operator=(OneKeyRelay&&) = delete;
  OneKeyRelay(const OneKeyRelay&) = delete;
  OneKeyRelay& operator=(const OneKeyRelay&) = delete;
  ~OneKeyRelay();

  // The other end of the pair, for ssh_set_agent_socket (which takes it over); empty after
  // the first call.
  [[nodiscard]] UniqueFd take_peer() noexcept;
  // The key the relay shows.
  [[nodiscard]] const PublicKey& shown_key() const noexcept;
  [[nodiscard]] RelayRecord record() const;

 private:
  struct State;
  OneKeyRelay(std::unique_ptr<State> state, UniqueFd peer, std::thread thread) noexcept;

  std::unique_ptr<State> state_;
  UniqueFd peer_;
  std::thread thread_;
};

}  // namespace brivex::ssh
