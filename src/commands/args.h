// The argument reader: turns the JSON object of a command call into the command's typed arguments.
//
// `read_command_args` reads the arguments in the table's parameter order and stops at the first one
// that fails, answering the page's argument error text:
//   "invalid args `{key}` for command `{command}`: {reason}"
// with the reasons "command {command} missing required key {key}", "invalid type: {found}, expected
// {what}" and "invalid value: integer `{n}`, expected u8|u32". A value that is not an object (a JSON
// array, say) names no argument: every required one is then missing, every optional one has no value.
// Members no argument names are ignored.
//
// Records (`ArgType::record`, the elements of `ArgType::record_array`) are checked only for their
// outer shape here; the handler reads them with the record's own reader and reports a failure through
// `invalid_args` so the page sees the same form. Pure functions; nothing here blocks or touches state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/table.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

// The "invalid args" text for `key` of `command` with `reason`.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// The reason for an absent required key.
std::string missing_key_reason(std::string_view command, std::string_view key);

// One read argument. monostate is "no value" (an optional argument absent or null).
//   string -> std::string, boolean -> bool, number -> double, u8 -> std::uint8_t, u32 -> std::uint32_t,
//   string_array -> std::vector<std::string>, record, record_array and any -> Json.
using ArgValue = std::variant<std::monostate, std::string, bool, double, std::uint8_t, std::uint32_t,
                              std::vector<std::string>, Json>;

// A command's arguments after reading, by key.
class CommandArgs {
 public:
  CommandArgs(const CommandSpec& command, std::vector<ArgValue> values)
      : command_(&command), values_(std::move(values)) {}

  // A required argument, as the type listed above. Asking for a key the command does not have, with
  // the wrong type, or for an optional argument, is a programming error: it throws std::logic_error,
  // which the dispatcher turns into the call's error text.
  template <class T>
  const T& get(std::string_view key) const {
    const ArgValue& value = slot(key, false);
    if (const T* held = std::get_if<T>(&value)) return *held;
    throw_wrong_type(key);
  }

  // An optional argument: nullopt when it was absent or null.
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const ArgValue& value = slot(key, true);
    if (std::holds_alternative<std::monostate>(value)) return std::nullopt;
    if (const T* held = std::get_if<T>(&value)) return *held;
    throw_wrong_type(key);
  }

 private:
  const ArgValue& slot(std::string_view key, bool optional) const;
  [[noreturn]] void throw_wrong_type(std::string_view key) const;

  const CommandSpec* command_;
  std::vector<ArgValue> values_;  // in the table's parameter order
};

// Reads the arguments of `command` from the call's JSON value (moved from, so large strings and bodies
// are not copied). Fails with the "invalid args" text of the first argument that does not fit.
Result<CommandArgs> read_command_args(const CommandSpec& command, Json args);

}  // namespace quillark
