/*
 * Plays several release sources on one local HTTP server. The constructor registers the routes:
 * list routes answer with stored texts, and download routes go to `serve_file` with a source name
 * that selects how the file is served. The setters replace those texts, files and modes under the
 * same mutex the handlers take, so a test can change the answers while requests are running.
 */
#include "support/release_server.h"

#include <chrono>
#include <regex>

#include "engine/releases.h"
#include "util/json.h"

namespace quillark::testing {

namespace {

// httplib reads route patterns as regular expressions, so a literal path needs its special
// characters escaped: "/owner/a.b" becomes "/owner/a\.b". In the replacement, "$&" stands for the
// matched character.
std::string regex_escaped(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

std::string repository_name(const std::string& repository) {
  const std::size_t slash = repository.rfind('/');
  return slash == std::string::npos ? repository : repository.substr(slash + 1);
}

}  // namespace

ReleaseServer::ReleaseServer(std::string repository) : repository_(std::move(repository)) {
  auto& http = server_.http();
  http.Get("/api/repos/" + repository_ + "/releases", [this](const httplib::Request& req, httplib::Response& res) {
    // Checked before the status queue is touched, so a rejected request uses up no queued status.
    if (req.get_param_value("per_page") != "8") {
      res.status = 400;
      return;
    }
    std::lock_guard lock(mutex_);
    const int status = github_statuses_.empty() ? 200 : github_statuses_.front();
    // With {403, 200} the first request gets 403 and every later one 200, because the last entry
    // is never removed.
    if (github_statuses_.size() > 1) github_statuses_.erase(github_statuses_.begin());
    res.status = status;
    res.set_content(status == 200 ? github_list_ : R"({"message": "API rate limit exceeded"})", "application/json");
  });
  // Must be registered before the mirror's ".*" route below. Handlers are tried in order, and that
  // route would otherwise look for "releases.json" in the file table.
  http.Get(mirror_files() + "releases.json", [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    res.set_content(mirror_list_, "application/json");
  });
  http.Get("/api/gh/releases", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // Another repository gets an empty list with status 200, not an error.
    res.set_content(req.get_param_value("repo") == repository_ ? line_list_ : "[]", "application/json");
  });
  const std::string download = regex_escaped("/" + repository_ + "/releases/download/") + ".*";
  http.Get("/web" + download, [this](const auto& req, auto& res) { serve_file("github", req, res); });
  http.Get(regex_escaped(mirror_files()) + ".*",
           [this](const auto& req, auto& res) { serve_file("mirror", req, res); });
  http.Get("/gh" + download, [this](const auto& req, auto& res) { serve_file("line", req, res); });
}

void ReleaseServer::start() { server_.start(); }

std::string ReleaseServer::mirror_files() const {
  return "/ms/models/" + std::string(kReleaseMirrorRepository) + "/resolve/master/" + repository_name(repository_) +
         "/";
}

std::string ReleaseServer::asset_json(const std::string& tag, const std::string& name, std::size_t size,
                                      const std::optional<std::string>& sha256) const {
  Json asset = {{"url", "ignored"},
                {"name", name},
                {"size", size},
                {"browser_download_url", github_web() + "/" + repository_ + "/releases/download/" + tag + "/" + name},
                {"digest", sha256 ? Json("sha256:" + *sha256) : Json(nullptr)}};
  return asset.dump();
}

std::string ReleaseServer::release_list(const std::string& tag, const std::vector<std::string>& assets) {
  std::string out = R"([{"tag_name": )" + Json(tag).dump() + R"(, "name": "x", "assets": [)";
  // The assets are already JSON texts, so they are joined as they are; quoting them would turn
  // objects into strings. No assets gives an empty array.
  for (std::size_t i = 0; i < assets.size(); ++i) out += (i ? "," : "") + assets[i];
  return out + "]}]";
}

void ReleaseServer::set_github_list(std::string text, std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  github_list_ = std::move(text);
  github_statuses_ = std::move(statuses);
}

void ReleaseServer::set_mirror_list(std::string text) {
  std::lock_guard lock(mutex_);
  mirror_list_ = std::move(text);
}

void ReleaseServer::set_line_list(std::string text) {
  std::lock_guard lock(mutex_);
  line_list_ = std::move(text);
}

void ReleaseServer::set_file(const std::string& name, std::string bytes) {
  std::lock_guard lock(mutex_);
  files_[name] = std::move(bytes);
}

void ReleaseServer::set_mode(const std::string& source, std::string how) {
  std::lock_guard lock(mutex_);
  modes_[source] = std::move(how);
}

int ReleaseServer::requests_to(const std::string& prefix) const {
  int n = 0;
  for (const auto& r : server_.requests()) n += r.target.starts_with(prefix);
  return n;
}

// Only the last part of the path is looked up, so the same file answers under any release tag.
void ReleaseServer::serve_file(const std::string& source, const httplib::Request& req, httplib::Response& res) {
  std::string body;
  std::string how;
  {
    // The lock covers only the lookup and the copy. Holding it during a slow body would block the
    // setters and the other handlers.
    std::lock_guard lock(mutex_);
    const std::string name = req.path.substr(req.path.rfind('/') + 1);
    const auto file = files_.find(name);
    // A source without a mode, or with one not tested for here, serves the real bytes.
    how = modes_.count(source) ? modes_[source] : "good";
    if (file == files_.end() || how == "missing") {
      res.status = 404;
      return;
    }
    // The length stays right, so a size check alone does not notice the change.
    body = how == "corrupt" ? std::string(file->second.size(), 'x') : file->second;
  }
  if (how == "slow") {
    slow_body(server_, res, body.substr(0, 1024), std::chrono::milliseconds(50));
    return;
  }
  res.set_content(body, "application/octet-stream");
}

}  // namespace quillark::testing
