/*
 * Turns a tool name and its JSON arguments into a call of the matching workspace function and
 * passes on its text or error. Arguments are read leniently: a missing or wrongly typed one
 * becomes empty text, false or a fallback, so no error about it arises here. Paths are screened
 * once before the name is looked at.
 */
#include "tools/agent_dispatch.h"

#include <cmath>

#include <fmt/format.h>

#include "tools/workspace_paths.h"
#include "util/text.h"

namespace quillark {
namespace {

std::string text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool flag_arg(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Fallback applies to a missing key, null, other types and text that does not parse; a negative
// number gives 0 instead. So "start_line": -3 yields 0, not the default 1.
std::uint64_t read_int_arg(const Json& args, std::string_view key, std::uint64_t fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(std::string(key));
  if (it == args.end()) return fallback;
  const Json& v = *it;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return 0;  // negative
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Written as a negation so that NaN also ends up here.
    if (!(d > 0)) return 0;
    // The bound is 2^64, one past the largest result; casting a double that large would be
    // undefined behaviour. Below it the cast drops the fraction, so 2.9 becomes 2.
    if (d >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(d);
  }
  if (v.is_string()) {
    return parse_unsigned<std::uint64_t>(v.get_ref<const std::string&>()).value_or(fallback);
  }
  return fallback;
}

Result<std::string> run_agent_tool(const std::string& ws, const std::string& name, const Json& args,
                                   const AgentToolContext& context) {
  // Runs ahead of the dispatch, so it covers each tool, even those that ignore "path"; an absent
  // path is checked as empty text.
  for (const std::string& path : {ws, text_arg(args, "path")}) {
    if (std::optional<std::string> refused = nul_path_refusal(path)) return Err(*refused);
  }
  if (name == "list_files") return agent_list_files(ws, text_arg(args, "path"), read_int_arg(args, "depth", 3));
  if (name == "read_file") {
    return agent_read_file(ws, text_arg(args, "path"), read_int_arg(args, "start_line", 1),
                           read_int_arg(args, "max_lines", 0), context.read_document);
  }
  if (name == "write_file") return agent_write_file(ws, text_arg(args, "path"), text_arg(args, "content"));
  if (name == "edit_file") {
    return agent_edit_file(ws, text_arg(args, "path"), text_arg(args, "old_text"), text_arg(args, "new_text"),
                           flag_arg(args, "replace_all"));
  }
  if (name == "make_dir") return agent_make_dir(ws, text_arg(args, "path"));
  if (name == "delete_path") return agent_delete_path(ws, text_arg(args, "path"));
  if (name == "search_files") {
    return agent_search_files(ws, text_arg(args, "pattern"), text_arg(args, "path"), text_arg(args, "file_types"));
  }
  if (name == "run_command") {
    // The requested timeout, 120 when absent, reaches the runner only through
    // `agent_command_limit`.
    return run_powershell(text_arg(args, "command"), agent_command_limit(read_int_arg(args, "timeout", 120)), ws,
                          context.runner);
  }
  return Err(fmt::format("没有这个工具：{}", name));
}

}  // namespace quillark
