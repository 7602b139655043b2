// The agent and chat tool commands: `agent_resolve`, `agent_tool`, `tool_read_file`, `tool_list_dir`,
// `tool_write_file`, `agent_copy_file`, `agent_pick_folder`, `tool_run_command`, `tool_web_fetch`,
// `tool_web_search`, `computer_action`, `computer_screenshot`. Each reads its arguments by key and runs its one
// blocking operation inside the command's task; a reply text is answered as a JSON string, a failure text as the error.
// A task that throws answers "task {n} panicked with message \"{text}\"" (or "task {n} panicked").
#pragma once

#include <string>
#include <string_view>

#include "commands/dispatch.h"
#include "computer/computer_actions.h"
#include "tools/web_fetch.h"

namespace quillark {

// `timings`: the waits of the computer actions (tests shorten them); `web`: the options of the web page
// fetch (tests admit their local pages' loopback ports).
void attach_tools_commands(CommandRegistry& registry, const ComputerTimings& timings = {}, const WebOptions& web = {});

// The failure text of the tool task numbered `task` that threw `message` (none: no text).
std::string task_panic_text(std::uint64_t task, const std::string* message);

}  // namespace quillark
