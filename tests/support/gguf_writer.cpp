/*
 * Builds GGUF files for tests, in memory or on disk, and reads the metadata of existing ones. The
 * setters encode a value to little-endian bytes and queue it, or queue a tensor; offsets and
 * padding are worked out only when the header, the bytes or a file is asked for, so setters can be
 * called in any order, and entries and tensors come out in the order they were added. The reader
 * hands metadata back still encoded, which lets the tiny llama builder copy a vocabulary's
 * tokenizer unchanged into a new model with random weights.
 */
#include "support/gguf_writer.h"

#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace quillark::testing {

namespace {

// Shared by the offsets in the tensor table and the padding of the data; if the two used different
// values, the offsets would point at the wrong bytes.
constexpr std::uint64_t kAlignment = 32;

// Shifts instead of copying memory, so the result does not depend on the host's byte order: the
// 16-bit value 0x0102 gives 02 01.
template <class T>
std::string le_bytes(T v) {
  std::string out(sizeof(T), '\0');
  for (std::size_t i = 0; i < sizeof(T); ++i)
    out[i] = static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
  return out;
}

// Rounds up to the next multiple of 32 and leaves exact multiples alone: 0 stays 0, 32 stays 32,
// 33 becomes 64.
std::uint64_t padded(std::uint64_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

// Bytes taken by one value of the type, or 0 for strings, arrays and unknown types, which
// Cursor::value then has to sort out itself.
std::uint64_t fixed_width(std::uint32_t type) {
  switch (type) {
    // clang-format off
    case kGgufUint8: case kGgufInt8: case kGgufBool: return 1;
    case kGgufUint16: case kGgufInt16: return 2;
    case kGgufUint32: case kGgufInt32: case kGgufFloat32: return 4;
    case kGgufUint64: case kGgufInt64: case kGgufFloat64: return 8;
    default: return 0;
      // clang-format on
  }
}

// Walks a well-formed file held in memory.
struct Cursor {
  // A reference, not a copy: the string must outlive the cursor and stay unchanged while it is
  // used.
  const std::string& data;
  std::size_t pos = 0;

  std::string take(std::uint64_t n) {
    // Compares with what is left instead of adding n to pos, so a huge length read from the file
    // cannot wrap around and pass. pos never goes beyond the size, so the subtraction cannot wrap
    // either.
    if (n > data.size() - pos) throw std::runtime_error("GGUF file ends early");
    std::string out = data.substr(pos, static_cast<std::size_t>(n));
    pos += static_cast<std::size_t>(n);
    return out;
  }
  // Reads a little-endian number of up to 8 bytes. The cast through unsigned char matters: a byte
  // of 0x80 or more could otherwise be sign-extended and set all the higher bits.
  std::uint64_t u(std::size_t width) {
    std::string b = take(width);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b[i])) << (8 * i);
    return v;
  }
  // The encoded bytes of one value of `type`.
  std::string value(std::uint32_t type) {
    if (std::uint64_t w = fixed_width(type)) return take(w);
    if (type == kGgufString) {
      std::uint64_t n = u(8);
      // The length prefix is put back, so the result can be given to GgufWriter::raw as it stands.
      return le64(n) + take(n);
    }
    if (type != kGgufArray) throw std::runtime_error("unknown GGUF value type");
    std::uint32_t element = static_cast<std::uint32_t>(u(4));
    std::uint64_t count = u(8);
    std::string out = le32(element) + le64(count);
    // Recursion handles strings and nested arrays as elements; a count larger than the data ends
    // in the exception from take.
    for (std::uint64_t i = 0; i < count; ++i) out += value(element);
    return out;
  }
};

std::string float_bytes(float v) { return le32(std::bit_cast<std::uint32_t>(v)); }

}  // namespace

std::string le16(std::uint16_t v) { return le_bytes(v); }
std::string le32(std::uint32_t v) { return le_bytes(v); }
std::string le64(std::uint64_t v) { return le_bytes(v); }
std::string gguf_string(std::string_view text) { return le64(text.size()) + std::string(text); }

// The common end of the metadata setters. The value must already be encoded for its type; nothing
// is checked, and a repeated key is kept as a second entry.
GgufWriter& GgufWriter::raw(RawEntry entry) {
  entries_.push_back(std::move(entry));
  return *this;
}
GgufWriter& GgufWriter::u8(std::string key, std::uint8_t v) { return raw({std::move(key), kGgufUint8, le_bytes(v)}); }
// Signed setters go through the unsigned type of the same width, which keeps the two's complement
// bits: -1 becomes the byte FF.
GgufWriter& GgufWriter::i8(std::string key, std::int8_t v) {
  return raw({std::move(key), kGgufInt8, le_bytes(static_cast<std::uint8_t>(v))});
}
GgufWriter& GgufWriter::u16(std::string key, std::uint16_t v) { return raw({std::move(key), kGgufUint16, le16(v)}); }
GgufWriter& GgufWriter::i16(std::string key, std::int16_t v) {
  return raw({std::move(key), kGgufInt16, le16(static_cast<std::uint16_t>(v))});
}
GgufWriter& GgufWriter::u32(std::string key, std::uint32_t v) { return raw({std::move(key), kGgufUint32, le32(v)}); }
GgufWriter& GgufWriter::i32(std::string key, std::int32_t v) {
  return raw({std::move(key), kGgufInt32, le32(static_cast<std::uint32_t>(v))});
}
GgufWriter& GgufWriter::f32(std::string key, float v) { return raw({std::move(key), kGgufFloat32, float_bytes(v)}); }
GgufWriter& GgufWriter::boolean(std::string key, bool v) {
  return raw({std::move(key), kGgufBool, std::string(1, v ? '\1' : '\0')});
}
GgufWriter& GgufWriter::str(std::string key, std::string_view v) {
  return raw({std::move(key), kGgufString, gguf_string(v)});
}
GgufWriter& GgufWriter::u64(std::string key, std::uint64_t v) { return raw({std::move(key), kGgufUint64, le64(v)}); }
GgufWriter& GgufWriter::i64(std::string key, std::int64_t v) {
  return raw({std::move(key), kGgufInt64, le64(static_cast<std::uint64_t>(v))});
}
GgufWriter& GgufWriter::f64(std::string key, double v) {
  return raw({std::move(key), kGgufFloat64, le64(std::bit_cast<std::uint64_t>(v))});
}

// The count and the elements are written as given without being compared, so an array can claim
// more elements than it holds.
GgufWriter& GgufWriter::array_raw(std::string key, std::uint32_t element_type, std::uint64_t count,
                                  std::string elements) {
  return raw({std::move(key), kGgufArray, le32(element_type) + le64(count) + elements});
}
GgufWriter& GgufWriter::array_u32(std::string key, const std::vector<std::uint32_t>& values) {
  std::string elements;
  for (std::uint32_t v : values) elements += le32(v);
  return array_raw(std::move(key), kGgufUint32, values.size(), std::move(elements));
}
GgufWriter& GgufWriter::array_f32(std::string key, const std::vector<float>& values) {
  std::string elements;
  for (float v : values) elements += float_bytes(v);
  return array_raw(std::move(key), kGgufFloat32, values.size(), std::move(elements));
}
GgufWriter& GgufWriter::array_str(std::string key, const std::vector<std::string>& values) {
  std::string elements;
  for (const std::string& v : values) elements += gguf_string(v);
  return array_raw(std::move(key), kGgufString, values.size(), std::move(elements));
}

GgufWriter& GgufWriter::tensor(std::string name, std::vector<std::uint64_t> dims, std::uint32_t ggml_type,
                               std::string data) {
  // Taken before data is moved into the tensor, since the string's size afterwards is not
  // reliable.
  const std::uint64_t size = data.size();
  tensors_.push_back({std::move(name), std::move(dims), ggml_type, std::move(data), size});
  return *this;
}

// Declares a tensor by size alone. bytes() gives it zeros and write_filled() asks the callback for
// its content, so large data need not be held here.
GgufWriter& GgufWriter::tensor_sized(std::string name, std::vector<std::uint64_t> dims, std::uint32_t ggml_type,
                                     std::uint64_t size) {
  tensors_.push_back({std::move(name), std::move(dims), ggml_type, {}, size, true});
  return *this;
}

// Changes only the number stated in the header; the table still lists the tensors really added.
// UINT64_MAX stands for no override, so that number itself cannot be stated.
GgufWriter& GgufWriter::tensor_count(std::uint64_t count) {
  tensor_count_ = count;
  return *this;
}

// Tensor offsets count from the end of this padding, so the data that follows has to start on the
// aligned boundary.
std::string GgufWriter::header() const {
  std::string out = unpadded();
  out.resize(static_cast<std::size_t>(padded(out.size())), '\0');
  return out;
}

std::string GgufWriter::unpadded() const {
  // Appended piece by piece into one reserved buffer: tests write 64 MiB keys, and every temporary
  // copy of those costs a fresh allocation.
  std::size_t size = 24;
  // The 12 is the key length (8) and the value type (4).
  for (const RawEntry& e : entries_) size += 12 + e.key.size() + e.value.size();
  // The 24 is the name length (8), dimension count (4), type (4) and offset (8); each dimension
  // adds 8.
  for (const Tensor& t : tensors_) size += 24 + t.name.size() + 8 * t.dims.size();
  std::string out;
  // The extra room lets header() add its padding without a reallocation.
  out.reserve(size + kAlignment);
  out += "GGUF";
  out += le32(version_);
  out += le64(tensor_count_ == UINT64_MAX ? tensors_.size() : tensor_count_);
  out += le64(entries_.size());
  for (const RawEntry& e : entries_) {
    out += le64(e.key.size());
    out += e.key;
    out += le32(e.type);
    out += e.value;
  }
  std::uint64_t offset = 0;
  for (const Tensor& t : tensors_) {
    out += gguf_string(t.name);
    out += le32(static_cast<std::uint32_t>(t.dims.size()));
    for (std::uint64_t d : t.dims) out += le64(d);
    out += le32(t.type);
    out += le64(offset);
    // Each tensor starts at the aligned end of the one before: sizes 40 and 10 give offsets 0 and
    // 64, and a third would start at 96.
    offset = padded(offset + t.size);
  }
  return out;
}

std::string GgufWriter::bytes() const {
  std::string out = header();
  for (const Tensor& t : tensors_) {
    out += t.data;
    // A sized tensor has empty data, so the append above added nothing and the zeros stand in for
    // its full size.
    if (t.sized) out.resize(out.size() + static_cast<std::size_t>(t.size), '\0');
    // Pads the length of the whole file, which matches the table's offsets because the header is
    // itself a multiple of 32.
    out.resize(static_cast<std::size_t>(padded(out.size())), '\0');
  }
  return out;
}

void GgufWriter::write(const std::filesystem::path& path) const {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::string data = bytes();
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// Writes tensor by tensor, so only one filled tensor is in memory at a time, where bytes() builds
// the whole file. Tensors added with their own data are written as they are and the callback is
// not called for them.
void GgufWriter::write_filled(const std::filesystem::path& path, const TensorFill& fill) const {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const std::string head = header();
  f.write(head.data(), static_cast<std::streamsize>(head.size()));
  std::uint64_t at = 0;
  for (const Tensor& t : tensors_) {
    const std::string filled = t.sized ? fill(t.name, t.type, t.size) : std::string();
    const std::string& data = t.sized ? filled : t.data;
    // A fill of the wrong length would shift every later tensor away from its offset. The
    // exception leaves the partly written file behind.
    if (data.size() != t.size) throw std::runtime_error("wrong data size for tensor " + t.name);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    // The same step as in the tensor table, counted from the start of the data: 40 bytes at 0 end
    // at 64, so 24 zeros follow.
    const std::uint64_t end = padded(at + t.size);
    const std::string pad(static_cast<std::size_t>(end - at - t.size), '\0');
    f.write(pad.data(), static_cast<std::streamsize>(pad.size()));
    at = end;
  }
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

void GgufWriter::write_sparse(const std::filesystem::path& path, std::uint64_t total_size) const {
  write(path);
  // Extends the file with bytes that read as zero, without writing them out; a file already that
  // long is not cut.
  if (std::filesystem::file_size(path) < total_size) std::filesystem::resize_file(path, total_size);
}

// Returns the entries in file order with their values still encoded, and stops before the tensor
// table. The whole file is loaded first; one that cannot be opened reads as empty and fails on the
// magic with "GGUF file ends early".
std::vector<RawEntry> read_raw_metadata(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Cursor c{data};
  if (c.take(4) != "GGUF") throw std::runtime_error("not GGUF: " + path.string());
  // Skips the version and the tensor count, which are not needed but stand before the entry count.
  c.u(4);
  c.u(8);
  std::uint64_t entries = c.u(8);
  std::vector<RawEntry> out;
  for (std::uint64_t i = 0; i < entries; ++i) {
    std::string key = c.take(c.u(8));
    std::uint32_t type = static_cast<std::uint32_t>(c.u(4));
    out.push_back({std::move(key), type, c.value(type)});
  }
  return out;
}

// Takes from the vocabulary file only the keys that start with "tokenizer."; the model's shape
// comes from s, and the weights are random, so the output text means nothing.
void write_tiny_llama(const std::filesystem::path& path, const std::filesystem::path& vocab, const TinyLlama& s) {
  GgufWriter w(3);
  w.str("general.architecture", "llama").str("general.name", s.name).u32("general.file_type", 0);
  w.u32("llama.context_length", s.context).u32("llama.embedding_length", s.width);
  w.u32("llama.block_count", s.layers).u32("llama.feed_forward_length", s.ffn);
  w.u32("llama.attention.head_count", s.heads).u32("llama.attention.head_count_kv", s.kv_heads);
  w.u32("llama.rope.dimension_count", s.width / s.heads).f32("llama.attention.layer_norm_rms_epsilon", 1e-5f);
  std::uint64_t vocab_size = 0;
  for (RawEntry& e : read_raw_metadata(vocab)) {
    if (!e.key.starts_with("tokenizer.")) continue;
    if (e.key == "tokenizer.ggml.tokens") {
      Cursor c{e.value};
      // An array value begins with its element type, then its count; the count of tokens is the
      // vocabulary size.
      c.u(4);
      vocab_size = c.u(8);
    }
    // Must come after the cursor is done, since the cursor reads the string that is moved away
    // here.
    w.raw(std::move(e));
  }
  // The embedding table needs one row per token, so a missing or empty token list stops the build
  // before anything is written.
  if (vocab_size == 0) throw std::runtime_error("no tokenizer.ggml.tokens in " + vocab.string());

  std::mt19937 rng(s.seed);
  std::uniform_real_distribution<float> weight(-0.08f, 0.08f);
  // All random tensors draw from the one generator in turn, so adding or reordering them changes
  // the weights that a given seed produces.
  auto random = [&](std::uint64_t count) {
    std::string out;
    out.reserve(static_cast<std::size_t>(count * 4));
    for (std::uint64_t i = 0; i < count; ++i) out += float_bytes(weight(rng));
    return out;
  };
  auto ones = [&](std::uint64_t count) {
    std::string out;
    for (std::uint64_t i = 0; i < count; ++i) out += float_bytes(1.0f);
    return out;
  };
  const std::uint64_t n = s.width;
  // Width of the key and value projections, smaller than n when heads share them: width 64 with 4
  // heads and 2 key/value heads gives 16 * 2 = 32.
  const std::uint64_t kv = s.width / s.heads * s.kv_heads;
  // The row length comes first in the dimensions, so this is vocab_size rows of n floats.
  w.tensor("token_embd.weight", {n, vocab_size}, 0, random(n * vocab_size));
  w.tensor("output_norm.weight", {n}, 0, ones(n));
  for (std::uint32_t b = 0; b < s.layers; ++b) {
    std::string p = "blk." + std::to_string(b) + ".";
    w.tensor(p + "attn_norm.weight", {n}, 0, ones(n));
    w.tensor(p + "attn_q.weight", {n, n}, 0, random(n * n));
    w.tensor(p + "attn_k.weight", {n, kv}, 0, random(n * kv));
    w.tensor(p + "attn_v.weight", {n, kv}, 0, random(n * kv));
    w.tensor(p + "attn_output.weight", {n, n}, 0, random(n * n));
    w.tensor(p + "ffn_norm.weight", {n}, 0, ones(n));
    w.tensor(p + "ffn_gate.weight", {n, s.ffn}, 0, random(n * s.ffn));
    w.tensor(p + "ffn_up.weight", {n, s.ffn}, 0, random(n * s.ffn));
    w.tensor(p + "ffn_down.weight", {s.ffn, n}, 0, random(s.ffn * n));
  }
  w.write(path);
}

}  // namespace quillark::testing
