// Program update: the rules on the installer's address, pure functions.
//
// The installer's file name comes from the address the page gives, so it must never name anything but
// one file directly inside the update folder. Its detached signature lies beside it on the server, at
// the same address with ".sig" appended to the path.
#pragma once

#include <string>
#include <string_view>

namespace quillark {

inline constexpr const char* kUpdateFallbackName = "Quillark-update.exe";

// True when `url` begins with "https://" or "http://", byte for byte (an upper-case scheme is refused).
bool is_update_url(std::string_view url);

// The last "/"-separated piece of the text before the first "?", unchanged (no percent-decoding); the
// fallback name when that piece is empty, "." or "..", or holds a backslash or a colon.
std::string update_file_name(std::string_view url);

// The signature's address: the text before the first "?" plus ".sig", then the query, if any.
std::string signature_url(std::string_view url);

}  // namespace quillark
