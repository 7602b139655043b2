/*
 * Works out the default folder and opens a given one as a descriptor, wrapping each refusal in one
 * text that names the folder.
 */
#include "update/update_folder.h"

#include <fmt/format.h>

#include "platform/paths.h"
#include "platform/private_folder.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;

fs::path default_update_folder() {
  const fs::path cache = xdg_cache_home();
  return cache.empty() ? cache : cache / "Quillark" / "update";
}

Result<int> open_update_folder(const fs::path& folder) {
  auto refuse = [&folder](const std::string& why) {
    return Err(fmt::format("更新文件夹不能用：{}：{}", lossy_utf8(folder.string()), why));
  };
  // An empty path, the default without a cache folder, stops here before anything is created.
  if (folder.empty() || !folder.is_absolute()) return refuse("找不到用户的缓存文件夹");
  Result<UniqueFd> fd = open_private_folder(folder);
  if (!fd) return refuse(fd.error());
  return fd->release();
}

}  // namespace quillark
