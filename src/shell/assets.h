// The page's files, stored Brotli-compressed inside the program and
// decompressed when the web view asks for one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

namespace mossgrove::shell {

struct Asset {
  std::string_view path;  // below the page root, with a leading "/"
  const std::uint8_t* data;  // Brotli stream
  std::size_t stored_size;
  std::size_t original_size;
};

// A table sorted by path.
struct AssetTable {
  const Asset* items = nullptr;
  std::size_t count = 0;

  const Asset* find(std::string_view path) const;
};

// The decompressed bytes of `asset`.
Result<std::string> decompress(const Asset& asset);

// The content type served for a path, from its extension.
std::string content_type_for(std::string_view path);

}  // namespace mossgrove::shell
