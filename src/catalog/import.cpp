/*
 * Adds model files to the settings' import list, takes them off again, and puts a chosen projector
 * beside its model. Each operation does its checks before changing anything lasting: an import is
 * fully inspected before the settings are written, a removal saves the settings before deleting
 * files, and a projector is compared with the model before it is copied. Split sets are resolved
 * through `split_set_paths`, which yields nothing for a file that is not part of one.
 */
#include "catalog/import.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include "gguf/gguf.h"
#include "gguf/model_files.h"
#include "hardware/speed.h"
#include "util/text.h"

namespace quillark {

namespace {

namespace fs = std::filesystem;

constexpr const char* kIsProjector =
    "这是看图组件（mmproj），请选择模型主文件；mmproj 和模型放在同一个文件夹会自动识别";
constexpr const char* kIsImageModel =
    "这是画图 / 视频模型，不能在「运行」页用对话引擎启动。请在「运行」页点「移到视频 / "
    "画图模型」，然后到「视频」或「画图」页使用。";
// Used through `fmt::runtime`, which skips the compile-time check: a text with more placeholders
// than arguments would throw when formatted.
constexpr const char* kMissingPart = "分卷不完整，缺少：{}";
constexpr const char* kNotProjector = "这个文件不是看图组件（mmproj），请选文件名里带 mmproj 的 .gguf 文件";
constexpr const char* kProjectorMismatch =
    "这个看图组件和当前模型不配套（维度对不上），请选同一个模型系列、同样大小的 mmproj 文件";
constexpr const char* kBadModelPath = "模型路径异常";
constexpr const char* kCopyFailed = "复制看图组件失败：{}";
constexpr const char* kNotRecognised = "已放到 {}，但软件没能把它认成这个模型的看图组件";

bool has_gguf_name(const fs::path& path) {
  const std::string name = path.filename().native();
  // The length test demands something before the suffix: ".gguf" alone has 5 characters and is
  // refused, "a.gguf" has 6 and passes.
  return name.size() > 5 && is_gguf_name(name);
}

// The files a removal deletes: the split set the path belongs to, or the file alone.
std::vector<fs::path> removal_paths(const fs::path& path) {
  std::vector<fs::path> parts = split_set_paths(path);
  if (parts.empty()) return {path};
  return parts;
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::status(path, ec);
  // Follows symbolic links, so a dangling link counts as missing, as does a file whose folder
  // cannot be searched.
  return !ec;
}

}  // namespace

Result<LocalModel> import_local_model(SettingsStore& settings, const HardwareInfo& hw, const std::string& path,
                                      const std::vector<CatalogModel>& catalog, const DataDirs& dirs) {
  fs::path resolved = path;
  // Whichever part was picked, the first one stands for the set, so choosing another part later
  // finds the same entry.
  if (std::vector<fs::path> parts = split_set_paths(resolved); !parts.empty()) resolved = parts.front();

  Result<LocalModel> model = inspect_local_model(hw, resolved, true, catalog);
  if (!model) return Err(model.error());
  apply_speed_factor(model->plan, speed_factor(model->path));

  if (model->info.is_mmproj) return Err(kIsProjector);
  if (model->info.is_diffusion) return Err(kIsImageModel);
  for (const std::string& part : model->info.files) {
    if (!file_exists(part)) return Err(fmt::format(fmt::runtime(kMissingPart), part));
  }

  const std::string text = lossy_utf8(resolved.native());
  Result<bool> stored = update_settings(settings, dirs, [&](Settings& record) {
    // Importing a known path again changes nothing and still succeeds; only a failed update is an
    // error.
    if (std::find(record.imported.begin(), record.imported.end(), text) != record.imported.end()) return false;
    record.imported.push_back(text);
    return true;
  });
  if (!stored) return Err(stored.error());
  return model;
}

Result<void> remove_local_model(SettingsStore& settings, const std::string& path, bool delete_files,
                                const DataDirs& dirs) {
  Result<bool> saved = update_settings(settings, dirs, [&](Settings& record) {
    // Compares text exactly, so `path` must be spelled as it was stored, which for a split set is
    // the path of its first part.
    std::erase(record.imported, path);
    return true;
  });
  if (!saved) return Err(saved.error());
  if (!delete_files) return {};
  // Only the GGUF files of the set: whatever path the page sends, nothing else is ever deleted.
  for (const fs::path& part : removal_paths(path)) {
    if (has_gguf_name(part)) (void)::unlink(part.c_str());
  }
  return {};
}

Result<std::string> import_mmproj_file(const fs::path& model_path, const fs::path& chosen) {
  Result<GgufInfo> model = read_gguf_info(model_path);
  if (!model) return Err(model.error());
  const std::optional<std::vector<std::uint64_t>> dims = read_projector_dims(chosen);
  if (!dims) return Err(kNotProjector);
  const std::uint32_t embedding = model->embedding_length;
  // A length of 0 skips the comparison. Otherwise one matching dimension is enough: 4096 passes
  // with dimensions 1024 and 4096, and fails with 1024 alone.
  if (embedding != 0 && std::find(dims->begin(), dims->end(), embedding) == dims->end()) {
    return Err(kProjectorMismatch);
  }

  const fs::path folder = model_path.parent_path();
  if (folder.empty()) return Err(kBadModelPath);

  fs::path destination = chosen;
  // Both halves matter: a projector in the right folder under an ordinary name is still copied, to
  // give it a projector name.
  const bool already_beside = paths_equal(chosen.parent_path().native(), folder.native()) && is_projector_file(chosen);
  if (!already_beside) {
    // For "tiny.gguf" the copy is named "mmproj-tiny.gguf", so models sharing a folder can each
    // have their own.
    const std::string name_part = strip_gguf_suffix(lossy_utf8(model_path.stem().native()));
    destination = folder / fmt::format("mmproj-{}.gguf", name_part);
    std::error_code ec;
    // Overwrites, so choosing a different projector for the same model replaces the earlier copy.
    fs::copy_file(chosen, destination, fs::copy_options::overwrite_existing, ec);
    if (ec) return Err(fmt::format(fmt::runtime(kCopyFailed), os_error_text(ec.value())));
  }

  // Asks the pairing itself instead of assuming the copy won, so the answer is the file it really
  // picks. When it finds none, the copied file stays in place and the error names it.
  if (std::optional<std::string> paired = find_mmproj_for_model(model_path, embedding)) return *paired;
  return Err(fmt::format(fmt::runtime(kNotRecognised), lossy_utf8(destination.native())));
}

}  // namespace quillark
