// The disk check before a model download: is there room on the destination's volume for the files not
// yet present?
//
// The rule (`check_disk_space`) is pure over a list of volumes: among those whose mount point leads the
// destination folder (compared component by component) the longest mount point wins, of equally long
// ones the later in the list; without one the check passes. On this system the list is the
// destination's own volume, with the space available to the user (`destination_volume`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "download/records.h"
#include "util/result.h"

namespace quillark {

struct MountSpace {
  std::string mount;       // absolute mount point
  std::uint64_t free = 0;  // bytes the user may still write
};

// The index of the volume that holds `folder`, or none.
std::optional<std::size_t> volume_for(const std::filesystem::path& folder, const std::vector<MountSpace>& volumes);

// Bytes still to fetch: the sizes of the files whose destination is missing or of another length.
std::uint64_t space_needed(const std::vector<HubFile>& files);

// Fails with "硬盘空间不够：需要 {} GB，模型目录所在盘只剩 {} GB。可以在设置里换一个模型目录。" (GiB, one
// decimal) when `need` is more than the winning volume's free space.
Result<void> check_disk_space(std::uint64_t need, const std::filesystem::path& folder,
                              const std::vector<MountSpace>& volumes);

// The volume of `folder` (statvfs: available blocks × fragment size), mounted "at" the folder itself;
// empty when the folder cannot be asked. Blocks.
std::vector<MountSpace> destination_volume(const std::filesystem::path& folder);

}  // namespace quillark
