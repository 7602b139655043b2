/*
 * Seals short texts under a key kept in a file and opens them again. protect_secret loads the key,
 * making it on first use, and joins prefix, nonce and box into one text; unprotect_secret takes
 * that text apart in reverse and only reads the key file, so opening never creates one. Both pass
 * through sodium_ready before they use the library.
 */
#include "platform/secrets.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <array>
#include <cerrno>

#include "platform/paths.h"
#include "util/text.h"

namespace quillark {
namespace {

constexpr std::string_view kPrefix = "sealed:";
using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

std::filesystem::path key_path(const SecretsOptions& options) {
  return options.key_file.empty() ? default_secret_key_file() : options.key_file;
}

// Reads exactly one key from `path`; nothing when the file is missing, short, long or unreadable.
std::optional<Key> read_key(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, which then
  // counts as no key.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  Key key{};
  unsigned char extra = 0;
  const ssize_t n = ::read(fd, key.data(), key.size());
  // The extra read must return 0, the end of the file: a 33-byte file gives 1 here, and a short
  // first read sets -1, so both are refused.
  const ssize_t more = n == static_cast<ssize_t>(key.size()) ? ::read(fd, &extra, 1) : -1;
  ::close(fd);
  if (n != static_cast<ssize_t>(key.size()) || more != 0) {
    sodium_memzero(key.data(), key.size());
    return std::nullopt;
  }
  return key;
}

// The key of `path`, made first when no file exists: random bytes written to a temporary file beside
// it and linked into place, so a reader never sees a half-written key and two makers agree on one.
Result<Key> load_or_create_key(const std::filesystem::path& path) {
  if (auto key = read_key(path)) return *key;
  std::error_code ec;
  // read_key answers nothing for a missing file and an unusable one alike; this check separates
  // them, so a new key is made only where no file stands.
  if (std::filesystem::exists(path, ec)) return Err("the secret key file is damaged: " + path.string());
  const std::filesystem::path folder = path.parent_path();
  std::filesystem::create_directories(folder, ec);
  if (ec) return Err(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
  ::chmod(folder.c_str(), 0700);
  // The temporary file shares the key's folder because a hard link cannot cross file systems.
  std::string temp = (folder / ".secret.key.XXXXXX").string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return Err(fmt::format("cannot create the secret key: {}", os_error_text(errno)));
  Key key{};
  randombytes_buf(key.data(), key.size());
  const bool written = ::fchmod(fd, 0600) == 0 &&
                       ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  // Kept now, since close and unlink may overwrite errno before the message is built.
  const int write_errno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return Err(fmt::format("cannot write the secret key: {}", os_error_text(write_errno)));
  }
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    sodium_memzero(key.data(), key.size());
    // Another maker linked its key first. That file was fully written and synced before it got
    // this name, so its key is taken and the one made here is dropped.
    if (link_errno == EEXIST) {
      if (auto other = read_key(path)) return *other;
      return Err("the secret key file is damaged: " + path.string());
    }
    return Err(fmt::format("cannot create the secret key: {}", os_error_text(link_errno)));
  }
  return key;
}

bool sodium_ready() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure; the static runs it once even when threads arrive together.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::filesystem::path default_secret_key_file() { return xdg_config_home() / "quillark" / "secret.key"; }

bool is_protected_secret(std::string_view stored) { return stored.starts_with(kPrefix); }

Result<std::string> protect_secret(std::string_view plain, const SecretsOptions& options) {
  if (!sodium_ready()) return Err("the crypto library could not start");
  Result<Key> key = load_or_create_key(key_path(options));
  if (!key) return Err(key.error());
  // Layout: 24-byte nonce, 16-byte authentication tag, then the ciphertext, as long as the secret.
  // A 10-byte secret gives 50 bytes before Base64.
  std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), out, key->data());
  sodium_memzero(key->data(), key->size());
  return std::string(kPrefix) + encode_base64(sealed);
}

std::optional<std::string> unprotect_secret(std::string_view stored, const SecretsOptions& options) {
  if (!is_protected_secret(stored) || !sodium_ready()) return std::nullopt;
  Result<std::string> sealed = decode_base64(stored.substr(kPrefix.size()));
  // Fewer than 40 bytes cannot hold nonce and tag, and would make the size subtraction below wrap
  // around; exactly 40 is an empty secret.
  if (!sealed || sealed->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  std::optional<Key> key = read_key(key_path(options));
  if (!key) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(sealed->data());
  std::string plain(sealed->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  const int rc =
      crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), in + crypto_secretbox_NONCEBYTES,
                                 sealed->size() - crypto_secretbox_NONCEBYTES, in, key->data());
  sodium_memzero(key->data(), key->size());
  if (rc != 0) return std::nullopt;
  return plain;
}

}  // namespace quillark
