// Repository quantisations: every quantisation a hub repository offers, with its files and size, its
// fit on this machine, the estimated speed and the installed copy in the models folder.
//
// Nothing but the names and sizes of the files is known before a download, so every quantisation is
// planned as one fixed model shape with its size (`repo_quant_shape`), a mixture-of-experts shape when
// the repository's name hints at one. `repo_quants` blocks (one repository listing); the rest is pure
// or reads file metadata only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/fit.h"
#include "hardware/hardware_info.h"
#include "hf/quants.h"
#include "util/json.h"

namespace quillark {

// The context size every quantisation is planned with.
inline constexpr std::uint32_t kRepoQuantCtx = 8192;

struct QuantChoice {
  std::string quant;
  std::uint64_t bytes = 0;
  std::vector<RepoFile> files;
  std::string tier;
  std::string tier_label;
  double est_tps = 0.0;
  std::optional<std::string> installed_path;
};

// The lower-cased id holds "-a3b", "-a22b", "-a14b", "moe" or "gpt-oss".
bool moe_name_hint(std::string_view repo);

// 48 layers, 8 KV heads of 128, `size_bytes`; 128 experts with 8 used when `moe`.
FitInput repo_quant_shape(std::uint64_t size_bytes, bool moe);

// The path of the group's first file in `folder` when every file of the group lies there (by the name
// after its last "/") as a file whose length equals its listed size (any length when listed as 0); none
// otherwise, also for a group without files.
std::optional<std::string> installed_quant_path(const std::filesystem::path& folder, const QuantGroup& group);

// The quantisations of `repo`, smallest first; an empty list when it has no GGUF model files. The
// errors are those of `list_repo_files`. `speed_factor` (the machine's measured factor, if any)
// multiplies every estimate, without an upper limit.
Result<std::vector<QuantChoice>> repo_quants(const Settings& settings, const HardwareInfo& hw, const NetStatus& status,
                                             std::string_view repo, std::optional<double> speed_factor,
                                             const HubApiOptions& options);

// The answer: objects with "quant", "bytes", "files" ([{"name", "size"}]), "tier", "tier_label",
// "est_tps", "installed_path" (string or null).
Json quant_choices_json(const std::vector<QuantChoice>& choices);

}  // namespace quillark
