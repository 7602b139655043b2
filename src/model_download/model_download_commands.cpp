/*
 * Runs model downloads as commands. download_model_files claims the id, registers its cancel flag,
 * then lists, chooses, places and downloads. fetch_mmproj runs that same job for a model already
 * on disk, with the projector included, and then looks for a projector that fits the model. Both
 * work on one snapshot of the settings, so a change made meanwhile does not redirect a running
 * step.
 */
#include "model_download/model_download_commands.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "commands/dispatch.h"
#include "download/progress.h"
#include "gguf/gguf.h"
#include "gguf/model_files.h"
#include "util/repo_id.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

// Marks a download id as running for the life of the call; `claimed` is false when it already was.
class RunningDownload {
 public:
  RunningDownload(AppState& state, std::string id) : state_(state), id_(std::move(id)) {
    // Testing and inserting happen under one lock, so of two simultaneous calls with the same id
    // exactly one claims it.
    claimed_ = state_.running_downloads.with([&](auto& ids) { return ids.insert(id_).second; });
  }
  ~RunningDownload() {
    // Only the claimant erases the id; otherwise a refused call would free it while the first job
    // is still running.
    if (claimed_) state_.running_downloads.with([&](auto& ids) { ids.erase(id_); });
  }
  // A copy would erase the id a second time, possibly while a later job holds it.
  RunningDownload(const RunningDownload&) = delete;
  RunningDownload& operator=(const RunningDownload&) = delete;
  bool claimed() const { return claimed_; }

 private:
  AppState& state_;
  std::string id_;
  bool claimed_ = false;
};

}  // namespace

Result<std::string> download_model_files(AppState& state, CommandHost& host, const std::string& repo,
                                         const std::string& quant, bool vision, const ModelDownloadOptions& options) {
  const std::string id = fmt::format("{}:{}", repo, quant);
  const Settings snapshot = settings_snapshot(state);
  const NetStatus status = check_hub_access(state.net_status);
  // Claimed before the flag is registered, so a refused call does not touch the running job's
  // flag. The destructor releases the id on every return below.
  RunningDownload running(state, id);
  // Returned without fail, because an error record under this id would appear to belong to the job
  // that is still running.
  if (!running.claimed()) return Err(kDownloadRunning);
  const CancelFlag cancel = register_download(state.download_flags, id);

  auto fail = [&](std::string message) -> Result<std::string> {
    // A cancel is recognised by its text alone, so the driver's kCancelledText must arrive here
    // unchanged.
    if (message != kCancelledText) emit_download_status(host, id, "error", message);
    return Err(std::move(message));
  };
  // Checked before the name is used for the listing or becomes a folder name.
  if (!is_safe_repo_id(repo)) return fail(fmt::format("仓库名不对：{}", repo));

  Result<std::vector<RepoFile>> listed = list_repo_files(snapshot, status, repo, options.api);
  if (!listed) return fail(listed.error());
  const std::vector<QuantGroup> groups = group_split_files(*listed);
  const QuantGroup* group = choose_quant_group(groups, quant);
  if (group == nullptr) return fail(fmt::format("这个仓库里没有 {} 量化的文件", quant));

  // A copy, since the projector is appended to it while group points to a const entry of groups.
  std::vector<RepoFile> chosen = group->files;
  if (vision) {
    // A missing projector is no error here: the model is still downloaded, for text only.
    if (auto projector = pick_projector_file(*listed)) chosen.push_back(*projector);
  }
  Result<std::vector<HubFile>> files = place_files(repo, chosen, repo_folder(snapshot, repo));
  if (!files) return fail(files.error());
  // The group's files come before the projector and place_files keeps the order, so the front is
  // the group's first file.
  const std::string main_path = files->empty() ? std::string() : lossy_utf8(files->front().destination.native());

  Result<void> done = download_with_routes(id, *files, progress_sink(host), snapshot, status, cancel, options.driver);
  if (!done) return fail(done.error());
  return main_path;
}

Result<std::string> fetch_mmproj(AppState& state, CommandHost& host, const fs::path& path,
                                 const ModelDownloadOptions& options) {
  const std::optional<std::string> repo = repo_id_for_model(path);
  const Settings snapshot = settings_snapshot(state);
  // Only a model in the repository's own folder of the models folder can take the download there: one
  // elsewhere would get the projector in the models folder and then a mismatch beside itself.
  if (!repo || !is_safe_repo_id(*repo) ||
      !paths_equal(path.parent_path().string(), repo_folder(snapshot, *repo).string())) {
    return Err(kHandImported);
  }
  // The cached status is enough for this listing; download_model_files checks the access itself.
  const NetStatus status = cached_net_status(state.net_status);
  Result<std::vector<RepoFile>> listed = list_repo_files(snapshot, status, *repo, options.api);
  if (!listed) return Err(listed.error());
  // Asked before the download, because download_model_files would succeed without a projector and
  // the user would not learn why none arrived.
  if (!pick_projector_file(*listed)) {
    return Err(fmt::format(
        "NO_MMPROJ|模型仓库 {} 里没有提供看图组件（mmproj 文件），这个版本只能文字对话。可以换一个带「看图」标签的模型，"
        "或者自己找到配套的 mmproj 文件后用「选择看图组件文件」",
        *repo));
  }
  // The quantisation is read back from the file name, so the job selects the group this model
  // belongs to.
  const std::string quant = quant_of_file(lossy_utf8(path.filename().native()));
  if (Result<std::string> fetched = download_model_files(state, host, *repo, quant, true, options); !fetched) {
    return Err(fetched.error());
  }
  Result<GgufInfo> info = read_gguf_info(path);
  if (!info) return Err(info.error());
  // A finished download does not prove a fit, so the projector is looked up by the model's
  // embedding length. On a mismatch the downloaded files stay in the folder.
  std::optional<std::string> projector = find_mmproj_for_model(path, info->embedding_length);
  if (!projector) return Err(kProjectorMismatch);
  return *projector;
}

void attach_model_download_commands(CommandRegistry& registry, ModelDownloadOptions options) {
  // The handlers outlive this call, so both share ownership of one constant copy of the options.
  auto shared = std::make_shared<const ModelDownloadOptions>(std::move(options));
  registry.attach("download_model", [shared](CommandContext& call) -> Result<Json> {
    Result<std::string> path =
        download_model_files(call.state, call.host, call.args.get<std::string>("repo"),
                             call.args.get<std::string>("quant"), call.args.get<bool>("vision"), *shared);
    if (!path) return Err(path.error());
    return Json(*path);
  });
  registry.attach("fetch_mmproj", [shared](CommandContext& call) -> Result<Json> {
    Result<std::string> path =
        fetch_mmproj(call.state, call.host, fs::path(call.args.get<std::string>("path")), *shared);
    if (!path) return Err(path.error());
    return Json(*path);
  });
}

}  // namespace quillark
