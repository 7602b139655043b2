// Hands an address or a path to the desktop's default handler (GIO, no shell involved).
//
// A URL opens in the default browser or mail/phone program, a file with the application registered for
// its type, a folder in the file manager. The handler is chosen from the XDG MIME associations of the
// environment the process started with. Blocks only while GIO looks up and spawns the handler; never
// throws; safe from any thread.
#pragma once

#include <string>

#include "util/result.h"

namespace quillark {

// Opens `url` if its scheme is http, https, mailto or tel (any letter case) and the text is a valid
// URI; other texts are refused with "只能打开 http、https、mailto 或 tel 链接" and reach no handler.
// Other errors are GIO's own text.
Result<void> open_url(const std::string& url);

// Opens the file or folder at `path` (relative paths against the current folder). A file the handler
// would start instead of showing (an execute bit, or a ".desktop" launcher, also behind a link) is not
// opened: its folder is, so nothing runs without the user. Errors are GIO's own text, e.g. for a path
// that does not exist.
Result<void> open_path(const std::string& path);

}  // namespace quillark
