/*
 * Searches the hub for GGUF models, treating a query that names a repository differently from free
 * text. `search_hf` first tries `repo_id_from_query`; without a match the text goes straight to
 * `search_hub_models`. With a match it searches for the base name and puts the named repository
 * first, asking `list_repo_files` about it when the search did not return it. So a named query can
 * cost two requests, made one after the other.
 */
#include "hf/search.h"

#include <fmt/format.h>

#include <algorithm>

#include "hf/repo_files.h"
#include "util/json_reader.h"
#include "util/repo_id.h"
#include "util/text.h"

namespace quillark {

namespace {

const RecordReader<SearchHit>& hit_reader() {
  static const RecordReader<SearchHit> reader("SearchHit", {
                                                               required_field("id", &SearchHit::id),
                                                               field("downloads", &SearchHit::downloads),
                                                               field("likes", &SearchHit::likes),
                                                               field("lastModified", &SearchHit::last_modified),
                                                           });
  return reader;
}

// Changes `text` only on a match, so calls can be chained and their result ignored where the
// prefix is optional.
bool cut_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// "h/" for each host the hub can be reached under, in the order they are tried.
std::vector<std::string> host_prefixes(const HubOrigins& origins) {
  std::vector<std::string> out;
  for (const std::optional<std::string>& host :
       {url_host(origins.hub), std::optional<std::string>(origins.hub_short_host), url_host(origins.mirror)}) {
    // The closing "/" makes the prefix match a complete host, not a longer host name that merely
    // begins the same way.
    if (host && !host->empty()) out.push_back(*host + "/");
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

}  // namespace

Result<std::vector<SearchHit>> decode_search_hits(std::string_view text) {
  return read_json_text(text, list_of(hit_reader()));
}

std::optional<std::pair<std::string, std::string>> repo_id_from_query(std::string_view query,
                                                                      const HubOrigins& origins) {
  std::string_view rest = trim(query);
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (!cut_prefix(rest, "https://")) cut_prefix(rest, "http://");
  cut_prefix(rest, "www.");
  bool had_host = false;
  for (const std::string& prefix : host_prefixes(origins)) {
    if (cut_prefix(rest, prefix)) {
      had_host = true;
      break;
    }
  }
  cut_prefix(rest, "models/");

  std::vector<std::string_view> pieces;
  while (!rest.empty()) {
    const std::size_t cut = rest.find_first_of("/?#");
    // Skips empty pieces, so doubled separators do not shift the owner and name. The pieces are
    // views into `query`, copied only on return.
    if (cut != 0) pieces.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // Behind a known host further pieces are just a page within the repository and are ignored.
  // Without one, "a/b/c" is not taken as an id and is searched as text.
  if (pieces.size() < 2 || (!had_host && pieces.size() > 2)) return std::nullopt;
  // The halves must also be safe as one path piece each: "." and ".." name no repository.
  const std::string repo = fmt::format("{}/{}", pieces[0], pieces[1]);
  if (!is_safe_repo_id(repo)) return std::nullopt;
  return std::make_pair(std::string(pieces[0]), std::string(pieces[1]));
}

// Strips repeated endings too: "model-gguf-GGUF" becomes "model". The search then also finds
// conversions published under other names.
std::string repo_base_name(std::string_view name) {
  while (name.ends_with("-GGUF")) name.remove_suffix(5);
  while (name.ends_with("-gguf")) name.remove_suffix(5);
  return std::string(name);
}

Result<std::vector<SearchHit>> search_hub_models(const Settings& settings, const NetStatus& status,
                                                 std::string_view text, const HubApiOptions& options) {
  // Encoding keeps a "&" or "#" in the user's text inside the search value instead of letting it
  // change the query. At most 40 hits are requested, most downloaded first.
  const std::string path =
      fmt::format("models?search={}&filter=gguf&sort=downloads&direction=-1&limit=40", percent_encode(trim(text)));
  Result<HubReply> reply = hub_api_get(settings, status, path, options);
  if (!reply) return Err(reply.error());
  // The status is tested before the body, so an error page is reported by its HTTP code and not as
  // a parsing failure.
  if (reply->status < 200 || reply->status > 299) return Err(fmt::format("搜索失败：HTTP {}", reply->status));
  if (!reply->body) return Err(fmt::format("解析搜索结果失败：{}", reply->body.error()));
  Result<std::vector<SearchHit>> hits = decode_search_hits(*reply->body);
  if (!hits) return Err(fmt::format("解析搜索结果失败：{}", hits.error()));
  return hits;
}

Result<std::vector<SearchHit>> search_hf(const Settings& settings, const NetStatus& status, std::string_view query,
                                         const HubApiOptions& options) {
  const auto named = repo_id_from_query(query, options.origins);
  if (!named) return search_hub_models(settings, status, query, options);

  const std::string repo = named->first + "/" + named->second;
  const std::string base = repo_base_name(named->second);
  Result<std::vector<SearchHit>> hits = search_hub_models(settings, status, base, options);
  if (!hits) return hits;

  // Compared without regard to ASCII case, since the user may type the id differently from how the
  // hub lists it.
  auto same =
      std::find_if(hits->begin(), hits->end(), [&](const SearchHit& hit) { return ascii_iequal(hit.id, repo); });
  if (same != hits->end()) {
    // Moves the match to the front and keeps the others in order: A, B, C with C matching becomes
    // C, A, B.
    std::rotate(hits->begin(), same, same + 1);
    return hits;
  }
  Result<std::vector<RepoFile>> files = list_repo_files(settings, status, repo, options);
  // The search can miss a repository that does have GGUF files, for example beyond the 40 hits.
  // Its entry gets zero counts and an empty date because the file listing supplies neither. A
  // failed listing is not reported here, so the other hits still reach the user.
  if (files && !files->empty()) hits->insert(hits->begin(), SearchHit{repo, 0, 0, ""});
  if (hits->empty()) {
    // The text before "|" is a fixed marker that sets this case apart from other errors; the
    // sentence after it is for the user.
    return Err(fmt::format(
        "{}|{} 还没有 GGUF 版本。Quillark 只能运行 GGUF 格式的模型，新模型发布后通常几天内会有人（如社区的量化发布者）转换好，到时再搜「{}」就能找到",
        "NO_GGUF", repo, base));
  }
  return hits;
}

// Keeps the order of `hits`, so a named repository placed first stays first in the answer.
Json search_hits_json(const std::vector<SearchHit>& hits) {
  Json out = Json::array();
  for (const SearchHit& hit : hits) {
    Json item = Json::object();
    item["id"] = hit.id;
    item["downloads"] = hit.downloads;
    item["likes"] = hit.likes;
    item["lastModified"] = hit.last_modified;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace quillark
