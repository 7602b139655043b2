// Files for the image model tests: sparse GGUF and safetensors files at any size (a real header, the
// rest a hole), ComfyUI trees, and a snapshot of a tree's bytes to show it was left alone.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "support/gguf_writer.h"

namespace quillark::testing {

// A GGUF file of `size` bytes whose header names `arch` (none: no architecture key).
inline std::filesystem::path sparse_gguf(const std::filesystem::path& path, std::uint64_t size,
                                         const std::string& arch = "z_image") {
  std::filesystem::create_directories(path.parent_path());
  GgufWriter writer(3);
  if (!arch.empty()) writer.str("general.architecture", arch);
  writer.write_sparse(path, size);
  return path;
}

// A safetensors file of `size` bytes (at least 64): a plausible header, then a hole.
inline std::filesystem::path sparse_safetensors(const std::filesystem::path& path, std::uint64_t size) {
  std::filesystem::create_directories(path.parent_path());
  const std::string json = "{\"__metadata__\":{}}";
  std::string head;
  const std::uint64_t length = json.size();
  for (int i = 0; i < 8; ++i) head += static_cast<char>((length >> (8 * i)) & 0xff);
  head += json;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << head;
  }
  std::filesystem::resize_file(path, size);
  return path;
}

// A model file of `size` by its name: safetensors for ".safetensors", else GGUF.
inline std::filesystem::path sparse_model(const std::filesystem::path& path, std::uint64_t size) {
  if (path.extension() == ".safetensors") return sparse_safetensors(path, size);
  return sparse_gguf(path, size);
}

// Every file and folder under `root` with its kind, size, inode and first bytes, to compare before
// and after.
inline std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string head;
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      head.resize(64);
      in.read(head.data(), 64);
      head.resize(static_cast<std::size_t>(in.gcount()));
    }
    out[std::filesystem::relative(it->path(), root).string()] =
        std::to_string(st.st_mode) + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_ino) + ":" + head;
  }
  return out;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace quillark::testing
