// Looking up, decompressing and typing the embedded page's files.
#include "shell/assets.h"

#include <algorithm>
#include <array>
#include <utility>

#include <brotli/decode.h>

namespace mossgrove::shell {

// Binary search that needs items sorted by the same byte order as string_view's <; only an exact
// path matches, so a prefix returns null.
const Asset* AssetTable::find(std::string_view path) const {
  const Asset* end = items + count;
  const Asset* it = std::lower_bound(items, end, path,
                                     [](const Asset& a, std::string_view p) { return a.path < p; });
  return it != end && it->path == path ? it : nullptr;
}

Result<std::string> decompress(const Asset& asset) {
  // The buffer is sized from the recorded original size; a stream needing more space does not
  // decode successfully, and a shorter result is rejected too, so only an exact-size decode is
  // returned.
  std::string out(asset.original_size, '\0');
  size_t decoded = out.size();
  auto rc = BrotliDecoderDecompress(asset.stored_size, asset.data, &decoded,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.original_size) {
    return fail("failed to decompress asset " + std::string(asset.path));
  }
  return out;
}

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // The extension counts only after the last slash, so a dot in a folder name is ignored:
  // "/a.b/file" gets octet-stream, while "/app.JS" is lowered to ".js" and served as JavaScript.
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return std::string(type);
    }
  }
  // A path with no extension, or one missing from the table, is served as raw bytes.
  return "application/octet-stream";
}

}  // namespace mossgrove::shell
