/*
 * Picks the folder for works by gathering the places this process knows, listing them in order of
 * preference, and trying each with a real write. Creating a folder proves little, since an
 * existing one may be read-only, so the probe decides. Gathering, listing and trying are separate
 * steps, so the last two work on whatever places they are given.
 */
#include "imagegen/works/works_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/paths.h"
#include "settings/settings_dirs.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

// Writes the probe into `folder` and deletes it again; true when the write succeeded (a probe that
// cannot be deleted is left behind and the folder still counts).
bool probe_writable(const fs::path& folder) {
  const fs::path probe = folder / kWorksProbeName;
  // O_TRUNC lets a probe left by an earlier run be used again. O_NOFOLLOW makes the open fail when
  // a symbolic link has that name, instead of emptying the file it points to.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::string_view rest = kWorksProbeContent;
  bool written = true;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so an error here counts against the
  // folder.
  if (::close(fd) != 0) written = false;
  ::unlink(probe.c_str());
  return written;
}

}  // namespace

std::vector<fs::path> images_dir_candidates(const WorksFolderPlaces& places) {
  std::vector<fs::path> out;
  if (!places.override_folder.empty()) out.emplace_back(places.override_folder);
  if (places.portable_root) out.push_back(*places.portable_root / "images");
  if (places.pictures && !places.pictures->empty()) out.push_back(*places.pictures / "Quillark");
  // Added without a condition, so the list is never empty and the fallback to its last entry is
  // valid.
  out.push_back(places.data_folder / "images");
  return out;
}

fs::path resolve_images_dir(const std::vector<fs::path>& candidates) {
  for (const fs::path& folder : candidates) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) continue;
    if (probe_writable(folder)) return folder;
  }
  return candidates.back();
}

WorksFolderPlaces process_works_folder_places() {
  WorksFolderPlaces places;
  places.override_folder = images_dir_override().get();
  places.portable_root = portable_root();
  if (fs::path pictures = xdg_pictures_dir(); !pictures.empty()) places.pictures = std::move(pictures);
  places.data_folder = data_dir();
  return places;
}

fs::path resolve_images_dir() { return resolve_images_dir(images_dir_candidates(process_works_folder_places())); }

}  // namespace quillark
