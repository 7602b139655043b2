// Model downloads: the rules of a model download job (which quantisation group, where each file lands)
// and its options. The commands `download_model` and `fetch_mmproj` are in model_download_commands.h.
//
// `download_model_files` (model_download_commands.h) registers the download id "{repo}:{quant}" for cancellation, lists
// the repository, picks the quantisation's files (and the projector), places them flat in the repository's folder and
// runs the route driver; a failure other than a cancel is also sent as an "error" record. A download id that is still
// running is refused ("这个模型正在下载"), so two calls never write the same part files. Destinations never leave the
// repository's folder, and two files landing on one name refuse the job. Both block their thread (run them in a task)
// and hold a lock only for one lookup.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "hf/quants.h"
#include "model_download/driver.h"
#include "util/result.h"

namespace quillark {

inline constexpr const char* kDownloadRunning = "这个模型正在下载";
inline constexpr const char* kHandImported = "这个模型是手动导入的，软件不知道它来自哪个仓库，请用「选择看图组件文件」";
inline constexpr const char* kProjectorMismatch =
    "看图组件已下载，但和这个模型对不上（维度不一致），这个模型可能不支持看图";

struct ModelDownloadOptions {
  RouteDriverOptions driver;
  HubApiOptions api;  // the repository listing
};

// The repository's folder in the models folder: models_dir/owner__name.
std::filesystem::path repo_folder(const Settings& settings, const std::string& repo);

// The group for `quant`: the first whose name equals it in any ASCII case, else the first whose
// lower-cased name contains its lower-cased form; none otherwise.
const QuantGroup* choose_quant_group(const std::vector<QuantGroup>& groups, const std::string& quant);

// The job's files in `folder`: each lands under the part of its repository path after the last "/".
// Fails when a destination would leave the folder or two files would land on one name.
Result<std::vector<HubFile>> place_files(const std::string& repo, const std::vector<RepoFile>& files,
                                         const std::filesystem::path& folder);

}  // namespace quillark
