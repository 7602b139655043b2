// Local MCP servers: finding the program, starting it as a child with piped standard streams, and the
// readers of its output.
//
// Lookup (Linux): a command beginning with "/" is used as written; one holding a "/" elsewhere must
// name something that exists (relative to Quillark's own working folder); a bare name is looked up in
// the extended search path: $PATH (split at ":") followed by ~/.local/bin, ~/.cargo/bin, ~/.bun/bin,
// ~/.npm-global/bin and /usr/local/bin, where only regular executable files count. The child runs with
// PATH set to the extended path (an entry's own PATH in `env` wins), the entry's `env`, and the entry's
// `cwd`; it leads its own process group, which stopping it kills whole.
//
// The readers run on the process layer's reader threads: standard output carries one JSON message per
// line, standard error goes to the server's log. Both decode ill-formed UTF-8 lossily and read on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mcp/records.h"
#include "util/result.h"

namespace quillark {

// The extended search path, ":"-joined, duplicates dropped (first kept).
std::string build_extended_path(const ProgramSearch& search);

// The program to start for `command`, or the not-found text.
Result<std::string> resolve_program(std::string_view command, std::string_view extended_path);

// The not-found text for `command`, with install hints for uv, Node.js, Python and Docker.
std::string program_not_found_text(std::string_view command);

// Starts the server's program with its two output readers, which share `pending` and the server's log.
// The errors are the texts of the lookup and "启动失败：{}".
Result<std::shared_ptr<Child>> start_stdio_server(const std::shared_ptr<McpServer>& server,
                                                  const std::shared_ptr<PendingMap>& pending);

}  // namespace quillark
