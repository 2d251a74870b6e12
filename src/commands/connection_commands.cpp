#include "commands/connection_commands.hpp"

#include <sodium.h>

#include "core/data_dir.hpp"
#include "profiles/store.hpp"

namespace brivex::commands {

namespace {

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::filesystem::path> known_hosts_path() {
  return data_dir().transform(
      [](const std::filesystem::path& folder) { return folder / "known_hosts"; });
}

// The answer of a command that answers nothing but its success.
Json nothing() { return Json(); }

}  // namespace

Json terminal_event_json(const ssh::TerminalEvent& event) {
  Json message;
  if (const auto* output = std::get_if<ssh::TerminalOutput>(&event)) {
    message["type"] = "output";
    message["data"] = base64(output->bytes);
    return message;
  }
  const bool lost = std::get<ssh::TerminalExit>(event).lost;
  message["type"] = "exit";
  message["kind"] = lost ? "lost" : "finished";
  message["reason"] = lost ? "Conexión perdida" : "La sesión terminó";
  return message;
}

CommandResult connect(shell::AppHandle, std::string name, State<ssh::SessionManager> sessions,
                      State<PendingHostKeys> pending) {
  auto profile = profiles::load_profile(name);
  if (!profile) co_return fail(profile.error());
  auto path = known_hosts_path();
  if (!path) co_return fail(path.error());
  const std::string id = ssh::pending_key_id(profile->host, profile->port);
  auto outcome = co_await sessions->ssh_connect(*profile, *path, false);
  if (std::holds_alternative<ssh::Connected>(outcome)) co_return Json();
  if (auto* error = std::get_if<AppError>(&outcome)) co_return fail(std::move(*error));
  auto& refused = std::get<ssh::HostKeyOutcome>(outcome);
  const bool unknown = refused.kind == ssh::HostKeyVerdict::Unknown;
  std::string fingerprint = refused.fingerprint;
  {
    std::lock_guard lock{pending->mutex};
    pending->keys.insert_or_assign(id, std::move(refused));
  }
  co_return fail(unknown ? AppError::host_key_unknown(std::move(fingerprint))
                         : AppError::host_key_changed(std::move(fingerprint)));
}

CommandResult trust_host_key(shell::AppHandle, std::string name, std::string fingerprint,
                             State<PendingHostKeys> pending) {
  auto profile = profiles::load_profile(name);
  if (!profile) co_return fail(profile.error());
  const std::string id = ssh::pending_key_id(profile->host, profile->port);
  std::optional<ssh::PublicKey> key;
  {
    std::lock_guard lock{pending->mutex};
    auto it = pending->keys.find(id);
    // Only an unknown key with exactly this fingerprint: a changed key is never trusted here.
    if (it != pending->keys.end() && it->second.kind == ssh::HostKeyVerdict::Unknown &&
        it->second.fingerprint == fingerprint) {
      key = std::move(it->second.key);
      pending->keys.erase(it);
    }
  }
  if (!key) co_return fail(AppError::host_key_mismatch());
  auto path = known_hosts_path();
  if (!path) co_return fail(path.error());
  co_return ssh::known_hosts_line(profile->host, profile->port, *key)
      .and_then([&](const std::string& line) { return ssh::append_known_host(*path, line); })
      .transform(nothing);
}

CommandResult open_terminal(shell::AppHandle, std::string name, std::uint32_t cols,
                            std::uint32_t rows, shell::Channel on_event,
                            State<ssh::SessionManager> sessions) {
  // The page acknowledges the output bytes its widget has parsed; they reach the terminal
  // once its id is known (the totals are running ones, so an early one lost costs nothing).
  auto terminal = std::make_shared<std::atomic<std::uint32_t>>(0);
  on_event.on_acknowledged(
      [terminal, weak = std::weak_ptr<ssh::SessionManager>(sessions.value)](std::uint64_t total) {
        const auto id = terminal->load();
        if (auto manager = weak.lock(); manager && id != 0) manager->acknowledge_output(id, total);
      });
  auto sink = [on_event](const ssh::TerminalEvent& event) {
    (void)on_event.send(terminal_event_json(event));
  };
  auto id = co_await sessions->open_terminal(std::move(name), cols, rows, std::move(sink));
  if (!id) co_return fail(id.error());
  terminal->store(*id);
  co_return Json(*id);
}

CommandResult terminal_input(shell::AppHandle, std::uint32_t id, std::string data,
                             State<ssh::SessionManager> sessions) {
  ssh::TerminalCommand command;
  command.kind = ssh::TerminalCommand::Kind::Input;
  command.bytes = std::move(data);
  auto sent = co_await sessions->send_to_terminal(id, std::move(command));
  co_return sent.transform(nothing);
}

CommandResult terminal_resize(shell::AppHandle, std::uint32_t id, std::uint32_t cols,
                              std::uint32_t rows, State<ssh::SessionManager> sessions) {
  ssh::TerminalCommand command;
  command.kind = ssh::TerminalCommand::Kind::Resize;
  command.cols = cols;
  command.rows = rows;
  auto sent = co_await sessions->send_to_terminal(id, std::move(command));
  co_return sent.transform(nothing);
}

CommandResult close_terminal(shell::AppHandle, std::uint32_t id,
                             State<ssh::SessionManager> sessions) {
  co_return sessions->close_terminal(id).transform(nothing);
}

}  // namespace brivex::commands
