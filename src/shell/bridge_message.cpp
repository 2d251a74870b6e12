#include "shell/bridge_message.hpp"

namespace brivex::shell {

using json = nlohmann::ordered_json;

Expected<PageCall, std::string> parse_page_call(std::string_view message) {
  json parsed = json::parse(message, nullptr, false);
  auto command = parsed.is_object() ? parsed.find("cmd") : parsed.end();
  if (command == parsed.end() || !command->is_string()) {
    return fail(std::string{"malformed command message"});
  }
  PageCall call;
  call.command = command->get<std::string>();
  auto args = parsed.find("args");
  call.args = args != parsed.end() && args->is_object() ? std::move(*args) : json::object();
  return call;
}

std::optional<std::uint64_t> parse_channel_ref(std::string_view text) noexcept {
  if (!text.starts_with(kChannelPrefix)) return std::nullopt;
  const std::string_view digits = text.substr(kChannelPrefix.size());
  if (digits.empty() || digits.size() > kMaxChannelDigits) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return id;
}

bool is_builtin(std::string_view command) noexcept { return command.starts_with(kBuiltinPrefix); }

Expected<BuiltinCall, std::string> parse_builtin(const PageCall& call, std::string_view label,
                                                 const Grants& grants) {
  const std::string& command = call.command;
  auto granted = grants.find(label);
  if (granted == grants.end() || granted->second.count(command) == 0) {
    return fail(command + " not allowed on window \"" + std::string{label} + "\"");
  }
  using Kind = BuiltinCall::Kind;
  const bool listen = command == "plugin:event|listen";
  if (listen || command == "plugin:event|unlisten") {
    auto event = call.args.find("event");
    if (event == call.args.end() || !event->is_string()) {
      return fail("invalid args `event` for command `" + command + "`");
    }
    BuiltinCall out{listen ? Kind::Listen : Kind::Unlisten, event->get<std::string>(), nullptr};
    if (listen) out.listener = call.args.value("handler", json());
    return out;
  }
  if (command == "plugin:app|version") return BuiltinCall{Kind::AppVersion, {}, nullptr};
  if (command == "plugin:app|name") return BuiltinCall{Kind::AppName, {}, nullptr};
  if (command == "plugin:app|identifier") return BuiltinCall{Kind::AppIdentifier, {}, nullptr};
  return fail("command " + command + " not found");
}

std::string to_page_json(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string reply_text(bool ok, json value) {
  json envelope = json::object();
  envelope[ok ? "ok" : "err"] = std::move(value);
  return to_page_json(envelope);
}

std::string deliver_script(std::uint64_t channel, const json& message) {
  return "window.__BRIVEX__.__deliver(" + std::to_string(channel) + "," + to_page_json(message) +
         ");";
}

std::string emit_script(std::string_view event, const json& payload) {
  return "window.__BRIVEX__.__emit(" + to_page_json(json(event)) + "," + to_page_json(payload) +
         ");";
}

}  // namespace brivex::shell
