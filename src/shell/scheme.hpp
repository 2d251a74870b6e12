// The "app:" scheme the pages are served from: the origin rule (only our own pages get the
// bridge and may navigate), the answer for an address (the embedded file, its type and the
// policy headers), and its registration on a web context.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/assets.hpp"
#include "shell/handles.hpp"

namespace brivex::shell {

// Whether `uri` is a page of our own origin ("app://localhost/…").
[[nodiscard]] bool is_own_page(std::string_view uri) noexcept;

struct PageResponse {
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // in this order
};

// The page's path when the address names only the origin.
inline constexpr std::string_view kDefaultPage = "/index.html";

// What the scheme answers for the address `uri` with the path `path`: the embedded file,
// served with `policy` (the whole Content-Security-Policy text). None (not found) for an
// address outside our origin, a path the table lacks, or a file that does not decompress.
[[nodiscard]] std::optional<PageResponse> page_response(const AssetTable& assets,
                                                        std::string_view policy,
                                                        std::string_view uri,
                                                        std::string_view path);

// What the scheme serves from; it must outlive the context.
struct Pages {
  AssetTable assets;
  std::string policy;
};

// Registers the scheme on `context` as a secure, CORS-enabled origin serving `pages`.
void register_pages_scheme(WebKitWebContext* context, const Pages& pages);

}  // namespace brivex::shell
