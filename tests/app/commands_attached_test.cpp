// After start-up every row of the command table has a handler, attached in its owning folder's
// adaptor. Prints the command -> folder map that the module map in docs/DESIGN.md is made from.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "app/app.h"
#include "commands/dispatch.h"
#include "commands/table.h"

namespace quillark {
namespace {

// The file's path under src/, whatever form the compiler was given ("/x/src/a/b.cpp", "../src/a/b.cpp").
std::string path_under_src(std::string_view file) {
  const std::size_t at = file.rfind("src/");
  if (at == std::string_view::npos || (at > 0 && file[at - 1] != '/')) return std::string(file);
  return std::string(file.substr(at + 4));
}

TEST(AttachedCommands, EveryTableRowHasAHandlerAfterStartUp) {
  CommandRegistry registry;
  attach_commands(registry);
  std::map<std::string, std::vector<std::string>> by_folder;
  for (const CommandSpec& command : command_table()) {
    const std::optional<std::source_location> site = registry.attached_at(command);
    EXPECT_NE(registry.handler(command), nullptr) << "command " << command.name << " has no handler";
    if (!site) continue;
    const std::string file = path_under_src(site->file_name());
    EXPECT_TRUE(file.ends_with("_commands.cpp")) << command.name << " is attached in " << file;
    const std::size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? file : file.substr(0, slash);
    by_folder[folder].push_back(std::string(command.name) + " (" + file.substr(slash + 1) + ":" +
                                std::to_string(site->line()) + ")");
  }
  std::cout << "command -> folder:\n";
  for (const auto& [folder, commands] : by_folder) {
    std::cout << "  " << folder << ":\n";
    for (const std::string& command : commands) std::cout << "    " << command << "\n";
  }
}

}  // namespace
}  // namespace quillark
