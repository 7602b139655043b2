/*
 * Installs an engine release: picks a source and a build, downloads its packages, unpacks and
 * checks them, and records the result. install_engine_release drives the steps and stops at the
 * first error, or early when the recorded engine already fits. The source that supplied the
 * release list does not bind the download, which goes through all sources from the first. The
 * record is written last, after the new folder is in place, so a failed download or check leaves
 * the old record as it was.
 */
#include "engine/install.h"

#include <sys/stat.h>

#include <map>
#include <system_error>

#include <fmt/format.h>

#include "download/transfer.h"
#include "engine/arch_check.h"
#include "engine/extract.h"
#include "engine/unpack.h"
#include "util/text.h"

namespace quillark {

namespace {

namespace fs = std::filesystem;

// Joins the tag to the build because both are needed later: they name the engine's folder and are
// compared with the installed record.
struct ChosenRelease {
  std::string tag;
  EngineBuild build;
};

// Step B and C: the first source with releases, and the first release with a build.
Result<std::pair<std::size_t, ChosenRelease>> choose_release(const std::vector<ReleaseSource>& sources,
                                                             const HardwareInfo& hw,
                                                             const EngineInstallOptions& options) {
  std::vector<std::string> source_errors;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    Result<std::vector<Release>> listed = fetch_github_releases(sources[i].list_url, options.fetch);
    if (!listed) {
      source_errors.push_back(sources[i].label + "：" + listed.error());
      continue;
    }
    const std::vector<Release> releases = keep_safe_releases(std::move(*listed));
    // A list that keep_safe_releases leaves empty counts as a failed source, so the next one is
    // tried.
    if (releases.empty()) {
      source_errors.push_back(sources[i].label + "：没有版本信息");
      continue;
    }
    std::string failure;
    for (const Release& release : releases) {
      if (std::optional<EngineBuild> build = choose_engine_build(release, hw, options.rules)) {
        return std::pair{i, ChosenRelease{release.tag_name, std::move(*build)}};
      }
      failure = no_build_text(release, options.rules);
    }
    // Once a source has usable releases, later sources are not asked. If three releases lack a
    // build, the text is that of the third.
    return Err(failure);
  }
  return Err(fmt::format("获取 llama.cpp 版本失败（{}）。可以稍后再试，或用「手动导入引擎」",
                         join_texts(source_errors, "；")));
}

// Step D: the installed engine is already this build and its files are right.
std::optional<EngineInfo> keep_installed(const ChosenRelease& chosen, bool force, const EngineInstallOptions& options) {
  std::optional<EngineInfo> current = read_engine_info(options.record);
  if (!current || current->tag != chosen.tag || current->variant != chosen.build.variant) return std::nullopt;
  const fs::path folder = fs::path(current->server_path).parent_path();
  // Wrong files void the match, so a damaged engine is installed again even without `force`.
  if (!folder.empty() && !check_engine_architecture(folder).empty()) return std::nullopt;
  if (force) return std::nullopt;
  return current;
}

// Steps G and H: unpack beside the place, check, then swap into the place.
Result<EngineInfo> unpack_and_record(const ChosenRelease& chosen, const std::vector<fs::path>& archives,
                                     const EngineInstallOptions& options) {
  const fs::path engines = options.record.engines_dir;
  const std::string name = fmt::format("{}-{}", chosen.tag, chosen.build.variant);
  Result<FreshFolder> fresh = unpack_fresh(archives, engines, name);
  if (!fresh) return Err(fresh.error());
  // The packages go as soon as they are unpacked, even if a check below fails; a new attempt then
  // has to download them again. After a failed unpack they stay.
  for (const fs::path& archive : archives) {
    std::error_code ec;
    fs::remove(archive, ec);
  }

  std::optional<fs::path> server = find_engine_executable(fresh->path(), kServerExecutable);
  if (!server) return Err("解压后没找到 llama-server");
  ensure_executable(*server);
  const fs::path folder = server->has_parent_path() ? server->parent_path() : fresh->path();
  if (std::vector<std::string> bad = check_engine_architecture(folder); !bad.empty()) {
    return Err(fmt::format("下载到的引擎文件架构不对（{}），已经删掉没有安装。请稍后重试，或换「Vulkan 版」",
                           join_texts(bad, "、")));
  }
  // Worked out before place(), while the server is still in the fresh folder:
  // "build/bin/llama-server" below it becomes the same path below the target.
  const fs::path placed = fresh->target() / fs::relative(*server, fresh->path());
  if (Result<void> moved = fresh->place(); !moved) return Err(moved.error());

  const EngineInfo info{chosen.tag, chosen.build.variant, lossy_utf8(placed.string())};
  // Follows place(), so the record does not name an engine that failed to reach its folder.
  if (Result<void> written = write_engine_info(info, options.record); !written) return Err(written.error());
  return info;
}

}  // namespace

void ensure_executable(const fs::path& server) {
  struct stat st {};
  // A file its owner can already run is left alone. Otherwise the exec bits are added to the
  // existing mode: 0644 becomes 0755, 0600 becomes 0711.
  if (::stat(server.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IXUSR)) {
    ::chmod(server.c_str(), (st.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH);
  }
}

void take_github_digests(std::vector<Asset>& assets, std::string_view repository, const std::string& tag,
                         bool listed_by_github, bool gh_ok, const EngineInstallOptions& options) {
  // Nothing to fetch when the assets already come from GitHub's own list, and no use trying when
  // GitHub is not reachable.
  if (!gh_ok || listed_by_github) return;
  Result<std::vector<Release>> listed =
      fetch_github_releases(github_release_list_url(options.origins, repository), options.fetch);
  // The digests are an extra here: if the list fails, the assets keep the values they came with.
  if (!listed) return;
  for (const Release& release : *listed) {
    if (release.tag_name != tag) continue;
    std::map<std::string, std::optional<std::string>> digests;
    for (const Asset& asset : release.assets) digests[asset.name] = asset.sha256;
    for (Asset& asset : assets) {
      const auto found = digests.find(asset.name);
      // An asset GitHub does not list, or lists without a digest, keeps its own value.
      if (found != digests.end() && found->second) asset.sha256 = found->second;
    }
    return;
  }
}

Result<void> download_release_packages(const ProgressSink& progress, const std::string& id,
                                       const std::vector<ReleaseSource>& sources, const std::vector<Asset>& packages,
                                       const fs::path& downloads, const CancelFlag& cancel,
                                       const EngineInstallOptions& options, std::string_view failure) {
  std::vector<std::string> route_errors;
  for (std::size_t s = 0; s < sources.size(); ++s) {
    const ReleaseSource& source = sources[s];
    std::vector<DownloadItem> items;
    for (const Asset& asset : packages) {
      // Built anew for each source, because the source turns the asset's address into its own.
      // Name, size and digest stay the same.
      items.push_back({source.asset_url(asset.browser_download_url), downloads / asset.name, asset.size, asset.sha256});
    }
    std::vector<ServerChoice> servers = {ServerChoice{}};
    // Only these sources are resolved into several servers; others get the single default choice.
    // `packages` must not be empty, as the first item's address is used.
    if (source.label.starts_with(kLineLabelPrefix))
      servers = resolve_download_servers(items.front().url, options.servers);
    for (const ServerChoice& server : servers) {
      DownloadRoute route;
      route.label = source.label + server.suffix;
      // Of three sources the first two get the speed limit. The last has no successor, so it may
      // be slow and still finish.
      if (s + 1 < sources.size()) route.min_speed = options.min_speed;
      route.pin = server.pin;
      route.workers = 1;
      route.response_timeout = options.response_timeout;
      DownloadResult done = download_file(progress, id, items, route, cancel, options.timings);
      if (done) return {};
      // A cancel ends the whole function; other errors are collected and the next server or source
      // is tried.
      if (done.error().kind == DownloadError::Kind::Cancelled) return Err(kCancelledText);
      route_errors.push_back(route.label + "：" + done.error().message);
    }
  }
  // `failure` is a format string known only at run time; its placeholder takes the joined errors
  // of all routes.
  return Err(fmt::format(fmt::runtime(failure), join_texts(route_errors, "；")));
}

Result<EngineInfo> install_engine_release(const ProgressSink& progress, const Settings& settings, bool gh_ok,
                                          const HardwareInfo& hw, const CancelFlag& cancel, bool force,
                                          const EngineInstallOptions& options) {
  const std::vector<ReleaseSource> sources = engine_release_sources(settings, gh_ok, kLlamaRepository, options.origins);
  auto chosen = choose_release(sources, hw, options);
  if (!chosen) return Err(chosen.error());
  auto& [used, release] = *chosen;

  if (std::optional<EngineInfo> kept = keep_installed(release, force, options)) return *kept;

  const fs::path downloads = options.record.engines_dir / "downloads";
  std::vector<Asset> packages = {release.build.asset};
  // Some builds need a second package; both are downloaded together and unpacked into the same
  // fresh folder.
  if (release.build.cudart) packages.push_back(*release.build.cudart);
  take_github_digests(packages, kLlamaRepository, release.tag, sources[used].label == kGitHubLabel, gh_ok, options);
  std::vector<fs::path> archives;
  for (const Asset& asset : packages) archives.push_back(downloads / asset.name);

  if (Result<void> fetched = download_release_packages(progress, kEngineDownloadId, sources, packages, downloads,
                                                       cancel, options, "引擎下载失败（{}）。可以用「手动导入引擎」");
      !fetched) {
    return Err(fetched.error());
  }
  return unpack_and_record(release, archives, options);
}

}  // namespace quillark
