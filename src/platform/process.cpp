#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "util/fd.h"
#include "util/text.h"

extern char** environ;

namespace quillark {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNoChild = "no child process";
// How much of standard error is kept to look for the loader's message.
constexpr std::size_t kHeadBytes = 4096;
constexpr std::size_t kMaxLine = 1u << 20;

// ---- Descriptors ----

// Moves `fd` to a number above 2 (keeping close-on-exec), so that placing the child's 0, 1 and 2 can
// never overwrite a descriptor that is still to be placed.
Result<void> lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Err(os_error_text(errno));
  fd = UniqueFd(moved);
  return {};
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(os_error_text(errno));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (auto r = lift_above_stdio(p.read); !r) return tl::unexpected(r.error());
  if (auto r = lift_above_stdio(p.write); !r) return tl::unexpected(r.error());
  return p;
}

Result<UniqueFd> open_dev_null() {
  UniqueFd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (fd.get() < 0) return Err(os_error_text(errno));
  if (auto r = lift_above_stdio(fd); !r) return tl::unexpected(r.error());
  return fd;
}

// ---- Output streams ----

struct Stream {
  Stream(OutputMode m, std::size_t cap, LineHandler handler, std::size_t max_line, std::function<void()> end,
         bool cr_ends)
      : mode(m),
        limit(cap),
        line_limit(max_line),
        cr_ends_line(cr_ends),
        on_end(std::move(end)),
        on_line(std::move(handler)) {}

  const OutputMode mode;
  const std::size_t limit;
  const std::size_t line_limit;  // 0: pieces of kMaxLine
  const bool cr_ends_line;       // a "\r" alone ends a line too
  const std::function<void()> on_end;

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::string captured;
  std::string head;

  // Held while a handler runs, so that `silence` returns only once no handler is running.
  std::mutex handler_mu;
  LineHandler on_line;

  void deliver(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::lock_guard lock(handler_mu);
    if (!on_line) return;
    try {
      on_line(line);
    } catch (...) {
      // A reader thread has nobody to report to; an escaping exception would end the process.
    }
  }

  void silence() {
    std::lock_guard lock(handler_mu);
    on_line = nullptr;
  }

  bool wait_ended(Clock::time_point deadline) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, deadline, [&] { return ended; });
  }
};

void read_stream(const std::shared_ptr<Stream>& stream, int fd) {
  std::string pending;      // bytes of the line being assembled
  std::size_t scanned = 0;  // prefix of `pending` known to hold no line end
  bool skipping = false;    // dropping the rest of a line cut at the line limit
  bool after_cr = false;    // the last line ended at a "\r" (a "\n" right after it ends nothing)
  const std::size_t cut = stream->line_limit;
  const std::string_view ends = stream->cr_ends_line ? std::string_view("\r\n") : std::string_view("\n");
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    {
      std::lock_guard lock(stream->mu);
      if (stream->head.size() < kHeadBytes) stream->head.append(chunk.substr(0, kHeadBytes - stream->head.size()));
      if (stream->mode == OutputMode::capture && stream->captured.size() < stream->limit) {
        stream->captured.append(chunk.substr(0, stream->limit - stream->captured.size()));
      }
    }
    if (stream->mode != OutputMode::lines) continue;
    std::string_view rest = chunk;
    if (skipping) {
      const std::size_t end = rest.find_first_of(ends);
      if (end == std::string_view::npos) continue;
      after_cr = rest[end] == '\r';
      rest.remove_prefix(end + 1);
      skipping = false;
    }
    pending.append(rest);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find_first_of(ends, std::max(start, scanned))) != std::string::npos;
         start = end + 1) {
      const bool cr = pending[end] == '\r';
      if (!cr && after_cr && end == start) {
        after_cr = false;  // the "\n" of a "\r\n" whose "\r" already ended the line
        continue;
      }
      after_cr = cr;
      std::string_view line = std::string_view(pending).substr(start, end - start);
      stream->deliver(cut != 0 && line.size() > cut ? line.substr(0, cut) : line);
    }
    pending.erase(0, start);
    if (!pending.empty()) after_cr = false;
    if (cut == 0) {
      while (pending.size() >= kMaxLine) {
        stream->deliver(std::string_view(pending).substr(0, kMaxLine));
        pending.erase(0, kMaxLine);
      }
    } else if (pending.size() > cut) {
      stream->deliver(std::string_view(pending).substr(0, cut));
      pending.clear();
      skipping = true;
    }
    // A long line leaves a large buffer behind; give it back once the line is done.
    if (pending.capacity() > 4 * buffer.size() && pending.size() < buffer.size()) pending = std::string(pending);
    scanned = pending.size();
  }
  if (!pending.empty() && !skipping) stream->deliver(pending);
  if (stream->on_end) {
    try {
      stream->on_end();
    } catch (...) {
      // As for a line handler: nobody to report to.
    }
  }
  ::close(fd);
  {
    std::lock_guard lock(stream->mu);
    stream->ended = true;
  }
  stream->cv.notify_all();
}

// ---- The fork ----

// Everything the child needs between fork and exec, prepared beforehand: the child may only make
// async-signal-safe calls, so it allocates nothing and reads only this.
struct ForkPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<const char*> candidates;  // paths to try with execve, in order
  const char* working_dir = nullptr;
  int stdio[3] = {-1, -1, -1};
  int error_fd = -1;
  pid_t parent = 0;
  bool new_session = false;
  // A detached start (`start_detached`): no parent-death signal, an intermediate process that ends at
  // once, and fexecve of `exec_fd` instead of the candidates.
  bool detached = false;
  int exec_fd = -1;
};

enum Stage : int { kStageSetup = 1, kStageChdir = 2, kStageExec = 3 };

[[noreturn]] void child_after_fork(const ForkPlan& plan) {
  auto fail = [&plan](int stage, int error) {
    const int message[2] = {stage, error};
    [[maybe_unused]] ssize_t ignored = ::write(plan.error_fd, message, sizeof message);
    ::_exit(127);
  };

  // A clean signal state: nothing blocked, SIGPIPE back to its default (ignored dispositions would
  // survive exec, and a child expects a broken pipe to end it).
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);

  if (plan.new_session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) fail(kStageSetup, errno);
  if (plan.detached) {
    // The intermediate process ends at once; its child, reparented, becomes the program.
    const pid_t pid = ::fork();
    if (pid < 0) fail(kStageSetup, errno);
    if (pid > 0) ::_exit(0);
  } else {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(kStageSetup, errno);
    // Quillark may have ended between the fork and the line above; then nobody would send the signal.
    if (::getppid() != plan.parent) ::_exit(127);
  }

  for (int target = 0; target < 3; ++target) {
    if (::dup2(plan.stdio[target], target) < 0) fail(kStageSetup, errno);
  }
  // Everything above 2 closes at exec, including descriptors some library opened without
  // close-on-exec. The error pipe is among them, which is how the parent learns that exec happened.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    const long max_fd = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (max_fd > 0 ? max_fd : 1024); ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }

  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) fail(kStageChdir, errno);

  if (plan.exec_fd >= 0) {
    // A script is read by its interpreter through /proc/self/fd/N: that descriptor must survive exec.
    if (::fcntl(plan.exec_fd, F_SETFD, 0) != 0) fail(kStageSetup, errno);
    ::fexecve(plan.exec_fd, plan.argv.data(), plan.envp.data());
    fail(kStageExec, errno);
  }

  // The PATH search of execvp, without its shell fallback: a file that is not executable is skipped
  // unless nothing better is found.
  int error = ENOENT;
  bool denied = false;
  for (const char* candidate : plan.candidates) {
    ::execve(candidate, plan.argv.data(), plan.envp.data());
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR) {
      break;
    }
  }
  if (denied && (error == ENOENT || error == ENOTDIR)) error = EACCES;
  fail(kStageExec, error);
  ::_exit(127);  // not reached
}

// The thread that performs every fork (see the header: the parent-death signal is tied to the thread
// that forked). Created on first use and never destroyed, so it outlives static destruction.
class Spawner {
 public:
  static Result<Spawner*> instance() {
    static Spawner* spawner = []() -> Spawner* {
      try {
        return new Spawner();
      } catch (...) {
        return nullptr;
      }
    }();
    if (spawner == nullptr) return Err(std::string("cannot start the process spawner thread"));
    return spawner;
  }

  // Forks on the spawner thread; the child runs `child_after_fork(plan)`. Answers the pid or errno.
  Result<pid_t> fork_child(const ForkPlan& plan) {
    Job job{&plan};
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    work_cv_.notify_one();
    done_cv_.wait(lock, [&] { return job.done; });
    if (job.pid < 0) return Err(os_error_text(job.error));
    return job.pid;
  }

 private:
  struct Job {
    const ForkPlan* plan;
    bool done = false;
    pid_t pid = -1;
    int error = 0;
  };

  Spawner() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      const pid_t pid = ::fork();
      if (pid == 0) child_after_fork(*job->plan);
      job->pid = pid;
      job->error = pid < 0 ? errno : 0;
      job->done = true;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Job*> queue_;
};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

Result<void> check_options(const SpawnOptions& o) {
  if (o.argv.empty() || o.argv[0].empty()) return Err(std::string("cannot start a process: no program given"));
  const std::string& program = o.argv[0];
  for (const auto& arg : o.argv) {
    if (has_nul(arg)) return Err(fmt::format("cannot start {}: an argument holds a NUL byte", lossy_utf8(program)));
  }
  if (has_nul(o.working_dir)) {
    return Err(fmt::format("cannot start {}: the working folder holds a NUL byte", lossy_utf8(program)));
  }
  for (const auto& [name, value] : o.env) {
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return Err(
          fmt::format("cannot start {}: invalid environment variable \"{}\"", lossy_utf8(program), lossy_utf8(name)));
    }
  }
  return {};
}

// Quillark's environment with `extra` added or replacing entries of the same name.
std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : extra) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

// Paths execve is tried with: the program itself when it names a path, else each entry of the search
// path joined with it (an empty entry means the working folder, as for execvp).
std::vector<std::string> path_candidates(const std::string& program, const std::string& path) {
  if (program.find('/') != std::string::npos) return {program};
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    const std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    out.push_back(dir.empty() ? program : dir + (dir.ends_with('/') ? "" : "/") + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return out;
}

constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

// The candidates for the PATH of the child's environment `env`.
std::vector<std::string> exec_candidates(const std::string& program, const std::vector<std::string>& env) {
  std::string path(kDefaultSearchPath);
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  }
  return path_candidates(program, path);
}

// "cannot start {program}: {reason}", the error of every start that fails.
tl::unexpected<std::string> cannot_start(const std::string& program, const std::string& reason) {
  return Err(fmt::format("cannot start {}: {}", lossy_utf8(program), reason));
}

std::string timed_out_text(const std::string& program, std::chrono::milliseconds timeout) {
  return fmt::format("{} did not finish within {} ms and was stopped", lossy_utf8(program), timeout.count());
}

// ---- Before the fork ----

// The child's ends of its standard streams, and ours.
struct Stdio {
  UniqueFd child_side[3];
  UniqueFd stdin_write;   // ours when standard input is a pipe
  UniqueFd read_ends[3];  // ours for each piped output stream (1 and 2)
};

OutputMode output_mode(const SpawnOptions& o, int stream) { return stream == 1 ? o.stdout_mode : o.stderr_mode; }

// Standard input from a pipe or /dev/null; each output stream into a pipe unless it is discarded.
Result<Stdio> open_stdio(const SpawnOptions& options) {
  Stdio stdio;
  if (options.stdin_pipe) {
    auto p = make_pipe();
    if (!p) return tl::unexpected(p.error());
    stdio.child_side[0] = std::move(p->read);
    stdio.stdin_write = std::move(p->write);
  } else {
    auto null = open_dev_null();
    if (!null) return tl::unexpected(null.error());
    stdio.child_side[0] = std::move(*null);
  }
  for (int i = 1; i < 3; ++i) {
    if (output_mode(options, i) == OutputMode::discard) {
      auto null = open_dev_null();
      if (!null) return tl::unexpected(null.error());
      stdio.child_side[i] = std::move(*null);
    } else {
      auto p = make_pipe();
      if (!p) return tl::unexpected(p.error());
      stdio.child_side[i] = std::move(p->write);
      stdio.read_ends[i] = std::move(p->read);
    }
  }
  return stdio;
}

// The strings a `ForkPlan` points into; they must stay in place until the fork has returned.
struct ForkStrings {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::vector<std::string> candidates;
};

// A plan whose argv and envp (null-terminated, as exec wants them) and candidates point into
// `strings`, with this process as the parent; the caller fills in the descriptors and the flags.
ForkPlan fork_plan(ForkStrings& strings) {
  ForkPlan plan;
  for (auto& a : strings.argv) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : strings.env) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  for (auto& c : strings.candidates) plan.candidates.push_back(c.c_str());
  plan.parent = ::getpid();
  return plan;
}

// ---- After the fork ----

// What a child wrote to the error pipe before exec: its stage and errno. Nothing (got == 0) when the
// pipe closed at exec.
struct ExecReport {
  int message[2] = {0, 0};
  std::size_t got = 0;
};

ExecReport read_exec_report(int fd) {
  ExecReport report;
  while (report.got < sizeof report.message) {
    const ssize_t n =
        ::read(fd, reinterpret_cast<char*>(report.message) + report.got, sizeof report.message - report.got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.got += static_cast<std::size_t>(n);
  }
  return report;
}

// The error of a child whose report arrived (got > 0).
std::string start_failure_text(const std::string& program, const std::string& working_dir, const ExecReport& r) {
  if (r.got < sizeof r.message) {
    return fmt::format("cannot start {}: the child ended before it could start the program", lossy_utf8(program));
  }
  if (r.message[0] == kStageChdir) {
    return fmt::format("cannot start {} in {}: {}", lossy_utf8(program), lossy_utf8(working_dir),
                       os_error_text(r.message[1]));
  }
  return fmt::format("cannot start {}: {}", lossy_utf8(program), os_error_text(r.message[1]));
}

void reap(pid_t pid) {
  int ignored;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// ---- The child record ----

struct ChildState {
  ~ChildState() {
    if (pidfd >= 0) ::close(pidfd);
    if (stdin_fd >= 0) ::close(stdin_fd);
  }

  pid_t pid = -1;
  int pidfd = -1;  // -1 where the kernel has no pidfd; waits then poll
  std::chrono::milliseconds loader_text_wait{0};
  std::shared_ptr<Stream> out;  // null unless a pipe
  std::shared_ptr<Stream> err;

  std::mutex mu;  // guards the two below; held while reaping and signalling
  bool reaped = false;
  std::optional<ExitStatus> status;

  std::mutex stdin_mu;
  int stdin_fd = -1;

  // Reaps the child if it has ended. Requires `mu`.
  Result<std::optional<ExitStatus>> try_wait_locked() {
    if (status) return status;
    siginfo_t info{};
    int rc;
    do {
      rc = pidfd >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG)
                      : ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Err(os_error_text(errno));
    if (info.si_pid == 0) return std::nullopt;
    reaped = true;
    const bool exited = info.si_code == CLD_EXITED;
    const int code = exited ? info.si_status : 0;
    const int signal = exited ? 0 : info.si_status;
    std::string head;
    if (exited && code == 127 && err) {
      err->wait_ended(Clock::now() + loader_text_wait);
      std::lock_guard lock(err->mu);
      head = err->head;
    }
    status = map_exit_status(code, signal, head);
    return status;
  }

  Result<std::optional<ExitStatus>> try_wait() {
    std::lock_guard lock(mu);
    return try_wait_locked();
  }

  // Waits (without reaping) until the child has ended or `deadline` passed; true when it ended.
  Result<bool> await_exit(std::optional<Clock::time_point> deadline) {
    {
      std::lock_guard lock(mu);
      if (status) return true;
    }
    for (;;) {
      int timeout_ms = -1;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
      }
      if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        const int rc = ::poll(&p, 1, timeout_ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return Err(os_error_text(errno));
        return rc > 0;
      }
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        if (errno == ECHILD) {
          std::lock_guard lock(mu);
          if (reaped) return true;
        }
        return Err(os_error_text(errno));
      }
      if (info.si_pid != 0) return true;
      if (timeout_ms == 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms < 0 ? 5 : timeout_ms, 5)));
    }
  }

  Result<void> kill() {
    std::lock_guard lock(mu);
    if (reaped) return {};
    // The leader is not reaped, so its id still names its group and nobody else's.
    const int group_rc = ::kill(-pid, SIGKILL);
    const int group_errno = errno;
    // The child itself too, should it have left its group.
    if (::kill(pid, SIGKILL) != 0 && errno != ESRCH) return Err(os_error_text(errno));
    if (group_rc != 0 && group_errno != ESRCH) return Err(os_error_text(group_errno));
    return {};
  }

  Result<ExitStatus> wait() {
    for (;;) {
      auto ended = await_exit(std::nullopt);
      if (!ended) return tl::unexpected(ended.error());
      auto result = try_wait();
      if (!result) return tl::unexpected(result.error());
      if (*result) return **result;
    }
  }

  Result<std::optional<ExitStatus>> wait_for(Clock::time_point deadline) {
    auto ended = await_exit(deadline);
    if (!ended) return tl::unexpected(ended.error());
    if (!*ended) return std::nullopt;
    return try_wait();
  }

  bool wait_output(Clock::time_point deadline) {
    for (const auto& stream : {out, err}) {
      if (stream && !stream->wait_ended(deadline)) return false;
    }
    return true;
  }

  void silence() {
    if (out) out->silence();
    if (err) err->silence();
  }
};

// `run` needs the wait that does not reap.
struct RunAccess {
  static ChildState& state(Child& child) { return *child.state_; }
};

ExitStatus map_exit_status(int exit_code, int signal, std::string_view stderr_head) {
  ExitStatus s;
  s.signal = signal;
  if (signal == 0) {
    s.code = static_cast<std::uint32_t>(exit_code);
    if (exit_code == 127 && stderr_head.find(kLoaderFailureText) != std::string_view::npos) s.code = 0xC0000135;
    return s;
  }
  switch (signal) {
    case SIGSEGV:
    case SIGBUS:
      s.code = 0xC0000005;
      break;
    case SIGILL:
      s.code = 0xC000001D;
      break;
    case SIGABRT:
      s.code = 134;
      break;
    default:
      s.code = 128 + static_cast<std::uint32_t>(signal);
  }
  return s;
}

std::string signal_name(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : fmt::format("signal {}", signal);
}

std::string exit_cause_text(int signal, std::string_view code_text) {
  if (signal != 0) return fmt::format("被信号 {} 终止", signal_name(signal));
  return fmt::format("退出码 {}", code_text);
}

Child::Child(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Child old(std::move(*this));  // ends the child held so far
    state_ = std::move(other.state_);
  }
  return *this;
}

Child::~Child() {
  if (!state_) return;
  (void)state_->kill();
  (void)state_->wait();
  state_->silence();
}

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

namespace {

// Every child started and not yet known to be reaped, so the program's exit can end them all.
struct LiveChildren {
  std::mutex mu;
  std::vector<std::weak_ptr<ChildState>> states;
};

LiveChildren& live_children() {
  static LiveChildren* live = new LiveChildren;  // never destroyed: exit paths run after static teardown
  return *live;
}

void remember_child(const std::shared_ptr<ChildState>& state) {
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mu);
  std::erase_if(live.states, [](const std::weak_ptr<ChildState>& s) { return s.expired(); });
  live.states.push_back(state);
}

// The record of a child that has started: its pidfd, and our end of its standard input, whose writes
// wait with poll so that a deadline can end them (`write_stdin`); the child's end stays blocking.
std::shared_ptr<ChildState> make_child_state(pid_t pid, const SpawnOptions& options, UniqueFd stdin_write) {
  auto state = std::make_shared<ChildState>();
  state->pid = pid;
  state->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  state->loader_text_wait = options.loader_text_wait;
  if (stdin_write.get() >= 0) ::fcntl(stdin_write.get(), F_SETFL, ::fcntl(stdin_write.get(), F_GETFL) | O_NONBLOCK);
  state->stdin_fd = stdin_write.release();
  return state;
}

// A stream record for each piped output, then a reader thread for each; a reader owns its read end
// from the moment its thread runs. The error is the reason no thread could be started.
Result<void> start_readers(ChildState& state, const SpawnOptions& options, UniqueFd (&read_ends)[3]) {
  const LineHandler handlers[3] = {nullptr, options.on_stdout_line, options.on_stderr_line};
  const std::size_t line_limits[3] = {0, options.stdout_line_limit, options.stderr_line_limit};
  const std::function<void()> ends[3] = {nullptr, options.on_stdout_end, options.on_stderr_end};
  for (int i = 1; i < 3; ++i) {
    const OutputMode mode = output_mode(options, i);
    if (mode == OutputMode::discard) continue;
    auto stream = std::make_shared<Stream>(mode, options.capture_limit, handlers[i], line_limits[i],
                                           mode == OutputMode::lines ? ends[i] : nullptr, options.cr_ends_line);
    (i == 1 ? state.out : state.err) = stream;
  }
  for (int i = 1; i < 3; ++i) {
    std::shared_ptr<Stream> stream = i == 1 ? state.out : state.err;
    if (!stream) continue;
    try {
      const int fd = read_ends[i].get();
      std::thread([stream, fd] { read_stream(stream, fd); }).detach();
      read_ends[i].release();
    } catch (const std::exception& e) {
      return Err(fmt::format("no reader thread: {}", e.what()));
    }
  }
  return {};
}

// Forks on the spawner thread; the child runs `child_after_fork`. Answers the child's pid once it has
// started the program, or the error text of the step that failed (the child is then reaped).
Result<pid_t> forked_start(ForkPlan& plan, const std::string& program, const std::string& working_dir) {
  auto spawner = Spawner::instance();
  if (!spawner) return cannot_start(program, spawner.error());
  auto error_pipe = make_pipe();
  if (!error_pipe) return cannot_start(program, error_pipe.error());
  plan.error_fd = error_pipe->write.get();
  auto forked = (*spawner)->fork_child(plan);
  if (!forked) return cannot_start(program, forked.error());
  error_pipe->write.reset();
  if (const ExecReport report = read_exec_report(error_pipe->read.get()); report.got > 0) {
    reap(*forked);
    return Err(start_failure_text(program, working_dir, report));
  }
  return *forked;
}

// The errno that entering `folder` gives, 0 when it can be entered.
int folder_error(const char* folder) {
  struct stat st {};
  if (::stat(folder, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return ::access(folder, X_OK) == 0 ? 0 : errno;
}

// `SpawnOptions::light`: the child `child_after_fork` would make (descriptors 0-2 only, its own group
// or session, no blocked signal, SIGPIPE at its default, the working folder, the same PATH search over
// the candidates), started by posix_spawn, which borrows this process's memory until exec instead of
// copying it. No parent-death signal: posix_spawn has no step for it.
Result<pid_t> light_start(const ForkPlan& plan, const std::string& program, const std::string& working_dir) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  for (int target = 0; target < 3; ++target) posix_spawn_file_actions_adddup2(&actions, plan.stdio[target], target);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (plan.working_dir != nullptr) posix_spawn_file_actions_addchdir_np(&actions, plan.working_dir);
  sigset_t none;
  sigset_t pipe_signal;
  sigemptyset(&none);
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipe_signal);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                            (plan.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP));

  pid_t pid = -1;
  int error = ENOENT;
  bool denied = false;
  for (const char* candidate : plan.candidates) {
    error = ::posix_spawn(&pid, candidate, &actions, &attributes, plan.argv.data(), plan.envp.data());
    if (error == 0) break;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR) {
      break;
    }
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (error == 0) return pid;

  // posix_spawn answers the errno of whichever step failed; a working folder that cannot be entered
  // is told apart as the fork path tells it.
  ExecReport report;
  report.got = sizeof report.message;
  const int in_folder = plan.working_dir != nullptr ? folder_error(plan.working_dir) : 0;
  if (in_folder != 0) {
    report.message[0] = kStageChdir;
    report.message[1] = in_folder;
  } else {
    report.message[0] = kStageExec;
    report.message[1] = denied && (error == ENOENT || error == ENOTDIR) ? EACCES : error;
  }
  return Err(start_failure_text(program, working_dir, report));
}

}  // namespace

void kill_all_children() {
  std::vector<std::shared_ptr<ChildState>> states;
  {
    LiveChildren& live = live_children();
    std::lock_guard lock(live.mu);
    for (const auto& weak : live.states) {
      if (auto state = weak.lock()) states.push_back(std::move(state));
    }
  }
  for (const auto& state : states) (void)state->kill();
}

Result<void> Child::kill() {
  if (!state_) return Err(std::string(kNoChild));
  return state_->kill();
}

Result<ExitStatus> Child::wait() {
  if (!state_) return Err(std::string(kNoChild));
  return state_->wait();
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (!state_) return Err(std::string(kNoChild));
  return state_->try_wait();
}

Result<bool> Child::wait_exit(std::chrono::milliseconds limit) {
  if (!state_) return Err(std::string(kNoChild));
  return state_->await_exit(Clock::now() + limit);
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  if (!state_) return Err(std::string(kNoChild));
  return state_->wait_for(Clock::now() + limit);
}

Result<void> Child::write_stdin(std::string_view bytes) { return write_stdin(bytes, Clock::time_point::max()); }

Result<void> Child::write_stdin(std::string_view bytes, Clock::time_point deadline) {
  if (!state_) return Err(std::string(kNoChild));
  std::lock_guard lock(state_->stdin_mu);
  if (state_->stdin_fd < 0) return Err(std::string("standard input is not open"));
  // Our end of the pipe does not block (see spawn): a full pipe is waited out with poll, up to the
  // deadline.
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(state_->stdin_fd, bytes.data(), bytes.size());
    if (wrote >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return Err(os_error_text(errno));
    int wait_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Err(std::string("the child did not take its input in time"));
      wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd p{state_->stdin_fd, POLLOUT, 0};
    if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) return Err(os_error_text(errno));
  }
  return {};
}

void Child::close_stdin() {
  if (!state_) return;
  std::lock_guard lock(state_->stdin_mu);
  if (state_->stdin_fd >= 0) ::close(state_->stdin_fd);
  state_->stdin_fd = -1;
}

bool Child::wait_output(std::chrono::milliseconds limit) {
  if (!state_) return true;
  return state_->wait_output(Clock::now() + limit);
}

std::string Child::take_stdout() {
  if (!state_ || !state_->out) return {};
  std::lock_guard lock(state_->out->mu);
  return std::exchange(state_->out->captured, {});
}

std::string Child::take_stderr() {
  if (!state_ || !state_->err) return {};
  std::lock_guard lock(state_->err->mu);
  return std::exchange(state_->err->captured, {});
}

void Child::detach() {
  if (!state_) return;
  close_stdin();  // nobody can write to it any more; the child reads end of file
  std::shared_ptr<ChildState> state = std::move(state_);
  try {
    std::thread([state] { (void)state->wait(); }).detach();
  } catch (...) {
    // Without a thread the child is reaped when the process ends; it still runs as asked.
  }
}

Result<Child> spawn(const SpawnOptions& options) {
  if (auto ok = check_options(options); !ok) return tl::unexpected(ok.error());
  const std::string& program = options.argv[0];
  auto stdio = open_stdio(options);
  if (!stdio) return cannot_start(program, stdio.error());

  ForkStrings strings{options.argv, child_environment(options.env), {}};
  strings.candidates = exec_candidates(program, strings.env);
  ForkPlan plan = fork_plan(strings);
  plan.working_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
  for (int i = 0; i < 3; ++i) plan.stdio[i] = stdio->child_side[i].get();
  plan.new_session = options.new_session;

  const Result<pid_t> started = options.light ? light_start(plan, program, options.working_dir)
                                              : forked_start(plan, program, options.working_dir);
  if (!started) return tl::unexpected(started.error());
  for (auto& fd : stdio->child_side) fd.reset();

  auto state = make_child_state(*started, options, std::move(stdio->stdin_write));
  Child child(state);  // from here on, an early return kills and reaps it
  remember_child(state);
  if (auto readers = start_readers(*state, options, stdio->read_ends); !readers) {
    return cannot_start(program, readers.error());
  }
  return child;
}

Result<void> start_detached(int program_fd, const std::vector<std::string>& argv) {
  SpawnOptions checked;
  checked.argv = argv;
  if (auto ok = check_options(checked); !ok) return tl::unexpected(ok.error());
  if (program_fd < 0) return cannot_start(argv[0], os_error_text(EBADF));
  auto spawner = Spawner::instance();
  if (!spawner) return cannot_start(argv[0], spawner.error());
  auto null = open_dev_null();
  if (!null) return cannot_start(argv[0], null.error());
  auto error_pipe = make_pipe();
  if (!error_pipe) return cannot_start(argv[0], error_pipe.error());
  // The program's descriptor above 2 and close-on-exec here, so no other child inherits it; the child
  // clears the flag on its own copy.
  UniqueFd exec_fd(::fcntl(program_fd, F_DUPFD_CLOEXEC, 3));
  if (exec_fd.get() < 0) return cannot_start(argv[0], os_error_text(errno));

  ForkStrings strings{argv, child_environment({}), {}};
  ForkPlan plan = fork_plan(strings);
  for (int& fd : plan.stdio) fd = null->get();
  plan.error_fd = error_pipe->write.get();
  plan.new_session = true;
  plan.detached = true;
  plan.exec_fd = exec_fd.get();

  auto forked = (*spawner)->fork_child(plan);
  if (!forked) return cannot_start(argv[0], forked.error());
  error_pipe->write.reset();
  // The intermediate process ends at once (or fails its setup): reap it.
  reap(*forked);
  // The error pipe closes at exec (and with the intermediate's end); before that, a failure writes.
  const ExecReport report = read_exec_report(error_pipe->read.get());
  if (report.got == 0) return {};
  return Err(start_failure_text(argv[0], {}, report));
}

std::optional<std::string> find_program(const std::string& program, const std::optional<std::string>& search_path) {
  for (const std::string& candidate : path_candidates(program, search_path.value_or(std::string(kDefaultSearchPath)))) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

Result<RunOutput> run(const SpawnOptions& options, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto child = spawn(options);
  if (!child) return tl::unexpected(child.error());
  ChildState& state = RunAccess::state(*child);
  // The child stays unreaped until its output has ended too, so a kill still reaches its group.
  auto ended = state.await_exit(deadline);
  if (!ended) return tl::unexpected(ended.error());
  if (!*ended || !state.wait_output(deadline)) {
    (void)state.kill();
    (void)state.wait();
    return Err(timed_out_text(options.argv[0], timeout));
  }
  auto status = state.wait();
  if (!status) return tl::unexpected(status.error());
  return RunOutput{*status, child->take_stdout(), child->take_stderr()};
}

void ignore_sigpipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace quillark
