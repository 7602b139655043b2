/*
 * Works out from file names and folder listings which model files there are and which projector
 * belongs to a model. Listings pass through a common filter that drops projectors and later split
 * parts, so a split model is represented by its first part. To pair a projector with a model,
 * names are reduced to comparable keys and scored, and the tensor dimensions from
 * `read_projector_dims` confirm a candidate or rule it out. The folder scan merges its finds with
 * the imported paths and compares paths by component, not by spelling. Nothing is cached, so a
 * result reflects the disk at the time of the call.
 */
#include "gguf/model_files.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "gguf/gguf.h"
#include "util/text.h"

namespace quillark {

namespace {

namespace fs = std::filesystem;

// Changes only ASCII letters and keeps the length, so an index into the result fits the original
// text too. `model_base_name` relies on that.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_separator(char c) { return c == '/' || c == '\\'; }

// The components that path equality and order compare: a root marker "/" for a path that starts with a
// separator, a drive letter lower-cased, then the names without empty and "." components.
std::vector<std::string> path_components(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && is_separator(path.front())) out.emplace_back("/");
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    std::size_t start = i;
    while (i < path.size() && !is_separator(path[i])) ++i;
    std::string_view part = path.substr(start, i - start);
    // Repeated separators and "." vanish, so "/a//b/./c" and "/a/b/c" are equal. A ".." is kept as
    // an ordinary component and not resolved.
    if (part.empty() || part == ".") continue;
    // Only the first component can be a drive: "C:\x" equals "c:/x", while the case of other names
    // still counts.
    bool drive = out.empty() && part.size() == 2 && part[1] == ':' &&
                 ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z'));
    out.emplace_back(drive ? ascii_lower(part) : std::string(part));
  }
  return out;
}

std::string file_name_of(const fs::path& path) {
  return path.has_filename() ? path.filename().native() : std::string();
}

// A model file of a folder listing: a .gguf path that is neither a projector nor a later split part.
bool is_model_file(const fs::path& path) {
  return is_gguf_name(path.native()) && !is_projector_file(path) && !is_later_split_part(path);
}

// The entries of `folder` (not its sub-folders) in listing order; nothing when it cannot be listed.
std::optional<std::vector<fs::path>> list_folder(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // An error part-way keeps the entries read so far; only a folder that cannot be opened gives
    // nothing.
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

// The model key a model file's projectors are compared with.
std::string model_key_of(const fs::path& model_path) {
  // "Model-7B-Q4_K_M.gguf" becomes "Model-7B" without its quantisation tag and then the key
  // "model7b".
  return normalise_model_key(model_base_name(lossy_utf8(model_path.stem().native())));
}

}  // namespace

bool paths_equal(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

// Compares component by component, so "a/b" sorts before "a-b/c", although "-" comes before "/" as
// a character.
bool path_less(std::string_view a, std::string_view b) { return path_components(a) < path_components(b); }

bool is_gguf_name(std::string_view name) {
  constexpr std::string_view kExtension = ".gguf";
  // The length test has to come first, because the subtraction would wrap for a name shorter than
  // the extension.
  return name.size() >= kExtension.size() && ascii_lower(name.substr(name.size() - kExtension.size())) == kExtension;
}

bool is_projector_file(const fs::path& path) {
  const std::string name = file_name_of(path);
  return is_gguf_name(name) && ascii_lower(name).find("mmproj") != std::string::npos;
}

// True for "x-00002-of-00003.gguf", false for part 1 and for names without a part number. The
// total is not looked at. Names that do not parse count as files of their own and so stay visible
// in listings.
bool is_later_split_part(const fs::path& path) {
  std::string name = file_name_of(path);
  if (name.empty() || !is_valid_utf8(name)) return false;
  std::size_t of = name.rfind("-of-");
  if (of == std::string::npos || of == 0) return false;
  std::size_t dash = name.rfind('-', of - 1);
  if (dash == std::string::npos || dash + 1 == of) return false;
  std::string_view number(name.data() + dash + 1, of - dash - 1);
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return false;
  std::uint64_t value = 0;
  for (char c : number) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit value cannot overflow however many digits follow.
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
  }
  return value > 1;
}

std::string model_base_name(std::string_view stem) {
  // Cuts off a split ending first: "Model-Q4_K_M-00001-of-00003" becomes "Model-Q4_K_M". Without
  // "-0000" the whole stem is kept.
  std::string_view text = stem.substr(0, stem.find("-0000"));
  std::string upper = ascii_upper(text);
  auto is_tag = [&](std::size_t i) {
    std::string_view rest = std::string_view(upper).substr(i);
    if (rest.starts_with("UD-")) return true;
    if (rest.size() >= 2 && rest[0] == 'Q' && is_digit(rest[1])) return true;
    if (rest.size() >= 3 && rest.starts_with("IQ") && is_digit(rest[2])) return true;
    // These tags must end the name or be followed by "-" or ".", so "F16" is a tag in "Model-F16"
    // but not in "Model-F16B".
    for (std::string_view tag : {"F16", "BF16", "F32", "MXFP4"}) {
      if (rest == tag) return true;
      if (rest.starts_with(tag) && rest.size() > tag.size() && (rest[tag.size()] == '-' || rest[tag.size()] == '.')) {
        return true;
      }
    }
    return false;
  };
  // The leftmost tag that follows a separator ends the name, and the separator goes with it.
  // Starting at 1 means a name that begins with a tag is not cut down to nothing.
  for (std::size_t i = 1; i < text.size(); ++i) {
    char before = text[i - 1];
    if ((before == '-' || before == '.' || before == '_') && is_tag(i)) {
      return strip_gguf_suffix(text.substr(0, i - 1));
    }
  }
  return strip_gguf_suffix(text);
}

std::string strip_gguf_suffix(std::string_view text) {
  // Each ending is tried once in this order, so "a-gguf-GGUF" loses both.
  for (std::string_view suffix : {"-GGUF", "_GGUF", "-gguf", ".GGUF", "-Gguf"}) {
    if (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  }
  return std::string(text);
}

std::string normalise_model_key(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Dots are kept because they tell versions apart: "model-1.5" becomes "model1.5" and
    // "model-15" becomes "model15". Separators and non-ASCII bytes are dropped.
    if ((c >= 'a' && c <= 'z') || is_digit(c) || c == '.') out.push_back(c);
  }
  return out;
}

std::uint64_t projector_name_score(std::string_view model_key, const fs::path& candidate) {
  std::string stem = lossy_utf8(candidate.stem().native());
  for (std::size_t at; (at = stem.find("mmproj")) != std::string::npos;) stem.erase(at, 6);
  std::string text = normalise_model_key(stem);
  if (model_key.empty()) return 0;
  std::size_t p = 0;
  while (p < model_key.size() && p < text.size() && model_key[p] == text[p]) ++p;
  // The score is the length of the common prefix, or the full key length when the key stands
  // further inside. For the key "model7b", "mmproj-model-7b-f16" scores 7 by prefix, and
  // "clip-model-7b-mmproj" scores 7 although its prefix matches nothing.
  if (p < model_key.size() && text.find(model_key) != std::string::npos) return model_key.size();
  return p;
}

std::optional<std::string> find_mmproj_for_model(const fs::path& model_path, std::uint32_t embedding_length) {
  fs::path folder = model_path.parent_path();
  if (folder.empty()) return std::nullopt;
  auto listing = list_folder(folder);
  if (!listing) return std::nullopt;

  std::vector<fs::path> candidates;
  for (const fs::path& entry : *listing) {
    if (is_projector_file(entry)) candidates.push_back(entry);
  }
  if (candidates.empty()) return std::nullopt;

  std::string key = model_key_of(model_path);
  struct Scored {
    // Points into `candidates`, which must not change once scoring has begun.
    const fs::path* path;
    std::uint64_t score;
  };
  std::vector<Scored> confirmed;
  std::vector<Scored> unconfirmed;
  for (const fs::path& candidate : candidates) {
    Scored scored{&candidate, projector_name_score(key, candidate)};
    // Dimensions that contain the embedding length confirm a candidate. Dimensions without it put
    // the candidate in neither list, so it is out however well its name fits. With an unknown
    // embedding length (0) or unreadable dimensions, the name has to decide.
    auto dims = embedding_length != 0 ? read_projector_dims(candidate) : std::nullopt;
    if (!dims) {
      unconfirmed.push_back(scored);
    } else if (std::find(dims->begin(), dims->end(), embedding_length) != dims->end()) {
      confirmed.push_back(scored);
    }
  }

  // The highest score wins; on equal scores the later one in listing order.
  auto best = [](const std::vector<Scored>& pool) {
    const Scored* pick = nullptr;
    for (const Scored& s : pool) {
      if (pick == nullptr || s.score >= pick->score) pick = &s;
    }
    return pick;
  };
  // A confirmed projector wins even with a score of 0; names only rank the confirmed ones among
  // themselves.
  if (const Scored* pick = best(confirmed)) return lossy_utf8(pick->path->native());

  bool stands_alone = false;
  if (auto again = list_folder(folder)) {
    auto models = std::count_if(again->begin(), again->end(), [](const fs::path& p) { return is_model_file(p); });
    stands_alone = models == 1;
  }
  std::vector<Scored> eligible;
  for (const Scored& s : unconfirmed) {
    // Without confirmation, at least 6 matching characters are required, unless the folder holds
    // exactly one model and one projector. Projectors ruled out by their dimensions still count
    // towards that number.
    if (s.score > 5 || (stands_alone && candidates.size() == 1)) eligible.push_back(s);
  }
  if (const Scored* pick = best(eligible)) return lossy_utf8(pick->path->native());
  return std::nullopt;
}

std::vector<ModelListing> scan_models_folder(const std::string& models_dir, const std::vector<std::string>& imported) {
  const fs::path root = models_dir;
  const std::string skipped = (root / "image").native();
  auto is_imported = [&](const fs::path& path) {
    return std::any_of(imported.begin(), imported.end(),
                       [&](const std::string& entry) { return paths_equal(entry, path.native()); });
  };

  std::vector<ModelListing> found;
  // The number is the depth below the root. Folders are pushed from depths 0 and 1, so the scan
  // lists the root and two levels beneath it.
  std::vector<std::pair<fs::path, int>> stack{{root, 0}};
  while (!stack.empty()) {
    // Moved out before `pop_back` destroys the slot. The folder pushed last is scanned first, so
    // the result is not sorted.
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    auto listing = list_folder(folder);
    if (!listing) continue;
    for (const fs::path& entry : *listing) {
      if (paths_equal(entry.native(), skipped)) continue;
      std::error_code ec;
      if (fs::is_directory(entry, ec) && depth <= 1) {
        stack.emplace_back(entry, depth + 1);
        continue;
      }
      if (entry.native().size() >= 5 && is_model_file(entry)) found.push_back({entry, is_imported(entry)});
    }
  }

  for (const std::string& entry : imported) {
    std::error_code ec;
    (void)fs::status(entry, ec);
    // An imported path whose status cannot be read, such as a deleted file, is left out without an
    // error.
    if (ec) continue;
    // `found` already includes imports added in earlier turns, so a path imported twice is listed
    // once.
    bool known = std::any_of(found.begin(), found.end(),
                             [&](const ModelListing& m) { return paths_equal(m.path.native(), entry); });
    if (!known) found.push_back({fs::path(entry), true});
  }
  return found;
}

std::optional<std::string> find_installed_file(const fs::path& models_dir, std::string_view repo_id) {
  std::string folder_name;
  for (std::size_t i = 0; i < repo_id.size(); ++i) {
    if (repo_id[i] == '/') {
      // "owner/repo" becomes the folder "owner__repo"; `repo_id_for_model` reverses this.
      folder_name += "__";
    } else {
      folder_name += repo_id[i];
    }
  }
  // A repository id names one folder inside the models folder, never the folder itself or its parent.
  if (folder_name.empty() || folder_name == "." || folder_name == "..") return std::nullopt;

  auto listing = list_folder(models_dir / folder_name);
  if (!listing) return std::nullopt;
  std::vector<fs::path> models;
  for (const fs::path& entry : *listing) {
    if (is_model_file(entry)) models.push_back(entry);
  }
  if (models.empty()) return std::nullopt;
  // Listing order is unspecified, so the smallest path is taken to give the same answer each time.
  auto first = std::min_element(models.begin(), models.end(),
                                [](const fs::path& a, const fs::path& b) { return path_less(a.native(), b.native()); });
  return lossy_utf8(first->native());
}

std::optional<std::string> repo_id_for_model(const fs::path& model_path) {
  fs::path folder = model_path.parent_path();
  if (folder.empty() || !folder.has_filename()) return std::nullopt;
  std::string name = lossy_utf8(folder.filename().native());
  std::size_t sep = name.find("__");
  if (sep == std::string::npos) return std::nullopt;
  std::string owner = name.substr(0, sep);
  std::string rest = name.substr(sep + 2);
  // A second "__" is refused because it leaves open which one replaced the slash: "a__b__c" gives
  // nothing, while "owner__repo" gives "owner/repo".
  if (owner.empty() || rest.empty() || rest.find("__") != std::string::npos) return std::nullopt;
  return fmt::format("{}/{}", owner, rest);
}

}  // namespace quillark
