/*
 * Converts the settings record to JSON and back. Reading uses static tables that tie each key to
 * the member it fills and to the parser of its value; the text and parsed-value entry points share
 * the same table, so both follow the same field rules. Writing is spelled out key by key. The
 * struct, the reader table, the key list and the writer must therefore keep the same members in
 * the same order when one of them changes.
 */
#include "settings/settings.h"

#include <cmath>

#include "util/json_reader.h"

namespace quillark {

namespace {

const RecordReader<GpuOverride>& gpu_override_reader() {
  // The reader is built on first use and then shared; initialisation of a local static is
  // thread-safe. The fields are required, so a partial override is an error and is not filled up
  // with defaults.
  static const RecordReader<GpuOverride> reader("GpuOverride", {
                                                                   required_field("vendor", &GpuOverride::vendor),
                                                                   required_field("name", &GpuOverride::name),
                                                                   required_field("vram_gb", &GpuOverride::vram_gb),
                                                               });
  return reader;
}

const RecordReader<AccelNode>& accel_node_reader() {
  static const RecordReader<AccelNode> reader("AccelNode", {
                                                               required_field("name", &AccelNode::name),
                                                               required_field("url", &AccelNode::url),
                                                           });
  return reader;
}

// [measured, estimated], integers taken as floating-point numbers.
ReadResult<TpsRecord> read_tps_record(const Json& value) {
  // [12, 10.5] becomes measured 12.0 and estimated 10.5; the order in the pair is the only thing
  // that tells the two apart.
  auto pair = pair_of(read_f64, read_f64)(value);
  if (!pair) return tl::unexpected(std::move(pair.error()));
  return TpsRecord{pair->first, pair->second};
}

// The object form and the by-position form of the whole record, fields in declaration order; a
// missing member keeps its default.
const RecordReader<Settings>& settings_reader() {
  // The list order decides what the by-position form means: element 8, counted from 0, is `port`.
  // A field inserted before it would make existing arrays fill the wrong members. The record
  // passed last supplies the values of members that the input lacks.
  static const RecordReader<Settings> reader(
      "Settings",
      {
          field("models_dir", &Settings::models_dir),
          field("accel_lines", &Settings::accel_lines),
          field("autostart", &Settings::autostart),
          field("engine_cpu", &Settings::engine_cpu),
          field("comfy_dir", &Settings::comfy_dir),
          field("custom_mirror", &Settings::custom_mirror),
          field("github_mirror", &Settings::github_mirror),
          field("hf_token", &Settings::hf_token),
          field("port", &Settings::port),
          field("lan_access", &Settings::lan_access),
          field("perf_fa", &Settings::perf_fa),
          field("perf_kv", &Settings::perf_kv),
          field("perf_spec", &Settings::perf_spec),
          field("auto_restart", &Settings::auto_restart),
          field("gpu_devices", &Settings::gpu_devices),
          field("imported", &Settings::imported),
          field("safe_levels", &Settings::safe_levels),
          field("no_fit", &Settings::no_fit),
          field("no_spec", &Settings::no_spec),
          field("gpu_override", &Settings::gpu_override, optional_of(parse_gpu_override)),
          field("accel_nodes", &Settings::accel_nodes, list_of(parse_accel_node)),
          field("preferred_line", &Settings::preferred_line),
          field("preferred_ip", &Settings::preferred_ip),
          field("custom_args", &Settings::custom_args),
          field("images_dir", &Settings::images_dir),
          field("hf_mirror", &Settings::hf_mirror),
          field("engine_cn", &Settings::engine_cn),
          field("tps_records", &Settings::tps_records, map_of(read_tps_record)),
      },
      default_settings());
  return reader;
}

// JSON has no form for NaN or infinity; such a number (which the record should never hold) is kept as
// 0 so the file always reads back.
double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

Json strings_json(const std::vector<std::string>& items) {
  // Starting from an explicit array keeps an empty list an array in the output.
  Json out = Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

}  // namespace

// A plain `Settings{}` is not enough as a default: its performance modes are empty texts and its
// line list is empty. The mode texts set here must stay among the values that
// `merge_saved_settings` accepts, or the next save from the page would replace them.
Settings default_settings() {
  Settings s;
  s.accel_lines = {std::string(kDefaultAccelLines[0]), std::string(kDefaultAccelLines[1])};
  s.port = 8686;
  s.perf_fa = "on";
  s.perf_kv = "q8_0";
  s.perf_spec = default_perf_spec();
  s.auto_restart = true;
  return s;
}

std::string default_perf_spec() { return "auto"; }

ReadResult<GpuOverride> parse_gpu_override(const Json& value) { return gpu_override_reader()(value); }

ReadResult<AccelNode> parse_accel_node(const Json& value) { return accel_node_reader()(value); }

Result<std::vector<AccelNode>> read_accel_nodes(const Json& value) {
  // The element parser is the one the settings table uses, so a node list read on its own obeys
  // the same rules as the one inside the record.
  return read_json_value(value, list_of(parse_accel_node));
}

Json write_accel_nodes(const std::vector<AccelNode>& nodes) {
  Json out = Json::array();
  for (const AccelNode& node : nodes) {
    Json item = Json::object();
    item["name"] = node.name;
    item["url"] = node.url;
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<std::size_t> settings_field_index(std::string_view key) {
  // The positions must match the by-position form: "port" gives 8, while "Port" gives none. The
  // array size is fixed by the constant, so a surplus name does not compile, but a forgotten one
  // leaves a null pointer at the end, which the comparison below must not meet.
  static const char* const kKeys[kSettingsFieldCount] = {
      "models_dir",     "accel_lines",  "autostart",   "engine_cpu", "comfy_dir", "custom_mirror", "github_mirror",
      "hf_token",       "port",         "lan_access",  "perf_fa",    "perf_kv",   "perf_spec",     "auto_restart",
      "gpu_devices",    "imported",     "safe_levels", "no_fit",     "no_spec",   "gpu_override",  "accel_nodes",
      "preferred_line", "preferred_ip", "custom_args", "images_dir", "hf_mirror", "engine_cn",     "tps_records",
  };
  for (std::size_t i = 0; i < kSettingsFieldCount; ++i) {
    if (key == kKeys[i]) return i;
  }
  return std::nullopt;
}

Result<Settings> read_settings_text(std::string_view text) { return read_json_text(text, settings_reader()); }

Result<Settings> deserialize_settings_value(const Json& value) { return read_json_value(value, settings_reader()); }

Json settings_to_json(const Settings& s) {
  // Keys are assigned in the order of the struct, which is the order the file promises; a new
  // member belongs at its declared place, not at the end.
  Json out = Json::object();
  out["models_dir"] = s.models_dir;
  out["accel_lines"] = strings_json(s.accel_lines);
  out["autostart"] = s.autostart;
  out["engine_cpu"] = s.engine_cpu;
  out["comfy_dir"] = s.comfy_dir;
  out["custom_mirror"] = s.custom_mirror;
  out["github_mirror"] = s.github_mirror;
  out["hf_token"] = s.hf_token;
  out["port"] = s.port;
  out["lan_access"] = s.lan_access;
  out["perf_fa"] = s.perf_fa;
  out["perf_kv"] = s.perf_kv;
  out["perf_spec"] = s.perf_spec;
  out["auto_restart"] = s.auto_restart;
  out["gpu_devices"] = strings_json(s.gpu_devices);
  out["imported"] = strings_json(s.imported);
  Json levels = Json::object();
  // The map is walked in sorted path order, so equal records give the same sequence of entries
  // whatever the order in which they were added.
  for (const auto& [path, level] : s.safe_levels) levels[path] = level;
  out["safe_levels"] = std::move(levels);
  out["no_fit"] = strings_json(s.no_fit);
  out["no_spec"] = strings_json(s.no_spec);
  if (s.gpu_override) {
    Json gpu = Json::object();
    gpu["vendor"] = s.gpu_override->vendor;
    gpu["name"] = s.gpu_override->name;
    gpu["vram_gb"] = finite_or_zero(s.gpu_override->vram_gb);
    out["gpu_override"] = std::move(gpu);
  } else {
    // An absent override is written as null instead of being left out, so the object carries all
    // its keys.
    out["gpu_override"] = nullptr;
  }
  out["accel_nodes"] = write_accel_nodes(s.accel_nodes);
  out["preferred_line"] = s.preferred_line;
  out["preferred_ip"] = s.preferred_ip;
  Json args = Json::object();
  for (const auto& [path, text] : s.custom_args) args[path] = text;
  out["custom_args"] = std::move(args);
  out["images_dir"] = s.images_dir;
  out["hf_mirror"] = s.hf_mirror;
  out["engine_cn"] = s.engine_cn;
  Json tps = Json::object();
  for (const auto& [path, record] : s.tps_records) {
    // Measured goes first, as `read_tps_record` expects. A record of 12.5 and 10.0 gives [12.5,
    // 10.0]; with an infinite measured value it gives [0.0, 10.0].
    tps[path] = Json::array({finite_or_zero(record.measured), finite_or_zero(record.estimated)});
  }
  out["tps_records"] = std::move(tps);
  return out;
}

// The file text is built from the same object that `get_settings` returns, so a change to a key or
// value form there reaches both the file and the page.
std::string write_settings_text(const Settings& settings) { return write_json_pretty(settings_to_json(settings)); }

Settings clone_settings(const Settings& settings) { return settings; }

}  // namespace quillark
