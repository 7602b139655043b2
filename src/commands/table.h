// The command table: every command the page can call, with its owner, kind, arguments and result.
//
// This is the one list of commands in the program. The dispatcher routes by it, the argument reader
// reads by it, and a name that is not in it is not a command. Lookups are exact (byte for byte, whole
// name, case-sensitive). The table is constant data: every function here is pure and thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace quillark {

// Synchronous commands run inside the call on the thread that delivers it; asynchronous ones run as
// detached tasks on the task runtime and answer when they end.
enum class CommandKind { sync, async };

// The JSON type an argument must have.
enum class ArgType {
  string,        // a JSON string
  boolean,       // true or false
  number,        // any JSON number, read as a double ("f64")
  u8,            // a JSON integer 0..255
  u32,           // a JSON integer 0..4294967295
  string_array,  // an array of strings
  record_array,  // an array whose elements the handler reads as records (`record` names the type)
  record,        // an object (or the by-position array form) the handler reads as `record`
  any,           // whatever JSON value stands there
};

struct ArgSpec {
  std::string_view key;  // as the page sends it (camelCase for several words)
  ArgType type = ArgType::any;
  bool optional = false;         // "or null": absent and null both mean no value
  std::string_view record = {};  // the record type of `record` and `record_array` arguments
};

inline constexpr std::size_t kMaxCommandArgs = 4;

struct CommandSpec {
  std::string_view name;
  int subsystem = 0;  // owning subsystem, 1..14
  CommandKind kind = CommandKind::sync;
  std::array<ArgSpec, kMaxCommandArgs> arg_slots{};
  std::size_t arg_count = 0;
  std::string_view result;  // what the command answers, as documentation

  // The arguments in parameter order.
  constexpr std::span<const ArgSpec> args() const { return {arg_slots.data(), arg_count}; }
};

// Every command, in the table's order (by subsystem).
std::span<const CommandSpec> command_table();

// The entry of `name`, matched exactly; nullptr when it is not a command.
const CommandSpec* find_command(std::string_view name);

// Position of `command` in command_table(); `command` must point into the table.
std::size_t command_index(const CommandSpec& command);

// The argument of `command` with `key`, or nullptr.
const ArgSpec* find_arg(const CommandSpec& command, std::string_view key);

}  // namespace quillark
