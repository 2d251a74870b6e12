#include "mcp/tools.hpp"

#include <variant>

#include "mcp/read_tools.hpp"
#include "mcp/run_command.hpp"

namespace brivex::mcp {

namespace asio = boost::asio;

asio::awaitable<ToolOutcome> run_tool(std::shared_ptr<ToolContext> context, ToolInvocation call,
                                      std::shared_ptr<CancelToken> cancel) {
  switch (call.tool) {
    case Tool::kListServers: co_return list_servers(context);
    case Tool::kGetMetrics:
      if (auto* args = std::get_if<ServerArgs>(&call.args)) {
        co_return co_await get_metrics(context, std::move(*args), cancel);
      }
      break;
    case Tool::kServiceStatus:
      if (auto* args = std::get_if<ServiceArgs>(&call.args)) {
        co_return co_await service_status(context, std::move(*args), cancel);
      }
      break;
    case Tool::kRunCommand:
      if (auto* args = std::get_if<RunArgs>(&call.args)) {
        co_return co_await run_command(context, std::move(*args), cancel);
      }
      break;
  }
  co_return ToolResult{"this tool is not available in this version of Brivex", true};
}

}  // namespace brivex::mcp
