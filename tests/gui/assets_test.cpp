/*
 * Checks how the GUI's embedded page is served: a request path is normalised to a table key, the
 * stored asset is unpacked, and a content type is chosen from key and bytes. Paths without an
 * asset get the index document, so serving fails only when that is absent too.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "gui/assets.h"
#include "support/test_env.h"

namespace zentrix::gui {
namespace {

TEST(GuiAssets, RequestPathsBecomeTableKeys) {
  struct Case {
    const char* path;
    const char* key;
  };
  // Percent escapes are decoded, backslashes become slashes, and empty or "." segments drop out:
  // "//a/./b//c.js" gives "/a/b/c.js". The byte %ff is not valid UTF-8 and becomes U+FFFD. That
  // literal is split because "\xbdb" would read the final b as another hex digit.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/main.js", "/main.js"},
      {"/main.js/", "/main.js"},
      {"/%69ndex.html", "/index.html"},
      {"\\chunks\\a.js", "/chunks/a.js"},
      {"//a/./b//c.js", "/a/b/c.js"},
      // ".." is a name like any other: it only looks up the table, never a folder.
      {"/../../etc/passwd", "/../../etc/passwd"},
      {"/%2e%2e/x", "/../x"},
      {"/a%ffb", "/a\xef\xbf\xbd" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_path_to_key(c.path), c.key) << c.path;
}

// The table is what the build compressed: every file of the page comes back byte for byte,
// never in its compressed form.
TEST(GuiAssets, EmbeddedPageRoundTrips) {
  const auto& table = embedded_assets();
  ASSERT_FALSE(table.assets.empty());
  for (const auto& asset : table.assets) {
    const auto bytes = get_asset(table, asset.key);
    ASSERT_TRUE(bytes) << asset.key;
    EXPECT_NE(*bytes, std::string(reinterpret_cast<const char*>(asset.data), asset.size)) << asset.key;
    EXPECT_FALSE(asset.key.ends_with(".map")) << asset.key;
  }
  const auto placeholder = test::source_dir().parent_path() / "src/gui/placeholder";
  // The placeholder is compared only in a tree without frontend/package.json.
  if (std::filesystem::exists(test::source_dir().parent_path() / "frontend/package.json")) return;
  for (const auto& entry : std::filesystem::directory_iterator(placeholder)) {
    // Keys are built from the bare file name, so this comparison expects a flat folder.
    const auto key = "/" + entry.path().filename().string();
    EXPECT_EQ(get_asset(table, key), test::read_text(entry.path())) << key;
  }
}

TEST(GuiAssets, ServingFallsBackToTheDocument) {
  const auto& table = embedded_assets();
  const auto index = get_asset(table, "/index.html");
  ASSERT_TRUE(index);
  // Even a missing .js file is answered with the HTML document and its type, not with an error.
  for (const char* path : {"/", "", "/settings/backups", "/%69ndex.html", "/no-such-file.js"}) {
    const auto served = serve_asset(table, path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->key, "/index.html") << path;
    EXPECT_EQ(served->content_type, "text/html") << path;
    EXPECT_EQ(served->bytes, *index) << path;
  }
  // With no index to fall back on, the error names the requested path.
  AssetTable empty{};
  const auto missing = serve_asset(empty, "/x/y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "asset not found: /x/y");
}

TEST(GuiAssets, ContentTypes) {
  struct Case {
    const char* key;
    // A std::string with an explicit length keeps the zero bytes that a C string would end at.
    std::string bytes;
    const char* type;
  };
  // "/logo.bin" is recognised by its leading PNG bytes, as its extension says nothing; when
  // neither helps, the type is application/octet-stream.
  const Case cases[] = {
      {"/chunk-T2Q6W3ED.js", "export {}", "text/javascript"},
      {"/styles-OS3L5XUC.css", "a{}", "text/css"},
      {"/favicon.ico", std::string("\0\0\1\0", 4), "image/vnd.microsoft.icon"},
      {"/logo.bin", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"/font.woff2", "wOF2....", "font/woff2"},
      {"/font.ttf", std::string("\0\1\0\0", 4), "font/ttf"},
      {"/icon.svg", "<svg/>", "image/svg+xml"},
      {"/data.json", "{}", "application/json"},
      {"/index.html", "<!doctype html>", "text/html"},
      {"/blob.xyz", "??", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_content_type(c.key, c.bytes), c.type) << c.key;
}

}  // namespace
}  // namespace zentrix::gui
