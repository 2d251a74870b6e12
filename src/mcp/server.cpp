#include "mcp/server.hpp"

#include <fcntl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/data_dir.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "mcp/approvals.hpp"
#include "mcp/http.hpp"
#include "mcp/redaction.hpp"
#include "mcp/tools.hpp"
#include "ssh/session_manager.hpp"

namespace brivex::mcp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The line the user pastes into a shell to register the bridge with Claude Code for the
// whole user. Claude Code refuses to add a name it already has, so the line first removes an
// earlier registration of the same scope (the one an old token or port left) and then adds
// this one. sh, bash, zsh and fish hide the removal's "not found" of a first registration;
// csh, which reads "2>" otherwise, shows it, and registers all the same. The token appears
// once: the dialog hides it by replacing its first occurrence.
std::string registration_command(std::uint16_t port, const std::string& token) {
  return "claude mcp remove --scope user brivex 2>/dev/null; "
         "claude mcp add --scope user --transport http brivex http://127.0.0.1:" +
         std::to_string(port) + "/mcp --header \"Authorization: Bearer " + token + "\"";
}

// A listener on 127.0.0.1:port, or the text that says why there is none.
Expected<tcp::acceptor, std::string> open_listener(std::uint16_t port) {
  tcp::acceptor acceptor{asio::make_strand(runtime::context())};
  boost::system::error_code ec;
  const tcp::endpoint endpoint{asio::ip::make_address_v4("127.0.0.1"), port};
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    // Never inherited by a program we start (the update's installer).
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    // A restart on the same port must not wait for old connections in TIME_WAIT; Linux
    // still refuses a second listener on a port that is taken.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(128, ec);
  if (!ec) return acceptor;
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (ec == asio::error::address_in_use) {
    return fail("El puerto " + std::to_string(port) + " está ocupado");
  }
  return fail("No se pudo abrir el puerto " + std::to_string(port) + ": " + ec.message());
}

// What the server's error says when the token file cannot be read.
std::string token_failure(const AppError& error) {
  return "No se pudo leer el token del MCP: " + error.message();
}

// The server's task: serves, then tells the page when it ended by itself.
asio::awaitable<void> server_task(std::shared_ptr<HttpServer> server,
                                  std::shared_ptr<ServerRuntime> runtime,
                                  std::shared_ptr<ToolContext> context, std::uint64_t generation,
                                  std::uint16_t port) {
  const auto failure = co_await server->serve();
  std::optional<std::string> text;
  {
    std::lock_guard lock{runtime->mutex};
    if (runtime->generation != generation || !runtime->serving) co_return;
    runtime->serving.reset();
    text = failure ? "El servidor MCP se detuvo: " + *failure : "El servidor MCP se detuvo";
    runtime->last_error = text;
  }
  context->events.send(ServerEvent{false, port, text});
}

}  // namespace

nlohmann::ordered_json to_json(const McpStatus& status) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["enabled"] = status.enabled;
  json["port"] = status.port;
  json["running"] = status.running;
  json["error"] = status.error ? nlohmann::ordered_json(*status.error) : nullptr;
  json["token"] = status.token;
  json["addCommand"] = status.add_command;
  json["autoApprove"] = status.auto_approve;
  return json;
}

McpServer::McpServer(std::filesystem::path token_path, std::shared_ptr<ToolContext> context)
    : token_path_(std::move(token_path)),
      context_(std::move(context)),
      token_slot_(std::make_shared<TokenSlot>()),
      runtime_(std::make_shared<ServerRuntime>()),
      lock_(runtime::context().get_executor()) {
  auto* ctx = context_.get();
  context_->audit->folder = context_->audit_path;
  context_->audit->send_event = [ctx](CallEvent event) {
    return ctx->events.send(std::move(event));
  };
}

McpServer::~McpServer() {
  std::shared_ptr<HttpServer> serving;
  {
    std::lock_guard lock{runtime_->mutex};
    serving = std::move(runtime_->serving);
  }
  if (serving) serving->stop();
}

asio::awaitable<Result<void>> McpServer::start(std::uint16_t port) {
  auto held = co_await lock_.scoped();
  co_return co_await start_locked(port);
}

asio::awaitable<void> McpServer::stop() {
  auto held = co_await lock_.scoped();
  co_await stop_locked();
}

asio::awaitable<Result<void>> McpServer::set_enabled(bool enabled, std::uint16_t port) {
  if (port == 0) co_return fail(AppError::io("El puerto debe estar entre 1 y 65535"));
  // The write under the lock too: two switches at once then keep in the file the one the
  // server follows, whichever thread each runs on.
  auto held = co_await lock_.scoped();
  auto written = data_dir().and_then([&](const std::filesystem::path& folder) {
    return write_settings(folder / "settings.toml", McpSettings{enabled, port});
  });
  if (!written) co_return written;
  if (enabled) {
    (void)co_await start_locked(port);  // a failure is recorded as the server's error
  } else {
    co_await stop_locked();
  }
  co_return Result<void>{};
}

void McpServer::set_token(std::string token) {
  set_endpoint_token(token);
  token_slot_->set(std::move(token));
}

asio::awaitable<Result<void>> McpServer::regenerate_token() {
  auto held = co_await lock_.scoped();
  auto token = generate_token(token_path_);
  if (!token) co_return fail(std::move(token).error());
  set_token(std::move(*token));
  const auto running = serving_port();
  if (!running) co_return Result<void>{};
  co_await stop_locked();
  co_return co_await start_locked(*running);
}

void McpServer::set_auto_approve(bool enabled) { context_->approvals.set_auto_approve(enabled); }

void McpServer::answer(std::uint64_t id, bool approved, std::optional<std::string> reason) {
  mcp::answer(context_->approvals, id, approved, std::move(reason));
}

void McpServer::withdraw(const std::string& profile) {
  context_->approvals.withdraw(profile);
  (void)send_event(ConnectionEvent{profile, false});
}

void McpServer::subscribe(std::function<bool(McpEvent)> subscriber) {
  context_->events.subscribe(std::move(subscriber));
}

std::optional<std::uint16_t> McpServer::serving_port() const {
  std::lock_guard lock{runtime_->mutex};
  if (!runtime_->serving) return std::nullopt;
  return runtime_->port;
}

asio::awaitable<Result<void>> McpServer::start_locked(std::uint16_t port) {
  if (serving_port() == port) co_return Result<void>{};
  co_await stop_locked();

  auto token = read_or_create_token(token_path_);
  if (!token) {
    const std::string text = token_failure(token.error());
    record_error(port, text);
    co_return fail(AppError::io(text));
  }
  set_token(*token);

  auto listener = open_listener(port);
  if (!listener) {
    record_error(port, listener.error());
    co_return fail(AppError::io(listener.error()));
  }
  // The HTTP side knows the tool bodies only as this runner over the record.
  auto server =
      std::make_shared<HttpServer>(std::move(*listener), port, token_slot_,
                                   std::bind_front(&run_tool, context_), HttpServer::Settings{});
  {
    std::lock_guard lock{runtime_->mutex};
    const std::uint64_t generation = ++runtime_->generation;
    context_->events.set_generation(generation);
    runtime_->serving = server;
    runtime_->port = port;
    runtime_->last_error.reset();
    asio::co_spawn(server->executor(), server_task(server, runtime_, context_, generation, port),
                   asio::detached);
  }
  context_->approvals.restart();
  send_event(ServerEvent{true, port, std::nullopt});
  co_return Result<void>{};
}

asio::awaitable<void> McpServer::stop_locked() {
  context_->approvals.stop();
  // Before the assistant's connections are collected: one that a call finishes later is
  // then dropped instead of stored.
  context_->events.set_generation(0);
  std::shared_ptr<HttpServer> server;
  std::uint16_t port = 0;
  {
    std::lock_guard lock{runtime_->mutex};
    runtime_->last_error.reset();
    server = std::move(runtime_->serving);
    runtime_->serving.reset();
    port = runtime_->port;
  }
  if (!server) co_return;
  server->stop();
  if (!co_await server->wait_ended(kStopWait)) server->abort();

  // The assistant's connections end with the server; the user's stay.
  std::vector<std::string> closed;
  if (context_->sessions) {
    auto taken =
        context_->sessions->take_if([](const ssh::ConnectionKey& key) { return key.assistant; });
    for (auto& [key, connection] : taken) {
      connection->disconnect();
      connection.reset();
      closed.push_back(key.name);
    }
  }
  std::sort(closed.begin(), closed.end());
  for (auto& name : closed) send_event(ConnectionEvent{std::move(name), false});
  send_event(ServerEvent{false, port, std::nullopt});
}

void McpServer::record_error(std::uint16_t port, std::string text) {
  {
    std::lock_guard lock{runtime_->mutex};
    runtime_->last_error = text;
  }
  send_event(ServerEvent{false, port, std::move(text)});
}

std::optional<std::string> McpServer::error() const {
  std::lock_guard lock{runtime_->mutex};
  return runtime_->last_error;
}

Result<McpStatus> McpServer::status() const {
  auto settings = data_dir().and_then(
      [](const std::filesystem::path& folder) { return load_settings(folder / "settings.toml"); });
  if (!settings) return fail(settings.error());
  McpStatus status;
  status.enabled = settings->enabled;
  status.port = settings->port;
  {
    std::lock_guard lock{runtime_->mutex};
    status.running = runtime_->serving != nullptr;
    status.error = runtime_->last_error;
  }
  status.auto_approve = context_->approvals.auto_approve;
  auto token = read_or_create_token(token_path_);
  if (!token) {
    // A token that cannot be read is the server's error, shown where the page shows it; no
    // command can carry a token then.
    status.error = token_failure(token.error());
    return status;
  }
  status.token = *token;
  status.add_command = registration_command(settings->port, *token);
  return status;
}

}  // namespace brivex::mcp
