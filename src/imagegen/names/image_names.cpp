/*
 * Classifies model files by name alone, using two tables of substrings: one leads to a catalog id,
 * the other tells whether a name speaks of a different family. Both lookups first reduce the name
 * to a-z, 0-9 and "_", so table patterns must be written in that form or they can never match. The
 * tables are built on first use and live until the program ends, which keeps the returned id view
 * valid.
 */
#include "imagegen/names/image_names.h"

#include "util/code_points.h"
#include "util/unicode_case.h"

namespace quillark {

std::string normalised_image_name(std::string_view file_name) {
  std::string out;
  // Works by code point, so a character of several bytes becomes one "_". Runs are not merged:
  // "Qwen-Image 2.1.gguf" gives "qwen_image_2_1_gguf".
  for (char32_t c : code_points(unicode_lower(file_name))) {
    const bool keep = (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9');
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  return out;
}

const std::vector<FileNameRule>& file_name_rules() {
  // Order matters, because the first rule that holds wins. A name with "qwen_image_2_1" also
  // contains "qwen_image", so the narrower rules must stay above the general one.
  static const std::vector<FileNameRule> rules = {
      {{"qwen_image_2_1", "qwen_image2_1"}, "", "", "qwen-image-2.1"},
      {{"qwen_image_edit"}, "", "", "qwen-image-edit"},
      {{"qwen_image"}, "layered", "", "qwen-image"},
      {{"z_image_turbo", "zimage_turbo", "z_image_tubro"}, "", "", "z-image-turbo"},
      {{"flux_2_klein_4b", "flux2_klein_4b"}, "base", "", "flux2-klein-4b"},
      {{"flux1_schnell", "flux_1_schnell"}, "", "", "flux1-schnell"},
      {{"wan2_1_t2v_1_3b"}, "", "", "wan2.1-t2v-1.3b"},
      {{"wan2_2_ti2v_5b"}, "", "", "wan2.2-ti2v-5b"},
      {{"ltx_2_3"}, "", "distilled", "ltx-2.3"},
      {{"minimax_h3_image"}, "", "", "minimax-h3-image"},
      {{"minimax_h3_fl2va"}, "", "", "minimax-h3"},
      {{"minimax_h3_ref2va"}, "", "", "minimax-h3-ref"},
  };
  return rules;
}

const std::vector<ImageFamily>& image_families() {
  // When a name fits several families, the one listed first here is the one `family_mismatch`
  // reports.
  static const std::vector<ImageFamily> families = {
      {"MiniMax", {"minimax"}},
      {"Qwen-Image", {"qwen_image", "qwenimage"}},
      {"Z-Image", {"z_image", "zimage"}},
      {"FLUX", {"flux"}},
      {"Wan", {"wan2", "wan_2"}},
      {"LTX", {"ltx"}},
      {"HunyuanImage / HunyuanVideo", {"hunyuan"}},
      {"Stable Diffusion", {"sd3", "sdxl", "sd_xl", "sd1_5", "sd15"}},
      {"HiDream", {"hidream"}},
      {"Chroma", {"chroma"}},
      {"Lumina", {"lumina"}},
      {"Kolors", {"kolors"}},
      {"CogView", {"cogview"}},
  };
  return families;
}

namespace {

bool rule_holds(const FileNameRule& rule, std::string_view name) {
  bool any = false;
  for (std::string_view text : rule.any_of) any = any || name.find(text) != std::string_view::npos;
  if (!any) return false;
  // The empty test is needed: an empty text is found in every name, so a rule without an exclusion
  // would otherwise never hold.
  if (!rule.without.empty() && name.find(rule.without) != std::string_view::npos) return false;
  if (!rule.also.empty() && name.find(rule.also) == std::string_view::npos) return false;
  return true;
}

std::string without_underscores(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<std::string_view> image_model_id_by_file_name(std::string_view file_name) {
  const std::string name = normalised_image_name(file_name);
  for (const auto& rule : file_name_rules()) {
    if (rule_holds(rule, name)) return rule.id;
  }
  return std::nullopt;
}

std::optional<std::string> family_mismatch(std::string_view id, std::string_view file_name) {
  const std::string name = normalised_image_name(file_name);
  std::string id_text(id);
  for (char& c : id_text) {
    if (c == '-' || c == '.') c = '_';
  }
  // The bare form lets a pattern match whatever the separators: "wan_2" becomes "wan2", which is
  // found in the id "wan2.1-t2v-1.3b".
  const std::string id_bare = without_underscores(id_text);

  std::vector<const ImageFamily*> named;
  for (const auto& family : image_families()) {
    for (std::string_view pattern : family.patterns) {
      if (name.find(pattern) != std::string::npos) {
        named.push_back(&family);
        // Enters a family once, however many of its patterns the name contains.
        break;
      }
    }
  }
  // A name such as "my_merge.gguf" speaks of no family, so there is nothing to contradict the id.
  if (named.empty()) return std::nullopt;
  for (const ImageFamily* family : named) {
    for (std::string_view pattern : family->patterns) {
      // One shared family is enough to accept: a name with both "qwen_image" and "sdxl" passes for
      // the id "qwen-image".
      if (id_text.find(pattern) != std::string::npos) return std::nullopt;
      if (id_bare.find(without_underscores(pattern)) != std::string::npos) return std::nullopt;
    }
  }
  // For the id "z-image-turbo" and the file "flux1-dev.gguf", the only family named is FLUX;
  // "flux" is not in "z_image_turbo", so "FLUX" is returned.
  return std::string(named.front()->name);
}

}  // namespace quillark
