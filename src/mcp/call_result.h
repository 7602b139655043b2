// The answer of a tool call as the chat model gets it: the readable text, at most four pictures as
// data URLs and the tool's own failure flag. Pure; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "util/json.h"

namespace quillark {

struct McpCallResult {
  std::string text;
  std::vector<std::string> images;  // "data:{mime};base64,{data}"
  bool is_error = false;
};

// Flattens the `result` of a "tools/call" answer.
McpCallResult build_call_result(const Json& result);

Json call_result_json(const McpCallResult& result);

}  // namespace quillark
