/*
 * Builds the commands as one constant array at compile time and answers lookups in it. Small
 * builders make the argument entries, `cmd` packs them into a row, and a compile-time check
 * refuses duplicate names or keys. At run time `find_command` goes from a name to a row through a
 * hash index made on first use, and `command_index` goes from a row back to its position, which
 * other code can use as a subscript. Rows are handed out by address and never copied, and those
 * addresses hold for the whole run.
 */
#include "commands/table.h"

#include <initializer_list>
#include <string>
#include <unordered_map>

namespace quillark {
namespace {

// The enum is scoped, so without these two aliases each row would have to spell out
// `CommandKind::` in its kind column.
constexpr CommandKind sync = CommandKind::sync;
constexpr CommandKind async = CommandKind::async;

// Argument builders, so each row reads like the table it copies.
constexpr ArgSpec str(std::string_view key) { return {key, ArgType::string}; }
// The third value is `optional`. The `opt_` builders set it, and the others leave it false or pass
// false.
constexpr ArgSpec opt_str(std::string_view key) { return {key, ArgType::string, true}; }
constexpr ArgSpec boolean(std::string_view key) { return {key, ArgType::boolean}; }
constexpr ArgSpec opt_boolean(std::string_view key) { return {key, ArgType::boolean, true}; }
constexpr ArgSpec number(std::string_view key) { return {key, ArgType::number}; }
// The two sized integer types have only an optional builder, since the rows use them in no other
// way; a required one needs a new builder beside these.
constexpr ArgSpec opt_u8(std::string_view key) { return {key, ArgType::u8, true}; }
constexpr ArgSpec opt_u32(std::string_view key) { return {key, ArgType::u32, true}; }
constexpr ArgSpec strings(std::string_view key) { return {key, ArgType::string_array}; }
// The explicit false fills the `optional` place so that `type` lands in `record`. The type is only
// a name here: the handler reads the elements.
constexpr ArgSpec records(std::string_view key, std::string_view type) {
  return {key, ArgType::record_array, false, type};
}
constexpr ArgSpec record(std::string_view key, std::string_view type) { return {key, ArgType::record, false, type}; }
// For values whose shape depends on something outside the table, such as the `args` of `mcp_call`,
// so the handler has to check what it gets.
constexpr ArgSpec any(std::string_view key) { return {key, ArgType::any}; }

// Starts with empty slots and a count of 0, then appends the arguments in the order written, which
// becomes the order of `args()`. The views keep pointing at the text passed in, so it must outlive
// the row; the string literals in the table do.
constexpr CommandSpec cmd(std::string_view name, int subsystem, CommandKind kind, std::initializer_list<ArgSpec> args,
                          std::string_view result) {
  CommandSpec spec{name, subsystem, kind, {}, 0, result};
  // The count is both the next free slot and, at the end, the length. `save_image_file` fills
  // slots 0 to 2 and ends with 3, leaving slot 3 at its default. A fifth argument would write past
  // `kMaxCommandArgs`, which is not allowed in a constant expression, so the table would not
  // compile.
  for (const ArgSpec& arg : args) spec.arg_slots[spec.arg_count++] = arg;
  return spec;
}

// The columns are name, owning subsystem, kind, arguments and a description of the result. The
// array's size is deduced, so a new row needs no count changed, and the handler registry sizes its
// slots from the same table. A row's place is its index, so inserting a row shifts those after it;
// do not store an index outside the running program. A command that shows a dialog must be
// `async`, because a dialog blocks its caller until it is closed and must not run on the main
// thread.
constexpr std::array kCommands = {
    // 1: application core
    cmd("set_window_theme", 1, sync, {str("theme")}, "null"),
    cmd("open_url", 1, sync, {str("url")}, "null"),
    cmd("open_path", 1, sync, {str("path")}, "null"),
    cmd("open_data_dir", 1, sync, {}, "null"),
    cmd("is_portable", 1, sync, {}, "boolean"),
    cmd("get_autostart", 1, sync, {}, "boolean"),
    cmd("set_autostart", 1, sync, {boolean("on")}, "boolean"),
    cmd("download_update", 1, async, {str("url")}, "string (path of the downloaded installer)"),
    cmd("install_update", 1, sync, {str("path")}, "null"),

    // 2: settings and data folders
    cmd("get_settings", 2, sync, {}, "Settings"),
    cmd("save_settings", 2, sync, {record("settings", "Settings")}, "null"),
    cmd("set_hf_mirror", 2, sync, {str("mode")}, "null"),
    cmd("set_engine_cn", 2, sync, {str("mode")}, "null"),
    cmd("pick_folder", 2, async, {}, "string or null"),
    cmd("save_text_file", 2, async, {str("fileName"), str("content")}, "string or null"),
    cmd("save_image_file", 2, async, {str("fileName"), str("dataUrl"), opt_str("srcPath")}, "string or null"),

    // 3: hardware detection and system monitor
    cmd("get_hardware", 3, async, {boolean("refresh")}, "HardwareInfo"),
    cmd("plan_model", 3, async, {str("path"), opt_u32("ctx")}, "PlanModelReply"),
    cmd("sys_monitor", 3, async, {}, "SystemSample"),

    // 4: model files and catalog
    cmd("get_catalog", 4, async, {}, "array of CatalogItem"),
    cmd("get_overview", 4, async, {boolean("refresh")}, "Overview"),
    cmd("list_local", 4, async, {}, "array of LocalModel"),
    cmd("import_path", 4, async, {str("path")}, "LocalModel"),
    cmd("remove_local", 4, async, {str("path"), boolean("deleteFiles")}, "null"),
    cmd("pick_gguf", 4, async, {}, "string or null"),
    cmd("pick_mmproj_file", 4, async, {str("path")}, "string or null (path of the copied projector)"),

    // 5: inference engine management
    cmd("install_engine", 5, async, {opt_boolean("force")}, "EngineInfo"),
    cmd("import_engine_dir", 5, async, {}, "EngineInfo"),
    cmd("import_engine_zip", 5, async, {}, "EngineInfo"),
    cmd("engine_check", 5, async, {}, "EngineCheck, or null when no engine is installed"),
    cmd("engine_status", 5, sync, {}, "EngineInfo or null"),

    // 6: local model server
    cmd("start_model", 6, async, {str("path"), opt_u32("ctx"), opt_u8("safe")}, "StartReply"),
    cmd("stop_model", 6, sync, {}, "null"),
    cmd("server_status", 6, sync, {}, "ServerStatus"),
    cmd("server_logs", 6, sync, {}, "array of strings"),
    cmd("load_progress", 6, sync, {}, "LoadProgress"),
    cmd("restore_vision", 6, sync, {str("path")}, "null"),
    cmd("set_custom_args", 6, sync, {str("path"), str("args")}, "array of strings (the options that were removed)"),
    cmd("last_crash", 6, sync, {}, "CrashInfo or null"),
    cmd("live_stats", 6, async, {}, "LiveStats"),
    cmd("record_tps", 6, async, {str("path"), number("tps"), opt_u32("ctx")}, "null"),

    // 7: model hub search
    cmd("search_hf", 7, async, {str("query")}, "array of SearchHit"),
    cmd("repo_quants", 7, async, {str("repo")}, "array of QuantChoice"),
    cmd("fetch_mmproj", 7, async, {str("path")}, "string (path of the projector file)"),

    // 8: download manager
    cmd("download_model", 8, async, {str("repo"), str("quant"), boolean("vision")},
        "string (path of the main model file)"),
    cmd("cancel_download", 8, sync, {str("id")}, "null"),

    // 9: network lines and connectivity
    cmd("ping_servers", 9, async, {}, "array of PingResult"),
    cmd("test_lines", 9, async, {}, "array of LineTest"),
    cmd("network_status", 9, async, {boolean("refresh")}, "NetStatus"),
    cmd("set_accel_nodes", 9, sync, {records("nodes", "AccelNode")}, "LineStatus"),
    cmd("set_preferred_line", 9, sync, {str("url"), opt_str("ip")}, "LineStatus"),

    // 10: remote providers and attachments
    cmd("api_list", 10, sync, {}, "array of Provider"),
    cmd("api_save", 10, sync, {records("list", "Provider")}, "null"),
    cmd("api_stream", 10, sync, {str("reqId"), str("provider"), str("model"), any("body")}, "null"),
    cmd("api_abort", 10, sync, {str("reqId")}, "null"),
    cmd("api_models", 10, async, {str("baseUrl"), str("key")}, "array of strings"),
    cmd("load_attachments", 10, async, {strings("paths")}, "array of Attachment"),
    cmd("pick_attachments", 10, async, {}, "array of Attachment"),

    // 11: MCP client
    cmd("mcp_status", 11, sync, {}, "array of McpServerStatus"),
    cmd("mcp_config", 11, sync, {}, "array of two strings: the configuration text and the path of mcp.json"),
    cmd("mcp_save_config", 11, async, {str("text")}, "array of McpServerStatus"),
    cmd("mcp_restart", 11, async, {str("name")}, "array of McpServerStatus"),
    cmd("mcp_call", 11, async, {str("server"), str("tool"), any("args")}, "McpCallResult"),

    // 12: agent tools and computer control
    cmd("agent_resolve", 12, sync, {str("ws"), str("path")}, "ResolvedPath"),
    cmd("agent_tool", 12, async, {str("ws"), str("name"), any("args")}, "string"),
    cmd("agent_copy_file", 12, async, {str("src"), str("dst")}, "string (the destination path)"),
    cmd("agent_pick_folder", 12, async, {}, "string or null"),
    cmd("tool_run_command", 12, async, {str("command")}, "string"),
    cmd("tool_write_file", 12, async, {str("path"), str("content")}, "string"),
    cmd("tool_list_dir", 12, async, {str("path")}, "string"),
    cmd("tool_read_file", 12, async, {str("path")}, "string"),
    cmd("tool_web_fetch", 12, async, {str("url")}, "string"),
    cmd("tool_web_search", 12, async, {str("query")}, "string"),
    cmd("computer_action", 12, async, {record("action", "Action")}, "ComputerActionReply"),
    cmd("computer_screenshot", 12, async, {}, "Screenshot"),

    // 13: image engine and generation
    cmd("install_image_engine", 13, async, {}, "ImgEngine"),
    cmd("import_image_engine_zip", 13, async, {}, "ImgEngine"),
    cmd("image_engine_status", 13, sync, {}, "ImgEngine or null"),
    cmd("start_image", 13, async, {str("id"), str("quant")}, "ImageEngineStatus"),
    cmd("stop_image", 13, sync, {}, "null"),
    cmd("image_status", 13, sync, {}, "ImageEngineStatus"),
    cmd("image_logs", 13, sync, {}, "array of strings"),
    cmd("generate_image", 13, async, {record("req", "GenRequest")}, "array of ImageRecord"),
    cmd("generate_video", 13, async, {record("req", "VideoRequest")}, "array of ImageRecord"),
    cmd("cancel_video", 13, async, {}, "null"),

    // 14: image and video model management
    cmd("image_catalog", 14, async, {}, "array of ImageCatalogEntry"),
    cmd("download_image_model", 14, async, {str("id"), str("quant")}, "null"),
    cmd("delete_image_model", 14, sync, {str("id"), str("quant")}, "null"),
    cmd("import_image_file", 14, async, {opt_str("id"), opt_str("path")},
        "object with the strings id, quant, kind and name, or null when the user chose no file"),
    cmd("adopt_image_model", 14, async, {str("path"), opt_str("id")},
        "object with the strings id, quant, kind and name"),
    cmd("auto_adopt_image_models", 14, async, {}, "array of strings"),
    cmd("import_image_parts", 14, async, {str("id")}, "array of strings"),
    cmd("comfy_summary", 14, async, {}, "ComfySummary"),
    cmd("pick_comfy_dir", 14, async, {}, "ComfySummary"),
    cmd("clear_comfy_dir", 14, sync, {}, "null"),
    cmd("list_loras", 14, sync, {}, "array of LoraFile"),
    cmd("import_lora", 14, async, {}, "array of strings"),
    cmd("lora_dir_path", 14, sync, {}, "string"),
    cmd("images_dir_path", 14, sync, {}, "string"),
    cmd("open_images_dir", 14, sync, {}, "null"),
    cmd("image_history", 14, sync, {}, "array of ImageRecord"),
    cmd("delete_image", 14, sync, {str("path")}, "null"),
    cmd("read_image", 14, async, {str("path")}, "string (a data URL)"),
    cmd("save_upload_image", 14, async, {str("data")}, "string (path of the stored picture)"),
    cmd("pick_image_files", 14, async, {}, "array of strings"),
};

// Names are unique, and so are the keys of each command: a duplicate would make a lookup ambiguous.
constexpr bool names_and_keys_unique() {
  // Compares each pair once by starting `j` after `i`. The cost grows with the square of the row
  // count, but it is paid while compiling.
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    for (std::size_t j = i + 1; j < kCommands.size(); ++j) {
      if (kCommands[i].name == kCommands[j].name) return false;
    }
    // `args()` covers just the filled slots. Comparing the whole slot array would fail for any
    // command with two or more free slots, because unused slots all have the same empty key.
    auto args = kCommands[i].args();
    for (std::size_t a = 0; a < args.size(); ++a) {
      for (std::size_t b = a + 1; b < args.size(); ++b) {
        if (args[a].key == args[b].key) return false;
      }
    }
  }
  return true;
}
// Stops the build on a duplicate. Without it the index below would keep the first row of a
// repeated name, and the second could never be reached by name.
static_assert(names_and_keys_unique());

}  // namespace

// The span views the static array itself, so it and pointers to its elements stay valid after the
// call.
std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  // The language runs this initialiser once, even when several threads make the first lookup
  // together. The map is never deleted, so a lookup made while static objects are being destroyed
  // at exit still works.
  static const auto* const index = [] {
    auto* map = new std::unordered_map<std::string_view, const CommandSpec*>();
    // The loop variable must be a reference: with a copy, each stored address would point to a
    // temporary that is gone after its pass. The keys are views of the rows' names, so no text is
    // duplicated.
    for (const CommandSpec& spec : kCommands) map->emplace(spec.name, &spec);
    return map;
  }();
  // The map does not change once built, so lookups from several threads need no lock.
  auto it = index->find(name);
  return it == index->end() ? nullptr : it->second;
}

// Subtracts the array's start from the row's address, so `set_window_theme` gives 0, `open_url` 1
// and `open_path` 2. A copied `CommandSpec` lies outside the array and has no meaningful index, so
// pass the reference that came from the table.
std::size_t command_index(const CommandSpec& command) { return static_cast<std::size_t>(&command - kCommands.data()); }

const ArgSpec* find_arg(const CommandSpec& command, std::string_view key) {
  // A plain scan is enough for at most four keys. The pointer returned leads into the slots of
  // `command`, so it lasts only as long as that object does; for a row of the table that is the
  // whole run.
  for (const ArgSpec& arg : command.args()) {
    if (arg.key == key) return &arg;
  }
  return nullptr;
}

}  // namespace quillark
