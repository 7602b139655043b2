// The route list for each status and setting, and the disk check over given volume lists.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "model_download/disk_space.h"
#include "model_download/routes.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

// Checks how build_routes turns settings, network status and download lines into an ordered route
// list, and how the disk check judges a folder against given volumes. The route cases form a
// table: each changes a copy of the default settings, and every resulting route is flattened into
// one line of text, so that order, limits, headers, pin and address are compared together. The
// ModelScope probe and the volume lists are passed in by the tests, so the results do not hang on
// a network or on the machine's disks; only the last test looks at real files and a real volume.
const HubOrigins kOrigins{"https://hub.test", "hub.short", "https://mirror.test", "https://ms.test"};

// One route as a line: label, workers, minimum speed, token, pin, and the URL of a sample file.
std::string describe(DownloadRoute route) {
  // Fills in the workers, minimum speed and timeout printed below. The route is taken by value, so
  // the caller's list stays as it was built.
  set_route_limits(route);
  std::string text = fmt::format("{} | {} | {}", route.label, route.workers,
                                 route.min_speed ? fmt::format("{:.0f}", *route.min_speed) : "-");
  for (const auto& [name, value] : route.headers) text += fmt::format(" | {}: {}", name, value);
  if (route.pin) text += fmt::format(" | pin {}={}", route.pin->host, route.pin->address);
  // The timeout is the same for every route, so it is checked here instead of being repeated in
  // each expected line.
  EXPECT_EQ(route.response_timeout, 45u);
  // The sample name has a slash, which must stay, and a space, which must become %20.
  return text + " | " + route.url_builder("o/n", "sub/f 1.gguf");
}

// One row of the table. `want` lists the routes in the order they are tried; `probe_passes` is
// what the probe would answer, and `probe_asked` whether it may be called at all.
struct RouteCase {
  const char* name;
  NetStatus status;
  std::function<void(Settings&)> set;
  bool probe_passes;
  std::vector<std::string> want;
  bool probe_asked;
};

TEST(RouteList, ForEachStatusAndSetting) {
  const std::string hub =
      "官方源 | 8 | 1048576 | Authorization: Bearer tok | https://hub.test/o/n/resolve/main/sub/f%201.gguf";
  // The same hub route in its other place: confirmed reachable, it leads and must keep up 1048576
  // bytes per second; unchecked, it comes last and has no minimum.
  const std::string hub_last =
      "官方源 | 8 | - | Authorization: Bearer tok | https://hub.test/o/n/resolve/main/sub/f%201.gguf";
  // The token goes to the hub only; ModelScope, the mirror and the lines are expected without an
  // Authorization header.
  const std::string ms = "加速服务 2 | 4 | 1048576 | https://ms.test/models/o/n/resolve/master/sub/f%201.gguf";
  const std::string mirror = "加速服务 | 4 | 1048576 | https://mirror.test/o/n/resolve/main/sub/f%201.gguf";
  const std::string l1 = "高速下载 · 线路1 | 6 | - | https://l1.test/hf/o/n/resolve/main/sub/f%201.gguf";
  const std::string l2 = "高速下载 · 线路2 | 6 | - | https://l2.test:8443/hf/o/n/resolve/main/sub/f%201.gguf";
  // The pin names the bare host, while the address keeps its port 8443.
  const std::string l2_pinned =
      "高速下载 · 线路2 · 指定服务器 | 6 | - | pin l2.test=10.0.0.7 | https://l2.test:8443/hf/o/n/resolve/main/sub/f%201.gguf";
  const NetStatus unchecked{};
  const NetStatus hub_ok{true, true, true, true};
  const NetStatus hub_down{false, true, true, true};
  const NetStatus all_down{false, false, false, true};
  auto none = [](Settings&) {};
  // The probe costs requests, so it is expected only where ModelScope could be used: not when the
  // hub is confirmed, the mirror is off or a custom base is set. With everything down, ModelScope
  // and the lines remain, while mirror and hub drop out.
  const std::vector<RouteCase> cases = {
      {"unchecked", unchecked, none, true, {ms, mirror, l1, l2, hub_last}, true},
      {"unchecked, probe fails", unchecked, none, false, {mirror, l1, l2, hub_last}, true},
      {"hub ok", hub_ok, none, true, {hub, l1, l2}, false},
      {"hub down, mirror ok", hub_down, none, true, {ms, mirror, l1, l2}, true},
      {"everything down", all_down, none, true, {ms, l1, l2}, true},
      {"mirror off", unchecked, [](Settings& s) { s.hf_mirror = "off"; }, true, {l1, l2, hub_last}, false},
      // clang-format off
      {"custom mirror", unchecked, [](Settings& s) { s.custom_mirror = " https://own.test/ "; }, true,
       {l1, l2, "官方源 | 8 | - | Authorization: Bearer tok | https://own.test/o/n/resolve/main/sub/f%201.gguf"}, false},
      // A configured hub base stays a route when the last check found the hub down: that check may
      // predate the mirror, and the base is the user's explicit choice.
      {"custom mirror, hub found down", all_down, [](Settings& s) { s.custom_mirror = "https://own.test"; }, true,
       {l1, l2, "官方源 | 8 | - | Authorization: Bearer tok | https://own.test/o/n/resolve/main/sub/f%201.gguf"}, false},
      {"custom http mirror gets no token", hub_ok, [](Settings& s) { s.custom_mirror = "http://own.test"; }, true,
       {"官方源 | 8 | 1048576 | http://own.test/o/n/resolve/main/sub/f%201.gguf", l1, l2}, false},
      {"pinned preferred line", hub_ok,
       // clang-format on
       [](Settings& s) {
         // A valid address adds a pinned copy of the line ahead of the others. The plain l2 keeps
         // its usual place after l1, so the line can still be reached without the pin.
         s.preferred_line = "https://l2.test:8443";
         s.preferred_ip = "10.0.0.7";
       },
       true,
       {hub, l2_pinned, l1, l2},
       false},
      {"invalid address",
       hub_ok,
       [](Settings& s) {
         s.preferred_line = "https://l2.test:8443";
         // 700 is no valid part of an address, so no pinned route is made. The preferred line
         // still moves ahead of l1.
         s.preferred_ip = "10.0.0.700";
       },
       true,
       {hub, l2, l1},
       false},
      {"padded address",
       hub_ok,
       [](Settings& s) {
         s.preferred_line = "https://l2.test:8443";
         // The address is not trimmed, unlike the token and the custom base: one leading space
         // makes it invalid, with the same result as above.
         s.preferred_ip = " 10.0.0.7";
       },
       true,
       {hub, l2, l1},
       false},
  };
  for (const RouteCase& c : cases) {
    Settings settings = default_settings();
    settings.accel_lines = {"https://l1.test", "https://l2.test:8443"};
    // The spaces must be gone from the header, where "Bearer tok" is expected.
    settings.hf_token = "  tok ";
    // Runs after the common settings, so a case can override them.
    c.set(settings);
    bool asked = false;
    const auto routes = build_routes(settings, c.status, download_lines(settings), kOrigins, [&] {
      asked = true;
      return c.probe_passes;
    });
    std::vector<std::string> got;
    for (const DownloadRoute& r : routes) got.push_back(describe(r));
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(asked, c.probe_asked) << c.name;
  }
}

TEST(RouteList, EachHubRouteKeepsItsOwnCopyOfTheBase) {
  Settings settings = default_settings();
  settings.custom_mirror = "https://first.test";
  // No lines and a failing probe leave the hub route alone in the list.
  auto routes = build_routes(settings, {true, true, true, true}, {}, kOrigins, [] { return false; });
  // The builder is called after this change. If it referred to the settings instead of holding its
  // own text, the address would start with second.test.
  settings.custom_mirror = "https://second.test";
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0].url_builder("o/n", "f.gguf"), "https://first.test/o/n/resolve/main/f.gguf");
}

TEST(DiskSpace, TheLongestLeadingMountDecides) {
  constexpr std::uint64_t GiB = 1ull << 30;
  // Out of length order on purpose, so neither the first nor the last match can pass for the
  // longest. "/dat" with 1 byte would refuse nearly everything below /data if mounts were compared
  // as plain text.
  const std::vector<MountSpace> volumes = {
      {"/", 500 * GiB}, {"/data", 3 * GiB / 2}, {"/data/models", 10 * GiB}, {"/dat", 1}, {"/data", GiB / 2}};
  struct Case {
    const char* folder;
    std::uint64_t need;
    const char* error;  // empty: passes
  };
  // Exactly 10 GiB fits and one byte more does not, although both figures print as 10.0. For
  // /data/other the earlier entry of 1.5 GiB would have passed 1 GiB; the later one of 0.5 GiB
  // refuses it.
  const Case cases[] = {
      {"/data/models/o__n", 10 * GiB, ""},
      {"/data/models/o__n", 10 * GiB + 1,
       "硬盘空间不够：需要 10.0 GB，模型目录所在盘只剩 10.0 GB。可以在设置里换一个模型目录。"},
      // Two entries for /data: the later one counts.
      {"/data/other", GiB, "硬盘空间不够：需要 1.0 GB，模型目录所在盘只剩 0.5 GB。可以在设置里换一个模型目录。"},
      {"/database/x", 100 * GiB, ""},  // "/data" leads by components, not by text: "/" decides
      {"/data/models/o__n", 0, ""},
  };
  for (const Case& c : cases) {
    auto checked = check_disk_space(c.need, c.folder, volumes);
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.folder;
  }
  // No listed mount leads this folder, so its free space is unknown and the check passes, even for
  // 2^62 bytes.
  EXPECT_TRUE(check_disk_space(1ull << 62, "/anything", {{"/elsewhere", 0}}));
}

TEST(DiskSpace, FilesAlreadyInPlaceNeedNoRoom) {
  testing::TempDir dir;
  dir.write("whole.gguf", std::string(10, 'x'));
  dir.write("short.gguf", std::string(4, 'x'));
  const std::vector<HubFile> files = {{"o/n", "whole.gguf", 10, dir / "whole.gguf"},
                                      {"o/n", "short.gguf", 10, dir / "short.gguf"},
                                      {"o/n", "missing.gguf", 7, dir / "missing.gguf"}};
  // 0 + 10 + 7: the whole file needs nothing, and the short one counts with its full 10 bytes, not
  // the 6 it lacks.
  EXPECT_EQ(space_needed(files), 17u);
  EXPECT_EQ(space_needed({files[0]}), 0u);
  // Asks the real machine, so only the presence of an answer can be checked.
  EXPECT_FALSE(destination_volume(dir.path()).empty());
}

}  // namespace
}  // namespace quillark
