// The model server's command line: the argument list the launcher runs and the command text shown for it.
//
// One builder serves the launch (server_process.cpp) and the plan preview (plan_command.cpp), so the
// text the page shows before a start is the text of the process that starts. Pure functions, safe from
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillark {

// The engine's argument list: "-m" model, "--mmproj" projector (when given), the merged options,
// "--host" 127.0.0.1 or 0.0.0.0, "--port" port, and "--api-key-file" when a key file is given.
std::vector<std::string> server_argument_list(const std::string& model_path,
                                              const std::optional<std::string>& projector,
                                              const std::vector<std::string>& merged, bool lan_access,
                                              std::uint16_t port, const std::string& api_key_file);

// "llama-server" and the arguments joined by spaces; an argument holding a space (U+0020) between
// double quotes, nothing escaped.
std::string server_command_text(const std::vector<std::string>& args);

}  // namespace quillark
