/*
 * Turns a folder or archives chosen by the user into the recorded engine. `check_engine_folder`
 * reads variant and tag from the engine's own files, whereas `import_engine_archives` derives both
 * from each main package's name and works through the list in the given order. Both write the
 * record last, once the server is found and in its final place. Runtime packages write no record
 * of their own; they read it to find the folder to extend.
 */
#include "engine/engine_import.h"

#include <system_error>

#include <fmt/format.h>

#include "engine/build_choice.h"
#include "engine/extract.h"
#include "engine/install.h"
#include "engine/releases.h"
#include "engine/unpack.h"
#include "util/text.h"

namespace quillark {

namespace fs = std::filesystem;

// Row order decides: a versioned CUDA library outranks the plain backend. A folder with
// cublas64_12.dll and ggml-cuda.dll gives "cuda-12", with ggml-cuda.dll alone "cuda".
std::vector<VariantRow> windows_variant_rows() {
  return {{{"cublas64_13", "cudart64_13"}, "cuda-13"},
          {{"cublas64_12", "cudart64_12"}, "cuda-12"},
          {{"ggml-cuda"}, "cuda"},
          {{"ggml-vulkan"}, "vulkan"}};
}

std::vector<VariantRow> linux_variant_rows() {
  return {{{"libcublas.so.13", "libcudart.so.13"}, "cuda-13"},
          {{"libcublas.so.12", "libcudart.so.12"}, "cuda-12"},
          {{"libggml-cuda"}, "cuda"},
          {{"libggml-vulkan"}, "vulkan"}};
}

std::vector<VariantRow> current_variant_rows() {
#ifdef _WIN32
  return windows_variant_rows();
#else
  return linux_variant_rows();
#endif
}

// `prefix` must already be lower case, since only the entry name is lowered. A folder that cannot
// be opened counts as no match.
bool folder_has_file_prefix(const fs::path& folder, std::string_view prefix) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (ascii_lower(it->path().filename().string()).starts_with(prefix)) return true;
  }
  return false;
}

// Rows form the outer loop, so the earliest row wins whatever order the directory lists its
// entries in.
std::string folder_variant(const fs::path& folder, const std::vector<VariantRow>& rows) {
  for (const VariantRow& row : rows) {
    for (const std::string& prefix : row.prefixes) {
      if (folder_has_file_prefix(folder, prefix)) return row.variant;
    }
  }
  return "cpu";
}

Result<EngineInfo> check_engine_folder(const fs::path& folder, const EngineImportOptions& options) {
  std::optional<fs::path> server = find_engine_executable(folder, kServerExecutable);
  if (!server) return Err("这个文件夹里没有 llama-server，请选 llama.cpp 解压后的那个文件夹");
  // Has to precede the version probe below, which runs this file: if it cannot start, the tag
  // falls to "local".
  ensure_executable(*server);
  // The server may lie deeper than the chosen folder, and the variant is read from the libraries
  // beside it. For build/bin/llama-server that means searching build/bin.
  const fs::path engine_folder = server->has_parent_path() ? server->parent_path() : folder;
  EngineInfo info{engine_version_tag(server->string(), options.probe), folder_variant(engine_folder),
                  lossy_utf8(server->string())};
  if (Result<void> written = write_engine_info(info, options.record); !written) return Err(written.error());
  return info;
}

std::string archive_stem(std::string name) {
  for (std::string_view ending : {".zip", ".tar.gz", ".tgz"}) {
    while (name.ends_with(ending)) name.resize(name.size() - ending.size());
  }
  return name;
}

// Expects a lower-case `key`. CUDA names carry a version when `cuda_asset_tag` finds one; a name
// with none of the known words counts as "cpu".
std::string archive_variant(std::string_view key) {
  if (key.find("cuda") != std::string_view::npos) {
    std::optional<std::string> version = cuda_asset_tag(key);
    return version ? "cuda-" + *version : "cuda";
  }
  if (key.find("vulkan") != std::string_view::npos) return "vulkan";
  if (key.find("macos-arm64") != std::string_view::npos) return "metal";
  return "cpu";
}

// Takes the first dash-separated piece made of "b" and digits only. In
// "llama-b5000-bin-ubuntu-x64", "llama" fails and "b5000" is returned; "bin" would fail on its
// letters. Without such a piece the tag is "manual".
std::string archive_tag(std::string_view key) {
  for (std::size_t at = 0;;) {
    const std::size_t dash = key.find('-', at);
    const std::string_view piece = key.substr(at, dash == std::string_view::npos ? std::string_view::npos : dash - at);
    if (piece.size() >= 2 && piece[0] == 'b' &&
        piece.substr(1).find_first_not_of("0123456789") == std::string_view::npos) {
      return std::string(piece);
    }
    if (dash == std::string_view::npos) return "manual";
    at = dash + 1;
  }
}

namespace {

// The runtime package goes beside the recorded engine's server: that folder is copied fresh, the
// package unpacked into the copy, and the copy takes the folder's place.
Result<void> import_runtime_package(const fs::path& archive, const EngineImportOptions& options) {
  // Read anew for each runtime package, so one that follows a main package in the list extends the
  // engine just imported.
  std::optional<EngineInfo> current = read_engine_info(options.record);
  if (!current) return Err("请先导入主引擎包");
  const fs::path folder = fs::path(current->server_path).parent_path();
  // The copy needs both a parent folder and a folder name. For /llama-server the folder is "/",
  // which has no name, so it is refused.
  if (folder.empty() || !folder.has_filename()) return Err("引擎目录异常");
  Result<FreshFolder> fresh = FreshFolder::copy_of(folder.parent_path(), folder.filename().string());
  if (!fresh) return Err(fresh.error());
  if (Result<void> ok = fresh->unpack(archive, {}, options.limits); !ok) return ok;
  return fresh->place();
}

// A main package is unpacked fresh beside "{tag}-{variant}" and must hold the server before it takes
// that folder's place and the record names it.
Result<EngineInfo> import_main_package(const fs::path& archive, const EngineImportOptions& options) {
  const std::string name = archive.has_filename() ? lossy_utf8(archive.filename().string()) : "manual";
  const std::string key = ascii_lower(archive_stem(name));
  const std::string tag = archive_tag(key);
  const std::string variant = archive_variant(key);
  Result<FreshFolder> fresh =
      unpack_fresh({archive}, options.record.engines_dir, fmt::format("{}-{}", tag, variant), options.limits);
  if (!fresh) return Err(fresh.error());
  std::optional<fs::path> server = find_engine_executable(fresh->path(), kServerExecutable);
  if (!server) return Err("这个压缩包里没有 llama-server，请确认下的是 llama.cpp 对应系统的发布包");
  ensure_executable(*server);
  // Computed while the fresh folder still exists, before `place` moves it: build/bin/llama-server
  // inside it keeps that relative path below the target, and the record must name this final path.
  const fs::path placed = fresh->target() / fs::relative(*server, fresh->path());
  if (Result<void> moved = fresh->place(); !moved) return Err(moved.error());
  EngineInfo info{tag, variant, lossy_utf8(placed.string())};
  if (Result<void> written = write_engine_info(info, options.record); !written) return Err(written.error());
  return info;
}

}  // namespace

Result<std::optional<EngineInfo>> import_engine_archives(const std::vector<fs::path>& archives,
                                                         const EngineImportOptions& options) {
  std::optional<EngineInfo> latest;
  for (const fs::path& archive : archives) {
    if (is_cudart_archive(archive)) {
      if (Result<void> ok = import_runtime_package(archive, options); !ok) return Err(ok.error());
      continue;
    }
    Result<EngineInfo> info = import_main_package(archive, options);
    if (!info) return Err(info.error());
    latest = std::move(*info);
  }
  if (latest) return latest;
  // Reached when the list held no main package. A runtime package leaves tag, variant and path
  // unchanged, so the stored record still describes the engine.
  return read_engine_info(options.record);
}

}  // namespace quillark
