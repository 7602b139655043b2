/*
 * Decides whether a path lies inside a folder by comparing leading components, first as written
 * and then with links resolved on both sides; either match is enough. When a side cannot be
 * resolved, the second comparison answers no.
 */
#include "imagegen/models/comfy_guard.h"

#include <system_error>

namespace quillark {
namespace fs = std::filesystem;

namespace {

// Component by component, "." components and a trailing separator ignored.
bool starts_with_components(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f) {
    if (f->empty() || *f == ".") continue;
    while (p != path.end() && (p->empty() || *p == ".")) ++p;
    // Whole components are compared, so "/a/comfy2" is not inside "/a/comfy", as a plain text
    // prefix test would say.
    if (p == path.end() || *p != *f) return false;
    ++p;
  }
  return true;
}

}  // namespace

bool lies_inside(const fs::path& path, const fs::path& folder) {
  // An empty folder has no components to compare and would otherwise contain every path.
  if (folder.empty()) return false;
  return starts_with_components(path, folder) || resolves_inside(path, folder);
}

bool resolves_inside(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return false;
  std::error_code ec;
  const fs::path real_folder = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  const fs::path real_path = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  return starts_with_components(real_path, real_folder);
}

bool lies_in_comfy(const fs::path& path, const std::optional<fs::path>& comfy_models) {
  return comfy_models && lies_inside(path, *comfy_models);
}

}  // namespace quillark
