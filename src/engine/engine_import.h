// Engine imports: adopting an engine the user already has, an unpacked folder or release archives
// downloaded by hand, as the installed engine (`engine.json`).
//
// A folder is used where it lies: its server executable is found below it, the variant read from the
// library names beside it and the tag from the executable's "--version" output. Archives go through the
// one unpack step (engine/unpack.h): each main package is unpacked into a fresh folder beside
// "{tag}-{variant}" (read from its file name) and takes that folder's place only when it holds the
// server; a CUDA runtime package ("cudart…") is unpacked into a fresh copy of the folder of the engine
// recorded at that moment, which then takes that folder's place. A failed package leaves every folder
// and the record as they were; earlier packages of the list stay imported.
//
// Blocking (disk, the version probe); no lock; safe from any thread. The dialogs and the settings
// reset are the command adaptor's.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine_probe.h"
#include "engine/engine_record.h"
#include "engine/extract.h"
#include "util/result.h"

namespace quillark {

inline constexpr const char* kFolderTitle = "选择已有的 llama.cpp 文件夹（里面要有 llama-server）";
// The Linux release packages: one archive (the Windows form of this title asks for a CUDA runtime
// package beside it, which Linux releases do not have).
inline constexpr const char* kArchivesTitle = "选择从 GitHub 下载的 llama.cpp 发布包（Linux 版，.tar.gz 或 .zip）";
inline constexpr const char* kArchivesFilterName = "llama.cpp 发布包";

struct EngineImportOptions {
  EngineRecordOptions record;
  EngineProbeOptions probe;
  UnpackLimits limits;
};

// One row of the folder variant table: any entry name (lower-cased) beginning with one of `prefixes`.
struct VariantRow {
  std::vector<std::string> prefixes;
  std::string variant;
};
std::vector<VariantRow> windows_variant_rows();
std::vector<VariantRow> linux_variant_rows();
std::vector<VariantRow> current_variant_rows();

// Any entry of `folder` itself whose ASCII-lower-cased name begins with `prefix`.
bool folder_has_file_prefix(const std::filesystem::path& folder, std::string_view prefix);
// The first matching row's variant, "cpu" when none matches.
std::string folder_variant(const std::filesystem::path& folder,
                           const std::vector<VariantRow>& rows = current_variant_rows());

// Adopts the engine below `folder` and writes `engine.json`.
Result<EngineInfo> check_engine_folder(const std::filesystem::path& folder, const EngineImportOptions& options);

// The name rules of a main package: stem ("…", without ".zip", ".tar.gz", ".tgz"), then variant and tag.
std::string archive_stem(std::string name);
std::string archive_variant(std::string_view key);
std::string archive_tag(std::string_view key);

// Imports `archives` (main packages first, see `split_cudart_archives`). The latest record a main
// package wrote; without any main package the record read afterwards.
Result<std::optional<EngineInfo>> import_engine_archives(const std::vector<std::filesystem::path>& archives,
                                                         const EngineImportOptions& options);

}  // namespace quillark
