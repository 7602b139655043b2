// Signed files: the check that a file comes from the maker before it runs (what a code signature
// verified by the system is elsewhere).
//
// A signature is detached: the 64 bytes of an Ed25519ph signature (libsodium's multi-part
// crypto_sign_init/update/final) over the file's whole contents, kept in a file of its own. The file is
// read once, in pieces, so memory stays flat whatever its size. The public key is 32 bytes written as
// 64 hex digits; the maker's key is a build setting. Signing (`sign_file`, `make_signing_key`) serves
// the maker's signing tool and the tests.
//
// Blocking reads; no state between calls; safe from any thread; nothing here throws.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quillark {

inline constexpr std::size_t kSignatureBytes = 64;

// Error texts of the check.
inline constexpr const char* kNoSigningKey = "这个版本没有配置发布者公钥，不能校验安装包";
inline constexpr const char* kBadSigningKey = "发布者公钥格式不对";
inline constexpr const char* kBadSignatureFile = "签名文件格式不对";
inline constexpr const char* kSignatureMismatch = "安装包签名校验失败";

// Checks `signature` (the bytes of a signature file) over everything `fd` holds, read from offset 0
// with pread (the descriptor's position is left alone). `public_key_hex` empty: kNoSigningKey. Other
// errors: kBadSigningKey, kBadSignatureFile (not 64 bytes), kSignatureMismatch, or the system's text
// when the file cannot be read.
Result<void> verify_file_signature(int fd, std::string_view signature, std::string_view public_key_hex);

// A new key pair: the public key and the secret key (64 bytes), both as hex digits.
struct SigningKey {
  std::string public_hex;
  std::string secret_hex;
};
Result<SigningKey> make_signing_key();

// The signature of the file at `path` under the secret key (128 hex digits), as its 64 raw bytes.
Result<std::string> sign_file(const std::filesystem::path& path, std::string_view secret_hex);

}  // namespace quillark
