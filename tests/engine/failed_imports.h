// The archives an import must refuse without touching the working engine, made for real (libarchive,
// the ZIP writer, GNU tar for sparse entries), and a snapshot of a folder to show it stayed byte for
// byte the same.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/archive_writer.h"
#include "engine/extract.h"
#include "platform/process.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"
#include "util/file_read.h"

namespace quillark::testing {

// Every entry below `folder` (links not followed): its kind, permission bits and content or target.
inline std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) throw std::runtime_error("lstat " + p.string());
    std::string what = std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode)) {
      what += "link " + fs::read_symlink(p).string();
    } else if (S_ISDIR(st.st_mode)) {
      what += "folder";
    } else {
      what += "file " + read_whole_file(p).value_or("<unreadable>");
    }
    out[p.lexically_relative(folder).string()] = what;
  }
  return out;
}

// Hidden entries of `folder` itself (leftovers of an unpack).
inline std::vector<std::string> hidden_entries(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    if (e.path().filename().string().starts_with(".")) out.push_back(e.path().filename());
  }
  return out;
}

// A gzip-compressed TAR packed by GNU tar from `files` (name → size) made as holes only: every entry
// is sparse, its declared size `size`, its data nothing.
inline void write_sparse_tar(const std::filesystem::path& archive,
                             const std::vector<std::pair<std::string, std::uint64_t>>& holes,
                             const std::vector<std::pair<std::string, std::string>>& files = {}) {
  TempDir dir;
  std::vector<std::string> names;
  for (const auto& [name, size] : holes) {
    dir.write("in/" + name, "");
    std::filesystem::resize_file(dir / "in" / name, size);
    names.push_back(name);
  }
  for (const auto& [name, bytes] : files) {
    dir.write("in/" + name, bytes);
    names.push_back(name);
  }
  SpawnOptions o;
  o.argv = {"tar", "--sparse", "-czf", archive.string(), "-C", (dir / "in").string()};
  o.argv.insert(o.argv.end(), names.begin(), names.end());
  Result<RunOutput> ran = run(o, std::chrono::seconds(60));
  if (!ran || !ran->status.success()) throw std::runtime_error("tar: " + (ran ? ran->err : ran.error()));
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One archive a package import must refuse, and the text it is refused with.
struct FailedImport {
  std::string label;
  std::filesystem::path archive;
  std::string error;  // the whole text, or its start when `prefix`
  bool prefix = false;
  bool names_no_server = false;  // refused for lacking the server only (not a fault of a runtime package)
};

// The refused archives of an engine whose server is `server`, named `stem` + ".zip" / ".tar.gz" in
// `dir`. `limits` are the import's: the bomb unpacks to four times their bound.
inline std::vector<FailedImport> failed_imports(const std::filesystem::path& dir, const std::string& stem,
                                                const std::string& server, const std::string& no_server_text,
                                                const UnpackLimits& limits) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  std::vector<FailedImport> out;
  const std::string script = "#!/bin/sh\nexit 0\n";

  // The 11th of twelve entries fails its CRC.
  std::vector<ZipEntry> entries = {{.name = server, .data = script}};
  for (int i = 1; i <= 11; ++i) {
    entries.push_back({.name = "lib" + std::to_string(i) + ".so", .data = std::string(4000, char('a' + i))});
  }
  entries[10].wrong_crc = true;
  const fs::path crc = dir / "crc" / (stem + ".zip");
  write_bytes(crc, write_zip(entries));
  out.push_back({"bad CRC", crc, "解压失败：", true});

  const fs::path empty = dir / "empty" / (stem + ".tar.gz");
  fs::create_directories(empty.parent_path());
  write_archive(empty, {file_entry("build/bin/libggml.so", "new"), file_entry("build/bin/readme.txt", "x")}, false);
  out.push_back({"no server", empty, no_server_text, false, true});

  const fs::path bomb = dir / "bomb" / (stem + ".zip");
  write_bytes(bomb,
              write_zip({{.name = server, .data = script}, {.name = "zeros.bin", .zeros = 4 * limits.max_bytes}}));
  out.push_back({"bomb", bomb, unpacked_too_large_text(limits.max_bytes)});

  // Each link points inside when it is made; the second resolves to the folder above once the first
  // exists; then an entry through a link stops the archive.
  const fs::path links = dir / "links" / (stem + ".tar.gz");
  fs::create_directories(links.parent_path());
  write_archive(
      links,
      {file_entry(server, script, 0755), link_entry("b", "."), link_entry("c", "b/.."), file_entry("b/x", "through")},
      false);
  out.push_back({"hostile links", links, "解压失败：refusing to unpack through a link: b"});

  const fs::path sparse = dir / "sparse" / (stem + ".tar.gz");
  fs::create_directories(sparse.parent_path());
  write_sparse_tar(sparse, {{"hole.bin", limits.max_bytes / 4}}, {{server, script}});
  out.push_back({"sparse entry", sparse, not_as_declared_text("hole.bin", 0, limits.max_bytes / 4)});
  return out;
}

}  // namespace quillark::testing
