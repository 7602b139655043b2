/*
 * Finds a page file by binary search in the sorted table and unpacks its Brotli stream into a
 * string.
 */
#include "platform/shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace quillark {

Result<std::string> read_asset(AssetTable table, std::string_view path) {
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  // lower_bound gives the first path not below the wanted one, which may be a different file or
  // the end.
  if (it == table.end() || it->path != path) return Err("no such page file: " + std::string(path));

  BrotliDecoderState* decoder = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (decoder == nullptr) return Err("page file " + std::string(path) + " is damaged");
  std::string out;
  std::size_t in_left = it->size;
  const uint8_t* in = it->data;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    // With no output space offered, the decoder keeps its output in its own buffer, and
    // BrotliDecoderTakeOutput hands that over piece by piece.
    std::size_t out_left = 0;
    result = BrotliDecoderDecompressStream(decoder, &in_left, &in, &out_left, nullptr, nullptr);
    std::size_t produced = 0;
    const uint8_t* chunk = BrotliDecoderTakeOutput(decoder, &produced);
    out.append(reinterpret_cast<const char*>(chunk), produced);
  }
  BrotliDecoderDestroyInstance(decoder);
  // A stream cut short ends the loop asking for more input; that and bytes left after a complete
  // stream both count as damage.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || in_left != 0) {
    return Err("page file " + std::string(path) + " is damaged");
  }
  return out;
}

}  // namespace quillark
