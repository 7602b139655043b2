// Image engine import: release archives the user downloaded by hand become the installed image engine.
//
// The archives are judged by their file names only: the first name (ASCII lower-cased) that does not
// begin with "cudart" is the main archive, every "cudart…" archive a CUDA runtime archive. The main
// archive's name gives the variant and the tag; it is unpacked (engine/unpack.h) into a fresh folder
// beside "{tag}-{variant}" in the image engine's folder, its `sd-server` found, the runtime archives unpacked
// beside it (or, for a CUDA build without one, the chat engine's runtime borrowed), and only then does
// the new folder take the place of the old one of that name and "engine.json" name it. A failure at
// any step leaves the recorded engine and its folder as they were; the chosen archives are never
// touched.
//
// Blocking (disk); no lock; safe from any thread. The dialog, the engine stop and the guard against a
// second installation are the command adaptor's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/extract.h"
#include "imagegen/engine/image_engine_install.h"
#include "imagegen/engine/image_engine_record.h"
#include "util/result.h"

namespace quillark {

// The Linux release packages (no CUDA runtime package beside them, unlike the Windows ones).
inline constexpr const char* kImageArchivesTitle =
    "选择从 GitHub 下载的 stable-diffusion.cpp 发布包（Linux 版，sd-…zip）";
inline constexpr const char* kImageArchivesFilterName = "stable-diffusion.cpp 发布包";

// The file name of `path`, invalid UTF-8 replaced, ASCII lower-cased; empty without a file name.
std::string lower_file_name(const std::filesystem::path& path);
// "cuda", "vulkan", "rocm", "metal" or "cpu": the first of these the lower file name points to.
std::string image_archive_variant(std::string_view lower_name);
// Every leading "sd-" dropped, then the text before the first "-bin"; "manual" when that is empty or
// 40 bytes or longer.
std::string image_archive_tag(std::string_view lower_name);

struct ImageEngineImportOptions {
  EngineRecordOptions record;       // the image engine's
  EngineRecordOptions chat_record;  // the chat engine's, for its CUDA runtime
  ImageEngineAssets assets = image_engine_assets();
  UnpackLimits limits;
};

// Installs the engine from `archives` (in the dialog's order) and records it.
Result<ImgEngine> install_image_engine_zip(const std::vector<std::filesystem::path>& archives,
                                           const ImageEngineImportOptions& options);

}  // namespace quillark
