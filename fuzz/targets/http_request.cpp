// Raw HTTP bytes as the endpoint reads them: Beast's request parser with the server's limits
// (64 KiB of header; the body bounded only after the gate has passed the request), the gate,
// then the body parser. The token the gate expects is kToken (in the dictionary).
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "mcp/protocol.hpp"
#include "mcp/token.hpp"

namespace http = boost::beast::http;
using namespace brivex::mcp;

namespace {

constexpr std::string_view kToken = "Fuzz0123456789abcdefghijklmnopqrstuvwxyz-_A";
constexpr std::size_t kHeaderLimit = 64 * 1024;

// Feeds `bytes` to the parser as the server's reads do: up to the end of the header only
// (async_read_header stops there, before the body is set up), or on to the message's end.
enum class Until { kHeader, kMessage };
std::size_t feed(http::request_parser<http::string_body>& parser, std::string_view bytes,
                 Until until, boost::beast::error_code& ec) {
  std::size_t used = 0;
  auto reached = [&] {
    return until == Until::kHeader ? parser.is_header_done() : parser.is_done();
  };
  while (used < bytes.size() && !reached()) {
    const auto n = parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) ec = {};
    if (ec || n == 0) break;
  }
  return used;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static_assert(kToken.size() == kTokenLength);
  FUZZ_CHECK(is_valid_token(kToken));
  std::string_view input = brivex::fuzz::as_text(data, size);

  // Requests on one connection until the bytes end or one is refused.
  for (int request = 0; request < 4 && !input.empty(); ++request) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(kHeaderLimit);
    boost::beast::error_code ec;

    // The header alone first, as the server reads it.
    std::size_t used = feed(parser, input, Until::kHeader, ec);
    if (ec || !parser.is_header_done()) return 0;

    const auto& req = parser.get();
    std::vector<HeaderField> fields;
    for (const auto& field : req) fields.push_back({field.name_string(), field.value()});
    const auto decision = gate_request(kToken, GateRequest{req.target(), fields});
    if (decision != GateDecision::Pass) return 0;
    FUZZ_CHECK(req.target().substr(0, req.target().find('?')) == "/mcp");

    parser.body_limit(kMaxRequestBody);
    used += feed(parser, input.substr(used), Until::kMessage, ec);
    if (!ec && !parser.is_done()) {
      parser.put_eof(ec);
    }
    if (ec || !parser.is_done()) return 0;
    FUZZ_CHECK(parser.get().body().size() <= kMaxRequestBody);

    const Body body = parse_body(parser.get().body(), Batches::kAccept);
    FUZZ_CHECK(!body.messages.empty());
    for (const auto& message : body.messages) {
      if (const auto* invalid = std::get_if<InvalidMessage>(&message)) {
        (void)dump_message(invalid->response.message);
      }
    }
    if (!parser.get().keep_alive()) return 0;
    input.remove_prefix(used);
  }
  return 0;
}
