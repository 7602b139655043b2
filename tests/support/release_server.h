// The places engine releases come from, on one local server: GitHub's release API ("/api") and web
// host ("/web"), the ModelScope release mirror ("/ms") and a download line (its "/api/gh/releases"
// list and "/gh/" files), for one repository ("owner/name").
//
// Each source serves the list text the test sets. GitHub's list answers a queue of statuses in turn
// (the last one kept; empty: 200), a failure with GitHub's rate-limit body, and 400 to a request
// without "per_page=8". Files are served by
// their name (the last part of the path) from one table, and each source serves them as the test says:
// "good", "missing" (404), "corrupt" (as many bytes, all wrong) or "slow" (1 KiB, then 1 KiB per 50 ms
// until the server stops). Every request is recorded by the underlying `LocalServer`.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/local_server.h"

namespace quillark::testing {

class ReleaseServer {
 public:
  explicit ReleaseServer(std::string repository);
  // Answers from now on.
  void start();

  // The origins to hand to the release sources: GitHub's API, GitHub's web host, ModelScope.
  std::string github_api() const { return server_.url("/api"); }
  std::string github_web() const { return server_.url("/web"); }
  std::string modelscope() const { return server_.url("/ms"); }
  // A download line's address.
  std::string line() const { return "http://localhost:" + std::to_string(server_.port()); }

  // One asset as GitHub lists it (with `digest` when `sha256` is given), downloaded from GitHub's web host.
  std::string asset_json(const std::string& tag, const std::string& name, std::size_t size,
                         const std::optional<std::string>& sha256 = std::nullopt) const;
  // A release list of one release with these assets (`asset_json` texts).
  static std::string release_list(const std::string& tag, const std::vector<std::string>& assets);

  void set_github_list(std::string text, std::vector<int> statuses = {});
  void set_mirror_list(std::string text);
  void set_line_list(std::string text);
  void set_file(const std::string& name, std::string bytes);
  // How "github", "mirror" or "line" serves files from now on.
  void set_mode(const std::string& source, std::string how);

  // Requests whose target begins with `prefix`.
  int requests_to(const std::string& prefix) const;
  // The mirror's file path prefix: "/ms/models/<mirror repository>/resolve/master/<name>/".
  std::string mirror_files() const;
  LocalServer& server() { return server_; }

 private:
  void serve_file(const std::string& source, const httplib::Request& req, httplib::Response& res);

  std::string repository_;
  LocalServer server_;
  mutable std::mutex mutex_;
  std::vector<int> github_statuses_;
  std::string github_list_ = "[]", mirror_list_ = "[]", line_list_ = "[]";
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> modes_;
};

}  // namespace quillark::testing
