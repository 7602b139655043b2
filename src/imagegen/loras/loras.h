// LoRA files: the listing of the LoRA folder (`loras_dir`, image_paths.h) and the import of files
// into it.
//
// A LoRA file has the extension "safetensors", "gguf", "ckpt" or "pt" (the text after the last ".",
// ASCII case ignored; a name whose only "." is its first character has none). The list holds only the
// folder's own plain files (links followed), sorted by name without regard to case.
//
// `import_lora` copies each chosen file under a temporary name in the LoRA folder and renames it into
// place. In the program's own LoRA folder a file of the same name is replaced; in a linked ComfyUI
// `loras` folder an existing file is never touched: that chosen file is skipped and left out of the
// reply. It shows a dialog and copies files, so it blocks: call it from a task, never from the main
// thread. The other functions only read the disk (`list_loras` and `lora_dir_path` may create the
// own folder, see `loras_dir`). Safe from any thread; never throw.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dialogs.h"
#include "settings/settings.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

struct LoraFile {
  std::string name;  // the file name without its last extension
  std::string file;  // the file name
  std::uint64_t size = 0;

  bool operator==(const LoraFile&) const = default;
};

// {"name", "file", "size"} in this order.
Json lora_file_to_json(const LoraFile& lora);

// True when `file_name` has one of the LoRA extensions.
bool has_lora_extension(std::string_view file_name);

// The `LoraFile` of each entry of `folder` with a LoRA extension that is a plain file when queried
// with links followed, in listing order (names lossy UTF-8); unreadable entries and an unlistable
// folder give nothing.
std::vector<LoraFile> scan_lora_files(const std::filesystem::path& folder);

// True when `a` sorts before `b`: both Unicode lower-cased, then compared byte by byte.
bool lora_name_less(std::string_view a, std::string_view b);

// A stable sort by `lora_name_less` on the names.
void sort_lora_files(std::vector<LoraFile>& loras);

// The sorted LoRA files of `loras_dir(settings)`.
std::vector<LoraFile> list_loras(const Settings& settings);

// `loras_dir(settings)` as text.
std::string lora_dir_path(const Settings& settings);

inline constexpr std::string_view kPickLoraTitle = "选择 LoRA 文件";

// The open-file dialog of `import_lora`: several files, one filter "LoRA" of the four extensions in
// any letter case.
OpenFilesRequest lora_picker_request();

// Shows the dialog and copies the chosen files, in order, into `loras_dir(settings)` (computed once).
// Answers the file names imported (empty when cancelled; a file picked from the LoRA folder itself is
// reported without a copy), or the first failure's text, files copied before it staying:
// "文件名不对" for a path without a last component, "复制 LoRA 失败：{}" for a failed copy, the
// dialog's own texts otherwise.
Result<std::vector<std::string>> import_lora(Dialogs& dialogs, const Settings& settings);

}  // namespace quillark
