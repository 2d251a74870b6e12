#include "profiles/store.hpp"

#include "core/atomic_write.hpp"
#include "core/data_dir.hpp"
#include "core/fs.hpp"
#include "core/toml_io.hpp"

namespace brivex::profiles {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Expected<std::vector<Profile>, std::string> list(const toml::table& document) {
    std::vector<Profile> out;
    const toml::node* entries = document.get("profile");
    if (entries == nullptr) return out;
    const auto* array = entries->as_array();
    if (array == nullptr) return fault(*entries, toml_io::invalid_type(*entries, "a sequence"));
    for (const auto& entry : *array) {
      auto profile = one(entry);
      if (!profile) return fail(profile.error());
      out.push_back(std::move(*profile));
    }
    return out;
  }

 private:
  Unexpected<std::string> fault(const toml::node& at, const std::string& message) const {
    return fail(toml_io::describe(text_, at.source(), message));
  }

  Expected<std::string, std::string> text(const toml::node& node) const {
    if (const auto* s = node.as_string()) return s->get();
    return fault(node, toml_io::invalid_type(node, "a string"));
  }

  Expected<bool, std::string> flag(const toml::node& node) const {
    if (const auto* b = node.as_boolean()) return b->get();
    return fault(node, toml_io::invalid_type(node, "a boolean"));
  }

  Expected<std::vector<std::string>, std::string> list_of_text(const toml::node& node) const {
    const auto* array = node.as_array();
    if (array == nullptr) return fault(node, toml_io::invalid_type(node, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : *array) {
      auto s = text(item);
      if (!s) return fail(s.error());
      out.push_back(std::move(*s));
    }
    return out;
  }

  // Field `index` in declaration order (0 name … 7 allow_elevated) from `node`.
  Expected<bool, std::string> assign(Profile& p, int index, const toml::node& node) const {
    auto put_text = [&](std::string& target) {
      return text(node).transform([&](std::string s) {
        target = std::move(s);
        return true;
      });
    };
    auto put_flag = [&](bool& target) {
      return flag(node).transform([&](bool b) {
        target = b;
        return true;
      });
    };
    switch (index) {
      case 0: return put_text(p.name);
      case 1: return put_text(p.host);
      case 2: {
        auto port = toml_io::read_u16(node);
        if (!port) return fault(node, port.error());
        p.port = *port;
        return true;
      }
      case 3: return put_text(p.user);
      case 4:
        return list_of_text(node).transform([&](std::vector<std::string> list) {
          p.services = std::move(list);
          return true;
        });
      case 5: return put_flag(p.mcp_enabled);
      case 6: {
        std::string user;
        auto done = put_text(user);
        if (done) p.mcp_user = std::move(user);
        return done;
      }
      default: return put_flag(p.allow_elevated);
    }
  }

  Expected<Profile, std::string> one(const toml::node& entry) const {
    static constexpr std::string_view kFields[] = {
        "name", "host", "port", "user", "services", "mcp_enabled", "mcp_user", "allow_elevated"};
    Profile p;
    if (const auto* table = entry.as_table()) {
      bool seen[4] = {};
      for (const auto& [key, value] : toml_io::in_document_order(*table)) {
        for (int i = 0; i < 8; ++i) {
          if (key != kFields[i]) continue;
          auto done = assign(p, i, *value);
          if (!done) return fail(done.error());
          if (i < 4) seen[i] = true;
        }
      }
      for (int i = 0; i < 4; ++i) {
        if (!seen[i]) return fault(entry, "missing field `" + std::string{kFields[i]} + "`");
      }
      return p;
    }
    if (const auto* array = entry.as_array()) {
      if (array->size() < 4) {
        return fault(entry, "invalid length " + std::to_string(array->size()) +
                                ", expected struct Profile with 8 elements");
      }
      for (std::size_t i = 0; i < array->size() && i < 8; ++i) {
        auto done = assign(p, static_cast<int>(i), *array->get(i));
        if (!done) return fail(done.error());
      }
      return p;
    }
    return fault(entry, toml_io::invalid_type(entry, "struct Profile"));
  }

  std::string_view text_;
};

void write_services(std::string& out, const std::vector<std::string>& services) {
  out += "services = ";
  if (services.empty()) {
    out += "[]\n";
  } else if (services.size() == 1) {
    out += "[" + toml_io::string_value(services.front()) + "]\n";
  } else {
    out += "[\n";
    for (const auto& s : services) out += "    " + toml_io::string_value(s) + ",\n";
    out += "]\n";
  }
}

}  // namespace

Result<std::vector<Profile>> parse_profiles(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    if (bytes.error().not_found()) return std::vector<Profile>{};
    return fail(AppError::io(bytes.error().text));
  }
  std::string_view text = strip_utf8_bom(*bytes);
  auto document = toml_io::parse(text);
  if (!document) return fail(AppError::profiles_corrupt(document.error()));
  return Reader{text}.list(*document).transform_error(AppError::profiles_corrupt);
}

Result<Profile> load_profile(std::string_view name) {
  return data_dir()
      .and_then([](const std::filesystem::path& folder) {
        return parse_profiles(folder / "profiles.toml");
      })
      .and_then([&](std::vector<Profile> list) -> Result<Profile> {
        for (auto& p : list) {
          if (p.name == name) return std::move(p);
        }
        return fail(AppError::profile_not_found(std::string{name}));
      });
}

std::string render_profiles(const std::vector<Profile>& profiles) {
  if (profiles.empty()) return "profile = []\n";
  std::string out;
  for (const auto& p : profiles) {
    if (!out.empty()) out += '\n';
    out += "[[profile]]\n";
    out += "name = " + toml_io::string_value(p.name) + "\n";
    out += "host = " + toml_io::string_value(p.host) + "\n";
    toml_write_port_field(out, p.port);
    out += "user = " + toml_io::string_value(p.user) + "\n";
    write_services(out, p.services);
    toml_write_bool_field(out, "mcp_enabled", p.mcp_enabled);
    if (p.mcp_user) out += "mcp_user = " + toml_io::string_value(*p.mcp_user) + "\n";
    toml_write_bool_field(out, "allow_elevated", p.allow_elevated);
  }
  return out;
}

Result<void> write_profiles_file(const std::filesystem::path& path,
                                 const std::vector<Profile>& profiles) {
  std::filesystem::path temporary = path;
  temporary.replace_extension("toml.tmp");
  return replace_file_via(temporary, path, render_profiles(profiles));
}

std::mutex& ProfileStore::mutex() {
  static std::mutex m;
  return m;
}

Result<std::vector<Profile>> ProfileStore::update(const std::filesystem::path& path,
                                                  const Edit& edit) {
  std::lock_guard lock{mutex()};
  auto list = parse_profiles(path);
  if (!list) return fail(list.error());
  if (auto edited = edit(*list); !edited) return fail(edited.error());
  if (auto written = write_profiles_file(path, *list); !written) return fail(written.error());
  return std::move(*list);
}

}  // namespace brivex::profiles
