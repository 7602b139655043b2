// Attachment loading: a local file turned into a chat attachment, a picture as a JPEG data URL whose
// longer side is at most 1568 pixels, or plain text from a PDF, an Office document or a text file.
//
// `load_attachment` never fails: every problem ends in the record's `error` with the user's message,
// and the agent tools' file reader calls it as well. It reads regular files only and never more than
// the size limit plus one byte, so a FIFO, a device or a file that grows while it is read gives the
// read-failure message instead of a hang. PNG and JPEG pictures are decoded while they are read
// (`stream_picture_data_url`), Office packages are read through their directory with each part
// scanned as it inflates (`extract_office_file_text`); every other file is read whole. It blocks (file reads, decoding,
// the PDF helper) and keeps no state: call it from the runtime's pool, from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "attach/office.h"
#include "attach/pdf_text.h"
#include "util/json.h"

namespace quillark {

struct Attachment {
  std::string name;
  std::string path;
  std::string kind;  // "image", "text", or "" when the file could not be queried, was too large or unread
  std::string data;  // data URL or text; empty whenever `error` is not
  std::uint64_t bytes = 0;
  std::uint64_t chars = 0;
  bool truncated = false;
  std::string error;

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct AttachmentOptions {
  std::uint64_t max_file_bytes = 62'914'560;  // 60 MiB
  int picture_box = 1568;
  std::uint64_t max_chars = 120'000;
  std::size_t sniff_bytes = 4096;
  OfficeLimits office;
  PdfTextOptions pdf;
};

// The record as JSON: all eight keys, in order.
Json attachment_json(const Attachment& attachment);

// The 63 extensions the picker offers: pictures, documents, then text and code files.
const std::vector<std::string>& attachment_extensions();

// The last component of `path` as the file name ("" for a path ending in ".." or naming the root).
std::string attachment_name(std::string_view path);

// The lower-cased extension of a file name: after its last "."; "" when there is none, when its only
// "." is its first character, or for "..".
std::string attachment_extension(std::string_view name);

Attachment load_attachment(const std::string& path, const AttachmentOptions& options = {});

}  // namespace quillark
