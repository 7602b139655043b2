// The download line list built from the settings, and the two readers of the connectivity status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/lines.h"
#include "network/net_status.h"

namespace quillark {
namespace {

const std::string kLine1(kDefaultAccelLines[0]);
const std::string kLine2(kDefaultAccelLines[1]);

Settings with_lines(std::vector<std::string> lines, std::vector<AccelNode> nodes = {}, std::string preferred = "") {
  Settings s = default_settings();
  s.accel_lines = std::move(lines);
  s.accel_nodes = std::move(nodes);
  s.preferred_line = std::move(preferred);
  return s;
}

std::vector<std::string> urls(const std::vector<DownloadLine>& lines) {
  std::vector<std::string> out;
  for (const DownloadLine& l : lines) out.push_back(l.url);
  return out;
}

TEST(LineUrl, TrimsThenDropsEveryTrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{
           {" https://a.example//", "https://a.example"},
           {"\u3000https://a.example/path/\t", "https://a.example/path"},
           {"https://a.example /", "https://a.example "},  // space before a removed "/" stays
           {"HTTPS://A.example", "HTTPS://A.example"},     // no case folding, no scheme check
           {" / // ", "/ "},
           {"  ///  ", ""},
           {"", ""},
       }) {
    EXPECT_EQ(normalise_line_url(c.in), c.out) << c.in;
  }
}

TEST(LineList, NamesNormalisedLinesInOrderAndDropsEmptyOnes) {
  const auto lines =
      build_line_list(with_lines({" // ", " / ", " / // ", " https://a.example//", "https://b.example"}));
  EXPECT_EQ(lines, (std::vector<DownloadLine>{
                       {"线路1", "/ "}, {"线路2", "https://a.example"}, {"线路3", "https://b.example"}}));
}

TEST(LineList, TheBuiltInPairGivesWayToNodes) {
  const std::vector<AccelNode> nodes = {{"东京", "https://tokyo.example/"}, {" 空 ", "//"}};
  // Exactly the two built-in lines (after normalisation) and some nodes: the nodes, names as stored,
  // URLs without trailing "/" and not trimmed, an empty one kept.
  EXPECT_EQ(build_line_list(with_lines({kLine1 + "/", kLine2}, nodes)),
            (std::vector<DownloadLine>{{"东京", "https://tokyo.example"}, {" 空 ", ""}}));
  // Without nodes: the two built-in lines by number.
  EXPECT_EQ(build_line_list(with_lines({kLine1, kLine2})),
            (std::vector<DownloadLine>{{"线路1", kLine1}, {"线路2", kLine2}}));
  // Reversed, or with a third line, the lines stay even with nodes.
  EXPECT_EQ(urls(build_line_list(with_lines({kLine2, kLine1}, nodes))), (std::vector<std::string>{kLine2, kLine1}));
  EXPECT_EQ(urls(build_line_list(with_lines({kLine1, kLine2, "https://c.example"}, nodes))),
            (std::vector<std::string>{kLine1, kLine2, "https://c.example"}));
}

TEST(LineList, PreferredLinesMoveToTheFrontStably) {
  const std::vector<std::string> five = {"https://1", "https://2", "https://3", "https://4", "https://5"};
  const Settings third = with_lines(five, {}, "https://3");
  EXPECT_EQ(urls(download_lines(third)),
            (std::vector<std::string>{"https://3", "https://1", "https://2", "https://4", "https://5"}));
  EXPECT_EQ(urls(build_line_list(third)), five);
  // The moved line keeps its number from the stored order.
  EXPECT_EQ(download_lines(third).front().name, "线路3");

  const auto twice = download_lines(with_lines({"https://a", "https://p", "https://b", "https://p/"}, {}, "https://p"));
  EXPECT_EQ(twice[0].name, "线路2");
  EXPECT_EQ(twice[1].name, "线路4");
  EXPECT_EQ(urls(twice), (std::vector<std::string>{"https://p", "https://p", "https://a", "https://b"}));

  // No match (the comparison is exact) and no preference leave the order alone.
  EXPECT_EQ(urls(download_lines(with_lines(five, {}, "https://3/"))), five);
  EXPECT_EQ(urls(download_lines(with_lines(five))), five);
  EXPECT_TRUE(download_lines(with_lines({})).empty());
}

TEST(NetStatusReaders, CopyTheStoredStatusAndNothingElse) {
  Guarded<NetStatus> slot;
  EXPECT_EQ(cached_net_status(slot), (NetStatus{true, true, true, false}));
  EXPECT_EQ(check_hub_access(slot), (NetStatus{true, true, true, false}));
  slot.set(NetStatus{false, true, false, true});
  EXPECT_EQ(cached_net_status(slot), (NetStatus{false, true, false, true}));
  EXPECT_EQ(check_hub_access(slot), (NetStatus{false, true, false, true}));
}

}  // namespace
}  // namespace quillark
