// The plan command `plan_model`: how one local model file would run here at a chosen context, before
// the user starts it.
//
// It answers the file's record as the local list shows it, a plan at the requested context (or the
// record's best context), a preview of the model server's command line (the planner's options merged
// with the user's extra arguments for that path, then the address the server would listen on) and the
// extra argument text itself. It starts nothing and changes nothing: the hardware record is a copy
// adjusted for the chosen engine devices, the settings are a snapshot.
//
// `plan_model_task` is the blocking step (GGUF read, projector pairing, planning): call it from a task
// of the runtime. It reads the measured-speed table under its own lock and nothing else shared.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/local_models.h"
#include "hardware/fit.h"
#include "hardware/hardware_info.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

struct AppState;
class CommandRegistry;

// What the blocking step is given, all copies.
struct PlanModelInputs {
  HardwareInfo hw;  // after the device choice
  std::string path;
  std::vector<std::string> imported;
  std::optional<std::uint32_t> ctx;
  std::map<std::string, std::string> custom_args;
  std::uint16_t port = 8686;
  bool lan_access = false;
};

struct PlanModelReply {
  LocalModel model;
  FitPlan plan;
  std::string command;
  std::string custom_args;
};

Result<PlanModelReply> plan_model_task(const PlanModelInputs& inputs, const std::vector<CatalogModel>& catalog);

// {model, plan, command, custom_args}.
Json plan_model_reply_json(const PlanModelReply& reply);

// The command's body: the cached hardware record, the settings snapshot and the device choice, then the
// blocking step with the catalog of `cache`.
Result<Json> plan_model(AppState& state, const std::string& path, std::optional<std::uint32_t> ctx,
                        CatalogCache& cache);

// Attaches `plan_model`.
void attach_plan_commands(CommandRegistry& registry);

}  // namespace quillark
