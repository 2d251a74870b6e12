#include "core/toml_io.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <sstream>

namespace brivex::toml_io {
namespace {

std::string_view line_of(std::string_view text, std::uint32_t line) {
  std::uint32_t current = 1;
  std::size_t start = 0;
  while (current < line) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
    ++current;
  }
  std::size_t end = text.find('\n', start);
  std::string_view out =
      text.substr(start, end == std::string_view::npos ? text.size() - start : end - start);
  if (!out.empty() && out.back() == '\r') out.remove_suffix(1);
  return out;
}

std::string kind_words(const toml::node& node) {
  std::ostringstream out;
  switch (node.type()) {
    case toml::node_type::string: {
      std::string quoted = "\"";
      for (char c : node.as_string()->get()) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
      }
      return "string " + quoted + "\"";
    }
    case toml::node_type::integer: out << "integer `" << node.as_integer()->get() << "`"; break;
    case toml::node_type::floating_point: {
      // Shortest form that reads back, always with a fraction or exponent: 22.0, 1.5, 1e300.
      char buf[64];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, node.as_floating_point()->get());
      std::string number(buf, ec == std::errc{} ? end : buf);
      if (number.find_first_of(".eEn") == std::string::npos) number += ".0";
      return "floating point `" + number + "`";
    }
    case toml::node_type::boolean:
      return std::string{"boolean `"} + (node.as_boolean()->get() ? "true" : "false") + "`";
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "sequence";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "value";
  }
  return out.str();
}

// A basic string with every escape TOML needs; in multi-line form line feeds and runs of
// up to two quotes stay as they are.
std::string basic_string(std::string_view value, bool multiline) {
  std::string out = multiline ? "\"\"\"\n" : "\"";
  int quotes = 0;
  for (unsigned char c : value) {
    if (c != '"') quotes = 0;
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += multiline ? "\n" : "\\n"; break;
      case '"':
        // In multi-line form up to two quotes in a row stay as they are.
        if (multiline && ++quotes <= 2) {
          out += '"';
        } else {
          out += "\\\"";
          quotes = 0;
        }
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + (multiline ? "\"\"\"" : "\"");
}

// Where a document first nests deeper than `limit`, found without parsing it and without
// recursion: a light reading of TOML's structure (headers, keys and their parts, strings,
// comments, arrays, inline tables). Malformed text is read on as well as it goes; the
// parser describes it afterwards.
class NestingScan {
 public:
  explicit NestingScan(std::string_view text) : text_(text) {}

  std::optional<toml::source_position> first_beyond(std::size_t limit) {
    limit_ = limit;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == ' ' || c == '\t' || c == '\r') {
        step();
      } else if (c == '#') {
        while (at_ < text_.size() && text_[at_] != '\n') step();
      } else if (!take(c)) {
        return where_;
      }
    }
    return std::nullopt;
  }

 private:
  // An open array or inline table, and the depth of the node it is.
  struct Frame {
    bool inline_table = false;
    std::size_t depth = 0;
  };
  enum class Mode : std::uint8_t { kLineStart, kKey, kValue, kAfterValue };

  // Reads on from `c`, the next significant character; false once the limit is passed.
  bool take(char c) {
    switch (mode_) {
      case Mode::kLineStart:
        if (c == '\n') {
          step();
        } else if (c == '[') {
          return header();
        } else {
          start_key(table_depth_);  // `c` is read again as the key's first character
        }
        return true;
      case Mode::kKey: return key(c);
      case Mode::kValue: return value(c);
      case Mode::kAfterValue: after_value(c); return true;
    }
    return true;
  }

  // A table header, or with two brackets an array of tables, whose element is one level more.
  bool header() {
    step();
    std::size_t depth = 1;
    if (at_ < text_.size() && text_[at_] == '[') {
      step();
      ++depth;
    }
    while (at_ < text_.size() && text_[at_] != ']' && text_[at_] != '\n') {
      if (is_quote(text_[at_])) {
        skip_string();
        continue;
      }
      if (text_[at_] == '.' && beyond(++depth)) return false;
      step();
    }
    if (beyond(depth)) return false;
    table_depth_ = depth;
    mode_ = Mode::kAfterValue;  // the closing brackets and the rest of the line
    return true;
  }

  void start_key(std::size_t container) {
    container_ = container;
    parts_ = 1;
    mode_ = Mode::kKey;
  }

  bool key(char c) {
    if (is_quote(c)) {
      skip_string();
    } else if (c == '.' || c == '=') {
      if (beyond(container_ + parts_ + (c == '.' ? 1 : 0))) return false;
      step();
      if (c == '.') {
        ++parts_;
      } else {
        value_depth_ = container_ + parts_;
        mode_ = Mode::kValue;
      }
    } else if (c == '}' && in_inline_table()) {  // "{}", or a comma before the brace
      step();
      open_.pop_back();
      mode_ = Mode::kAfterValue;
    } else {
      step();
      if (c == '\n' && open_.empty()) mode_ = Mode::kLineStart;
    }
    return true;
  }

  bool value(char c) {
    if (c == '\n') {
      step();
      if (open_.empty()) mode_ = Mode::kLineStart;
    } else if (is_quote(c)) {
      skip_string();
      mode_ = Mode::kAfterValue;
    } else if (c == '[') {
      if (beyond(value_depth_ + 1)) return false;
      step();
      open_.push_back({false, value_depth_});
      ++value_depth_;
    } else if (c == '{') {
      step();
      open_.push_back({true, value_depth_});
      start_key(value_depth_);
    } else if (c == ']' && in_array()) {  // "[]", or a comma before the bracket
      step();
      open_.pop_back();
      mode_ = Mode::kAfterValue;
    } else {
      // A bare value: a number, a date, a boolean.
      constexpr std::string_view kEnds = " \t\r\n,]}#";
      while (at_ < text_.size() && kEnds.find(text_[at_]) == std::string_view::npos) step();
      mode_ = Mode::kAfterValue;
    }
    return true;
  }

  void after_value(char c) {
    step();
    if (c == '\n') {
      if (open_.empty()) mode_ = Mode::kLineStart;
    } else if (c == ',' && in_inline_table()) {
      start_key(open_.back().depth);
    } else if (c == ',' && in_array()) {
      value_depth_ = open_.back().depth + 1;
      mode_ = Mode::kValue;
    } else if ((c == '}' && in_inline_table()) || (c == ']' && in_array())) {
      open_.pop_back();
    }
  }

  // A string of any of the four kinds; one left open ends with its line (or the text).
  void skip_string() {
    const char quote = text_[at_];
    const std::string triple(3, quote);
    const bool multiline = text_.substr(at_, 3) == triple;
    const int marks = multiline ? 3 : 1;
    for (int i = 0; i < marks; ++i) step();
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '\\' && quote == '"') {
        step();
        if (at_ < text_.size()) step();
      } else if (c == quote && (!multiline || text_.substr(at_, 3) == triple)) {
        for (int i = 0; i < marks; ++i) step();
        return;
      } else if (c == '\n' && !multiline) {
        return;
      } else {
        step();
      }
    }
  }

  [[nodiscard]] bool beyond(std::size_t depth) {
    where_ = position_;
    return depth > limit_;
  }
  [[nodiscard]] bool in_inline_table() const { return !open_.empty() && open_.back().inline_table; }
  [[nodiscard]] bool in_array() const { return !open_.empty() && !open_.back().inline_table; }
  static bool is_quote(char c) { return c == '"' || c == '\''; }

  // Past one byte; the column counts characters, as the parser's does.
  void step() {
    const auto c = static_cast<unsigned char>(text_[at_++]);
    if (c == '\n') {
      ++position_.line;
      position_.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++position_.column;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
  toml::source_position position_{1, 1};
  toml::source_position where_{1, 1};
  std::size_t limit_ = 0;
  Mode mode_ = Mode::kLineStart;
  std::vector<Frame> open_;
  std::size_t table_depth_ = 0;  // the table the last header opened
  std::size_t container_ = 0;    // the table a key being read belongs to
  std::size_t parts_ = 0;        // the parts of that key so far
  std::size_t value_depth_ = 0;  // where the value being read goes
};

}  // namespace

Expected<toml::table, std::string> parse(std::string_view text) {
  // toml++ skips a byte-order mark by itself; callers drop the one mark a file may carry,
  // so one still here is content, and TOML does not allow it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    toml::source_position start{1, 1};
    return fail(describe(text, toml::source_region{start, start, {}}, "invalid byte-order mark"));
  }
  if (const auto deep = NestingScan{text}.first_beyond(kMaxNesting)) {
    return fail(describe(
        text, toml::source_region{*deep, *deep, {}},
        "tables and arrays nest more than " + std::to_string(kMaxNesting) + " levels deep"));
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(describe(text, e.source(), e.description()));
  }
}

std::string describe(std::string_view text, const toml::source_region& where,
                     std::string_view message) {
  std::string out;
  const auto line = where.begin.line;
  const auto column = where.begin.column;
  if (line == 0) {
    out.append(message);
    return out;
  }
  out += "TOML parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
         "\n";
  std::string number = std::to_string(line);
  std::string gutter(number.size(), ' ');
  std::string_view source = line_of(text, line);
  std::size_t marks = 1;
  if (where.end.line == line && where.end.column > column) marks = where.end.column - column;
  out += gutter + " |\n" + number + " | " + std::string{source} + "\n" + gutter + " | " +
         std::string(column > 0 ? column - 1 : 0, ' ') + std::string(marks, '^') + "\n";
  out.append(message);
  out += '\n';
  return out;
}

std::string invalid_type(const toml::node& node, std::string_view expected) {
  return "invalid type: " + kind_words(node) + ", expected " + std::string{expected};
}

std::vector<std::pair<std::string_view, const toml::node*>> in_document_order(
    const toml::table& table) {
  std::vector<std::pair<std::string_view, const toml::node*>> entries;
  for (const auto& [k, v] : table) entries.emplace_back(k.str(), &v);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.second->source().begin;
    const auto& pb = b.second->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return entries;
}

Expected<std::uint16_t, std::string> read_u16(const toml::node& node) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) return fail(invalid_type(node, "u16"));
  const std::int64_t v = integer->get();
  if (v < 0 || v > 65535) {
    return fail("invalid value: integer `" + std::to_string(v) + "`, expected u16");
  }
  return static_cast<std::uint16_t>(v);
}

std::string key(std::string_view name) {
  const bool bare = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
  if (bare) return std::string{name};
  return basic_string(name, false);
}

std::string string_value(std::string_view value) {
  auto has = [&](std::string_view needle) { return value.find(needle) != std::string_view::npos; };
  // Control characters are bytes 0-31 and 127, except tab and line feed.
  const bool control = std::any_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f;
  });
  const bool newline = has("\n");
  const std::string lead = newline ? "\n" : "";

  if (!control && !newline && !has("\\") && !has("\"")) {
    std::string out = "\"";
    for (char c : value) out += c == '\t' ? std::string{"\\t"} : std::string(1, c);
    return out + "\"";
  }
  if (!control && !newline && !has("'")) return "'" + std::string{value} + "'";
  if (!control && !has("\\") && !has("\"\"\"")) {
    std::string out = "\"\"\"" + lead;
    for (char c : value) out += c == '\t' ? std::string{"\\t"} : std::string(1, c);
    return out + "\"\"\"";
  }
  if (!control && !has("'''")) {
    return "'''" + lead + std::string{value} + "'''";
  }

  return basic_string(value, newline);
}

}  // namespace brivex::toml_io

namespace brivex {

void toml_write_bool_field(std::string& out, std::string_view key, bool value) {
  out += toml_io::key(key);
  out += value ? " = true\n" : " = false\n";
}

void toml_write_port_field(std::string& out, std::uint16_t port) {
  out += "port = ";
  out += std::to_string(port);
  out += '\n';
}

}  // namespace brivex
