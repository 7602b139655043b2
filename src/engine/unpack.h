// The one unpack step of every engine installation and import (chat engine, image engine, CUDA
// runtime): archives are unpacked into a fresh hidden sibling of the engine's folder, checked there, and
// only then moved into the folder's place, whole. Until that move nothing of the folder in place is
// touched; a failure (or a refused archive) removes the fresh folder, so the working engine stays byte
// for byte as it was.
//
// A fresh folder is ".{name}.new-N" beside `{name}`, made with mkdir (two unpacks never share one) and
// locked (flock) by the process that works in it. Placing it moves the old folder away to
// ".{name}.old-N", the fresh one in, then deletes the old one; a crash between the two renames leaves
// the old folder, which the next start moves back. `sweep_unpack_leftovers` is that start-up step: it
// removes the fresh folders a crash or a kill left (with their half-written files) and puts back or
// removes the old ones, skipping every folder a live process still holds.
//
// Blocking file I/O; no shared state; never throws. A `FreshFolder` belongs to one thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/extract.h"
#include "util/fd.h"
#include "util/result.h"

namespace quillark {

class FreshFolder {
 public:
  // A new empty fresh folder for `folder`/`name`; the error is the system's text.
  static Result<FreshFolder> make(const std::filesystem::path& folder, const std::string& name);
  // A fresh folder that starts as the folder `folder`/`name` in place (its files hard-linked where the
  // file system allows, copied otherwise): for a package that adds files to an engine.
  static Result<FreshFolder> copy_of(const std::filesystem::path& folder, const std::string& name);

  FreshFolder(FreshFolder&& other) noexcept;
  FreshFolder& operator=(FreshFolder&&) = delete;
  FreshFolder(const FreshFolder&) = delete;
  ~FreshFolder();  // removes the fresh folder unless it was placed

  const std::filesystem::path& path() const { return path_; }
  // Where the folder goes: `folder`/`name`.
  std::filesystem::path target() const { return folder_ / name_; }

  // Unpacks `archive` into `path()` / `sub` (see extract.h).
  Result<void> unpack(const std::filesystem::path& archive, const std::filesystem::path& sub = {},
                      const UnpackLimits& limits = {}) const;

  // Moves the fresh folder into its place whole: a folder already there is moved away first and
  // deleted once the new one is in. On a failure ("解压失败：{}") the old folder is back in place.
  Result<void> place();

 private:
  FreshFolder(std::filesystem::path folder, std::string name, std::filesystem::path path, UniqueFd lock);

  std::filesystem::path folder_;
  std::string name_;
  std::filesystem::path path_;
  UniqueFd lock_;  // the fresh folder, flock-ed while this process works in it
  bool placed_ = false;
};

// Unpacks `archives` in order into a fresh folder for `folder`/`name`.
Result<FreshFolder> unpack_fresh(const std::vector<std::filesystem::path>& archives,
                                 const std::filesystem::path& folder, const std::string& name,
                                 const UnpackLimits& limits = {});

// The start-up sweep of `folder` (see above); with `only`, of the leftovers of the folder of that name.
void sweep_unpack_leftovers(const std::filesystem::path& folder, const std::optional<std::string>& only = std::nullopt);

// Removes `path` with everything in it; failures are ignored.
void remove_tree_quietly(const std::filesystem::path& path);

}  // namespace quillark
