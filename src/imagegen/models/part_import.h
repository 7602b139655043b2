// Importing companion parts the user already has: each chosen file is recognised by its name (ASCII
// case folded) as one of the model's parts or as the high-noise file of one of its quantisations, and
// put where the catalog and the engine look for it (models/image/common/<part base name>, or
// models/image/<id>/<expert base name>), under the catalog's spelling.
//
// The destination is a hard link to the chosen file, or a copy, made under a temporary name and
// renamed over what was there, so the user's own file (or a file an older import linked) is never
// written through and a failed copy leaves nothing behind. The linked ComfyUI folder is only read. A
// failing file ends the import; the files before it stay imported. Blocks on file I/O (run it in a
// task); no lock; never throws (beyond std::bad_alloc).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "util/result.h"

namespace quillark {

// The names (as chosen) of the files taken, in the given order; or the error text.
Result<std::vector<std::string>> copy_image_parts(const Settings& settings, const std::string& id,
                                                  const std::vector<std::filesystem::path>& paths);

}  // namespace quillark
