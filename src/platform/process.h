// The process layer: the one place in Quillark that starts child processes.
//
// A child is started from an argument vector, never through a shell. It leads a process group of its
// own, so `kill` reaches everything it started too (SIGKILL to the whole group). It receives SIGKILL
// when Quillark ends (parent-death signal). Every fork happens on one process-wide spawner thread that
// lives as long as the process: the kernel sends the parent-death signal when the *thread* that forked
// ends, and the task pool's threads come and go.
//
// Descriptors: the child gets only 0, 1 and 2. Standard input is /dev/null or a pipe; standard output
// and error are pipes or /dev/null. Every descriptor above 2 is closed at exec, so a child never holds
// the pipe ends of another child (which would keep that child's readers waiting for an end of stream).
// A program that cannot be started (missing, not executable, bad working folder) is an error value
// with the operating system's reason; nothing is left running.
//
// Output: each piped output stream is read by a reader thread of its own, so a child writing much to
// both never blocks on a full pipe. A stream is either captured (up to a size cap; the rest is read
// and dropped) or handed line by line to a handler on the reader thread.
//
// Exit codes keep the codes of the original platform so the tables of the engine diagnosis hold:
// a normal exit gives its code; death by SIGSEGV or SIGBUS gives 0xC0000005 (access violation), by
// SIGILL 0xC000001D (illegal instruction), by SIGABRT 134, by any other signal 128 + the signal. A
// program the dynamic loader could not start because a shared library is missing exits with 127, as
// does a shell's "command not found"; the two are told apart by the loader's own message "error while
// loading shared libraries" at the start of standard error: with it the code is 0xC0000135 (library
// not found). When standard error is discarded the message cannot be seen and 127 stays 127.
//
// Thread safety: every member of `Child` may be called from several threads at once (a watcher polls
// `try_wait` while another thread calls `kill` and `wait`); moving, assigning and destroying it may
// not overlap other calls. No function throws (except std::bad_alloc). `spawn` blocks only until the
// child has started or failed; `wait` blocks until the child ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace quillark {

// What becomes of an output stream of the child.
enum class OutputMode {
  capture,  // kept (up to `SpawnOptions::capture_limit` bytes) for `take_stdout` / `take_stderr`
  lines,    // each line handed to the stream's `LineHandler`
  discard,  // /dev/null
};

// Receives one line without its "\n" (and without a "\r" before it). A last line without "\n" is
// delivered at the end of the stream; a line longer than 1 MiB is delivered in 1 MiB pieces, unless the
// stream has a line limit (`SpawnOptions::stdout_line_limit`, `stderr_line_limit`): then a longer line is
// delivered once, cut to exactly the limit, and the rest of it up to its "\n" is dropped (so with the
// limit one byte above the longest line wanted whole, a line of `limit` bytes was cut). Runs on
// the stream's reader thread; exceptions it throws are dropped. It is never called once the owning
// `Child` has been destroyed, but it may still be called after `detach` and must then own what it uses.
// It must not destroy the `Child` it belongs to.
using LineHandler = std::function<void(std::string_view line)>;

struct SpawnOptions {
  // argv[0] is the program: a path (relative paths against `working_dir`) or, without a "/", a name
  // looked up in the PATH of the child's environment.
  std::vector<std::string> argv;
  // Working folder of the child; empty keeps Quillark's own.
  std::string working_dir;
  // Added to Quillark's environment, replacing variables of the same name.
  std::vector<std::pair<std::string, std::string>> env;
  // Standard input: a pipe written with `write_stdin` when true, /dev/null otherwise.
  bool stdin_pipe = false;
  OutputMode stdout_mode = OutputMode::capture;
  OutputMode stderr_mode = OutputMode::capture;
  LineHandler on_stdout_line;
  LineHandler on_stderr_line;
  // Line limits of the `lines` streams (see `LineHandler`); 0 = 1 MiB pieces.
  std::size_t stdout_line_limit = 0;
  std::size_t stderr_line_limit = 0;
  // In the `lines` streams a "\r" alone ends a line as "\n" does, as soon as it arrives, so a progress
  // bar that a program redraws in place reaches the handler at every redraw (and its last line is not
  // held back until the next "\n"). A "\r\n" still ends one line, never two.
  bool cr_ends_line = false;
  // Called once on a `lines` stream's reader thread when the stream has ended (after its last line),
  // also after the `Child` was destroyed or detached: it must own what it uses. Exceptions are dropped.
  std::function<void()> on_stdout_end;
  std::function<void()> on_stderr_end;
  // Starts the child in a session of its own (setsid) instead of only a process group: it has no
  // controlling terminal, so it cannot open /dev/tty or read from the user's terminal.
  bool new_session = false;
  // Starts the child with posix_spawn instead of a fork on the spawner thread: Quillark's memory is not
  // copied (the child borrows it until it starts the program), so a start costs the same however large
  // Quillark has grown. For short queries that a timer repeats (the monitor's nvidia-smi). Such a child
  // gets no parent-death signal: `kill_all_children` still ends it when Quillark exits, but should
  // Quillark crash it runs on until it ends by itself. Everything else above holds.
  bool light = false;
  // Bytes kept per captured stream.
  std::size_t capture_limit = 16u << 20;
  // How long an exit with 127 waits for standard error to end before the loader's message is looked
  // for (it is written before the exit, so the wait is normally over at once).
  std::chrono::milliseconds loader_text_wait{500};
};

// How a child ended.
struct ExitStatus {
  // The exit code as described above, e.g. 0xC0000005 for a segmentation fault.
  std::uint32_t code = 0;
  // The signal that ended the child, 0 when it exited by itself.
  int signal = 0;

  bool success() const { return code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The text by which the dynamic loader reports a shared library it could not load.
inline constexpr std::string_view kLoaderFailureText = "error while loading shared libraries";

// The exit-code rule above: `exit_code` when `signal` is 0, else the signal's code. `stderr_head` is
// the start of the child's standard error (only looked at for exit code 127).
ExitStatus map_exit_status(int exit_code, int signal, std::string_view stderr_head);

// "SIGSEGV", "SIGKILL", …: the name of a signal ("signal N" for one without a name).
std::string signal_name(int signal);

// How a text shows the way a child ended: "退出码 {code_text}" when it exited, "被信号 {SIGSEGV} 终止" when
// a signal ended it (its code is only this layer's mapping onto the Windows code, which the
// explanations still read, but which a user of this system would not recognise).
std::string exit_cause_text(int signal, std::string_view code_text);

struct ChildState;

// Owns a started child. Destroying it kills the child's group and reaps the child (no zombie is left),
// unless it was detached. A moved-from or detached `Child` is empty: its calls answer "no child process".
class Child {
 public:
  Child() = default;  // empty
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  // Process id (and process group id) of the child; -1 when empty.
  pid_t pid() const;

  // SIGKILL to the child's whole group. Does nothing once the child has been reaped: its group id may
  // then name somebody else's group.
  Result<void> kill();

  // Waits until the child ends and reaps it. Later calls answer the same status.
  Result<ExitStatus> wait();
  // The status if the child has ended (and reaps it), nullopt while it runs. Never blocks, except for
  // an exit with 127, which may wait up to `loader_text_wait` for standard error.
  Result<std::optional<ExitStatus>> try_wait();
  // Waits up to `limit` for the child to end without reaping it (its group id stays reserved, so a
  // later `kill` still reaches what it left behind); true once it has ended.
  Result<bool> wait_exit(std::chrono::milliseconds limit);
  // Like `wait`, but gives up after `limit` and answers nullopt while the child still runs.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

  // Writes all of `bytes` to the child's standard input (blocks while the pipe is full). An error when
  // stdin is not a pipe, was closed, or the child closed its end ("Broken pipe (os error 32)"); the
  // program must ignore SIGPIPE (`ignore_sigpipe`).
  Result<void> write_stdin(std::string_view bytes);
  // The same, giving up at `deadline` with "the child did not take its input in time" (the bytes
  // written so far stay written).
  Result<void> write_stdin(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
  // Closes standard input: the child reads end of file.
  void close_stdin();

  // Waits up to `limit` until every piped output stream has ended (the child and everything that
  // inherited its output closed them); true when they have. Streams that are not pipes count as ended.
  bool wait_output(std::chrono::milliseconds limit);
  // The bytes captured so far from a stream in `capture` mode, handed over (the buffer starts empty
  // again).
  std::string take_stdout();
  std::string take_stderr();

  // Gives up ownership: the child keeps running (it still dies with Quillark) and is reaped by a
  // background thread when it ends. The `Child` becomes empty.
  void detach();

 private:
  friend Result<Child> spawn(const SpawnOptions& options);
  friend struct RunAccess;
  explicit Child(std::shared_ptr<ChildState> state);
  std::shared_ptr<ChildState> state_;
};

// Starts a child. Errors: "cannot start {program}: {reason}" with the operating system's reason, e.g.
// "cannot start llama-server: No such file or directory (os error 2)"; for a working folder that
// cannot be entered "cannot start {program} in {folder}: {reason}"; texts naming the fault for an
// empty argument vector, a NUL byte in an argument or variable, or a variable name that is empty or
// holds "=".
Result<Child> spawn(const SpawnOptions& options);

// The file `spawn` would start for `program` when the child's PATH is `search_path` (none: PATH unset,
// which searches "/bin:/usr/bin"): the first candidate that is an executable regular file, the
// candidates being `program` itself when it holds a "/", else its name in each entry of the search
// path (an empty entry is the working folder). None when there is no such file. Reads the file system
// only.
std::optional<std::string> find_program(const std::string& program, const std::optional<std::string>& search_path);

// What `run` collected.
struct RunOutput {
  ExitStatus status;
  std::string out;  // standard output (captured mode; empty otherwise)
  std::string err;  // standard error (captured mode; empty otherwise)
};

// Runs a child to its end: until it exits and its output streams have ended. When that takes longer
// than `timeout`, the child's whole group is killed, the child reaped, and the answer is the error
// "{program} did not finish within {n} ms and was stopped". A non-zero exit is not an error: see
// `status`.
Result<RunOutput> run(const SpawnOptions& options, std::chrono::milliseconds timeout);

// Starts the program open at `program_fd` (an executable file or a script with a "#!" line, opened for
// reading) through fexecve, so exactly the bytes of that open file run, whatever happens to its path
// meanwhile. `argv[0]` names it in errors; the rest are its arguments. The program is not a child
// Quillark keeps: it runs in a session of its own, gets no parent-death signal, is reparented at once
// (started by a short-lived intermediate process), has /dev/null as its standard streams, keeps
// Quillark's working folder and environment, and is never among the children `kill_all_children` ends.
// For a script the descriptor stays open across exec (the interpreter reads the script through it);
// every other descriptor above 2 closes. Blocks until the program has started or failed to; errors as
// `spawn`'s ("cannot start {program}: {reason}").
Result<void> start_detached(int program_fd, const std::vector<std::string>& argv);

// SIGKILL to the group of every child `spawn` started that has not been reaped yet, detached ones
// included. The program's exit calls it after its own stop steps, so nothing it started outlives it,
// however busy. Never blocks on a child; safe from any thread.
void kill_all_children();

// Ignores SIGPIPE process-wide, so a write to a pipe or socket whose reader is gone fails with EPIPE
// instead of ending Quillark. Every executable calls it first thing; children get the default back.
void ignore_sigpipe();

}  // namespace quillark
