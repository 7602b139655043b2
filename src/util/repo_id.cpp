/*
 * Validates ids character by character, then as two halves, and flattens an id into a folder name;
 * the flattening checks nothing, so validation has to come first.
 */
#include "util/repo_id.h"

namespace quillark {

bool is_valid_repo_id(std::string_view half) {
  if (half.empty()) return false;
  for (char c : half) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool is_safe_repo_id(std::string_view repo) {
  const std::size_t slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  auto half_ok = [](std::string_view half) { return is_valid_repo_id(half) && half != "." && half != ".."; };
  // A second "/" stays in the right half and fails there: "a/b/c" gives "a" and "b/c".
  return half_ok(repo.substr(0, slash)) && half_ok(repo.substr(slash + 1));
}

std::string repo_folder_name(std::string_view repo) {
  std::string out;
  for (char c : repo) {
    if (c == '/') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quillark
