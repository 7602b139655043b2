/*
 * Cuts the user's argument text into words, filters them and merges the rest with the launcher's
 * own list. Text passes through `split_words`, then loses launcher-owned options and program
 * names, and the surviving words can later replace launcher options of the same meaning. Option
 * names are compared without any "=value" part, and numbers such as "-1" count as values during
 * the merge. The stored setting is the user's text rather than the filtered words, so it has to be
 * split again at each use.
 */
#include "server/custom_args.h"

#include <algorithm>
#include <array>

#include "util/text.h"

namespace quillark {

namespace {

// The options that choose the model, the server's address or its access key: the launcher sets them
// itself (with LAN access the key comes from its own file, and a typed key must never replace it).
constexpr std::array<std::string_view, 10> kLauncherOwned = {
    "-m", "--model", "-mu", "--model-url", "-hf", "--hf-repo", "--host", "--port", "--api-key", "--api-key-file"};

// The options with which the launcher places the model on the hardware.
// clang-format off
constexpr std::array<std::string_view, 19> kManaged = {
    "-ngl", "--n-gpu-layers", "--gpu-layers", "-c", "--ctx-size", "-ot", "--override-tensor", "--n-cpu-moe",
    "-ncmoe", "--cpu-moe", "-cmoe", "-ts", "--tensor-split", "-fit", "--fit", "-sm", "--split-mode", "-mg",
    "--main-gpu"};
// clang-format on

// Spellings of the same engine option.
const std::vector<std::vector<std::string_view>>& alias_groups() {
  // Built on the first call and shared afterwards. A group may also hold opposites: a typed
  // "--mmap" has to displace the launcher's "--no-mmap", and "--jinja" and "--no-jinja" displace
  // each other in the same way.
  static const std::vector<std::vector<std::string_view>> groups = {
      {"-ngl", "--n-gpu-layers", "--gpu-layers"},
      {"-c", "--ctx-size"},
      {"-np", "--parallel"},
      {"-b", "--batch-size"},
      {"-ub", "--ubatch-size"},
      {"-t", "--threads"},
      {"-tb", "--threads-batch"},
      {"-ctk", "--cache-type-k"},
      {"-ctv", "--cache-type-v"},
      {"-fa", "--flash-attn"},
      {"--mmap", "--no-mmap", "--load-mode"},
      {"--n-cpu-moe", "-ncmoe"},
      {"--cpu-moe", "-cmoe"},
      {"--jinja", "--no-jinja"},
      {"-fit", "--fit"},
      {"-dev", "--device"},
      {"-sm", "--split-mode"},
      {"-ts", "--tensor-split"},
      {"-mg", "--main-gpu"},
  };
  return groups;
}

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Two equal names that stand in no group give false, so callers test equality first.
bool are_aliases(std::string_view a, std::string_view b) {
  for (const auto& group : alias_groups()) {
    const bool has_a = std::find(group.begin(), group.end(), a) != group.end();
    const bool has_b = std::find(group.begin(), group.end(), b) != group.end();
    if (has_a && has_b) return true;
  }
  return false;
}

// A pasted program name or program path: "llama-server", a path ending in "llama-server.exe", or (the
// same on this platform) a path whose last component is "llama-server".
bool is_program_name(std::string_view arg) {
  // Letter case is ignored. A bare name must match completely or follow a "/", so
  // "my-llama-server" is kept as an ordinary argument.
  const std::string lower = ascii_lower(arg);
  if (lower == "llama-server") return true;
  if (lower.size() >= 16 && lower.ends_with("llama-server.exe")) return true;
  return lower.ends_with("/llama-server");
}

// The Unicode scalar value at `text[at]` and its length in bytes; a byte that starts no well-formed
// sequence stands for itself (it is never white space).
std::pair<char32_t, std::size_t> next_char(std::string_view text, std::size_t at) {
  // `at` must lie inside the text. Malformed input yields 0xFFFD with length 1, so the caller
  // moves on by one byte and still copies the original byte, not the replacement character.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return {0xFFFD, 1};
  if (!is_valid_utf8(text.substr(at, length))) return {0xFFFD, 1};
  // The mask keeps the payload bits of the lead byte, and each following byte adds six more. For
  // E3 80 80 the length is 3 and the mask 0x0F, so the value grows from 0x3 to 0xC0 to 0x3000.
  char32_t cp = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(at + i) & 0x3F);
  return {cp, length};
}

// The text cut into arguments like a command line.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  // Remembers that the current word contained quotes, so that "" still produces an empty argument
  // instead of vanishing.
  bool quoted = false;
  char open_quote = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto [cp, length] = next_char(text, at);
    const std::string_view piece = text.substr(at, length);
    at += length;
    if (open_quote != 0) {
      // Only the same kind of quote closes the group; the other kind is ordinary text inside it.
      // Quotes may open in the middle of a word, so a"b c"d becomes the single word ab cd. A quote
      // that is never closed runs to the end of the text.
      if (cp == static_cast<unsigned char>(open_quote)) {
        open_quote = 0;
      } else {
        current += piece;
      }
    } else if (cp == '"' || cp == '\'') {
      open_quote = static_cast<char>(cp);
      quoted = true;
    } else if (is_white_space(cp)) {
      if (!current.empty() || quoted) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word
      // starts.
      current.clear();
      quoted = false;
    } else {
      current += piece;
    }
  }
  if (!current.empty() || quoted) words.push_back(std::move(current));
  return words;
}

// A negative number begins with "-" too but is a value; without the number test "-1" would be
// taken for an option and parted from the option it belongs to.
bool is_option(const std::string& arg) { return !arg.empty() && arg.front() == '-' && !is_number_text(arg); }

}  // namespace

// The result points into `arg` and is valid only as long as that text lives.
std::string_view option_name(std::string_view arg) { return arg.substr(0, arg.find('=')); }

bool is_number_text(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
  const std::string rest = ascii_lower(text.substr(at));
  if (rest == "inf" || rest == "infinity" || rest == "nan") return true;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // Digits on both sides of the point share one count, so "5." and ".5" pass while "." fails.
  std::size_t digits = 0;
  while (at < text.size() && is_digit(text[at])) ++at, ++digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && is_digit(text[at])) ++at, ++digits;
  }
  if (digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    std::size_t exponent_digits = 0;
    while (at < text.size() && is_digit(text[at])) ++at, ++exponent_digits;
    // An exponent mark needs at least one digit after it: "1e-5" is a number, "1e" is not.
    if (exponent_digits == 0) return false;
  }
  return at == text.size();
}

SplitArgs split_custom_args(std::string_view text) {
  const std::vector<std::string> words = split_words(text);
  SplitArgs out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& arg = words[i];
    const std::string_view name = option_name(arg);
    if (one_of(name, kLauncherOwned)) {
      out.removed.emplace_back(name);
      // The next word is dropped as the value unless the value was joined with "=" or that word
      // begins with "-". So "--port 9000 -c 4096" removes "--port" and keeps "-c" and "4096",
      // while "--port=9000 x" keeps "x".
      const bool value_follows = arg.find('=') == std::string::npos && i + 1 < words.size() &&
                                 (words[i + 1].empty() || words[i + 1].front() != '-');
      if (value_follows) ++i;
      continue;
    }
    if (is_program_name(arg)) continue;
    out.kept.push_back(arg);
  }
  return out;
}

bool has_managed_args(const std::vector<std::string>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& arg) { return one_of(option_name(arg), kManaged); });
}

std::vector<std::string> merge_custom_args(const std::vector<std::string>& launcher,
                                           const std::vector<std::string>& custom) {
  // These are views into `custom`, which stays unchanged until the merge ends.
  std::vector<std::string_view> custom_names;
  for (const std::string& arg : custom) {
    if (is_option(arg)) custom_names.push_back(option_name(arg));
  }
  const bool managed = has_managed_args(custom);

  auto conflicts = [&](std::string_view name) {
    for (std::string_view other : custom_names) {
      if (name == other || are_aliases(name, other)) return true;
    }
    // When the user places the model by hand, the launcher's whole "--fit" family goes, including
    // "--fit-target" and "--fit-ctx", even though the user named none of them.
    return managed && name.size() >= 5 && name.starts_with("--fit");
  };

  std::vector<std::string> merged;
  for (std::size_t i = 0; i < launcher.size();) {
    const std::string& arg = launcher[i];
    if (!is_option(arg)) {
      merged.push_back(arg);
      ++i;
      continue;
    }
    std::size_t extent = 1;
    // An option takes the next item along when that item is no option itself, so a dropped option
    // leaves no stray value behind. With launcher "-c 4096 --fit on -t 8" and custom "--ctx-size
    // 8192", the alias drops the first pair, the managed rule the second, and the result is "-t 8
    // --ctx-size 8192".
    if (arg.find('=') == std::string::npos && i + 1 < launcher.size() && !is_option(launcher[i + 1])) extent = 2;
    if (!conflicts(option_name(arg))) merged.insert(merged.end(), launcher.begin() + i, launcher.begin() + i + extent);
    i += extent;
  }
  merged.insert(merged.end(), custom.begin(), custom.end());
  return merged;
}

Result<Json> set_custom_args(SettingsStore& settings, const std::string& path, const std::string& args,
                             const DataDirs& dirs) {
  // The split here serves only the answer. The text saved below still contains the removed
  // options: "--port 9000" is stored as typed and the answer is ["--port"].
  const SplitArgs split = split_custom_args(args);
  Result<bool> saved = update_settings(settings, dirs, [&](Settings& record) {
    const std::string_view trimmed = trim(args);
    if (trimmed.empty()) {
      record.custom_args.erase(path);
    } else {
      record.custom_args[path] = std::string(trimmed);
    }
    return true;
  });
  if (!saved) return Err(saved.error());
  return Json(split.removed);
}

}  // namespace quillark
