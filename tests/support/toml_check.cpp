#include "support/toml_check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/process.hpp"

namespace brivex::test {

nlohmann::json read_with_tomllib(const std::filesystem::path& path) {
  // The path travels as an argument of its own, never inside the script.
  const auto read = run_program_status(
      {BRIVEX_PYTHON3, "-c",
       "import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1],'rb'))))",
       path.string()},
      {}, true);
  if (read.status != 0) {
    ADD_FAILURE() << "tomllib could not read " << path << ":\n" << read.output;
    return {};
  }
  return nlohmann::json::parse(read.output);
}

}  // namespace brivex::test
