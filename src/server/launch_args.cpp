/*
 * Builds and adjusts the argument list for a launch of the model server. Some functions rewrite a
 * given list for a safety level or the user's performance choices; others derive speculative
 * decoding options from the engine's help. `build_attempt_args` joins the launcher's list, the fit
 * options, the devices and the speculative options into one list. The rewriting functions expect
 * an option and its value as two separate items.
 */
#include "server/launch_args.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "platform/loopback_port.h"
#include "server/custom_args.h"
#include "util/text.h"

namespace quillark {

// Levels add up: from 1 the cache types go, from 2 flash attention present in the list is turned
// off, and from 5 the batch sizes are fixed. Levels 3 and 4 change nothing further here. At level
// 5, "-fa on -b 2048" becomes "-fa off -b 256 -ub 256".
std::vector<std::string> apply_safe_level_args(const std::vector<std::string>& args, std::uint8_t level) {
  if (level == 0) return args;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool cache_type = a == "--cache-type-k" || a == "--cache-type-v";
    const bool flash = level >= 2 && (a == "-fa" || a == "--flash-attn");
    const bool batch = level >= 5 && (a == "-b" || a == "-ub" || a == "--batch-size" || a == "--ubatch-size");
    if (cache_type || flash || batch) {
      if (flash) out.insert(out.end(), {"-fa", "off"});
      ++i;  // the item after the option goes with it
      continue;
    }
    out.push_back(a);
  }
  if (level >= 5) out.insert(out.end(), {"-b", "256", "-ub", "256"});
  return out;
}

// Only options already in the list are changed; none is added. With `perf_fa` "off" and `perf_kv`
// "q4_0", "-fa on --cache-type-k q8_0 --cache-type-v q8_0" becomes "-fa off --cache-type-k q4_0".
std::vector<std::string> apply_perf_settings(const std::vector<std::string>& args, std::string_view perf_fa,
                                             std::string_view perf_kv) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool last = i + 1 >= args.size();
    if (!last && (a == "-fa" || a == "--flash-attn")) {
      out.push_back(a);
      out.push_back(perf_fa == "off" ? std::string("off") : args[i + 1]);
      ++i;
    } else if (!last && (a == "--cache-type-k" || a == "--cache-type-v")) {
      // The V cache type also goes when flash attention is off, because llama.cpp ties a quantized
      // V cache to flash attention.
      if (perf_kv == "f16" || (perf_fa == "off" && a == "--cache-type-v")) {
        ++i;
        continue;
      }
      out.push_back(a);
      out.push_back(perf_kv == "q4_0" ? std::string("q4_0") : args[i + 1]);
      ++i;
    } else {
      out.push_back(a);
    }
  }
  return out;
}

LevelChoice choose_safe_level(std::optional<std::uint8_t> requested, std::optional<std::uint8_t> stored) {
  const unsigned held = stored.value_or(0);
  // A request can raise the stored level but not lower it: requested 1 with stored 3 stays 3 and
  // gives false, requested 4 with stored 2 gives 4 and true. The result is capped at 5.
  unsigned level = requested ? std::max<unsigned>(*requested, held) : held;
  level = std::min(level, 5u);
  return {static_cast<std::uint8_t>(level), level > held};
}

bool has_spec_args(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& a) {
    const std::string_view name = option_name(a);
    return name.starts_with("--spec") || name.starts_with("--draft") || name.starts_with("--model-draft") ||
           name.starts_with("--lookup") || name == "-md" || name == "-lcs" || name == "-lcd";
  });
}

bool is_spec_failure_text(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (std::string_view word : {"speculative", "mtp", "nextn", "draft", "spec-type", "spec_type", "ngram"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

SpecArgs speculative_args_for_help(std::string_view help, bool wanted, bool has_nextn, bool gpu_build) {
  SpecArgs out;
  if (!help_is_usable(help)) return out;
  // Independent of `wanted`, so the arguments can be filled while `kind` stays empty.
  if (help_has_option(help, "--cache-reuse")) out.args.insert(out.args.end(), {"--cache-reuse", "256"});
  if (!wanted || !help_has_option(help, "--spec-type")) return out;
  // The type names are searched as plain substrings because they are values: in a list such as
  // "[none|draft-mtp]" the "|" before the name would fail the whole-word test. If any of the three
  // conditions fails, the n-gram type is tried instead.
  if (has_nextn && gpu_build && help.find("draft-mtp") != std::string_view::npos) {
    out.args.insert(out.args.end(), {"--spec-type", "draft-mtp"});
    if (help_has_option(help, "--spec-draft-n-max")) out.args.insert(out.args.end(), {"--spec-draft-n-max", "3"});
    out.kind = "mtp";
  } else if (help.find("ngram-mod") != std::string_view::npos) {
    out.args.insert(out.args.end(), {"--spec-type", "ngram-mod"});
    for (const auto& [option, value] :
         {std::pair{"--spec-ngram-mod-n-match", "24"}, std::pair{"--spec-ngram-mod-n-min", "48"},
          std::pair{"--spec-ngram-mod-n-max", "64"}}) {
      if (help_has_option(help, option)) out.args.insert(out.args.end(), {option, value});
    }
    out.kind = "ngram";
  }
  return out;
}

SpecArgs probe_speculative_args(const std::string& server_path, bool wanted, bool has_nextn, bool gpu_build,
                                const HelpProbeOptions& options) {
  // Blocks while the engine runs when its help text is not cached yet.
  return speculative_args_for_help(engine_help_text(server_path, options), wanted, has_nextn, gpu_build);
}

std::uint16_t choose_server_port(std::uint16_t port) {
  // The search range ends at the highest valid port: 8080 gives a count of 30, 65520 only 15. If
  // no free port is found, the requested one is returned unchanged.
  const unsigned end = std::min<unsigned>(static_cast<unsigned>(port) + 30, 65535);
  return first_free_loopback_port(port, end - port).value_or(port);
}

AttemptArgs build_attempt_args(const AttemptInputs& in) {
  AttemptArgs out;
  if (in.auto_fit) {
    const std::vector<std::string>& a = in.launcher_args;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // These options go with their values because llama.cpp's fit adjusts only what is left
      // unset. A context size the user asked for stays.
      if (a[i] == "-ngl" || a[i] == "--n-cpu-moe" || (!in.ctx_requested && a[i] == "-c")) {
        ++i;
        continue;
      }
      out.args.push_back(a[i]);
    }
    // The target is in MiB. A projector of 1,073,741,824 bytes gives 1024 + 1536 = 2560, and MTP
    // raises that to 3584.
    std::uint64_t target = in.has_projector ? in.projector_bytes / 1'048'576 + 1536 : 1024;
    if (in.spec.kind == "mtp") target += 1024;
    out.args.insert(out.args.end(), {"--fit", "on", "--fit-target", std::to_string(target)});
    if (!in.ctx_requested) {
      // A context length from 1 to 16383 is used as it is; 0 and anything larger give 16384.
      const std::uint32_t ctx = in.context_length >= 1 && in.context_length <= 16383 ? in.context_length : 16384;
      out.args.insert(out.args.end(), {"--fit-ctx", std::to_string(ctx)});
    }
  } else {
    out.args = in.launcher_args;
  }
  if (!in.gpu_devices.empty()) {
    std::string joined;
    for (const std::string& id : in.gpu_devices) joined += (joined.empty() ? "" : ",") + id;
    out.args.insert(out.args.end(), {"--device", joined});
  }
  out.args.insert(out.args.end(), in.spec.args.begin(), in.spec.args.end());
  // The note depends on `kind`, so "--cache-reuse" alone does not announce speculative decoding.
  if (!in.spec.kind.empty()) {
    out.note = fmt::format("[启动器] 已开启投机解码加速：{}，回答内容和不加速时完全一样",
                           in.spec.kind == "mtp" ? "MTP 多词预测（模型自带的预测头）" : "n-gram 重复内容加速");
  }
  return out;
}

std::optional<std::string> model_repo_from_folder(const std::string& model_path) {
  const std::string folder = lossy_utf8(std::filesystem::path(model_path).parent_path().filename().string());
  const std::size_t cut = folder.find("__");
  if (cut == std::string::npos) return std::nullopt;
  const std::string owner = folder.substr(0, cut);
  const std::string name = folder.substr(cut + 2);
  // The folder must split into exactly two parts: "owner__name" gives "owner/name", while
  // "a__b__c" is ambiguous and "__name" has no owner, so both give nothing.
  if (owner.empty() || name.empty() || name.find("__") != std::string::npos) return std::nullopt;
  return owner + "/" + name;
}

}  // namespace quillark
