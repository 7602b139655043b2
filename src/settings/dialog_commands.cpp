/*
 * Runs the folder and save dialogs and, for the save commands, produces the chosen file. Each
 * command first unpacks the dialog's layered answer: a failure becomes the error and no choice
 * becomes null. Texts and decoded pictures go through one shared writer, while a picture with a
 * source on disk is copied instead. The path helpers work on the text alone and only shape the
 * suggested name.
 */
#include "settings/dialog_commands.h"

#include <system_error>

#include <fmt/format.h>

#include "util/atomic_file.h"
#include "util/text.h"

namespace quillark {
namespace {

// The last name component of `path` ("/" separated, trailing separators and "." ignored); none for an
// empty text, a root, or a path ending in "..".
std::optional<std::string_view> last_component(std::string_view path) {
  // Each turn drops trailing slashes and then one "." component: "models/./" becomes "models/.",
  // then "models", which is returned. The result is a view into the caller's text and must not
  // outlive it.
  while (!path.empty()) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == ".") {
      path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
      continue;
    }
    if (name.empty() || name == "..") return std::nullopt;
    return name;
  }
  return std::nullopt;
}

std::string save_failed(int errno_value) { return fmt::format("保存失败：{}", os_error_text(errno_value)); }

Result<Json> write_bytes(const std::string& path, std::string_view bytes) {
  if (auto written = write_whole_file(path, bytes, 0644); !written) {
    return Err(fmt::format("保存失败：{}", written.error()));
  }
  // The file is written under the exact path; only the answer is converted, because it travels as
  // JSON text.
  return lossy_utf8(path);
}

}  // namespace

std::optional<std::string> source_extension(std::string_view source) {
  auto name = last_component(source);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name->substr(dot + 1));
}

std::string default_image_name(std::string_view file_name, const std::optional<std::string>& extension) {
  if (!extension) return std::string(file_name);
  std::string stem = "image";
  if (auto name = last_component(file_name)) {
    const std::size_t dot = name->rfind('.');
    // "cat.png" with extension "jpg" gives "cat.jpg"; ".png" has only a leading dot, so it stays
    // whole as the stem and gives ".png.jpg".
    stem = std::string(dot == std::string_view::npos || dot == 0 ? *name : name->substr(0, dot));
  }
  return lossy_utf8(fmt::format("{}.{}", stem, *extension));
}

Result<std::string> decode_data_url(std::string_view data_url) {
  const std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return Err(std::string("图片数据不完整"));
  // The part before the comma is not examined: "data:image/png;base64,QUJD" decodes "QUJD" to the
  // bytes "ABC".
  auto bytes = decode_base64(data_url.substr(comma + 1));
  if (!bytes) return Err(fmt::format("图片数据不完整：{}", bytes.error()));
  return std::move(*bytes);
}

Result<Json> pick_folder(Dialogs& dialogs) {
  auto chosen = dialogs.pick_folder(kPickFolderTitle);
  if (!chosen) return Err(std::move(chosen.error()));
  // A choice without a local path also answers null here, whereas the save commands report it as
  // an error.
  if (!*chosen || !(*chosen)->path) return nullptr;
  return lossy_utf8(*(*chosen)->path);
}

Result<Json> save_text_file(Dialogs& dialogs, const std::string& file_name, const std::string& content) {
  auto chosen = dialogs.save_file(kSaveTextTitle, file_name);
  if (!chosen) return Err(std::move(chosen.error()));
  if (!*chosen) return nullptr;
  if (!(*chosen)->path) return Err(not_a_local_path(**chosen));
  return write_bytes(*(*chosen)->path, content);
}

Result<Json> save_image_file(Dialogs& dialogs, const std::string& file_name, const std::string& data_url,
                             const std::optional<std::string>& src_path) {
  // The copy source is decided once, before the dialog: an existing regular file (links followed).
  std::optional<std::string> source;
  if (src_path && !src_path->empty()) {
    std::error_code ec;
    // With the error code overload, a missing or unreadable source yields false instead of an
    // exception, and the data URL is used.
    if (std::filesystem::is_regular_file(*src_path, ec)) source = *src_path;
  }
  // The suggested extension follows the source because its bytes are copied without conversion.
  const std::string suggestion = default_image_name(file_name, source ? source_extension(*source) : std::nullopt);

  auto chosen = dialogs.save_file(kSaveImageTitle, suggestion);
  if (!chosen) return Err(std::move(chosen.error()));
  if (!*chosen) return nullptr;
  if (!(*chosen)->path) return Err(not_a_local_path(**chosen));
  const std::string& target = *(*chosen)->path;

  if (source) {
    std::error_code ec;
    // Saving a picture onto its own file leaves it as it is (a copy onto itself is refused).
    if (std::filesystem::equivalent(*source, target, ec)) return lossy_utf8(target);
    std::filesystem::copy_file(*source, target, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Err(save_failed(ec.value()));
    return lossy_utf8(target);
  }
  // Decoding comes before the write, so broken picture data leaves an existing target file
  // untouched.
  auto bytes = decode_data_url(data_url);
  if (!bytes) return Err(std::move(bytes.error()));
  return write_bytes(target, *bytes);
}

void attach_dialog_commands(CommandRegistry& registry) {
  registry.attach("pick_folder", [](CommandContext& call) { return pick_folder(call.dialogs()); });
  registry.attach("save_text_file", [](CommandContext& call) {
    return save_text_file(call.dialogs(), call.args.get<std::string>("fileName"),
                          call.args.get<std::string>("content"));
  });
  registry.attach("save_image_file", [](CommandContext& call) {
    return save_image_file(call.dialogs(), call.args.get<std::string>("fileName"),
                           call.args.get<std::string>("dataUrl"), call.args.optional<std::string>("srcPath"));
  });
}

}  // namespace quillark
