// The GGUF reader: what a model file's header says about the model, and what a file that is not GGUF
// holds instead.
//
// `read_gguf_info` streams the header (magic, version, counts, key-value metadata) once through a
// 1 MiB buffer: arrays and floats are read over, never stored, and the tensor section is not read, so
// a multi-gigabyte model costs only its header. `read_projector_dims` also reads the tensor-information
// section of a projector file. Files are opened read-only; nothing is written, memory-mapped or sought.
//
// Damaged or hostile files end in an error text, never in a crash or an unbounded allocation: texts
// are capped at 64 MiB, read-overs at 2^63 bytes (with checked count × size arithmetic), and arrays
// nested inside arrays at `kMaxGgufArrayDepth` levels.
//
// Every function is synchronous I/O without shared state: it blocks on the disk, takes no lock,
// never throws (beyond std::bad_alloc) and may run on any thread, several at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace quillark {

// A stored metadata value: every integer and boolean type widened to 64 bits without sign extension
// (an INT8 of -1 is 255), or a text (lossy UTF-8).
using GgufValue = std::variant<std::uint64_t, std::string>;

// The metadata entries with an integer or text value, in file order (duplicates kept).
using GgufMetadata = std::vector<std::pair<std::string, GgufValue>>;

// What one GGUF file says about a model. Members in the order of its JSON form.
struct GgufInfo {
  std::string arch;
  std::string name;
  std::uint32_t block_count = 0;
  std::uint32_t expert_count = 0;
  std::uint32_t expert_used_count = 0;
  std::uint32_t context_length = 0;
  std::uint32_t embedding_length = 0;
  std::uint32_t head_count = 0;
  std::uint32_t head_count_kv = 0;
  std::uint32_t key_length = 0;
  std::uint32_t full_attention_interval = 0;
  std::uint32_t nextn_layers = 0;
  std::string file_type;
  std::uint64_t total_bytes = 0;
  std::vector<std::string> files;
  bool is_mmproj = false;
  bool is_diffusion = false;

  bool operator==(const GgufInfo&) const = default;
};

// The header as read: version, tensor count and the stored metadata.
struct GgufHeader {
  std::uint32_t version = 0;
  std::uint64_t tensor_count = 0;
  GgufMetadata metadata;
};

// How deep arrays may nest inside arrays before the file counts as damaged ("文件损坏").
inline constexpr int kMaxGgufArrayDepth = 16;

// The largest part count taken from a split file name; a name with a larger total is no split set
// (a name like x-1-of-99999999999.gguf must not make a caller build billions of paths). The splitting
// tool writes five-digit totals, so every set it can make stays within the cap.
inline constexpr std::uint64_t kMaxSplitParts = 99999;

// The header and metadata of the file at `path`; the error texts are those of `read_gguf_info`.
Result<GgufHeader> read_gguf_header(const std::filesystem::path& path);

// The `GgufInfo` of the file at `path` (its split set's files and sizes included), or the error text:
// "打不开文件：{os error}", the `explain_non_gguf` diagnosis (else "不是 GGUF 格式的文件"),
// "GGUF 版本太旧，请换新版本的模型文件", "字符串过长，文件可能损坏", "未知的 GGUF 值类型 {n}",
// "文件损坏", "文件不完整", "failed to fill whole buffer", or another read's os error text.
Result<GgufInfo> read_gguf_info(const std::filesystem::path& path);

// The answer for a file that holds no model weights: no tensor in it and, for a part of a split set,
// none in the whole set ("split.tensors.count"), as a vocabulary-only file:
// "这个文件里没有模型权重（只有词表等信息），不能当模型启动。请下载完整的模型文件。". Nothing for a file with
// tensors (pure).
std::optional<std::string> weightless_model_text(const GgufHeader& header);

// `info` derived from a header already read: what `read_gguf_info` does after reading the metadata.
GgufInfo gguf_info_from_header(const std::filesystem::path& path, const GgufHeader& header);

// The dimensions of every projector tensor of the file, one flat list in file order (at most the first
// 8 of each tensor, at most 100,000 tensor entries read); nothing when the file cannot be read, is not
// GGUF, is damaged or holds no projector tensor.
std::optional<std::vector<std::uint64_t>> read_projector_dims(const std::filesystem::path& path);

// The files that make up the model `path` belongs to: for a split name such as
// Model-00002-of-00003.gguf every part 1..total in the same folder ("." for a bare name), else the
// path alone. Existence is not checked; a total of 0 gives an empty list, one above `kMaxSplitParts`
// (or one that does not parse) the path alone, and so does a name whose part number is no number from
// 1 to the total ("my-model-of-2.gguf" is a file of its own).
std::vector<std::filesystem::path> split_set_paths(const std::filesystem::path& path);

// The diagnosis of a file whose first four bytes are not "GGUF": `sniff_model_file` with the path's
// file name (lossy UTF-8; empty when the path has none).
std::optional<std::string> explain_non_gguf(const std::filesystem::path& path);

// What a downloaded file really holds, as one message naming `name`, or nothing when it looks like a
// usable model (a GGUF file of at least 1 MiB, or a plausible .safetensors file). Reads at most 512
// bytes.
std::optional<std::string> sniff_model_file(const std::filesystem::path& path, std::string_view name);

// The quantisation name of a `general.file_type` number ("Q4_K_M", …; "未知" for unknown numbers).
std::string file_type_name(std::uint64_t file_type);

// The architectures of image and video models, compared exactly.
bool is_image_architecture(std::string_view arch);

// The JSON form of `info`: its members in order, under their own names.
Json gguf_info_json(const GgufInfo& info);

}  // namespace quillark
