#include "ssh/agent.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/unicode.hpp"
#include "platform/thread.hpp"
#include "ssh/wire.hpp"

namespace brivex::ssh {
namespace agent {
namespace {

using Fault = Unexpected<std::string>;

Expected<void, std::string> expect_type(const Message& message, std::uint8_t type) {
  if (message.type != type) {
    return Fault{"message of type " + std::to_string(message.type) + " where " +
                 std::to_string(type) + " was expected"};
  }
  return {};
}

}  // namespace

std::string encode_frame(const Message& message) {
  std::string out;
  out.reserve(5 + message.body.size());
  wire::put_uint32(out, static_cast<std::uint32_t>(1 + message.body.size()));
  wire::put_byte(out, message.type);
  out.append(message.body);
  return out;
}

Expected<std::uint32_t, std::string> decode_frame_length(std::string_view header) {
  wire::Reader in{header};
  const auto length = in.uint32();
  if (!length || !in.empty()) return Fault{"a frame header is four bytes"};
  if (*length == 0) return Fault{"empty message"};
  if (*length > kMaxMessageLength) {
    return Fault{"message of " + std::to_string(*length) + " bytes exceeds the limit"};
  }
  return *length;
}

Expected<Message, std::string> decode_frame(std::string_view frame) {
  if (frame.size() < 4) return Fault{"truncated frame header"};
  auto length = decode_frame_length(frame.substr(0, 4));
  if (!length) return Fault{std::move(length).error()};
  if (frame.size() - 4 != *length) return Fault{"frame length does not match its content"};
  return Message{static_cast<std::uint8_t>(frame[4]), std::string{frame.substr(5)}};
}

Expected<Signature, std::string> parse_signature(std::string blob) {
  const auto name = wire::Reader{blob}.string();
  if (!name || name->empty()) return Fault{"signature without an algorithm name"};
  std::string algorithm{*name};
  return Signature{std::move(algorithm), std::move(blob)};
}

Message encode_failure() { return Message{kFailure, {}}; }

Message encode_request_identities() { return Message{kRequestIdentities, {}}; }

Message encode_identities_answer(const std::vector<Identity>& identities) {
  Message m{kIdentitiesAnswer, {}};
  wire::put_uint32(m.body, static_cast<std::uint32_t>(identities.size()));
  for (const auto& identity : identities) {
    wire::put_string(m.body, identity.key.blob());
    wire::put_string(m.body, identity.comment);
  }
  return m;
}

Message encode_sign_request(const SignRequest& request) {
  Message m{kSignRequest, {}};
  wire::put_string(m.body, request.key_blob);
  wire::put_string(m.body, request.data);
  wire::put_uint32(m.body, request.flags);
  return m;
}

Message encode_sign_response(const Signature& signature) {
  Message m{kSignResponse, {}};
  wire::put_string(m.body, signature.blob);
  return m;
}

Expected<void, std::string> decode_request_identities(const Message& message) {
  if (auto r = expect_type(message, kRequestIdentities); !r) return r;
  if (!message.body.empty()) return Fault{"bytes after the request"};
  return {};
}

Expected<std::vector<Identity>, std::string> decode_identities_answer(const Message& message) {
  if (auto r = expect_type(message, kIdentitiesAnswer); !r) return Fault{std::move(r).error()};
  wire::Reader in{message.body};
  const auto count = in.uint32();
  if (!count) return Fault{"truncated identity count"};
  std::vector<Identity> identities;
  for (std::uint32_t i = 0; i < *count; ++i) {
    const std::string where = "identity " + std::to_string(i + 1) + ": ";
    const auto blob = in.string();
    const auto comment = in.string();
    if (!blob || !comment) return Fault{where + "truncated"};
    if (const auto type = wire::Reader{*blob}.string();
        type && !PublicKey::is_known_algorithm(*type)) {
      continue;
    }
    auto key = PublicKey::from_blob(std::string{*blob});
    if (!key) return Fault{where + key.error()};
    if (!is_valid_utf8(*comment)) return Fault{where + "comment is not UTF-8"};
    identities.push_back(Identity{std::move(key).value(), std::string{*comment}});
  }
  if (!in.empty()) return Fault{"bytes after the last identity"};
  return identities;
}

Expected<SignRequest, std::string> decode_sign_request(const Message& message) {
  if (auto r = expect_type(message, kSignRequest); !r) return Fault{std::move(r).error()};
  wire::Reader in{message.body};
  const auto blob = in.string();
  const auto data = in.string();
  const auto flags = in.uint32();
  if (!blob || !data || !flags) return Fault{"truncated sign request"};
  if (!in.empty()) return Fault{"bytes after the sign request"};
  return SignRequest{std::string{*blob}, std::string{*data}, *flags};
}

Expected<Signature, std::string> decode_sign_response(const Message& message) {
  if (auto r = expect_type(message, kSignResponse); !r) return Fault{std::move(r).error()};
  wire::Reader in{message.body};
  const auto blob = in.string();
  if (!blob) return Fault{"truncated signature"};
  if (!in.empty()) return Fault{"bytes after the signature"};
  return parse_signature(std::string{*blob});
}

}  // namespace agent

std::uint32_t rsa_sign_flags(std::optional<std::string_view> server_sig_algs) {
  if (!server_sig_algs) return 0;
  bool sha256 = false;
  std::string_view rest = *server_sig_algs;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view name = rest.substr(0, comma);
    if (name == "rsa-sha2-512") return agent::kRsaSha2_512;
    if (name == "rsa-sha2-256") sha256 = true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return sha256 ? agent::kRsaSha2_256 : 0;
}

namespace {

using Clock = std::chrono::steady_clock;
using Fault = Unexpected<std::string>;

std::string call_error_text(const char* what, int err) {
  return std::string{what} + ": " + std::strerror(err);
}

// Where a socket operation may stop waiting: a descriptor that becomes readable (the relay's
// stop signal), a deadline (the client's time-out), or both.
struct Bounds {
  int stop_fd = -1;
  std::optional<Clock::time_point> deadline;
};

// Waits until `fd` reports `events`. Hang-ups count as ready: the read or write that follows
// reports them.
Expected<void, std::string> wait_for(int fd, short events, const Bounds& bounds) {
  while (true) {
    int timeout_ms = -1;
    if (bounds.deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*bounds.deadline - Clock::now());
      if (left.count() <= 0) return Fault{"timed out"};
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000));
    }
    pollfd fds[2] = {{fd, events, 0}, {bounds.stop_fd, POLLIN, 0}};
    const int n = ::poll(fds, bounds.stop_fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fault{call_error_text("poll", errno)};
    }
    if (n == 0) continue;  // the deadline check above decides
    if (bounds.stop_fd >= 0 && (fds[1].revents & POLLIN)) return Fault{"stopped"};
    if (fds[0].revents != 0) return {};
  }
}

Expected<void, std::string> write_all(int fd, std::string_view bytes, const Bounds& bounds) {
  while (!bytes.empty()) {
    if (auto r = wait_for(fd, POLLOUT, bounds); !r) return r;
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      if (errno == EPIPE || errno == ECONNRESET) return Fault{"connection closed"};
      return Fault{call_error_text("send", errno)};
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Expected<void, std::string> read_exact(int fd, char* out, std::size_t size, const Bounds& bounds) {
  while (size > 0) {
    if (auto r = wait_for(fd, POLLIN, bounds); !r) return r;
    const ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return Fault{call_error_text("recv", errno)};
    }
    if (n == 0) return Fault{"connection closed"};
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Expected<agent::Message, std::string> read_message(int fd, const Bounds& bounds) {
  char header[4];
  if (auto r = read_exact(fd, header, sizeof header, bounds); !r) {
    return Fault{std::move(r).error()};
  }
  auto length = agent::decode_frame_length(std::string_view{header, sizeof header});
  if (!length) return Fault{std::move(length).error()};
  std::string content(*length, '\0');
  if (auto r = read_exact(fd, content.data(), content.size(), bounds); !r) {
    return Fault{std::move(r).error()};
  }
  return agent::Message{static_cast<std::uint8_t>(content[0]), content.substr(1)};
}

Unexpected<AgentError> broken(std::string detail) {
  return {AgentError{AgentError::Kind::Broken, std::move(detail)}};
}

}  // namespace

// ---- AgentClient -------------------------------------------------------------------------

bool AgentLimit::passed() const {
  if (Clock::now() >= deadline) return true;
  if (stop_fd < 0) return false;
  pollfd fd{stop_fd, POLLIN, 0};
  return ::poll(&fd, 1, 0) > 0 && (fd.revents & POLLIN) != 0;
}

Expected<AgentClient, AgentError> AgentClient::connect(const std::filesystem::path& socket,
                                                       std::chrono::milliseconds timeout) {
  const auto unavailable = [&](std::string why) {
    return Unexpected<AgentError>{
        AgentError{AgentError::Kind::Unavailable, socket.string() + ": " + std::move(why)}};
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& path = socket.native();
  if (path.empty()) return unavailable("empty path");
  if (path.size() >= sizeof address.sun_path) return unavailable("path too long for a socket");
  std::memcpy(address.sun_path, path.data(), path.size());

  UniqueFd fd{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (!fd) return unavailable(std::strerror(errno));
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINTR) return unavailable(std::strerror(errno));
  }
  return AgentClient{std::move(fd), timeout};
}

AgentClient::AgentClient(UniqueFd socket, std::chrono::milliseconds timeout)
    : socket_(std::move(socket)), timeout_(timeout) {
  if (!socket_) broken_ = "no socket";
}

Expected<agent::Message, AgentError> AgentClient::call(const agent::Message& request) {
  if (broken_) return broken(*broken_);
  const Bounds bounds{limit_.stop_fd, std::min(Clock::now() + timeout_, limit_.deadline)};
  auto answer = [&]() -> Expected<agent::Message, std::string> {
    if (auto r = write_all(socket_.get(), agent::encode_frame(request), bounds); !r) {
      return Fault{std::move(r).error()};
    }
    return read_message(socket_.get(), bounds);
  }();
  if (!answer) {
    late_ = Clock::now() >= *bounds.deadline || limit_.passed();
    broken_ = "agent: " + answer.error();
    return broken(*broken_);
  }
  return std::move(answer).value();
}

Expected<std::vector<agent::Identity>, AgentError> AgentClient::identities() {
  auto answer = call(agent::encode_request_identities());
  if (!answer) return Unexpected<AgentError>{std::move(answer).error()};
  if (answer->type != agent::kIdentitiesAnswer) return std::vector<agent::Identity>{};
  auto list = agent::decode_identities_answer(*answer);
  if (!list) {
    broken_ = "agent: " + list.error();
    return broken(*broken_);
  }
  return std::move(list).value();
}

Expected<agent::Signature, AgentError> AgentClient::sign(std::string_view key_blob,
                                                         std::string_view data,
                                                         std::uint32_t flags) {
  auto answer = call(agent::encode_sign_request({std::string{key_blob}, std::string{data}, flags}));
  if (!answer) return Unexpected<AgentError>{std::move(answer).error()};
  if (answer->type != agent::kSignResponse) {
    return Unexpected<AgentError>{AgentError{
        AgentError::Kind::Refused,
        "agent answered message type " + std::to_string(answer->type) + " to a sign request"}};
  }
  auto signature = agent::decode_sign_response(*answer);
  if (!signature) {
    broken_ = "agent: " + signature.error();
    return broken(*broken_);
  }
  return std::move(signature).value();
}

// ---- OneKeyRelay -------------------------------------------------------------------------

struct OneKeyRelay::State {
  State(agent::Identity identity_, SignFunction sign_, UniqueFd socket_, UniqueFd stop_)
      : identity(std::move(identity_)),
        shown(identity.key.plain()),
        shown_comment(identity.key.is_certificate() ? std::string{} : identity.comment),
        sign(std::move(sign_)),
        socket(std::move(socket_)),
        stop(std::move(stop_)) {}

  const agent::Identity identity;  // as the agent listed it
  const PublicKey shown;
  const std::string shown_comment;
  const SignFunction sign;
  UniqueFd socket;  // the relay's end; only the serving thread uses it until it is joined
  UniqueFd stop;    // an eventfd, written once to stop

  mutable std::mutex mutex;
  RelayRecord record;  // under `mutex`

  // Serves the socket until the other end closes it, a frame is refused, or `stop` fires.
  void serve();
  [[nodiscard]] agent::Message answer(const agent::Message& request);
};

namespace {

// Whether a signature answers what the request asked of an RSA key.
bool rsa_algorithm_matches(std::uint32_t flags, std::string_view algorithm) {
  const bool asked_256 = (flags & agent::kRsaSha2_256) != 0;
  const bool asked_512 = (flags & agent::kRsaSha2_512) != 0;
  if (!asked_256 && !asked_512) return true;
  return (asked_256 && algorithm == "rsa-sha2-256") || (asked_512 && algorithm == "rsa-sha2-512");
}

}  // namespace

OneKeyRelay::OneKeyRelay(std::unique_ptr<State> state, UniqueFd peer, std::thread thread) noexcept
    : state_(std::move(state)), peer_(std::move(peer)), thread_(std::move(thread)) {}

OneKeyRelay::OneKeyRelay(OneKeyRelay&&) noexcept = default;

OneKeyRelay::~OneKeyRelay() {
  if (!state_) return;
  const std::uint64_t one = 1;
  // An eventfd write of 1 cannot fail short of a counter overflow, which one write rules out.
  [[maybe_unused]] const ssize_t n = ::write(state_->stop.get(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  state_->socket.reset();
}

UniqueFd OneKeyRelay::take_peer() noexcept { return std::move(peer_); }

const PublicKey& OneKeyRelay::shown_key() const noexcept { return state_->shown; }

RelayRecord OneKeyRelay::record() const {
  std::lock_guard lock{state_->mutex};
  return state_->record;
}

Expected<OneKeyRelay, AgentError> OneKeyRelay::start(agent::Identity identity, SignFunction sign) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return broken(call_error_text("socketpair", errno));
  }
  UniqueFd ours{pair[0]};
  UniqueFd peer{pair[1]};
  UniqueFd stop{::eventfd(0, EFD_CLOEXEC)};
  if (!stop) return broken(call_error_text("eventfd", errno));

  auto state = std::make_unique<State>(std::move(identity), std::move(sign), std::move(ours),
                                       std::move(stop));
  std::thread thread;
  try {
    thread = std::thread([s = state.get()] { s->serve(); });
  } catch (const std::system_error& e) {
    return broken(std::string{"relay thread: "} + e.what());
  }
  return OneKeyRelay{std::move(state), std::move(peer), std::move(thread)};
}

void OneKeyRelay::State::serve() {
  platform::set_thread_name("agent-relay");
  const Bounds bounds{stop.get(), std::nullopt};
  while (true) {
    auto request = read_message(socket.get(), bounds);
    if (!request) break;
    if (!write_all(socket.get(), agent::encode_frame(answer(*request)), bounds)) break;
  }
  // Closing our end tells the other side at once that nobody answers any more.
  socket.reset();
}

agent::Message OneKeyRelay::State::answer(const agent::Message& request) {
  {
    std::lock_guard lock{mutex};
    record.request_types.push_back(request.type);
  }
  switch (request.type) {
    case agent::kRequestIdentities: {
      if (!agent::decode_request_identities(request)) return agent::encode_failure();
      return agent::encode_identities_answer({agent::Identity{shown, shown_comment}});
    }
    case agent::kSignRequest: {
      auto asked = agent::decode_sign_request(request);
      if (!asked || asked->key_blob != shown.blob()) return agent::encode_failure();
      agent::SignRequest forwarded{identity.key.blob(), std::move(asked->data), asked->flags};
      {
        std::lock_guard lock{mutex};
        record.last_forwarded = forwarded;
      }
      auto signature = sign(forwarded);
      if (!signature) return agent::encode_failure();
      if (shown.is_rsa() && !rsa_algorithm_matches(forwarded.flags, signature->algorithm)) {
        return agent::encode_failure();
      }
      return agent::encode_sign_response(*signature);
    }
    default: return agent::encode_failure();
  }
}

}  // namespace brivex::ssh
