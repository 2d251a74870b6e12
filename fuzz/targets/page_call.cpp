// The page's messages and the readers of their arguments: the call itself, the built-ins
// against a window's grants, channel references, and every argument through each of the
// commands' argument readers (text, flag, the unsigned widths, a profile).
#include <cstdint>

#include "core/json_read.hpp"
#include "fuzz_support.hpp"
#include "profiles/profile.hpp"
#include "shell/bridge_message.hpp"

using namespace brivex;
using namespace brivex::shell;

namespace {

void read_argument_every_way(const json_read::Json& value) {
  if (auto s = json_read::string(value); s && value.is_string()) {
    if (auto channel = parse_channel_ref(*s)) {
      FUZZ_CHECK(*channel > 0 || s->size() > kChannelPrefix.size());
      FUZZ_CHECK(s->size() <= kChannelPrefix.size() + kMaxChannelDigits);
    }
  }
  (void)json_read::boolean(value);
  if (auto n = json_read::unsigned_integer(value, 0xFFFF, "u16")) FUZZ_CHECK(*n <= 0xFFFF);
  if (auto n = json_read::unsigned_integer(value, 0xFFFFFFFF, "u32")) FUZZ_CHECK(*n <= 0xFFFFFFFF);
  (void)json_read::unsigned_integer(value, ~std::uint64_t{0}, "u64");
  if (auto profile = profiles::profile_from_json(value)) {
    auto again = profiles::profile_from_json(profiles::to_json(*profile));
    FUZZ_CHECK(again.has_value() && *again == *profile);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  (void)parse_channel_ref(text);
  auto call = parse_page_call(text);
  if (!call) {
    FUZZ_CHECK(call.error() == "malformed command message");
    return 0;
  }
  FUZZ_CHECK(call->args.is_object());
  for (const auto& [key, value] : call->args.items()) read_argument_every_way(value);

  if (is_builtin(call->command)) {
    static const Grants grants = {
        {"main", {"plugin:event|listen", "plugin:event|unlisten", "plugin:app|version"}},
        {"splash", {"plugin:event|listen"}}};
    for (std::string_view label : {"main", "splash", "other"}) {
      if (auto builtin = parse_builtin(*call, label, grants)) {
        FUZZ_CHECK(label != "other");
      }
    }
  }
  (void)reply_text(true, call->args);
  (void)page_message(1, call->args);
  (void)emit_script(call->command, call->args);
  return 0;
}
