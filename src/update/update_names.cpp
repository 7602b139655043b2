/*
 * Derives the installer's file name and its signature's address by cutting the text at the first
 * "?".
 */
#include "update/update_names.h"

namespace quillark {

bool is_update_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

std::string update_file_name(std::string_view url) {
  // Cutting the query first keeps its slashes out of the name: "/a.exe?next=/b" gives "a.exe", not
  // "b".
  const std::string_view path = url.substr(0, url.find('?'));
  const std::size_t slash = path.rfind('/');
  const std::string_view piece = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (piece.empty() || piece == "." || piece == ".." || piece.find_first_of("\\:") != std::string_view::npos) {
    return kUpdateFallbackName;
  }
  return std::string(piece);
}

std::string signature_url(std::string_view url) {
  const std::size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url) + ".sig";
  // "/a.exe?v=2" becomes "/a.exe.sig?v=2".
  return std::string(url.substr(0, query)) + ".sig" + std::string(url.substr(query));
}

}  // namespace quillark
