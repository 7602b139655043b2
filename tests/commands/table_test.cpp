// The command table's look-ups: by exact name only, and an argument by its key. That every row has a
// handler after start-up is shown in tests/app/commands_attached_test.cpp.
#include "commands/table.h"

#include <string>

#include <gtest/gtest.h>

namespace quillark {
namespace {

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
