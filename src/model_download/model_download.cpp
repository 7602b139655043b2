/*
 * Holds the rules that turn a repository listing into a download job: choose_quant_group selects
 * the files and place_files gives each its destination under repo_folder. Nothing here writes to
 * disk, so a refused job leaves no trace.
 */
#include "model_download/model_download.h"

#include <fmt/format.h>

#include "util/repo_id.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

std::string base_name(const std::string& path) {
  // "a/b/x.gguf" gives "x.gguf"; a path ending in "/" gives an empty name, which place_files
  // refuses.
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

fs::path repo_folder(const Settings& settings, const std::string& repo) {
  return fs::path(settings.models_dir) / repo_folder_name(repo);
}

const QuantGroup* choose_quant_group(const std::vector<QuantGroup>& groups, const std::string& quant) {
  const std::string wanted = ascii_lower(quant);
  for (const QuantGroup& group : groups) {
    // Exact names get a full round first, or "Q4_K" would pick a "Q4_K_M" listed before it. The
    // result points into groups, which must outlive it.
    if (ascii_lower(group.quant) == wanted) return &group;
  }
  for (const QuantGroup& group : groups) {
    // An empty quant is contained in every name, so it takes the first group here.
    if (ascii_lower(group.quant).find(wanted) != std::string::npos) return &group;
  }
  return nullptr;
}

Result<std::vector<HubFile>> place_files(const std::string& repo, const std::vector<RepoFile>& files,
                                         const fs::path& folder) {
  std::vector<HubFile> placed;
  for (const RepoFile& file : files) {
    const std::string name = base_name(file.name);
    // The listing already drops unsafe names; this holds the line for every other caller.
    if (name.empty() || name == "." || name == ".." || fs::path(name).filename() != fs::path(name)) {
      return Err(fmt::format("文件名不对：{}", file.name));
    }
    const fs::path destination = folder / name;
    // Flattening can make names collide: "a/x.gguf" and "b/x.gguf" would both become "x.gguf".
    for (const HubFile& earlier : placed) {
      if (earlier.destination == destination) {
        return Err(
            fmt::format("仓库里有两个文件都叫 {}，不能放进同一个文件夹：{} 和 {}", name, earlier.file, file.name));
      }
    }
    placed.push_back({repo, file.name, file.size, destination, file.sha256});
  }
  return placed;
}

}  // namespace quillark
