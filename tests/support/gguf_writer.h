// A GGUF writer for tests: files of every shape the reader must handle, built from their parts.
//
// `GgufWriter` collects metadata entries (every value type of the format, arrays nested or not, and raw
// entries for damaged files) and tensor records, and writes them as a GGUF file of any version number
// (1 to 4 and beyond: only the version field changes). `bytes()` gives the whole file in memory, so a
// test can cut it short or patch it; `write_sparse` leaves a large tail of tensor data as a hole, for
// header benchmarks on multi-gigabyte files that take no disk space.
//
// `write_tiny_llama` writes a real, loadable model: llama architecture, a few layers, random F32
// weights and the tokenizer copied from a vocabulary GGUF (such as llama.cpp's
// models/ggml-vocab-llama-spm.gguf). `read_raw_metadata` is the copy's reader: it keeps every entry's
// encoded bytes (the product reader stores only integers and texts).
//
// Test code only: errors throw std::runtime_error, which fails the test that caused them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillark::testing {

// The format's value types.
enum GgufValueType : std::uint32_t {
  // clang-format off
  kGgufUint8 = 0, kGgufInt8 = 1, kGgufUint16 = 2, kGgufInt16 = 3, kGgufUint32 = 4, kGgufInt32 = 5,
  kGgufFloat32 = 6, kGgufBool = 7, kGgufString = 8, kGgufArray = 9, kGgufUint64 = 10, kGgufInt64 = 11,
  // clang-format on
  kGgufFloat64 = 12,
};

// Little-endian encodings, for hand-made entries.
std::string le16(std::uint16_t v);
std::string le32(std::uint32_t v);
std::string le64(std::uint64_t v);
std::string gguf_string(std::string_view text);  // 8-byte length, then the bytes

// One metadata entry: key, type and the value's encoded bytes (whatever follows the type field).
struct RawEntry {
  std::string key;
  std::uint32_t type = 0;
  std::string value;
};

class GgufWriter {
 public:
  explicit GgufWriter(std::uint32_t version = 3) : version_(version) {}

  GgufWriter& u8(std::string key, std::uint8_t v);
  GgufWriter& i8(std::string key, std::int8_t v);
  GgufWriter& u16(std::string key, std::uint16_t v);
  GgufWriter& i16(std::string key, std::int16_t v);
  GgufWriter& u32(std::string key, std::uint32_t v);
  GgufWriter& i32(std::string key, std::int32_t v);
  GgufWriter& f32(std::string key, float v);
  GgufWriter& boolean(std::string key, bool v);
  GgufWriter& str(std::string key, std::string_view v);
  GgufWriter& u64(std::string key, std::uint64_t v);
  GgufWriter& i64(std::string key, std::int64_t v);
  GgufWriter& f64(std::string key, double v);
  GgufWriter& array_u32(std::string key, const std::vector<std::uint32_t>& values);
  GgufWriter& array_f32(std::string key, const std::vector<float>& values);
  GgufWriter& array_str(std::string key, const std::vector<std::string>& values);
  // An array with any element type, count and encoded element bytes (nested arrays, unknown types,
  // counts that do not match the bytes).
  GgufWriter& array_raw(std::string key, std::uint32_t element_type, std::uint64_t count, std::string elements);
  GgufWriter& raw(RawEntry entry);

  // A tensor record: name, dimensions (innermost first), ggml type and its data (may be empty for a
  // header-only file). Data is placed at 32-byte aligned offsets after the header.
  GgufWriter& tensor(std::string name, std::vector<std::uint64_t> dims, std::uint32_t ggml_type = 0,
                     std::string data = {});

  // A tensor record whose `size` bytes of data are made only when `write_filled` writes the file, so a
  // model of hundreds of megabytes is never held in memory (`bytes()` gives zeros for them).
  GgufWriter& tensor_sized(std::string name, std::vector<std::uint64_t> dims, std::uint32_t ggml_type,
                           std::uint64_t size);

  // Overrides the tensor count field (0xFFFF… for hostile headers); by default the number of tensors.
  GgufWriter& tensor_count(std::uint64_t count);

  // Magic, version, counts, metadata and tensor records, padded to the 32-byte alignment.
  std::string header() const;
  // The same without the padding: the exact bytes a reader walks, for files cut short or patched.
  std::string unpadded() const;
  // The whole file: header and tensor data.
  std::string bytes() const;
  void write(const std::filesystem::path& path) const;
  // Writes the file tensor by tensor: a tensor's own data, or for a sized one what `fill` answers
  // (exactly `size` bytes).
  using TensorFill = std::function<std::string(const std::string& name, std::uint32_t type, std::uint64_t size)>;
  void write_filled(const std::filesystem::path& path, const TensorFill& fill) const;
  // The whole file, then extended with a hole to `total_size` bytes (when larger).
  void write_sparse(const std::filesystem::path& path, std::uint64_t total_size) const;

 private:
  struct Tensor {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::uint32_t type;
    std::string data;
    std::uint64_t size;  // data.size(), or the size of a `tensor_sized` record
    bool sized = false;
  };

  std::uint32_t version_;
  std::vector<RawEntry> entries_;
  std::vector<Tensor> tensors_;
  std::uint64_t tensor_count_ = UINT64_MAX;  // UINT64_MAX: the number of tensors
};

// Every metadata entry of a well-formed GGUF file with its encoded value, in file order.
std::vector<RawEntry> read_raw_metadata(const std::filesystem::path& path);

struct TinyLlama {
  std::uint32_t layers = 2;
  std::uint32_t width = 64;  // embedding length
  std::uint32_t heads = 4;
  std::uint32_t kv_heads = 4;
  std::uint32_t ffn = 128;
  std::uint32_t context = 512;
  std::uint32_t seed = 7;
  std::string name = "tiny-llama";
};

// A loadable llama model with random weights and the tokenizer (every "tokenizer." entry) of `vocab`.
void write_tiny_llama(const std::filesystem::path& path, const std::filesystem::path& vocab,
                      const TinyLlama& shape = {});

}  // namespace quillark::testing
