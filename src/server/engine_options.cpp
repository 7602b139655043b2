/*
 * Asks an engine executable for its help text and judges the launcher's arguments against it. The
 * probe runs the engine on a cache miss, and the word test then decides which options are kept,
 * rewritten or dropped with a note. An empty or unusable text never removes arguments in the
 * filter.
 */
#include "server/engine_options.h"

#include <optional>

#include <fmt/format.h>

#include "platform/engine_run.h"
#include "util/guarded.h"
#include "util/text.h"

namespace quillark {
namespace {

struct HelpEntry {
  ExecutableStamp key;  // the same path with another size or time is another engine
  std::string text;
};

// The one process-wide help entry.
Guarded<std::optional<HelpEntry>>& help_cache() {
  static Guarded<std::optional<HelpEntry>> cache;
  return cache;
}

std::string run_help(const std::string& path, const HelpProbeOptions& options) {
  SpawnOptions spawn = engine_run_options(path, {"--help"});
  spawn.stdout_mode = OutputMode::capture;
  spawn.stderr_mode = OutputMode::capture;
  spawn.capture_limit = 4u << 20;
  Result<RunOutput> ran = run(spawn, options.timeout);
  if (!ran) return {};
  // The line feed keeps the last word of one stream from joining the first word of the other,
  // which would spoil the whole-word test.
  return lossy_utf8(ran->out) + "\n" + lossy_utf8(ran->err);
}

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The value of the argument at `i`: the next one when it is empty or does not begin with "-".
bool has_value(const std::vector<std::string>& args, std::size_t i) {
  return i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-');
}

}  // namespace

std::string engine_help_text(const std::string& server_path, const HelpProbeOptions& options) {
  // The stamp is taken before the engine runs. If the file is replaced meanwhile, the text is
  // filed under the old stamp and the next call misses.
  const ExecutableStamp key = executable_stamp(server_path);
  if (auto hit = help_cache().with([&](const std::optional<HelpEntry>& entry) -> std::optional<std::string> {
        if (entry && entry->key == key) return entry->text;
        return std::nullopt;
      })) {
    return *hit;
  }
  std::string text = run_help(server_path, options);
  help_cache().set(HelpEntry{key, text});
  return text;
}

bool help_is_usable(std::string_view help) { return help.find("--port") != std::string_view::npos; }

bool help_has_option(std::string_view help, std::string_view option) {
  // An empty option would be found without moving `from` forward, and the loop could then run
  // forever.
  if (option.empty()) return false;
  std::size_t from = 0;
  while (true) {
    const std::size_t at = help.find(option, from);
    if (at == std::string_view::npos) return false;
    const std::size_t end = at + option.size();
    const bool starts =
        at == 0 || help[at - 1] == ' ' || help[at - 1] == '\t' || help[at - 1] == '\n' || help[at - 1] == ',';
    // "-" counts as part of a word, so "--fit" does not match inside "--fit-target". The search
    // then continues behind that hit and can still find a separate "--fit".
    const bool ends = end == help.size() || !is_word_byte(help[end]);
    if (starts && ends) return true;
    from = end;
  }
}

FilteredArgs filter_engine_args(std::string_view help, const std::vector<std::string>& args) {
  FilteredArgs out;
  if (!help_is_usable(help)) {
    out.kept = args;
    return out;
  }
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    // Handled apart because it takes no value and has a replacement. If the help lists neither
    // spelling, it is dropped without a note.
    if (arg == "--no-mmap") {
      if (help_has_option(help, "--load-mode")) {
        out.kept.insert(out.kept.end(), {"--load-mode", "none"});
      } else if (help_has_option(help, "--no-mmap")) {
        out.kept.push_back(arg);
      }
      ++i;
      continue;
    }
    const std::size_t extent = has_value(args, i) ? 2 : 1;
    const bool option = !arg.empty() && arg[0] == '-';
    // Items that are no options are kept unchecked. An unknown option goes together with its
    // value, though the note names only the option.
    if (!option || help_has_option(help, arg)) {
      out.kept.insert(out.kept.end(), args.begin() + static_cast<std::ptrdiff_t>(i),
                      args.begin() + static_cast<std::ptrdiff_t>(i + extent));
    } else {
      out.notes.push_back(fmt::format("[启动器] 当前引擎不支持参数 {}，已自动跳过", arg));
    }
    i += extent;
  }
  return out;
}

bool probe_fit_support(const std::string& server_path, const HelpProbeOptions& options) {
  // A help text that could not be obtained is empty, so the answer is then false.
  return help_has_option(engine_help_text(server_path, options), "--fit");
}

}  // namespace quillark
