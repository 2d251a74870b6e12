// How a command's arguments and state objects are read from a call. A fault is the
// bridge's plain text naming the key and the command; the body never runs then.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/json_read.hpp"
#include "profiles/profile.hpp"
#include "shell/shell.hpp"

namespace brivex::commands {

// A state object parameter: looked up by type, named `name` in messages.
template <class T>
struct State {
  using state_type = T;
  std::shared_ptr<T> value;
  T* operator->() const { return value.get(); }
  T& operator*() const { return *value; }
};

template <class T>
struct ArgReader;

template <>
struct ArgReader<std::string> {
  static Expected<std::string, std::string> read(const shell::Invoke&, const json_read::Json& v) {
    return json_read::string(v);
  }
};

template <>
struct ArgReader<bool> {
  static Expected<bool, std::string> read(const shell::Invoke&, const json_read::Json& v) {
    return json_read::boolean(v);
  }
};

template <class U, std::uint64_t Max, const char* Name>
struct UnsignedReader {
  static Expected<U, std::string> read(const shell::Invoke&, const json_read::Json& v) {
    return json_read::unsigned_integer(v, Max, Name).transform([](auto n) {
      return static_cast<U>(n);
    });
  }
};

inline constexpr char kU16[] = "u16";
inline constexpr char kU32[] = "u32";
inline constexpr char kU64[] = "u64";
template <>
struct ArgReader<std::uint16_t> : UnsignedReader<std::uint16_t, 0xFFFF, kU16> {};
template <>
struct ArgReader<std::uint32_t> : UnsignedReader<std::uint32_t, 0xFFFFFFFF, kU32> {};
template <>
struct ArgReader<std::uint64_t> : UnsignedReader<std::uint64_t, ~std::uint64_t{0}, kU64> {};

template <>
struct ArgReader<shell::Channel> {
  static Expected<shell::Channel, std::string> read(const shell::Invoke& invoke,
                                                    const json_read::Json& v) {
    if (v.is_string()) {
      if (auto channel = shell::Channel::from_argument(invoke.view, v.get<std::string>())) {
        return *channel;
      }
    }
    return fail(json_read::invalid_type(v, "a channel"));
  }
};

template <>
struct ArgReader<profiles::Profile> {
  static Expected<profiles::Profile, std::string> read(const shell::Invoke&,
                                                       const json_read::Json& v) {
    return profiles::profile_from_json(v);
  }
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Reads argument `key` of `invoke` as T. A missing key or null is none for an optional.
template <class T>
Expected<T, std::string> read_argument(const shell::Invoke& invoke, std::string_view key) {
  const std::string k{key};
  auto fault = [&](const std::string& why) {
    return fail("invalid args `" + k + "` for command `" + invoke.command + "`: " + why);
  };
  if constexpr (IsOptional<T>::value) {
    auto it = invoke.args.find(k);
    if (it == invoke.args.end() || it->is_null()) return T{};
    auto value = ArgReader<typename T::value_type>::read(invoke, *it);
    if (!value) return fault(value.error());
    return T{std::move(*value)};
  } else {
    auto it = invoke.args.find(k);
    if (it == invoke.args.end()) return fault("missing required key `" + k + "`");
    auto value = ArgReader<T>::read(invoke, *it);
    if (!value) return fault(value.error());
    return std::move(*value);
  }
}

// Looks state object T up; `name` is the command's parameter name for it.
template <class T>
Expected<State<T>, std::string> read_state(const shell::Invoke& invoke, std::string_view name) {
  auto value = invoke.app.state().find<T>();
  if (!value) {
    return fail("state not managed for field `" + std::string{name} + "` on command `" +
                invoke.command + "`");
  }
  return State<T>{std::move(value)};
}

// The call's place in the order the page's calls arrived, for commands whose effects must
// follow that order although they run as separate tasks.
struct Arrival {
  std::uint64_t sequence = 0;
};

// Whether a command body's parameter is an argument of the page's call, read by its key:
// neither a state object nor the arrival.
template <class P>
inline constexpr bool kIsArgument = !std::is_same_v<P, Arrival> && !requires {
  typename P::state_type;
};

// A parameter of a command body: a state object, the arrival, or an argument read by name.
template <class P>
Expected<P, std::string> read_parameter(const shell::Invoke& invoke, std::string_view name) {
  if constexpr (std::is_same_v<P, Arrival>) {
    return Arrival{invoke.sequence};
  } else if constexpr (requires { typename P::state_type; }) {
    return read_state<typename P::state_type>(invoke, name);
  } else {
    return read_argument<P>(invoke, name);
  }
}

}  // namespace brivex::commands
