/*
 * Plays a model hub over HTTP for tests, which fill it with repository records, search answers and
 * file bytes and then point the client at base(). One GET handler takes the requests and tries a
 * scripted reply first, then the ping, the API and the files, and ends in a 404. The stored
 * answers are shared between the test's thread and the server's threads, so setters and handlers
 * take mutex_ around them. They can be changed while the server runs, and later requests see the
 * new state.
 */
#include "support/fake_hub.h"

#include <algorithm>
#include <memory>
#include <string_view>

namespace quillark::testing {

namespace {

// An unset optional leaves its key out instead of writing null, so a test can present a record
// that lacks the field. The "lfs" object depends on lfs_size alone: a sha256 given without it is
// not written.
Json sibling_json(const FakeSibling& s) {
  Json out = Json::object();
  out["rfilename"] = s.rfilename;
  if (s.size) out["size"] = *s.size;
  if (s.lfs_size) {
    Json lfs = Json::object();
    lfs["oid"] = "0000000000000000000000000000000000000000000000000000000000000000";
    lfs["size"] = *s.lfs_size;
    if (s.lfs_sha256) lfs["sha256"] = *s.lfs_sha256;
    lfs["pointerSize"] = 135;
    out["lfs"] = std::move(lfs);
  }
  return out;
}

}  // namespace

FakeReply FakeReply::status_only(int status, std::string body) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// This gives a client that expects JSON a web page instead. The status is the caller's choice, so
// the page can also come with a success code.
FakeReply FakeReply::html(int status) {
  FakeReply r;
  r.status = status;
  r.body = "<!DOCTYPE html><html><head><title>Hub</title></head><body>Sign in</body></html>";
  r.content_type = "text/html; charset=utf-8";
  return r;
}

std::string repo_record_text(const std::vector<FakeSibling>& siblings) {
  Json record = Json::object();
  record["_id"] = "65f0c0ffee";
  record["id"] = "owner/name";
  record["private"] = false;
  record["tags"] = Json::array({"gguf"});
  // Starting from an explicit array makes an empty repository give "siblings": [] and not null.
  Json list = Json::array();
  for (const FakeSibling& s : siblings) list.push_back(sibling_json(s));
  record["siblings"] = std::move(list);
  record["usedStorage"] = 0;
  return record.dump();
}

// Hits keep the order of the vector, and an empty vector gives "[]". Likes, downloads and the date
// are left out when unset.
std::string search_hits_text(const std::vector<FakeHit>& hits) {
  Json list = Json::array();
  for (const FakeHit& h : hits) {
    Json hit = Json::object();
    hit["_id"] = "65f0c0ffee";
    hit["id"] = h.id;
    if (h.likes) hit["likes"] = *h.likes;
    if (h.downloads) hit["downloads"] = *h.downloads;
    hit["private"] = false;
    hit["tags"] = Json::array({"gguf"});
    if (h.last_modified) hit["lastModified"] = *h.last_modified;
    hit["library_name"] = "gguf";
    list.push_back(std::move(hit));
  }
  return list.dump();
}

FakeHub::FakeHub() {
  // The handler is registered before the server starts, so no request can arrive without it. It
  // captures this, which ties it to the object's address: the hub must stay where it was built.
  server_.http().Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  server_.start();
}

std::string FakeHub::base() const {
  std::string url = server_.url("/");
  // The closing slash is removed so that a path such as "/api/models" can be appended without
  // doubling it.
  url.pop_back();
  return url;
}

void FakeHub::set_repo(const std::string& repo, const std::vector<FakeSibling>& siblings) {
  set_repo_body(repo, repo_record_text(siblings));
}

// The body is served as given and need not be valid JSON, which lets a test present a broken
// record. A second call for the same repository replaces the first.
void FakeHub::set_repo_body(const std::string& repo, std::string body) {
  std::lock_guard lock(mutex_);
  repos_[repo] = std::move(body);
}

void FakeHub::set_search(const std::vector<FakeHit>& hits, std::optional<std::string> search) {
  set_search_body(search_hits_text(hits), std::move(search));
}

// With a search text the body answers only that exact text; without one it answers the searches
// that have no entry of their own. An empty text is a key too, and it matches a request that has
// no search parameter.
void FakeHub::set_search_body(std::string body, std::optional<std::string> search) {
  std::lock_guard lock(mutex_);
  if (search) {
    searches_[*search] = std::move(body);
  } else {
    any_search_ = std::move(body);
  }
}

void FakeHub::set_file(const std::string& repo, const std::string& path, std::string bytes) {
  std::lock_guard lock(mutex_);
  // The key joins repository and path, as in "owner/name/dir/a.gguf"; answer_file builds the same
  // key from the request.
  files_[repo + "/" + path] = std::move(bytes);
}

void FakeHub::script(const std::string& path, FakeReply reply) {
  std::lock_guard lock(mutex_);
  // A new script for a path replaces the old one together with its remaining count.
  scripts_[path] = std::move(reply);
}

void FakeHub::set_file_pace(std::uint64_t bytes_per_second) {
  std::lock_guard lock(mutex_);
  file_pace_ = bytes_per_second;
}

std::vector<SeenRequest> FakeHub::requests_to(const std::string& path) const {
  std::vector<SeenRequest> out;
  for (SeenRequest& seen : server_.requests()) {
    // The query is cut off before decoding, so an escaped question mark in a file name stays part
    // of the path. The false keeps a plus sign as it is instead of turning it into a space.
    std::string target = httplib::detail::decode_url(seen.target.substr(0, seen.target.find('?')), false);
    if (target == path) out.push_back(std::move(seen));
  }
  return out;
}

void FakeHub::handle(const httplib::Request& req, httplib::Response& res) {
  const std::string& path = req.path;
  if (answer_scripted(path, res)) return;
  if (path == "/ping") {
    res.set_content("pong", "text/plain");
    return;
  }
  // The longer prefix has to be tried first: "/api/hf/models" also starts with "/api/", and would
  // leave "hf/models", which answer_api does not know.
  for (std::string_view prefix : {std::string_view("/api/hf/"), std::string_view("/api/")}) {
    if (path.rfind(prefix, 0) == 0) {
      answer_api(path.substr(prefix.size()), req, res);
      return;
    }
  }
  if (answer_file(path, res)) return;
  res.status = 404;
  res.set_content("Not Found", "text/plain");
}

bool FakeHub::answer_scripted(const std::string& path, httplib::Response& res) {
  FakeReply reply;
  {
    std::lock_guard lock(mutex_);
    auto found = scripts_.find(path);
    // A count of 0 is used up and lets the request fall through to the normal answers; a negative
    // one never runs out. With times 2, the third request is no longer scripted.
    if (found == scripts_.end() || found->second.times == 0) return false;
    if (found->second.times > 0) --found->second.times;
    // The reply is copied so that the lock is released before a stall, which would otherwise hold
    // up the other requests and the setters.
    reply = found->second;
  }
  switch (reply.kind) {
    case FakeReply::Kind::answer:
      res.status = reply.status;
      for (const auto& [name, value] : reply.headers) res.set_header(name, value);
      if (reply.chunked) {
        // The provider runs after this function has returned, so the body is shared with it and
        // does not refer to the local reply.
        auto body = std::make_shared<std::string>(reply.body);
        res.set_chunked_content_provider(reply.content_type, [body](size_t, httplib::DataSink& sink) {
          // A chunk of length zero marks the end in chunked encoding, so an empty body skips the
          // write and goes straight to done().
          if (!body->empty()) sink.write(body->data(), body->size());
          sink.done();
          return true;
        });
      } else {
        res.set_content(reply.body, reply.content_type);
      }
      return true;
    case FakeReply::Kind::drop:
      res.status = 200;
      // Returning false makes the server break off the transfer: the client has seen a 200 but
      // gets no complete body.
      res.set_chunked_content_provider(reply.content_type, [](size_t, httplib::DataSink&) { return false; });
      return true;
    case FakeReply::Kind::stall:
      // The pause comes before the handler returns, so the client waits for the headers as well as
      // the body.
      server_.pause(reply.stall);
      res.set_content(reply.body, reply.content_type);
      return true;
    case FakeReply::Kind::stall_body:
      res.status = 200;
      slow_body(server_, res, "[", reply.stall, 2);
      return true;
  }
  return false;
}

void FakeHub::answer_api(const std::string& api_path, const httplib::Request& req, httplib::Response& res) {
  std::lock_guard lock(mutex_);
  if (api_path == "models") {
    const std::string search = req.get_param_value("search");
    // The lock is held for the whole function because found points into the map; set_content
    // copies the text before the lock goes.
    auto found = searches_.find(search);
    res.set_content(found != searches_.end() ? found->second : any_search_.value_or("[]"), "application/json");
    return;
  }
  constexpr std::string_view kModels = "models/";
  if (api_path.rfind(kModels, 0) == 0) {
    auto found = repos_.find(api_path.substr(kModels.size()));
    if (found != repos_.end()) {
      res.set_content(found->second, "application/json; charset=utf-8");
      return;
    }
  }
  res.status = 404;
  res.set_content("{\"error\":\"Repository not found\"}", "application/json; charset=utf-8");
}

// The repository is read from the right, so a prefix before the owner does not matter. For
// "/hf/owner/name/resolve/main/dir/a.gguf" the head is "/hf/owner/name", its last slashes are at 9
// and 3, the repository is "owner/name" and the file "dir/a.gguf".
bool FakeHub::answer_file(const std::string& path, httplib::Response& res) {
  // "/{owner}/{name}/resolve/main/{file}", "/hf/..." or "/models/{owner}/{name}/resolve/master/{file}".
  std::size_t at = path.find("/resolve/main/");
  std::size_t skip = std::string_view("/resolve/main/").size();
  if (at == std::string::npos) {
    at = path.find("/resolve/master/");
    skip = std::string_view("/resolve/master/").size();
  }
  if (at == std::string::npos) return false;
  const std::string head = path.substr(0, at);
  const std::size_t name_slash = head.rfind('/');
  // A slash at position 0 means there is no owner. Without this check name_slash - 1 would wrap
  // round to the largest value and the next search would find the same slash again.
  if (name_slash == std::string::npos || name_slash == 0) return false;
  const std::size_t owner_slash = head.rfind('/', name_slash - 1);
  if (owner_slash == std::string::npos) return false;
  const std::string repo = head.substr(owner_slash + 1);
  const std::string file = path.substr(at + skip);

  std::string bytes;
  std::uint64_t pace = 0;
  {
    std::lock_guard lock(mutex_);
    auto found = files_.find(repo + "/" + file);
    if (found == files_.end()) return false;
    bytes = found->second;
    pace = file_pace_;
  }
  // The server itself answers a "Range" request with 206 and Content-Range (or 416 past the end), also
  // for a body from a provider of known length.
  if (pace == 0) {
    res.set_content(std::move(bytes), "application/octet-stream");
    return true;
  }
  auto data = std::make_shared<std::string>(std::move(bytes));
  // One piece goes out every 50 ms, 20 a second: a pace of 1000000 gives pieces of 50000 bytes.
  // The minimum of 1 keeps paces below 20 from giving empty pieces that would never finish.
  const std::size_t piece = std::max<std::size_t>(1, pace / 20);
  res.set_content_provider(data->size(), "application/octet-stream",
                           [this, data, piece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // A pause that reports false ends the transfer early. Otherwise the
                             // server calls again with the next offset, and the smaller of piece
                             // and length keeps the last write within the data.
                             if (!server_.pause(std::chrono::milliseconds(50))) return false;
                             return sink.write(data->data() + offset, std::min(piece, length));
                           });
  return true;
}

}  // namespace quillark::testing
