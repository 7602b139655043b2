// Settings and data folders: the persisted `Settings` record and its JSON text.
//
// `Settings` is a plain value: a copy is independent of the record it came from. This header defines
// the record with its defaults, the reader of `settings.json` text (object form and by-position form,
// strict: duplicate keys, integer ranges, depth and trailing characters refused), the reader of an
// already parsed value (the `save_settings` argument) and the byte-exact writer. Nothing here touches
// the disk, takes a lock or throws; every function is safe from any thread.
//
// The data folder, the load with its repairs and the file writer live in settings_dirs.h and
// settings_file.h; the running record and its one writer are in settings_store.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace quillark {

// One measured-speed entry: tokens per second measured, and estimated for the same model (the
// settings' `tps_records`; the model server keeps the running table, server/tps_table.h).
struct TpsRecord {
  double measured = 0.0;
  double estimated = 0.0;

  bool operator==(const TpsRecord&) const = default;
};

// The user's manual description of the GPU; applied by the hardware report when `vram_gb` > 0.
struct GpuOverride {
  std::string vendor;
  std::string name;
  double vram_gb = 0.0;  // GiB

  bool operator==(const GpuOverride&) const = default;
};

// A download node: display name and base address.
struct AccelNode {
  std::string name;
  std::string url;

  bool operator==(const AccelNode&) const = default;
};

// Members in the order of the file and of the by-position form.
struct Settings {
  std::string models_dir;
  std::vector<std::string> accel_lines;
  bool autostart = false;
  bool engine_cpu = false;
  std::string comfy_dir;
  std::string custom_mirror;
  std::string github_mirror;
  std::string hf_token;
  std::uint16_t port = 8686;
  bool lan_access = false;
  std::string perf_fa;
  std::string perf_kv;
  std::string perf_spec;
  bool auto_restart = true;
  std::vector<std::string> gpu_devices;
  std::vector<std::string> imported;
  std::map<std::string, std::uint8_t> safe_levels;
  std::vector<std::string> no_fit;
  std::vector<std::string> no_spec;
  std::optional<GpuOverride> gpu_override;
  std::vector<AccelNode> accel_nodes;
  std::string preferred_line;
  std::string preferred_ip;
  std::map<std::string, std::string> custom_args;
  std::string images_dir;
  std::string hf_mirror;
  std::string engine_cn;
  std::map<std::string, TpsRecord> tps_records;

  bool operator==(const Settings&) const = default;
};

// The number of members of `Settings`, and so of keys in the file.
inline constexpr std::size_t kSettingsFieldCount = 28;

// The two built-in download lines, the default of `accel_lines`, first line first. They live under the
// reserved ".invalid" domain until the build is configured with the maker's servers.
inline constexpr std::string_view kDefaultAccelLines[2] = {"https://line1.quillark.invalid",
                                                           "https://line2.quillark.invalid"};

Settings default_settings();

// "auto": the value a missing `perf_spec` takes.
std::string default_perf_spec();

// The position (0-based, declaration order) of the member named `key`, compared exactly; none for any
// other name, which marks a member to ignore.
std::optional<std::size_t> settings_field_index(std::string_view key);

// Reads the text of `settings.json`. The error is the reader's text followed by
// " at line L column C", e.g. "duplicate field `port` at line 3 column 9".
Result<Settings> read_settings_text(std::string_view text);

// The nested records, each from its object form or its by-position array form (all members required;
// "missing field `{}`", "invalid length {}, expected struct GpuOverride with 3 elements", ...). The
// download-node list of the network commands reads its elements with `parse_accel_node`.
ReadResult<GpuOverride> parse_gpu_override(const Json& value);
ReadResult<AccelNode> parse_accel_node(const Json& value);

// The node list: an array whose elements `parse_accel_node` reads; the first failure is the error
// ("invalid length 1, expected struct AccelNode with 2 elements", "missing field `url`", ...), no partial
// list. And its JSON form: [{"name","url"}, ...] in order, keys in that order.
Result<std::vector<AccelNode>> read_accel_nodes(const Json& value);
Json write_accel_nodes(const std::vector<AccelNode>& nodes);

// The pretty-printed text of `settings`: two-space indent, all 28 members in order, no final line feed.
std::string write_settings_text(const Settings& settings);

// Reads a record from a parsed JSON value (the `save_settings` argument): an object by key or an array
// by position, with the value rules of the file. The error is the reader's text without a place.
Result<Settings> deserialize_settings_value(const Json& value);

// The record as a JSON object, every member in order, nested values as in the file (`get_settings`).
Json settings_to_json(const Settings& settings);

// An independent deep copy (the record holds no shared parts, so this is its copy).
Settings clone_settings(const Settings& settings);

}  // namespace quillark
