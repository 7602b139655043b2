// JSON values and the texts that describe them in error messages.
//
// `Json` keeps members in the order they were inserted: records are written with their keys in the
// order their formats specify, and the strict reader keeps the order of the text it read.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quillark {

using Json = nlohmann::ordered_json;

// How error texts name a value that was found: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence" or "map".
std::string describe_value(const Json& value);

}  // namespace quillark
