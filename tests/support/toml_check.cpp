#include "support/toml_check.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace brivex::test {

nlohmann::json read_with_tomllib(const std::filesystem::path& path) {
  // The path travels as a single-quoted argument, never inside the script.
  std::string quoted = "'";
  for (char c : path.string()) quoted += c == '\'' ? std::string{"'\\''"} : std::string(1, c);
  quoted += "'";
  const std::string command = std::string{BRIVEX_PYTHON3} +
                              " -c 'import json,sys,tomllib; "
                              "print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\"))))' " +
                              quoted + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot start python3";
    return {};
  }
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "tomllib could not read " << path << ":\n" << out;
    return {};
  }
  return nlohmann::json::parse(out);
}

}  // namespace brivex::test
