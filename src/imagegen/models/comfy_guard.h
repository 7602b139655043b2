// The rule that keeps the linked ComfyUI folder read-only for this program, and the models folder's
// image tree the only place it moves files in: whether a path lies inside a folder, judged both by the
// path as written and with links resolved (a models/image/vae folder that is a link into ComfyUI lies
// inside ComfyUI).
//
// Reads link targets and file metadata only; never writes, never throws, safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

namespace quillark {

// True when `path` lies inside `folder` (or is it), compared component by component as written, or
// after resolving links on both sides (the parts of `path` that do not exist are taken as written).
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// True when `path`, with links resolved (the parts that do not exist taken as written), lies inside
// `folder` with links resolved.
bool resolves_inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// True when `path` lies inside the ComfyUI models folder (none: nothing is linked, never inside).
bool lies_in_comfy(const std::filesystem::path& path, const std::optional<std::filesystem::path>& comfy_models);

}  // namespace quillark
