// Engine installation: the llama.cpp build that suits this computer, from the first release source
// that lists one, downloaded over the sources in turn, checked, unpacked and recorded in `engine.json`.
//
// Archives are checked before they are unpacked: their size always, and their SHA-256 whenever the
// release list gives a digest (GitHub's list for the same tag is asked when the list came from the
// mirror or a line and GitHub is reachable). A file that fails is deleted by the download core and the
// next route is tried. The build is unpacked into a fresh folder beside its place (engine/unpack.h),
// its server found and its program files checked; only then does it take the place of the folder of
// that name, so a failure at any step leaves the installed engine as it was.
//
// `install_engine_release` blocks its thread for the whole installation (network, disk, the unpack);
// the cancel flag is read while a package downloads. It takes no lock and sends "download-progress"
// records for the id "engine" through `progress`. Everything outside (origins, folders, resolver,
// durations) comes in through `EngineInstallOptions`.
#pragma once

#include <string>

#include "download/progress.h"
#include "download/records.h"
#include "engine/build_choice.h"
#include "engine/engine_record.h"
#include "engine/releases.h"
#include "hardware/hardware_info.h"
#include "settings/settings.h"
#include "util/result.h"

namespace quillark {

inline constexpr const char* kEngineDownloadId = "engine";
inline constexpr const char* kEngineInstallRunning = "引擎正在安装";

#ifdef _WIN32
inline constexpr std::string_view kServerExecutable = "llama-server.exe";
#else
inline constexpr std::string_view kServerExecutable = "llama-server";
#endif

struct EngineInstallOptions {
  ReleaseOrigins origins;
  EngineRecordOptions record;  // the engines folder and `engine.json`
  ReleaseFetchOptions fetch;
  ServerResolveOptions servers;
  DownloadTimings timings;
  AssetRules rules = current_asset_rules();
  double min_speed = 153600.0;          // bytes per second on every source but the last
  std::uint64_t response_timeout = 45;  // seconds
};

Result<EngineInfo> install_engine_release(const ProgressSink& progress, const Settings& settings, bool gh_ok,
                                          const HardwareInfo& hw, const CancelFlag& cancel, bool force,
                                          const EngineInstallOptions& options);

// Makes a found server executable runnable when its archive did not mark it so.
void ensure_executable(const std::filesystem::path& server);

// The pieces both engine installers share.

// GitHub's digests of `tag` in `repository` replace those of `assets` (matched by name), when the list
// came from another source (`listed_by_github` false) and GitHub is reachable; a failure keeps the
// list's own digests.
void take_github_digests(std::vector<Asset>& assets, std::string_view repository, const std::string& tag,
                         bool listed_by_github, bool gh_ok, const EngineInstallOptions& options);

// Every server of every source in turn until one route delivers all `packages` into `downloads`
// under the download id `id` (one connection; a minimum speed on every source but the last). The error
// is "已取消" when cancelled, else `failure` ("…{}…") holding the routes' "{label}：{error}" joined by "；".
Result<void> download_release_packages(const ProgressSink& progress, const std::string& id,
                                       const std::vector<ReleaseSource>& sources, const std::vector<Asset>& packages,
                                       const std::filesystem::path& downloads, const CancelFlag& cancel,
                                       const EngineInstallOptions& options, std::string_view failure);

}  // namespace quillark
