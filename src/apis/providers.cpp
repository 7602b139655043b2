/*
 * Keeps the provider list in one JSON file, opening keys on the way in and sealing them on the way
 * out. Loading and saving share parse_providers, so a file that loads as an empty list for being
 * unreadable is also the one that a save sets aside. provider_reader and provider_json are the two
 * directions of the same record, so a new member has to be added to both.
 */
#include "apis/providers.h"

#include <optional>
#include <system_error>

#include "util/atomic_file.h"
#include "util/file_read.h"
#include "util/text.h"

namespace quillark {
namespace {

constexpr const char* kFileName = "apis.json";
constexpr const char* kBrokenName = "apis.broken.json";
constexpr std::uint64_t kMaxFileBytes = 64u << 20;

// The list a text holds, or nothing when it does not read as a whole.
std::optional<std::vector<Provider>> parse_providers(const std::string& text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  static const auto reader = list_of(provider_reader());
  Result<std::vector<Provider>> list = read_json_text(text, reader);
  if (!list) return std::nullopt;
  // The list is a part of the Result, not a local variable of its own, so without the move the
  // return would copy every provider.
  return std::move(*list);
}

// A stored key as the user entered it: protected keys opened ("" when they no longer open).
std::string stored_key_to_plain(const std::string& stored, const SecretsOptions& secrets) {
  if (!is_protected_secret(stored)) return stored;
  // A key that fails to open becomes empty text rather than an error, so one bad key does not hide
  // the other providers.
  return unprotect_secret(stored, secrets).value_or(std::string());
}

}  // namespace

const RecordReader<Provider>& provider_reader() {
  static const RecordReader<Provider> reader("Provider", {
                                                             required_field("id", &Provider::id),
                                                             required_field("name", &Provider::name),
                                                             required_field("base_url", &Provider::base_url),
                                                             field("key", &Provider::key),
                                                             field("models", &Provider::models),
                                                             field("model", &Provider::model),
                                                         });
  return reader;
}

Json provider_json(const Provider& provider) {
  Json out = Json::object();
  out["id"] = provider.id;
  out["name"] = provider.name;
  out["base_url"] = provider.base_url;
  out["key"] = provider.key;
  out["models"] = provider.models;
  out["model"] = provider.model;
  return out;
}

std::vector<Provider> load_providers(const ProviderStoreOptions& options) {
  std::optional<std::string> text = read_whole_file(options.data_dir / kFileName, kMaxFileBytes);
  if (!text) return {};
  std::optional<std::vector<Provider>> list = parse_providers(*text);
  if (!list) return {};
  for (Provider& provider : *list) provider.key = stored_key_to_plain(provider.key, options.secrets);
  return std::move(*list);
}

Result<void> save_providers(const std::vector<Provider>& list, const ProviderStoreOptions& options) {
  const std::filesystem::path path = options.data_dir / kFileName;
  std::error_code ec;
  std::filesystem::create_directories(options.data_dir, ec);  // as data_dir() would; a failure shows below
  // A file that does not read would be lost for good by the save: keep it aside first.
  if (std::optional<std::string> old = read_whole_file(path, kMaxFileBytes); old && !parse_providers(*old)) {
    // The rename replaces an earlier apis.broken.json, so only the latest unreadable file is kept.
    std::filesystem::rename(path, options.data_dir / kBrokenName, ec);
  }
  Json array = Json::array();
  for (const Provider& provider : list) {
    // Sealing works on a copy, so the caller's list keeps its plain keys.
    Provider stored = provider;
    // An empty key is written as empty text, so a provider without a key needs no sealing.
    if (!stored.key.empty()) {
      Result<std::string> sealed = protect_secret(stored.key, options.secrets);
      // This returns before the write below, so a key that cannot be sealed never leaves a partial
      // list in apis.json.
      if (!sealed) return Err("保存失败：" + sealed.error());
      stored.key = std::move(*sealed);
    }
    array.push_back(provider_json(stored));
  }
  Result<void> written = write_file_atomic(path, write_json_pretty(array), 0600);
  if (!written) return Err("保存失败：" + written.error());
  return {};
}

}  // namespace quillark
