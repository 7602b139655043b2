/*
 * Builds the spawn options for an engine program and stamps its file so that caches can notice a
 * replacement.
 */
#include "platform/engine_run.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace quillark {

SpawnOptions engine_run_options(const std::string& program, const std::vector<std::string>& args,
                                std::vector<std::pair<std::string, std::string>> env) {
  SpawnOptions options;
  options.argv.reserve(args.size() + 1);
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdin_pipe = false;
  const std::string folder = std::filesystem::path(program).parent_path().string();
  if (!folder.empty()) {
    options.working_dir = folder;
    // For /opt/e/server and an inherited /usr/lib this becomes /opt/e:/usr/lib. An empty inherited
    // value is skipped, since the loader reads an empty entry as the working folder.
    std::string library_path = folder;
    if (const char* inherited = std::getenv("LD_LIBRARY_PATH"); inherited != nullptr && *inherited != '\0') {
      library_path += ':';
      library_path += inherited;
    }
    options.env.emplace_back("LD_LIBRARY_PATH", std::move(library_path));
  }
  for (auto& entry : env) {
    // A caller's LD_LIBRARY_PATH is dropped even when the program has no folder.
    if (entry.first != "LD_LIBRARY_PATH") options.env.push_back(std::move(entry));
  }
  return options;
}

ExecutableStamp executable_stamp(const std::string& path) {
  ExecutableStamp stamp{path};
  struct stat st {};
  // stat follows symbolic links, so the size and time are those of the link's target.
  if (::stat(path.c_str(), &st) == 0) {
    stamp.size = static_cast<long long>(st.st_size);
    stamp.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  }
  return stamp;
}

}  // namespace quillark
