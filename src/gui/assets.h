#pragma once

// The page of the window: the files of the built frontend, compressed with Brotli into the
// executable at build time (asset_gen) and served under the window's private scheme.
// Nothing of the page is read from the disk at run time, and nothing is cached: each
// request decompresses its file again.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.h"

namespace zentrix::gui {

struct EmbeddedAsset {
  std::string_view key;  // "/index.html": a leading slash, forward slashes
  const unsigned char* data;
  std::size_t size;  // compressed
};

struct AssetTable {
  std::span<const EmbeddedAsset> assets;  // sorted by key
  // "'sha256-…'" of each script, as a content security policy's script directive takes it.
  std::span<const std::string_view> script_hashes;
};

// The table compiled into this executable.
[[nodiscard]] const AssetTable& embedded_assets();

// The lookup key of a request path: one trailing "/" dropped, percent-decoded (broken
// UTF-8 becomes U+FFFD), empty → "index.html", split at "/" and "\", empty and "."
// parts dropped, ".." kept as a name (never resolved: the key only looks up the table).
[[nodiscard]] std::string request_path_to_key(std::string_view path);

// The decompressed bytes of `key`; none when the key is not in the table or its stream
// is broken.
[[nodiscard]] std::optional<std::string> get_asset(const AssetTable& table, std::string_view key);

// The script hashes with those of one document's inline scripts (there are none).
[[nodiscard]] std::vector<std::string_view> csp_hashes(const AssetTable& table, std::string_view document_key);

struct AssetResponse {
  std::string key;
  std::string bytes;
  std::string content_type;
};

// Serves a request path: the key itself, then with ".html", then with "/index.html",
// then "/index.html" (deep links of the single-page application land on it). Fails with
// "asset not found: {path}" when even that is missing.
[[nodiscard]] Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view path);

// The content type of an asset: from the bytes' signature where they have one, else from
// the key's extension ("application/octet-stream" for one we do not know).
[[nodiscard]] std::string asset_content_type(std::string_view key, std::string_view bytes);

}  // namespace zentrix::gui
