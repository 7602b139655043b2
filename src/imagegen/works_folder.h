// Image and video model management: the works-folder override.
//
// `images_dir_override` is the process-wide works folder the user chose (the settings' `images_dir`,
// trimmed); empty means the default folder. Start-up seeds it and `save_settings` replaces it after a
// successful save. It is reached only under its own lock; never blocks for long, never throws.
#pragma once

#include <string>
#include <string_view>

#include "util/guarded.h"
#include "util/text.h"

namespace quillark {

inline Guarded<std::string>& images_dir_override() {
  static Guarded<std::string> folder;
  return folder;
}

// Stores `images_dir` without its leading and trailing white space.
inline void set_images_dir_override(std::string_view images_dir) {
  images_dir_override().set(std::string(trim(images_dir)));
}

}  // namespace quillark
