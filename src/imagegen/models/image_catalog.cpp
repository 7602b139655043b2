/*
 * Rates every quantisation of the built-in models against the files on disk and the machine, and
 * turns the result into the JSON reply. A build first runs the two tidying passes, so that files
 * they move are already in place when presence is checked. It then sums each model's part sizes
 * once and passes those sums to the rating of every quantisation, built-in or local. The
 * recommendation is chosen last, as a position in the combined list. Entries point into
 * `IMAGE_MODELS` instead of copying the models.
 */
#include "imagegen/models/image_catalog.h"

#include <array>
#include <optional>
#include <string_view>
#include <system_error>

#include "gguf/model_files.h"
#include "hf/repo_files.h"
#include "imagegen/models/comfy_guard.h"
#include "imagegen/models/comfy_index.h"
#include "imagegen/models/image_fit.h"
#include "imagegen/models/image_models.h"
#include "imagegen/models/image_paths.h"
#include "imagegen/models/local_quants.h"
#include "imagegen/names/image_names.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHighNoiseLabel = "高噪声专家（主体的另一半）";

// The side folders of models/image where companion parts are commonly left, before the model folders.
constexpr std::array<std::string_view, 8> kSideFolders = {
    "vae", "text_encoders", "text_encoder", "clip", "encoders", "models", "unet", "diffusion_models"};

std::string display(const fs::path& path) { return lossy_utf8(path.native()); }

// A path the tidying passes may rename from or onto: inside models/image with links resolved, and not
// inside the linked ComfyUI folder.
bool may_touch(const fs::path& path, const fs::path& image, const std::optional<fs::path>& comfy) {
  // The second test matters when the ComfyUI folder itself lies under models/image: such a path
  // passes the first test and must still be left alone.
  return resolves_inside(path, image) && !lies_in_comfy(path, comfy);
}

// Present at `own` with `expected` when the resolved path is the own path; a ComfyUI file with any size.
bool file_present_at(const fs::path& resolved, const fs::path& own, std::uint64_t expected) {
  return is_file_present(resolved, paths_equal(resolved.string(), own.string()) ? expected : 0);
}

std::vector<ImageQuantEntry> rate_all(const ImageModelDef& model, const std::vector<ImageQuantDef>& quants,
                                      std::uint64_t parts_total, std::uint64_t missing_parts_total,
                                      const Settings& settings, const HardwareInfo& hardware) {
  std::vector<ImageQuantEntry> entries;
  for (const ImageQuantDef& quant : quants) {
    entries.push_back(rate_image_quant(model, quant, parts_total, missing_parts_total, settings, hardware));
  }
  return entries;
}

}  // namespace

std::string part_role_label(const std::string& role) {
  if (role == "llm" || role == "t5xxl" || role == "clip_l" || role == "clip_g") return "文本编码器";
  if (role == "vae") return "VAE（画面解码）";
  if (role == "audio-vae") return "音频 VAE（声音解码）";
  if (role == "llm_vision") return "看图组件";
  if (role == "embeddings-connectors") return "文本连接组件";
  // A role not named above still gets a usable label, so adding one to the table does not break
  // the missing list.
  return "配套文件";
}

bool part_present(const Settings& settings, const ImagePartDef& part) {
  // The copy in common must match the table size. One that fails this does not settle the answer:
  // the ComfyUI folder is still tried, where 0 accepts any size.
  if (is_file_present(common_part_path(settings.models_dir, part.file), part.size)) return true;
  const std::optional<fs::path> comfy = find_part_in_comfy(settings.comfy_dir, part.file);
  return comfy && is_file_present(*comfy, 0);
}

ImageQuantEntry rate_image_quant(const ImageModelDef& model, const ImageQuantDef& quant, std::uint64_t parts_total,
                                 std::uint64_t missing_parts_total, const Settings& settings,
                                 const HardwareInfo& hardware) {
  const fs::path models_dir = settings.models_dir;
  // Starts true so that a quantisation without a high-noise file, for which the resolver gives no
  // path, does not count as lacking one.
  bool high_noise_present = true;
  if (std::optional<fs::path> resolved = resolve_high_noise_file(settings, model.id, quant.hn_file)) {
    // Dereferenced unchecked: this relies on `high_noise_file_path` giving a path whenever the
    // resolver did for the same arguments.
    const fs::path own = *high_noise_file_path(models_dir, model.id, quant.hn_file);
    high_noise_present = file_present_at(*resolved, own, quant.hn_bytes);
  }
  const fs::path own_main = model_file_path(models_dir, model.id, quant.file);
  const bool has_main = file_present_at(resolve_main_file(settings, model.id, quant.file), own_main, quant.bytes);

  ImageQuantEntry entry;
  entry.quant = quant.quant;
  entry.has_main = has_main;
  std::size_t parts_missing = 0;
  // Without the main file the list stays empty and `parts_missing` stays 0, even if parts are
  // absent. Their bytes still reach `quant_needs` through `missing_parts_total`.
  if (has_main) {
    if (!high_noise_present) {
      entry.missing.push_back({std::string(image_file_base_name(quant.hn_file)),
                               display(image_model_dir(models_dir, model.id)), std::string(kHighNoiseLabel),
                               quant.hn_bytes});
    }
    for (const ImagePartDef& part : model.parts) {
      if (part_present(settings, part)) continue;
      ++parts_missing;
      entry.missing.push_back({std::string(image_file_base_name(part.file)), display(image_common_dir(models_dir)),
                               part_role_label(part.role), part.size});
    }
  }
  // The footprint ignores what is on disk. With a 6 GB main file, no high-noise file and 4 GB of
  // parts, `bytes` is 10 GB before and after the download; only `need_bytes` and `installed`
  // depend on presence.
  const FitSizes sizes{quant.bytes, quant.hn_bytes, parts_total};
  const QuantNeeds needs = quant_needs(sizes, {has_main, high_noise_present, missing_parts_total, parts_missing});
  entry.bytes = sizes.total();
  entry.need_bytes = needs.need_bytes;
  entry.installed = needs.installed;
  const ImageTier tier = rate_image_fit(model.kind, sizes, hardware);
  entry.tier = tier.tier;
  entry.tier_label = tier.label;
  return entry;
}

void tidy_misplaced_main_files(const Settings& settings) {
  const fs::path image = fs::path(settings.models_dir) / "image";
  const std::optional<fs::path> comfy = comfy_models_dir(settings.comfy_dir);
  for (const ImageModelDef& model : IMAGE_MODELS) {
    std::error_code ec;
    fs::directory_iterator it(image / model.id, ec);
    if (ec) continue;
    // Sources are collected before anything is renamed, because changing a folder while it is
    // being listed leaves open which entries the iterator still shows.
    std::vector<fs::path> moves;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      // `is_regular_file` follows links, so the separate link test is what keeps a linked file
      // from being moved.
      if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
      moves.push_back(it->path());
    }
    for (const fs::path& source : moves) {
      const std::string name = lossy_utf8(source.filename().native());
      if (!family_mismatch(model.id, name)) continue;
      const ImageModelDef* owner = image_model_by_file_name(name);
      // A mismatch alone is not enough to move a file. A name that no model claims, or that
      // classifies as the model it already lies under, stays where it is.
      if (owner == nullptr || owner->id == model.id) continue;
      const fs::path target = image / owner->id / source.filename();
      std::error_code exists_ec;
      // `symlink_status` does not follow links, so even a dangling link occupies the target. A
      // status that cannot be read is also not `not_found`, and the file is skipped rather than
      // risk replacing something.
      if (fs::symlink_status(target, exists_ec).type() != fs::file_type::not_found) continue;
      // Both ends are checked before the folder is created, since the target folder may itself be
      // a link that leads elsewhere.
      if (!may_touch(source, image, comfy) || !may_touch(target, image, comfy)) continue;
      std::error_code move_ec;
      fs::create_directories(target.parent_path(), move_ec);
      if (move_ec) continue;
      fs::rename(source, target, move_ec);
    }
  }
}

void gather_companion_parts(const Settings& settings) {
  const fs::path image = fs::path(settings.models_dir) / "image";
  const fs::path common = image / "common";
  const std::optional<fs::path> comfy = comfy_models_dir(settings.comfy_dir);
  std::vector<fs::path> candidates{image};
  for (const std::string_view side : kSideFolders) candidates.push_back(image / side);
  for (const ImageModelDef& model : IMAGE_MODELS) candidates.push_back(image / model.id);

  for (const ImageModelDef& model : IMAGE_MODELS) {
    for (const ImagePartDef& part : model.parts) {
      const fs::path name = std::string(image_file_base_name(part.file));
      const fs::path target = common / name;
      if (is_file_present(target, part.size)) continue;
      // The target is the same for every candidate folder, so it is checked once here; each source
      // is checked inside the loop.
      if (!may_touch(target, image, comfy)) continue;
      for (const fs::path& folder : candidates) {
        const fs::path source = folder / name;
        // Completeness is tested before the old target is removed, so a damaged copy is deleted
        // only once a complete one has been found.
        if (paths_equal(source.string(), target.string()) || !is_file_present(source, part.size)) continue;
        if (!may_touch(source, image, comfy)) continue;
        std::error_code ec;
        fs::create_directories(common, ec);
        if (ec) continue;
        // Looks at the target without following links, so a dangling link is cleared too. `rename`
        // then sets `ec` afresh, which means the break below depends on the rename alone and not
        // on the removal.
        if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) fs::remove(target, ec);
        fs::rename(source, target, ec);
        // On failure the loop goes on to the next folder, which may hold another complete copy.
        if (!ec) break;
      }
    }
  }
}

std::vector<ImageCatalogEntry> build_image_catalog(const Settings& settings, const HardwareInfo& hardware) {
  tidy_misplaced_main_files(settings);
  gather_companion_parts(settings);
  std::vector<ImageCatalogEntry> entries;
  for (const ImageModelDef& model : IMAGE_MODELS) {
    std::uint64_t parts_total = 0;
    std::uint64_t missing_parts_total = 0;
    for (const ImagePartDef& part : model.parts) {
      // With parts of 300 MB and 5000 MB and only the first present, the total is 5300 MB and the
      // missing total 5000 MB. Neither depends on the quantisation, so they are computed outside
      // the ratings.
      parts_total += part.size;
      if (!part_present(settings, part)) missing_parts_total += part.size;
    }
    ImageCatalogEntry entry;
    entry.model = &model;
    entry.quants = rate_all(model, model.quants, parts_total, missing_parts_total, settings, hardware);
    std::vector<ImageQuantEntry> local =
        rate_all(model, scan_local_image_models(settings, model), parts_total, missing_parts_total, settings, hardware);
    entry.quants.insert(entry.quants.end(), local.begin(), local.end());
    // Built after the local entries are appended, so that a position in `tiers` is the same
    // position in `entry.quants`. The views point into those entries' strings, so `entry.quants`
    // must not change until the recommendation is read. With no position returned, `rec_quant`
    // stays empty.
    std::vector<std::string_view> tiers;
    for (const ImageQuantEntry& quant : entry.quants) tiers.push_back(quant.tier);
    if (std::optional<std::size_t> rec = recommended_index(tiers)) entry.rec_quant = entry.quants[*rec].quant;
    entries.push_back(std::move(entry));
  }
  return entries;
}

Json image_catalog_json(const std::vector<ImageCatalogEntry>& entries) {
  Json reply = Json::array();
  for (const ImageCatalogEntry& entry : entries) {
    // Dereferenced unchecked: an entry made elsewhere than `build_image_catalog` must have its
    // model set.
    const ImageModelDef& model = *entry.model;
    Json quants = Json::array();
    for (const ImageQuantEntry& quant : entry.quants) {
      Json missing = Json::array();
      for (const MissingPart& part : quant.missing) {
        missing.push_back({{"file", part.file}, {"dir", part.dir}, {"label", part.label}, {"size", part.size}});
      }
      quants.push_back({{"quant", quant.quant},
                        {"bytes", quant.bytes},
                        {"need_bytes", quant.need_bytes},
                        {"tier", quant.tier},
                        {"tier_label", quant.tier_label},
                        {"installed", quant.installed},
                        {"has_main", quant.has_main},
                        {"missing", std::move(missing)}});
    }
    Json item = Json::object();
    item["id"] = model.id;
    item["name"] = model.name;
    item["org"] = model.org;
    item["desc"] = model.desc;
    item["released"] = model.released;
    item["quants"] = std::move(quants);
    item["rec_quant"] = entry.rec_quant;
    item["steps"] = model.steps;
    item["cfg"] = json_f32(model.cfg);
    item["width"] = model.width;
    item["height"] = model.height;
    item["kind"] = model.kind;
    item["frames"] = model.frames;
    item["fps"] = model.fps;
    item["i2v"] = model.i2v;
    item["edit"] = model.edit;
    item["edit_only"] = model.edit_only;
    item["hd"] = model.hd;
    item["audio"] = model.audio;
    item["end_frame"] = model.end_frame;
    item["refs"] = model.refs;
    reply.push_back(std::move(item));
  }
  return reply;
}

}  // namespace quillark
