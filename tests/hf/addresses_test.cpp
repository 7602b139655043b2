// Hub addresses, repository ids from the user's text, quantisation names and groups, the route probe's
// judgement: the pure rules, as tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hf/fixtures.h"
#include "hf/quants.h"
#include "hf/repo_files.h"
#include "hf/repo_quants.h"
#include "hf/route_probe.h"
#include "hf/search.h"
#include "util/repo_id.h"

namespace quillark {
namespace {

using testing::sample_origins;

TEST(HubAddresses, HubBaseFromTheSetting) {
  struct Case {
    const char* setting;
    const char* base;
  };
  for (const Case& c : std::vector<Case>{
           {"", "https://hub.example"},
           {"   ", "https://hub.example"},
           {"///", "https://hub.example"},
           {"  https://my.hub//  ", "https://my.hub"},
           {"my.hub/", "https://my.hub"},
           {"http://plain.hub", "http://plain.hub"},
           {"HTTPS://upper.hub", "https://HTTPS://upper.hub"},
       }) {
    // The brackets make a blank setting visible in a failure message.
    EXPECT_EQ(hub_base_url(c.setting, sample_origins()), c.base) << "[" << c.setting << "]";
  }
}

// Encoding works on UTF-8 bytes, not characters: é is the two bytes C3 A9 and so becomes two
// escapes. Letters, digits and the marks - . _ ~ pass unchanged. A slash is escaped here, while
// the path form tested further down keeps it as a separator, including doubled, leading and
// trailing ones.
TEST(HubAddresses, PercentEncodingAndPathPieces) {
  struct Case {
    const char* in;
    const char* encoded;
  };
  for (const Case& c : std::vector<Case>{
           {"a b", "a%20b"},
           {"a/b", "a%2Fb"},
           {"a+b", "a%2Bb"},
           {"-._~AZaz09", "-._~AZaz09"},
           {"é", "%C3%A9"},
           {"模型 q", "%E6%A8%A1%E5%9E%8B%20q"},
           {"", ""},
       }) {
    EXPECT_EQ(percent_encode(c.in), c.encoded) << c.in;
  }
  for (const Case& c : std::vector<Case>{
           {"Q4_K_M/my model.gguf", "Q4_K_M/my%20model.gguf"},
           {"a//b/", "a//b/"},
           {"/x+y", "/x%2By"},
       }) {
    EXPECT_EQ(encode_path_segment(c.in), c.encoded) << c.in;
  }
}

TEST(HubAddresses, FileAddressesKeepTheRepositoryId) {
  const HubOrigins o = sample_origins();
  // A folder and a blank in one path: the slash must survive and the blank must become %20 in
  // every address form below.
  const std::string path = "sub/a b.gguf";
  // Only this form takes the user's setting; an empty one falls back to the hub in the origins.
  // The mirror and ModelScope addresses come from the origins alone, and a line is given by its
  // own base address.
  EXPECT_EQ(hub_file_url("", o, "own-er/na.me", path), "https://hub.example/own-er/na.me/resolve/main/sub/a%20b.gguf");
  EXPECT_EQ(hub_file_url("my.hub/", o, "o/n", path), "https://my.hub/o/n/resolve/main/sub/a%20b.gguf");
  EXPECT_EQ(mirror_file_url(o, "o/n", path), "https://mirror.example/o/n/resolve/main/sub/a%20b.gguf");
  // A line serves the files below an extra /hf folder.
  EXPECT_EQ(line_file_url("https://line.example", "o/n", path),
            "https://line.example/hf/o/n/resolve/main/sub/a%20b.gguf");
  // ModelScope differs in two places: a models/ folder before the id, and the branch master where
  // the others use main.
  EXPECT_EQ(modelscope_file_url(o, "o/n", path), "https://scope.example/models/o/n/resolve/master/sub/a%20b.gguf");
}

TEST(HubAddresses, HostOfAnAddress) {
  struct Case {
    const char* url;
    std::optional<std::string> host;
  };
  for (const Case& c : std::vector<Case>{
           {"https://a.example/x/y", "a.example"},
           {"http://a.example:8080/x", "a.example"},
           {"https://user@a.example/", "user@a.example"},
           {"https://[::1]:443/", "["},
           {"a.example/x", std::nullopt},
           {"https://", std::nullopt},
           {"https://:80/", std::nullopt},
       }) {
    EXPECT_EQ(url_host(c.url), c.host) << c.url;
  }
}

TEST(RepoIds, SafeIdsOnly) {
  for (const char* good : {"owner/name", "Qwen/Qwen3-8B-GGUF", "a.b/c_d-1", "o/.x"})
    EXPECT_TRUE(is_safe_repo_id(good)) << good;
  // The entry before "o\\n/x" starts with a Cyrillic letter that looks like a Latin o. It checks
  // that non-ASCII look-alikes are refused; retyped on a Latin keyboard it would become a valid id
  // and fail the test. Pieces made only of dots are refused, while "o/.x" above is accepted.
  for (const char* bad :
       {"", "owner", "/name", "owner/", "a/b/c", "../x", "o/..", "./n", "o/n ", "о/n", "o\\n/x", "o/n?x"}) {
    EXPECT_FALSE(is_safe_repo_id(bad)) << bad;
  }
  // The slash becomes two underscores, so an id gives one folder name and not a nested path.
  EXPECT_EQ(repo_folder_name("o/n"), "o__n");
}

TEST(RepoIds, FromTheUsersText) {
  using Named = std::optional<std::pair<std::string, std::string>>;
  const Named on = std::make_pair(std::string("o"), std::string("n-GGUF"));
  struct Case {
    const char* query;
    Named named;
  };
  for (const Case& c : std::vector<Case>{
           {"o/n-GGUF", on},
           {"  o/n-GGUF///  ", on},
           {"https://hub.example/o/n-GGUF", on},
           {"http://hub.example/o/n-GGUF/tree/main", on},
           {"https://www.hub.example/o/n-GGUF?library=gguf", on},
           {"hub.example/models/o/n-GGUF", on},
           {"https://hb.example/o/n-GGUF/blob/main/x.gguf", on},
           {"https://mirror.example/o/n-GGUF#files", on},
           {"www.mirror.example/o/n-GGUF", on},
           {"other.example/o", std::make_pair(std::string("other.example"), std::string("o"))},
           {"other.example/o/n-GGUF", std::nullopt},        // another site: three pieces, a search
           {"o/n-GGUF/extra", std::nullopt},                // three pieces without a host
           {"HTTPS://hub.example/o/n-GGUF", std::nullopt},  // the scheme keeps its case
           {"qwen 8b", std::nullopt},
           {"o/n b", std::nullopt},
           {"../..", std::nullopt},
           {"o", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(repo_id_from_query(c.query, sample_origins()), c.named) << c.query;
  }
}

// The upper-case ending is removed first, as often as it occurs, and the lower-case one after it.
// "Model-gguf-GGUF" therefore loses both, while "Model-GGUF-gguf" loses only the last: by then the
// upper-case step is over. Mixed case is left alone.
TEST(RepoIds, BaseNameLosesGgufEndings) {
  struct Case {
    const char* name;
    const char* base;
  };
  for (const Case& c : std::vector<Case>{
           {"Model-GGUF", "Model"},
           {"Model-GGUF-GGUF", "Model"},
           {"Model-gguf-GGUF", "Model"},
           {"Model-GGUF-gguf", "Model-GGUF"},
           {"Model-Gguf", "Model-Gguf"},
       }) {
    EXPECT_EQ(repo_base_name(c.name), c.base) << c.name;
  }
}

// Matching ignores case and the result is in the rule's own spelling, so "q4_k_m" gives Q4_K_M.
// The longest name found wins: in "Model-Q4_K-Q4_K_S" both Q4_K and Q4_K_S match and the second is
// taken. A name without a known quantisation gets the catch-all "其他".
TEST(Quants, NameOfAFile) {
  struct Case {
    const char* name;
    const char* quant;
  };
  for (const Case& c : std::vector<Case>{
           {"Model-Q4_K_M.gguf", "Q4_K_M"},
           {"model-q4_k_m.gguf", "Q4_K_M"},
           {"Model-UD-Q4_K_XL.gguf", "UD-Q4_K_XL"},
           {"Model-bf16.gguf", "BF16"},
           {"Model-f16.gguf", "F16"},
           {"Model-IQ2_XXS.gguf", "IQ2_XXS"},
           {"Model-Q8_0-Q4_0.gguf", "Q4_0"},      // same length: the earlier in match order
           {"Model-Q4_K-Q4_K_S.gguf", "Q4_K_S"},  // the longer wins wherever it stands
           {"Model.gguf", "其他"},
           {"Q8_0/model-00001-of-00002.gguf", "其他"},  // folder names never count
           {"Q8_0/model-Q2_K.gguf", "Q2_K"},
       }) {
    EXPECT_EQ(quant_of_file(c.name), c.quant) << c.name;
  }
}

std::vector<std::string> names(const std::vector<RepoFile>& files) {
  std::vector<std::string> out;
  for (const RepoFile& f : files) out.push_back(f.name);
  return out;
}

TEST(Quants, ProjectorPick) {
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> pick;
  };
  // F16 is preferred, and F32 and BF16 each beat Q8_0, wherever they stand in the list. The mmproj
  // mark is found in any case, and the file's own spelling is returned. An ordinary model file is
  // no candidate even when it is F16.
  for (const Case& c : std::vector<Case>{
           {{"M-Q4_K_M.gguf", "mmproj-Q8_0.gguf", "mmproj-F16.gguf", "mmproj-F32.gguf"}, "mmproj-F16.gguf"},
           {{"mmproj-F32.gguf", "mmproj-Q8_0.gguf"}, "mmproj-F32.gguf"},
           {{"mmproj-q8_0.gguf", "MMProj-bf16.gguf"}, "MMProj-bf16.gguf"},
           {{"M-F16.gguf"}, std::nullopt},
       }) {
    std::vector<RepoFile> files;
    // Equal sizes, so only the names can decide the pick.
    for (const std::string& n : c.names) files.push_back({n, 1});
    const std::optional<RepoFile> pick = pick_projector_file(files);
    EXPECT_EQ(pick ? std::optional<std::string>(pick->name) : std::nullopt, c.pick) << c.names.front();
  }
}

// Covers the grouping rules in one listing: the projector is dropped, split parts are joined, and
// the groups are sorted by total size, giving 9, 20, 40, 40 and 230 bytes.
TEST(Quants, GroupsCollapseSortAndLeaveProjectorsOut) {
  const std::vector<RepoFile> files = {
      {"big/M-Q8_0-00003-of-00003.gguf", 30},
      {"mmproj-M-f16.gguf", 5},
      {"big/M-Q8_0-00001-of-00003.gguf", 100},
      {"M-Q4_K_M.gguf", 40},
      {"big/M-Q8_0-00002-of-00003.gguf", 100},
      {"M-Q2_K.gguf", 20},
      {"M-Q2_K-00001-of-00002.gguf", 12},  // offered whole and in parts: the whole file stays
      {"M-Q2_K-00002-of-00002.gguf", 12},
      {"a.gguf", 9},
      {"bb.gguf", 7},
      {"M-Q6_K.gguf", 40},  // ties keep the order of first appearance
  };
  const std::vector<QuantGroup> groups = group_split_files(files);
  ASSERT_EQ(groups.size(), 5u);
  // Both a.gguf and bb.gguf fall under "其他", but whole files are alternatives and not parts, so
  // one is kept and the size is 9 rather than 16.
  EXPECT_EQ(groups[0], (QuantGroup{"其他", {{"a.gguf", 9}}, 9}));
  // The two parts of 12 bytes are left out of the total as well; adding them would give 44 for a
  // 20-byte download.
  EXPECT_EQ(groups[1], (QuantGroup{"Q2_K", {{"M-Q2_K.gguf", 20}}, 20}));
  EXPECT_EQ(groups[2].quant, "Q4_K_M");
  EXPECT_EQ(groups[3].quant, "Q6_K");
  EXPECT_EQ(groups[4].quant, "Q8_0");
  // All three parts count: 100 + 100 + 30.
  EXPECT_EQ(groups[4].bytes, 230u);
  // The parts come out in name order although the listing had them as 3, 1, 2.
  EXPECT_EQ(names(groups[4].files),
            (std::vector<std::string>{"big/M-Q8_0-00001-of-00003.gguf", "big/M-Q8_0-00002-of-00003.gguf",
                                      "big/M-Q8_0-00003-of-00003.gguf"}));
  // Split parts that read as "其他" stay together when every name is a part.
  const auto parts = group_split_files({{"x-00002-of-00002.gguf", 2}, {"x-00001-of-00002.gguf", 3}});
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(names(parts[0].files), (std::vector<std::string>{"x-00001-of-00002.gguf", "x-00002-of-00002.gguf"}));
  EXPECT_EQ(parts[0].bytes, 5u);
  // A repository with nothing but projectors offers no group at all.
  EXPECT_TRUE(group_split_files({{"mmproj-a.gguf", 1}, {"MMPROJ-b.gguf", 1}}).empty());
}

// With status 206 the total after the slash of the content range counts, not the content length,
// which is only the one byte asked for. With 200 the declared length counts. That figure must be
// present and fit 64 bits, and it must equal the expected size unless that is 0, which stands for
// unknown. Other statuses are refused, and so are HTML and JSON replies, even with a fitting size.
TEST(RouteProbe, JudgesTheHeadOfTheReply) {
  using S = std::optional<std::string>;
  struct Case {
    const char* what;
    // Fields in order: status, content type, content range, content length. An empty S() stands
    // for a header the reply did not have.
    ProbeHead head;
    std::uint64_t expected;
    bool usable;
  };
  for (const Case& c : std::vector<Case>{
           {"206 with the expected total",
            {206, S("application/octet-stream"), S("bytes 0-0/1234"), S("1")},
            1234,
            true},
           {"206 with another total", {206, S(), S("bytes 0-0/1235"), S()}, 1234, false},
           {"206, any total when none is expected", {206, S(), S("bytes 0-0/ +77 "), S()}, 0, true},
           {"206 without a total", {206, S(), S("bytes 0-0/*"), S()}, 0, false},
           {"206 without a content range", {206, S(), S(), S("1")}, 0, false},
           {"206 with a total past 64 bits", {206, S(), S("bytes 0-0/18446744073709551616"), S()}, 0, false},
           {"206 with a non-ASCII range", {206, S(), S("bytes 0-0/12\xC3\xA9"), S()}, 0, false},
           {"200 with the declared length", {200, S(), S(), S("1234")}, 1234, true},
           {"200 with another length", {200, S(), S(), S("99")}, 1234, false},
           {"200 without a declared length", {200, S(), S(), S()}, 0, false},
           {"an HTML page with a charset", {206, S("Text/HTML; charset=utf-8"), S("bytes 0-0/5"), S()}, 0, false},
           {"a JSON error", {200, S("application/json"), S(), S("5")}, 0, false},
           {"404", {404, S(), S(), S("5")}, 0, false},
           {"403", {403, S(), S(), S("5")}, 0, false},
           {"500", {500, S(), S(), S("5")}, 0, false},
       }) {
    EXPECT_EQ(judge_probe_reply(c.head, c.expected), c.usable) << c.what;
  }
}

// Each piece between slashes must be non-empty and neither "." nor "..", which also rules out a
// leading or trailing slash. "..m.gguf" passes because it only begins with dots.
TEST(RepoFiles, NamesThatCannotBecomePathsAreRefused) {
  for (const char* good : {"m.gguf", "sub/m.gguf", "a/b/c.d.gguf", "..m.gguf"})
    EXPECT_TRUE(is_safe_repo_file_name(good)) << good;
  // These are std::string and not const char* because of the name with a NUL inside: it needs the
  // explicit length of 7, or it would end after "m" and the check would never see the rest.
  for (const std::string& bad :
       std::vector<std::string>{"", "/etc/m.gguf", "../m.gguf", "a/../m.gguf", "./m.gguf", "a//m.gguf", "a\\m.gguf",
                                std::string("m\0.gguf", 7), "sub/"}) {
    EXPECT_FALSE(is_safe_repo_file_name(bad)) << bad;
  }
}

TEST(RepoFiles, RecordDecodingIsStrict) {
  // A null size or lfs counts as absent here, and unknown keys such as oid are skipped.
  auto siblings = decode_repo_info(R"({"id":"o/n","siblings":[{"rfilename":"a.gguf","size":null,"lfs":null},)"
                                   R"({"rfilename":"b.gguf","size":7,"lfs":{"size":9,"oid":"x"}}]})");
  ASSERT_TRUE(siblings) << siblings.error();
  ASSERT_EQ(siblings->size(), 2u);
  EXPECT_FALSE((*siblings)[0].size);
  // The entry has size 7 and lfs size 9; decoding keeps both apart instead of merging them.
  EXPECT_EQ((*siblings)[1].lfs->size, 9u);
  // A missing siblings key is an empty list, whereas a null one is among the errors below.
  EXPECT_TRUE(decode_repo_info(R"({"id":"o/n"})")->empty());
  for (const char* bad : {R"({"siblings":[{"rfilename":"a","rfilename":"b"}]})", R"({"siblings":[{"size":1}]})",
                          R"({"siblings":[{"rfilename":"a","size":-1}]})",
                          R"({"siblings":[{"rfilename":"a","lfs":{}}]})", R"({"siblings":null})", "<html>"}) {
    EXPECT_FALSE(decode_repo_info(bad)) << bad;
  }
}

TEST(SearchHits, DecodingIsStrict) {
  auto hits =
      decode_search_hits(R"([{"id":"o/a","downloads":5,"likes":2,"lastModified":"2025-01-01T00:00:00.000Z","x":[1]},)"
                         R"({"_id":"1","id":"o/b"}])");
  ASSERT_TRUE(hits) << hits.error();
  // Checks that the unknown key x, with its nested array, is skipped without disturbing the fields
  // around it.
  EXPECT_EQ((*hits)[0], (SearchHit{"o/a", 5, 2, "2025-01-01T00:00:00.000Z"}));
  // Only the id is required; missing counts become 0 and a missing date an empty text.
  EXPECT_EQ((*hits)[1], (SearchHit{"o/b", 0, 0, ""}));
  // One bad entry fails the whole list. A null count is an error although a missing one is not,
  // and a single object in place of the array is refused.
  for (const char* bad : {R"([{"id":"o/a","id":"o/b"}])", R"([{"id":7}])", R"([{"id":"o/a","likes":null}])",
                          R"([{"downloads":1}])", R"({"id":"o/a"})"}) {
    EXPECT_FALSE(decode_search_hits(bad)) << bad;
  }
}

TEST(RepoQuants, MixtureOfExpertsHintFromTheName) {
  // The hint is a hyphen, A, a number and B, in any case, or the words MoE or GPT-OSS. The hyphen
  // is needed: "o/a3b" below counts as dense.
  for (const char* moe : {"o/Qwen3-30B-A3B-GGUF", "o/x-a22b", "o/X-A14B", "o/MoE-thing", "o/GPT-OSS-20b"}) {
    EXPECT_TRUE(moe_name_hint(moe)) << moe;
    EXPECT_EQ(repo_quant_shape(5, true).experts, 128u);
  }
  for (const char* dense : {"o/Qwen3-8B-GGUF", "o/a3b", "o/gpt-4"}) EXPECT_FALSE(moe_name_hint(dense)) << dense;
  // Only the file size and the hint go in, so the layer and head figures are fixed assumptions,
  // not values read from the model. An expert count of 0 marks a dense model; with the hint it is
  // 128 experts, 8 of them used.
  const FitInput dense = repo_quant_shape(123, false);
  EXPECT_EQ(dense.size_bytes, 123u);
  EXPECT_EQ(dense.layers, 48u);
  EXPECT_EQ(dense.kv_heads, 8u);
  EXPECT_EQ(dense.head_dim, 128u);
  EXPECT_EQ(dense.experts, 0u);
  EXPECT_EQ(repo_quant_shape(5, true).experts_used, 8u);
}

}  // namespace
}  // namespace quillark
