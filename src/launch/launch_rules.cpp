/*
 * Builds the first attempt's arguments and state, then answers each failure with a changed copy of
 * that state or with the end of the launch. The failure rules are tried from top to bottom and the
 * first match wins, so their order matters when one log tail fits several. Nothing is saved here:
 * the `remember_*` flags ask the caller to store the file in the settings.
 */
#include "launch/launch_rules.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "server/launch_args.h"
#include "util/text.h"

namespace quillark {
namespace {

constexpr std::string_view kFitStallNote =
    "[启动器] 引擎自动分配显存超过 90 秒没有进展，已改用软件估算的分层方案重新启动";
constexpr std::string_view kSpecOffNote = "[启动器] 开启投机解码加速后启动失败，已自动关闭加速重新启动";
constexpr std::string_view kPortTakenNote = "[启动器] 端口刚被别的程序占用，已换一个空闲端口重新启动";

// Only `text` is lowered, so the words must be given in lower case: "CUDAMalloc failed" matches
// "cudamalloc", but a word written "CUDA" would not match.
bool lower_contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  const std::string lower = ascii_lower(text);
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return lower.find(w) != std::string::npos; });
}

NextAttempt retry(LaunchState state, std::string note) { return NextAttempt{std::move(state), std::move(note)}; }

}  // namespace

LaunchChoice choose_launch(const std::string& path, const std::vector<std::string>& plan_args, const Settings& settings,
                           const LocalModel& model, const HardwareInfo& hw, std::uint8_t level) {
  LaunchChoice choice;
  choice.launcher_args =
      apply_perf_settings(apply_safe_level_args(plan_args, level), settings.perf_fa, settings.perf_kv);
  const auto custom = settings.custom_args.find(path);
  choice.custom = split_custom_args(custom != settings.custom_args.end() ? custom->second : std::string());
  const bool managed = has_managed_args(choice.custom.kept);
  choice.auto_fit_possible = hw.primary_gpu && !managed && !holds_text(settings.no_fit, path);

  LaunchState& state = choice.state;
  state.projector = level < 4 ? model.mmproj : std::nullopt;
  // A model without a projector gives "none" at any level. With one, level 4 clears
  // `state.projector` and gives "safe", while level 3 keeps it and leaves the text empty.
  state.vision_off = !model.mmproj ? "none" : !state.projector ? "safe" : "";
  state.spec_wanted = settings.perf_spec != "off" && level == 0 && !holds_text(settings.no_spec, path) &&
                      !has_spec_args(choice.custom.kept);
  return choice;
}

NextAttempt after_failure(const StartFailure& failure, const LaunchState& state) {
  const std::string& tail = failure.log_tail;
  const bool exited = failure.kind == StartFailureKind::exited;
  // Requiring `state.auto_fit` keeps this rule to one run, because the retry clears it.
  if (failure.kind == StartFailureKind::fit_stall && state.auto_fit) {
    LaunchState next = state;
    next.auto_fit = false;
    NextAttempt out = retry(std::move(next), std::string(kFitStallNote));
    out.remember_no_fit = true;
    return out;
  }
  // Stands before the out-of-memory rule, so a tail that fits both is remembered in `no_spec`.
  if (exited && !state.spec_kind.empty() && is_spec_failure_text(tail)) {
    LaunchState next = state;
    next.spec_wanted = false;
    next.remember_no_spec = true;
    return retry(std::move(next), std::string(kSpecOffNote));
  }
  if (exited && state.spec_kind == "mtp" &&
      lower_contains_any(tail, {"out of memory", "failed to allocate", "cudamalloc"})) {
    LaunchState next = state;
    next.spec_wanted = false;
    // Running out of memory depends on the moment and not on the file alone, so the file stays
    // eligible for speculative decoding in later launches.
    next.remember_no_spec = false;
    return retry(std::move(next), std::string(kSpecOffNote));
  }
  if (exited && state.projector &&
      lower_contains_any(tail, {"mismatch between text model", "failed to load multimodal", "wrong mmproj"})) {
    const std::string name = lossy_utf8(std::filesystem::path(*state.projector).filename().string());
    LaunchState next = state;
    next.projector.reset();
    next.vision_off = "mismatch";
    return retry(
        std::move(next),
        fmt::format("[启动器] 看图组件 {} 和这个模型不配套，已自动去掉，按纯文字模型重新启动（不能看图，对话正常）",
                    name));
  }
  if (exited && failure.port_taken && !state.port_retried) {
    LaunchState next = state;
    next.port_retried = true;
    return retry(std::move(next), std::string(kPortTakenNote));
  }
  // A server that was never started also lands here, since the rules above need an exit or a
  // stalled auto-fit.
  return NextAttempt{std::nullopt, failure.text};
}

}  // namespace quillark
