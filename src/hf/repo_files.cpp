/*
 * Gets a repository's record from the hub and reduces it to the GGUF files that can be downloaded.
 * `list_repo_files` checks the id, makes the request and sorts out the HTTP status before
 * `fetch_repo_info` and `decode_repo_info` parse the body, since those two ignore the status. Each
 * decoded sibling must then pass the name checks before it becomes a `RepoFile`. `is_file_present`
 * works apart from this, judging a file on disk by its length and content.
 */
#include "hf/repo_files.h"

#include <fmt/format.h>

#include <system_error>

#include "gguf/gguf.h"
#include "gguf/model_files.h"
#include "util/json_reader.h"
#include "util/repo_id.h"
#include "util/text.h"

namespace quillark {

namespace {

// The reader is a function-local static: built on first use, thread-safe, then shared by
// reference. Once an "lfs" object is present its "size" is required, while "sha256" may be
// missing.
const RecordReader<Lfs>& lfs_reader() {
  static const RecordReader<Lfs> reader("Lfs", {required_field("size", &Lfs::size), field("sha256", &Lfs::sha256)});
  return reader;
}

const RecordReader<Sibling>& sibling_reader() {
  static const RecordReader<Sibling> reader("Sibling", {
                                                           required_field("rfilename", &Sibling::rfilename),
                                                           field("size", &Sibling::size),
                                                           field("lfs", &Sibling::lfs, optional_of(lfs_reader())),
                                                       });
  return reader;
}

struct RepoInfo {
  std::vector<Sibling> siblings;
};

// Calling `sibling_reader()` here, which in turn calls `lfs_reader()`, makes sure the inner
// readers exist before the outer one is built from them.
const RecordReader<RepoInfo>& repo_info_reader() {
  static const RecordReader<RepoInfo> reader("RepoInfo",
                                             {field("siblings", &RepoInfo::siblings, list_of(sibling_reader()))});
  return reader;
}

}  // namespace

Result<std::vector<Sibling>> decode_repo_info(std::string_view text) {
  Result<RepoInfo> info = read_json_text(text, repo_info_reader());
  if (!info) return Err(info.error());
  return std::move(info->siblings);
}

Result<std::vector<Sibling>> fetch_repo_info(const HubReply& reply) {
  // The body is a result of its own, so a reply can carry a status and still have no readable
  // body.
  if (!reply.body) return Err(reply.body.error());
  return decode_repo_info(*reply.body);
}

std::optional<std::string> listed_sha256(const Sibling& sibling) {
  // The length is checked before the characters, so a listed value with a prefix or a shortened
  // digest gives none rather than a wrong checksum.
  if (!sibling.lfs || !sibling.lfs->sha256 || sibling.lfs->sha256->size() != 64) return std::nullopt;
  std::string hex = ascii_lower(*sibling.lfs->sha256);
  if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return hex;
}

bool is_safe_repo_file_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  // Checked over the whole name once; the loop below then only has to look at the pieces between
  // "/".
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  for (;;) {
    const std::size_t slash = name.find('/');
    const std::string_view piece = name.substr(0, slash);
    // An empty piece covers both "a//b" and a trailing "/" as in "dir/". Names that merely start
    // with dots, such as "..a", pass.
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

Result<std::vector<RepoFile>> list_repo_files(const Settings& settings, const NetStatus& status, std::string_view repo,
                                              const HubApiOptions& options) {
  // Must come before the request, because the id is put into the API path without encoding.
  if (!is_safe_repo_id(repo)) return Err(fmt::format("仓库名不对：{}", repo));
  Result<HubReply> reply = hub_api_get(settings, status, fmt::format("models/{}?blobs=true", repo), options);
  if (!reply) return Err(reply.error());
  if (reply->status == 401 || reply->status == 403) {
    return Err("这个仓库需要授权：请先在 HuggingFace 网页上同意模型协议，并在设置里填写 HF 令牌");
  }
  if (reply->status == 404) return Err(fmt::format("找不到仓库 {}", repo));
  if (reply->status < 200 || reply->status > 299) return Err(fmt::format("获取文件列表失败：HTTP {}", reply->status));
  Result<std::vector<Sibling>> siblings = fetch_repo_info(*reply);
  if (!siblings) return Err(fmt::format("解析文件列表失败：{}", siblings.error()));

  std::vector<RepoFile> files;
  for (Sibling& sibling : *siblings) {
    if (!is_gguf_name(sibling.rfilename)) continue;
    if (!is_safe_repo_file_name(sibling.rfilename)) continue;
    // The large-file size wins over the plain one. A file with neither gets 0, which
    // `is_file_present` takes as "length unknown".
    const std::uint64_t size = sibling.lfs ? sibling.lfs->size : sibling.size.value_or(0);
    std::optional<std::string> sha256 = listed_sha256(sibling);
    files.push_back({std::move(sibling.rfilename), size, std::move(sha256)});
  }
  return files;
}

bool is_file_present(const std::filesystem::path& path, std::uint64_t expected) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return false;
  // With 1000 expected, 901 bytes pass and 900 fail; a longer file also passes.
  if (expected != 0 && size != expected && size <= expected * 9 / 10) return false;
  // Left to last, so the content is examined only for a regular file of plausible length.
  return !explain_non_gguf(path).has_value();
}

}  // namespace quillark
