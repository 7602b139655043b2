/*
 * Downloads one quantisation of an image model together with the high-noise file and parts it
 * needs. A request is resolved to a list of jobs, their destinations are checked, their sizes are
 * refreshed from the hub where the table's are not exact, and the transfer then runs while its
 * destination paths are claimed. Two guards work at different levels: the set of running ids
 * refuses a second request for the same quantisation, whereas `FetchClaims` makes different
 * downloads that share a file wait for each other.
 */
#include "imagegen/models/image_download.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "gguf/model_files.h"
#include "hf/repo_files.h"
#include "imagegen/models/comfy_index.h"
#include "imagegen/models/image_paths.h"
#include "imagegen/models/local_quants.h"
#include "imagegen/models/model_removal.h"
#include "model_download/model_download.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

bool same_path(const fs::path& a, const fs::path& b) { return paths_equal(a.string(), b.string()); }

// A destination the download may write: a plain name directly in the model's folder or in common.
bool is_allowed_destination(const Settings& settings, const std::string& id, const fs::path& destination) {
  const std::string name = destination.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  const fs::path folder = destination.parent_path();
  // The parent must equal one of the two folders exactly, so a name that brings its own sub-folder
  // is refused: common/sub/x.gguf has the parent common/sub.
  return folder == image_model_dir(settings.models_dir, id) || folder == image_common_dir(settings.models_dir);
}

std::vector<fs::path> destinations(const std::vector<HubFile>& jobs) {
  std::vector<fs::path> paths;
  for (const HubFile& job : jobs) paths.push_back(job.destination);
  return paths;
}

// Marks a download id as running for the life of the call; `claimed` is false when it already was.
class RunningId {
 public:
  RunningId(Guarded<std::unordered_set<std::string>>& running, std::string id) : running_(running), id_(std::move(id)) {
    // Testing and inserting happen in one step under the guard, so two simultaneous requests
    // cannot both claim the id.
    claimed_ = running_.with([&](auto& ids) { return ids.insert(id_).second; });
  }
  ~RunningId() {
    // Only the claimer erases. Otherwise a refused duplicate would, on leaving, remove the mark of
    // the download still running.
    if (claimed_) running_.with([&](auto& ids) { ids.erase(id_); });
  }
  RunningId(const RunningId&) = delete;
  RunningId& operator=(const RunningId&) = delete;
  bool claimed() const { return claimed_; }

 private:
  Guarded<std::unordered_set<std::string>>& running_;
  std::string id_;
  bool claimed_ = false;
};

}  // namespace

// Takes all the paths or none. If A holds X and B wants X and Y, B waits without holding Y, so two
// downloads cannot block each other with half of their files. Cancelling is tested first, so a
// cancelled request claims nothing even when the paths are free; a null flag means waiting until
// they are.
bool FetchClaims::claim(const std::vector<fs::path>& paths, const CancelFlag& cancel, std::chrono::milliseconds poll) {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (cancel && cancel->cancelled()) return false;
    bool free = true;
    for (const fs::path& path : paths) free = free && !held_.contains(path);
    if (free) {
      held_.insert(paths.begin(), paths.end());
      return true;
    }
    // The wait is timed so that a cancel is noticed after about one `poll` even if no path is
    // released meanwhile.
    freed_.wait_for(lock, poll);
  }
}

void FetchClaims::release(const std::vector<fs::path>& paths) {
  {
    std::lock_guard lock(mutex_);
    for (const fs::path& path : paths) held_.erase(path);
  }
  // Wakes every waiter, because they may want different paths and a single wake-up could go to one
  // that still cannot proceed.
  freed_.notify_all();
}

std::vector<HubFile> image_download_jobs(const Settings& settings, const ImageModelDef& model,
                                         const ImageQuantDef& quant) {
  std::vector<HubFile> jobs;
  const fs::path models_dir = settings.models_dir;
  // A local quantisation's main file is the user's own, so only its companions become jobs.
  if (!quant.quant.starts_with("local:")) {
    const fs::path own = model_file_path(models_dir, model.id, quant.file);
    // A main file that resolves to another place, such as the ComfyUI folder, needs no download.
    // The own path makes a job whether or not the file is already there.
    if (same_path(resolve_main_file(settings, model.id, quant.file), own)) {
      jobs.push_back({model.repo, quant.file, quant.bytes, own});
    }
  }
  if (std::optional<fs::path> own = high_noise_file_path(models_dir, model.id, quant.hn_file)) {
    const std::optional<fs::path> resolved = resolve_high_noise_file(settings, model.id, quant.hn_file);
    if (resolved && same_path(*resolved, *own)) jobs.push_back({model.repo, quant.hn_file, quant.hn_bytes, *own});
  }
  for (const ImagePartDef& part : model.parts) {
    const fs::path own = common_part_path(models_dir, part.file);
    // A part is left out only when common lacks a complete copy and ComfyUI has one. A complete
    // copy in common still makes a job, as does a part found in neither place.
    if (is_file_present(own, part.size) || !find_part_in_comfy(settings.comfy_dir, part.file)) {
      jobs.push_back({part.repo, part.file, part.size, own});
    }
  }
  return jobs;
}

// An error can leave earlier jobs already updated, so the list is to be dropped on failure, as
// `download_image_model` does.
Result<void> apply_listed_sizes(std::vector<HubFile>& jobs, const HubListingGet& get) {
  std::map<std::string, std::map<std::string, Sibling>> listings;
  for (HubFile& job : jobs) {
    // Listings are kept per repository for this call: a main and a high-noise file from the same
    // repository cost one request.
    auto listing = listings.find(job.repository);
    if (listing == listings.end()) {
      Result<HubReply> reply = get(fmt::format("models/{}?blobs=true", job.repository));
      if (!reply) return Err(reply.error());
      if (reply->status < 200 || reply->status > 299) {
        return Err(fmt::format("获取 {} 的文件列表失败：HTTP {}", job.repository, reply->status));
      }
      Result<std::vector<Sibling>> siblings = fetch_repo_info(*reply);
      if (!siblings) return Err(fmt::format("解析文件列表失败：{}", siblings.error()));
      std::map<std::string, Sibling> by_name;
      for (Sibling& sibling : *siblings) by_name[sibling.rfilename] = std::move(sibling);
      listing = listings.emplace(job.repository, std::move(by_name)).first;
    }
    const auto listed = listing->second.find(job.file);
    if (listed == listing->second.end()) {
      return Err(fmt::format("HuggingFace 上的 {} 里找不到 {}，可能作者改了文件名，请更新软件后再试", job.repository,
                             job.file));
    }
    const Sibling& sibling = listed->second;
    // The LFS size wins over the plain one. If neither is given the result is 0 and the job keeps
    // its table size.
    const std::uint64_t size = sibling.lfs ? sibling.lfs->size : sibling.size.value_or(0);
    if (size != 0) job.size = size;
    job.sha256 = listed_sha256(sibling);
  }
  return {};
}

Result<void> download_image_model(const ImageDownloadSlots& slots, const Settings& settings, const std::string& id,
                                  const std::string& quant, const ImageDownloadOptions& options) {
  const ImageModelDef* model = image_model_def(id);
  if (model == nullptr) return Err(kNoImageModel);
  const std::optional<ImageQuantDef> found = find_image_quant(settings, *model, quant);
  if (!found) return Err(kNoImageQuant);
  const std::string download_id = fmt::format("img:{}:{}", id, found->quant);
  const NetStatus status = check_hub_access(slots.net_status);
  // Comes before `register_download`, so a refused duplicate never registers a flag under the
  // running download's id. The mark is dropped on every return below.
  RunningId running(slots.running, download_id);
  if (!running.claimed()) return Err(kDownloadRunning);
  const CancelFlag cancel = register_download(slots.flags, download_id);

  auto report = [&](const std::string& kind, const std::string& message) {
    slots.progress(download_status_record(download_id, kind, message));
  };

  std::vector<HubFile> jobs = image_download_jobs(settings, *model, *found);
  for (const HubFile& job : jobs) {
    // All destinations are checked before any listing is requested or path claimed, so one bad
    // name stops the whole download before it starts.
    if (!is_allowed_destination(settings, model->id, job.destination)) {
      const std::string message = fmt::format("文件名不对：{}", job.file);
      report("reset", "");
      return Err(message);
    }
  }
  // Models with exact sizes skip the listing request, so their jobs keep the table sizes and get
  // no checksum from it.
  if (!model->exact_sizes) {
    Result<void> sized = apply_listed_sizes(
        jobs, [&](const std::string& path) { return hub_api_get(settings, status, path, options.api); });
    if (!sized) {
      report("reset", "");
      return Err(sized.error());
    }
  }

  const std::vector<fs::path> paths = destinations(jobs);
  if (!slots.claims.claim(paths, cancel, options.claim_poll)) {
    report("cancelled", kPausedMessage);
    return Err(kCancelledText);
  }
  Result<void> done = download_with_routes(download_id, jobs, slots.progress, settings, status, cancel, options.driver);
  // Released by hand, not by a destructor: a return added between the claim and this line would
  // leave the paths held and later downloads of them waiting.
  slots.claims.release(paths);
  if (!done) {
    // A cancel is returned to the caller but not reported as an error.
    if (done.error() != kCancelledText) report("error", done.error());
    return Err(done.error());
  }
  return {};
}

}  // namespace quillark
