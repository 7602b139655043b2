// The ComfyUI link and LoRA commands through the test host, in a fresh home, as the page calls them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/host_home.h"
#include "util/file_read.h"
#include "util/json.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using testing::request;

// A fresh home whose hosts have no display: every dialog answer is scripted.
class ImageModelsHost : public testing::HostHome {
 protected:
  // Both variables are blanked in the environment given to the hosts, so a run on a developer's
  // desktop behaves like one on a machine with no screen.
  ImageModelsHost() { host_env_ = {{"DISPLAY", ""}, {"DBUS_SESSION_BUS_ADDRESS", ""}}; }

  // Builds the entry that goes just before the command whose dialog it answers. A string or an
  // array stands for what was chosen and null for a cancelled dialog. The entry takes its own
  // place in the replies, so the command after it answers one index later.
  static Json dialogs(Json answers) { return Json{{"dialogs", std::move(answers)}}; }
};

TEST_F(ImageModelsHost, LinksListsImportsAndUnlinks) {
  // One file in each kind of folder gives the counts 1, 1 and 1 below. The contents "zz" and "aaa"
  // return as the sizes 2 and 3 in the list.
  const fs::path comfy = temp_ / "home/ComfyUI";
  temp_.write("home/ComfyUI/models/diffusion_models/z_image_turbo-Q8_0.gguf", "main");
  temp_.write("home/ComfyUI/models/vae/ae.safetensors", "part");
  temp_.write("home/ComfyUI/models/loras/Zed.safetensors", "zz");
  const fs::path pick = temp_.write("home/pick/alpha.pt", "aaa");
  temp_.write("home/nothing/readme.txt", "x");

  // Nothing linked yet; a refused folder; then the root is linked.
  auto first = call({request("comfy_summary"), request("lora_dir_path"), request("list_loras")});
  EXPECT_EQ(first[0]["ok"], Json::parse(R"({"dir":"","ok":false,"mains":0,"parts":0,"loras":0})"));
  EXPECT_EQ(first[1]["ok"], (models() / "image/loras").string());
  EXPECT_EQ(first[2]["ok"], Json::array());
  // The test never makes this folder itself, yet it must exist once the calls are done.
  EXPECT_TRUE(fs::is_directory(models() / "image/loras"));

  auto refused = call({dialogs({(temp_ / "home/nothing").string()}), request("pick_comfy_dir")});
  EXPECT_EQ(refused[1]["err"],
            "这个文件夹里没找到 ComfyUI 的模型文件夹（diffusion_models、unet、checkpoints、"
            "text_encoders、vae、loras）。请选 ComfyUI 的根目录或它的 models 文件夹");

  auto linked = call({dialogs({comfy.string()}), request("pick_comfy_dir")});
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(linked[1]["ok"].dump(), R"({"dir":")" + comfy.string() + R"(","ok":true,"mains":1,"parts":1,"loras":1})");

  // The link survives the restart; the LoRA folder is now ComfyUI's.
  auto after = call({request("comfy_summary"), request("lora_dir_path"), dialogs({Json::array({pick.string()})}),
                     request("import_lora")});
  EXPECT_EQ(after[0]["ok"]["ok"], true);
  EXPECT_EQ(after[1]["ok"], (comfy / "models/loras").string());
  EXPECT_EQ(after[3]["ok"], Json::array({"alpha.pt"}));
  EXPECT_EQ(read_whole_file(comfy / "models/loras/alpha.pt"), "aaa");

  auto listed = call({request("list_loras"), request("clear_comfy_dir"), request("lora_dir_path"),
                      request("list_loras"), dialogs({nullptr}), request("import_lora")});
  // Sorting ignores case: by byte value "Zed" would come before "alpha". The name is the file name
  // without its extension.
  EXPECT_EQ(listed[0]["ok"].dump(),
            R"([{"name":"alpha","file":"alpha.pt","size":3},{"name":"Zed","file":"Zed.safetensors","size":2}])");
  EXPECT_TRUE(listed[1]["ok"].is_null()) << listed[1].dump();
  EXPECT_EQ(listed[2]["ok"], (models() / "image/loras").string());
  // Unlinking takes effect within the same run, and the files stay behind in the ComfyUI folder,
  // so the list is empty again.
  EXPECT_EQ(listed[3]["ok"], Json::array());
  // A cancelled import is a success with nothing imported, not an error.
  EXPECT_EQ(listed[5]["ok"], Json::array());

  auto cancelled = call({dialogs({nullptr}), request("pick_comfy_dir")});
  // Cancelling the folder dialog answers with the current summary, here that of no link.
  EXPECT_EQ(cancelled[1]["ok"], Json::parse(R"({"dir":"","ok":false,"mains":0,"parts":0,"loras":0})"));
}

}  // namespace
}  // namespace quillark
