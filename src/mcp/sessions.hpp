// The MCP sessions of one server: each session's protocol handler, its running calls and
// its event stream, and the registry that names them, caps how many live at once and lets
// the idle ones expire. Free of sockets; the clock is the caller's.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/cancel.hpp"
#include "mcp/protocol.hpp"

namespace brivex::mcp {

using SessionClock = std::chrono::steady_clock;

// Far more than the assistants of one desktop open; a flood of `initialize` stops here.
inline constexpr std::size_t kMaxSessions = 256;
// A session nobody has used for this long ends; its client gets 404 and starts a new one.
inline constexpr SessionClock::duration kSessionIdleLimit = std::chrono::minutes(30);

// One MCP session: its protocol handler, whether its event stream is open, and the
// cancellation tokens of the tool calls it is running.
class Session {
 public:
  explicit Session(SessionClock::time_point now) : last_used_(now) {}

  McpTools tools;

  // The token of a call that starts; fired at once when the session has ended.
  [[nodiscard]] std::shared_ptr<CancelToken> begin_call(const RequestId& id);
  void end_call(const RequestId& id, const std::shared_ptr<CancelToken>& token);
  // notifications/cancelled: a late or unknown id finds nothing.
  void cancel_call(const RequestId& id);

  // The event stream: at most one. False when one is open already.
  [[nodiscard]] bool open_stream();
  void close_stream();

  // The event stream's keep-alive timer, woken when the session ends.
  void watch_stream(std::shared_ptr<boost::asio::steady_timer> timer);
  void unwatch_stream();

  // A request of the session begins or ends; while one runs, or the stream is open, the
  // session is busy and never expires.
  void begin_use(SessionClock::time_point now);
  void end_use(SessionClock::time_point now);
  [[nodiscard]] bool busy() const;
  [[nodiscard]] SessionClock::time_point last_used() const;

  [[nodiscard]] bool closed() const;
  // Deleted, expired or the server stops: every call in progress is cancelled and the event
  // stream ends.
  void end();

 private:
  mutable std::mutex mutex_;
  bool ended_ = false;
  bool stream_open_ = false;
  std::size_t uses_ = 0;
  std::multimap<RequestId, std::shared_ptr<CancelToken>> calls_;
  std::shared_ptr<boost::asio::steady_timer> stream_timer_;
  SessionClock::time_point last_used_;
};

// A request's use of its session, for as long as the request runs.
class SessionUse {
 public:
  SessionUse(std::shared_ptr<Session> session, SessionClock::time_point now);
  SessionUse(const SessionUse&) = delete;
  SessionUse& operator=(const SessionUse&) = delete;
  ~SessionUse();

 private:
  std::shared_ptr<Session> session_;
};

struct SessionLimits {
  std::size_t max_sessions = kMaxSessions;
  SessionClock::duration idle_limit = kSessionIdleLimit;
};

// The live sessions by id. Each lock is held for one lookup or change; a session leaving
// the registry is ended after the lock is released.
class SessionRegistry {
 public:
  explicit SessionRegistry(SessionLimits limits = {}) : limits_(limits) {}

  // Registers `session` under `id`. Expired sessions go first; when the registry is still
  // full, the least recently used idle session ends. False, and nothing registered, when
  // every session is busy.
  [[nodiscard]] bool add(std::string id, std::shared_ptr<Session> session,
                         SessionClock::time_point now);
  // The live session named `id`; none for an unknown id or one that has expired (which
  // ends then).
  [[nodiscard]] std::shared_ptr<Session> find(std::string_view id, SessionClock::time_point now);
  // Takes the session named `id` out and ends it; false when there is none.
  bool remove(std::string_view id);
  // Every session ends; the registry takes no more.
  void end_all();

  [[nodiscard]] std::size_t size() const;

 private:
  [[nodiscard]] bool expired(const Session& session, SessionClock::time_point now) const;

  SessionLimits limits_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

// A new session id: 64 hex digits from the system's random source; empty when it fails.
[[nodiscard]] std::string new_session_id();

}  // namespace brivex::mcp
