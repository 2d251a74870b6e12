#include "ssh/agent_auth.hpp"

#include <atomic>
#include <string_view>
#include <utility>

namespace brivex::ssh {

namespace {

constexpr std::string_view kClosed = "la conexión se cerró durante la autenticación";

}  // namespace

Result<void> agent_authenticate(ssh_session session, const std::string& user,
                                const std::optional<std::filesystem::path>& agent,
                                AgentLimit limit) {
  if (!agent) return fail(AppError::agent_unavailable());
  auto client = AgentClient::connect(*agent);
  if (!client) return fail(AppError::agent_unavailable());
  // An agent that never answers (or waits for the user to confirm a signature) would
  // otherwise hold the session thread past the connect's limit.
  client->limit_to(limit);
  // An agent that still had our request when the time was up is there, only late.
  const auto agent_failed = [&client] {
    return client->is_late() ? AppError::agent_no_answer() : AppError::agent_unavailable();
  };
  auto identities = client->identities();
  if (!identities) return fail(agent_failed());
  if (identities->empty()) return fail(AppError::agent_empty());

  // The first key the server was willing to take and the agent would not sign with: when no
  // key gets in, that is the answer, not the server's refusal.
  std::optional<std::string> declined_key;
  // libssh lets go of the agent socket it holds for the next one without closing it: each
  // one it held before is closed here.
  int handed = -1;
  for (const auto& identity : *identities) {
    // A signature that did not come in time reads as a refusal to libssh.
    if (limit.passed()) return fail(AppError::agent_unavailable());
    if (!ssh_is_connected(session)) return fail(AppError::network(std::string{kClosed}));
    // Set on the relay's thread, before its answer reaches libssh.
    std::atomic<bool> declined{false};
    SignFunction sign = [&client, &declined](const agent::SignRequest& request) {
      auto signature = client->sign(request.key_blob, request.data, request.flags);
      if (!signature && signature.error().kind == AgentError::Kind::Refused) declined = true;
      return signature;
    };
    auto relay = OneKeyRelay::start(identity, sign);
    if (!relay) continue;
    UniqueFd peer = relay->take_peer();
    const UniqueFd superseded{std::exchange(handed, peer.release())};
    ssh_set_agent_socket(session, handed);  // libssh owns it from here
    const int rc = ssh_userauth_agent(session, user.c_str());
    if (rc == SSH_AUTH_SUCCESS) return {};
    // An agent that hung up signs nothing more, and the server has refused nobody.
    if (client->is_broken()) return fail(agent_failed());
    if (declined && !declined_key) declined_key = relay->shown_key().fingerprint();
    // Refused, partly accepted (we offer nothing more) or the agent declined to sign: next key.
  }
  if (limit.passed()) return fail(AppError::agent_unavailable());
  if (declined_key) return fail(AppError::agent_refused_to_sign(*declined_key));
  return fail(AppError::auth_rejected(user));
}

}  // namespace brivex::ssh
