/*
 * Works out which built-in model and quantisation a loose file is and puts it into that model's
 * folder; a separate scan picks diffusion models out of the chat-model listing. Placement first
 * settles the model, the quantisation name and the stored file name together, either from a
 * catalog name or from the id, the name rules and the tag. Both branches then share one path that
 * checks the destination, creates the folder and links, copies or moves the file.
 */
#include "imagegen/models/model_placement.h"

#include <fmt/format.h>

#include <system_error>

#include "gguf/gguf.h"
#include "gguf/model_files.h"
#include "imagegen/models/comfy_guard.h"
#include "imagegen/models/image_models.h"
#include "imagegen/models/image_paths.h"
#include "imagegen/names/image_names.h"
#include "platform/file_place.h"
#include "util/text.h"
#include "util/unicode_case.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

// Expects upper-case text. The second character decides for a leading "Q": "Q4_K_M" is a tag,
// while "QWEN" is not, because "W" is not accepted there.
bool is_tag_piece(std::string_view piece) {
  for (const std::string_view fixed : {"BF16", "FP16", "F16", "F32", "FP8"}) {
    if (piece == fixed) return true;
  }
  // Guards the read of `piece[1]` below and turns away an empty piece or a lone "Q".
  if (piece.size() < 2) return false;
  if (piece.starts_with("IQ")) return true;
  if (piece[0] != 'Q') return false;
  const char second = piece[1];
  return (second >= '0' && second <= '9') || second == 'F' || second == 'P' || second == 'Q';
}

std::vector<std::string_view> stem_pieces(std::string_view stem) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last piece is stored too. The result therefore
  // holds at least one piece, an empty one for an empty stem, and `image_quant_tag` relies on that
  // when it calls `back()`.
  for (std::size_t i = 0; i <= stem.size(); ++i) {
    if (i == stem.size() || stem[i] == '-' || stem[i] == '.') {
      pieces.push_back(stem.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

// The catalog quantisation whose main file's base name is `file_name` (full Unicode case folding),
// over every model in catalog order.
std::optional<PlacedImageModel> catalog_file_match(std::string_view file_name) {
  const std::string wanted = unicode_lower(file_name);
  for (const ImageModelDef& model : IMAGE_MODELS) {
    for (const ImageQuantDef& quant : model.quants) {
      if (unicode_lower(image_file_base_name(quant.file)) == wanted) return PlacedImageModel{&model, quant.quant};
    }
  }
  return std::nullopt;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// A plain file name: not empty, no separator, not "." or "..".
bool is_plain_name(const fs::path& name) {
  const std::string text = name.string();
  return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos;
}

std::string system_text(const std::error_code& ec) { return os_error_text(ec.value()); }

// Removes the folder a moved file came from when it is now empty and neither the models folder nor
// inside its image tree. Never recursive; every failure is ignored.
void remove_emptied_folder(const fs::path& models_dir, const fs::path& source) {
  const fs::path folder = source.parent_path();
  // A source given as a bare file name has an empty parent path, which names no folder to remove.
  if (folder.empty() || paths_equal(folder.string(), models_dir.string())) return;
  if (lies_inside(folder, models_dir / "image")) return;
  std::error_code ec;
  fs::remove(folder, ec);  // removes only an empty folder
}

}  // namespace

std::optional<std::string> image_quant_tag(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // Only the last extension is cut. "z-image-ud-q4_k_m.gguf" splits into "z", "image", "ud" and
  // "q4_k_m", which gives "UD-Q4_K_M"; underscores do not split, so the tag stays whole.
  const std::string_view stem = dot == std::string_view::npos ? file_name : file_name.substr(0, dot);
  const std::vector<std::string_view> pieces = stem_pieces(stem);
  const std::string last = unicode_upper(pieces.back());
  if (!is_tag_piece(last)) return std::nullopt;
  if (pieces.size() >= 2 && ascii_lower(pieces[pieces.size() - 2]) == "ud") return "UD-" + last;
  return last;
}

Result<PlacedImageModel> place_image_model_file(const PlaceRequest& request) {
  const std::string file_name = lossy_utf8(request.source.filename().native());
  PlacedImageModel placed;
  fs::path stored_name;

  if (std::optional<PlacedImageModel> known = catalog_file_match(file_name)) {
    placed = *known;
    // The match carries only the quantisation's name, so its record is looked up again for the
    // stored file name. The loop is bound to find one, since the name was taken from this model's
    // own table.
    const ImageQuantDef* quant = nullptr;
    for (const ImageQuantDef& q : placed.model->quants) {
      if (q.quant == placed.quant) quant = &q;
    }
    stored_name = fs::path(std::string(image_file_base_name(quant->file)));
  } else {
    const ImageModelDef* model = request.id ? image_model_def(*request.id) : nullptr;
    // An id the catalog does not know is treated like no id: the file name decides.
    if (model == nullptr) model = image_model_by_file_name(file_name);
    if (model == nullptr) return Err(std::string(kUnknownFamily));
    if (std::optional<std::string> family = family_mismatch(model->id, file_name)) {
      return Err(fmt::format(
          "这个文件看起来是 {} 的模型，不是 {}：它需要的文本编码器、VAE 和 {} 不一样，放在一起跑不起来。目前还不支持这个模型",
          *family, model->name, model->name));
    }
    // One quantisation with a high-noise file is enough to refuse the model, since a single loose
    // file would be only half of a pair.
    for (const ImageQuantDef& q : model->quants) {
      if (!q.hn_file.empty())
        return Err(fmt::format("{} 由两个文件组成，请到「模型 → 画图 / 视频模型」下载", model->name));
    }
    placed.model = model;
    // The local name is the default; the catalog name replaces it below only when tag and size
    // both agree.
    placed.quant = "local:" + file_name;
    stored_name = request.source.filename();
    if (std::optional<std::string> tag = image_quant_tag(file_name)) {
      for (const ImageQuantDef& q : model->quants) {
        if (!equals_ascii_nocase(q.quant, *tag)) continue;
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(request.source, ec);
        // A file tagged "Q4_K_M" that is one byte larger than the catalog's keeps its "local:"
        // name, so another build with the same tag does not pass for the catalog file. A size that
        // cannot be read has the same result.
        if (!ec && size == q.bytes) {
          placed.quant = q.quant;
          stored_name = fs::path(std::string(image_file_base_name(q.file)));
        }
        break;
      }
    }
  }

  const fs::path folder = image_model_dir(request.models_dir, placed.model->id);
  const fs::path destination = folder / stored_name;
  // A source path ending in "/" has an empty file name and can get this far when an id was given;
  // it is refused here, before the disk is changed.
  if (!is_plain_name(stored_name) || destination.parent_path() != folder) {
    return Err(fmt::format("文件名不对：{}", file_name));
  }
  // Must come before the existence test, which would refuse a file already in its place as a
  // duplicate of itself.
  if (paths_equal(request.source.string(), destination.string())) return placed;

  std::error_code ec;
  // Links are not followed, so a dangling link also counts as taken. A status that cannot be read
  // is refused as well, because only `not_found` lets the file through.
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) {
    return Err(fmt::format("{} 里已经有同名文件了：{}", placed.model->name, lossy_utf8(destination.native())));
  }
  fs::create_directories(folder, ec);
  if (ec) return Err(fmt::format("创建文件夹失败：{}", system_text(ec)));

  // A file of the linked ComfyUI folder stays where it is, whatever the caller asked.
  const bool keep = request.keep_source || lies_in_comfy(request.source, request.comfy_models);
  const PlaceResult result =
      keep ? place_file_copy(request.source, destination) : move_file(request.source, destination);
  if (!result.ok) {
    // Covers a file that appeared at the destination after the test above, with the same message.
    if (result.error.code == EEXIST) {
      return Err(fmt::format("{} 里已经有同名文件了：{}", placed.model->name, lossy_utf8(destination.native())));
    }
    return Err(fmt::format("复制失败：{}", result.error.message));
  }
  if (!keep) remove_emptied_folder(request.models_dir, request.source);
  return placed;
}

std::vector<fs::path> find_image_models_in_chat_models(const Settings& settings) {
  std::vector<fs::path> found;
  for (const ModelListing& listing : scan_models_folder(settings.models_dir, settings.imported)) {
    Result<GgufInfo> info = read_gguf_info(listing.path);
    if (!info || !info->is_diffusion) continue;
    // A diffusion model that no name rule knows is left out, as there would be no built-in model
    // to offer it for.
    if (image_model_by_file_name(lossy_utf8(listing.path.filename().native())) == nullptr) continue;
    found.push_back(listing.path);
  }
  return found;
}

}  // namespace quillark
