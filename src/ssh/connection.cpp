#include "ssh/connection.hpp"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/server.h>
#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/async_queue.hpp"
#include "platform/thread.hpp"
#include "ssh/async_queue.hpp"

namespace brivex::ssh {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Algorithm preferences, as far as libssh 0.10 knows them (it lacks
// mlkem768x25519-sha256 and the group15/group17 exchanges; it adds ext-info-c and the
// strict-kex marker by itself).
constexpr const char* kKeyExchange =
    "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
    "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256";
constexpr const char* kHostKeys =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,"
    "rsa-sha2-256,ssh-rsa";
constexpr const char* kCiphers =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr const char* kMacs =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
constexpr const char* kCompression = "none,zlib,zlib@openssh.com";
constexpr std::size_t kMaxWrite = 32768;
// How long a disconnect may wait for the packets queued before it to leave.
constexpr std::chrono::milliseconds kGoodbyeLimit{1000};

struct ChannelState {
  ssh_channel channel = nullptr;  // session thread only
  ssh_channel_callbacks_struct callbacks{};
  AsyncQueue<ChannelEvent> events;
  // Output waiting for the server's window, and who waits for it to leave.
  std::string pending;
  std::uint64_t queued_total = 0;
  std::uint64_t written_total = 0;
  std::deque<std::pair<std::uint64_t, std::function<void(bool)>>> writers;
};

// Everything of one session. The session thread owns the libssh objects; other threads
// only post jobs and read `live`.
class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  using Job = std::function<void(SessionCore*)>;  // null when the session has ended

  SessionCore(int fd, ConnectRequest request) : fd_(fd), request_(std::move(request)) {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~SessionCore() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  std::atomic<bool> live{false};
  // Closed when the session has ended; carries nothing.
  brivex::AsyncQueue<bool> ended;
  AsyncQueue<Expected<void, std::string>> handshake_done;
  AsyncQueue<Result<void>> auth_done;

  void start() {
    std::thread([self = shared_from_this()] { self->main(); }).detach();
  }

  // Runs `job` on the session thread after earlier jobs; at once with null when ended.
  void post(Job job) {
    {
      std::lock_guard lock{jobs_mutex_};
      if (!stopped_) {
        jobs_.push_back(std::move(job));
        wake();
        return;
      }
    }
    job(nullptr);
  }

  // Makes a blocked libssh call fail at once: the time limit has passed.
  void abandon() {
    abandoned_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    wake();
  }

  void request_stop(bool send_disconnect) {
    if (send_disconnect) disconnect_ = true;
    stop_ = true;
    wake();
  }

  std::shared_ptr<ChannelState> open_channel_here(std::string& error) {
    ssh_set_blocking(session_, 1);
    ssh_channel channel = ssh_channel_new(session_);
    int rc = channel ? ssh_channel_open_session(channel) : SSH_ERROR;
    ssh_set_blocking(session_, 0);
    if (rc != SSH_OK) {
      error = ssh_get_error(session_);
      if (channel) ssh_channel_free(channel);
      return nullptr;
    }
    auto state = std::make_shared<ChannelState>();
    state->channel = channel;
    ssh_callbacks_init(&state->callbacks);
    state->callbacks.userdata = state.get();
    state->callbacks.channel_data_function = [](ssh_session, ssh_channel, void* data, uint32_t len,
                                                int is_stderr, void* user) -> int {
      auto* ch = static_cast<ChannelState*>(user);
      ch->events.push({is_stderr ? ChannelEvent::Kind::ExtendedData : ChannelEvent::Kind::Data,
                       std::string(static_cast<const char*>(data), len), 0});
      return static_cast<int>(len);
    };
    state->callbacks.channel_eof_function = [](ssh_session, ssh_channel, void* user) {
      static_cast<ChannelState*>(user)->events.push({ChannelEvent::Kind::Eof, {}, 0});
    };
    state->callbacks.channel_close_function = [](ssh_session, ssh_channel, void* user) {
      static_cast<ChannelState*>(user)->events.push({ChannelEvent::Kind::Close, {}, 0});
    };
    state->callbacks.channel_exit_status_function = [](ssh_session, ssh_channel, int status,
                                                       void* user) {
      static_cast<ChannelState*>(user)->events.push({ChannelEvent::Kind::ExitStatus, {}, status});
    };
    state->callbacks.channel_exit_signal_function = [](ssh_session, ssh_channel, const char* signal,
                                                       int, const char*, const char*, void* user) {
      static_cast<ChannelState*>(user)->events.push(
          {ChannelEvent::Kind::ExitSignal, signal ? signal : "", 0});
    };
    ssh_set_channel_callbacks(channel, &state->callbacks);
    channels_.push_back(state);
    return state;
  }

  // A request that wants the server's reply, made in blocking mode (other channels keep
  // being served by libssh meanwhile).
  Expected<void, std::string> request_here(ChannelState& ch,
                                           const std::function<int(ssh_channel)>& request) {
    if (ch.channel == nullptr || !ssh_channel_is_open(ch.channel)) {
      return fail(std::string{"Channel send error"});
    }
    ssh_set_blocking(session_, 1);
    int rc = request(ch.channel);
    ssh_set_blocking(session_, 0);
    if (rc != SSH_OK) return fail(std::string{ssh_get_error(session_)});
    return {};
  }

  void enqueue_write(ChannelState& ch, std::string bytes, std::function<void(bool)> done) {
    if (ch.channel == nullptr || !ssh_channel_is_open(ch.channel)) return done(false);
    ch.queued_total += bytes.size();
    ch.pending += bytes;
    ch.writers.emplace_back(ch.queued_total, std::move(done));
    flush(ch);
  }

  void release_channel(const std::shared_ptr<ChannelState>& ch) {
    if (ch->channel != nullptr) {
      // libssh keeps a channel the server has not closed yet until its close arrives, and
      // would hand what comes before it to callbacks whose state is about to go.
      ssh_remove_channel_callbacks(ch->channel, &ch->callbacks);
      if (ssh_channel_is_open(ch->channel)) ssh_channel_close(ch->channel);
      ssh_channel_free(ch->channel);
      ch->channel = nullptr;
    }
    std::erase(channels_, ch);
    finish_writers(*ch, false);
  }

 private:
  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void main() {
    platform::set_thread_name("brivex-ssh");
    auto handshake = handshake_here();
    const bool shaken = handshake.has_value();
    handshake_done.push(std::move(handshake));
    if (shaken && !abandoned_) {
      auto auth =
          request_.authenticate ? request_.authenticate(session_, request_.user) : Result<void>{};
      const bool authenticated = auth.has_value() && !abandoned_;
      if (authenticated) live = true;
      auth_done.push(std::move(auth));
      if (authenticated) loop();
    }
    end();
  }

  Expected<void, std::string> handshake_here() {
    session_ = ssh_new();
    if (session_ == nullptr) return fail(std::string{"cannot create the SSH session"});
    int no = 0;
    long timeout = 10;
    ssh_options_set(session_, SSH_OPTIONS_FD, &fd_);
    ssh_options_set(session_, SSH_OPTIONS_HOST, request_.host.c_str());
    ssh_options_set(session_, SSH_OPTIONS_USER, request_.user.c_str());
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    ssh_options_set(session_, SSH_OPTIONS_NODELAY, &no);
    ssh_options_set(session_, SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange);
    if (ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS, kHostKeys) != SSH_OK) {
      // Builds without SHA-1 refuse "ssh-rsa"; keep the rest.
      ssh_options_set(session_, SSH_OPTIONS_HOSTKEYS,
                      "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,"
                      "rsa-sha2-512,rsa-sha2-256");
    }
    ssh_options_set(session_, SSH_OPTIONS_CIPHERS_C_S, kCiphers);
    ssh_options_set(session_, SSH_OPTIONS_CIPHERS_S_C, kCiphers);
    ssh_options_set(session_, SSH_OPTIONS_HMAC_C_S, kMacs);
    ssh_options_set(session_, SSH_OPTIONS_HMAC_S_C, kMacs);
    ssh_options_set(session_, SSH_OPTIONS_COMPRESSION_C_S, kCompression);
    ssh_options_set(session_, SSH_OPTIONS_COMPRESSION_S_C, kCompression);
    std::uint64_t rekey_bytes = std::uint64_t{1} << 30;
    // In seconds: libssh keeps it in milliseconds as an int, so a value given in
    // milliseconds would wrap negative and ask for a new key exchange after every packet.
    std::uint32_t rekey_seconds = 3600;
    ssh_options_set(session_, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
    ssh_options_set(session_, SSH_OPTIONS_REKEY_TIME, &rekey_seconds);

    if (ssh_connect(session_) != SSH_OK) return fail(std::string{ssh_get_error(session_)});
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session_, &key) != SSH_OK) {
      return fail(std::string{ssh_get_error(session_)});
    }
    char* base64 = nullptr;
    int rc = ssh_pki_export_pubkey_base64(key, &base64);
    ssh_key_free(key);
    if (rc != SSH_OK || base64 == nullptr) {
      return fail(std::string{"the server's host key cannot be read"});
    }
    std::string encoded{base64};
    ssh_string_free_char(base64);
    std::string bytes(encoded.size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                          encoded.data(), encoded.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
      return fail(std::string{"the server's host key cannot be read"});
    }
    bytes.resize(length);
    auto server_key = PublicKey::from_blob(std::move(bytes));
    if (!server_key) return fail("the server's host key cannot be read: " + server_key.error());
    if (!request_.check_host_key || !request_.check_host_key(*server_key)) {
      return fail(std::string{"the server's host key was refused"});
    }
    return {};
  }

  void loop() {
    ssh_set_blocking(session_, 0);
    event_ = ssh_event_new();
    ssh_event_add_session(event_, session_);
    ssh_event_add_fd(
        event_, wake_fd_, POLLIN,
        [](socket_t fd, int, void*) -> int {
          std::uint64_t count;
          while (::read(fd, &count, sizeof count) > 0) {
          }
          return 0;
        },
        nullptr);
    ssh_set_counters(session_, nullptr, &packets_);
    std::uint64_t seen_packets = packets_.in_packets;
    auto last_packet = Clock::now();
    int unanswered = 0;
    const auto interval = request_.settings.keepalive_interval;

    while (!stop_) {
      const auto due = last_packet + interval * (unanswered + 1);
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
      int timeout = static_cast<int>(std::clamp<long long>(wait.count(), 0, 1000));
      int rc = ssh_event_dopoll(event_, timeout);
      run_jobs(this);
      for (auto& ch : std::vector(channels_)) flush(*ch);
      if (rc == SSH_ERROR || !ssh_is_connected(session_) || abandoned_) break;
      if (packets_.in_packets != seen_packets) {
        seen_packets = packets_.in_packets;
        last_packet = Clock::now();
        unanswered = 0;
      } else if (Clock::now() >= due) {
        // A silent server is given up after the last unanswered keepalive.
        if (unanswered >= request_.settings.keepalive_max) break;
        send_keepalive();
        ++unanswered;
      }
    }
  }

  // libssh sends a global request only when it holds no answer to an earlier one: the first
  // call after an answer merely takes that answer. A second call then sends. While a
  // keepalive is still unanswered neither call sends; the silence is timed all the same.
  void send_keepalive() {
    const auto sent = packets_.out_packets;
    ssh_send_keepalive(session_);
    if (packets_.out_packets == sent) ssh_send_keepalive(session_);
  }

  void flush(ChannelState& ch) {
    while (!ch.pending.empty() && ch.channel != nullptr) {
      std::uint32_t window = ssh_channel_window_size(ch.channel);
      if (window == 0) break;
      std::size_t size = std::min<std::size_t>({ch.pending.size(), window, kMaxWrite});
      int n = ssh_channel_write(ch.channel, ch.pending.data(), static_cast<uint32_t>(size));
      if (n == SSH_ERROR) {
        ch.pending.clear();
        finish_writers(ch, false);
        return;
      }
      if (n <= 0) break;
      ch.pending.erase(0, static_cast<std::size_t>(n));
      ch.written_total += static_cast<std::uint64_t>(n);
    }
    while (!ch.writers.empty() && ch.writers.front().first <= ch.written_total) {
      auto done = std::move(ch.writers.front().second);
      ch.writers.pop_front();
      done(true);
    }
  }

  static void finish_writers(ChannelState& ch, bool ok) {
    auto writers = std::move(ch.writers);
    ch.writers.clear();
    for (auto& [target, done] : writers) done(ok);
  }

  // Runs the queued jobs with the live session, or with null once it has ended.
  void run_jobs(SessionCore* session) {
    std::deque<Job> batch;
    {
      std::lock_guard lock{jobs_mutex_};
      batch.swap(jobs_);
    }
    for (auto& job : batch) job(session);
  }

  void end() {
    live = false;
    ended.close();
    if (session_ == nullptr) {
      ::close(fd_);  // never handed to libssh
    } else if (disconnect_ && ssh_is_connected(session_)) {
      say_goodbye();
    } else {
      ssh_silent_disconnect(session_);  // closes the socket
    }
    {
      std::lock_guard lock{jobs_mutex_};
      stopped_ = true;
    }
    run_jobs(nullptr);
    // ssh_disconnect and ssh_silent_disconnect have freed every channel of the session
    // already: our handles are only forgotten here.
    for (auto& ch : channels_) {
      finish_writers(*ch, false);
      ch->channel = nullptr;
      ch->events.push({ChannelEvent::Kind::StreamEnd, {}, 0});
      ch->events.close();
    }
    channels_.clear();
    if (event_ != nullptr) {
      ssh_event_remove_fd(event_, wake_fd_);
      ssh_event_free(event_);
    }
    if (session_ != nullptr) ssh_free(session_);
    session_ = nullptr;
    event_ = nullptr;
  }

  // libssh writes one packet per poll turn and buffers the rest, and ssh_disconnect drops
  // that buffer, its own message included, and leaves a socket handed to it through
  // SSH_OPTIONS_FD open. So: send what is queued (the channels' EOF and close), let a poll
  // see the socket writable so that the disconnect message leaves at once, then close.
  void say_goodbye() {
    const auto deadline = Clock::now() + kGoodbyeLimit;
    ssh_blocking_flush(session_, static_cast<int>(kGoodbyeLimit.count()));
    if (event_ != nullptr) ssh_event_dopoll(event_, 0);
    const bool still_open = ssh_get_fd(session_) == fd_;
    ssh_disconnect(session_);
    if (still_open) close_after_goodbye(deadline);
  }

  // A socket closed with unread bytes in it resets the connection, and the server may lose
  // what was sent just before. Half-close, and read until the server closes its side.
  void close_after_goodbye(Clock::time_point deadline) const {
    ::shutdown(fd_, SHUT_WR);
    char discard[4096];
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd readable{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, discard, sizeof discard, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
    ::close(fd_);
  }

  int fd_;
  int wake_fd_ = -1;
  ConnectRequest request_;
  ssh_session session_ = nullptr;
  ssh_event event_ = nullptr;
  ssh_counter_struct packets_{};  // libssh counts into it for the session's whole life
  std::vector<std::shared_ptr<ChannelState>> channels_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> disconnect_{false};
  std::atomic<bool> abandoned_{false};
  std::mutex jobs_mutex_;
  std::deque<Job> jobs_;
  bool stopped_ = false;
};

namespace {

// Runs `job` on the session thread and resumes the caller on its own executor.
// Callers name their job before awaiting: GCC 12 destroys a capturing temporary twice when
// it stands inside a co_await expression.
template <class T>
asio::awaitable<T> on_session(const std::shared_ptr<SessionCore>& core,
                              std::function<T(SessionCore*)> job) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [core, job = std::move(job)](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        core->post([job = std::move(job), executor, h](SessionCore* session) mutable {
          T result = job(session);
          asio::post(executor, [h, result = std::move(result)]() mutable {
            std::move (*h)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

// Opens a TCP connection to the first address that accepts, before `deadline`.
asio::awaitable<Expected<int, std::string>> open_tcp(const std::string& host, std::uint16_t port,
                                                     Clock::time_point deadline, bool& timed_out) {
  auto executor = co_await asio::this_coro::executor;
  // Shared with the timer's handler, which may run after this frame is gone.
  struct Attempt {
    explicit Attempt(const asio::any_io_executor& ex) : resolver(ex), socket(ex) {}
    tcp::resolver resolver;
    tcp::socket socket;
    std::atomic<bool> timed_out{false};
  };
  auto attempt = std::make_shared<Attempt>(executor);
  asio::steady_timer timer{executor, deadline};
  timer.async_wait([attempt](boost::system::error_code ec) {
    if (ec) return;
    attempt->timed_out = true;
    attempt->resolver.cancel();
    boost::system::error_code ignored;
    attempt->socket.close(ignored);
  });
  auto finish = [&](Expected<int, std::string> result) {
    timer.cancel();
    timed_out = attempt->timed_out;
    return result;
  };
  boost::system::error_code ec;
  auto endpoints = co_await attempt->resolver.async_resolve(
      host, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || attempt->timed_out)
    co_return finish(fail(ec ? ec.message() : std::string{"timed out"}));
  if (endpoints.empty()) co_return finish(fail(std::string{"no address for the host name"}));
  std::string last_error;
  for (const auto& entry : endpoints) {
    if (attempt->timed_out) break;
    boost::system::error_code open_ec;
    attempt->socket.open(entry.endpoint().protocol(), open_ec);
    if (open_ec) {
      last_error = open_ec.message();
      continue;
    }
    // Never inherited by a program we start (the update's installer).
    ::fcntl(attempt->socket.native_handle(), F_SETFD, FD_CLOEXEC);
    co_await attempt->socket.async_connect(entry.endpoint(),
                                           asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !attempt->timed_out) {
      co_return finish(attempt->socket.release());
    }
    last_error = ec.message();
    boost::system::error_code ignored;
    attempt->socket.close(ignored);
  }
  co_return finish(fail(last_error));
}

// Starts a timer that abandons the session's blocked call when `limit` passes.
std::shared_ptr<asio::steady_timer> watchdog(asio::any_io_executor executor,
                                             std::shared_ptr<SessionCore> core,
                                             Clock::time_point deadline,
                                             std::shared_ptr<std::atomic<bool>> fired) {
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline);
  timer->async_wait([core, fired](boost::system::error_code ec) {
    if (ec) return;
    *fired = true;
    core->abandon();
  });
  return timer;
}

}  // namespace

// ---- SshConnection ---------------------------------------------------------------------

SshConnection::SshConnection(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}
SshConnection::~SshConnection() { core_->request_stop(false); }
bool SshConnection::live() const noexcept { return core_->live; }
asio::awaitable<void> SshConnection::wait_ended() { (void)co_await core_->ended.receive(); }
void SshConnection::disconnect() { core_->request_stop(true); }

asio::awaitable<Expected<std::shared_ptr<SshConnection>, ConnectFailure>> SshConnection::connect(
    ConnectRequest request) {
  auto executor = co_await asio::this_coro::executor;
  const auto connect_deadline = Clock::now() + request.connect_limit;
  const auto auth_limit = request.auth_limit;
  bool tcp_timed_out = false;
  auto fd = co_await open_tcp(request.host, request.port, connect_deadline, tcp_timed_out);
  if (!fd) {
    ConnectFailure failure;
    failure.phase =
        tcp_timed_out ? ConnectFailure::Phase::ConnectTimedOut : ConnectFailure::Phase::Connect;
    failure.text = fd.error();
    co_return fail(std::move(failure));
  }

  auto core = std::make_shared<SessionCore>(*fd, std::move(request));
  auto fired = std::make_shared<std::atomic<bool>>(false);
  auto timer = watchdog(executor, core, connect_deadline, fired);
  core->start();
  auto handshake = co_await core->handshake_done.pop();
  timer->cancel();
  if (*fired || !handshake || !*handshake) {
    ConnectFailure failure;
    failure.phase =
        *fired ? ConnectFailure::Phase::ConnectTimedOut : ConnectFailure::Phase::Connect;
    if (handshake && !*handshake) failure.text = handshake->error();
    co_return fail(std::move(failure));
  }

  timer = watchdog(executor, core, Clock::now() + auth_limit, fired);
  auto auth = co_await core->auth_done.pop();
  timer->cancel();
  if (*fired || !auth || !*auth) {
    ConnectFailure failure;
    failure.phase =
        *fired ? ConnectFailure::Phase::AuthenticateTimedOut : ConnectFailure::Phase::Authenticate;
    if (auth && !*auth) failure.error = auth->error();
    co_return fail(std::move(failure));
  }
  co_return std::make_shared<SshConnection>(std::move(core));
}

asio::awaitable<Expected<std::shared_ptr<SshChannel>, std::string>>
SshConnection::open_session_channel() {
  using Opened = std::pair<std::shared_ptr<ChannelState>, std::string>;
  std::function<Opened(SessionCore*)> job = [](SessionCore* session) -> Opened {
    if (session == nullptr) return {nullptr, "Channel send error"};
    std::string error;
    auto state = session->open_channel_here(error);
    return {state, error};
  };
  auto opened = co_await on_session<Opened>(core_, std::move(job));
  if (!opened.first) co_return fail(std::move(opened.second));
  co_return std::make_shared<SshChannel>(core_, std::move(opened.first));
}

// ---- SshChannel ------------------------------------------------------------------------

SshChannel::SshChannel(std::shared_ptr<SessionCore> core, std::shared_ptr<ChannelState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

SshChannel::~SshChannel() {
  core_->post([state = state_](SessionCore* session) {
    if (session != nullptr) session->release_channel(state);
  });
}

namespace {
using Outcome = Expected<void, std::string>;
}

asio::awaitable<Outcome> SshChannel::request_pty(std::string term, std::uint32_t cols,
                                                 std::uint32_t rows) {
  std::function<Outcome(SessionCore*)> job = [state = state_, term, cols,
                                              rows](SessionCore* session) -> Outcome {
    if (session == nullptr) return fail(std::string{"Channel send error"});
    return session->request_here(*state, [&](ssh_channel ch) {
      return ssh_channel_request_pty_size(ch, term.c_str(), static_cast<int>(cols),
                                          static_cast<int>(rows));
    });
  };
  co_return co_await on_session<Outcome>(core_, std::move(job));
}

asio::awaitable<Outcome> SshChannel::request_shell() {
  std::function<Outcome(SessionCore*)> job = [state = state_](SessionCore* session) -> Outcome {
    if (session == nullptr) return fail(std::string{"Channel send error"});
    return session->request_here(*state,
                                 [](ssh_channel ch) { return ssh_channel_request_shell(ch); });
  };
  co_return co_await on_session<Outcome>(core_, std::move(job));
}

asio::awaitable<Outcome> SshChannel::request_exec(std::string command) {
  std::function<Outcome(SessionCore*)> job = [state = state_,
                                              command](SessionCore* session) -> Outcome {
    if (session == nullptr) return fail(std::string{"Channel send error"});
    return session->request_here(
        *state, [&](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); });
  };
  co_return co_await on_session<Outcome>(core_, std::move(job));
}

asio::awaitable<bool> SshChannel::write(std::string bytes) {
  if (bytes.empty()) co_return core_->live.load();
  auto initiation = [core = core_, state = state_, bytes = std::move(bytes)](auto handler) mutable {
    auto executor = asio::get_associated_executor(handler);
    auto h = std::make_shared<decltype(handler)>(std::move(handler));
    auto done = [executor, h](bool ok) { asio::post(executor, [h, ok] { std::move (*h)(ok); }); };
    core->post([state, bytes = std::move(bytes), done](SessionCore* session) mutable {
      if (session == nullptr) return done(false);
      session->enqueue_write(*state, std::move(bytes), done);
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      std::move(initiation), asio::use_awaitable);
}

asio::awaitable<bool> SshChannel::window_change(std::uint32_t cols, std::uint32_t rows) {
  std::function<bool(SessionCore*)> job = [state = state_, cols, rows](SessionCore* session) {
    if (session == nullptr || state->channel == nullptr) return false;
    return ssh_channel_change_pty_size(state->channel, static_cast<int>(cols),
                                       static_cast<int>(rows)) == SSH_OK;
  };
  co_return co_await on_session<bool>(core_, std::move(job));
}

asio::awaitable<bool> SshChannel::send_eof() {
  std::function<bool(SessionCore*)> job = [state = state_](SessionCore* session) {
    if (session == nullptr || state->channel == nullptr) return false;
    return ssh_channel_send_eof(state->channel) == SSH_OK;
  };
  co_return co_await on_session<bool>(core_, std::move(job));
}

asio::awaitable<bool> SshChannel::send_signal(std::string name) {
  std::function<bool(SessionCore*)> job = [state = state_, name](SessionCore* session) {
    if (session == nullptr || state->channel == nullptr) return false;
    return ssh_channel_request_send_signal(state->channel, name.c_str()) == SSH_OK;
  };
  co_return co_await on_session<bool>(core_, std::move(job));
}

asio::awaitable<bool> SshChannel::close() {
  std::function<bool(SessionCore*)> job = [state = state_](SessionCore* session) {
    if (session == nullptr || state->channel == nullptr) return false;
    return ssh_channel_close(state->channel) == SSH_OK;
  };
  co_return co_await on_session<bool>(core_, std::move(job));
}

asio::awaitable<ChannelEvent> SshChannel::next_event() {
  auto event = co_await state_->events.pop();
  if (!event) co_return ChannelEvent{ChannelEvent::Kind::StreamEnd, {}, 0};
  co_return std::move(*event);
}

std::optional<ChannelEvent> SshChannel::try_next_event() { return state_->events.try_pop(); }

asio::awaitable<void> SshChannel::wait_event_until(Clock::time_point deadline) {
  co_await state_->events.wait_until(deadline);
}

}  // namespace brivex::ssh
