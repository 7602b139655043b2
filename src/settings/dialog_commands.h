// File dialog commands: `pick_folder`, `save_text_file`, `save_image_file`.
//
// Each asks the user through the host's native dialogs (commands/dialogs.h) and answers the chosen
// path, or null when the user cancelled; the save commands then write the text, copy the source
// picture or write the decoded data-URL bytes there. Nothing is written before the dialog has answered.
// The commands keep no state, take no lock and touch neither AppState nor the settings; they run as
// tasks (the dialog wait blocks one pool thread). The rules below are pure functions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatch.h"
#include "util/result.h"

namespace quillark {

// Dialog titles.
inline constexpr const char* kPickFolderTitle = "选择模型存放目录";
inline constexpr const char* kSaveTextTitle = "保存代码";
inline constexpr const char* kSaveImageTitle = "保存图片";

// The extension of the last name component of `source`: the part after its last dot when that dot is
// not the component's first character ("a." has the empty extension); none for no dot, a lone leading
// dot, "..", or no last component.
std::optional<std::string> source_extension(std::string_view source);

// The save dialog's suggestion for `save_image_file`: with a usable source that has an extension,
// "{stem}.{extension}" where the stem is `file_name`'s last component up to its last dot ("image" when
// it has no last component); otherwise `file_name` unchanged.
std::string default_image_name(std::string_view file_name, const std::optional<std::string>& source_extension);

// The bytes of a data URL: the text after its first comma, decoded as strict Base64. Errors:
// "图片数据不完整" (no comma) and "图片数据不完整：{decoder's text}".
Result<std::string> decode_data_url(std::string_view data_url);

// The three commands on `dialogs` (the bodies behind the handlers).
Result<Json> pick_folder(Dialogs& dialogs);
Result<Json> save_text_file(Dialogs& dialogs, const std::string& file_name, const std::string& content);
Result<Json> save_image_file(Dialogs& dialogs, const std::string& file_name, const std::string& data_url,
                             const std::optional<std::string>& src_path);

// Attaches the three commands; they use the calling host's dialogs.
void attach_dialog_commands(CommandRegistry& registry);

}  // namespace quillark
