// Result<T>: a value or the system's error text.
//
// Every fallible function in Quillark answers with a Result. The error is the text the user or the page
// sees (the command layer passes it on unchanged), so it is written where the failure is known.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace quillark {

template <class T>
using Result = tl::expected<T, std::string>;

// The error side of a Result: `return Err("已取消");`
inline tl::unexpected<std::string> Err(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

}  // namespace quillark
