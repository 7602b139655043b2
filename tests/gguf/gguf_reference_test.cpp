// The reader against real files and an independent parser: the vocabulary GGUFs of the llama.cpp
// source that scripts/test-engine fetches, and files of every value type from the test writer, read
// by our reader and by the npm package @huggingface/gguf (tests/js), must agree entry by entry.
//
// Needs node, tests/js/node_modules (scripts/install-deps) and the llama.cpp source (scripts/test-engine);
// without them the test fails under CI (CI=true) and is skipped in a developer's ad-hoc run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gguf/gguf.h"
#include "platform/process.h"
#include "support/gguf_writer.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// (key, "int" or "text", value) in file order; integers as unsigned decimal text.
using Entries = std::vector<std::tuple<std::string, std::string, std::string>>;

Entries our_entries(const GgufMetadata& metadata) {
  Entries out;
  for (const auto& [key, value] : metadata) {
    if (const auto* n = std::get_if<std::uint64_t>(&value)) {
      out.emplace_back(key, "int", std::to_string(*n));
    } else {
      out.emplace_back(key, "text", std::get<std::string>(value));
    }
  }
  return out;
}

struct Reference {
  std::uint32_t version;
  std::string tensor_count;
  Entries entries;
};

// What the npm parser reads from each file, by path. The files are shared among a few node processes
// that run at once (the parser takes about a second per few megabytes).
std::map<std::string, Reference> reference_read(const std::vector<fs::path>& files, std::string& error) {
  constexpr std::size_t kProcesses = 4;
  std::vector<Child> children;
  for (std::size_t p = 0; p < kProcesses && p < files.size(); ++p) {
    SpawnOptions options;
    options.argv = {"node", std::string(QUILLARK_SOURCE_DIR) + "/tests/js/gguf_dump.mjs"};
    for (std::size_t i = p; i < files.size(); i += kProcesses) options.argv.push_back(files[i].string());
    auto child = spawn(options);
    if (!child) {
      error = child.error();
      return {};
    }
    children.push_back(std::move(*child));
  }
  std::map<std::string, Reference> out;
  for (Child& child : children) {
    auto status = child.wait_for(std::chrono::seconds(90));
    child.wait_output(std::chrono::seconds(5));
    if (!status || !*status || !(*status)->success()) {
      error += child.take_stderr();
      continue;
    }
    std::istringstream lines(child.take_stdout());
    for (std::string line; std::getline(lines, line);) {
      Json j = Json::parse(line);
      Reference r{j["version"].get<std::uint32_t>(), j["tensor_count"].get<std::string>(), {}};
      for (const Json& e : j["entries"]) {
        r.entries.emplace_back(e[0].get<std::string>(), e[1].get<std::string>(), e[2].get<std::string>());
      }
      out[j["file"].get<std::string>()] = std::move(r);
    }
  }
  return out;
}

std::string value_of(const Entries& entries, const std::string& key) {
  for (const auto& [k, kind, v] : entries) {
    if (k == key) return v;
  }
  return "";
}

TEST(GgufReference, AgreesWithTheNpmParserOnRealAndWrittenFiles) {
  const fs::path vocab =
      env_or("QUILLARK_VOCAB_GGUF",
             env_or("HOME", "/root") + "/.cache/quillark-test/llama.cpp/models/ggml-vocab-llama-spm.gguf");
  const bool have_js = fs::exists(fs::path(QUILLARK_SOURCE_DIR) / "tests/js/node_modules/@huggingface/gguf");
  if (!fs::exists(vocab) || !have_js) {
    const std::string why =
        "needs " + vocab.string() + " (scripts/test-engine) and tests/js/node_modules " + "(scripts/install-deps)";
    if (env_or("CI", "") == "true") FAIL() << why;
    GTEST_SKIP() << why;
  }

  // Every vocabulary file is read by our reader; those up to 2 MiB (a dozen tokenizer kinds) by the
  // reference parser too, which needs seconds for the larger ones.
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(vocab.parent_path())) {
    if (entry.path().extension() != ".gguf") continue;
    auto info = read_gguf_info(entry.path());
    ASSERT_TRUE(info) << entry.path() << ": " << info.error();
    EXPECT_FALSE(info->arch.empty()) << entry.path();
    if (fs::file_size(entry.path()) <= (2u << 20)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 8u);

  testing::TempDir dir;
  testing::GgufWriter w(3);
  w.str("general.architecture", "qwen2").str("general.name", "every type \xe4\xb8\xad").u8("t.u8", 250);
  w.i8("t.i8", -2).u16("t.u16", 65535).i16("t.i16", -300).u32("qwen2.block_count", 28).i32("t.i32", -70000);
  w.f32("t.f32", 0.5f).boolean("t.bool", true).boolean("t.false", false).u64("t.u64", 18446744073709551615ull);
  w.i64("t.i64", -5).f64("t.f64", 1e300).array_u32("t.arr", {1, 2}).array_str("t.strs", {"x", "yz"});
  w.array_raw("t.nested", testing::kGgufArray, 2,
              testing::le32(testing::kGgufInt8) + testing::le64(1) + "\xff" + testing::le32(testing::kGgufString) +
                  testing::le64(1) + testing::gguf_string("s"));
  w.tensor("mm.0.weight", {4, 8}, 0, std::string(128, '\0'));
  files.push_back(dir.write("written.gguf", w.bytes()));
  testing::write_tiny_llama(dir / "tiny.gguf", vocab);
  files.push_back(dir / "tiny.gguf");

  std::string error;
  auto reference = reference_read(files, error);
  ASSERT_EQ(reference.size(), files.size()) << error;

  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    auto header = read_gguf_header(file);
    ASSERT_TRUE(header) << header.error();
    const Reference& ref = reference.at(file.string());
    EXPECT_EQ(header->version, ref.version);
    EXPECT_EQ(std::to_string(header->tensor_count), ref.tensor_count);
    EXPECT_EQ(our_entries(header->metadata), ref.entries);

    auto info = read_gguf_info(file);
    ASSERT_TRUE(info) << info.error();
    const std::string arch = value_of(ref.entries, "general.architecture");
    EXPECT_EQ(info->arch, arch);
    auto integer = [&](const std::string& key) {
      std::string v = value_of(ref.entries, arch + "." + key);
      return v.empty() ? 0u : static_cast<std::uint32_t>(std::stoull(v));
    };
    EXPECT_EQ(info->block_count, integer("block_count"));
    EXPECT_EQ(info->context_length, integer("context_length"));
    EXPECT_EQ(info->embedding_length, integer("embedding_length"));
    EXPECT_EQ(info->head_count, integer("attention.head_count"));
    EXPECT_EQ(info->head_count_kv, integer("attention.head_count_kv"));
  }
}

}  // namespace
}  // namespace quillark
