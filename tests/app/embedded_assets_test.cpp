#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include "app/embedded_assets.hpp"
#include "shell/shell.hpp"

namespace brivex::shell {
namespace {

TEST(AssetsTest, EmbeddedPagesDecompressToTheirSizes) {
  const AssetTable table = app::embedded_assets();
  ASSERT_NE(table.find("/index.html"), nullptr);
  ASSERT_NE(table.find("/splash.html"), nullptr);
  std::size_t scripts = 0;
  for (const Asset& asset : table.assets) {
    auto bytes = decompress(asset);
    ASSERT_TRUE(bytes) << asset.path;
    EXPECT_EQ(bytes->size(), asset.size) << asset.path;
    EXPECT_LT(asset.compressed.size(), asset.size + 16) << asset.path;
    if (asset.path.ends_with(".js")) ++scripts;
  }
  EXPECT_EQ(table.script_hashes.size(), scripts);
  for (auto hash : table.script_hashes) {
    EXPECT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='")) << hash;
  }
  auto index = decompress(*table.find("/index.html"));
  EXPECT_EQ(index->find("<script>"), std::string::npos)
      << "inline scripts are refused by the policy";
}

TEST(AssetsTest, ACorruptEntryDoesNotDecompress) {
  static constexpr std::uint8_t kJunk[] = {1, 2, 3, 4};
  EXPECT_FALSE(decompress(Asset{"/x.js", kJunk, 10}));
}

TEST(AssetsTest, TypesByExtension) {
  EXPECT_EQ(mime_type("/assets/main-x.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(mime_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mime_type("/assets/a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type("/icon.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type("/blob"), "application/octet-stream");
}

TEST(PolicyTest, ScriptHashesJoinScriptSrc) {
  const std::string_view hashes[] = {"'sha256-a='", "'sha256-b='"};
  EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src 'self'; style-src 'self'", hashes),
            "default-src 'self'; script-src 'self' 'sha256-a=' 'sha256-b='; style-src 'self'");
}

}  // namespace
}  // namespace brivex::shell
