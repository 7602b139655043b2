/*
 * Checks a finished part file and moves it over its destination. `finalise_download` comes first,
 * and `move_into_place` belongs only after its success, since it repeats none of the checks. The
 * digest is computed by streaming the file, so memory use does not grow with its size.
 */
#include "download/finalise.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "download/files.h"
#include "gguf/gguf.h"
#include "util/text.h"

namespace quillark {
namespace fs = std::filesystem;

Result<std::string> file_sha256(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_error_text(errno));
  // The context frees itself on every return, but the descriptor is a plain int, so each path out
  // of the function has to close it.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    ::close(fd);
    return Err("SHA-256 unavailable");
  }
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal interrupted the read before any data arrived; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Err(os_error_text(e));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  std::string hex;
  // Zero-padded to two digits per byte, so byte 10 gives "0a" and the 32-byte digest always 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

bool sha256_matches(const fs::path& path, const std::string& hex) {
  std::string want = hex;
  // Only the expected text is lowered, as `file_sha256` already writes lower-case digits.
  for (char& c : want) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto got = file_sha256(path);
  return got && *got == want;
}

DownloadResult finalise_download(const fs::path& part, const fs::path& destination,
                                 const std::optional<std::string>& sha256) {
  // The destination's name decides, because the part's own name ends in ".part" and would never
  // count as a model file.
  if (is_model_file_name(destination)) {
    const std::string name = lossy_utf8(destination.filename().native());
    if (auto message = sniff_model_file(part, name)) {
      remove_quietly(part);
      return tl::unexpected(DownloadError::route(std::move(*message)));
    }
  }
  // A part that cannot be read is no proof of a good file either: it goes the same way.
  if (sha256 && !sha256_matches(part, *sha256)) {
    remove_quietly(part);
    return tl::unexpected(DownloadError::route(kSha256Mismatch));
  }
  return {};
}

DownloadResult move_into_place(const fs::path& part, const fs::path& destination) {
  // A failure is reported only from steps before the rename takes effect, so the part and its
  // metadata both remain.
  if (auto moved = rename_replacing(part, destination); !moved) {
    return tl::unexpected(DownloadError::fatal("保存文件失败：" + moved.error()));
  }
  remove_quietly(meta_path_of(part));
  return {};
}

}  // namespace quillark
