// The command table against the list of commands the page may call, written out here on its own,
// one line per command: name, owning subsystem, kind, then each argument as key:type, "?" marking an
// optional ("or null") argument.
#include "commands/table.h"

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillark {
namespace {

constexpr const char* kExpected = R"(
set_window_theme 1 sync theme:string
open_url 1 sync url:string
open_path 1 sync path:string
open_data_dir 1 sync
is_portable 1 sync
get_autostart 1 sync
set_autostart 1 sync on:boolean
download_update 1 async url:string
install_update 1 sync path:string
get_settings 2 sync
save_settings 2 sync settings:record<Settings>
set_hf_mirror 2 sync mode:string
set_engine_cn 2 sync mode:string
pick_folder 2 async
save_text_file 2 async fileName:string content:string
save_image_file 2 async fileName:string dataUrl:string srcPath:string?
get_hardware 3 async refresh:boolean
plan_model 3 async path:string ctx:u32?
sys_monitor 3 async
get_catalog 4 async
get_overview 4 async refresh:boolean
list_local 4 async
import_path 4 async path:string
remove_local 4 async path:string deleteFiles:boolean
pick_gguf 4 async
pick_mmproj_file 4 async path:string
install_engine 5 async force:boolean?
import_engine_dir 5 async
import_engine_zip 5 async
engine_check 5 async
engine_status 5 sync
start_model 6 async path:string ctx:u32? safe:u8?
stop_model 6 sync
server_status 6 sync
server_logs 6 sync
load_progress 6 sync
restore_vision 6 sync path:string
set_custom_args 6 sync path:string args:string
last_crash 6 sync
live_stats 6 async
record_tps 6 async path:string tps:number ctx:u32?
search_hf 7 async query:string
repo_quants 7 async repo:string
fetch_mmproj 7 async path:string
download_model 8 async repo:string quant:string vision:boolean
cancel_download 8 sync id:string
ping_servers 9 async
test_lines 9 async
network_status 9 async refresh:boolean
set_accel_nodes 9 sync nodes:records<AccelNode>
set_preferred_line 9 sync url:string ip:string?
api_list 10 sync
api_save 10 sync list:records<Provider>
api_stream 10 sync reqId:string provider:string model:string body:any
api_abort 10 sync reqId:string
api_models 10 async baseUrl:string key:string
load_attachments 10 async paths:strings
pick_attachments 10 async
mcp_status 11 sync
mcp_config 11 sync
mcp_save_config 11 async text:string
mcp_restart 11 async name:string
mcp_call 11 async server:string tool:string args:any
agent_resolve 12 sync ws:string path:string
agent_tool 12 async ws:string name:string args:any
agent_copy_file 12 async src:string dst:string
agent_pick_folder 12 async
tool_run_command 12 async command:string
tool_write_file 12 async path:string content:string
tool_list_dir 12 async path:string
tool_read_file 12 async path:string
tool_web_fetch 12 async url:string
tool_web_search 12 async query:string
computer_action 12 async action:record<Action>
computer_screenshot 12 async
install_image_engine 13 async
import_image_engine_zip 13 async
image_engine_status 13 sync
start_image 13 async id:string quant:string
stop_image 13 sync
image_status 13 sync
image_logs 13 sync
generate_image 13 async req:record<GenRequest>
generate_video 13 async req:record<VideoRequest>
cancel_video 13 async
image_catalog 14 async
download_image_model 14 async id:string quant:string
delete_image_model 14 sync id:string quant:string
import_image_file 14 async id:string? path:string?
adopt_image_model 14 async path:string id:string?
auto_adopt_image_models 14 async
import_image_parts 14 async id:string
comfy_summary 14 async
pick_comfy_dir 14 async
clear_comfy_dir 14 sync
list_loras 14 sync
import_lora 14 async
lora_dir_path 14 sync
images_dir_path 14 sync
open_images_dir 14 sync
image_history 14 sync
delete_image 14 sync path:string
read_image 14 async path:string
save_upload_image 14 async data:string
pick_image_files 14 async
)";

// One line of the list, as a comparable text built from the table entry.
std::string describe(const CommandSpec& command) {
  std::string out = std::string(command.name) + " " + std::to_string(command.subsystem) + " " +
                    (command.kind == CommandKind::sync ? "sync" : "async");
  for (const ArgSpec& arg : command.args()) {
    out += " " + std::string(arg.key) + ":";
    switch (arg.type) {
      // clang-format off
      case ArgType::string: out += "string"; break;
      case ArgType::boolean: out += "boolean"; break;
      case ArgType::number: out += "number"; break;
      case ArgType::u8: out += "u8"; break;
      case ArgType::u32: out += "u32"; break;
      case ArgType::string_array: out += "strings"; break;
      case ArgType::record_array: out += "records<" + std::string(arg.record) + ">"; break;
      case ArgType::record: out += "record<" + std::string(arg.record) + ">"; break;
      case ArgType::any: out += "any"; break;
        // clang-format on
    }
    if (arg.optional) out += "?";
  }
  return out;
}

std::vector<std::string> expected_lines() {
  std::vector<std::string> lines;
  std::istringstream in(kExpected);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

TEST(CommandTable, MatchesTheListLineForLine) {
  std::vector<std::string> actual;
  for (const CommandSpec& command : command_table()) actual.push_back(describe(command));
  EXPECT_EQ(actual, expected_lines());
}

TEST(CommandTable, Has105CommandsOf63AsyncAnd42Sync) {
  auto table = command_table();
  auto async = std::count_if(table.begin(), table.end(), [](auto& c) { return c.kind == CommandKind::async; });
  EXPECT_EQ(table.size(), 105u);
  EXPECT_EQ(async, 63);
  EXPECT_EQ(static_cast<long>(table.size()) - async, 42);
}

TEST(CommandTable, EveryCommandIsFoundByItsExactNameOnly) {
  for (const CommandSpec& command : command_table()) {
    ASSERT_EQ(find_command(command.name), &command) << command.name;
    EXPECT_EQ(command_index(command), static_cast<std::size_t>(&command - command_table().data()));
    EXPECT_GE(command.subsystem, 1);
    EXPECT_LE(command.subsystem, 14);
  }
  const char* not_commands[] = {
      "",           "Start_model", "START_MODEL",  "start_model ",  " start_model", "start-model",
      "startmodel", "start_mode",  "start_models", "start_model\n", "mcp-config",   "Get_settings"};
  for (const char* name : not_commands) EXPECT_EQ(find_command(name), nullptr) << '"' << name << '"';
  // A name with an embedded NUL is not its prefix.
  EXPECT_EQ(find_command(std::string_view("stop_model\0x", 12)), nullptr);
}

TEST(CommandTable, FindArgByKey) {
  const CommandSpec* start = find_command("start_model");
  ASSERT_NE(start, nullptr);
  const ArgSpec* safe = find_arg(*start, "safe");
  ASSERT_NE(safe, nullptr);
  EXPECT_EQ(safe->type, ArgType::u8);
  EXPECT_TRUE(safe->optional);
  EXPECT_EQ(find_arg(*start, "Safe"), nullptr);
}

}  // namespace
}  // namespace quillark
