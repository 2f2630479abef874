/*
 * Answers a request path with a file from the embedded table: the path becomes a key, the key is
 * looked up, the Brotli data is unpacked and a content type is chosen. serve_asset runs these
 * steps and tries up to four keys, the last being "/index.html", so an unknown path still gets the
 * start page. Nothing is cached, so each request served unpacks its file again.
 */
#include "gui/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

#include "base/log.h"
#include "base/url_text.h"
#include "base/utf8.h"

namespace zentrix::gui {

namespace {

// The binary search needs table.assets sorted by key in byte order; otherwise a key that is there
// can be missed. It stops at the first key not below the one sought, so "/b" among "/a" and "/c"
// lands on "/c", and equality has to be tested afterwards.
const EmbeddedAsset* find_entry(const AssetTable& table, std::string_view key) {
  const auto it = std::lower_bound(table.assets.begin(), table.assets.end(), key,
                                   [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  if (it == table.assets.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> decompress(const EmbeddedAsset& asset) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  // asset.size is the packed length, so this is a first guess and `out` may grow past it.
  out.reserve(asset.size);
  std::array<std::uint8_t, 4096> buffer{};
  const std::uint8_t* next_in = asset.data;
  std::size_t avail_in = 0;
  std::size_t consumed = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  for (;;) {
    // Refilled only once the decoder has used up the last piece; until then `next_in` marks where
    // it stopped.
    if (avail_in == 0 && consumed < asset.size) {
      // Input in pieces of 4096 bytes, as the output.
      next_in = asset.data + consumed;
      avail_in = std::min<std::size_t>(4096, asset.size - consumed);
      consumed += avail_in;
    }
    std::uint8_t* next_out = buffer.data();
    std::size_t avail_out = buffer.size();
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - avail_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS || result == BROTLI_DECODER_RESULT_ERROR) break;
    // All input is handed over and the decoder wants more, so the data is cut short. Without this
    // test the loop would not end. A full output buffer, by contrast, just goes round again.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0 && consumed >= asset.size) break;
  }
  BrotliDecoderDestroyInstance(state);
  // Partial output of a damaged stream is dropped, not returned.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace

// "/a//b/./c/" gives "/a/b/c", and both "/" and an empty path give "/index.html". A ".." is not
// resolved but kept as an ordinary part of the key.
std::string request_path_to_key(std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  // Decoded before the split, so an encoded slash separates parts like a plain one.
  std::string decoded = base::to_valid_utf8(base::percent_decode(path, false));
  std::string_view rest = decoded;
  if (rest.empty()) {
    rest = "index.html";
  } else if (rest.front() == '/') {
    rest.remove_prefix(1);
  }
  std::string key;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const std::size_t end = rest.find_first_of("/\\", start);
    const std::string_view part = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return key;
}

// A missing key and data that does not unpack look the same here, so serve_asset goes on to its
// next candidate in both cases.
std::optional<std::string> get_asset(const AssetTable& table, std::string_view key) {
  const EmbeddedAsset* asset = find_entry(table, key);
  if (asset == nullptr) return std::nullopt;
  return decompress(*asset);
}

// The document key is not used: each document gets the hashes of the whole table.
std::vector<std::string_view> csp_hashes(const AssetTable& table, std::string_view /*document_key*/) {
  return {table.script_hashes.begin(), table.script_hashes.end()};
}

std::string asset_content_type(std::string_view key, std::string_view bytes) {
  struct Signature {
    std::string_view magic;
    std::string_view type;
  };
  // The icon's signature contains zero bytes, so its length is given. Without it the view would
  // end at the first zero and be empty, and an empty prefix matches each file.
  static constexpr std::array<Signature, 6> kSignatures{{
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/vnd.microsoft.icon"},
      {"wOF2", "font/woff2"},
      {"wOFF", "font/woff"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"GIF8", "image/gif"},
  }};
  // Content goes before name: PNG data under an ".ico" key is reported as image/png.
  for (const auto& s : kSignatures) {
    if (bytes.starts_with(s.magic)) return std::string(s.type);
  }
  struct Extension {
    std::string_view suffix;
    std::string_view type;
  };
  static constexpr std::array<Extension, 12> kExtensions{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".ico", "image/vnd.microsoft.icon"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".webmanifest", "application/manifest+json"},
  }};
  for (const auto& e : kExtensions) {
    if (key.ends_with(e.suffix)) return std::string(e.type);
  }
  return "application/octet-stream";
}

Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view path) {
  const std::string key = request_path_to_key(path);
  // For "/docs" these are "/docs", "/docs.html", "/docs/index.html" and "/index.html".
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    if (auto bytes = get_asset(table, candidates[i])) {
      std::string type = asset_content_type(candidates[i], *bytes);
      // Documents are text: a broken sequence shows as U+FFFD rather than confusing the parser.
      if (type == "text/html") *bytes = base::to_valid_utf8(*bytes);
      return AssetResponse{candidates[i], std::move(*bytes), std::move(type)};
    }
    if (i + 2 < std::size(candidates)) {
      log::get("")->debug("Asset `{}` not found; fallback to {}", key, candidates[i + 1]);
    } else if (i + 1 < std::size(candidates)) {
      log::get("")->debug("Asset `{}` not found; fallback to index.html", key);
    }
  }
  // Reached only when "/index.html" itself is absent or does not unpack.
  return fail(AppError::not_found("asset not found: " + key));
}

}  // namespace zentrix::gui
