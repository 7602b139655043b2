// Model files on disk: the rules that turn the GGUF files of the models folder (one folder per hub
// repository, owner__name) and the user's imports into models.
//
// Which files are vision projectors or later parts of a split set, a file's base model name, which
// projector belongs to which model, which files the model list shows, which file of a repository is
// installed, and which repository a downloaded model came from. The name rules are pure; the folder
// functions list folders and read file metadata, and `find_mmproj_for_model` reads projector headers
// (gguf.h). Nothing here writes to disk, takes a lock or throws (beyond std::bad_alloc), and nothing
// fails: an unlistable folder, unreadable metadata or a name that is not UTF-8 each lead to "nothing
// found" or "entry passed over". Folder listings are taken in the file system's order; only
// `find_installed_file` sorts. Safe from any thread; callers run the folder functions off the main
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillark {

// One model file found by `scan_models_folder`.
struct ModelListing {
  std::filesystem::path path;
  bool imported = false;  // the path equals an entry of the setting `imported`

  bool operator==(const ModelListing&) const = default;
};

// Path equality: "/" and "\" both separate components; repeated and trailing separators and "."
// components are ignored; a drive letter compares without regard to case, everything else exactly.
bool paths_equal(std::string_view a, std::string_view b);

// Path order: component by component as above, each component by its bytes.
bool path_less(std::string_view a, std::string_view b);

// True when `name` (a file name or path) ends with ".gguf" in any ASCII letter case.
bool is_gguf_name(std::string_view name);

// True when the file name, ASCII-lower-cased, ends with ".gguf" and contains "mmproj".
bool is_projector_file(const std::filesystem::path& path);

// True when the file name is part 2 or later of a split set (Model-00002-of-00003.gguf).
bool is_later_split_part(const std::filesystem::path& path);

// The model's name from a file stem, without quantisation tag, split suffix and GGUF suffix:
// Qwen3-8B-Q4_K_M -> Qwen3-8B, Model-Q4_K_M-00001-of-00002 -> Model.
std::string model_base_name(std::string_view stem);

// `text` without a trailing "-GGUF", "_GGUF", "-gguf", ".GGUF" and "-Gguf" (each tried once, in that
// order).
std::string strip_gguf_suffix(std::string_view text);

// `text` ASCII-lower-cased, keeping only a-z, 0-9 and ".".
std::string normalise_model_key(std::string_view text);

// How well a projector file's name fits a (normalised) model key: the common prefix length, or the
// key's length when the candidate contains the whole key further in; 0 for an empty key.
std::uint64_t projector_name_score(std::string_view model_key, const std::filesystem::path& candidate);

// The projector that belongs to the model at `model_path` (lossy UTF-8), chosen among the projector
// files of its folder by the embedding length found in their tensor sizes (when `embedding_length` is
// not 0) and by name; nothing when none fits. Lists the folder at most twice and reads each projector's
// header once.
std::optional<std::string> find_mmproj_for_model(const std::filesystem::path& model_path,
                                                 std::uint32_t embedding_length);

// The model files under `models_dir` (three levels deep, never its `image` folder), then the `imported`
// paths that exist and were not found already. In discovery order; nothing is sorted or opened.
std::vector<ModelListing> scan_models_folder(const std::string& models_dir, const std::vector<std::string>& imported);

// The model file installed for the hub repository `repo_id` (owner/name) in `models_dir`/owner__name:
// the first by path order of its model files, as lossy UTF-8; nothing when there is none.
std::optional<std::string> find_installed_file(const std::filesystem::path& models_dir, std::string_view repo_id);

// The repository id (owner/name) of a model in a folder named owner__name; nothing for any other
// folder name.
std::optional<std::string> repo_id_for_model(const std::filesystem::path& model_path);

}  // namespace quillark
