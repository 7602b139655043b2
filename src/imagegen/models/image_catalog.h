// The image catalog: for each built-in image and video model, every quantisation (built-in, then the
// user's local files) with its footprint, what is on disk, what is missing and where it belongs, how
// well it fits this machine, and one recommended quantisation. The command `image_catalog` answers it.
//
// Before it looks at the files, `build_image_catalog` tidies the image folders: main files lying in
// another model's folder move to their own model's folder (`tidy_misplaced_main_files`), and companion
// parts lying in the usual side folders move into models/image/common (`gather_companion_parts`).
// Both only rename inside models/image: a source or target that lies, links resolved, outside it or
// inside the linked ComfyUI models folder is skipped, so the ComfyUI folder is never written. Nothing
// is copied, nothing deleted but a damaged copy of a part that a complete one replaces; every failure
// leaves the file where it was. Presence reads file metadata and at most a file's first bytes.
//
// Everything here blocks on the file system (run it in a task), holds no lock of its own (the ComfyUI
// index takes its own) and never throws (beyond std::bad_alloc).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hardware/hardware_info.h"
#include "imagegen/models/image_models.h"
#include "settings/settings.h"
#include "util/json.h"

namespace quillark {

struct MissingPart {
  std::string file;   // base name
  std::string dir;    // the folder it belongs in, as display text
  std::string label;  // what it is
  std::uint64_t size = 0;

  bool operator==(const MissingPart&) const = default;
};

struct ImageQuantEntry {
  std::string quant;
  std::uint64_t bytes = 0;       // main + high-noise + every part's table size
  std::uint64_t need_bytes = 0;  // still to fetch
  std::string tier;
  std::string tier_label;
  bool installed = false;
  bool has_main = false;
  std::vector<MissingPart> missing;  // filled only when `has_main`
};

struct ImageCatalogEntry {
  const ImageModelDef* model = nullptr;
  std::vector<ImageQuantEntry> quants;  // built-in in table order, then local ones
  std::string rec_quant;                // "" when `quants` is empty
};

// The display label of a part's role ("文本编码器", "VAE（画面解码）", …, "配套文件" for others).
std::string part_role_label(const std::string& role);

// A part is present in models/image/common (with its table size) or, failing that, in the linked
// ComfyUI folder under its own or an alternate name (any size).
bool part_present(const Settings& settings, const ImagePartDef& part);

// One quantisation rated: presence of its files, the missing list, sizes and tier.
ImageQuantEntry rate_image_quant(const ImageModelDef& model, const ImageQuantDef& quant, std::uint64_t parts_total,
                                 std::uint64_t missing_parts_total, const Settings& settings,
                                 const HardwareInfo& hardware);

// Pass 1: a plain file in models/image/<id> whose name names another family and classifies as another
// built-in model moves to that model's folder, unless a file of its name is there already.
void tidy_misplaced_main_files(const Settings& settings);

// Pass 2: each part not complete in models/image/common is taken from the first side folder (image,
// image/vae, …, image/<id>) that holds a complete copy; a damaged copy in common is deleted first.
void gather_companion_parts(const Settings& settings);

// Both passes, then the thirteen entries in table order.
std::vector<ImageCatalogEntry> build_image_catalog(const Settings& settings, const HardwareInfo& hardware);

// The reply: an array of the entries with their keys in the reply's order.
Json image_catalog_json(const std::vector<ImageCatalogEntry>& entries);

}  // namespace quillark
