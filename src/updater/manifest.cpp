#include "updater/manifest.hpp"

#include <nlohmann/json.hpp>

#include "core/json_read.hpp"
#include "updater/version.hpp"

namespace brivex::updater {
namespace {

using Json = nlohmann::json;

// A text member; empty when absent, an error when present with another type.
Expected<std::optional<std::string>, std::string> text_member(const Json& object,
                                                              std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail("manifest: `" + std::string(key) + "` is not a string");
  return std::optional<std::string>{it->get<std::string>()};
}

// A text member that must be there.
Expected<std::string, std::string> required_text(const Json& object, std::string_view key) {
  return text_member(object, key)
      .and_then([&](std::optional<std::string> text) -> Expected<std::string, std::string> {
        if (!text) return fail("manifest: missing field `" + std::string(key) + "`");
        return std::move(*text);
      });
}

}  // namespace

Expected<std::optional<Update>, std::string> read_manifest(std::string_view body,
                                                           std::string_view running) {
  const Json manifest = json_read::parse<Json>(body);
  if (manifest.is_discarded()) return fail(std::string("manifest: not valid JSON"));
  if (!manifest.is_object()) return fail(std::string("manifest: not a JSON object"));

  auto version_text = required_text(manifest, "version");
  if (!version_text) return fail(version_text.error());
  const auto version = parse_version(*version_text);
  if (!version) {
    return fail("manifest: `version` is not a semantic version: " + *version_text);
  }
  for (const auto* key : {"notes", "pub_date"}) {
    if (auto member = text_member(manifest, key); !member) return fail(member.error());
  }

  const Json* entry = &manifest;
  if (const auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object()) return fail(std::string("manifest: `platforms` is not an object"));
    if (const auto own = platforms->find(kPlatform); own != platforms->end()) {
      if (!own->is_object()) {
        return fail("manifest: the entry `" + std::string(kPlatform) + "` is not an object");
      }
      entry = &*own;
    }
  }
  auto url = required_text(*entry, "url");
  if (!url) return fail(url.error());
  auto signature = required_text(*entry, "signature");
  if (!signature) return fail(signature.error());

  const auto current = parse_version(running);
  if (!current)
    return fail("the running version is not a semantic version: " + std::string(running));
  if (compare(*version, *current) <= 0) return std::optional<Update>{};

  std::string shown = *version_text;
  shown.erase(0, shown.find_first_not_of('v'));
  return std::optional<Update>{Update{std::move(shown), std::move(*url), std::move(*signature)}};
}

}  // namespace brivex::updater
