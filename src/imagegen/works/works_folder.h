// Image and video model management: the works folder, where every generated picture and video and
// every uploaded picture is written.
//
// `images_dir_override` is the process-wide works folder the user chose (the settings' `images_dir`,
// trimmed); empty means the default folder. Start-up seeds it and `save_settings` replaces it after a
// successful save. It is reached only under its own lock, held only to copy or replace the text.
//
// `resolve_images_dir` decides the folder afresh at every use and never caches it: the first candidate
// that can be created and written (proved by a probe file written and deleted again), else the last
// candidate unchecked. A changed setting or a drive that comes back counts at the next use. It blocks
// on file-system calls, never fails and never throws; safe from any thread (two resolutions may touch
// the same probe file, a probe already gone is ignored).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The probe written into a candidate to prove it writable, and its content.
inline constexpr std::string_view kWorksProbeName = ".quillark_write_test";
inline constexpr std::string_view kWorksProbeContent = "ok";

// What the candidates are made from.
struct WorksFolderPlaces {
  std::string override_folder;                         // the trimmed setting; empty: none
  std::optional<std::filesystem::path> portable_root;  // the executable's folder, portable mode only
  std::optional<std::filesystem::path> pictures;       // the user's Pictures folder, when known
  std::filesystem::path data_folder;                   // the data folder
};

// The candidates in order: the override as given (a relative text counts from the current folder),
// portable <root>/images, <Pictures>/Quillark, <data folder>/images. Pure.
std::vector<std::filesystem::path> images_dir_candidates(const WorksFolderPlaces& places);

// The first of `candidates` that can be created (with its parents) and in which the probe can be
// written; the probe is deleted again at once. When none passes: the last candidate, unchecked (it
// need not exist). `candidates` must not be empty.
std::filesystem::path resolve_images_dir(const std::vector<std::filesystem::path>& candidates);

// This process's places: the override slot, `portable_root`, the XDG Pictures folder and `data_dir`
// (which creates the data folder).
WorksFolderPlaces process_works_folder_places();

// The works folder of this process now.
std::filesystem::path resolve_images_dir();

}  // namespace quillark
