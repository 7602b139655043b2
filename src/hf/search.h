// Hub search: repositories with GGUF files for search words, a repository id or a pasted page address,
// with a repository the user named exactly always first.
//
// `search_hf` blocks its thread (run it on the task runtime) and holds no lock; the text rules
// (`repo_id_from_query`, `repo_base_name`) are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hf/hub_api.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

// One repository found, as the hub's search lists it.
struct SearchHit {
  std::string id;
  std::uint64_t downloads = 0;
  std::uint64_t likes = 0;
  std::string last_modified;  // "lastModified", passed on unread

  bool operator==(const SearchHit&) const = default;
};

// The hits of a search reply text, in its order. Strict: a hit without "id", a key given twice or a
// value of another type fails with the reader's text.
Result<std::vector<SearchHit>> decode_search_hits(std::string_view text);

// The owner and name of the repository `query` names, or none when it is a search. A pasted address
// loses its scheme, "www.", one host prefix (the hub's, its short host's or the mirror's host, then "/")
// and "models/"; the rest splits at "/", "?" and "#". Two safe halves name a repository; without a host
// prefix a third piece makes the text a search. Letter case counts everywhere.
std::optional<std::pair<std::string, std::string>> repo_id_from_query(std::string_view query,
                                                                      const HubOrigins& origins);

// The name to search for: every "-GGUF" at the end removed, then every "-gguf".
std::string repo_base_name(std::string_view name);

// The hub's hits for `text` (trimmed, percent-encoded), in its order; "搜索失败：HTTP {}",
// "解析搜索结果失败：{}" or the error of `hub_api_get`.
Result<std::vector<SearchHit>> search_hub_models(const Settings& settings, const NetStatus& status,
                                                 std::string_view text, const HubApiOptions& options);

// The command: a search, or for a named repository the search of its base name with that repository
// first (as the hub spells it, or inserted as typed when only its file list shows it exists); the
// "NO_GGUF|..." text when it has no GGUF files and nothing else was found.
Result<std::vector<SearchHit>> search_hf(const Settings& settings, const NetStatus& status, std::string_view query,
                                         const HubApiOptions& options);

// The hits as the command answers them: objects with "id", "downloads", "likes", "lastModified".
Json search_hits_json(const std::vector<SearchHit>& hits);

}  // namespace quillark
