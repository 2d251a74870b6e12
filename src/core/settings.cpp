#include "core/settings.hpp"

#include "core/atomic_write.hpp"
#include "core/fs.hpp"
#include "core/toml_io.hpp"

namespace brivex {
namespace {

constexpr std::string_view kDamaged = "El archivo de ajustes está dañado: ";

Expected<McpSettings, std::string> read_mcp(std::string_view text, const toml::node& node) {
  McpSettings settings;
  auto fault = [&](const toml::node& at, const std::string& message) {
    return fail(toml_io::describe(text, at.source(), message));
  };
  auto read_enabled = [&](const toml::node& value) -> Expected<bool, std::string> {
    if (const auto* b = value.as_boolean()) return b->get();
    return fault(value, toml_io::invalid_type(value, "a boolean"));
  };
  auto read_port = [&](const toml::node& value) -> Expected<std::uint16_t, std::string> {
    auto port = toml_io::read_u16(value);
    if (!port) return fault(value, port.error());
    return *port;
  };

  if (const auto* table = node.as_table()) {
    for (const auto& [key, value] : toml_io::in_document_order(*table)) {
      if (key == "enabled") {
        auto v = read_enabled(*value);
        if (!v) return fail(v.error());
        settings.enabled = *v;
      } else if (key == "port") {
        auto v = read_port(*value);
        if (!v) return fail(v.error());
        settings.port = *v;
      }
    }
    return settings;
  }
  // An array holding the fields in order is accepted too.
  if (const auto* array = node.as_array()) {
    if (array->size() > 2) {
      return fault(node, "invalid length " + std::to_string(array->size()) +
                             ", expected struct McpSettings with 2 elements");
    }
    if (array->size() > 0) {
      auto v = read_enabled(*array->get(0));
      if (!v) return fail(v.error());
      settings.enabled = *v;
    }
    if (array->size() > 1) {
      auto v = read_port(*array->get(1));
      if (!v) return fail(v.error());
      settings.port = *v;
    }
    return settings;
  }
  return fault(node, toml_io::invalid_type(node, "struct McpSettings"));
}

}  // namespace

Result<McpSettings> load_settings(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().not_found()) return McpSettings{};
    return fail(AppError::io(bytes.error().text));
  }
  std::string_view text = strip_utf8_bom(*bytes);
  auto document = toml_io::parse(text);
  if (!document) return fail(AppError::io(std::string{kDamaged} + document.error()));
  const toml::node* mcp = document->get("mcp");
  if (mcp == nullptr) return McpSettings{};
  return read_mcp(text, *mcp).transform_error([](const std::string& fault) {
    return AppError::io(std::string{kDamaged} + fault);
  });
}

std::string render_settings(const McpSettings& settings) {
  std::string out = "[mcp]\n";
  toml_write_bool_field(out, "enabled", settings.enabled);
  toml_write_port_field(out, settings.port);
  return out;
}

Result<void> write_settings(const std::filesystem::path& path, const McpSettings& settings) {
  return write_file_atomic(path, render_settings(settings));
}

}  // namespace brivex
