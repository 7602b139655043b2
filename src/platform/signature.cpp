/*
 * Hashes a file in pieces and then either creates a signature or checks one against it. Signing
 * and checking share one reader, so both cover the same bytes in the same way. Keys arrive as hex
 * digits and are decoded into fixed-size arrays before the file is read. libsodium is initialised
 * on first need, before hashing or key generation begins, and failures travel back as error texts.
 */
#include "platform/signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "util/text.h"

namespace quillark {
namespace {

// sodium_init returns 0 at first, 1 when already done and -1 on failure. The static runs it once,
// even with several threads, and a failure is remembered for the life of the process.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Exactly `size` bytes from hex digits, or nothing.
bool from_hex(std::string_view hex, unsigned char* out, std::size_t size) {
  // A 32-byte key needs exactly 64 digits. With no ignore list and no end pointer, sodium_hex2bin
  // also fails on separators or any other non-hex character.
  if (hex.size() != size * 2) return false;
  std::size_t written = 0;
  return sodium_hex2bin(out, size, hex.data(), hex.size(), nullptr, &written, nullptr) == 0 && written == size;
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  // sodium_bin2hex also writes a closing NUL, so 32 bytes need 65 characters, and pop_back leaves
  // 64.
  std::string hex(size * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes, size);
  hex.pop_back();
  return hex;
}

// Feeds everything `fd` holds from offset 0 into `state`.
Result<void> hash_file(int fd, crypto_sign_state& state) {
  std::vector<unsigned char> buffer(1 << 16);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    // The offset has not moved yet, so an interrupted read is simply repeated at the same place.
    // Short reads are fine too, since the offset advances by what was really read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(os_error_text(errno));
    if (n == 0) return {};
    crypto_sign_update(&state, buffer.data(), static_cast<unsigned long long>(n));
    offset += n;
  }
}

}  // namespace

// The key and the signature's length are checked first, so malformed input is refused without
// reading the file.
Result<void> verify_file_signature(int fd, std::string_view signature, std::string_view public_key_hex) {
  if (public_key_hex.empty()) return Err(std::string(kNoSigningKey));
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
  if (!from_hex(public_key_hex, key.data(), key.size())) return Err(std::string(kBadSigningKey));
  if (signature.size() != crypto_sign_BYTES) return Err(std::string(kBadSignatureFile));
  if (!sodium_ready()) return Err(std::string("libsodium could not be initialised"));
  crypto_sign_state state;
  crypto_sign_init(&state);
  if (auto read = hash_file(fd, state); !read) return read;
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  std::copy(signature.begin(), signature.end(), sig.begin());
  if (crypto_sign_final_verify(&state, sig.data(), key.data()) != 0) return Err(std::string(kSignatureMismatch));
  return {};
}

Result<SigningKey> make_signing_key() {
  if (!sodium_ready()) return Err(std::string("libsodium could not be initialised"));
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  if (crypto_sign_keypair(pk.data(), sk.data()) != 0) return Err(std::string("no key pair"));
  SigningKey key{to_hex(pk.data(), pk.size()), to_hex(sk.data(), sk.size())};
  // Wipes the raw secret from the stack; the hex copy in the result is the caller's to look after.
  sodium_memzero(sk.data(), sk.size());
  return key;
}

Result<std::string> sign_file(const std::filesystem::path& path, std::string_view secret_hex) {
  if (!sodium_ready()) return Err(std::string("libsodium could not be initialised"));
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  if (!from_hex(secret_hex, sk.data(), sk.size())) return Err(std::string("the secret key must be 128 hex digits"));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    sodium_memzero(sk.data(), sk.size());
    return Err(os_error_text(errno));
  }
  crypto_sign_state state;
  crypto_sign_init(&state);
  // The outcome is held back rather than returned at once, so that a failed read also passes
  // through the close and the wiping of the key.
  auto read = hash_file(fd, state);
  ::close(fd);
  std::string sig(crypto_sign_BYTES, '\0');
  // The length pointer may be null because the signature's size is fixed.
  if (read) crypto_sign_final_create(&state, reinterpret_cast<unsigned char*>(sig.data()), nullptr, sk.data());
  sodium_memzero(sk.data(), sk.size());
  if (!read) return Err(read.error());
  return sig;
}

}  // namespace quillark
