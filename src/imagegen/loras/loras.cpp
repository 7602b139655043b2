/*
 * Lists the LoRA files of the configured folder and copies files picked in a dialog into it.
 * Scanning and the dialog's filter draw on one table of extensions, so the two accept the same
 * kinds of file. An import first settles whether the folder lies in the linked ComfyUI tree, and
 * that one answer decides for each file whether an existing name is replaced or skipped.
 */
#include "imagegen/loras/loras.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "imagegen/models/comfy_guard.h"
#include "imagegen/models/comfy_index.h"
#include "imagegen/models/image_paths.h"
#include "platform/file_place.h"
#include "util/text.h"
#include "util/unicode_case.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

// Entries must be lower case and without a dot, since they are compared with the lower-cased text
// after the last dot: "Ink.V2.GGUF" is looked up as "gguf".
constexpr std::string_view kLoraExtensions[] = {"safetensors", "gguf", "ckpt", "pt"};

// The text after the last "." of a file name; none when it has no "." or its only "." comes first.
std::optional<std::string_view> extension_of(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return file_name.substr(dot + 1);
}

}  // namespace

Json lora_file_to_json(const LoraFile& lora) {
  Json out = Json::object();
  out["name"] = lora.name;
  out["file"] = lora.file;
  out["size"] = lora.size;
  return out;
}

bool has_lora_extension(std::string_view file_name) {
  const auto ext = extension_of(file_name);
  if (!ext) return false;
  const std::string lower = ascii_lower(*ext);
  return std::find(std::begin(kLoraExtensions), std::end(kLoraExtensions), lower) != std::end(kLoraExtensions);
}

std::vector<LoraFile> scan_lora_files(const fs::path& folder) {
  std::vector<LoraFile> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // This text may differ from the real name when that is not valid UTF-8, so the queries below
    // use the entry's own path.
    const std::string file = lossy_utf8(it->path().filename().string());
    if (!has_lora_extension(file)) continue;
    std::error_code type_error;
    const fs::file_status status = fs::status(it->path(), type_error);  // links followed
    // A failed query drops this one entry, not the listing; a link whose target is gone is dropped
    // here too.
    if (type_error || !fs::is_regular_file(status)) continue;
    std::error_code size_error;
    const std::uint64_t size = fs::file_size(it->path(), size_error);
    if (size_error) continue;
    // The dot is sure to be found, and not at the start, because the extension check above has
    // passed.
    out.push_back({file.substr(0, file.rfind('.')), file, size});
  }
  return out;
}

// Plain byte order would put "Zebra" before "apple"; lower-casing both puts "apple" first.
bool lora_name_less(std::string_view a, std::string_view b) {
  // std::string compares its bytes as unsigned char, a shorter prefix first.
  return unicode_lower(a) < unicode_lower(b);
}

void sort_lora_files(std::vector<LoraFile>& loras) {
  // Names that differ only in case compare as equal, and the stable sort keeps those in listing
  // order.
  std::stable_sort(loras.begin(), loras.end(),
                   [](const LoraFile& a, const LoraFile& b) { return lora_name_less(a.name, b.name); });
}

std::vector<LoraFile> list_loras(const Settings& settings) {
  std::vector<LoraFile> loras = scan_lora_files(loras_dir(settings));
  sort_lora_files(loras);
  return loras;
}

std::string lora_dir_path(const Settings& settings) { return lossy_utf8(loras_dir(settings).string()); }

OpenFilesRequest lora_picker_request() {
  FileFilter filter{"LoRA", {}};
  for (std::string_view ext : kLoraExtensions) filter.patterns.push_back(any_case_pattern(ext));
  return OpenFilesRequest{std::string(kPickLoraTitle), {std::move(filter)}, true};
}

namespace {

bool same_file(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ec;
  // Recognises one file reached by two paths, for example through a linked folder. When the target
  // does not exist yet the answer is false, so the copy goes ahead.
  return fs::equivalent(a, b, ec);
}

bool name_taken(const fs::path& path) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link still counts as a taken name.
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

Result<std::vector<std::string>> import_lora(Dialogs& dialogs, const Settings& settings) {
  Result<std::vector<ChosenLocation>> chosen = dialogs.open_files(lora_picker_request());
  if (!chosen) return Err(std::move(chosen.error()));
  std::vector<std::string> imported;
  if (chosen->empty()) return imported;

  const fs::path folder = loras_dir(settings);
  // A linked ComfyUI folder's files are never replaced (also where a link leads into it); the
  // program's own folder takes new copies.
  const bool own_folder = !lies_in_comfy(folder, comfy_models_dir(settings.comfy_dir));
  for (const ChosenLocation& entry : *chosen) {
    if (!entry.path) return Err(not_a_local_path(entry));
    const fs::path source = *entry.path;
    const fs::path name = source.filename();
    // An empty name would make the target the folder itself, and ".." its parent.
    if (name.empty() || name == "." || name == "..") return Err(std::string("文件名不对"));
    const fs::path target = folder / name;
    if (!same_file(source, target)) {
      if (!own_folder && name_taken(target)) continue;
      const PlaceResult placed = place_file_copy(source, target, {.replace = own_folder, .allow_link = false});
      if (!placed.ok) {
        // The name can be taken between the check above and the placing; in a ComfyUI folder that
        // is one more skipped file, not a failure.
        if (!own_folder && placed.error.code == EEXIST) continue;
        return Err(fmt::format("复制 LoRA 失败：{}", placed.error.message));
      }
    }
    // Skipped files never get here, so the reply can be shorter than the choice: three picked with
    // one name already taken in ComfyUI gives two names.
    imported.push_back(lossy_utf8(name.string()));
  }
  return imported;
}

}  // namespace quillark
