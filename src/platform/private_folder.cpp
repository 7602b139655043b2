/*
 * Creates the folder if needed, opens it, and runs the owner and mode checks on that descriptor,
 * so they hold for the very folder the caller receives even if the path is swapped.
 */
#include "platform/private_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/text.h"

namespace quillark {

Result<UniqueFd> open_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // The error goes unread because a parent still missing makes mkdir fail and report it.
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return Err(os_error_text(errno));
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return Err("不是一个真正的文件夹（是链接或文件）");
    return Err(os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(os_error_text(errno));
  if (st.st_uid != ::geteuid()) return Err("不属于当前用户");
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return Err(os_error_text(errno));
  return fd;
}

}  // namespace quillark
