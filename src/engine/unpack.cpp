/*
 * Builds an engine folder under a hidden name and swaps it into place by renames, so a failed
 * unpack does not touch the installed one. `make` or `copy_of` creates and locks the folder,
 * `unpack` fills it, and `place` must come last; if it is not reached, the destructor removes the
 * folder. The flock on a folder is what `sweep_unpack_leftovers` reads to tell a crashed run's
 * remains from work in progress, so it has to be held as long as the folder is in use.
 */
#include "engine/unpack.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/text.h"

namespace quillark {

namespace {

namespace fs = std::filesystem;

// Looks at the entry itself without following links, so a dangling symlink still counts as a name
// in use.
bool exists_here(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The folder at `path` opened and locked; none when it cannot be opened, or when `wait` is false and
// another process holds it.
std::optional<UniqueFd> lock_folder(const fs::path& path, bool wait) {
  // O_NOFOLLOW refuses a symlink in the folder's place. O_CLOEXEC keeps child programs from
  // inheriting the descriptor, which would hold the lock after this process closes its own.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  int rc;
  do {
    // flock belongs to the open folder and not to its name, so the lock survives a rename. A
    // signal can interrupt the wait, hence the retry on EINTR.
    rc = ::flock(fd.get(), LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  return fd;
}

// A name beside `folder`/`name` that nothing uses: ".{name}.{kind}-N".
fs::path unused_sibling(const fs::path& folder, const std::string& name, std::string_view kind) {
  for (unsigned n = 0;; ++n) {
    fs::path candidate = folder / fmt::format(".{}.{}-{}", name, kind, n);
    if (!exists_here(candidate)) return candidate;
  }
}

// What a leftover's name says: the engine folder it belongs to and whether it was the fresh or the old
// folder of a swap.
struct Leftover {
  std::string base;
  bool fresh = false;
};

// Example: ".my-engine.new-12" splits at the last dash into the digits "12" and the head
// "my-engine.new", which gives base "my-engine" and `fresh` true. Dashes inside the engine's name
// therefore do no harm.
std::optional<Leftover> read_leftover_name(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  const std::size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == name.size()) return std::nullopt;
  if (name.substr(dash + 1).find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const std::string_view head = name.substr(1, dash - 1);
  for (const auto& [ending, fresh] : {std::pair{std::string_view(".new"), true}, {std::string_view(".old"), false}}) {
    // The strict size test refuses a name such as "..new-0", whose base would be empty.
    if (head.size() > ending.size() && head.ends_with(ending)) {
      return Leftover{std::string(head.substr(0, head.size() - ending.size())), fresh};
    }
  }
  return std::nullopt;
}

// Fills the empty folder `to` with the tree of `from`: hard links where possible, else copies.
Result<void> fill_from(const fs::path& from, const fs::path& to) {
  constexpr auto kTree = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
  std::error_code ec;
  // A hard-linked file shares its data with the installed one, so files in the fresh folder must
  // be replaced and not written in place.
  fs::copy(from, to, kTree | fs::copy_options::create_hard_links, ec);
  if (!ec) return {};
  // A failed link pass can leave part of the tree behind, and the plain copy would stop at files
  // that already exist, so the folder is emptied first.
  for (fs::directory_iterator it(to, ec), end; !ec && it != end; it.increment(ec)) remove_tree_quietly(it->path());
  ec.clear();
  fs::copy(from, to, kTree, ec);
  if (ec) return Err("解压失败：" + os_error_text(ec.value()));
  return {};
}

}  // namespace

FreshFolder::FreshFolder(fs::path folder, std::string name, fs::path path, UniqueFd lock)
    : folder_(std::move(folder)), name_(std::move(name)), path_(std::move(path)), lock_(std::move(lock)) {}

// `path_` is emptied explicitly because the moved-from object's destructor would otherwise delete
// the folder that now belongs to this one.
FreshFolder::FreshFolder(FreshFolder&& other) noexcept
    : folder_(std::move(other.folder_)),
      name_(std::move(other.name_)),
      path_(std::exchange(other.path_, {})),
      lock_(std::move(other.lock_)),
      placed_(other.placed_) {}

FreshFolder::~FreshFolder() {
  // After placing, the hidden name is free again and may belong to another unpack, so it must not
  // be deleted. `lock_` is released after this body, so the removal still runs under the lock.
  if (!placed_ && !path_.empty()) remove_tree_quietly(path_);
}

Result<FreshFolder> FreshFolder::make(const fs::path& folder, const std::string& name) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Err(os_error_text(ec.value()));
  for (unsigned n = 0;; ++n) {
    fs::path candidate = folder / fmt::format(".{}.new-{}", name, n);
    // mkdir tests and creates in one step, so two processes cannot both take the same number; the
    // loser gets EEXIST and tries the next.
    if (::mkdir(candidate.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return Err(os_error_text(errno));
    }
    std::optional<UniqueFd> lock = lock_folder(candidate, false);
    return FreshFolder(folder, name, std::move(candidate), lock ? std::move(*lock) : UniqueFd());
  }
}

Result<FreshFolder> FreshFolder::copy_of(const fs::path& folder, const std::string& name) {
  Result<FreshFolder> fresh = make(folder, name);
  if (!fresh) return fresh;
  // On a failure `fresh` goes out of scope and its destructor removes the partial copy.
  if (Result<void> filled = fill_from(folder / name, fresh->path()); !filled) return Err(filled.error());
  return fresh;
}

Result<void> FreshFolder::unpack(const fs::path& archive, const fs::path& sub, const UnpackLimits& limits) const {
  return extract_archive(archive, sub.empty() ? path_ : path_ / sub, limits);
}

Result<void> FreshFolder::place() {
  const fs::path place = target();
  std::optional<fs::path> old;
  std::optional<UniqueFd> old_lock;  // held across the swap, so a start-up sweep leaves it alone
  std::error_code ec;
  if (exists_here(place)) {
    old = unused_sibling(folder_, name_, "old");
    // Waits while another process holds the installed folder. The lock is taken before the rename,
    // so the folder is already held when it first appears under its ".old-N" name.
    old_lock = lock_folder(place, true);
    fs::rename(place, *old, ec);
    if (ec) return Err("解压失败：" + os_error_text(ec.value()));
  }
  fs::rename(path_, place, ec);
  if (ec) {
    // The text is saved first because moving the old folder back reuses `ec`.
    const std::string text = os_error_text(ec.value());
    if (old) fs::rename(*old, place, ec);
    return Err("解压失败：" + text);
  }
  // Set before the old folder is deleted: from here on the destructor must leave `path_` alone,
  // and a failed deletion does not undo the installation.
  placed_ = true;
  if (old) remove_tree_quietly(*old);
  return {};
}

Result<FreshFolder> unpack_fresh(const std::vector<fs::path>& archives, const fs::path& folder, const std::string& name,
                                 const UnpackLimits& limits) {
  Result<FreshFolder> fresh = FreshFolder::make(folder, name);
  if (!fresh) return fresh;
  for (const fs::path& archive : archives) {
    // An error in any archive drops `fresh`, and with it everything unpacked from the earlier
    // ones.
    if (Result<void> ok = fresh->unpack(archive, {}, limits); !ok) return Err(ok.error());
  }
  return fresh;
}

void sweep_unpack_leftovers(const fs::path& folder, const std::optional<std::string>& only) {
  std::error_code ec;
  std::vector<fs::path> found;
  // Names are collected first because the loop below renames and removes entries, and a running
  // directory iterator may or may not show such changes.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) found.push_back(it->path());
  for (const fs::path& path : found) {
    const std::optional<Leftover> leftover = read_leftover_name(path.filename().string());
    std::error_code kind_ec;
    if (!leftover || (only && leftover->base != *only)) continue;
    if (!fs::is_directory(fs::symlink_status(path, kind_ec))) continue;
    std::optional<UniqueFd> lock = lock_folder(path, false);
    if (!lock) continue;  // a live unpack works in it
    // With no folder in place, a crash fell between the two renames and this old folder is the
    // engine to put back. If two old folders share a base, the first goes back and the second,
    // finding the place taken, is removed.
    if (!leftover->fresh && !exists_here(folder / leftover->base)) {
      std::error_code move_ec;
      fs::rename(path, folder / leftover->base, move_ec);
      if (!move_ec) continue;
    }
    remove_tree_quietly(path);
  }
}

// `remove_all` deletes a symlink itself and not its target. The error code overload keeps file
// system errors from throwing, which the destructor relies on.
void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

}  // namespace quillark
