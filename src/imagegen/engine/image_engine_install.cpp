/*
 * Chooses, downloads and installs an image engine build for the computer's backend. The release
 * list yields a build, which is compared with the recorded engine before anything is downloaded. A
 * new build is unpacked and completed in a fresh folder; placing that folder and then writing the
 * record are the last two steps, so earlier failures return before either. Helpers report failure
 * through `Result` or an empty optional, and the installer turns an empty optional into its own
 * error text.
 */
#include "imagegen/engine/image_engine_install.h"

#include <system_error>

#include <fmt/format.h>

#include "engine/extract.h"
#include "engine/unpack.h"
#include "util/text.h"

namespace quillark {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoImageReleases = "没有画图引擎的版本信息（镜像服务可能需要更新）";

// One asset in one release is enough. The prefix is compared as written, so "SD-x.zip" does not
// count here, although `find_image_engine_asset` would accept it.
bool lists_image_engine(const std::vector<Release>& releases) {
  for (const Release& release : releases) {
    for (const Asset& asset : release.assets) {
      if (asset.name.starts_with("sd-")) return true;
    }
  }
  return false;
}

// The first source whose list holds image engine releases, with its position.
Result<std::pair<std::size_t, std::vector<Release>>> fetch_image_releases(const std::vector<ReleaseSource>& sources,
                                                                          const EngineInstallOptions& options) {
  // Kept for the final error, which names each source with its own reason; a later success
  // discards them.
  std::vector<std::string> source_errors;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    Result<std::vector<Release>> listed = fetch_github_releases(sources[i].list_url, options.fetch);
    if (!listed) {
      source_errors.push_back(sources[i].label + "：" + listed.error());
      continue;
    }
    // Filtering comes before the test, so a list left without image engine assets sends the loop
    // on to the next source.
    std::vector<Release> releases = keep_safe_releases(std::move(*listed));
    if (!lists_image_engine(releases)) {
      source_errors.push_back(sources[i].label + "：" + kNoImageReleases);
      continue;
    }
    // The position tells the installer which source answered, which it needs when it asks for
    // digests.
    return std::pair{i, std::move(releases)};
  }
  return Err(fmt::format("获取画图引擎版本失败（{}）", join_texts(source_errors, "；")));
}

std::optional<Asset> find_runtime_asset(const std::vector<Asset>& assets) {
  for (const Asset& asset : assets) {
    // The prefix matches in any case, the ending only as written: "CUDART-SD-x.zip" is taken,
    // "cudart-sd-x.ZIP" is not.
    if (ascii_lower(asset.name).starts_with("cudart-sd") && asset.name.ends_with(".zip")) return asset;
  }
  return std::nullopt;
}

// Expects a name already in lower case. With the Windows table, "cublas64_12.dll" passes by its
// prefix and ending, while "cublas64_11.dll" fails on the prefix.
bool is_runtime_library(std::string_view lower_name, const ImageEngineAssets& assets) {
  if (!lower_name.ends_with(assets.runtime_ending)) return false;
  for (const std::string& prefix : assets.runtime_prefixes) {
    if (lower_name.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

// Words are compared with lower-cased archive names, so they must be lower case themselves. The
// CPU row needs no excluded words because its archives carry "cpu" in their name.
ImageEngineAssets windows_image_engine_assets() {
  return {"Windows",
          {{"bin-win-cuda", "x64"}, {}, "cuda"},
          {{"bin-win-vulkan", "x64"}, {}, "vulkan"},
          {{"bin-win-cpu", "x64"}, {}, "cpu"},
          {"cudart64_12", "cublas64_12", "cublaslt64_12"},
          ".dll"};
}

ImageEngineAssets linux_image_engine_assets() {
  return {"Linux",
          {{"bin-linux", "x86_64", "cuda"}, {}, "cuda"},
          {{"bin-linux", "x86_64", "vulkan"}, {}, "vulkan"},
          {{"bin-linux", "x86_64"}, {"cuda", "vulkan", "rocm"}, "cpu"},
          {"libcudart.so.12", "libcublas.so.12", "libcublaslt.so.12"},
          ""};
}

ImageEngineAssets image_engine_assets() {
#ifdef _WIN32
  return windows_image_engine_assets();
#else
  return linux_image_engine_assets();
#endif
}

std::optional<Asset> find_image_engine_asset(const std::vector<Asset>& assets, const ImageAssetRow& row) {
  for (const Asset& asset : assets) {
    const std::string lower = ascii_lower(asset.name);
    if (lower.size() < 4 || !lower.starts_with("sd-") || !lower.ends_with(".zip")) continue;
    // Every wanted word must occur and no excluded one may; their order in the name does not
    // matter, and an empty list excludes nothing.
    bool fits = true;
    for (const std::string& word : row.words) fits = fits && contains_text(lower, word);
    for (const std::string& word : row.absent) fits = fits && !contains_text(lower, word);
    if (fits) return asset;
  }
  return std::nullopt;
}

std::optional<ImageEngineBuild> choose_image_engine_build(const std::vector<Release>& releases,
                                                          std::string_view backend, const ImageEngineAssets& assets) {
  // The release order outranks the build kind. For "cuda", a first release with only a CPU archive
  // is chosen over a second one with a CUDA archive, because all fallbacks are tried before moving
  // on.
  for (const Release& release : releases) {
    if (backend == "cuda") {
      if (std::optional<Asset> found = find_image_engine_asset(release.assets, assets.cuda)) {
        // The runtime comes from the same release as the engine, and its absence does not rule the
        // build out.
        return ImageEngineBuild{release.tag_name, *found, find_runtime_asset(release.assets), assets.cuda.variant};
      }
    }
    if (backend == "cuda" || backend == "vulkan") {
      if (std::optional<Asset> found = find_image_engine_asset(release.assets, assets.vulkan)) {
        return ImageEngineBuild{release.tag_name, *found, std::nullopt, assets.vulkan.variant};
      }
    }
    if (std::optional<Asset> found = find_image_engine_asset(release.assets, assets.cpu)) {
      return ImageEngineBuild{release.tag_name, *found, std::nullopt, assets.cpu.variant};
    }
  }
  return std::nullopt;
}

// Also false when no chat engine is recorded or its folder can't be listed. Libraries already
// copied stay in `folder` even when the result is false.
bool check_cuda_runtime(const fs::path& folder, const EngineRecordOptions& chat_record,
                        const ImageEngineAssets& assets) {
  const std::optional<EngineInfo> chat = read_engine_info(chat_record);
  if (!chat) return false;
  const fs::path source = fs::path(chat->server_path).parent_path();
  // A bare file name as server path has no parent folder, so there is nowhere to look.
  if (source.empty()) return false;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return false;
  int copied = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that breaks off ends the loop without throwing, and the copies made so far still
    // count.
    if (ec) break;
    const fs::path name = it->path().filename();
    if (!is_runtime_library(ascii_lower(name.string()), assets)) continue;
    std::error_code copy_ec;
    // A failed copy is not counted and does not stop the others; a file of the same name in
    // `folder` is replaced.
    if (fs::copy_file(it->path(), folder / name, fs::copy_options::overwrite_existing, copy_ec)) ++copied;
  }
  // Two copied files are too few, three are enough.
  return copied > 2;
}

namespace {

// The runtime archive fetched and unpacked beside the server, when the chat engine's libraries do not
// make the build see CUDA.
Result<void> supply_cuda_runtime(const ProgressSink& progress, const std::vector<ReleaseSource>& sources,
                                 const ImageEngineBuild& build, const FreshFolder& fresh, const fs::path& server,
                                 const CancelFlag& cancel, const ImageEngineInstallOptions& options) {
  const fs::path folder = server.parent_path();
  // The probe runs only after enough libraries were copied, since `&&` stops at the first false.
  // It needs them beside the server already, so the copy has to come first.
  if (check_cuda_runtime(folder, options.chat_record, options.assets) &&
      probe_engine_cuda(server.string(), options.probe)) {
    return {};
  }
  // With no runtime archive in the release, this counts as success and the CUDA build is installed
  // as it stands.
  if (!build.cudart) return {};
  const fs::path downloads = options.install.record.engines_dir / "downloads";
  if (Result<void> fetched = download_release_packages(progress, kImageEngineDownloadId, sources, {*build.cudart},
                                                       downloads, cancel, options.install, "画图引擎下载失败（{}）");
      !fetched) {
    return fetched;
  }
  const fs::path archive = downloads / build.cudart->name;
  // `unpack` is given the folder relative to the fresh one, so the libraries land next to the
  // server even when it lies in a subfolder.
  if (Result<void> unpacked = fresh.unpack(archive, fs::relative(folder, fresh.path())); !unpacked) return unpacked;
  std::error_code ec;
  // The error code is ignored: an archive that can't be deleted does not fail the installation.
  fs::remove(archive, ec);
  return {};
}

}  // namespace

Result<ImgEngine> install_image_engine_release(const ProgressSink& progress, const Settings& settings, bool gh_ok,
                                               const HardwareInfo& hw, const CancelFlag& cancel,
                                               const ImageEngineInstallOptions& options) {
  const EngineInstallOptions& install = options.install;
  const std::vector<ReleaseSource> sources =
      engine_release_sources(settings, gh_ok, kImageEngineRepository, install.origins);
  auto listed = fetch_image_releases(sources, install);
  if (!listed) return Err(listed.error());
  const auto& [used, releases] = *listed;

  std::optional<ImageEngineBuild> build = choose_image_engine_build(releases, hw.backend, options.assets);
  if (!build) return Err(fmt::format("发布页里没找到 {} 版画图引擎", options.assets.system));

  // Both must match: the same tag with another variant, for instance after a change of backend
  // from "vulkan" to "cuda", is installed anew.
  if (std::optional<ImgEngine> current = read_image_engine_info(install.record);
      current && current->tag == build->tag && current->variant == build->variant) {
    return *current;
  }

  // Positions matter: the engine goes in first and the runtime, if any, second. The copies back
  // into `build` after the digest step rely on this, and `packages[1]` exists only when `cudart`
  // is set.
  std::vector<Asset> packages = {build->asset};
  if (build->cudart) packages.push_back(*build->cudart);
  take_github_digests(packages, kImageEngineRepository, build->tag, sources[used].label == kGitHubLabel, gh_ok,
                      install);
  build->asset = packages[0];
  if (build->cudart) build->cudart = packages[1];

  const fs::path folder = install.record.engines_dir;
  const fs::path downloads = folder / "downloads";
  // Only the engine archive is fetched here. The runtime archive waits until the borrowed
  // libraries have been tried, which may save its download.
  if (Result<void> fetched = download_release_packages(progress, kImageEngineDownloadId, sources, {build->asset},
                                                       downloads, cancel, install, "画图引擎下载失败（{}）");
      !fetched) {
    return Err(fetched.error());
  }

  const std::string name = fmt::format("{}-{}", build->tag, build->variant);
  const fs::path archive = downloads / build->asset.name;
  Result<FreshFolder> fresh = unpack_fresh({archive}, folder, name);
  if (!fresh) return Err(fresh.error());
  std::error_code ec;
  fs::remove(archive, ec);

  std::optional<fs::path> server = find_engine_executable(fresh->path(), kImageServerExecutable);
  if (!server) return Err("解压后没找到 sd-server");
  ensure_executable(*server);
  // Tests the chosen build, not the computer's backend: a "cuda" computer that fell back to Vulkan
  // needs no CUDA runtime.
  if (build->variant == "cuda") {
    if (Result<void> runtime = supply_cuda_runtime(progress, sources, *build, *fresh, *server, cancel, options);
        !runtime) {
      return Err(runtime.error());
    }
  }

  // Worked out before `place`, while the server still lies in the fresh folder. With
  // build/bin/sd-server inside it, the result is the target folder followed by
  // build/bin/sd-server.
  const fs::path placed = fresh->target() / fs::relative(*server, fresh->path());
  if (Result<void> moved = fresh->place(); !moved) return Err(moved.error());
  const ImgEngine info{build->tag, build->variant, lossy_utf8(placed.string())};
  // Written after the move, so the record does not name the new server before its folder is in
  // place.
  if (Result<void> written = store_image_engine_info(info, install.record); !written) return Err(written.error());
  return info;
}

}  // namespace quillark
