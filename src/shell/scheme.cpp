#include "shell/scheme.hpp"

#include "shell/shell.hpp"

namespace brivex::shell {

bool is_own_page(std::string_view uri) noexcept {
  return uri.starts_with(kOrigin) && uri.substr(kOrigin.size()).starts_with('/');
}

std::optional<PageResponse> page_response(const AssetTable& assets, std::string_view policy,
                                          std::string_view uri, std::string_view path) {
  if (!is_own_page(uri)) return std::nullopt;
  if (path.empty() || path == "/") path = kDefaultPage;
  const Asset* asset = assets.find(path);
  if (asset == nullptr) return std::nullopt;
  auto bytes = decompress(*asset);
  if (!bytes) return std::nullopt;
  PageResponse response{std::move(*bytes), std::string{mime_type(path)}, {}};
  response.headers = {
      {"Content-Type", response.content_type},
      {"Content-Security-Policy", std::string{policy}},
      {"X-Content-Type-Options", "nosniff"},
  };
  return response;
}

std::string policy_with_hashes(std::string_view policy, std::span<const std::string_view> hashes) {
  std::string out{policy};
  const std::string_view directive = "script-src 'self'";
  auto at = out.find(directive);
  if (at == std::string::npos) return out;
  std::string extra;
  for (auto hash : hashes) {
    if (hash.empty()) continue;
    extra += " ";
    extra += hash;
  }
  out.insert(at + directive.size(), extra);
  return out;
}

namespace {

constexpr guint kStatusOk = 200;

void finish_not_found(WebKitURISchemeRequest* request) {
  ErrorPtr error{g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found")};
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto& pages = *static_cast<const Pages*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto page = page_response(pages.assets, pages.policy, uri != nullptr ? uri : "",
                            path != nullptr ? path : "");
  if (!page) return finish_not_found(request);

  const auto size = static_cast<gint64>(page->body.size());
  // The stream owns the text from here on: no copy of a large script.
  auto* body = new std::string(std::move(page->body));
  BytesPtr bytes{g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
      body)};
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), size));
  webkit_uri_scheme_response_set_content_type(response.get(), page->content_type.c_str());
  HeadersPtr headers{soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE)};
  for (const auto& [name, value] : page->headers) {
    soup_message_headers_append(headers.get(), name.c_str(), value.c_str());
  }
  // The response takes the headers over.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
  webkit_uri_scheme_response_set_status(response.get(), kStatusOk, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_pages_scheme(WebKitWebContext* context, const Pages& pages) {
  const std::string scheme{kScheme};
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, const_cast<Pages*>(&pages),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace brivex::shell
