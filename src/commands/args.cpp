#include "commands/args.h"

#include <stdexcept>

#include <fmt/format.h>

#include "util/json_reader.h"

namespace quillark {
namespace {

// Reads `value` with one of the shared readers into an ArgValue, or the reader's reason.
template <class Reader>
Result<ArgValue> read_with(const Reader& reader, const Json& value) {
  auto read = reader(value);
  if (!read) return Err(error_text(read.error()));
  return ArgValue(std::move(*read));
}

// Reads one present value (for an optional argument: not null) by its declared type. Values handed on
// whole (records, any) are moved out of `value`.
Result<ArgValue> read_value(const ArgSpec& arg, Json& value) {
  switch (arg.type) {
    // clang-format off
    case ArgType::string: return read_with(read_string, value);
    case ArgType::boolean: return read_with(read_bool, value);
    case ArgType::number: return read_with(read_f64, value);
    case ArgType::u8: return read_with(read_u8, value);
    case ArgType::u32: return read_with(read_u32, value);
    case ArgType::string_array: return read_with(list_of(read_string), value);
    // clang-format on
    case ArgType::record_array:
      // The elements are the handler's to read, with their record's reader.
      if (!value.is_array()) return Err(error_text(invalid_type(value, "a sequence").value()));
      return ArgValue(std::move(value));
    case ArgType::record:
      // A record reads from an object or from its by-position array form; anything else is refused
      // here with the text its own reader gives.
      if (!value.is_object() && !value.is_array()) {
        return Err(error_text(invalid_type(value, fmt::format("struct {}", arg.record)).value()));
      }
      return ArgValue(std::move(value));
    case ArgType::any:
      return ArgValue(std::move(value));
  }
  return Err(std::string("unknown argument type"));  // unreachable: the switch covers every type
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

Result<CommandArgs> read_command_args(const CommandSpec& command, Json args) {
  std::vector<ArgValue> values;
  values.reserve(command.arg_count);
  for (const ArgSpec& arg : command.args()) {
    Json* value = nullptr;
    if (args.is_object()) {
      auto it = args.find(arg.key);
      if (it != args.end()) value = &*it;
    }
    if (value == nullptr || (arg.optional && value->is_null())) {
      if (!arg.optional) return Err(invalid_args(arg.key, command.name, missing_key_reason(command.name, arg.key)));
      values.emplace_back(std::monostate{});
      continue;
    }
    auto read = read_value(arg, *value);
    if (!read) return Err(invalid_args(arg.key, command.name, read.error()));
    values.push_back(std::move(*read));
  }
  return CommandArgs(command, std::move(values));
}

const ArgValue& CommandArgs::slot(std::string_view key, bool optional) const {
  auto args = command_->args();
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].key != key) continue;
    if (args[i].optional != optional) {
      throw std::logic_error(fmt::format("argument `{}` of command `{}` is {}", key, command_->name,
                                         args[i].optional ? "optional" : "required"));
    }
    return values_[i];
  }
  throw std::logic_error(fmt::format("command `{}` has no argument `{}`", command_->name, key));
}

void CommandArgs::throw_wrong_type(std::string_view key) const {
  throw std::logic_error(fmt::format("argument `{}` of command `{}` read as the wrong type", key, command_->name));
}

}  // namespace quillark
