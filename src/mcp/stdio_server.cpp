/*
 * Turns a server's configured command into a running child process. start_stdio_server looks the
 * command up over the extended path, which is built once for each McpEnv, and hands the same path
 * to the child, so what the child starts by name is searched for in the same folders. Output then
 * flows through callbacks: standard output to a StdoutReader that shares the pending map, standard
 * error to the server's log. A failed lookup returns before anything is logged or spawned.
 */
#include "mcp/stdio_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "mcp/readers.h"
#include "util/text.h"

namespace quillark {
namespace {

constexpr std::size_t kStderrLineLimit = 4096;  // the log keeps 2,000 bytes of a line

// stat follows symbolic links, so a link to an executable counts. The regular-file test is needed
// because folders usually carry the execute bit too.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// For the log line only: nothing is quoted, so an argument holding a space looks like two.
std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i];
  }
  return out;
}

}  // namespace

const std::string& McpEnv::extended_path() {
  // Concurrent first callers wait for one build. Later changes of PATH or HOME are not seen, and
  // the returned reference stays unchanged after that build.
  std::call_once(path_once_, [&] { path_ = build_extended_path(options_.search); });
  return path_;
}

std::string build_extended_path(const ProgramSearch& search) {
  std::vector<std::string> dirs;
  std::string path;
  // A set path_env replaces $PATH even when it is empty. A $PATH that is not valid UTF-8 is
  // ignored whole, leaving only the fixed folders below.
  if (search.path_env) {
    path = *search.path_env;
  } else if (const char* env = std::getenv("PATH"); env != nullptr && is_valid_utf8(env)) {
    path = env;
  }
  std::size_t start = 0;
  // Empty entries are skipped: "a::b" gives "a" at 0, nothing at 2 and "b" at 3, where the missing
  // colon becomes size 4. start is then 5, which ends the loop.
  while (start <= path.size()) {
    const std::size_t colon = std::min(path.find(':', start), path.size());
    if (colon > start) dirs.push_back(path.substr(start, colon - start));
    start = colon + 1;
  }
  std::string home = search.home.string();
  if (home.empty()) {
    if (const char* env = std::getenv("HOME"); env != nullptr) home = env;
  }
  const std::string base = home.empty() ? std::string() : (home.ends_with('/') ? home : home + "/");
  for (const char* sub : {".local/bin", ".cargo/bin", ".bun/bin", ".npm-global/bin"}) dirs.push_back(base + sub);
  dirs.emplace_back("/usr/local/bin");
  std::string out;
  std::vector<std::string> seen;
  for (const std::string& d : dirs) {
    // Compared as text, so "/a" and "/a/" both stay. Keeping the first one leaves the user's PATH
    // order in force.
    if (std::find(seen.begin(), seen.end(), d) != seen.end()) continue;
    seen.push_back(d);
    if (!out.empty()) out += ':';
    out += d;
  }
  return out;
}

Result<std::string> resolve_program(std::string_view command, std::string_view extended_path) {
  const std::string cmd(command);
  // Not checked here, so a wrong absolute path is not reported with the not-found text.
  if (cmd.starts_with('/')) return cmd;
  if (cmd.find('/') != std::string::npos) {
    std::error_code ec;
    // The error_code overload does not throw for a file system error; such an error reads as "does
    // not exist".
    if (std::filesystem::exists(cmd, ec)) return cmd;
    return Err(program_not_found_text(command));
  }
  if (!cmd.empty()) {
    std::size_t start = 0;
    while (start <= extended_path.size()) {
      const std::size_t colon = std::min(extended_path.find(':', start), extended_path.size());
      if (colon > start) {
        std::string dir(extended_path.substr(start, colon - start));
        std::string candidate = dir + (dir.ends_with('/') ? "" : "/") + cmd;
        // The first match wins, so folder order decides between two installations. A file without
        // execute permission is passed over and the search goes on.
        if (is_executable_file(candidate)) return candidate;
      }
      start = colon + 1;
    }
  }
  return Err(program_not_found_text(command));
}

std::string program_not_found_text(std::string_view command) {
  const std::string lower = ascii_lower(command);
  // The hints compare the whole command, so "./node" gets the general text, while the prefix test
  // for Python also covers "python3.12".
  if (lower == "uv" || lower == "uvx") {
    return "找不到 uv（uvx）。请在终端里运行：curl -LsSf https://astral.sh/uv/install.sh | sh，装好后重启 Quillark";
  }
  if (lower == "node" || lower == "npx" || lower == "npm") {
    return "找不到 Node.js（npx）。请在终端里运行：sudo apt install nodejs npm，装好后重启 Quillark";
  }
  if (lower.starts_with("python")) {
    return "找不到 Python。请在终端里运行：sudo apt install python3，装好后重启 Quillark";
  }
  if (lower == "docker") return "找不到 Docker。请先安装并打开 Docker Desktop";
  return fmt::format("找不到程序「{}」，请确认已经安装，或者在 command 里写完整路径", command);
}

Result<std::shared_ptr<Child>> start_stdio_server(const std::shared_ptr<McpServer>& server,
                                                  const std::shared_ptr<PendingMap>& pending) {
  const McpServerConfig& config = server->config;
  Result<std::string> program = resolve_program(config.command, server->env->extended_path());
  if (!program) return Err(program.error());

  SpawnOptions spawn_options;
  spawn_options.argv.push_back(*program);
  spawn_options.argv.insert(spawn_options.argv.end(), config.args.begin(), config.args.end());
  // PATH goes in before the entry's variables, because a PATH among those must override it.
  spawn_options.env.emplace_back("PATH", server->env->extended_path());
  for (const auto& [name, value] : config.env) spawn_options.env.emplace_back(name, value);
  spawn_options.working_dir = config.cwd;
  spawn_options.stdin_pipe = true;
  spawn_options.stdout_mode = OutputMode::lines;
  spawn_options.stderr_mode = OutputMode::lines;

  auto out = std::make_shared<StdoutReader>(server, pending);
  spawn_options.stdout_line_limit = out->line_limit();
  // The callbacks own the reader through the captured shared_ptr, which keeps it alive after this
  // function returns.
  spawn_options.on_stdout_line = [out](std::string_view line) { out->on_line(line); };
  spawn_options.on_stdout_end = [out] { out->on_end(); };
  spawn_options.stderr_line_limit = kStderrLineLimit;
  spawn_options.on_stderr_line = [log = server->log](std::string_view line) {
    append_log_line(*log, lossy_utf8(line));
  };

  // Logged before the spawn, so the line precedes the child's own output and is there even when
  // the start fails.
  append_log_line(*server->log, fmt::format("[Quillark] 启动：{} {}", *program, join_args(config.args)));
  Result<Child> child = spawn(spawn_options);
  if (!child) return Err(fmt::format("启动失败：{}", child.error()));
  return std::make_shared<Child>(std::move(*child));
}

}  // namespace quillark
