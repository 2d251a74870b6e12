#include "ssh/agent_auth.hpp"

#include <utility>

namespace brivex::ssh {

Result<void> agent_authenticate(ssh_session session, const std::string& user,
                                const std::optional<std::filesystem::path>& agent,
                                AgentLimit limit) {
  if (!agent) return fail(AppError::agent_unavailable());
  auto client = AgentClient::connect(*agent);
  if (!client) return fail(AppError::agent_unavailable());
  // An agent that never answers (or waits for the user to confirm a signature) would
  // otherwise hold the session thread past the connect's limit.
  client->limit_to(limit);
  auto identities = client->identities();
  if (!identities) return fail(AppError::agent_unavailable());
  if (identities->empty()) return fail(AppError::agent_empty());

  SignFunction sign = [&client](const agent::SignRequest& request) {
    return client->sign(request.key_blob, request.data, request.flags);
  };
  // libssh lets go of the agent socket it holds for the next one without closing it: each
  // one it held before is closed here.
  int handed = -1;
  for (const auto& identity : *identities) {
    // A signature that did not come in time reads as a refusal to libssh.
    if (limit.passed()) return fail(AppError::agent_unavailable());
    if (!ssh_is_connected(session)) {
      return fail(AppError::network("la conexión se cerró durante la autenticación"));
    }
    auto relay = OneKeyRelay::start(identity, sign);
    if (!relay) continue;
    UniqueFd peer = relay->take_peer();
    const UniqueFd superseded{std::exchange(handed, peer.release())};
    ssh_set_agent_socket(session, handed);  // libssh owns it from here
    const int rc = ssh_userauth_agent(session, user.c_str());
    if (rc == SSH_AUTH_SUCCESS) return {};
    // An agent that hung up signs nothing more, and the server has refused nobody.
    if (client->is_broken()) return fail(AppError::agent_unavailable());
    // Refused, partly accepted (we offer nothing more) or the agent declined to sign: next key.
  }
  if (limit.passed()) return fail(AppError::agent_unavailable());
  return fail(AppError::auth_rejected(user));
}

}  // namespace brivex::ssh
