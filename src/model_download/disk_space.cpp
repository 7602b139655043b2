/*
 * Answers whether a download fits on its volume: space_needed adds up what is missing, volume_for
 * picks the volume, and check_disk_space compares the two. A volume that cannot be determined lets
 * the download proceed.
 */
#include "model_download/disk_space.h"

#include <sys/statvfs.h>

#include <fmt/format.h>

#include "download/files.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

// True when every component of `mount` leads `folder`'s components ("/home" leads "/home/a", not
// "/homeland").
bool leads(const fs::path& mount, const fs::path& folder) {
  // Normalising works on the text alone: "/a/../b" becomes "/b", but symbolic links are not
  // followed.
  const fs::path m = mount.lexically_normal();
  const fs::path f = folder.lexically_normal();
  auto mi = m.begin();
  auto fi = f.begin();
  for (; mi != m.end(); ++mi, ++fi) {
    if (mi->empty()) continue;  // the empty last component of a trailing "/"
    if (fi == f.end() || *mi != *fi) return false;
  }
  return true;
}

}  // namespace

std::optional<std::size_t> volume_for(const fs::path& folder, const std::vector<MountSpace>& volumes) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    if (!leads(volumes[i].mount, folder)) continue;
    // For "/home/a", both "/" (1 byte) and "/home" (5 bytes) lead the folder, and "/home" wins.
    if (!best || volumes[i].mount.size() >= volumes[*best].mount.size()) best = i;
  }
  return best;
}

std::uint64_t space_needed(const std::vector<HubFile>& files) {
  std::uint64_t need = 0;
  for (const HubFile& file : files) {
    // A file of the wrong length counts in full. With sizes 5 and 3 and the first one complete,
    // the need is 3.
    if (file_length(file.destination) != file.size) need += file.size;
  }
  return need;
}

Result<void> check_disk_space(std::uint64_t need, const fs::path& folder, const std::vector<MountSpace>& volumes) {
  const auto winner = volume_for(folder, volumes);
  if (!winner || need <= volumes[*winner].free) return {};
  constexpr double kGiB = 1073741824.0;
  return Err(fmt::format("硬盘空间不够：需要 {:.1f} GB，模型目录所在盘只剩 {:.1f} GB。可以在设置里换一个模型目录。",
                         static_cast<double>(need) / kGiB, static_cast<double>(volumes[*winner].free) / kGiB));
}

std::vector<MountSpace> destination_volume(const fs::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return {};
  // f_bavail leaves out blocks reserved for privileged users. Both factors are widened first, so
  // the product is computed in 64 bits.
  return {{folder.string(), static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize)}};
}

}  // namespace quillark
