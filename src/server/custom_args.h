// The user's own extra arguments for the model server, per model.
//
// The page stores one line of text per model file (`set_custom_args`, setting `custom_args`, kept as
// typed apart from trimming). Every use splits it like a command line (`split_custom_args`: white space
// separates, single or double quotes group, no escape character, so Windows paths pass unchanged),
// drops a pasted program name and the options the launcher sets itself (model, model URL, hub repo,
// host, port, API key), and reports the dropped option names. `merge_custom_args` then lets the kept
// arguments override the launcher's own options, whatever alias they use.
//
// The argument rules are pure functions, safe from any thread. `set_custom_args` writes through
// `update_settings` (settings_store.h), as every settings setter does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "settings/settings_dirs.h"
#include "settings/settings_store.h"
#include "util/json.h"
#include "util/result.h"

namespace quillark {

class CommandRegistry;

struct SplitArgs {
  std::vector<std::string> kept;
  std::vector<std::string> removed;  // option names, duplicates kept

  bool operator==(const SplitArgs&) const = default;
};

// The option name of an argument: the part before the first "=", or the whole argument.
std::string_view option_name(std::string_view arg);

// True when a standard decimal floating-point parser accepts the whole text: an optional sign, digits
// with an optional point and exponent, or inf / infinity / nan in any letter case.
bool is_number_text(std::string_view text);

// Splits and filters the user's extra argument text.
SplitArgs split_custom_args(std::string_view text);

// True when any argument's option name is one with which the launcher places the model on the hardware
// (GPU layers, context, tensor overrides, expert offload, tensor split, split mode, main GPU, fit).
bool has_managed_args(const std::vector<std::string>& args);

// The launcher's arguments without every option the extra arguments set again (under any alias; with
// its value), and without the launcher's "--fit…" options when the extra arguments place the model
// themselves; then every extra argument in order.
std::vector<std::string> merge_custom_args(const std::vector<std::string>& launcher,
                                           const std::vector<std::string>& custom);

// Stores `args` (trimmed; blank removes the entry) as the extra arguments of `path` and saves the
// settings. Answers the removed option names as a JSON array, or the save's error text (the settings
// then stay as they were).
Result<Json> set_custom_args(SettingsStore& settings, const std::string& path, const std::string& args,
                             const DataDirs& dirs);

// Attaches `set_custom_args`.
void attach_custom_args_commands(CommandRegistry& registry);

}  // namespace quillark
