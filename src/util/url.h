// The host part of an address, by the naive rule the download lines and hub addresses are compared
// with. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillark {

// The host of `url`: the text after the first "://" up to the next "/", cut before its first ":".
// None when there is no "://" or nothing is left. No other URL syntax is read (user information stays,
// a bracketed IPv6 literal is cut at its first ":").
std::optional<std::string> url_host(std::string_view url);

}  // namespace quillark
