/*
 * Inspects a model file, plans its fit at one context size and renders that plan as a command
 * preview and JSON. A failed inspection ends the task before any planning.
 */
#include "plan/plan_command.h"

#include <algorithm>

#include "engine/devices.h"
#include "hardware/speed.h"
#include "server/custom_args.h"
#include "server/server_command.h"

namespace quillark {

Result<PlanModelReply> plan_model_task(const PlanModelInputs& inputs, const std::vector<CatalogModel>& catalog) {
  const bool imported = std::find(inputs.imported.begin(), inputs.imported.end(), inputs.path) != inputs.imported.end();
  Result<LocalModel> model = inspect_local_model(inputs.hw, inputs.path, imported, catalog);
  if (!model) return Err(model.error());
  // The record's own plan and the one built below are separate objects, so each is scaled once.
  apply_speed_factor(model->plan, speed_factor(model->path));

  const FitInput input = local_fit_input(model->info, catalog_model_for_file(catalog, inputs.path));
  // The best context stands in only when none was requested; a requested 0 is passed on as 0.
  FitPlan plan = plan_model_fit(inputs.hw, input, inputs.ctx.value_or(model->best_ctx));
  apply_speed_factor(plan, speed_factor(model->path));

  const auto stored = inputs.custom_args.find(inputs.path);
  std::string custom_text = stored != inputs.custom_args.end() ? stored->second : std::string();
  // Only the kept arguments reach the preview, while the reply returns the stored text whole.
  const std::vector<std::string> merged = merge_custom_args(plan.args, split_custom_args(custom_text).kept);

  PlanModelReply reply;
  reply.command =
      server_command_text(server_argument_list(inputs.path, model->mmproj, merged, inputs.lan_access, inputs.port, ""));
  reply.custom_args = std::move(custom_text);
  reply.plan = std::move(plan);
  // Moved last, because the command above still reads model->mmproj.
  reply.model = std::move(*model);
  return reply;
}

Json plan_model_reply_json(const PlanModelReply& reply) {
  Json out = Json::object();
  out["model"] = local_model_json(reply.model);
  out["plan"] = fit_plan_json(reply.plan);
  out["command"] = reply.command;
  out["custom_args"] = reply.custom_args;
  return out;
}

}  // namespace quillark
