// Secrets at rest: short texts (API keys) kept in files in a form that only this user on this machine
// can read back.
//
// A protected secret is the text "sealed:" followed by the Base64 of a random 24-byte nonce and the
// XSalsa20-Poly1305 box (libsodium secretbox) of the secret under the per-user key. The key is 32 random
// bytes in the file `key_file` (mode 0600, its folder 0700), by default under the XDG config folder, so
// it lives outside the data folder: a copied data folder carries no usable key. The key file is created
// once, on the first `protect_secret`, and never replaced or rewritten; a damaged key file is an error,
// not a reason to make a new key (that would lose every key sealed under the old one).
//
// Functions block on small file reads; no state is kept between calls; safe from any thread (two
// processes creating the key at once agree on one key: it is put in place with a hard link, which
// fails when a key already exists). Nothing here logs or echoes a secret.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace quillark {

struct SecretsOptions {
  std::filesystem::path key_file;  // empty: default_secret_key_file()
};

// <XDG config>/quillark/secret.key
std::filesystem::path default_secret_key_file();

// True when `stored` is in the protected form (it begins with "sealed:").
bool is_protected_secret(std::string_view stored);

// The protected form of `plain`, creating the key file when there is none. The error names the failed
// step with the system's text (never the secret).
Result<std::string> protect_secret(std::string_view plain, const SecretsOptions& options = {});

// The secret inside `stored`, which must be in the protected form. Nothing when the key file is missing
// or unreadable, or when the box does not open under this key (another user's or machine's file, or a
// damaged text).
std::optional<std::string> unprotect_secret(std::string_view stored, const SecretsOptions& options = {});

}  // namespace quillark
