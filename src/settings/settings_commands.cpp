/*
 * Serves the page's requests to read and save the settings and to switch two mode texts. A save
 * parses the request, merges it with the current record inside the store's update call, and moves
 * the process-wide values only after that call succeeds. The merge decides for each member whether
 * the request or the current record wins, and replaces unknown mode texts with defaults. The two
 * mode setters share a helper that skips the write when nothing changes.
 */
#include "settings/settings_commands.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "app/app_state.h"
#include "imagegen/works/works_folder.h"
#include "server/tps_table.h"
#include "settings/settings_store.h"
#include "settings/stored_text.h"
#include "util/text.h"

namespace quillark {

namespace {

bool ascii_alphanumeric(const std::string& text) {
  // Plain ASCII ranges keep the result independent of the locale: "CUDA0" passes, "cuda:1" fails
  // on the colon. An empty text passes, as it has no character to fail.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::string one_of(const std::string& value, std::initializer_list<const char*> allowed, const char* fallback) {
  for (const char* a : allowed) {
    if (value == a) return value;
  }
  return fallback;
}

// The keys whose owners are other operations: a save from the settings page keeps their values.
void keep_owned_keys(Settings& into, const Settings& current) {
  // A member not listed here is taken from the request, where a key the page did not send has
  // already become its default. A new member that the page does not edit must be added, or each
  // save would reset it.
  into.autostart = current.autostart;
  into.comfy_dir = current.comfy_dir;
  into.imported = current.imported;
  into.tps_records = current.tps_records;
  into.safe_levels = current.safe_levels;
  into.no_fit = current.no_fit;
  into.no_spec = current.no_spec;
  into.accel_nodes = current.accel_nodes;
  into.preferred_line = current.preferred_line;
  into.preferred_ip = current.preferred_ip;
  into.custom_args = current.custom_args;
  into.hf_mirror = current.hf_mirror;
  into.engine_cn = current.engine_cn;
}

// Stores `value` in the member `field` and writes the file, unless the member already holds it.
Result<Json> set_mode(AppState& state, std::string Settings::*field, const std::string& value, const DataDirs& dirs) {
  Result<bool> saved = update_settings(state.settings, dirs, [&](Settings& settings) {
    // The comparison runs inside the update, so it sees the record about to be changed and not an
    // earlier snapshot.
    if (settings.*field == value) return false;
    settings.*field = value;
    return true;
  });
  if (!saved) return Err(saved.error());
  return nullptr;
}

}  // namespace

Settings merge_saved_settings(const Settings& incoming, const Settings& current) {
  Settings stored = incoming;
  // A blank folder in the request means no change, so the page cannot clear the stored one.
  if (is_blank(incoming.models_dir)) stored.models_dir = current.models_dir;
  keep_owned_keys(stored, current);
  std::erase_if(stored.gpu_devices, [](const std::string& device) { return !ascii_alphanumeric(device); });
  // An unknown mode text does not fail the save; it falls back, so "ON" is stored as "on" only
  // because that is the fallback.
  stored.perf_fa = one_of(incoming.perf_fa, {"on", "off"}, "on");
  stored.perf_kv = one_of(incoming.perf_kv, {"f16", "q8_0", "q4_0"}, "q8_0");
  stored.perf_spec = one_of(incoming.perf_spec, {"off", "auto"}, "auto");
  // Switching from "off" to "auto" gives every listed model a new try; staying on "auto" keeps the
  // list. This must follow `keep_owned_keys`, which would otherwise put the old list back.
  if (stored.perf_spec == "auto" && current.perf_spec == "off") stored.no_spec.clear();
  return stored;
}

bool gpu_override_changed(const std::optional<GpuOverride>& a, const std::optional<GpuOverride>& b) {
  if (a.has_value() != b.has_value()) return true;
  // Past the first test both sides are present or both are absent, so checking one is enough
  // before the dereferences.
  if (!a) return false;
  // Comparing bits makes a NaN equal to itself, so an unchanged override does not clear the speeds
  // on each save; 0.0 and -0.0 count as different.
  return a->vendor != b->vendor || a->name != b->name ||
         std::bit_cast<std::uint64_t>(a->vram_gb) != std::bit_cast<std::uint64_t>(b->vram_gb);
}

Result<Json> get_settings(const AppState& state) { return settings_to_json(settings_snapshot(state)); }

Result<Json> save_settings(AppState& state, const Settings& incoming, const DataDirs& dirs) {
  Settings stored;
  bool override_changed = false;
  // The merge sees the record no other writer can change before this write ends, so the keys other
  // operations own keep their latest values.
  Result<bool> saved = update_settings(state.settings, dirs, [&](Settings& settings) {
    stored = merge_saved_settings(incoming, settings);
    // This must run before `settings = stored`, after which both sides would be equal and no
    // change could be seen.
    override_changed = gpu_override_changed(stored.gpu_override, settings.gpu_override);
    if (override_changed) stored.tps_records.clear();
    settings = stored;
    return true;
  });
  if (!saved) return Err(saved.error());

  // Only a saved record moves the process-wide values: a failed save leaves everything as it was.
  set_images_dir_override(stored.images_dir);
  if (override_changed) {
    // An empty map, not an absent one: absent means that start-up has not stored the table yet.
    tps_table().set(std::map<std::string, TpsRecord>{});
    state.hardware.set(std::nullopt);
  }
  return nullptr;
}

Result<Json> set_hf_mirror(AppState& state, const std::string& mode, const DataDirs& dirs) {
  // Any text other than "off" selects "all"; `set_engine_cn` leans the other way, with "free" for
  // anything but "all".
  return set_mode(state, &Settings::hf_mirror, mode == "off" ? "off" : "all", dirs);
}

Result<Json> set_engine_cn(AppState& state, const std::string& mode, const DataDirs& dirs) {
  return set_mode(state, &Settings::engine_cn, mode == "all" ? "all" : "free", dirs);
}

void attach_settings_commands(CommandRegistry& registry) {
  registry.attach("get_settings", [](CommandContext& call) { return get_settings(call.state); });
  registry.attach("save_settings", [](CommandContext& call) -> Result<Json> {
    const Json value = call.args.get<Json>("settings");
    // The length check looks at the raw value before it is parsed, and its text is returned as it
    // is, whereas a parse failure is reported as an invalid argument.
    if (std::optional<std::string> refused = overlong_setting_refusal(value)) return Err(*refused);
    Result<Settings> incoming = deserialize_settings_value(value);
    if (!incoming) return Err(call.invalid_args("settings", incoming.error()));
    return save_settings(call.state, *incoming, process_data_dirs());
  });
  registry.attach("set_hf_mirror", [](CommandContext& call) {
    return set_hf_mirror(call.state, call.args.get<std::string>("mode"), process_data_dirs());
  });
  registry.attach("set_engine_cn", [](CommandContext& call) {
    return set_engine_cn(call.state, call.args.get<std::string>("mode"), process_data_dirs());
  });
}

}  // namespace quillark
