// The provider store: the user's remote OpenAI-compatible chat providers in `apis.json`.
//
// The file holds one JSON array of `Provider` objects, written indented by two spaces, with UTF-8
// text unescaped. API keys are kept protected at rest (platform/secrets.h); a plain key found in the
// file reads as it is and is protected at the next save; a protected key that no longer opens (a file
// from another user or machine) reads as "" and its record stays. Everything above this module sees
// keys as entered.
//
// `load_providers` never fails: a missing file, or one that does not read as a whole (any invalid
// record, trailing text, bad UTF-8), gives the empty list. Nothing is cached. `save_providers` replaces
// the file atomically (temporary file and rename, mode 0600); a file that does not read is first kept as
// `apis.broken.json`. Both block on file I/O and take no lock: the commands run on the main thread
// only. No key ever appears in an error text.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/secrets.h"
#include "util/json.h"
#include "util/json_reader.h"
#include "util/result.h"

namespace quillark {

struct Provider {
  std::string id;
  std::string name;
  std::string base_url;
  std::string key;
  std::vector<std::string> models;
  std::string model;

  friend bool operator==(const Provider&, const Provider&) = default;
};

struct ProviderStoreOptions {
  std::filesystem::path data_dir;  // the folder of apis.json
  SecretsOptions secrets;
};

// The reader of one `Provider` (id, name and base_url required; a repeated member, a wrong type or a
// null fails the record).
const RecordReader<Provider>& provider_reader();

// A provider as JSON, with all six members in order, the key as given.
Json provider_json(const Provider& provider);

// Every stored provider in stored order, keys unprotected; the empty list on any fault.
std::vector<Provider> load_providers(const ProviderStoreOptions& options);

// Writes the whole list over apis.json, keys protected. The error reads "保存失败：{}".
Result<void> save_providers(const std::vector<Provider>& list, const ProviderStoreOptions& options);

}  // namespace quillark
