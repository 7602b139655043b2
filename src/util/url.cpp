/*
 * Narrows a view of the address cut by cut, copying only the final host.
 */
#include "util/url.h"

namespace quillark {

std::optional<std::string> url_host(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  // Without a "/", `find` gives npos and `substr` keeps everything; the ":" cut relies on this
  // too.
  rest = rest.substr(0, rest.find('/'));
  rest = rest.substr(0, rest.find(':'));
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

}  // namespace quillark
