// Which built-in model a loose file belongs to, judged by its name alone.
//
// Both tests work on the normalised name: the file name lower-cased (Unicode mapping), then every
// character that is not an ASCII letter or digit replaced by one "_" (one per character, however many
// bytes it takes). `image_model_id_by_file_name` applies the ordered `FILE_NAME_RULES`; `family_mismatch`
// tells whether a name names another model family than a given model, by the `IMAGE_FAMILIES` table.
//
// The rules name models by id only and know nothing of the model table (image_models.h looks a file
// name's model up through them). Pure functions over constant tables: no disk access, safe from any
// thread, never throw (beyond std::bad_alloc).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillark {

// The normalised form of a file name ("Qwen-Image 2.1_Q4.gguf" -> "qwen_image_2_1_q4_gguf").
std::string normalised_image_name(std::string_view file_name);

// One rule of `FILE_NAME_RULES`: the normalised name contains one of `any_of`, does not contain
// `without` (when set) and contains `also` (when set).
struct FileNameRule {
  std::vector<std::string_view> any_of;
  std::string_view without;
  std::string_view also;
  std::string_view id;
};
const std::vector<FileNameRule>& file_name_rules();

// One model family: its display name and the patterns sought in normalised names.
struct ImageFamily {
  std::string_view name;
  std::vector<std::string_view> patterns;
};
const std::vector<ImageFamily>& image_families();

// The id of the built-in model a file name (not a path) belongs to by the first rule that holds, or
// none. Never answers the two-file model "wan2.2-i2v-a14b".
std::optional<std::string_view> image_model_id_by_file_name(std::string_view file_name);

// None when the name names no known family, or the family of model `id`; else the display name of the
// first family (in table order) that the name names.
std::optional<std::string> family_mismatch(std::string_view id, std::string_view file_name);

}  // namespace quillark
