// The plan command's blocking step over real model files: the plans, the command line preview with the
// user's extra arguments, the measured-speed ceiling.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "catalog/fixtures.h"
#include "hardware/speed.h"
#include "plan/plan_command.h"
#include "server/server_command.h"
#include "server/server_process.h"
#include "support/temp_dir.h"

namespace quillark {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;

// Runs plan_model_task on small model files written to a temporary folder and checks the two plans
// it returns, the one at the model's best context and the one at the requested context, together
// with the command line preview. PlanTask prepares a machine, a model and the inputs; a test
// changes the inputs, then calls plan(). The last test feeds the command builders directly to pin
// quoting and address. The helper here joins arguments without quoting, which suits plan options
// because none of them holds a space.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += " " + a;
  return out;
}

class PlanTask : public ::testing::Test {
 protected:
  PlanTask() {
    // The space in the folder name forces quoting in the preview, and the 16384 context is the
    // value expected back as best_ctx.
    model_ = dir_.write("my models/Chat-7B-Q4_K_M.gguf", testing::chat_model({.context = 16384}));
    inputs_.hw = testing::gpu_machine(12, 32);
    inputs_.path = model_.string();
  }

  PlanModelReply plan() {
    Result<PlanModelReply> reply = plan_model_task(inputs_, builtin_catalog().models);
    EXPECT_TRUE(reply) << reply.error();
    // EXPECT_TRUE does not stop the test, so a failed reply must not be dereferenced; an empty one
    // goes back instead.
    return reply ? *reply : PlanModelReply{};
  }

  TempDir dir_;
  fs::path model_;
  PlanModelInputs inputs_;
};

TEST_F(PlanTask, PreviewWithoutExtraArguments) {
  const PlanModelReply reply = plan();
  EXPECT_EQ(reply.model.best_ctx, 16384u);
  EXPECT_EQ(reply.plan, reply.model.plan);  // no context asked: planned at the best one
  EXPECT_EQ(reply.custom_args, "");
  EXPECT_FALSE(reply.model.imported);
  // The path holds a space: quoted; the plan's options unchanged; the setting's address and port.
  EXPECT_EQ(reply.command,
            "llama-server -m \"" + model_.string() + "\"" + joined(reply.plan.args) + " --host 127.0.0.1 --port 8686");
  EXPECT_THAT(reply.command, Not(HasSubstr("--mmproj")));

  const Json json = plan_model_reply_json(reply);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_THAT(keys, ::testing::ElementsAre("model", "plan", "command", "custom_args"));
}

TEST_F(PlanTask, ExtraArgumentsOverrideTheLaunchersOptions) {
  // Extra arguments are stored per model, keyed by its path string.
  inputs_.custom_args = {{model_.string(), "-c 8192 --port 9000 --alias \"my model\""}};
  inputs_.lan_access = true;
  inputs_.port = 8700;
  inputs_.imported = {model_.string()};
  const PlanModelReply reply = plan();
  EXPECT_TRUE(reply.model.imported);
  // The stored text is returned whole, --port included, although the command below leaves that
  // option out.
  EXPECT_EQ(reply.custom_args, "-c 8192 --port 9000 --alias \"my model\"");
  EXPECT_THAT(reply.command, Not(HasSubstr("-c 16384")));
  EXPECT_THAT(reply.command, Not(HasSubstr("9000")));
  EXPECT_THAT(reply.command, EndsWith(" -c 8192 --alias \"my model\" --host 0.0.0.0 --port 8700"));
  EXPECT_THAT(reply.command, HasSubstr(" -ngl 999 -np 1 -fa on --jinja"));
}

TEST_F(PlanTask, ARequestedContextAndAProjector) {
  // No input names the projector; it is found because it lies beside the model.
  const fs::path projector = dir_.write("my models/mmproj-Chat-7B-F16.gguf", testing::projector_model(256));
  inputs_.ctx = 4096;
  PlanModelReply reply = plan();
  EXPECT_EQ(reply.plan.ctx, 4096u);
  // The requested context affects only reply.plan; the plan inside the model entry stays at the
  // best context.
  EXPECT_EQ(reply.model.plan.ctx, 16384u);
  EXPECT_THAT(reply.command,
              StartsWith("llama-server -m \"" + model_.string() + "\" --mmproj \"" + projector.string() + "\" -ngl"));
  EXPECT_THAT(reply.command, HasSubstr(" -c 4096 "));

  inputs_.ctx = 0;  // any value, 0 included
  EXPECT_EQ(plan().plan.ctx, 0u);
}

TEST_F(PlanTask, StoredKeysMatchOnlyTheExactPath) {
  // The doubled slash names the same file on disk but is a different string, so neither the extra
  // arguments nor the imported mark is found and the planned context stays.
  const std::string other_form = (dir_ / "my models//Chat-7B-Q4_K_M.gguf").string();
  inputs_.custom_args = {{model_.string(), "-c 8192"}};
  inputs_.imported = {model_.string()};
  inputs_.path = other_form;
  const PlanModelReply reply = plan();
  EXPECT_EQ(reply.custom_args, "");
  EXPECT_FALSE(reply.model.imported);
  EXPECT_THAT(reply.command, HasSubstr("-c 16384"));
}

TEST_F(PlanTask, MeasuredSpeedIsCappedInBothPlans) {
  // The speed table is shared by the whole process, so it is saved here and put back right after
  // planning, before the checks, to keep the record out of other tests.
  const TpsTable saved = tps_table().get();
  tps_table().set(std::map<std::string, TpsRecord>{{model_.string(), {300, 100}}});  // factor 3
  const PlanModelReply reply = plan();
  tps_table().set(saved);
  // The planner's estimate for a tiny model is its ceiling of 250: three times that shows as 400.
  EXPECT_EQ(reply.model.plan.est_tps, 400);
  EXPECT_EQ(reply.plan.est_tps, 400);
}

TEST_F(PlanTask, FilesOutsideTheCatalogUseTheFallbacks) {
  const fs::path bare = dir_.write("loose/NoBlocks.gguf", testing::chat_model({.blocks = 0}));
  inputs_.path = bare.string();
  inputs_.ctx = 8192;
  const PlanModelReply reply = plan();
  // Rebuilds the planner's input from the file's own details with no catalogue entry. The file
  // states 0 blocks, so the layer count falls back to 40, and planning with it must give the same
  // result.
  FitInput expected = local_fit_input(reply.model.info, std::nullopt);
  EXPECT_EQ(expected.layers, 40u);
  EXPECT_EQ(reply.plan, plan_model_fit(inputs_.hw, expected, 8192));

  inputs_.path = (dir_ / "loose/missing.gguf").string();
  // Called directly because plan() would record the expected failure as a test failure.
  Result<PlanModelReply> missing = plan_model_task(inputs_, builtin_catalog().models);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("打不开文件："));
}

TEST(PlanPreview, QuotingAndAddress) {
  // The preview is the launcher's own command line: one builder for both.
  EXPECT_EQ(server_command_text({"plain"}), "llama-server plain");
  EXPECT_EQ(server_command_text({"with space"}), "llama-server \"with space\"");
  EXPECT_EQ(server_command_text({"tab\tinside"}), "llama-server tab\tinside");  // only U+0020 quotes
  EXPECT_EQ(server_command_text(server_argument_list("/m/a.gguf", "/m/p q.gguf", {"-c", "8192"}, false, 1, "")),
            "llama-server -m /m/a.gguf --mmproj \"/m/p q.gguf\" -c 8192 --host 127.0.0.1 --port 1");
}

}  // namespace
}  // namespace quillark
