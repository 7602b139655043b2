#include "attach/attachment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include "attach/picture.h"
#include "util/jpeg_data_url.h"
#include "util/text.h"
#include "util/text_decode.h"

namespace quillark {
namespace {

constexpr std::array<std::string_view, 6> kImageExtensions = {"png", "jpg", "jpeg", "webp", "gif", "bmp"};
constexpr std::array<std::string_view, 4> kDocumentExtensions = {"pdf", "docx", "pptx", "xlsx"};
constexpr std::array<std::string_view, 53> kTextExtensions = {
    "txt", "md",   "markdown", "csv",   "tsv", "json", "jsonl", "xml", "html", "htm",  "css",  "js",  "mjs",  "ts",
    "tsx", "jsx",  "vue",      "py",    "rs",  "go",   "java",  "kt",  "c",    "h",    "cpp",  "hpp", "cc",   "cs",
    "php", "rb",   "lua",      "swift", "sql", "sh",   "bash",  "ps1", "bat",  "cmd",  "yaml", "yml", "toml", "ini",
    "cfg", "conf", "log",      "srt",   "ass", "vtt",  "tex",   "r",   "m",    "dart", "scala"};

constexpr const char* kNoText = "没有读到文字（可能是扫描件或图片型 PDF，可以截图后按图片上传）";
constexpr const char* kUnsupported = "不支持这种文件，可以上传图片、PDF、Word、PPT、Excel 或文本 / 代码文件";
constexpr const char* kOldOffice = "不支持老版 Office 格式（.doc/.ppt/.xls），请另存为 .docx/.pptx/.xlsx 后再上传";

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view ext) {
  return std::find(table.begin(), table.end(), ext) != table.end();
}

// An open regular file, closed at the end.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() { ::close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// `path` opened for reading when it is a regular file. Anything else (a folder, a FIFO, a device) is
// an error text; opening never blocks on a FIFO.
Result<std::unique_ptr<OpenFile>> open_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err(os_error_text(errno));
  auto file = std::make_unique<OpenFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return Err(S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : std::string("not a regular file"));
  return file;
}

// The whole of an open regular file from its start, at most `limit` bytes: a file that grew past the
// limit is an error text.
Result<std::string> read_whole(int fd, std::uint64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(os_error_text(errno));
  std::string bytes;
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit) + 1));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == bytes.size() && got <= limit) bytes.resize(std::min<std::uint64_t>(limit, got * 2) + 1);
  }
  if (got > limit) return Err(std::string("the file grew beyond the size limit while it was read"));
  bytes.resize(got);
  return bytes;
}

// Code points of UTF-8 text and the byte length of its first `n` code points.
std::uint64_t count_chars(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}
std::size_t prefix_bytes(std::string_view text, std::uint64_t n) {
  std::size_t i = 0;
  for (std::uint64_t count = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == n) break;
  }
  return i;
}

// A text as an attachment keeps it, given in pieces: white space trimmed at both ends, every
// character of the trimmed text counted and only the first `max_chars` held, so an Office document's
// text is never held whole. A take-back restores the state at the mark.
class AttachmentText final : public TextSink {
 public:
  explicit AttachmentText(std::uint64_t max_chars) : max_chars_(max_chars) {}

  void append(std::string_view text) override {
    if (!state_.started) {
      text = trim_start(text);
      if (text.empty()) return;
      state_.started = true;
    }
    const std::uint64_t chars = count_chars(text);
    const std::string_view body = trim_end(text);
    const std::uint64_t trailing = count_chars(text.substr(body.size()));
    state_.trailing = body.empty() ? state_.trailing + trailing : trailing;
    state_.chars += chars;
    if (state_.held_chars < max_chars_) {
      const std::uint64_t take = std::min(chars, max_chars_ - state_.held_chars);
      held_.append(text.substr(0, take == chars ? text.size() : prefix_bytes(text, take)));
      state_.held_chars += take;
    }
  }
  void mark() override {
    marked_ = state_;
    marked_held_ = held_.size();
  }
  void take_back() override {
    state_ = marked_;
    held_.resize(marked_held_);
  }

  // The characters of the trimmed text.
  std::uint64_t chars() const { return state_.chars - state_.trailing; }
  // Its first `max_chars` characters.
  std::string kept() && {
    held_.resize(prefix_bytes(held_, std::min(chars(), max_chars_)));
    return std::move(held_);
  }

 private:
  struct State {
    bool started = false;        // a character that is not white space was given
    std::uint64_t chars = 0;     // characters given since then
    std::uint64_t trailing = 0;  // of which white space at the end
    std::uint64_t held_chars = 0;
  };
  std::uint64_t max_chars_;
  State state_, marked_;
  std::string held_;
  std::size_t marked_held_ = 0;
};

Attachment text_record(Attachment base, AttachmentText text, bool truncated, const AttachmentOptions& options) {
  base.kind = "text";
  base.chars = text.chars();
  if (base.chars == 0) {
    base.error = kNoText;
    return base;
  }
  base.truncated = truncated || base.chars > options.max_chars;
  base.data = std::move(text).kept();
  return base;
}

Attachment text_record(Attachment base, std::string_view raw, const AttachmentOptions& options) {
  AttachmentText text(options.max_chars);
  text.append(raw);
  return text_record(std::move(base), std::move(text), false, options);
}

}  // namespace

Json attachment_json(const Attachment& a) {
  Json out = Json::object();
  out["name"] = a.name;
  out["path"] = a.path;
  out["kind"] = a.kind;
  out["data"] = a.data;
  out["bytes"] = a.bytes;
  out["chars"] = a.chars;
  out["truncated"] = a.truncated;
  out["error"] = a.error;
  return out;
}

const std::vector<std::string>& attachment_extensions() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> out;
    for (auto e : kImageExtensions) out.emplace_back(e);
    for (auto e : kDocumentExtensions) out.emplace_back(e);
    for (auto e : kTextExtensions) out.emplace_back(e);
    return out;
  }();
  return all;
}

std::string attachment_name(std::string_view path) {
  // The last component that is not empty and not "." (as "a/b/" and "a/b/." both name b).
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  if (last == "..") return {};
  return lossy_utf8(last);
}

std::string attachment_extension(std::string_view name) {
  if (name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return ascii_lower(name.substr(dot + 1));
}

Attachment load_attachment(const std::string& path, const AttachmentOptions& options) {
  Attachment record;
  record.path = lossy_utf8(path);
  record.name = attachment_name(path);

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    record.error = "打不开：" + os_error_text(errno);
    return record;
  }
  record.bytes = static_cast<std::uint64_t>(st.st_size);
  if (record.bytes > options.max_file_bytes) {
    record.error = "文件太大（超过 60 MB）";
    return record;
  }
  auto file = open_regular_file(path);
  if (!file) {
    record.error = "读取失败：" + file.error();
    return record;
  }
  const std::string ext = attachment_extension(record.name);
  if (listed(kImageExtensions, ext)) {
    // PNG and JPEG are decoded as they are read; the rest, and whatever those decoders decline, whole.
    StreamedPicture streamed = stream_picture_data_url((*file)->fd(), options.max_file_bytes, options.picture_box);
    if (streamed.outcome == StreamedPicture::Outcome::done) {
      record.kind = "image";
      record.data = std::move(streamed.text);
      return record;
    }
    if (streamed.outcome == StreamedPicture::Outcome::read_failed) {
      record.error = "读取失败：" + streamed.text;
      return record;
    }
  }
  auto failed = [&](std::string message) {
    record.kind = "text";
    record.error = std::move(message);
    return record;
  };
  if (ext == "docx" || ext == "pptx" || ext == "xlsx") {
    // Read through the package's directory, each part scanned as it inflates; never read whole.
    const OfficeKind kind = ext == "docx" ? OfficeKind::docx : ext == "pptx" ? OfficeKind::pptx : OfficeKind::xlsx;
    AttachmentText text(options.max_chars);
    Result<bool> truncated = extract_office_file_text((*file)->fd(), kind, text, options.office);
    if (!truncated) return failed(truncated.error());
    return text_record(std::move(record), std::move(text), *truncated, options);
  }
  Result<std::string> bytes = read_whole((*file)->fd(), options.max_file_bytes);
  if (!bytes) {
    record.error = "读取失败：" + bytes.error();
    return record;
  }

  if (listed(kImageExtensions, ext)) {
    record.kind = "image";
    Result<Picture> picture = decode_picture(*bytes);
    if (!picture) {
      record.error = "图片格式不支持：" + picture.error();
    } else {
      record.data = encode_jpeg_data_url(*picture, options.picture_box);
    }
    return record;
  }

  if (ext == "pdf") {
    Result<std::string> pdf = extract_pdf_text(*bytes, options.pdf);
    if (!pdf) return failed(pdf.error());
    return text_record(std::move(record), *pdf, options);
  }
  if (ext == "doc" || ext == "ppt" || ext == "xls") return failed(kOldOffice);
  if (!listed(kTextExtensions, ext)) {
    const std::string_view head = std::string_view(*bytes).substr(0, options.sniff_bytes);
    if (bytes->empty() || head.find('\0') != std::string_view::npos) return failed(kUnsupported);
  }
  return text_record(std::move(record), decode_text_bytes(*bytes), options);
}

}  // namespace quillark
