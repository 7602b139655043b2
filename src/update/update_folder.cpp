#include "update/update_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/paths.h"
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
  if (folder.empty() || !folder.is_absolute()) return refuse("找不到用户的缓存文件夹");
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refuse(os_error_text(errno));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return refuse("不是一个真正的文件夹（是链接或文件）");
    return refuse(os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return refuse(os_error_text(error));
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return refuse("不属于当前用户");
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    const int error = errno;
    ::close(fd);
    return refuse(os_error_text(error));
  }
  return fd;
}

}  // namespace quillark
