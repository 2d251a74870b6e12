// What Brivex's TOML readers and writers share: parsing with a fault description that
// names the line and column and shows the line, the value-kind words of those
// descriptions, and the line writers that produce every key-value line we write.
#pragma once

#include <toml++/toml.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace brivex::toml_io {

// How deep tables and arrays may nest: a table header or a dotted key counts one level per
// part, an array or an inline table one more. toml++ parses a key's parts into nested
// tables recursively, and a few tens of thousands of levels exhaust a thread's stack; our
// files nest three deep.
inline constexpr std::size_t kMaxNesting = 128;

// A parsed document, or the description of its first fault. A document that nests deeper
// than kMaxNesting is refused before it is parsed.
[[nodiscard]] Expected<toml::table, std::string> parse(std::string_view text);

// "TOML parse error at line L, column C", the offending line with a marker, the message.
[[nodiscard]] std::string describe(std::string_view text, const toml::source_region& where,
                                   std::string_view message);

// "invalid type: string \"x\", expected <expected>" — the words of a wrong-kind fault.
[[nodiscard]] std::string invalid_type(const toml::node& node, std::string_view expected);

// The entries of a table in the order the document gives them (toml++ keeps them sorted).
[[nodiscard]] std::vector<std::pair<std::string_view, const toml::node*>> in_document_order(
    const toml::table& table);

// An unsigned 16-bit integer, or the fault's message.
[[nodiscard]] Expected<std::uint16_t, std::string> read_u16(const toml::node& node);

// A key as written: bare when it holds only A-Z, a-z, 0-9, "-" and "_", quoted otherwise.
[[nodiscard]] std::string key(std::string_view name);
// A TOML string in the plainest form that holds `value` unchanged.
[[nodiscard]] std::string string_value(std::string_view value);

}  // namespace brivex::toml_io

namespace brivex {

// "<key> = true|false\n" appended to `out`.
void toml_write_bool_field(std::string& out, std::string_view key, bool value);
// "port = <decimal>\n" appended to `out`.
void toml_write_port_field(std::string& out, std::uint16_t port);

}  // namespace brivex
