// Local chat models: the inspection of one model file and the list of every model on this computer.
//
// `inspect_local_model` reads the file's GGUF header, completes the model shape from the catalog model
// the file's folder belongs to (and fixed defaults), finds the largest standard context (4K, 8K, 16K,
// 32K) that does not make the fit worse, plans at it, chooses the name to show and pairs the vision
// projector lying beside the file. `list_local_task` does that for every model file of the models
// folder and every imported file, dropping the files that cannot be read.
//
// Blocking: GGUF headers and folders are read (call from a task of the runtime, never the main
// thread). The catalog comes in as a copy; the measured-speed table is read under its own lock. No
// other shared state, nothing throws (beyond std::bad_alloc).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "gguf/gguf.h"
#include "hardware/fit.h"
#include "hardware/hardware_info.h"
#include "settings/settings.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

// One model file on disk. Members in the order of its JSON form.
struct LocalModel {
  std::string path;  // as the scan or the import gave it (lossy UTF-8); a split set's first part
  std::string name;  // the display name
  GgufInfo info;
  FitPlan plan;  // at `best_ctx`
  std::uint32_t best_ctx = 0;
  std::optional<std::string> mmproj;
  bool imported = false;

  bool operator==(const LocalModel&) const = default;
};

// {path, name, info, plan, best_ctx, mmproj, imported}.
Json local_model_json(const LocalModel& model);

// The planner's view of a model file: its header, completed from its catalog model (if any) and
// defaults (40 layers, 8 KV heads, head size 128).
FitInput local_fit_input(const GgufInfo& info, const std::optional<CatalogModel>& catalog_model);

// The context the model is planned at: the largest of 32768, 16384 and 8192 (no larger than the
// trained context allows) whose plan ranks no worse than the plan at 4096; else 4096.
std::uint32_t best_context(const HardwareInfo& hw, const FitInput& input, std::uint32_t trained_ctx);

// The name to show: the catalog model's name; else the folder's name after "__" without a GGUF suffix;
// else the file's base model name when it holds a digit; else the header's name; else the file's stem.
std::string local_display_name(const std::filesystem::path& path, const GgufInfo& info,
                               const std::optional<CatalogModel>& catalog_model);

// The record of the model file at `path`; the only error is the GGUF reader's text.
Result<LocalModel> inspect_local_model(const HardwareInfo& hw, const std::filesystem::path& path, bool imported,
                                       const std::vector<CatalogModel>& catalog);

// The record of one listed file with its speed corrected by the model's measured-speed factor, or
// nothing when the file cannot be inspected.
std::optional<LocalModel> inspect_listed_file(const HardwareInfo& hw, const std::filesystem::path& path, bool imported,
                                              const std::vector<CatalogModel>& catalog);

// Every model of `settings.models_dir` and every existing imported file, in scan order.
std::vector<LocalModel> list_local_task(const HardwareInfo& hw, const Settings& settings,
                                        const std::vector<CatalogModel>& catalog);

}  // namespace quillark
