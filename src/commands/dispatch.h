// The command dispatcher: routes a call from the page by name to its handler and sees it answered.
//
// Each subsystem attaches its handlers to a `CommandRegistry` at start-up (its own
// `attach_<area>_commands(CommandRegistry&)`, called from `attach_commands` in app/app.cpp). A
// `Dispatcher` then serves calls: `dispatch_command` looks the name up in the command table (exactly),
// reads the arguments by the table, runs the handler and answers through the call's `Responder`:
//   - a name not in the table, or a command whose subsystem has attached no handler, is not a command:
//     false, and the host answers `command_not_found(name)`;
//   - a synchronous command runs on the calling thread and has answered before the call returns;
//   - an asynchronous one runs as a detached task on the task runtime and answers when it ends, so
//     concurrent calls answer in the order they finish. Argument errors of an asynchronous command
//     arrive from its task as well.
// Whatever a handler throws becomes the call's error text (std::exception::what(), or "unknown
// error"); the process lives on.
//
// The dispatcher holds no state of its own and takes no lock. The AppState, the host and the registry
// given to it must outlive every task it starts (in the program they live until the process ends).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.h"
#include "commands/dialogs.h"
#include "commands/main_window.h"
#include "commands/table.h"
#include "util/json.h"
#include "util/result.h"
#include "util/runtime.h"

namespace quillark {

struct AppState;

// A window's colour theme: forced light or dark, or following the system.
enum class WindowTheme { light, dark, system };

// What the window side offers a handler. The desktop shell and the test host implement it.
class CommandHost {
 public:
  virtual ~CommandHost() = default;
  // Sends the event `name` with `payload` to the page. Callable from any thread; events one thread
  // emits arrive in the order it emitted them.
  virtual void emit(std::string_view name, Json payload) = 0;

  // The native dialogs of the window, or nullptr where there is none (the test host).
  virtual Dialogs* dialogs() { return nullptr; }

  // The window "main", or nullptr where there is none (the test host).
  virtual MainWindow* main_window() { return nullptr; }

  // Sets the theme of the calling window. False when the caller is not a web-view window (no window
  // at all in the test host). Runs on the main thread.
  virtual bool set_window_theme(WindowTheme theme) {
    (void)theme;
    return false;
  }

  // Asks the host to end the program with `code` once the calling command's reply has reached the
  // page: the host leaves its loop, runs the exit steps and ends the process. Called on the main
  // thread by a synchronous command. False when the request cannot be delivered (no loop to end); the
  // caller must then end the program itself.
  virtual bool request_exit(int code) {
    (void)code;
    return false;
  }
};

// What a handler gets for one call.
struct CommandContext {
  AppState& state;
  CommandHost& host;
  const CommandSpec& command;
  CommandArgs args;

  // The "invalid args" text for this command's `key`, for failures that only the handler can see
  // (a record argument that breaks its record's rules).
  std::string invalid_args(std::string_view key, std::string_view reason) const;

  // The window's native dialogs. A host without them (the test host) makes the call fail with
  // "这个窗口没有文件对话框": the exception becomes the call's error text.
  Dialogs& dialogs() const;
};

// A command's body: its result as JSON (null for nothing), or its error text.
using CommandHandler = std::function<Result<Json>(CommandContext&)>;

// The handlers attached so far, one per table command at most. Filled at start-up, read-only after.
class CommandRegistry {
 public:
  CommandRegistry();

  // Attaches the handler of the table command `name`, remembering where it was attached (the caller's
  // file and line), so a command name leads to its code. A name that is not in the table, or a second
  // handler for the same command, is a programming error: the process aborts with a message, so the
  // mistake shows at the first start and in every test.
  void attach(std::string_view name, CommandHandler handler,
              std::source_location site = std::source_location::current());

  // The handler of `command`, or nullptr when none is attached.
  const CommandHandler* handler(const CommandSpec& command) const;

  // Where `command`'s handler was attached; none when none is.
  std::optional<std::source_location> attached_at(const CommandSpec& command) const;

 private:
  std::vector<CommandHandler> handlers_;     // by command_index()
  std::vector<std::source_location> sites_;  // by command_index()
};

// The one-shot reply channel of a call. Copies share one channel: the first call delivers, every
// later one is ignored, so a call is answered exactly once whichever thread answers it.
class Responder {
 public:
  using Deliver = std::function<void(Result<Json>)>;
  explicit Responder(Deliver deliver);

  void operator()(Result<Json> reply) const;
  // True once a reply has been delivered.
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The host's answer for a call that `dispatch_command` refused: "Command {} not found".
std::string command_not_found(std::string_view name);

class Dispatcher {
 public:
  Dispatcher(AppState& state, CommandHost& host, const CommandRegistry& registry,
             TaskRuntime& runtime = task_runtime());

  // Routes one call. True when `name` is an attached command: the call has been answered
  // (synchronous) or will be by its task (asynchronous). False otherwise; `reply` is then untouched
  // and the host answers the call itself with command_not_found(name).
  bool dispatch_command(std::string_view name, Json args, const Responder& reply) const;

 private:
  AppState& state_;
  CommandHost& host_;
  const CommandRegistry& registry_;
  TaskRuntime& runtime_;
};

}  // namespace quillark
