// Image engine installation: the sd-server build that suits this computer's GPU backend, from the
// first release source that lists image engine releases, downloaded and checked (size, and SHA-256
// where the list gives a digest), unpacked into a fresh folder beside its place, given the CUDA runtime
// when it is a CUDA build, moved into place and recorded in the image engine's "engine.json".
//
// Release archives are named by build kind; which names count is data (`ImageEngineAssets`): the Linux
// rows are this build's, the Windows rows are kept for the Windows releases. A CUDA build first borrows
// the chat engine's CUDA runtime libraries (`check_cuda_runtime`) and asks the engine itself whether it
// sees CUDA (a probe with a time limit); only when either fails is the release's runtime archive
// fetched. A failure at any step, a cancel included, leaves the recorded engine and its folder as they
// were; a build of the same tag and variant that is already installed costs one list request.
//
// `install_image_engine_release` blocks its thread for the whole installation; the cancel flag is read
// while an archive downloads. It takes no lock; "download-progress" records go to `progress` under
// "sdengine". Everything outside (origins, folders, resolver, durations) comes in through the options.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/progress.h"
#include "engine/engine_probe.h"
#include "engine/install.h"
#include "engine/releases.h"
#include "hardware/hardware_info.h"
#include "imagegen/engine/image_engine_record.h"
#include "settings/settings.h"
#include "util/result.h"

namespace quillark {

inline constexpr const char* kImageEngineDownloadId = "sdengine";
inline constexpr std::string_view kImageEngineRepository = "leejet/stable-diffusion.cpp";
inline constexpr const char* kImageEngineInstallRunning = "画图引擎正在安装";

// One build kind: the words its lower-cased archive name must hold and must not hold.
struct ImageAssetRow {
  std::vector<std::string> words;
  std::vector<std::string> absent;
  std::string variant;
};

// A platform's archive names and CUDA runtime library names.
struct ImageEngineAssets {
  std::string system;  // "Windows", "Linux": named in the text for a list without a build
  ImageAssetRow cuda, vulkan, cpu;
  std::vector<std::string> runtime_prefixes;  // lower-cased library names begin with one of these
  std::string runtime_ending;                 // ... and end with this
};

ImageEngineAssets windows_image_engine_assets();
ImageEngineAssets linux_image_engine_assets();
ImageEngineAssets image_engine_assets();  // this build's

// The first asset whose lower-cased name begins "sd-", ends ".zip" and fits `row`.
std::optional<Asset> find_image_engine_asset(const std::vector<Asset>& assets, const ImageAssetRow& row);

struct ImageEngineBuild {
  std::string tag;
  Asset asset;
  std::optional<Asset> cudart;
  std::string variant;

  bool operator==(const ImageEngineBuild&) const = default;
};

// The build for `backend` from the first release that has one: CUDA, else Vulkan, else CPU for "cuda";
// Vulkan, else CPU for "vulkan"; CPU for any other backend. A CUDA build takes the first asset named
// "cudart-sd…" (any case) ending ".zip" as its runtime archive.
std::optional<ImageEngineBuild> choose_image_engine_build(const std::vector<Release>& releases,
                                                          std::string_view backend,
                                                          const ImageEngineAssets& assets = image_engine_assets());

// Copies the chat engine's CUDA runtime libraries (found beside the server of `chat_record`'s engine)
// into `folder`; true when at least three were copied.
bool check_cuda_runtime(const std::filesystem::path& folder, const EngineRecordOptions& chat_record,
                        const ImageEngineAssets& assets = image_engine_assets());

struct ImageEngineInstallOptions {
  EngineInstallOptions install;     // origins, fetch, resolver, timings; `record` is the image engine's
  EngineRecordOptions chat_record;  // where the chat engine's record lies
  EngineProbeOptions probe;
  ImageEngineAssets assets = image_engine_assets();
};

Result<ImgEngine> install_image_engine_release(const ProgressSink& progress, const Settings& settings, bool gh_ok,
                                               const HardwareInfo& hw, const CancelFlag& cancel,
                                               const ImageEngineInstallOptions& options);

}  // namespace quillark
