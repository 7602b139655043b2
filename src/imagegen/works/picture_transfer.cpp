/*
 * Carries pictures both ways between disk and text: a file becomes one data URL, and a data URL
 * becomes a new file. Reading opens the path once and runs the type check, the size check, the
 * look at the first bytes and the encoding on that one descriptor, so a path that is swapped
 * meanwhile cannot bring in another file. Writing splits the text at its first comma and decodes
 * it completely before it touches the disk. The limit, the works folder and the clock come in
 * through the options, and failures go back as Result texts.
 */
#include "imagegen/works/picture_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "attach/picture.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSniffBytes = 64;
constexpr std::string_view kNotPicture = "不是图片或视频文件";

std::string read_failed(std::string_view cause) { return fmt::format("读取图片失败：{}", cause); }

// Reads from `fd` to its end; more than `limit` bytes fail with `too_large`.
// Appends the rest of `fd` to `out` as Base64, one full buffer of whole 3-byte groups at a time (only the
// last may be shorter), so the file's bytes are never held whole beside their text.
Result<void> append_file_base64(int fd, std::string& out, std::uint64_t limit, const std::string& too_large) {
  // 3 << 16 is 196608 bytes, a multiple of 3, so a full buffer becomes exactly 262144 characters
  // without padding and the pieces join into one valid Base64 text.
  std::vector<char> buffer(kReadImageChunkBytes);
  std::uint64_t total = 0;
  for (;;) {
    std::size_t filled = 0;
    // One read may give fewer bytes than asked, so this goes on until the buffer is full or the
    // file ends. Encoding a short piece in mid-file would put padding inside the text.
    while (filled < buffer.size()) {
      const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err(os_error_text(errno));
      if (n == 0) break;
      filled += static_cast<std::size_t>(n);
    }
    total += filled;
    // Counted here as well, because the file can grow after its size was taken; without this a
    // growing file would be encoded past the limit.
    if (total > limit) return Err(too_large);
    append_base64(out, std::string_view(buffer.data(), filled));
    // A part-filled buffer means the end was reached. A file of exactly 196608 bytes takes a
    // second round that reads 0 bytes and ends here.
    if (filled < buffer.size()) return {};
  }
}

// A WebM file: an EBML header naming the document type "webm".
bool is_webm(std::string_view b) {
  // The four leading bytes are common to all EBML files, Matroska included, so the document type
  // has to be found near the start too.
  return b.starts_with("\x1A\x45\xDF\xA3") && b.substr(0, kSniffBytes).find("webm") != std::string_view::npos;
}

}  // namespace

std::string_view media_type_for_path(std::string_view path) {
  const std::string lower = ascii_lower(path);
  if (lower.ends_with(".jpg") || lower.ends_with(".jpeg")) return "image/jpeg";
  if (lower.ends_with(".webm")) return "video/webm";
  if (lower.ends_with(".webp")) return "image/webp";
  return "image/png";
}

bool is_picture_or_video(std::string_view leading_bytes) {
  return looks_like_picture(leading_bytes) || is_webm(leading_bytes);
}

Result<std::string> read_image(const fs::path& path, const ReadImageOptions& options) {
  // Not blocking on open: a FIFO would wait for a writer. Only regular files are read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Err(read_failed(os_error_text(errno)));
  // Closes the descriptor on each of the returns below, the early error ones included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Err(read_failed(os_error_text(errno)));
  if (S_ISDIR(info.st_mode)) return Err(read_failed(os_error_text(EISDIR)));
  if (!S_ISREG(info.st_mode)) return Err(read_failed(kNotPicture));
  const std::string too_large = fmt::format("文件太大（超过 {} MiB）", options.max_bytes >> 20);
  // Refuses by the reported size before anything is read, which also bounds the memory reserved
  // for the URL below.
  if (static_cast<std::uint64_t>(info.st_size) > options.max_bytes) return Err(read_failed(too_large));

  // The first bytes decide before the rest is read.
  char head[kSniffBytes];
  ssize_t got = 0;
  do {
    // pread leaves the file offset at 0, so the encoding later starts from the first byte again
    // and the sniffed bytes are not lost.
    got = ::pread(fd, head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return Err(read_failed(os_error_text(errno)));
  if (!is_picture_or_video(std::string_view(head, static_cast<std::size_t>(got)))) return Err(read_failed(kNotPicture));

  const std::string_view type = media_type_for_path(path.native());
  std::string url;
  // 13 is the length of "data:" (5) plus ";base64," (8). Base64 takes 4 characters for each group
  // of 3 bytes begun: a 10-byte file needs (10 + 2) / 3 * 4 = 16.
  url.reserve(type.size() + 13 + (static_cast<std::size_t>(info.st_size) + 2) / 3 * 4);
  url += "data:";
  url += type;
  url += ";base64,";
  if (Result<void> read = append_file_base64(fd, url, options.max_bytes, too_large); !read) {
    return Err(read_failed(read.error()));
  }
  return url;
}

std::string_view upload_extension(std::string_view header) {
  if (header.find("jpeg") != std::string_view::npos || header.find("jpg") != std::string_view::npos) return "jpg";
  if (header.find("webp") != std::string_view::npos) return "webp";
  return "png";
}

std::int64_t upload_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Result<std::string> write_upload_image(std::string_view data, const UploadOptions& options) {
  const std::size_t comma = data.find(',');
  // Without a comma the header stays empty, so the extension becomes "png" and the whole text
  // counts as the payload.
  const std::string_view header = comma == std::string_view::npos ? std::string_view() : data.substr(0, comma);
  const std::string_view payload = comma == std::string_view::npos ? data : data.substr(comma + 1);
  const std::string_view extension = upload_extension(header);

  Result<std::string> bytes = decode_base64(trim(payload));
  if (!bytes) return Err(fmt::format("图片数据损坏：{}", bytes.error()));

  const fs::path uploads = options.works_folder() / "uploads";
  std::error_code ec;
  fs::create_directories(uploads, ec);
  if (ec) return Err(fmt::format("创建文件夹失败：{}", os_error_text(ec.value())));

  // A clock before 1970 is raised to 0, which keeps a minus sign out of the file name.
  const std::int64_t now = std::max<std::int64_t>(options.now_ms(), 0);
  Result<fs::path> written = create_new_file(uploads / fmt::format("upload_{}.{}", now, extension), *bytes);
  if (!written) return Err(fmt::format("保存图片失败：{}（{}）", written.error(), uploads.string()));
  return written->string();
}

}  // namespace quillark
