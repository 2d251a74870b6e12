// Owners of what libssh hands out: each frees its object with libssh's own function when it
// goes. A channel must go before its session (libssh frees a session's channels with it).
#pragma once

#include <libssh/libssh.h>

#include <memory>

namespace brivex::ssh {

struct SessionFree {
  void operator()(ssh_session session) const noexcept { ssh_free(session); }
};
struct ChannelFree {
  void operator()(ssh_channel channel) const noexcept { ssh_channel_free(channel); }
};
struct EventFree {
  void operator()(ssh_event event) const noexcept { ssh_event_free(event); }
};
struct KeyFree {
  void operator()(ssh_key key) const noexcept { ssh_key_free(key); }
};
struct CharFree {
  void operator()(char* text) const noexcept { ssh_string_free_char(text); }
};

using SessionHandle = std::unique_ptr<ssh_session_struct, SessionFree>;
using ChannelHandle = std::unique_ptr<ssh_channel_struct, ChannelFree>;
using EventHandle = std::unique_ptr<ssh_event_struct, EventFree>;
using KeyHandle = std::unique_ptr<ssh_key_struct, KeyFree>;
// A C string libssh allocated (ssh_pki_export_pubkey_base64 and the like).
using SshText = std::unique_ptr<char, CharFree>;

}  // namespace brivex::ssh
