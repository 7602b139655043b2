// Image model downloads through the real route driver against the fake hub, reached as a download
// line: the job list, the exact sizes from the listings, the listing failures, cancel, the refused
// second call, and a part two models share transferred once.
#include "imagegen/models/image_download.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files_fixture.h"
#include "imagegen/models/comfy_index.h"
#include "imagegen/models/image_catalog.h"
#include "imagegen/models/image_paths.h"
#include "support/fake_hub.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeSibling;
// Sizes below multiply before they divide, so they are exact: 3 * MiB / 2 is 1572864, 5 * MiB / 4
// is 1310720 and 9 * MiB / 8 is 1179648 bytes. All three are above the 1 MiB that the model-file
// check asks for.
constexpr std::uint64_t MiB = 1ull << 20;

// The lookup result is dereferenced unchecked, so the id must be in the catalog, in its exact
// spelling.
const ImageModelDef& model(const char* id) { return *image_model_def(id); }

// A GGUF body of `size` bytes (the model-file check wants "GGUF" and at least 1 MiB).
std::string gguf_body(std::size_t size) {
  // A real header comes first and filler brings the body to the wanted length. `size` must not be
  // smaller than the header, since resize would then cut it.
  testing::GgufWriter writer(3);
  writer.str("general.architecture", "qwen_image");
  std::string bytes = writer.bytes();
  bytes.resize(size, 'g');
  return bytes;
}

// A safetensors body of `size` bytes.
std::string safetensors_body(std::size_t size) {
  const std::string json = "{\"__metadata__\":{}}";
  std::string bytes;
  // The format starts with the length of the JSON as eight little-endian bytes. The JSON here has
  // 19 characters, so the first byte is 19 and the other seven are 0; the header takes 27 bytes in
  // all, and `size` must be at least that.
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>((json.size() >> (8 * i)) & 0xff);
  bytes += json;
  bytes.resize(size, ' ');
  return bytes;
}

// Each test gets its own folder, fake hub and download state. The download runs against these
// members through slots(), and the tests judge it by its result, the progress records, the
// requests the hub saw and the files on disk.
class ImageDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_comfy_index();
    settings.models_dir = (dir / "models").string();
    settings.accel_lines = {hub.base()};
    settings.hf_mirror = "off";
    // The hub itself counts as unreachable: the line is asked first, the hub base answers nothing.
    net.set({false, true, true, true});
    // Nothing listens on this port, so a request that does not go through the download line fails
    // at once and never reaches the real network.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::closed_port());
    options.api.origins = {nowhere, "hub.short", nowhere, nowhere};
    options.api.total_timeout = 5s;
    // Listings and file transfers are given the same origins, so neither can slip past the fake
    // hub.
    options.driver.origins = options.api.origins;
    // An empty list of volumes keeps the free space of the test machine out of the outcome.
    options.driver.volumes = [](const fs::path&) { return std::vector<MountSpace>{}; };
    options.driver.pause_step = 1ms;
    options.driver.timings.connect_timeout = 2000ms;
    options.driver.timings.min_response_timeout = 1000ms;
    options.driver.timings.response_timeout_unit = 20ms;
    options.driver.timings.body_stall = 5000ms;
    options.driver.timings.progress_interval = 20ms;
    // A download waiting for a file that another one holds looks again at this interval, so a
    // cancel or a release is noticed quickly.
    options.claim_poll = 20ms;
  }
  void TearDown() override { reset_comfy_index(); }

  // The slots refer to the fixture's own flags, running ids and claims, so separate calls see each
  // other: that is how a second call is refused and a claim is waited for. The callback locks
  // because some tests run the download on another thread while they read the records.
  ImageDownloadSlots slots() {
    return {flags, running, net, claims, [this](DownloadProgress p) {
              std::lock_guard lock(mutex);
              records.push_back(std::move(p));
            }};
  }
  // This blocks until the download has ended. A test that has to act in the middle of one starts
  // it with std::async.
  Result<void> download(const std::string& id, const std::string& quant) {
    return download_image_model(slots(), settings, id, quant, options);
  }
  // Returns copies made under the lock, so the caller can go through them while new records
  // arrive.
  std::vector<DownloadProgress> with_status(const std::string& status) {
    std::lock_guard lock(mutex);
    std::vector<DownloadProgress> out;
    for (const DownloadProgress& p : records) {
      if (p.status == status) out.push_back(p);
    }
    return out;
  }
  std::size_t record_count() {
    std::lock_guard lock(mutex);
    return records.size();
  }
  // File contents are requested under /resolve/ and listings are not, so zero means that no
  // transfer was started, even if listings were read.
  std::size_t file_requests() const {
    std::size_t n = 0;
    for (const auto& r : hub.requests()) n += r.target.find("/resolve/") != std::string::npos;
    return n;
  }
  fs::path image() const { return dir / "models/image"; }

  // The qwen-image-2.1 repositories listed with small exact sizes, and their files served.
  void serve_qwen_image_21() {
    const ImageModelDef& m = model("qwen-image-2.1");
    // A listing entry can carry its size in either of two fields. The entries here use both, so a
    // reader that knew just one of them would miss some sizes.
    hub.set_repo(m.repo, {{"qwen_image_2.1-Q3_K.gguf", std::nullopt, 3 * MiB / 2}, {"README.md", 10, std::nullopt}});
    hub.set_file(m.repo, "qwen_image_2.1-Q3_K.gguf", gguf_body(3 * MiB / 2));
    // One repository holds both language-model parts; a name listed twice takes the later record.
    hub.set_repo(m.parts[0].repo, {{m.parts[0].file, 5, std::nullopt},
                                   {m.parts[0].file, std::nullopt, 5 * MiB / 4},
                                   {m.parts[1].file, 9 * MiB / 8, std::nullopt}});
    hub.set_file(m.parts[0].repo, m.parts[0].file, gguf_body(5 * MiB / 4));
    hub.set_file(m.parts[1].repo, m.parts[1].file, gguf_body(9 * MiB / 8));
    hub.set_repo(m.parts[2].repo, {{m.parts[2].file, 300, std::nullopt}});
    hub.set_file(m.parts[2].repo, m.parts[2].file, safetensors_body(300));
  }

  testing::TempDir dir;
  testing::FakeHub hub;
  Settings settings;
  DownloadFlags flags;
  Guarded<std::unordered_set<std::string>> running;
  Guarded<NetStatus> net;
  FetchClaims claims;
  ImageDownloadOptions options;
  std::mutex mutex;
  std::vector<DownloadProgress> records;
};

TEST_F(ImageDownload, TheJobListInTransferOrder) {
  const ImageModelDef& a14b = model("wan2.2-i2v-a14b");
  // The order is the main file, then the high-noise file, then the shared parts.
  std::vector<HubFile> jobs = image_download_jobs(settings, a14b, a14b.quants[0]);
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0].repository, a14b.repo);
  EXPECT_EQ(jobs[0].file, "LowNoise/Wan2.2-I2V-A14B-LowNoise-Q3_K_M.gguf");
  EXPECT_EQ(jobs[0].destination, image() / "wan2.2-i2v-a14b/Wan2.2-I2V-A14B-LowNoise-Q3_K_M.gguf");
  EXPECT_EQ(jobs[1].file, "HighNoise/Wan2.2-I2V-A14B-HighNoise-Q3_K_M.gguf");
  // No listing has been read at this point, so this size is the one from the catalog.
  EXPECT_EQ(jobs[1].size, 7176106496ull);
  EXPECT_EQ(jobs[2].destination, image() / "common/umt5-xxl-encoder-Q8_0.gguf");
  EXPECT_EQ(jobs[3].file, "split_files/vae/wan_2.1_vae.safetensors");

  // A local quantisation lists parts only; a part present in common is listed (the driver counts it
  // done), one that ComfyUI holds is not.
  settings.comfy_dir = (dir / "ComfyUI").string();
  testing::sparse_gguf(image() / "wan2.2-ti2v-5b/my-wan.gguf", 2 * MiB);
  // The sparse helpers give a file its full length without storing that much data, so a part of
  // about 6 GB costs hardly any disk space.
  testing::sparse_gguf(image() / "common/umt5-xxl-encoder-Q8_0.gguf", 6043068256ull);
  testing::sparse_safetensors(dir / "ComfyUI/models/vae/wan2.2_vae.safetensors", 100);
  const ImageModelDef& ti2v = model("wan2.2-ti2v-5b");
  jobs = image_download_jobs(settings, ti2v, {"local:my-wan.gguf", "my-wan.gguf", "", 2 * MiB, 0});
  // The main file is the user's own and needs no transfer, and the VAE is found in ComfyUI alone,
  // which leaves the text encoder in common.
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].file, "umt5-xxl-encoder-Q8_0.gguf");

  // Everything in ComfyUI: nothing to fetch, and the command answers at once without an event.
  testing::sparse_gguf(dir / "ComfyUI/models/unet/Wan2.2-TI2V-5B-Q6_K.gguf", 2 * MiB);
  testing::sparse_gguf(dir / "ComfyUI/models/text_encoders/umt5_xxl_fp16.safetensors", 2 * MiB);
  // The own copy would keep the encoder on the list. With it gone, the alternate umt5_xxl_fp16 in
  // ComfyUI covers the part.
  fs::remove(image() / "common/umt5-xxl-encoder-Q8_0.gguf");
  // The index built for the listing above is still in its reuse time and does not know the two
  // files just added.
  reset_comfy_index();
  EXPECT_TRUE(image_download_jobs(settings, ti2v, ti2v.quants[1]).empty());
  ASSERT_TRUE(download("wan2.2-ti2v-5b", "q6_k"));
  EXPECT_EQ(record_count(), 0u);
  // With no job left, even the listings are not asked for.
  EXPECT_EQ(hub.requests().size(), 0u);
}

TEST_F(ImageDownload, EstimatedSizesAreReadOncePerRepositoryAndTaken) {
  // The served files have sizes made up for this test, so the download can succeed only if it
  // takes the sizes from the listings.
  serve_qwen_image_21();
  const Result<void> done = download("qwen-image-2.1", "q3_k");
  ASSERT_TRUE(done) << done.error();
  const ImageModelDef& m = model("qwen-image-2.1");
  // Four files come from three repositories, because the first two parts share one. That shared
  // listing must be read once and used for both.
  for (const std::string& repo : {m.repo, m.parts[0].repo, m.parts[2].repo}) {
    EXPECT_EQ(hub.requests_to("/api/hf/models/" + repo).size(), 1u) << repo;
  }
  EXPECT_EQ(fs::file_size(image() / "qwen-image-2.1/qwen_image_2.1-Q3_K.gguf"), 3 * MiB / 2);
  EXPECT_EQ(fs::file_size(image() / "common/Qwen3VL-8B-Instruct-Q4_K_M.gguf"), 5 * MiB / 4);
  EXPECT_EQ(fs::file_size(image() / "common/qwen_image_2.1_vae_bf16.safetensors"), 300u);
  const auto done_records = with_status("done");
  ASSERT_FALSE(done_records.empty());
  // The call said "q3_k", but the id has the catalog's spelling. Anyone who follows or cancels the
  // download has to use this form.
  EXPECT_EQ(done_records.back().id, "img:qwen-image-2.1:Q3_K");
  // The main file and its three parts.
  EXPECT_EQ(done_records.back().file_count, 4u);
  EXPECT_TRUE(with_status("error").empty());
}

TEST_F(ImageDownload, ListingFailuresResetTheEntryBeforeAnyTransfer) {
  const ImageModelDef& m = model("qwen-image-2.1");
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  // The cases run in order against one hub, so what an earlier one set stays in place. The second
  // serves the repositories again to put back the listing that the first replaced; the third needs
  // no more than a 404 for the main repository.
  const Case cases[] = {
      {"a file missing from its listing",
       [&] {
         serve_qwen_image_21();
         hub.set_repo(m.parts[2].repo, {{"vae/other.safetensors", 300, std::nullopt}});
       },
       "HuggingFace 上的 " + m.parts[2].repo +
           " 里找不到 vae/qwen_image_2.1_vae_bf16.safetensors，可能作者改了文件名，请更新软件后再试"},
      {"a listing that does not read",
       [&] {
         serve_qwen_image_21();
         hub.set_repo_body(m.repo, "{\"siblings\": 5}");
       },
       "解析文件列表失败："},
      {"a listing answered 404", [&] { hub.script("/api/hf/models/" + m.repo, FakeReply::status_only(404)); },
       "获取 " + m.repo + " 的文件列表失败：HTTP 404"},
  };
  for (const Case& c : cases) {
    c.arrange();
    {
      std::lock_guard lock(mutex);
      records.clear();
    }
    const Result<void> done = download("qwen-image-2.1", "Q3_K");
    ASSERT_FALSE(done) << c.what;
    // Only the start is compared, because the text after it can hold details from the JSON parser.
    EXPECT_TRUE(done.error().starts_with(c.error)) << c.what << ": " << done.error();
    const auto resets = with_status("reset");
    ASSERT_EQ(resets.size(), 1u) << c.what;
    EXPECT_EQ(resets[0].id, "img:qwen-image-2.1:Q3_K");
    EXPECT_EQ(resets[0].message, "");
    // The single record is the reset with an empty message; the reason for the failure travels in
    // the returned error alone.
    EXPECT_EQ(record_count(), 1u) << c.what;
    // In the first case the bad listing is that of the last part, and still no file was asked for:
    // the listings are read before the first transfer starts, so a failure leaves no half-finished
    // set.
    EXPECT_EQ(file_requests(), 0u) << c.what;
  }
  // Unknown names are refused without an event.
  EXPECT_EQ(download("qwen-image", "Q9_K").error(), "找不到这个量化版本");
  // Model ids are compared with case, unlike the quantisation names, where "q3_k" finds Q3_K.
  EXPECT_EQ(download("Qwen-Image", "Q4_K_M").error(), "找不到这个画图模型");
  EXPECT_EQ(record_count(), 1u);
}

TEST_F(ImageDownload, CancelAndASecondCallForARunningId) {
  serve_qwen_image_21();
  // Slows the file bodies down, so that the download is still running when the second call and the
  // cancel arrive.
  hub.set_file_pace(256 * 1024);
  auto first = std::async(std::launch::async, [&] { return download("qwen-image-2.1", "Q3_K"); });
  // Waits up to 1000 times 10 ms, about ten seconds, for the first sign of a transfer. The second
  // call must not come before the first has registered its id.
  for (int i = 0; i < 1000 && with_status("downloading").empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(with_status("downloading").empty());

  // The lower-case name leads to the same id as the running download, so a different spelling does
  // not get around the refusal.
  const Result<void> second = download("qwen-image-2.1", "q3_k");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "这个模型正在下载");

  cancel_download(flags, "img:qwen-image-2.1:Q3_K");
  const Result<void> done = first.get();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "已取消");
  // A cancel is reported to the caller as an error, but the progress records say "cancelled" and
  // not "error".
  EXPECT_TRUE(with_status("error").empty());
  EXPECT_FALSE(with_status("cancelled").empty());
}

TEST_F(ImageDownload, APartAnotherDownloadIsFetchingIsWaitedForThenCountedPresent) {
  const ImageModelDef& z = model("z-image-turbo");
  const ImageModelDef& flux = model("flux1-schnell");
  // Everything but the VAE the two models share is on disk at its table size.
  testing::sparse_gguf(image() / "z-image-turbo/z_image_turbo-Q4_K.gguf", z.quants[1].bytes);
  testing::sparse_gguf(image() / "common/Qwen3-4B-Instruct-2507-Q4_K_M.gguf", z.parts[0].size);
  testing::sparse_gguf(image() / "flux1-schnell/flux1-schnell-q4_k.gguf", flux.quants[1].bytes);
  testing::sparse_safetensors(image() / "common/clip_l.safetensors", flux.parts[0].size);
  testing::sparse_safetensors(image() / "common/t5xxl_fp16.safetensors", flux.parts[1].size);
  const ImagePartDef& vae = z.parts[1];
  ASSERT_EQ(vae.size, 335304388u);
  const fs::path shared = image() / "common/ae.safetensors";

  // Another download holds the VAE: a cancel ends the wait at once.
  const CancelFlag other = make_cancel_flag();
  // Claims go by destination path. The fixture's claims object is the one the downloads use, so
  // this stands for another download that is writing the VAE.
  ASSERT_TRUE(claims.claim({shared}, other, 1ms));
  auto cancelled = std::async(std::launch::async, [&] { return download("flux1-schnell", "Q4_K"); });
  // 300 ms cover about fifteen of the 20 ms polls, so a timeout here means that the download is
  // really waiting.
  ASSERT_EQ(cancelled.wait_for(300ms), std::future_status::timeout) << "the download waits for the VAE";
  cancel_download(flags, "img:flux1-schnell:Q4_K");
  // The cancelled wait leaves the other download's claim in place, which is why the next download
  // has to wait as well.
  EXPECT_EQ(cancelled.get().error(), "已取消");
  EXPECT_EQ(with_status("cancelled").size(), 1u);

  // It finishes the VAE meanwhile: the waiting download then finds it complete and fetches nothing.
  auto waiting = std::async(std::launch::async, [&] { return download("z-image-turbo", "Q4_K"); });
  ASSERT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  // The file has to be complete before the claim is released. The other way round, the waiting
  // download could wake up, find no VAE and start to fetch it.
  testing::sparse_safetensors(shared, vae.size);
  claims.release({shared});
  const Result<void> done = waiting.get();
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(download("flux1-schnell", "q4_k"));
  // Covers both downloads: the first found the VAE after its wait, the second found it at the
  // start.
  EXPECT_EQ(file_requests(), 0u);
  EXPECT_TRUE(with_status("error").empty());

  HardwareInfo hardware;
  hardware.memory.total_bytes = 64ull << 30;
  // The catalog has to agree with the downloads: the one shared VAE file makes both models
  // installed, with nothing left to fetch.
  for (const ImageCatalogEntry& entry : build_image_catalog(settings, hardware)) {
    if (entry.model->id != "z-image-turbo" && entry.model->id != "flux1-schnell") continue;
    EXPECT_TRUE(entry.quants[1].installed) << entry.model->id;
    EXPECT_EQ(entry.quants[1].need_bytes, 0u) << entry.model->id;
  }
}

}  // namespace
}  // namespace quillark
