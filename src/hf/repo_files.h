// A hub repository's files: the strict decoding of the repository record, the list of its GGUF model
// files, and whether a file on disk can count as downloaded.
//
// `list_repo_files` asks `models/{repo}?blobs=true` through the hub API access and turns each failure
// into one sentence for the user. File names from the record become URL paths and, downstream, file
// names, so a name that is absolute or holds "\", a NUL, or a "." or ".." piece is left out.
// `list_repo_files` blocks (run it on the task runtime); the rest is pure or reads the disk only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hf/hub_api.h"
#include "util/result.h"

namespace quillark {

struct Lfs {
  std::uint64_t size = 0;
  std::optional<std::string> sha256;  // as listed
};

// One file of the record, as the hub lists it.
struct Sibling {
  std::string rfilename;
  std::optional<std::uint64_t> size;
  std::optional<Lfs> lfs;
};

// One GGUF model file of a repository: its repository-relative path, its size in bytes (the large
// file's size, else the plain size, else 0) and the SHA-256 the hub lists for a large file.
struct RepoFile {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;  // lower-case hex

  bool operator==(const RepoFile&) const = default;
};

// The SHA-256 the hub lists for a large file, in lower-case hex; none when it lists none or no 64 hex
// digits (pure).
std::optional<std::string> listed_sha256(const Sibling& sibling);

// The siblings of a record text, in its order (none when "siblings" is absent). Strict: a key given
// twice, a wrong type or a sibling without "rfilename" fails with the reader's text.
Result<std::vector<Sibling>> decode_repo_info(std::string_view text);

// The siblings of a hub reply: its body read and decoded; the status is not looked at.
Result<std::vector<Sibling>> fetch_repo_info(const HubReply& reply);

// False for a name that is empty, absolute, or holds "\", a NUL, or an empty, "." or ".." piece.
bool is_safe_repo_file_name(std::string_view name);

// The repository's GGUF files (name ending ".gguf" in any ASCII case) in the hub's order. A repository
// id that is not owner/name of safe halves is refused with "仓库名不对：{}".
Result<std::vector<RepoFile>> list_repo_files(const Settings& settings, const NetStatus& status, std::string_view repo,
                                              const HubApiOptions& options);

// True when the regular file at `path` can be taken as a complete download: when `expected` is not 0 its
// size equals it or exceeds expected × 9 / 10, and the GGUF content check finds nothing wrong.
bool is_file_present(const std::filesystem::path& path, std::uint64_t expected);

}  // namespace quillark
