#include "support/minisign_tool.hpp"

#include <atomic>

#include "support/sshd.hpp"

namespace brivex::test {

std::string base64_of(std::string_view bytes) {
  const TempDir dir;
  write_text(dir / "bytes", bytes);
  return run_program({"/usr/bin/base64", "-w0", (dir / "bytes").string()});
}

MinisignKey::MinisignKey() {
  // minisign writes the key id in the comment without leading zeros; the program's setting
  // is the form with all 16 digits (a comment line of 56 characters with its line feed), so a key
  // whose id starts with a zero digit is made again.
  for (;;) {
    (void)run_program({"/usr/bin/minisign", "-G", "-f", "-W", "-p", public_key_file().string(),
                       "-s", secret_key_file().string()});
    const std::string text = read_text(public_key_file());
    if (text.find('\n') == 55) break;
  }
}

std::string MinisignKey::public_key() const { return base64_of(read_text(public_key_file())); }

std::string MinisignKey::key_id() const {
  const std::string text = read_text(public_key_file());
  const auto end = text.find('\n');
  return end != std::string::npos && end >= 16 ? text.substr(end - 16, 16) : std::string();
}

std::string MinisignKey::sign(const std::filesystem::path& file, Algorithm algorithm,
                              const std::string& trusted_comment) const {
  static std::atomic<int> counter{0};
  const auto out = dir_ / ("signature-" + std::to_string(++counter) + ".minisig");
  std::vector<std::string> argv = {"/usr/bin/minisign",
                                   "-S",
                                   "-s",
                                   secret_key_file().string(),
                                   "-m",
                                   file.string(),
                                   "-x",
                                   out.string(),
                                   "-t",
                                   trusted_comment};
  if (algorithm == Algorithm::Legacy) argv.emplace_back("-l");
  (void)run_program(argv);
  return read_text(out);
}

}  // namespace brivex::test
