/*
 * Hands a PDF to a separate helper process and turns the way that process ends into text or an
 * error. The bytes go in through standard input, and the exit status then picks between its
 * standard output, its standard error and a fixed crash text.
 */
#include "attach/pdf_text.h"

#include "platform/paths.h"
#include "platform/process.h"
#include "util/text.h"

namespace quillark {
namespace {

constexpr int kReportedFailure = 2;

std::filesystem::path helper_path(const PdfTextOptions& options) {
  if (!options.helper.empty()) return options.helper;
  Result<std::filesystem::path> self = executable_path();
  return (self ? self->parent_path() : std::filesystem::path()) / "quillark-pdftext";
}

}  // namespace

Result<std::string> extract_pdf_text(std::string_view bytes, const PdfTextOptions& options) {
  SpawnOptions spawn_options;
  spawn_options.argv = {helper_path(options).string()};
  spawn_options.stdin_pipe = true;
  spawn_options.capture_limit = 256u << 20;
  Result<Child> child = spawn(spawn_options);
  if (!child) return Err("PDF 读取失败：" + child.error());
  // A helper that dies early closes its input: the write fails and the exit status tells why.
  (void)child->write_stdin(bytes);
  child->close_stdin();
  Result<std::optional<ExitStatus>> status = child->wait_for(options.timeout);
  // A failed wait and one that brings no status are treated alike: the helper is killed, then
  // waited for.
  if (!status || !*status) {
    (void)child->kill();
    (void)child->wait();
    return Err(std::string(kPdfCrashText));
  }
  child->wait_output(std::chrono::seconds(5));
  if ((*status)->signal == 0 && (*status)->code == 0) return lossy_utf8(child->take_stdout());
  if ((*status)->signal == 0 && (*status)->code == kReportedFailure) {
    std::string reason(trim(lossy_utf8(child->take_stderr())));
    // Exit code 2 with a blank reason falls through to the crash text.
    if (!reason.empty()) return Err("PDF 读取失败：" + reason);
  }
  return Err(std::string(kPdfCrashText));
}

}  // namespace quillark
