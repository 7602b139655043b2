// The agent's tool calls by name (`agent_tool`): reads the tool's arguments with their defaults and
// runs the workspace file tool or the command runner.
//
// Arguments never fail on kind: a text argument that is missing or not a string is empty, an integer
// falls back to its default (`read_int_arg`), `replace_all` is true only for JSON true. Blocks for the
// tool's work (file I/O, a command run): callers run it on the runtime's pool for blocking work. No
// shared state; never throws beyond std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/command_runner.h"
#include "tools/workspace_files.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

struct AgentToolContext {
  DocumentReader read_document;  // `read_file_as_text`
  RunnerOptions runner;
};

// Runs the tool `name` (exact, case-sensitive) in workspace `ws` (as received) with `args`. An unknown
// name fails with "没有这个工具：{}".
Result<std::string> run_agent_tool(const std::string& ws, const std::string& name, const Json& args,
                                   const AgentToolContext& context);

// The integer argument `key` of `args`: a non-negative integer as it is; another number truncated
// toward zero into 0..2^64-1; a string of an optional "+" and decimal digits that fits; else
// `fallback`.
std::uint64_t read_int_arg(const Json& args, std::string_view key, std::uint64_t fallback);

}  // namespace quillark
