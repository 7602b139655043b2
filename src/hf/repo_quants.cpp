/*
 * Produces the list of quantisations a user can choose from for one repository. `repo_quants`
 * lists the files, groups them by quantisation, and for each group plans the fit and looks for an
 * installed copy. The groups already arrive smallest first and that order is carried through to
 * `quant_choices_json`. The only network access is the listing; the rest works from names, sizes
 * and file metadata.
 */
#include "hf/repo_quants.h"

#include <fmt/format.h>

#include <system_error>

#include "util/repo_id.h"
#include "util/text.h"

namespace quillark {

bool moe_name_hint(std::string_view repo) {
  const std::string lower = ascii_lower(repo);
  for (std::string_view hint : {"-a3b", "-a22b", "-a14b", "moe", "gpt-oss"}) {
    // A plain substring match on the whole id, owner included: "owner/model-30B-A3B-GGUF" matches
    // through "-a3b".
    if (lower.find(hint) != std::string::npos) return true;
  }
  return false;
}

// Apart from the `moe` switch only the size varies, so the plans of one repository differ purely
// by how many bytes each quantisation has.
FitInput repo_quant_shape(std::uint64_t size_bytes, bool moe) {
  FitInput in;
  in.size_bytes = size_bytes;
  in.layers = 48;
  in.kv_layers = 0;
  in.kv_heads = 8;
  in.head_dim = 128;
  in.experts = moe ? 128 : 0;
  in.experts_used = moe ? 8 : 0;
  return in;
}

std::optional<std::string> installed_quant_path(const std::filesystem::path& folder, const QuantGroup& group) {
  if (group.files.empty()) return std::nullopt;
  std::optional<std::filesystem::path> first;
  for (const RepoFile& file : group.files) {
    const std::size_t slash = file.name.rfind('/');
    // Folders inside the repository are dropped: "sub/x.gguf" is looked for as "x.gguf" directly
    // in `folder`.
    const std::filesystem::path path = folder / (slash == std::string::npos ? file.name : file.name.substr(slash + 1));
    std::error_code ec;
    // One missing part makes the whole group count as not installed.
    if (!std::filesystem::is_regular_file(path, ec) || ec) return std::nullopt;  // follows links
    if (file.size != 0) {
      const std::uint64_t size = std::filesystem::file_size(path, ec);
      // The length must match exactly, unlike the tolerance in `is_file_present`, so a partly
      // written file does not count as installed.
      if (ec || size != file.size) return std::nullopt;
    }
    if (!first) first = path;
  }
  // For a split model the group is sorted by name, so this is the path of its first part.
  return lossy_utf8(first->native());
}

Result<std::vector<QuantChoice>> repo_quants(const Settings& settings, const HardwareInfo& hw, const NetStatus& status,
                                             std::string_view repo, std::optional<double> speed_factor,
                                             const HubApiOptions& options) {
  if (!is_safe_repo_id(repo)) return Err(fmt::format("仓库名不对：{}", repo));
  Result<std::vector<RepoFile>> files = list_repo_files(settings, status, repo, options);
  if (!files) return Err(files.error());
  const bool moe = moe_name_hint(repo);
  const std::filesystem::path folder = std::filesystem::path(settings.models_dir) / repo_folder_name(repo);

  std::vector<QuantChoice> out;
  for (QuantGroup& group : group_split_files(*files)) {
    const FitPlan plan = plan_model_fit(hw, repo_quant_shape(group.bytes, moe), kRepoQuantCtx);
    QuantChoice choice;
    // Has to run before `group.files` is moved out below; with an empty list it would report
    // nothing installed.
    choice.installed_path = installed_quant_path(folder, group);
    choice.quant = std::move(group.quant);
    choice.bytes = group.bytes;
    choice.files = std::move(group.files);
    choice.tier = plan.tier;
    choice.tier_label = plan.tier_label;
    // An estimate of 20 with a factor of 1.5 becomes 30. The tier is left as planned, so the
    // factor changes the shown speed only.
    choice.est_tps = speed_factor ? plan.est_tps * *speed_factor : plan.est_tps;
    out.push_back(std::move(choice));
  }
  return out;
}

Json quant_choices_json(const std::vector<QuantChoice>& choices) {
  Json out = Json::array();
  for (const QuantChoice& c : choices) {
    Json files = Json::array();
    // Only name and size are passed on; the SHA-256 stays out of the answer.
    for (const RepoFile& f : c.files) {
      Json file = Json::object();
      file["name"] = f.name;
      file["size"] = f.size;
      files.push_back(std::move(file));
    }
    Json item = Json::object();
    item["quant"] = c.quant;
    item["bytes"] = c.bytes;
    item["files"] = std::move(files);
    item["tier"] = c.tier;
    item["tier_label"] = c.tier_label;
    item["est_tps"] = json_finite(c.est_tps);
    item["installed_path"] = json_optional(c.installed_path);
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace quillark
