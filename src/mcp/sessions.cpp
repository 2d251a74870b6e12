#include "mcp/sessions.hpp"

#include <array>
#include <boost/asio/post.hpp>

#include "platform/random.hpp"

namespace brivex::mcp {

namespace asio = boost::asio;

std::shared_ptr<CancelToken> Session::begin_call(const RequestId& id) {
  auto token = CancelToken::make();
  {
    std::lock_guard lock{mutex_};
    if (!ended_) {
      calls_.emplace(id, token);
      return token;
    }
  }
  token->fire();
  return token;
}

void Session::end_call(const RequestId& id, const std::shared_ptr<CancelToken>& token) {
  std::lock_guard lock{mutex_};
  for (auto [it, last] = calls_.equal_range(id); it != last; ++it) {
    if (it->second == token) {
      calls_.erase(it);
      return;
    }
  }
}

void Session::cancel_call(const RequestId& id) {
  std::vector<std::shared_ptr<CancelToken>> fired;
  {
    std::lock_guard lock{mutex_};
    for (auto [it, last] = calls_.equal_range(id); it != last; ++it) fired.push_back(it->second);
  }
  for (auto& token : fired) token->fire();
}

bool Session::open_stream() {
  std::lock_guard lock{mutex_};
  if (stream_open_) return false;
  stream_open_ = true;
  return true;
}

void Session::close_stream() {
  std::lock_guard lock{mutex_};
  stream_open_ = false;
}

void Session::watch_stream(std::shared_ptr<asio::steady_timer> timer) {
  std::lock_guard lock{mutex_};
  stream_timer_ = std::move(timer);
}

void Session::unwatch_stream() {
  std::lock_guard lock{mutex_};
  stream_timer_.reset();
}

void Session::begin_use(SessionClock::time_point now) {
  std::lock_guard lock{mutex_};
  ++uses_;
  last_used_ = now;
}

void Session::end_use(SessionClock::time_point now) {
  std::lock_guard lock{mutex_};
  --uses_;
  last_used_ = now;
}

bool Session::busy() const {
  std::lock_guard lock{mutex_};
  return uses_ != 0 || stream_open_;
}

SessionClock::time_point Session::last_used() const {
  std::lock_guard lock{mutex_};
  return last_used_;
}

bool Session::closed() const {
  std::lock_guard lock{mutex_};
  return ended_;
}

void Session::end() {
  std::multimap<RequestId, std::shared_ptr<CancelToken>> calls;
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock{mutex_};
    ended_ = true;
    calls.swap(calls_);
    timer = std::move(stream_timer_);
  }
  for (auto& [id, token] : calls) token->fire();
  // On the stream's strand: the stream either sees the end before it waits or is waiting.
  if (timer) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

SessionUse::SessionUse(std::shared_ptr<Session> session, SessionClock::time_point now)
    : session_(std::move(session)) {
  session_->begin_use(now);
}

SessionUse::~SessionUse() { session_->end_use(SessionClock::now()); }

bool SessionRegistry::expired(const Session& session, SessionClock::time_point now) const {
  return !session.busy() && now - session.last_used() >= limits_.idle_limit;
}

bool SessionRegistry::add(std::string id, std::shared_ptr<Session> session,
                          SessionClock::time_point now) {
  std::vector<std::shared_ptr<Session>> ended;
  bool added = false;
  {
    std::lock_guard lock{mutex_};
    if (!closed_) {
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (expired(*it->second, now)) {
          ended.push_back(std::move(it->second));
          it = sessions_.erase(it);
        } else {
          ++it;
        }
      }
      if (sessions_.size() >= limits_.max_sessions) {
        auto oldest = sessions_.end();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
          if (it->second->busy()) continue;
          if (oldest == sessions_.end() || it->second->last_used() < oldest->second->last_used()) {
            oldest = it;
          }
        }
        if (oldest != sessions_.end()) {
          ended.push_back(std::move(oldest->second));
          sessions_.erase(oldest);
        }
      }
      if (sessions_.size() < limits_.max_sessions) {
        added = sessions_.emplace(std::move(id), std::move(session)).second;
      }
    }
  }
  for (auto& gone : ended) gone->end();
  return added;
}

std::shared_ptr<Session> SessionRegistry::find(std::string_view id, SessionClock::time_point now) {
  std::shared_ptr<Session> found;
  {
    std::lock_guard lock{mutex_};
    const auto it = sessions_.find(std::string(id));
    if (it == sessions_.end()) return nullptr;
    if (!expired(*it->second, now)) return it->second;
    found = std::move(it->second);
    sessions_.erase(it);
  }
  found->end();
  return nullptr;
}

bool SessionRegistry::remove(std::string_view id) {
  std::shared_ptr<Session> found;
  {
    std::lock_guard lock{mutex_};
    const auto it = sessions_.find(std::string(id));
    if (it == sessions_.end()) return false;
    found = std::move(it->second);
    sessions_.erase(it);
  }
  found->end();
  return true;
}

void SessionRegistry::end_all() {
  std::unordered_map<std::string, std::shared_ptr<Session>> taken;
  {
    std::lock_guard lock{mutex_};
    closed_ = true;
    taken.swap(sessions_);
  }
  for (auto& [id, session] : taken) session->end();
}

std::size_t SessionRegistry::size() const {
  std::lock_guard lock{mutex_};
  return sessions_.size();
}

std::string new_session_id() {
  std::array<std::uint8_t, 32> bytes{};
  if (!platform::fill_random(bytes)) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

}  // namespace brivex::mcp
