// Where things are on this machine: the running executable and the user's XDG base folders.
//
// Answers only; nothing here creates a folder or caches a value, so every call sees the current
// environment (tests point XDG_DATA_HOME and XDG_CONFIG_HOME at temporary folders). Never throws;
// safe from any thread as long as nobody changes the environment at the same time.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "util/result.h"

namespace quillark {

// The full path of the running executable, from /proc/self/exe. The error is the system's text for
// the failed lookup.
Result<std::filesystem::path> executable_path();

// The user's home: $HOME when it is an absolute path, else the password database's entry; empty when
// neither is known.
std::filesystem::path home_dir();

// $XDG_DATA_HOME when it is an absolute path, else <home>/.local/share; empty when no home is known.
std::filesystem::path xdg_data_home();

// $XDG_CONFIG_HOME when it is an absolute path, else <home>/.config; empty when no home is known.
std::filesystem::path xdg_config_home();

// $XDG_CACHE_HOME when it is an absolute path, else <home>/.cache; empty when no home is known.
std::filesystem::path xdg_cache_home();

// The user's Pictures folder: XDG_PICTURES_DIR of <config home>/user-dirs.dirs, read afresh at every
// call, else <home>/Pictures; empty when neither is known. The folder need not exist.
std::filesystem::path xdg_pictures_dir();

// The folder a user-dirs.dirs text names for `key` (e.g. "XDG_PICTURES_DIR"): a line KEY="value",
// the value "$HOME/..." (relative to `home`) or absolute, backslash escaping the next character. Lines
// starting with "#" and values of any other form are skipped; the last valid line wins. None when no
// line names the key.
std::optional<std::filesystem::path> user_dirs_entry(std::string_view text, std::string_view key,
                                                     const std::filesystem::path& home);

}  // namespace quillark
