// `download_model` through the test host, as the page calls it, with the hub base (`custom_mirror`) and
// a download line (`accel_lines`) on local addresses: the line is down, the hub base serves the file
// slowly. The host is killed with SIGKILL mid-file; a new host continues the part to the right bytes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "download/finalise.h"
#include "fault_server.h"
#include "settings/settings.h"
#include "support/fake_hub.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"
#include "support/testhost_client.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::request;

constexpr std::uint64_t MiB = 1024 * 1024;

// The hub base answers the repository's listing with `record` and serves its files honestly.
void serve_listing(testing::FaultServer& hub, std::string record) {
  hub.set_handler([&hub, record = std::move(record)](const testing::FaultRequest& req, std::size_t) {
    if (req.target.starts_with("/api/models/owner/name")) {
      testing::FaultReply listing;
      listing.body = record;
      listing.header("Content-Type", "application/json");
      return listing;
    }
    return hub.serve(req);
  });
}

// The settings of a host below `root` whose hub base is `hub` and whose download line is down; gives the
// folder the repository's files go to.
fs::path write_host_settings(const testing::TempDir& root, const testing::FaultServer& hub) {
  Settings settings = default_settings();
  settings.models_dir = (root / "models").string();
  settings.custom_mirror = hub.url("");
  settings.accel_lines = {"http://127.0.0.1:" + std::to_string(testing::closed_port())};
  settings.hf_mirror = "off";
  root.write("data/Quillark/settings.json", write_settings_text(settings));
  return root / "models" / "owner__name";
}

TEST(ModelDownloadHost, AKilledDownloadContinuesAfterARestart) {
  testing::GgufWriter header(3);
  header.str("general.architecture", "llama");
  std::string model = header.bytes();
  model += testing::pattern_bytes(12 * MiB - model.size(), 12);
  const std::string path_in_repo = "Model-Q4_K_M.gguf";

  // The download line is down; the hub base lists the repository and serves the file at 4 MB/s.
  testing::FaultServer hub;
  hub.set_content("/owner/name/resolve/main/" + path_in_repo, model);
  hub.set_rate_limit(4'000'000);
  serve_listing(hub, testing::repo_record_text({{path_in_repo, std::nullopt, model.size()}}));

  testing::TempDir root;
  const fs::path destination = write_host_settings(root, hub) / path_in_repo;
  const Json download = request("download_model", {{"repo", "owner/name"}, {"quant", "Q4_K_M"}, {"vision", false}});

  {
    testing::TestHostClient host({.root = root.path()});
    Json first = download;
    first["id"] = 1;
    host.send(first.dump());
    // Wait until the hub base has sent a few MiB, then pull the plug.
    bool under_way = false;
    for (std::size_t n = 1; n < 10000 && !under_way; ++n) {
      const auto lines = host.wait_lines(n);
      ASSERT_GE(lines.size(), n) << "the download never got under way";
      const Json& last = lines[n - 1];
      ASSERT_FALSE(last.contains("id")) << last.dump();
      under_way = last.value("event", "") == "download-progress" && last["payload"]["route"] == "官方源" &&
                  last["payload"]["done"].get<std::uint64_t>() >= 3 * MiB;
    }
    host.kill();
  }
  const auto part_length = fs::file_size(fs::path(destination.native() + ".part"));
  EXPECT_GE(part_length, 2 * MiB);
  EXPECT_LT(part_length, model.size());

  const std::size_t before = hub.request_count();
  const auto replies = testing::call_testhost({download}, {.root = root.path()}).replies;
  ASSERT_TRUE(replies[0].contains("ok")) << replies[0].dump();
  EXPECT_EQ(replies[0]["ok"], destination.string());
  EXPECT_EQ(file_sha256(destination), file_sha256(root.write("expected.bin", model)));
  // The restart asked the hub base only for what the part did not hold.
  const auto requests = hub.requests();
  ASSERT_GT(requests.size(), before);
  const auto range = requests.back().range();
  ASSERT_TRUE(range);
  EXPECT_GE(range->first, 2 * MiB);
}

// The host is killed mid-file, and while it is down the file on the hub base is replaced by another of
// the same size. The next host never finishes a file of both versions: where the server names its
// versions, the resumed range asks "If-Range" and gets the new file whole; where it names none, the
// SHA-256 the hub lists refuses the spliced file (deleted) and the next pass fetches it whole.
TEST(ModelDownloadHost, AFileReplacedWhileTheHostWasDownIsNeverSpliced) {
  testing::GgufWriter header(3);
  header.str("general.architecture", "llama");
  const std::string head = header.bytes();
  const std::string first = head + testing::pattern_bytes(12 * MiB - head.size(), 12);
  const std::string second = head + testing::pattern_bytes(12 * MiB - head.size(), 13);
  const std::string path_in_repo = "Model-Q4_K_M.gguf";
  testing::TempDir sums;
  const std::string second_sha = *file_sha256(sums.write("second.bin", second));

  for (const bool validators : {true, false}) {
    SCOPED_TRACE(validators ? "the server names versions" : "the hub lists the SHA-256");
    testing::FaultServer hub;
    hub.set_validators(validators);
    hub.set_content("/owner/name/resolve/main/" + path_in_repo, first);
    hub.set_rate_limit(4'000'000);
    serve_listing(hub, testing::repo_record_text({{path_in_repo, std::nullopt, first.size(),
                                                   validators ? std::nullopt : std::optional(second_sha)}}));

    testing::TempDir root;
    const fs::path destination = write_host_settings(root, hub) / path_in_repo;
    const Json download = request("download_model", {{"repo", "owner/name"}, {"quant", "Q4_K_M"}, {"vision", false}});
    const std::vector<std::pair<std::string, std::string>> quick = {
        {"QUILLARK_TEST_DOWNLOAD_TIMINGS", "pause_step=10,retry_wait=10"}};
    {
      testing::TestHostClient host({.root = root.path(), .env = quick});
      Json started = download;
      started["id"] = 1;
      host.send(started.dump());
      bool under_way = false;
      for (int i = 0; i < 20000 && !under_way; ++i) {
        std::error_code ec;
        under_way = fs::file_size(fs::path(destination.native() + ".part"), ec) >= 3 * MiB && !ec;
        if (!under_way) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(under_way) << "the download never got under way";
      host.kill();
    }
    hub.set_content("/owner/name/resolve/main/" + path_in_repo, second);  // the same size, other bytes
    hub.set_rate_limit(0);

    const std::size_t before = hub.request_count();
    const testing::HostReplies ran = testing::call_testhost({download}, {.root = root.path(), .env = quick});
    ASSERT_TRUE(ran.replies[0].contains("ok")) << ran.replies[0].dump();
    EXPECT_EQ(file_sha256(destination), second_sha);
    // The file requests of the second host: the resumed range, then, only after a refused splice, the
    // whole file again.
    std::vector<std::string> asked;
    const auto requests = hub.requests();
    for (std::size_t i = before; i < requests.size(); ++i) {
      if (requests[i].target.starts_with("/api/")) continue;
      asked.push_back(requests[i].range() ? "range" : "whole");
      if (requests[i].range()) {
        EXPECT_EQ(requests[i].header("If-Range").has_value(), validators);
      }
    }
    EXPECT_EQ(asked, (validators ? std::vector<std::string>{"range"} : std::vector<std::string>{"range", "whole"}));
  }
}

}  // namespace
}  // namespace quillark
