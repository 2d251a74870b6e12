#include "mcp/assistant_connection.hpp"

#include <unistd.h>

#include <variant>

#include "mcp/tool_text.hpp"
#include "profiles/store.hpp"
#include "ssh/session_manager.hpp"

namespace brivex::mcp {

namespace asio = boost::asio;

std::optional<std::vector<profiles::Profile>> load_profiles_for_mcp(
    const std::filesystem::path& path) {
  auto profiles = profiles::parse_profiles(path);
  if (profiles) return std::move(*profiles);
  const std::string line =
      "brivex: no se pudieron leer los perfiles para el MCP: " + profiles.error().message() + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  return std::nullopt;
}

Expected<profiles::Profile, std::string> find_mcp_profile(const std::filesystem::path& path,
                                                          const std::string& server) {
  auto profiles = load_profiles_for_mcp(path);
  if (profiles) {
    for (auto& profile : *profiles) {
      if (profile.name == server && profile.mcp_enabled) return std::move(profile);
    }
  }
  return fail(std::string{kNotAvailable});
}

std::shared_ptr<ssh::SshConnection> check_mcp_connection(ToolContext& context,
                                                         const std::string& name) {
  if (!context.sessions) return nullptr;
  auto lookup = context.sessions->find_connection(name, true);
  switch (lookup.kind) {
    case ssh::ConnectionLookup::Kind::Live: return std::move(lookup.connection);
    case ssh::ConnectionLookup::Kind::Ended:
      // find_connection took the ended entry out of the map.
      context.events.send(ConnectionEvent{name, false});
      return nullptr;
    case ssh::ConnectionLookup::Kind::Absent: break;
  }
  return nullptr;
}

asio::awaitable<Expected<std::shared_ptr<ssh::SshConnection>, std::string>> mcp_connection(
    std::shared_ptr<ToolContext> context, std::string server) {
  auto profile = find_mcp_profile(context->profiles_path, server);
  if (!profile) co_return fail(std::move(profile.error()));
  if (auto live = check_mcp_connection(*context, profile->name)) co_return live;
  if (!context->sessions) co_return fail(std::string{kDisconnected});
  const std::string name = profile->name;
  // A server stopped or restarted meanwhile has collected its connections already: one
  // finished after that is not kept.
  const std::uint64_t generation = context->events.generation();
  auto current = [weak = std::weak_ptr<ToolContext>(context), generation] {
    auto c = weak.lock();
    return c && c->events.generation() == generation;
  };
  auto outcome = co_await context->sessions->ssh_connect(std::move(*profile),
                                                         context->known_hosts_path, true, current);
  if (auto* failed = std::get_if<AppError>(&outcome)) co_return fail(failed->message());
  // The offered key is dropped: only the user's own connect may lead to trusting it.
  if (std::holds_alternative<ssh::HostKeyOutcome>(outcome)) {
    co_return fail(std::string{kHostKeyNotConfirmed});
  }
  if (!current()) co_return fail(std::string{kRequestCancelled});
  if (!find_mcp_profile(context->profiles_path, server)) {
    context->sessions->remove(name, true);
    co_return fail(std::string{kNotAvailable});
  }
  (void)context->events.send_in(generation, ConnectionEvent{name, true});
  if (auto live = check_mcp_connection(*context, name)) co_return live;
  co_return fail(std::string{kDisconnected});
}

}  // namespace brivex::mcp
