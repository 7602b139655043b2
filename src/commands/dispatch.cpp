/*
 * Turns a named call into one run of its handler and one reply. Handlers are attached first, into
 * slots ordered like the command table; a call then goes from name to table row to slot, and the
 * handler's result or error goes to the call's responder, on the calling thread or from a task.
 * The slots are read without a lock, so attaching must be over before the first call.
 */
#include "commands/dispatch.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace quillark {
namespace {

// Argument reading, the handler, and every exception either throws, as one Result.
Result<Json> run_command(AppState& state, CommandHost& host, const CommandSpec& command, const CommandHandler& handler,
                         Json args) {
  return capture_errors([&]() -> Result<Json> {
    auto read = read_command_args(command, std::move(args));
    if (!read) return Err(std::move(read.error()));
    // The context lives on this stack frame, so a handler must not keep a reference to it after it
    // returns.
    CommandContext context{state, host, command, std::move(*read)};
    return handler(context);
  });
}

}  // namespace

std::string CommandContext::invalid_args(std::string_view key, std::string_view reason) const {
  return quillark::invalid_args(key, command.name, reason);
}

Dialogs& CommandContext::dialogs() const {
  Dialogs* dialogs = host.dialogs();
  if (dialogs == nullptr) throw std::runtime_error("这个窗口没有文件对话框");
  return *dialogs;
}

CommandRegistry::CommandRegistry() : handlers_(command_table().size()), sites_(command_table().size()) {}

void CommandRegistry::attach(std::string_view name, CommandHandler handler, std::source_location site) {
  const CommandSpec* command = find_command(name);
  // The null test comes first because the next one dereferences the row.
  const char* fault = command == nullptr                              ? "is not in the command table"
                      : handlers_[command_index(*command)] != nullptr ? "already has a handler"
                      : handler == nullptr                            ? "was given an empty handler"
                                                                      : nullptr;
  if (fault != nullptr) {
    std::fprintf(stderr, "command `%.*s` %s\n", static_cast<int>(name.size()), name.data(), fault);
    std::abort();
  }
  handlers_[command_index(*command)] = std::move(handler);
  sites_[command_index(*command)] = site;
}

std::optional<std::source_location> CommandRegistry::attached_at(const CommandSpec& command) const {
  if (handlers_[command_index(command)] == nullptr) return std::nullopt;
  return sites_[command_index(command)];
}

const CommandHandler* CommandRegistry::handler(const CommandSpec& command) const {
  const CommandHandler& handler = handlers_[command_index(command)];
  return handler ? &handler : nullptr;
}

struct Responder::State {
  explicit State(Deliver d) : deliver(std::move(d)) {}
  Deliver deliver;
  std::atomic<bool> used{false};
};

Responder::Responder(Deliver deliver) : state_(std::make_shared<State>(std::move(deliver))) {}

void Responder::operator()(Result<Json> reply) const {
  // The exchange reads and sets the flag in one step, so of two racing threads just one sees
  // false. The flag is set before delivery, so a reply made from inside `deliver` is dropped too.
  if (state_->used.exchange(true)) return;
  state_->deliver(std::move(reply));
}

bool Responder::answered() const { return state_->used.load(); }

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

Dispatcher::Dispatcher(AppState& state, CommandHost& host, const CommandRegistry& registry, TaskRuntime& runtime)
    : state_(state), host_(host), registry_(registry), runtime_(runtime) {}

bool Dispatcher::dispatch_command(std::string_view name, Json args, const Responder& reply) const {
  const CommandSpec* command = find_command(name);
  if (command == nullptr) return false;
  const CommandHandler* handler = registry_.handler(*command);
  if (handler == nullptr) return false;

  if (command->kind == CommandKind::sync) {
    reply(run_command(state_, host_, *command, *handler, std::move(args)));
    return true;
  }
  // The task gets pointers to the row and to the registry's slot, which stay put, but owns its
  // arguments; `mutable` lets it move them out.
  bool started =
      runtime_.spawn([&state = state_, &host = host_, command, handler, args = std::move(args), reply]() mutable {
        reply(run_command(state, host, *command, *handler, std::move(args)));
      });
  // A task that did not start has not used its copy of `reply`, so the channel is still open. The
  // answer stays true because the name was valid.
  if (!started) reply(Err(fmt::format("the task of command `{}` could not be started", command->name)));
  return true;
}

}  // namespace quillark
