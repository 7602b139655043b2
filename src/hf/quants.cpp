/*
 * Turns a flat file list into one download choice per quantisation. `group_split_files` drops the
 * projectors, labels each remaining file with `quant_of_file`, collects files by label, then
 * orders or reduces each group. The reduction has to precede the final sort, since it can change a
 * group's `bytes`. `pick_projector_file` walks such a list on its own and considers only the
 * projectors.
 */
#include "hf/quants.h"

#include <algorithm>

#include "util/text.h"

namespace quillark {

namespace {

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string quant_of_file(std::string_view name) {
  std::string upper = ascii_upper(name);
  // Keeps folder names out of the match: "Q4_K_M/model-F16.gguf" is F16, not Q4_K_M.
  if (const std::size_t slash = upper.rfind('/'); slash != std::string::npos) upper.erase(0, slash + 1);
  for (std::string_view quant : kQuantNameTable) {
    // The first hit decides, so the table order matters: a "BF16" name also contains "F16" but
    // meets "BF16" first.
    if (upper.find(quant) == std::string::npos) continue;
    if (upper.find("UD-" + std::string(quant)) != std::string::npos) return "UD-" + std::string(quant);
    return std::string(quant);
  }
  return "其他";
}

bool is_mmproj_file(std::string_view name) { return ascii_lower(name).find("mmproj") != std::string::npos; }

std::optional<RepoFile> pick_projector_file(const std::vector<RepoFile>& files) {
  std::optional<RepoFile> first;
  for (const RepoFile& file : files) {
    if (!is_mmproj_file(file.name)) continue;
    if (ascii_upper(file.name).find("F16") != std::string::npos) return file;
    // Only remembered, not returned, because a later F16 projector still takes precedence.
    if (!first) first = file;
  }
  return first;
}

std::vector<QuantGroup> group_split_files(const std::vector<RepoFile>& files) {
  std::vector<QuantGroup> groups;
  for (const RepoFile& file : files) {
    if (is_mmproj_file(file.name)) continue;
    const std::string quant = quant_of_file(file.name);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const QuantGroup& g) { return g.quant == quant; });
    if (group == groups.end()) {
      groups.push_back({quant, {file}, file.size});
    } else {
      group->files.push_back(file);
      group->bytes += file.size;
    }
  }
  for (QuantGroup& group : groups) {
    if (group.files.size() < 2) continue;
    const bool split = std::all_of(group.files.begin(), group.files.end(),
                                   [](const RepoFile& f) { return f.name.find("-of-") != std::string::npos; });
    if (split) {
      // Name order is part order as long as the part numbers are zero-padded, as in
      // "00002-of-00010".
      std::stable_sort(group.files.begin(), group.files.end(),
                       [](const RepoFile& a, const RepoFile& b) { return a.name < b.name; });
    } else {
      // The first of the shortest names: min_element keeps the earliest of equals.
      RepoFile shortest =
          *std::min_element(group.files.begin(), group.files.end(),
                            [](const RepoFile& a, const RepoFile& b) { return a.name.size() < b.name.size(); });
      // Replaces the sum gathered above: alternatives of 5 and 7 bytes counted as 12, but only the
      // kept file is downloaded.
      group.bytes = shortest.size;
      group.files = {std::move(shortest)};
    }
  }
  std::stable_sort(groups.begin(), groups.end(),
                   [](const QuantGroup& a, const QuantGroup& b) { return a.bytes < b.bytes; });
  return groups;
}

}  // namespace quillark
