/*
 * Stores and loads the record of the installed engine as a small JSON file. Reads and writes both
 * go through `record_path`, which creates the folder on the way. `read_engine_info` passes the
 * text through size, encoding and format checks, then adapts a moved portable path, and only then
 * tests that the server exists. The overloads without options or folders apply the same steps to
 * the process's own data folder.
 */
#include "engine/engine_record.h"

#include <system_error>

#include "util/atomic_file.h"
#include "util/file_read.h"
#include "util/json_reader.h"
#include "util/text.h"

namespace quillark {

namespace {

namespace fs = std::filesystem;

constexpr const char* kEnginesFolder = "engines";
constexpr const char* kEngineFileName = "engine.json";
constexpr mode_t kEngineFileMode = 0644;
// A record is a few hundred bytes; a far larger file is not one.
constexpr std::uint64_t kMaxRecordBytes = 1 << 20;

// Built on first use and shared afterwards; the language makes the initialisation of a local
// static thread-safe. Each entry ties a JSON key to the member it fills.
const RecordReader<EngineInfo>& engine_info_reader() {
  static const RecordReader<EngineInfo> reader("EngineInfo",
                                               {
                                                   required_field("tag", &EngineInfo::tag),
                                                   required_field("variant", &EngineInfo::variant),
                                                   required_field("server_path", &EngineInfo::server_path),
                                               });
  return reader;
}

// A failure to create the folder is ignored here, since the read or write that follows fails on
// its own.
fs::path record_path(const EngineRecordOptions& options) {
  std::error_code ec;
  fs::create_directories(options.engines_dir, ec);
  return options.engines_dir / kEngineFileName;
}

}  // namespace

EngineRecordOptions process_engine_record_options() { return {engines_dir(), portable_root()}; }

fs::path engines_dir(const DataDirs& dirs) {
  fs::path folder = data_dir(dirs) / kEnginesFolder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  return folder;
}

fs::path engines_dir() { return engines_dir(process_data_dirs()); }

std::string engine_info_text(const EngineInfo& info) { return write_json_pretty(serialize_engine_info_fields(info)); }

Result<EngineInfo> parse_engine_info(std::string_view text) { return read_json_text(text, engine_info_reader()); }

std::optional<EngineInfo> read_engine_info(const EngineRecordOptions& options) {
  std::optional<std::string> text = read_whole_file(record_path(options), kMaxRecordBytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  // Leading white space is skipped before looking for the brace, so an indented object still
  // passes while an array is refused.
  if (options.object_form_only && !trim_start(*text).starts_with('{')) return std::nullopt;
  Result<EngineInfo> info = parse_engine_info(*text);
  if (!info) return std::nullopt;

  std::string moved = reroot_portable_path(info->server_path, options.portable_root);
  // The comparison keeps ordinary reads from writing: the file is replaced only when re-rooting
  // changed the path.
  if (moved != info->server_path) {
    info->server_path = std::move(moved);
    // The record read with the new path serves this call even when it cannot be stored.
    (void)write_engine_info(*info, options);
  }

  // Must come after the re-rooting. Tested earlier, the stale path of a moved portable
  // installation would make the engine look missing.
  std::error_code ec;
  const fs::file_status status = fs::status(info->server_path, ec);
  if (ec || !fs::exists(status)) return std::nullopt;
  return std::move(*info);
}

std::optional<EngineInfo> read_engine_info() { return read_engine_info(process_engine_record_options()); }

// The text is complete before the file is touched, and `record_path` creates the engines folder,
// so the first write needs no earlier setup.
Result<void> write_engine_info(const EngineInfo& info, const EngineRecordOptions& options) {
  return write_file_atomic(record_path(options), engine_info_text(info), kEngineFileMode);
}

Result<void> write_engine_info(const EngineInfo& info) {
  return write_engine_info(info, process_engine_record_options());
}

Json serialize_engine_info_fields(const EngineInfo& info) {
  Json out = Json::object();
  out["tag"] = info.tag;
  out["variant"] = info.variant;
  out["server_path"] = info.server_path;
  return out;
}

// Because this goes through `read_engine_info`, even a status query can rewrite the record after a
// portable installation has moved.
Json engine_status(const EngineRecordOptions& options) {
  std::optional<EngineInfo> info = read_engine_info(options);
  return info ? serialize_engine_info_fields(*info) : Json(nullptr);
}

void reset_model_fallbacks(SettingsStore& settings, const DataDirs& dirs) {
  // A failed write is not reported: the caller's install or import has succeeded either way.
  (void)update_settings(settings, dirs, [](Settings& record) {
    // Returning false tells `update_settings` that nothing changed, which spares a save. One
    // non-empty member is enough to clear all three and return true.
    if (record.safe_levels.empty() && record.no_fit.empty() && record.no_spec.empty()) return false;
    record.safe_levels.clear();
    record.no_fit.clear();
    record.no_spec.clear();
    return true;
  });
}

void reset_model_fallbacks(SettingsStore& settings) { reset_model_fallbacks(settings, process_data_dirs()); }

}  // namespace quillark
