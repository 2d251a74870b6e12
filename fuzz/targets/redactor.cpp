// The redactor, differentially: the streaming redactor over any chunking of a text gives
// exactly `redact` of the whole, and the result is valid UTF-8. The first byte says how many
// of the next bytes are chunk sizes (cycled through); the rest is the text.
#include <cstdint>
#include <string>

#include "core/unicode.hpp"
#include "fuzz_support.hpp"
#include "mcp/redaction.hpp"

using namespace brivex;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t n_sizes = data[0] % 8;
  if (n_sizes + 1 > size) n_sizes = size - 1;
  const std::uint8_t* sizes = data + 1;
  const auto text = fuzz::as_text(data + 1 + n_sizes, size - 1 - n_sizes);

  const std::string whole = mcp::redact(text);
  FUZZ_CHECK(is_valid_utf8(whole));

  mcp::StreamRedactor stream;
  for (int round = 0; round < 2; ++round) {  // the second round: as if new after finish()
    std::string joined;
    std::size_t at = 0;
    for (std::size_t i = 0; at < text.size(); ++i) {
      const std::size_t chunk = n_sizes == 0 ? text.size() : 1 + sizes[i % n_sizes];
      for (auto& piece : stream.push(text.substr(at, chunk))) {
        FUZZ_CHECK(!piece.empty() && piece.back() == '\n');
        joined += piece;
      }
      at += chunk;
    }
    if (auto rest = stream.finish()) {
      FUZZ_CHECK(!rest->empty());
      joined += *rest;
    }
    FUZZ_CHECK(joined == whole);
  }
  return 0;
}
