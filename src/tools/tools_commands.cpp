/*
 * Binds command names to handlers that read arguments from the command context, hand the work to
 * functions from other headers and turn the answer into JSON. Most handlers wrap the work in a
 * lambda for `run_task`, which maps a failed result to the error and a thrown exception to the
 * task failure text. Resolving a path and picking a folder answer directly, so an exception there
 * leaves the handler. Both computer commands pass `last_shot()` to the capture code.
 */
#include "tools/tools_commands.h"

#include <atomic>
#include <exception>
#include <functional>

#include <fmt/format.h>

#include "computer/computer_actions.h"
#include "computer/screen_capture.h"
#include "tools/agent_dispatch.h"
#include "tools/chat_files.h"
#include "tools/command_runner.h"
#include "tools/folder_commands.h"
#include "tools/web_fetch.h"
#include "tools/web_search.h"
#include "tools/workspace_paths.h"

namespace quillark {
namespace {

// The debug form of a message: quoted, with quotes, back-slashes and control characters escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      // clang-format off
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      // clang-format on
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Runs one tool task: its reply as JSON (a text as a JSON string), its failure text as the error, and
// an exception as the task failure text with the task's number.
template <class Task>
Result<Json> run_task(const Task& task) {
  // The counter belongs to one instantiation, so each command's lambda type counts from 1 on its
  // own. Being atomic, it gives calls that run at the same time different numbers.
  static std::atomic<std::uint64_t> next_task{1};
  const std::uint64_t number = next_task.fetch_add(1);
  try {
    auto reply = task();
    if (!reply) return Err(std::move(reply.error()));
    return Json(std::move(*reply));
  } catch (const std::exception& e) {
    // Copied into a string because `task_panic_text` takes a pointer to one; null there stands for
    // an exception without text.
    const std::string message = e.what();
    return Err(task_panic_text(number, &message));
  } catch (...) {
    return Err(task_panic_text(number, nullptr));
  }
}

}  // namespace

std::string task_panic_text(std::uint64_t task, const std::string* message) {
  if (message == nullptr) return fmt::format("task {} panicked", task);
  return fmt::format("task {} panicked with message {}", task, quoted(*message));
}

void attach_tools_commands(CommandRegistry& registry, const ComputerTimings& timings, const WebOptions& web) {
  registry.attach("agent_resolve", [](CommandContext& ctx) -> Result<Json> {
    // A path outside the workspace is an answer, not an error: nothing is refused here, and the
    // caller gets `inside` and `exists` to judge by.
    const ResolvedPath r = resolve_workspace_path(ctx.args.get<std::string>("ws"), ctx.args.get<std::string>("path"));
    Json out = Json::object();
    out["path"] = r.path;
    out["inside"] = r.inside;
    out["exists"] = r.exists;
    return out;
  });
  registry.attach("agent_tool", [](CommandContext& ctx) {
    const std::string ws = ctx.args.get<std::string>("ws");
    const std::string name = ctx.args.get<std::string>("name");
    const Json args = ctx.args.get<Json>("args");
    // Capturing by reference works because `run_task` calls the lambda before it returns.
    return run_task([&] { return run_agent_tool(ws, name, args, AgentToolContext{read_file_as_text, {}}); });
  });
  registry.attach("tool_read_file", [](CommandContext& ctx) {
    return run_task([&] { return read_file_as_text(ctx.args.get<std::string>("path")); });
  });
  registry.attach("tool_list_dir", [](CommandContext& ctx) {
    return run_task([&] { return describe_folder(ctx.args.get<std::string>("path")); });
  });
  registry.attach("tool_write_file", [](CommandContext& ctx) {
    return run_task(
        [&] { return write_text_file(ctx.args.get<std::string>("path"), ctx.args.get<std::string>("content")); });
  });
  registry.attach("agent_copy_file", [](CommandContext& ctx) {
    return run_task(
        [&] { return copy_into_workspace(ctx.args.get<std::string>("src"), ctx.args.get<std::string>("dst")); });
  });
  registry.attach("agent_pick_folder", [](CommandContext& ctx) -> Result<Json> {
    Dialogs& dialogs = ctx.dialogs();
    // Three outcomes: the dialog's error, JSON null when there is no folder, else the path as a
    // JSON string.
    auto chosen = choose_workspace_folder(dialogs);
    if (!chosen) return Err(std::move(chosen.error()));
    if (!*chosen) return Json(nullptr);
    return Json(std::move(**chosen));
  });
  registry.attach("tool_run_command", [](CommandContext& ctx) {
    return run_task([&] { return run_powershell(ctx.args.get<std::string>("command"), 120, std::nullopt); });
  });
  // `web` is captured by value, since the handler outlives this call and the default argument the
  // reference may be bound to.
  registry.attach("tool_web_fetch", [web](CommandContext& ctx) {
    return run_task([&] { return tool_web_fetch(ctx.args.get<std::string>("url"), web); });
  });
  registry.attach("tool_web_search", [](CommandContext& ctx) {
    return run_task([&] { return tool_web_search(ctx.args.get<std::string>("query")); });
  });
  registry.attach("computer_screenshot", [](CommandContext& ctx) {
    // The return type is spelled out because an `Err` and a `Json` would not deduce to one type.
    return run_task([&]() -> Result<Json> {
      auto shot = take_screenshot(ctx.host.main_window(), last_shot());
      if (!shot) return Err(std::move(shot.error()));
      return screenshot_json(*shot);
    });
  });
  registry.attach("computer_action", [timings](CommandContext& ctx) -> Result<Json> {
    // Read ahead of `run_task`, so a malformed action is reported as an invalid argument and takes
    // no task number.
    auto action = read_action(ctx.args.get<Json>("action"));
    if (!action) return Err(ctx.invalid_args("action", action.error()));
    return run_task([&]() -> Result<Json> {
      ComputerEnv env;
      env.window = ctx.host.main_window();
      // A callback, so that the action code decides when the screen is captured.
      env.capture = [] { return capture_screen(last_shot()); };
      env.timings = timings;
      auto reply = run_computer_action(*action, env);
      if (!reply) return Err(std::move(reply.error()));
      return computer_action_reply_json(*reply);
    });
  });
}

}  // namespace quillark
