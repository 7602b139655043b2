// The page files compiled into the executable: each stored as one raw Brotli stream (RFC 7932) under
// its path from the front-end root with a leading slash ("/index.html", "/app.js", ...).
//
// A table is constant data made at build time (cmake/Assets.cmake compresses every file of a folder
// with the `brotli` tool into a generated source); `ui_assets()` is the product's table from ui/, test
// builds make their own from fixture folders. `read_asset` looks a path up exactly and decompresses it.
// Pure: no disk, no lock, never throws (beyond std::bad_alloc); safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quillark {

struct EmbeddedFile {
  std::string_view path;
  const unsigned char* data = nullptr;  // the Brotli stream
  std::size_t size = 0;
};

// Sorted by path (the generator writes them so).
using AssetTable = std::span<const EmbeddedFile>;

// The decompressed bytes of `path`. Errors: "no such page file: {path}" and "page file {path} is
// damaged" (a stream that does not decode).
Result<std::string> read_asset(AssetTable table, std::string_view path);

// The product's table, from ui/ (empty while ui/ holds nothing).
AssetTable ui_assets();

}  // namespace quillark
