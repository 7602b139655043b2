// The pure rules of getting an engine: release records and name checks, the release sources and
// their address builders, the build choice for Windows and Linux names, the CUDA helpers, and the
// server split of a download line (with a scripted resolver).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/build_choice.h"
#include "engine/releases.h"
#include "util/cancel.h"

namespace quillark {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The three bases are, in order, the release API, the web host for downloads, and the mirror host.
// Passing them in lets the tests compare whole addresses without any network access.
const ReleaseOrigins kOrigins{"https://api.gh.test", "https://gh.test", "https://ms.test"};

// ---- release records ----

TEST(ReleaseList, ReadsStrictlyAndKeepsDigests) {
  // The JSON below spells this digest in upper case, so the later comparison shows that reading
  // strips the `sha256:` prefix and lowers the hex digits.
  const std::string hex(64, 'a');
  // Unknown fields such as `url` and `extra` are skipped, nested values included. A null digest or
  // one of another algorithm leaves `sha256` empty instead of failing the list.
  auto read = parse_release_list(R"([{"tag_name": "b1", "url": "x", "assets": [
      {"name": "a.zip", "size": 10, "browser_download_url": "https://gh.test/a.zip", "digest": "sha256:)" +
                                 std::string(64, 'A') + R"(", "extra": {"k": [1]}},
      {"name": "b.zip", "size": 18446744073709551615, "browser_download_url": "u", "digest": null},
      {"name": "c.zip", "size": 0, "browser_download_url": "u", "digest": "md5:abc"}]},
    {"tag_name": "b0", "assets": []}])");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].assets[0].sha256, hex);
  // This is 2^64 - 1. Reading the number through a double would round it to 2^64, so the match
  // needs true unsigned 64-bit parsing.
  EXPECT_EQ((*read)[0].assets[1].size, 18446744073709551615ull);
  EXPECT_EQ((*read)[0].assets[1].sha256, std::nullopt);
  EXPECT_EQ((*read)[0].assets[2].sha256, std::nullopt);
  // An empty `assets` array is a valid release, whereas leaving the field out fails the list, as
  // the last check of this test shows.
  EXPECT_TRUE((*read)[1].assets.empty());

  const char* asset = R"({"name": "a", "size": %s, "browser_download_url": "u"})";
  // A size must be written as a plain non-negative integer. Even 1e3, which is a whole number, is
  // refused for its exponent form.
  for (const char* size : {"1.5", "-1", "1e3"}) {
    char text[256];
    std::snprintf(text, sizeof text, asset, size);
    EXPECT_FALSE(parse_release_list(std::string(R"([{"tag_name": "b1", "assets": [)") + text + "]}]")) << size;
  }
  // In turn: an asset without a size, a repeated key, an object where the list belongs, and a
  // release without a tag. One bad record fails the whole list, so callers get no partial result.
  for (const char* bad :
       {R"([{"tag_name": "b1", "assets": [{"name": "a", "browser_download_url": "u"}]}])",
        R"([{"tag_name": "b1", "tag_name": "b2", "assets": []}])", R"({"message": "rate"})", R"([{"assets": []}])"}) {
    EXPECT_FALSE(parse_release_list(bad)) << bad;
  }
  EXPECT_THAT(parse_release_list(R"([{"tag_name": "b1"}])").error(), HasSubstr("missing field `assets`"));
}

TEST(ReleaseList, UnsafeTagsAndAssetNamesNeverReachTheDisk) {
  for (const char* tag : {"b1", "v1.2_rc-3", "B.1"}) EXPECT_TRUE(is_safe_tag(tag)) << tag;
  // Dots are fine inside a tag, but a tag that is just "." or ".." would name a directory.
  // Separators, spaces and non-ASCII letters are refused too.
  for (const char* tag : {"", ".", "..", "../x", "a/b", "a b", "b1\\", "ü"}) EXPECT_FALSE(is_safe_tag(tag)) << tag;
  for (const char* name : {"", ".", "..", "../../x-bin-ubuntu-x64.tar.gz", "a/b.zip", "a\\b.zip"}) {
    EXPECT_FALSE(is_plain_file_name(name)) << name;
  }
  // The explicit length keeps the embedded NUL in the string. Built from the literal alone, it
  // would end at "a", which is an ordinary name.
  EXPECT_FALSE(is_plain_file_name(std::string("a\0b", 3)));

  // An unsafe tag drops its whole release even when the asset inside has a good name. Under a safe
  // tag only the offending asset goes, so b2 survives with one of its two assets.
  std::vector<Release> kept = keep_safe_releases(
      {{"../evil", {{"llama-b1-bin-ubuntu-x64.tar.gz", 1, "u", {}}}},
       {"b2", {{"../../llama-b2-bin-ubuntu-x64.tar.gz", 1, "u", {}}, {"llama-b2-bin-ubuntu-x64.tar.gz", 1, "u", {}}}}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].tag_name, "b2");
  ASSERT_EQ(kept[0].assets.size(), 1u);
  EXPECT_EQ(kept[0].assets[0].name, "llama-b2-bin-ubuntu-x64.tar.gz");
}

// ---- sources and builders ----

TEST(ReleaseSources, OrderLabelsAndAddresses) {
  Settings settings;
  // One line ends in a slash and the other does not, and the mirror has spaces and extra slashes
  // around it. The addresses expected below contain single joining slashes, so the builders must
  // normalise what the user typed.
  settings.accel_lines = {"https://one.test/", "https://two.test"};
  settings.github_mirror = "  https://proxy.test/// ";
  const std::string asset = "https://gh.test/ggml-org/llama.cpp/releases/download/b1/x.zip";

  auto labels = [](const std::vector<ReleaseSource>& sources) {
    std::vector<std::string> out;
    for (const auto& s : sources) out.push_back(s.label);
    return out;
  };
  // The flag only moves the official source: false puts it last, true puts it first. The other
  // sources keep their relative order, with the lines in the order of the settings.
  const auto down = engine_release_sources(settings, false, "ggml-org/llama.cpp", kOrigins);
  EXPECT_THAT(labels(down), ElementsAre("国内源（免费）", "镜像 · 线路1", "镜像 · 线路2", "GitHub 官方"));
  const auto up = engine_release_sources(settings, true, "ggml-org/llama.cpp", kOrigins);
  // This is an assertion because the checks below index into `up`; a shorter list has to stop the
  // test before they run.
  ASSERT_THAT(labels(up), ElementsAre("GitHub 官方", "国内源（免费）", "镜像 · 线路1", "镜像 · 线路2"));

  EXPECT_EQ(up[0].list_url, "https://api.gh.test/repos/ggml-org/llama.cpp/releases?per_page=8");
  // The mirror is put in front of the complete original address, scheme included. It applies to
  // the download only: the list address above still goes straight to the API base.
  EXPECT_EQ(up[0].asset_url(asset), "https://proxy.test/" + asset);
  EXPECT_EQ(up[1].list_url,
            "https://ms.test/models/varnostel/llama.cpp-releases/resolve/master/llama.cpp/releases.json");
  // The part up to `releases/download/` is swapped for the mirror folder, and `b1/x.zip` is
  // carried over unchanged.
  EXPECT_EQ(up[1].asset_url(asset),
            "https://ms.test/models/varnostel/llama.cpp-releases/resolve/master/llama.cpp/b1/x.zip");
  // The prefix comparison is case-sensitive, so an address with `GGML-org` is not recognised and
  // comes back untouched.
  EXPECT_EQ(up[1].asset_url("https://gh.test/GGML-org/llama.cpp/releases/download/b1/x.zip"),
            "https://gh.test/GGML-org/llama.cpp/releases/download/b1/x.zip");
  EXPECT_EQ(up[2].list_url, "https://one.test/api/gh/releases?repo=ggml-org/llama.cpp");
  EXPECT_EQ(up[2].asset_url(asset), "https://one.test/gh/ggml-org/llama.cpp/releases/download/b1/x.zip");

  // This trims down to nothing, which counts as no mirror, so the asset address is returned as it
  // was.
  settings.github_mirror = " / ";
  EXPECT_EQ(engine_release_sources(settings, true, "solo", kOrigins)[0].asset_url(asset), asset);
  // The mirror folder is named after the part of the repository behind the slash. A name without a
  // slash, like `solo`, is used whole.
  EXPECT_THAT(engine_release_sources(settings, true, "solo", kOrigins)[1].list_url,
              HasSubstr("/master/solo/releases.json"));
}

TEST(ReleaseSources, Builders) {
  EXPECT_EQ(mirror_prefix_builder("")("https://a/x"), "https://a/x");
  // Each occurrence of the host is replaced, not just the leading one, so an address nested in the
  // query also goes through the line.
  EXPECT_EQ(line_gh_builder("https://gh.test", "https://l.test")("https://gh.test/a?u=https://gh.test/b"),
            "https://l.test/gh/a?u=https://l.test/gh/b");
  EXPECT_EQ(line_gh_builder("https://gh.test", "https://l.test")("https://other/x"), "https://other/x");
  // The builder does not tidy its target: a target ending in a slash gives a double slash in the
  // result.
  EXPECT_EQ(prefix_swap_builder("https://gh.test/r/", "https://m.test/")("https://gh.test/r/b1/x"),
            "https://m.test//b1/x");
}

TEST(ReleaseSources, RuntimePackagesGoLast) {
  // The prefix is looked for at the start of the file name, ignoring case, so
  // `llama-cudart-b2.zip` is not a runtime package. The root path has an empty file name and must
  // be handled as an ordinary entry.
  std::vector<std::filesystem::path> paths = {"/d/cudart-llama-bin-win-cuda-12.4-x64.zip", "/d/llama-b1-bin.zip",
                                              "/d/CUDART-x.zip", "/d/llama-cudart-b2.zip", "/"};
  split_cudart_archives(paths);
  // Both groups keep their original order, so the split is a stable partition.
  EXPECT_THAT(paths, ElementsAre("/d/llama-b1-bin.zip", "/d/llama-cudart-b2.zip", "/",
                                 "/d/cudart-llama-bin-win-cuda-12.4-x64.zip", "/d/CUDART-x.zip"));
}

// ---- servers of a download line ----

TEST(DownloadServers, OneChoicePerAddressUnlessThereAreFewerThanTwo) {
  // Builds options whose resolver ignores the host and returns a fixed list. The list is captured
  // by value because the resolver is called after this lambda has returned.
  auto with = [](std::vector<std::string> addresses) {
    ServerResolveOptions options;
    options.resolve = [addresses](const std::string&) -> Result<std::vector<std::string>> { return addresses; };
    return options;
  };
  const std::string url = "https://line.test/gh/x.zip";
  const auto three = resolve_download_servers(url, with({"10.0.0.1", "10.0.0.2", "10.0.0.1"}));
  ASSERT_EQ(three.size(), 3u);
  // Each choice pins the host of the address to one server, and the label counts positions from 1.
  EXPECT_EQ(three[0], (ServerChoice{RoutePin{"line.test", "10.0.0.1"}, " · 服务器1"}));
  EXPECT_EQ(three[2], (ServerChoice{RoutePin{"line.test", "10.0.0.1"}, " · 服务器3"}));

  // A single default choice, the result whenever there is nothing to choose between.
  const std::vector<ServerChoice> plain = {ServerChoice{}};
  // Both texts spell the same IPv6 address, so the comparison works on the parsed value. Merging
  // leaves one address, which is fewer than two.
  EXPECT_EQ(resolve_download_servers(url, with({"::1", "0:0::1"})), plain);  // adjacent equal
  EXPECT_EQ(resolve_download_servers(url, with({"10.0.0.1"})), plain);
  // A failed lookup is not reported to the caller; it falls back to the plain choice.
  ServerResolveOptions failing;
  failing.resolve = [](const std::string&) -> Result<std::vector<std::string>> { return Err("no such host"); };
  EXPECT_EQ(resolve_download_servers(url, failing), plain);
  // The watched resolver would return two addresses, so the plain result and this flag together
  // show that no lookup is made for a literal address or an address without a host.
  bool asked = false;
  ServerResolveOptions watched;
  watched.resolve = [&](const std::string&) -> Result<std::vector<std::string>> {
    asked = true;
    return std::vector<std::string>{"10.0.0.1", "10.0.0.2"};
  };
  EXPECT_EQ(resolve_download_servers("https://10.1.2.3/x", watched), plain);  // a literal
  EXPECT_EQ(resolve_download_servers("no-scheme/x", watched), plain);         // no host
  EXPECT_FALSE(asked);

  // A lookup that outlasts the limit gives the plain choice; the late answer is dropped.
  CancelFlag release = make_cancel_flag();
  ServerResolveOptions slow;
  slow.limit = std::chrono::milliseconds(1);
  // The lookup holds its own copy of the flag handle, since it can still be running after the call
  // below has given up. It waits up to 30 seconds against a limit of 1 millisecond, so the limit
  // reliably wins.
  slow.resolve = [release](const std::string&) -> Result<std::vector<std::string>> {
    release->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    return std::vector<std::string>{"10.0.0.1", "10.0.0.2"};
  };
  EXPECT_EQ(resolve_download_servers(url, slow), plain);
  // Wakes the abandoned lookup, which would otherwise keep waiting for the rest of its 30 seconds.
  release->cancel();
}

// ---- build choice ----

Asset named(std::string name) { return Asset{std::move(name), 1, "https://gh.test/x/" + name, {}}; }

// Holds every kind of archive the choice has to tell apart: CPU, Vulkan and two CUDA builds for
// x64, the matching runtime packages, an ARM64 build and one for another system.
Release windows_release() {
  return Release{"b6000",
                 {named("llama-b6000-bin-win-cpu-x64.zip"), named("llama-b6000-bin-win-cpu-arm64.zip"),
                  named("llama-b6000-bin-win-vulkan-x64.zip"), named("llama-b6000-bin-win-cuda-12.4-x64.zip"),
                  named("llama-b6000-bin-win-cuda-13.1-x64.zip"), named("cudart-llama-bin-win-cuda-12.4-x64.zip"),
                  named("cudart-llama-bin-win-cuda-13.1-x64.zip"), named("llama-b6000-bin-macos-arm64.zip")}};
}

// Driver text and CUDA version are set separately, so a case can exercise a limit taken from
// either one, or no limit at all. `primary_gpu` is an index into `gpus`.
HardwareInfo nvidia(std::string name, std::string driver, std::optional<std::string> cuda) {
  HardwareInfo hw;
  hw.backend = "cuda";
  GpuInfo gpu;
  gpu.name = std::move(name);
  gpu.driver = std::move(driver);
  gpu.cuda_version = std::move(cuda);
  hw.gpus = {gpu};
  hw.primary_gpu = 0;
  return hw;
}

TEST(BuildChoice, WindowsNames) {
  struct Case {
    const char* what;
    HardwareInfo hw;
    std::vector<std::string> only;  // empty: the whole release
    std::optional<std::string> asset;
    std::optional<std::string> cudart;
    std::string variant;
  };
  HardwareInfo vulkan;
  vulkan.backend = "vulkan";
  HardwareInfo metal;
  metal.backend = "metal";
  // Normally the newest CUDA build not above the limit wins, and the oldest when none fits or no
  // limit is known. Driver 31.0.15.5222 ends in the digits 55222, read as 552.22, which gives
  // 12.0; both builds lie above that, so 12.4 is taken. New-generation cards are not given 12.4:
  // with 13.0 they get 13.1, with 12.8 or no limit they get Vulkan. Without a usable CUDA archive
  // the choice falls to Vulkan, then to CPU.
  const std::vector<Case> cases = {
      // clang-format off
      {"driver 552 caps at 12.0: the oldest build", nvidia("RTX 4090", "31.0.15.5222", {}), {},
       "llama-b6000-bin-win-cuda-12.4-x64.zip", "cudart-llama-bin-win-cuda-12.4-x64.zip", "cuda-12.4"},
      {"cuda 12.4 among 11.7, 12.4, 13.1", nvidia("RTX 4090", "", "12.4"),
       {"llama-b6000-bin-win-cuda-11.7-x64.zip", "llama-b6000-bin-win-cuda-12.4-x64.zip",
        "llama-b6000-bin-win-cuda-13.1-x64.zip"},
       "llama-b6000-bin-win-cuda-12.4-x64.zip", {}, "cuda-12.4"},
      {"cuda 12.2 below every build", nvidia("RTX 4090", "", "12.2"), {}, "llama-b6000-bin-win-cuda-12.4-x64.zip",
       "cudart-llama-bin-win-cuda-12.4-x64.zip", "cuda-12.4"},
      {"driver 581 is (13, 0): 13.1 is above it", nvidia("RTX 4090", "32.0.15.8129", {}), {},
       "llama-b6000-bin-win-cuda-12.4-x64.zip", "cudart-llama-bin-win-cuda-12.4-x64.zip", "cuda-12.4"},
      {"driver 442: no limit, the oldest", nvidia("RTX 4090", "26.21.14.4250", {}), {},
       "llama-b6000-bin-win-cuda-12.4-x64.zip", "cudart-llama-bin-win-cuda-12.4-x64.zip", "cuda-12.4"},
      {"new generation with 12.8: nothing fits, Vulkan", nvidia("NVIDIA GeForce RTX 5060 Ti", "", "12.8"), {},
       "llama-b6000-bin-win-vulkan-x64.zip", {}, "vulkan"},
      {"new generation with 13.0", nvidia("NVIDIA B200", "", "13.0"), {}, "llama-b6000-bin-win-cuda-13.1-x64.zip",
       "cudart-llama-bin-win-cuda-13.1-x64.zip", "cuda-13.1"},
      {"new generation without limit", nvidia("NVIDIA DGX Spark", "", {}), {}, "llama-b6000-bin-win-vulkan-x64.zip", {},
       "vulkan"},
      {"old generation drops 13", nvidia("NVIDIA GeForce GTX 1080", "", "13.0"), {},
       "llama-b6000-bin-win-cuda-12.4-x64.zip", "cudart-llama-bin-win-cuda-12.4-x64.zip", "cuda-12.4"},
      {"cuda without cuda and vulkan archives", nvidia("RTX 4090", "", "12.4"), {"llama-b6000-bin-win-cpu-x64.zip"},
       "llama-b6000-bin-win-cpu-x64.zip", {}, "cpu"},
      {"vulkan", vulkan, {}, "llama-b6000-bin-win-vulkan-x64.zip", {}, "vulkan"},
      {"metal takes the CPU build", metal, {}, "llama-b6000-bin-win-cpu-x64.zip", {}, "cpu"},
      {"no win-cpu-x64, but cpu", metal, {"llama-b6000-bin-win-avx2-cpu-x64.zip"}, "llama-b6000-bin-win-avx2-cpu-x64.zip",
       {}, "cpu"},
      {"only ARM64 and cudart archives", metal, {"llama-b6000-bin-win-cpu-arm64.zip", "cudart-llama-bin-win-cpu-x64.zip"},
       {}, {}, ""},
      // clang-format on
  };
  for (const Case& c : cases) {
    // Built anew for each case, because a case with its own asset list overwrites the assets.
    Release release = windows_release();
    if (!c.only.empty()) {
      release.assets.clear();
      for (const auto& n : c.only) release.assets.push_back(named(n));
    }
    std::optional<EngineBuild> build = choose_engine_build(release, c.hw, windows_asset_rules());
    // The case ends here when no build is expected, since the checks below dereference the result.
    if (!c.asset) {
      EXPECT_EQ(build, std::nullopt) << c.what;
      continue;
    }
    ASSERT_TRUE(build) << c.what;
    EXPECT_EQ(build->asset.name, *c.asset) << c.what;
    // The runtime package is reduced to an optional name, so a package that is wrongly present
    // fails the check just like one that is missing.
    EXPECT_EQ(build->cudart ? std::optional(build->cudart->name) : std::nullopt, c.cudart) << c.what;
    EXPECT_EQ(build->variant, c.variant) << c.what;
  }
}

TEST(BuildChoice, LinuxNames) {
  Release release{"b7000",
                  {named("llama-b7000-bin-win-cpu-x64.zip"), named("llama-b7000-bin-ubuntu-vulkan-x64.tar.gz"),
                   named("llama-b7000-bin-ubuntu-x64.tar.gz"), named("llama-b7000-bin-ubuntu-arm64.tar.gz"),
                   named("llama-b7000-bin-ubuntu-s390x.tar.gz"), named("llama-b7000-xcframework.zip")}};
  HardwareInfo cpu;
  HardwareInfo vulkan;
  vulkan.backend = "vulkan";
  const AssetRules rules = linux_asset_rules();
  // Matching filters by system and processor and keeps the release order. The ARM64 and s390x
  // archives are left out although they are for the same system.
  EXPECT_THAT(
      match_release_assets(release.assets, rules),
      ElementsAre(named("llama-b7000-bin-ubuntu-vulkan-x64.tar.gz"), named("llama-b7000-bin-ubuntu-x64.tar.gz")));
  // The plain archive has no `cpu` in its name on this system, so the rules must recognise the CPU
  // build by the absence of a backend.
  EXPECT_EQ(choose_engine_build(release, cpu, rules)->asset.name, "llama-b7000-bin-ubuntu-x64.tar.gz");
  EXPECT_EQ(choose_engine_build(release, vulkan, rules)->variant, "vulkan");
  // An older release packed as ZIP.
  EXPECT_EQ(choose_engine_build(Release{"b1", {named("llama-b1-bin-ubuntu-x64.zip")}}, cpu, rules)->asset.name,
            "llama-b1-bin-ubuntu-x64.zip");
  // CUDA where a release offers it, with its runtime package.
  release.assets.push_back(named("llama-b7000-bin-ubuntu-cuda-12.4-x64.tar.gz"));
  // The runtime package also carries `cuda-12.4` and `x64` in its name, so it must be paired with
  // the engine archive and not be mistaken for it.
  release.assets.push_back(named("cudart-llama-bin-ubuntu-cuda-12.4-x64.tar.gz"));
  auto cuda = choose_engine_build(release, nvidia("RTX 4090", "550.54", {}), rules);
  ASSERT_TRUE(cuda);
  EXPECT_EQ(cuda->variant, "cuda-12.4");
  EXPECT_EQ(cuda->cudart->name, "cudart-llama-bin-ubuntu-cuda-12.4-x64.tar.gz");

  // The message lists archives for this system whatever their processor, which is wider than the
  // matching above. That way it shows what the release did offer, while the Windows archive stays
  // out.
  EXPECT_EQ(no_build_text(Release{"b9",
                                  {named("llama-b9-bin-ubuntu-arm64.tar.gz"), named("llama-b9-bin-win-cpu-x64.zip"),
                                   named("llama-b9-bin-ubuntu-s390x.tar.gz")}},
                          rules),
            "在 llama.cpp 的发布页里没找到适合这台电脑的引擎包（b9 里对应本系统的包："
            "llama-b9-bin-ubuntu-arm64.tar.gz、llama-b9-bin-ubuntu-s390x.tar.gz）");
  EXPECT_THAT(no_build_text(Release{"b9", {named("x.zip")}}, windows_asset_rules()),
              HasSubstr("b9 里对应本系统的包：无）"));
}

TEST(BuildChoice, CudaHelpers) {
  // The tag runs from behind `cuda-` to the next hyphen or the end of the name, and counts only if
  // it is a version: `x64` and an empty tag give nothing.
  EXPECT_EQ(cuda_asset_tag("llama-b6000-bin-win-cuda-12.4-x64.zip"), "12.4");
  EXPECT_EQ(cuda_asset_tag("cuda-x64"), std::nullopt);
  EXPECT_EQ(cuda_asset_tag("cuda-"), std::nullopt);
  EXPECT_EQ(cuda_asset_tag("x-cuda-13.1"), "13.1");

  const std::vector<std::pair<const char*, VersionPair>> pairs = {
      {"12.4", {12, 4}},  {"13", {13, 0}},   {"12.4.1", {12, 4}},       {"abc", {0, 0}},
      {"+12.4", {12, 4}}, {"12.x", {12, 0}}, {"99999999999.1", {0, 1}}, {"", {0, 0}}};
  // Each part is read on its own and becomes 0 when it cannot be read. So `12.x` keeps its 12, and
  // an overflowing first number gives 0 while the 1 behind it is still read. Parts after the
  // second are ignored.
  for (const auto& [text, pair] : pairs) EXPECT_EQ(parse_version_pair(text), pair) << text;

  // Leaves the CUDA version unset, so the limit has to come from the driver text.
  auto limit = [](std::string driver) {
    GpuInfo gpu;
    gpu.driver = std::move(driver);
    return cuda_version_limit(&gpu);
  };
  // The last two parts join to 145671; the last five digits, 45671, mean driver 456.71, which maps
  // to 11.0. The next line gives 442.50 in the same way, too old for a limit.
  EXPECT_EQ(limit("27.21.14.5671"), (VersionPair{11, 0}));
  EXPECT_EQ(limit("26.21.14.4250"), std::nullopt);
  EXPECT_EQ(limit(" 552.22 "), (VersionPair{12, 0}));
  EXPECT_EQ(limit("580.1"), (VersionPair{13, 0}));
  EXPECT_EQ(limit("1.2.3.4"), std::nullopt);  // "34": too short
  EXPECT_EQ(limit("n/a"), std::nullopt);
  EXPECT_EQ(cuda_version_limit(nullptr), std::nullopt);

  // The names are given in lower case. The second has a no-break space before the model number,
  // which must separate words like an ordinary space.
  for (const char* name : {"nvidia geforce rtx 5060 ti", "nvidia geforce rtx\u00a05090", "nvidia dgx spark",
                           "nvidia b200", "nvidia gb10"}) {
    EXPECT_TRUE(is_new_gpu_generation(name)) << name;
  }
  // Model names match as whole words: `b2000` is not `b200`, and a bare `50` is not a model of the
  // 50 series.
  for (const char* name : {"nvidia geforce rtx 4090", "nvidia b2000", "rtx 50"})
    EXPECT_FALSE(is_new_gpu_generation(name)) << name;
  EXPECT_TRUE(is_old_gpu_generation("nvidia tesla p40"));
  EXPECT_FALSE(is_old_gpu_generation("nvidia geforce rtx 3060"));

  std::vector<CudaBuild> builds;
  for (const char* v : {"12.4", "11.7", "12.10", "13.0", "12.4"})
    builds.push_back({named(v), v, parse_version_pair(v)});
  // Renamed so that the two equal versions can be told apart after sorting.
  builds[4].asset.name = "second 12.4";
  order_cuda_builds(builds);
  std::vector<std::string> order;
  for (const auto& b : builds) order.push_back(b.asset.name);
  // Versions are compared as numbers, so 12.10 comes after 12.4, where text order would put it
  // first. Equal versions keep their incoming order, which makes the result predictable when a
  // release lists a version twice.
  EXPECT_THAT(order, ElementsAre("11.7", "12.4", "second 12.4", "12.10", "13.0"));
}

}  // namespace
}  // namespace quillark
