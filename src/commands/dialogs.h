// The native dialogs a command may show: pick a folder, choose where to save a file, open files.
//
// The desktop shell implements `Dialogs` with the system's file choosers on the main loop; tests use a
// scripted one. Every member blocks until the user closes the dialog, so it is called only from a task
// of the runtime, never from the main thread (which must keep running the loop that shows the dialog).
// Safe from several threads at once: each call is its own dialog.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace quillark {

// What the user chose: the location as the dialog gave it, and its local path when it has one (a
// location on a remote or virtual file system has none).
struct ChosenLocation {
  std::string uri;
  std::optional<std::string> path;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;  // e.g. "*.gguf"
};

struct OpenFilesRequest {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;
};

// A file-name pattern that matches `extension` in any ASCII letter case ("png" → "*.[pP][nN][gG]"), for
// file choosers whose patterns are case-sensitive.
inline std::string any_case_pattern(std::string_view extension) {
  std::string out = "*.";
  for (char c : extension) {
    const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    if (lower || upper) {
      out += '[';
      out += lower ? c : static_cast<char>(c - 'A' + 'a');
      out += upper ? c : static_cast<char>(c - 'a' + 'A');
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// The error of a command whose dialog answered a location without a local path.
inline std::string not_a_local_path(const ChosenLocation& chosen) { return "所选位置不是本地路径：" + chosen.uri; }

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // Each answers the choice, nullopt (or an empty list) when the user cancelled, or an error when no
  // dialog could be shown.
  virtual Result<std::optional<ChosenLocation>> pick_folder(const std::string& title) = 0;
  virtual Result<std::optional<ChosenLocation>> save_file(const std::string& title,
                                                          const std::string& default_name) = 0;
  virtual Result<std::vector<ChosenLocation>> open_files(const OpenFilesRequest& request) = 0;
};

}  // namespace quillark
