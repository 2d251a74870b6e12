// The tool-argument reader: any JSON text as a tools/call's `arguments`, read for every tool.
#include <cstdint>

#include "core/json_read.hpp"
#include "fuzz_support.hpp"
#include "mcp/catalogue.hpp"

using namespace brivex;
using namespace brivex::mcp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  const auto arguments = json_read::parse(text);
  if (arguments.is_discarded()) return 0;
  for (Tool tool :
       {Tool::kListServers, Tool::kGetMetrics, Tool::kServiceStatus, Tool::kRunCommand}) {
    auto args = read_arguments(tool, arguments);
    if (!args) {
      FUZZ_CHECK(!args.error().empty());
      continue;
    }
    FUZZ_CHECK(args->index() == static_cast<std::size_t>(tool));
  }
  if (arguments.is_string()) {
    const auto& name = arguments.get_ref<const std::string&>();
    if (auto tool = find_tool(name)) FUZZ_CHECK(tool_name(*tool) == name);
  }
  return 0;
}
