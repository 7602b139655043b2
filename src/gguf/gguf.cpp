/*
 * Turns the little-endian header of a GGUF model file into a `GgufInfo`, and diagnoses files that
 * turn out to be something else. A `File` owns the descriptor and a `Reader` on top of it hands
 * out fields strictly in file order, so a parsing step depends on the one before it having
 * consumed exactly its own bytes. `read_gguf_header` checks the magic, `read_after_magic` collects
 * the metadata, and `gguf_info_from_header` looks up keys in it and adds the sizes of the split
 * set. Failures travel upward as `Result` texts, except in the projector reader, which folds them
 * into an empty optional. Sniffing opens the path anew and judges its first bytes without a
 * `Reader`.
 */
#include "gguf/gguf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "util/text.h"

namespace quillark {

namespace {

// The reader's own texts.
constexpr std::string_view kOpenFailed = "打不开文件：{}";
constexpr std::string_view kNotGguf = "不是 GGUF 格式的文件";
constexpr std::string_view kTooOld = "GGUF 版本太旧，请换新版本的模型文件";
constexpr std::string_view kStringTooLong = "字符串过长，文件可能损坏";
constexpr std::string_view kUnknownType = "未知的 GGUF 值类型 {}";
constexpr std::string_view kDamaged = "文件损坏";
constexpr std::string_view kIncomplete = "文件不完整";
// Returned when the file ends inside a field that is wanted; an end inside a read-over gives
// `kIncomplete` instead.
constexpr std::string_view kShortField = "failed to fill whole buffer";
constexpr std::string_view kRedownloadHint = "请到模型页重新点「下载」，损坏的文件会自动删掉重下";

constexpr std::size_t kBufferBytes = 1 << 20;
constexpr std::uint64_t kMaxStringBytes = 64ull << 20;
constexpr std::uint64_t kMaxSkipBytes = 1ull << 63;
constexpr std::uint64_t kMaxProjectorTensors = 100000;
constexpr std::uint64_t kMinCompleteGguf = 1 << 20;
constexpr std::size_t kSniffBytes = 512;

// Type numbers as they stand in the file. They run from 0 to 12 without a gap, which is what lets
// the readers test for an unknown type with `type > kFloat64`.
enum GgufType : std::uint32_t {
  // clang-format off
  kUint8 = 0, kInt8 = 1, kUint16 = 2, kInt16 = 3, kUint32 = 4, kInt32 = 5, kFloat32 = 6,
  kBool = 7, kString = 8, kArray = 9, kUint64 = 10, kInt64 = 11, kFloat64 = 12,
  // clang-format on
};

// Byte width of a fixed-size value type; 0 for STRING, ARRAY and unknown types.
std::uint64_t fixed_width(std::uint32_t type) {
  switch (type) {
    // clang-format off
    case kUint8: case kInt8: case kBool: return 1;
    case kUint16: case kInt16: return 2;
    case kUint32: case kInt32: case kFloat32: return 4;
    case kUint64: case kInt64: case kFloat64: return 8;
    default: return 0;
      // clang-format on
  }
}

// Booleans count as integers. Strings, arrays and unknown numbers drop out because their width is
// 0.
bool is_integer_type(std::uint32_t type) { return type != kFloat32 && type != kFloat64 && fixed_width(type) != 0; }

// A read-only file descriptor, closed on every way out.
class File {
 public:
  explicit File(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // Saved at once, because a later library call may overwrite errno before the caller builds its
    // message.
    if (fd_ < 0) error_ = errno;
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool ok() const { return fd_ >= 0; }
  int error() const { return error_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  int error_ = 0;
};

// Reads a file front to back through one buffer: fields read whole, and read-overs that read (never
// seek) past what is not wanted.
class Reader {
 public:
  // The buffer is left uninitialised: only the bytes `read` fills are ever looked at.
  explicit Reader(int fd) : fd_(fd), buffer_(std::make_unique_for_overwrite<char[]>(kBufferBytes)) {}

  // Exactly `n` bytes into `out`; the end of the file inside them is "failed to fill whole buffer".
  Result<void> read_exact(void* out, std::size_t n) {
    char* dst = static_cast<char*>(out);
    // A field may straddle two buffer loads: with 3 bytes left of an 8-byte field, the first turn
    // copies 3, the refill follows and the second turn copies 5. A request for 0 bytes succeeds
    // even at the end of the file.
    while (n > 0) {
      if (pos_ == end_) {
        auto filled = fill();
        if (!filled) return Err(filled.error());
        if (*filled == 0) return Err(std::string(kShortField));
      }
      std::size_t take = std::min(n, end_ - pos_);
      std::memcpy(dst, buffer_.get() + pos_, take);
      pos_ += take;
      dst += take;
      n -= take;
    }
    return {};
  }

  // Exactly `n` bytes appended to `out`, which grows only with what the file really holds (a damaged
  // length never reserves memory the file cannot fill).
  Result<void> append_exact(std::string& out, std::size_t n) {
    // Adds at most one buffer load per turn, so a text that claims 60 MiB in a file with 2 MiB
    // left fails after about 2 MiB.
    while (n > 0) {
      if (pos_ == end_) {
        auto filled = fill();
        if (!filled) return Err(filled.error());
        if (*filled == 0) return Err(std::string(kShortField));
      }
      std::size_t take = std::min(n, end_ - pos_);
      out.append(buffer_.get() + pos_, take);
      pos_ += take;
      n -= take;
    }
    return {};
  }

  // Assembles the value from its lowest byte up, so the result does not depend on the byte order
  // of the machine: the bytes 02 01 00 00 give 0x102, or 258.
  template <class T>
  Result<T> read_le() {
    std::array<unsigned char, sizeof(T)> bytes{};
    if (auto r = read_exact(bytes.data(), bytes.size()); !r) return Err(r.error());
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(bytes[i]) << (8 * i);
    return value;
  }

  // Reads over `n` bytes; 2^63 or more is a damaged file, the end of the file inside them an
  // incomplete one.
  Result<void> skip(std::uint64_t n) {
    if (n >= kMaxSkipBytes) return Err(std::string(kDamaged));
    while (n > 0) {
      if (pos_ == end_) {
        auto filled = fill();
        if (!filled) return Err(filled.error());
        if (*filled == 0) return Err(std::string(kIncomplete));
      }
      // The minimum is taken in 64 bits and narrowed afterwards; narrowing `n` first could cut a
      // large length short where size_t has 32 bits.
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - pos_));
      pos_ += take;
      n -= take;
    }
    return {};
  }

 private:
  // Overwrites the whole buffer, so it may only be called when `pos_ == end_`; unread bytes would
  // be lost otherwise. A result of 0 means the end of the file. A read interrupted by a signal is
  // repeated, and any other failure becomes the system's error text.
  Result<std::size_t> fill() {
    for (;;) {
      ssize_t got = ::read(fd_, buffer_.get(), kBufferBytes);
      if (got >= 0) {
        pos_ = 0;
        end_ = static_cast<std::size_t>(got);
        return end_;
      }
      if (errno != EINTR) return Err(os_error_text(errno));
    }
  }

  // Borrowed, not closed here: the `File` it comes from must outlive the reader.
  int fd_;
  std::unique_ptr<char[]> buffer_;
  // The unread bytes are those from `pos_` up to `end_`. Equal values, as at the start, make the
  // next read refill the buffer first.
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// A string is a 64-bit byte count followed by that many bytes, with no terminator. The count is
// checked before a byte of the text is read, and exactly 64 MiB still passes. Invalid UTF-8 is
// repaired rather than refused, so keys and values are valid text from here on.
Result<std::string> read_gguf_string(Reader& in) {
  auto length = in.read_le<std::uint64_t>();
  if (!length) return Err(length.error());
  if (*length > kMaxStringBytes) return Err(std::string(kStringTooLong));
  std::string bytes;
  if (auto r = in.append_exact(bytes, static_cast<std::size_t>(*length)); !r) return Err(r.error());
  if (is_valid_utf8(bytes)) return bytes;  // the common case keeps its buffer
  return lossy_utf8(bytes);
}

// Declared ahead because `skip_array` and `skip_value` call each other for nested arrays.
Result<void> skip_value(Reader& in, std::uint32_t type, int depth);

// Reads over an array's header and elements. `depth` counts the arrays around this one.
Result<void> skip_array(Reader& in, int depth) {
  // The outermost array has depth 0, so 16 levels pass and the 17th is refused. This is what
  // bounds the recursion.
  if (depth >= kMaxGgufArrayDepth) return Err(std::string(kDamaged));
  auto element_type = in.read_le<std::uint32_t>();
  if (!element_type) return Err(element_type.error());
  auto count = in.read_le<std::uint64_t>();
  if (!count) return Err(count.error());

  if (std::uint64_t width = fixed_width(*element_type); width != 0) {
    // Dividing the limit instead of multiplying the count keeps the product below 2^63 without
    // wrapping. For 8-byte elements the largest count accepted is 2^60 - 1.
    if (*count > (kMaxSkipBytes - 1) / width) return Err(std::string(kDamaged));
    return in.skip(*count * width);
  }
  // Strings, nested arrays and unknown types have to be walked one by one. A false count costs no
  // memory, since the loop stops at the first element the file cannot supply. An unknown element
  // type is reported only when there is an element to read; an empty array of it passes.
  for (std::uint64_t i = 0; i < *count; ++i) {
    // Strings in arrays are passed over by length and not held in memory, so the 64 MiB cap on
    // texts does not apply to them.
    if (*element_type == kString) {
      auto length = in.read_le<std::uint64_t>();
      if (!length) return Err(length.error());
      if (auto r = in.skip(*length); !r) return r;
    } else if (auto r = skip_value(in, *element_type, depth + 1); !r) {
      return r;
    }
  }
  return {};
}

// Receives floats and outer arrays from `read_gguf_value`, and nested arrays or unknown element
// types from `skip_array`.
Result<void> skip_value(Reader& in, std::uint32_t type, int depth) {
  if (type > kFloat64) return Err(fmt::format(fmt::runtime(kUnknownType), type));
  if (type == kArray) return skip_array(in, depth);
  if (type == kString) {
    auto text = read_gguf_string(in);
    return text ? Result<void>{} : Err(text.error());
  }
  return in.skip(fixed_width(type));
}

// One value of `type`: stored (an integer or a text) or read over (nothing).
Result<std::optional<GgufValue>> read_gguf_value(Reader& in, std::uint32_t type) {
  // Refused before a byte of the value is read: the length of an unknown type cannot be told, so
  // the start of the next entry could not be found either.
  if (type > kFloat64) return Err(fmt::format(fmt::runtime(kUnknownType), type));
  if (type == kString) {
    auto text = read_gguf_string(in);
    if (!text) return Err(text.error());
    return std::optional<GgufValue>(std::move(*text));
  }
  if (is_integer_type(type)) {
    // Starts at zero, so a narrow type fills only the low bytes: a UINT16 stored as 34 12 becomes
    // 0x1234.
    std::array<unsigned char, 8> bytes{};
    std::size_t width = static_cast<std::size_t>(fixed_width(type));
    if (auto r = in.read_exact(bytes.data(), width); !r) return Err(r.error());
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return std::optional<GgufValue>(value);
  }
  if (auto r = skip_value(in, type, 0); !r) return Err(r.error());
  // An empty optional is a success: the value was consumed but has no stored form.
  return std::optional<GgufValue>();
}

// Version, counts and metadata after the magic; stored values are kept in `header` when `keep_values`.
Result<void> read_after_magic(Reader& in, GgufHeader& header, bool keep_values, bool check_version) {
  auto version = in.read_le<std::uint32_t>();
  if (!version) return Err(version.error());
  if (check_version && *version < 2) return Err(std::string(kTooOld));
  header.version = *version;
  auto tensors = in.read_le<std::uint64_t>();
  if (!tensors) return Err(tensors.error());
  header.tensor_count = *tensors;
  auto entries = in.read_le<std::uint64_t>();
  if (!entries) return Err(entries.error());

  // Nothing is reserved from the entry count, which a damaged file may set to any number; the loop
  // ends at the first read that fails.
  for (std::uint64_t i = 0; i < *entries; ++i) {
    auto key = read_gguf_string(in);
    if (!key) return Err(key.error());
    auto type = in.read_le<std::uint32_t>();
    if (!type) return Err(type.error());
    auto value = read_gguf_value(in, *type);
    if (!value) return Err(value.error());
    // `*value` is the optional inside the result. Floats and arrays leave no entry behind, so a
    // later lookup sees their keys as absent.
    if (keep_values && *value) header.metadata.emplace_back(std::move(*key), std::move(**value));
  }
  return {};
}

bool is_magic(const std::array<char, 4>& magic) { return std::memcmp(magic.data(), "GGUF", 4) == 0; }

// ---- metadata lookups: the first entry with the key decides ----

const GgufValue* first_value(const GgufMetadata& metadata, std::string_view key) {
  for (const auto& [k, v] : metadata) {
    if (k == key) return &v;
  }
  return nullptr;
}

// A value of the wrong kind counts as absent. The search does not go on to a later duplicate: if
// the key appears first as a text and then as an integer, the answer is nothing.
std::optional<std::uint64_t> integer_value(const GgufMetadata& metadata, std::string_view key) {
  const GgufValue* v = first_value(metadata, key);
  if (v == nullptr || !std::holds_alternative<std::uint64_t>(*v)) return std::nullopt;
  return std::get<std::uint64_t>(*v);
}

std::optional<std::string> text_value(const GgufMetadata& metadata, std::string_view key) {
  const GgufValue* v = first_value(metadata, key);
  if (v == nullptr || !std::holds_alternative<std::string>(*v)) return std::nullopt;
  return std::get<std::string>(*v);
}

// Joins the two parts into one key: "llama" and "block_count" look up "llama.block_count". A
// result of 0 stands for a missing key as well as for one that holds a text, a float or an array.
std::uint32_t arch_u32(const GgufMetadata& metadata, std::string_view arch, std::string_view key) {
  auto value = integer_value(metadata, fmt::format("{}.{}", arch, key));
  return static_cast<std::uint32_t>(value.value_or(0));
}

// A path that ends in a separator has no file name and gives an empty text.
std::string file_name_text(const std::filesystem::path& path) {
  return path.has_filename() ? lossy_utf8(path.filename().native()) : std::string();
}

}  // namespace

Result<GgufHeader> read_gguf_header(const std::filesystem::path& path) {
  File file(path);
  if (!file.ok()) return Err(fmt::format(fmt::runtime(kOpenFailed), os_error_text(file.error())));
  Reader in(file.fd());
  std::array<char, 4> magic{};
  // A file of fewer than four bytes ends here with the short-read text; the diagnosis below needs
  // a full magic that differs.
  if (auto r = in.read_exact(magic.data(), magic.size()); !r) return Err(r.error());
  // The diagnosis opens the path a second time. It returns nothing for a plausible .safetensors
  // file, hence the fallback text.
  if (!is_magic(magic)) return Err(explain_non_gguf(path).value_or(std::string(kNotGguf)));
  GgufHeader header;
  if (auto r = read_after_magic(in, header, true, true); !r) return Err(r.error());
  return header;
}

GgufInfo gguf_info_from_header(const std::filesystem::path& path, const GgufHeader& header) {
  const GgufMetadata& md = header.metadata;
  GgufInfo info;
  // Must be set before the `arch_u32` calls below, which use it as the prefix of their keys.
  info.arch = text_value(md, "general.architecture").value_or("");
  auto name = text_value(md, "general.name");
  // An empty name counts as missing. The fallback drops only the last extension, so
  // "model.Q4.gguf" gives "model.Q4".
  info.name = name && !name->empty() ? *name : lossy_utf8(path.stem().native());
  info.block_count = arch_u32(md, info.arch, "block_count");
  info.expert_count = arch_u32(md, info.arch, "expert_count");
  info.expert_used_count = arch_u32(md, info.arch, "expert_used_count");
  info.context_length = arch_u32(md, info.arch, "context_length");
  info.embedding_length = arch_u32(md, info.arch, "embedding_length");
  info.head_count = arch_u32(md, info.arch, "attention.head_count");
  info.head_count_kv = arch_u32(md, info.arch, "attention.head_count_kv");
  info.key_length = arch_u32(md, info.arch, "attention.key_length");
  info.full_attention_interval = arch_u32(md, info.arch, "full_attention_interval");
  info.nextn_layers = arch_u32(md, info.arch, "nextn_predict_layers");
  auto file_type = integer_value(md, "general.file_type");
  info.file_type = file_type ? file_type_name(*file_type) : "未知";
  // A header that names no architecture is classed with the image models.
  info.is_diffusion = info.arch.empty() || is_image_architecture(info.arch);
  // Either sign is enough, so a projector with another architecture is still recognised by its
  // file name.
  info.is_mmproj = info.arch == "clip" || ascii_lower(file_name_text(path)).find("mmproj") != std::string::npos;
  // Parts are listed whether or not they exist, but only those whose size can be read add to the
  // total. With one of three parts missing, `files` has three entries and `total_bytes` covers
  // two. The error_code overload keeps a missing part from throwing.
  for (const std::filesystem::path& part : split_set_paths(path)) {
    info.files.push_back(lossy_utf8(part.native()));
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(part, ec);
    if (!ec) info.total_bytes += static_cast<std::uint64_t>(size);
  }
  return info;
}

std::optional<std::string> weightless_model_text(const GgufHeader& header) {
  // The count for the whole set comes first, because one part of a set may hold metadata and no
  // tensors: a part with 0 tensors in a set of 291 is no weightless model.
  const std::uint64_t tensors = integer_value(header.metadata, "split.tensors.count").value_or(header.tensor_count);
  if (tensors != 0) return std::nullopt;
  return std::string("这个文件里没有模型权重（只有词表等信息），不能当模型启动。请下载完整的模型文件。");
}

Result<GgufInfo> read_gguf_info(const std::filesystem::path& path) {
  auto header = read_gguf_header(path);
  if (!header) return Err(header.error());
  return gguf_info_from_header(path, *header);
}

// Reads magic, metadata and tensor entries in a single pass. The metadata is not wanted, but it
// has to be read through to reach the entries behind it. A failure at any point discards the
// dimensions gathered so far.
std::optional<std::vector<std::uint64_t>> read_projector_dims(const std::filesystem::path& path) {
  File file(path);
  if (!file.ok()) return std::nullopt;
  Reader in(file.fd());
  std::array<char, 4> magic{};
  if (!in.read_exact(magic.data(), magic.size()) || !is_magic(magic)) return std::nullopt;
  GgufHeader header;
  // With the version check off, an old version number alone does not rule a projector out.
  if (!read_after_magic(in, header, false, false)) return std::nullopt;

  std::vector<std::uint64_t> dims;
  std::uint64_t tensors = std::min(header.tensor_count, kMaxProjectorTensors);
  for (std::uint64_t t = 0; t < tensors; ++t) {
    auto name = read_gguf_string(in);
    if (!name) return std::nullopt;
    auto n_dims = in.read_le<std::uint32_t>();
    if (!n_dims) return std::nullopt;
    std::vector<std::uint64_t> kept;
    // All dimensions are read although at most 8 are kept; stopping early would leave the reader
    // in the middle of the entry and garble the next name. The cap also keeps `kept` small when
    // the dimension count is damaged.
    for (std::uint32_t d = 0; d < *n_dims; ++d) {
      auto dim = in.read_le<std::uint64_t>();
      if (!dim) return std::nullopt;
      if (d < 8) kept.push_back(*dim);
    }
    // The tensor type (4 bytes) and data offset (8 bytes) are read only to get to the next entry.
    // `||` evaluates from left to right, which matches their order in the file.
    if (!in.read_le<std::uint32_t>() || !in.read_le<std::uint64_t>()) return std::nullopt;

    std::string lower = ascii_lower(*name);
    auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
    // Matches by name, then drops attention and block tensors. "mm.0.weight" counts;
    // "v.blk.3.attn_proj.weight" matches through "proj" but is dropped for both "attn" and
    // ".blk.".
    bool projector = lower.starts_with("mm.") || lower.starts_with("mm_") || has(".mm.") || has(".mm_") ||
                     has("proj") || lower.starts_with("resampler");
    if (projector && !has("attn") && !has(".blk.")) dims.insert(dims.end(), kept.begin(), kept.end());
  }
  if (dims.empty()) return std::nullopt;
  return dims;
}

std::vector<std::filesystem::path> split_set_paths(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> alone{path};
  if (!path.has_filename()) return alone;
  const std::string name = path.filename().native();
  if (!is_valid_utf8(name)) return alone;

  // The name is taken apart from the right. "Model-00002-of-00003.gguf" gives the total "00003",
  // the part number "00002", the prefix "Model" and the suffix ".gguf". Searching for the last
  // "-of-" leaves an earlier one in the model's name alone.
  std::size_t of = name.rfind("-of-");
  if (of == std::string::npos) return alone;
  std::size_t digits_begin = of + 4;
  std::size_t digits_end = digits_begin;
  while (digits_end < name.size() && name[digits_end] >= '0' && name[digits_end] <= '9') ++digits_end;
  std::string_view digits(name.data() + digits_begin, digits_end - digits_begin);
  if (digits.empty()) return alone;
  std::uint64_t total = 0;
  for (char c : digits) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the total cannot wrap: 18446744073709551615 still parses, and
    // one more is refused.
    if (total > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return alone;
    total = total * 10 + d;
  }
  if (total > kMaxSplitParts) return alone;
  // With nothing before "-of-", `of - 1` below would wrap around and the search would cover the
  // whole name.
  if (of == 0) return alone;
  std::size_t dash = name.rfind('-', of - 1);
  if (dash == std::string::npos) return alone;

  // The path must itself be a part: a name that only looks like one ("my-model-of-2.gguf") spells out
  // a set of other files, which must never stand for it (the import would take another model, the
  // removal delete others). So the text before "-of-" is a part number from 1 to the total.
  if (total > 0) {
    std::string_view number(name.data() + dash + 1, of - dash - 1);
    std::uint64_t index = 0;
    bool digits_only = !number.empty() && number.size() <= 20;
    for (char c : number) {
      if (c < '0' || c > '9')
        digits_only = false;
      else if (digits_only)
        index = index * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!digits_only || index < 1 || index > total) return alone;
  }

  std::string_view prefix(name.data(), dash);
  std::string_view suffix(name.data() + digits_end, name.size() - digits_end);
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";

  std::vector<std::filesystem::path> parts;
  parts.reserve(static_cast<std::size_t>(total));
  for (std::uint64_t i = 1; i <= total; ++i) {
    // The part number is padded to the width of the total as written, and the total is repeated
    // digit for digit: "00003" leads to "00001", while "3" leads to "1".
    parts.push_back(folder / fmt::format("{}-{:0{}}-of-{}{}", prefix, i, digits.size(), digits, suffix));
  }
  return parts;
}

std::optional<std::string> explain_non_gguf(const std::filesystem::path& path) {
  return sniff_model_file(path, file_name_text(path));
}

std::optional<std::string> sniff_model_file(const std::filesystem::path& path, std::string_view name) {
  File file(path);
  if (!file.ok()) return fmt::format("打不开 {}：{}", name, os_error_text(file.error()));

  struct stat st {};
  std::uint64_t size = ::fstat(file.fd(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::array<char, kSniffBytes> head{};
  ssize_t got;
  // Repeated only when a signal interrupts it. Any other failure leaves `n` at 0, and the size
  // then decides the message.
  do {
    got = ::read(file.fd(), head.data(), head.size());
  } while (got < 0 && errno == EINTR);
  std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;
  std::string_view bytes(head.data(), n);

  if (n >= 4 && bytes.starts_with("GGUF")) {
    if (size >= kMinCompleteGguf) return std::nullopt;
    return fmt::format("{} 只有 {} 字节，文件没下载完整。{}", name, size, kRedownloadHint);
  }
  // A .safetensors file starts with a 64-bit little-endian header length followed by JSON. `n > 8`
  // makes sure that byte 8, where the "{" must stand, was really read. A length of 120 in a file
  // of 5000 bytes is plausible; 0, or 5000 and more, is not.
  if (ascii_lower(name).ends_with(".safetensors") && n > 8) {
    std::uint64_t header_len = 0;
    // The step through unsigned char matters: where char is signed, a byte such as 0x80 would
    // otherwise set all higher bits of the length.
    for (int i = 0; i < 8; ++i)
      header_len |= static_cast<std::uint64_t>(static_cast<unsigned char>(head[i])) << (8 * i);
    if (header_len != 0 && header_len < size && head[8] == '{') return std::nullopt;
  }

  // Lower-cased once, so the markers below match in any letter case. They must be written in lower
  // case themselves.
  std::string text = ascii_lower(lossy_utf8(bytes));
  std::string_view reason;
  if (trim_start(text).starts_with("<") || text.find("<html") != std::string::npos ||
      text.find("<!doctype") != std::string::npos) {
    reason = "下载到的是一个网页（下载线路被拦截或出错），不是模型文件";
  } else if (text.starts_with("version https://git-lfs")) {
    reason = "下载到的只是 Git LFS 指针（一小段文字），不是真正的模型文件";
  } else if (n > 0 && std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; })) {
    // The test for `n > 0` is needed because all_of is true for an empty range, which would report
    // an empty file as one full of zeros.
    reason = "文件开头全是空白，没下载完整或已损坏";
  } else if (size != 0) {
    reason = "不是 GGUF 格式的文件，可能已损坏，或者是其他软件专用的格式";
  } else {
    reason = "文件是空的";
  }
  return fmt::format("{}：{}。{}", name, reason, kRedownloadHint);
}

std::string file_type_name(std::uint64_t file_type) {
  // The number is the index, so unused numbers keep a placeholder to hold the later names in
  // position: 15 is "Q4_K_M" and 38 is "MXFP4". A new name also needs a larger array size; a size
  // beyond the list would yield empty names.
  static constexpr std::array<std::string_view, 39> kNames = {
      "F32",    "F16",    "Q4_0",   "Q4_1",    "未知",   "未知",   "未知",   "Q8_0",   "Q5_0",  "Q5_1",
      "Q2_K",   "Q3_K_S", "Q3_K_M", "Q3_K_L",  "Q4_K_S", "Q4_K_M", "Q5_K_S", "Q5_K_M", "Q6_K",  "IQ2_XXS",
      "IQ2_XS", "Q2_K_S", "IQ3_XS", "IQ3_XXS", "IQ1_S",  "IQ4_NL", "IQ3_S",  "IQ3_M",  "IQ2_S", "IQ2_M",
      "IQ4_XS", "IQ1_M",  "BF16",   "未知",    "未知",   "未知",   "TQ1_0",  "TQ2_0",  "MXFP4",
  };
  return std::string(file_type < kNames.size() ? kNames[file_type] : "未知");
}

bool is_image_architecture(std::string_view arch) {
  // The size must equal the number of names. A larger one would add empty entries at the end, and
  // an empty architecture would then match.
  static constexpr std::array<std::string_view, 23> kImageArchitectures = {
      "sd1",    "sd2",     "sd3",     "sdxl",    "flux",    "aura",       "unet",          "ltx",
      "ltxv",   "ltxav",   "wan",     "dit",     "mmdit",   "hyvid",      "hunyuan_video", "cosmos",
      "chroma", "lumina2", "hidream", "z_image", "lingbot", "qwen_image", "minimax_h3",
  };
  return std::find(kImageArchitectures.begin(), kImageArchitectures.end(), arch) != kImageArchitectures.end();
}

// The keys are written out by hand, so a new `GgufInfo` member appears in the JSON only once it is
// added here.
Json gguf_info_json(const GgufInfo& info) {
  Json out = Json::object();
  out["arch"] = info.arch;
  out["name"] = info.name;
  out["block_count"] = info.block_count;
  out["expert_count"] = info.expert_count;
  out["expert_used_count"] = info.expert_used_count;
  out["context_length"] = info.context_length;
  out["embedding_length"] = info.embedding_length;
  out["head_count"] = info.head_count;
  out["head_count_kv"] = info.head_count_kv;
  out["key_length"] = info.key_length;
  out["full_attention_interval"] = info.full_attention_interval;
  out["nextn_layers"] = info.nextn_layers;
  out["file_type"] = info.file_type;
  out["total_bytes"] = info.total_bytes;
  out["files"] = info.files;
  out["is_mmproj"] = info.is_mmproj;
  out["is_diffusion"] = info.is_diffusion;
  return out;
}

}  // namespace quillark
