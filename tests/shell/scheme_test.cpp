#include "shell/scheme.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivex::shell {
namespace {

std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()));
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(
      BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE, text.size(),
      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self' 'sha256-a='";

class SchemeTest : public ::testing::Test {
 protected:
  const std::string index = "<!doctype html><title>x</title>";
  const std::string script = "export const x = 1;";
  const std::vector<std::uint8_t> index_z = compress(index);
  const std::vector<std::uint8_t> script_z = compress(script);
  const std::vector<std::uint8_t> junk = {1, 2, 3, 4};
  const std::vector<Asset> assets = {
      {"/index.html", index_z, index.size()},
      {"/assets/main-x.js", script_z, script.size()},
      {"/broken.css", junk, 10},
  };
  const AssetTable table{assets, {}};
};

TEST_F(SchemeTest, OurPagesAreServedWithTheirTypeAndThePolicy) {
  struct Case {
    const char* uri;
    const char* path;
    const std::string* body;
    const char* type;
  };
  const Case cases[] = {
      {"app://localhost/", "/", &index, "text/html; charset=utf-8"},
      {"app://localhost/index.html", "/index.html", &index, "text/html; charset=utf-8"},
      {"app://localhost/assets/main-x.js", "/assets/main-x.js", &script,
       "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto page = page_response(table, kPolicy, c.uri, c.path);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, *c.body);
    EXPECT_EQ(page->content_type, c.type);
    using Header = std::pair<std::string, std::string>;
    EXPECT_EQ(page->headers, (std::vector<Header>{{"Content-Type", c.type},
                                                  {"Content-Security-Policy", std::string{kPolicy}},
                                                  {"X-Content-Type-Options", "nosniff"}}));
  }
}

TEST_F(SchemeTest, AnythingElseIsNotFound) {
  struct Case {
    const char* why;
    const char* uri;
    const char* path;
  };
  const Case cases[] = {
      {"not in the table", "app://localhost/missing.js", "/missing.js"},
      {"does not decompress", "app://localhost/broken.css", "/broken.css"},
      {"another host", "app://other/index.html", "/index.html"},
      {"a host that only begins like ours", "app://localhost.evil/index.html", "/index.html"},
      {"a host with a port", "app://localhost:8080/index.html", "/index.html"},
      {"another scheme", "http://localhost/index.html", "/index.html"},
      {"no address", "", "/index.html"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(page_response(table, kPolicy, c.uri, c.path)) << c.why;
  }
}

TEST(SchemeOriginTest, OnlyPagesOfOurOrigin) {
  EXPECT_TRUE(is_own_page("app://localhost/index.html"));
  EXPECT_TRUE(is_own_page("app://localhost/"));
  EXPECT_FALSE(is_own_page("app://localhost"));
  EXPECT_FALSE(is_own_page("app://localhostx/"));
  EXPECT_FALSE(is_own_page("about:blank"));
  EXPECT_FALSE(is_own_page("https://example.com/app://localhost/"));
}

}  // namespace
}  // namespace brivex::shell
