/*
 * Connects the two hub commands to the search and quantisation code. Each handler copies the
 * settings, obtains the connectivity status, makes its hub requests and turns the result into
 * JSON, passing an error on unchanged.
 */
#include "hf/hf_commands.h"

#include "app/app_state.h"
#include "app/build_settings.h"
#include "commands/dispatch.h"
#include "hardware/cache.h"
#include "hardware/speed.h"
#include "hf/repo_quants.h"
#include "hf/search.h"

namespace quillark {

HubOrigins build_hub_origins() {
  return HubOrigins{std::string(kHubOrigin), std::string(kHubShortHost), std::string(kHubMirrorOrigin),
                    std::string(kModelScopeOrigin)};
}

void attach_hf_commands(CommandRegistry& registry, const HubOrigins& origins) {
  HubApiOptions options;
  // The handlers capture copies of these options, so they do not depend on the `origins` reference
  // after this function returns.
  options.origins = origins;
  registry.attach("search_hf", [options](CommandContext& call) -> Result<Json> {
    const Settings settings = settings_snapshot(call.state);
    const NetStatus status = check_hub_access(call.state.net_status);
    Result<std::vector<SearchHit>> hits = search_hf(settings, status, call.args.get<std::string>("query"), options);
    if (!hits) return Err(hits.error());
    return search_hits_json(*hits);
  });
  registry.attach("repo_quants", [options](CommandContext& call) -> Result<Json> {
    const std::string repo = call.args.get<std::string>("repo");
    const Settings settings = settings_snapshot(call.state);
    // Hardware comes before the connectivity check, so its failure ends the command without any
    // hub request.
    Result<HardwareInfo> hw = hardware_info(hardware_slots(call.state), false);
    if (!hw) return Err(hw.error());
    const NetStatus status = check_hub_access(call.state.net_status);
    // No model path is given, so the factor is the median over all usable records.
    Result<std::vector<QuantChoice>> choices =
        repo_quants(settings, *hw, status, repo, speed_factor(std::nullopt), options);
    if (!choices) return Err(choices.error());
    return quant_choices_json(*choices);
  });
}

}  // namespace quillark
