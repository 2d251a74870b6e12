#include "updater/package.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <algorithm>

#include <cerrno>
#include <cstring>
#include <limits>

#include "core/fs.hpp"
#include "platform/unique_fd.hpp"

extern char** environ;

namespace brivex::updater {
namespace {

using Error = std::string;
using Bytes = std::vector<std::uint8_t>;

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

struct Entry {
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint32_t compressed = 0;
  std::uint32_t size = 0;
  std::uint32_t local_header = 0;
  bool directory = false;
};

// A raw inflate stream, ended with zlib's own function however its user leaves.
class Inflater {
 public:
  Inflater() { started_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (started_) inflateEnd(&z_);
  }

  [[nodiscard]] bool started() const noexcept { return started_; }
  z_stream& stream() noexcept { return z_; }

 private:
  z_stream z_{};
  bool started_ = false;
};

Expected<Bytes, Error> inflate_raw(std::span<const std::uint8_t> in, std::uint32_t size) {
  // The output grows as the stream produces it, never past the size the directory claims:
  // a few bytes that claim hundreds of megabytes cost only what they really inflate to.
  constexpr std::size_t kStep = std::size_t{1024} * 1024;
  Bytes out;
  Inflater inflater;
  if (!inflater.started()) return fail(Error("zip: cannot start inflating"));
  z_stream& z = inflater.stream();
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  int result = Z_OK;
  while (result == Z_OK) {
    const std::size_t produced = out.size() - z.avail_out;
    if (produced == size) break;
    out.resize(produced + std::min<std::size_t>(kStep, size - produced));
    z.next_out = out.data() + produced;
    z.avail_out = static_cast<uInt>(out.size() - produced);
    result = inflate(&z, Z_FINISH);
    if (result == Z_BUF_ERROR && z.avail_out == 0) result = Z_OK;
  }
  if (result == Z_OK) {
    // The claimed size is reached: the stream must end there, with no byte more.
    std::uint8_t extra = 0;
    z.next_out = &extra;
    z.avail_out = 1;
    result = inflate(&z, Z_FINISH);
    if (z.avail_out == 0) result = Z_DATA_ERROR;
  }
  if (result != Z_STREAM_END || z.total_out != size) return fail(Error("zip: damaged entry"));
  return out;
}

Expected<Bytes, Error> entry_data(std::span<const std::uint8_t> zip, const Entry& e) {
  if (e.flags & 1) return fail(Error("zip: encrypted entries are not supported"));
  if (e.size > kMaxPackageBytes) return fail(Error("zip: the installer is larger than 512 MiB"));
  const std::size_t local = e.local_header;
  if (local + 30 > zip.size() || le32(zip, local) != 0x04034b50) {
    return fail(Error("zip: damaged local header"));
  }
  const std::size_t start = local + 30 + le16(zip, local + 26) + le16(zip, local + 28);
  if (start > zip.size() || zip.size() - start < e.compressed) {
    return fail(Error("zip: entry runs past the archive"));
  }
  const auto raw = zip.subspan(start, e.compressed);
  Bytes data;
  if (e.method == 0) {
    if (e.compressed != e.size) return fail(Error("zip: damaged entry"));
    data.assign(raw.begin(), raw.end());
  } else if (e.method == 8) {
    auto inflated = inflate_raw(raw, e.size);
    if (!inflated) return fail(inflated.error());
    data = std::move(*inflated);
  } else {
    return fail(Error("zip: unsupported compression method " + std::to_string(e.method)));
  }
  if (crc32(0, data.data(), static_cast<uInt>(data.size())) != e.crc) {
    return fail(Error("zip: checksum mismatch"));
  }
  return data;
}

}  // namespace

PackageKind package_kind(std::span<const std::uint8_t> bytes) noexcept {
  if (starts_with(bytes,
                  "\x7f"
                  "ELF"))
    return PackageKind::Executable;
  if (starts_with(bytes, "#!")) return PackageKind::Script;
  if (starts_with(bytes, "PK\x03\x04")) return PackageKind::Zip;
  return PackageKind::Unknown;
}

Expected<Bytes, Error> installer_from_zip(std::span<const std::uint8_t> zip) {
  // The end-of-central-directory record: 22 bytes and a comment of up to 65535.
  if (zip.size() < 22) return fail(Error("zip: not an archive"));
  std::size_t end = std::numeric_limits<std::size_t>::max();
  const std::size_t lowest = zip.size() > 22 + 65535 ? zip.size() - 22 - 65535 : 0;
  for (std::size_t at = zip.size() - 22 + 1; at-- > lowest;) {
    if (le32(zip, at) == 0x06054b50) {
      end = at;
      break;
    }
  }
  if (end == std::numeric_limits<std::size_t>::max())
    return fail(Error("zip: no central directory"));
  const std::uint16_t count = le16(zip, end + 10);
  const std::uint32_t dir_size = le32(zip, end + 12);
  const std::uint32_t dir_offset = le32(zip, end + 16);
  if (count == 0xFFFF || dir_offset == 0xFFFFFFFF)
    return fail(Error("zip: zip64 archives are not supported"));
  if (static_cast<std::uint64_t>(dir_offset) + dir_size > end) {
    return fail(Error("zip: damaged central directory"));
  }
  std::size_t at = dir_offset;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (at + 46 > end || le32(zip, at) != 0x02014b50)
      return fail(Error("zip: damaged central directory"));
    Entry e;
    e.flags = le16(zip, at + 8);
    e.method = le16(zip, at + 10);
    e.crc = le32(zip, at + 16);
    e.compressed = le32(zip, at + 20);
    e.size = le32(zip, at + 24);
    const std::uint16_t name_length = le16(zip, at + 28);
    const std::size_t next = at + 46 + name_length + le16(zip, at + 30) + le16(zip, at + 32);
    if (next > end) return fail(Error("zip: damaged central directory"));
    e.local_header = le32(zip, at + 42);
    e.directory = name_length > 0 && zip[at + 46 + name_length - 1] == '/';
    at = next;
    if (e.directory || e.size < 2) continue;
    auto data = entry_data(zip, e);
    if (!data) return fail(data.error());
    const auto kind = package_kind(*data);
    if (kind == PackageKind::Executable || kind == PackageKind::Script) return std::move(*data);
  }
  return fail(Error("zip: the archive holds no installer"));
}

Expected<Bytes, Error> installer_of(Bytes package) {
  switch (package_kind(package)) {
    case PackageKind::Executable:
    case PackageKind::Script: return package;
    case PackageKind::Zip: return installer_from_zip(package);
    case PackageKind::Unknown: break;
  }
  return fail(Error("the package is neither an executable, a script nor a zip archive"));
}

Expected<std::filesystem::path, Error> stage_installer(std::span<const std::uint8_t> installer,
                                                       const std::filesystem::path& parent) {
  std::string folder = (parent / "brivex-update-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) {
    return fail("cannot create a temporary folder: " + errno_text(errno));
  }
  const std::filesystem::path path = std::filesystem::path(folder) / "brivex-setup";
  platform::UniqueFd fd{
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700)};
  if (!fd) return fail("cannot write the installer: " + errno_text(errno));
  // Executable whatever the umask says.
  if (::fchmod(fd.get(), 0700) != 0)
    return fail("cannot write the installer: " + errno_text(errno));
  std::size_t written = 0;
  while (written < installer.size()) {
    const auto n = ::write(fd.get(), installer.data() + written, installer.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("cannot write the installer: " + errno_text(n < 0 ? errno : EIO));
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("cannot write the installer: " + errno_text(errno));
  if (const int err = fd.close(); err != 0) {
    return fail("cannot write the installer: " + errno_text(err));
  }
  return path;
}

std::vector<std::string> installer_arguments(const std::vector<std::string>& program_arguments) {
  std::vector<std::string> arguments{"/S", "/UPDATE", "/R", "/ARGS"};
  arguments.insert(arguments.end(), program_arguments.begin(), program_arguments.end());
  return arguments;
}

Expected<pid_t, Error> start_installer(const std::filesystem::path& program,
                                       const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::string path = program.string();
  argv.push_back(path.data());
  std::vector<std::string> copies = arguments;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Only 0, 1 and 2 reach the installer, whatever a library opened without close-on-exec.
  posix_spawn_file_actions_t actions;
  if (const int err = posix_spawn_file_actions_init(&actions); err != 0) {
    return fail("cannot start the installer: " + errno_text(err));
  }
  pid_t pid = 0;
  int result = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (result == 0) {
    result = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) return fail("cannot start the installer: " + errno_text(result));
  return pid;
}

}  // namespace brivex::updater
