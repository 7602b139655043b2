// A fake model hub on a LocalServer (127.0.0.1), serving the shapes of the real hub's API and files.
//
// One instance plays any of the sources the program uses, by the paths it is asked for:
//   hub, public mirror     /api/models?search=...        the search array
//                          /api/models/{owner}/{name}    the repository record (siblings, size, lfs.size)
//                          /{owner}/{name}/resolve/main/{path}
//   download line          /api/hf/models..., /hf/{owner}/{name}/resolve/main/{path}, /ping
//   ModelScope             /models/{owner}/{name}/resolve/master/{path}
// Files answer "Range: bytes=a-b" with 206 and a Content-Range, else 200 with the whole body. A path may
// be scripted with another answer (any status, body and content type, an HTML page, a reply without a
// declared length, a connection dropped after the head, a stall before the head or in the body) for
// every request or for the first few. Every request is recorded with its headers (`requests()`).
// Paths are compared decoded, as the server received them; `SeenRequest::target` keeps the raw bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/local_server.h"
#include "util/json.h"

namespace quillark::testing {

// One file of a repository record.
struct FakeSibling {
  std::string rfilename;
  std::optional<std::uint64_t> size;      // "size", left out when none
  std::optional<std::uint64_t> lfs_size;  // "lfs": {"size": ...}, left out when none
  std::optional<std::string> lfs_sha256;  // "lfs": {..., "sha256": ...} beside the size
};

// One search hit; the optional keys are left out when none.
struct FakeHit {
  std::string id;
  std::optional<std::uint64_t> downloads;
  std::optional<std::uint64_t> likes;
  std::optional<std::string> last_modified;
};

// What a scripted path answers instead of its normal reply.
struct FakeReply {
  enum class Kind {
    answer,      // `status`, `body`, `content_type`, `headers`
    drop,        // the head of a chunked 200, then the connection closes before any body byte
    stall,       // nothing for `stall` (then a 200 with `body`), as a server that never answers
    stall_body,  // the head and the first byte of a chunked 200, then nothing for `stall`
  };
  Kind kind = Kind::answer;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;  // answer: send the body in chunks, without a Content-Length
  std::chrono::milliseconds stall{std::chrono::seconds(30)};
  int times = -1;  // how many requests get this answer; -1 every one

  static FakeReply status_only(int status, std::string body = "{\"error\":\"scripted\"}");
  static FakeReply html(int status = 200);
};

class FakeHub {
 public:
  FakeHub();  // listening at once
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  // "http://127.0.0.1:<port>", the base to give as hub, mirror, ModelScope or line.
  std::string base() const;
  LocalServer& server() { return server_; }

  // The record of `models/{repo}`: the siblings in this order. A repository never set answers 404.
  void set_repo(const std::string& repo, const std::vector<FakeSibling>& siblings);
  // The record of `models/{repo}` as raw text (for malformed records).
  void set_repo_body(const std::string& repo, std::string body);
  // The hits answered to a search for `search` (decoded); `std::nullopt`: to every other search.
  // Without any set, a search answers [].
  void set_search(const std::vector<FakeHit>& hits, std::optional<std::string> search = std::nullopt);
  void set_search_body(std::string body, std::optional<std::string> search = std::nullopt);
  // The bytes of `path` in `repo`, served under every source's file path.
  void set_file(const std::string& repo, const std::string& path, std::string bytes);
  // `path` (decoded, without the query, e.g. "/api/models/o/n") answers `reply` from now on.
  void script(const std::string& path, FakeReply reply);
  // File bodies are sent at about `bytes_per_second` from now on (a piece every 50 ms; ranges still
  // honoured), as a slow route; 0 sends them at once.
  void set_file_pace(std::uint64_t bytes_per_second);

  std::vector<SeenRequest> requests() const { return server_.requests(); }
  // The requests whose decoded path is `path`.
  std::vector<SeenRequest> requests_to(const std::string& path) const;

 private:
  void handle(const httplib::Request& req, httplib::Response& res);
  bool answer_scripted(const std::string& path, httplib::Response& res);
  void answer_api(const std::string& api_path, const httplib::Request& req, httplib::Response& res);
  bool answer_file(const std::string& path, httplib::Response& res);

  mutable std::mutex mutex_;
  std::map<std::string, std::string> repos_;     // repo -> record text
  std::map<std::string, std::string> searches_;  // search text -> reply text
  std::optional<std::string> any_search_;
  std::map<std::string, std::string> files_;  // "repo/path" -> bytes
  std::map<std::string, FakeReply> scripts_;
  std::uint64_t file_pace_ = 0;
  LocalServer server_;  // last: stopped before the tables its handler reads
};

// The JSON text of a repository record and of a search array, as the hub writes them.
std::string repo_record_text(const std::vector<FakeSibling>& siblings);
std::string search_hits_text(const std::vector<FakeHit>& hits);

}  // namespace quillark::testing
