// PDF text through the helper program `quillark-pdftext`, so a crash of the PDF library inside a
// malformed file can never take the application down.
//
// The helper gets the PDF on standard input and answers its text on standard output (exit 0), or its
// own failure text on standard error (exit 2). It limits its own memory and CPU time; here a
// wall-clock limit kills it. A death by signal, a limit or any other exit is a crash. Blocks until the
// helper ends; no state; safe from any thread. The caller's process ignores SIGPIPE (ignore_sigpipe).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quillark {

struct PdfTextOptions {
  std::filesystem::path helper;  // empty: "quillark-pdftext" beside the running executable
  std::chrono::milliseconds timeout{120000};
};

inline constexpr std::string_view kPdfCrashText = "PDF 读取失败（文件格式特殊），可以截图后按图片上传";

// The PDF's text layer, or "PDF 读取失败：{helper's reason}", or the crash text.
Result<std::string> extract_pdf_text(std::string_view bytes, const PdfTextOptions& options = {});

}  // namespace quillark
