// Repository ids of the model hub ("owner/name"): the one check every id from outside passes before
// it becomes part of an address or a folder name, and the folder name of a repository.
//
// Pure text rules, ASCII only; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillark {

// One half of a repository id (owner or name), or any other name that must stay one path piece: not
// empty, and only ASCII letters, digits, "-", "_" and ".".
bool is_valid_repo_id(std::string_view half);

// A whole repository id: exactly one "/", both halves valid and neither "." nor "..", so the id can
// name neither a parent folder nor another API path.
bool is_safe_repo_id(std::string_view repo);

// The folder of a repository inside the models folder: the id with every "/" replaced by "__".
std::string repo_folder_name(std::string_view repo);

}  // namespace quillark
