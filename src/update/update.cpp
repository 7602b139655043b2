#include "update/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "download/files.h"
#include "download/transfer.h"
#include "platform/process.h"
#include "platform/signature.h"
#include "update/update_folder.h"
#include "update/update_names.h"
#include "util/fd.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

fs::path folder_of(const UpdateOptions& options) {
  return options.folder.empty() ? default_update_folder() : options.folder;
}

// Opens `name` inside the folder without following a link; only a regular file is accepted. `what`
// names the file in the reasons; `missing` is the answer when there is none.
Result<int> open_regular(int folder_fd, const std::string& name, const std::string& what, const char* missing) {
  const int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return Err(std::string(missing));
    if (errno == ELOOP) return Err(what + "是一个链接");
    return Err(os_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Err(what + "不是普通文件");
  }
  return fd;
}

// Opens the installer `name` of the folder and checks its signature ("<name>.sig" beside it) on the
// bytes of that open descriptor, which it answers.
Result<int> open_signed(int folder_fd, const std::string& name, const std::string& public_key) {
  auto fd = open_regular(folder_fd, name, "安装包", kInstallerMissing);
  if (!fd) return fd;
  UniqueFd installer(*fd);
  auto sig_fd = open_regular(folder_fd, name + ".sig", "签名文件", "找不到安装包的签名文件");
  if (!sig_fd) return tl::unexpected(sig_fd.error());
  UniqueFd sig_guard(*sig_fd);
  std::string signature(kSignatureBytes + 1, '\0');
  std::size_t got = 0;
  while (got < signature.size()) {
    const ssize_t n = ::read(sig_guard.get(), signature.data() + got, signature.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(os_error_text(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  signature.resize(got);
  if (auto checked = verify_file_signature(installer.get(), signature, public_key); !checked) {
    return Err(checked.error());
  }
  return installer.release();
}

std::string failed_download(const std::string& why) { return "下载新版本失败：" + why; }
std::string failed_start(const std::string& why) { return "启动安装程序失败：" + why; }

}  // namespace

DownloadRoute update_route(const UpdateOptions& options) {
  DownloadRoute route;
  route.label = "更新";
  route.workers = 1;
  route.response_timeout = options.response_timeout;
  return route;
}

Result<std::string> download_update(const std::string& url, const UpdateOptions& options, const ProgressSink& progress,
                                    const CancelFlag& cancel) {
  if (!is_update_url(url)) return Err(std::string(kBadUpdateUrl));
  const fs::path folder = folder_of(options);
  auto folder_fd = open_update_folder(folder);
  if (!folder_fd) return Err(failed_download(folder_fd.error()));
  UniqueFd folder_guard(*folder_fd);

  const std::string name = update_file_name(url);
  const fs::path target = folder / name;
  const fs::path signature = folder / (name + ".sig");
  // A finished file of an earlier download under the same name would count as already downloaded.
  remove_quietly(target);
  remove_quietly(signature);

  const std::vector<DownloadItem> items = {{url, target, 0, std::nullopt},
                                           {signature_url(url), signature, 0, std::nullopt}};
  const DownloadResult done =
      download_file(progress, kUpdateDownloadId, items, update_route(options), cancel, options.timings);
  if (!done) {
    if (done.error().kind == DownloadError::Kind::Cancelled) return Err(failed_download(kCancelledText));
    if (!file_length(target)) return Err(failed_download(done.error().message));
    // The installer arrived but its signature did not: an installer without one never stays.
    remove_quietly(target);
    remove_quietly(signature);
    return Err(std::string(kUpdateSignatureRefused));
  }
  auto checked = open_signed(folder_guard.get(), name, options.public_key);
  if (!checked) {
    remove_quietly(target);
    remove_quietly(signature);
    return Err(std::string(kUpdateSignatureRefused));
  }
  ::close(*checked);
  return lossy_utf8(target.string());
}

Result<void> start_installer(const std::string& path, const UpdateOptions& options) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return Err(std::string(kInstallerMissing));

  auto folder_fd = open_update_folder(folder_of(options));
  if (!folder_fd) return Err(failed_start(folder_fd.error()));
  UniqueFd folder_guard(*folder_fd);

  // Only a file directly inside the update folder: its parent must be that very folder.
  const fs::path file(path);
  const std::string name = file.filename().string();
  struct stat parent {};
  struct stat own {};
  if (!file.is_absolute() || name.empty() || name == "." || name == ".." ||
      ::stat(file.parent_path().c_str(), &parent) != 0 || ::fstat(folder_guard.get(), &own) != 0 ||
      parent.st_dev != own.st_dev || parent.st_ino != own.st_ino) {
    return Err(failed_start("安装包不在更新文件夹里"));
  }

  auto fd = open_signed(folder_guard.get(), name, options.public_key);
  if (!fd) return Err(failed_start(fd.error()));
  UniqueFd installer(*fd);
  if (::fchmod(installer.get(), 0700) != 0) return Err(failed_start(os_error_text(errno)));
  if (auto started = start_detached(installer.get(), {path}); !started) return Err(failed_start(started.error()));
  return {};
}

}  // namespace quillark
