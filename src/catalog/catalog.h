// The model catalog: the chat models the program knows by shape and recommends.
//
// Three sources: the built-in list compiled into the program, `catalog.json` in the data folder (used
// when it is valid and newer than the built-in list), and the start-up refresh, which fetches a newer
// list from the online catalog service or the download lines, stores it as `catalog.json`, swaps it into
// the cache and sends "catalog-updated".
//
// A document from outside the program (the file, the network) is read strictly (`parse_catalog_text`:
// required keys, types, no key twice) and then checked as a whole (`check_catalog`); one bad model
// discards the whole document. Besides the catalog's own rules the check insists on repository ids of
// the form owner/name and quantisation names of [A-Za-z0-9._-], because both become folder names and
// URL parts downstream.
//
// `CatalogCache` is one slot behind a reader-writer lock: readers copy out under the read lock; the
// first use loads outside any lock and stores only into a still-empty slot; the refresh replaces the
// slot only with a strictly newer catalog, so a refreshed list is never replaced by an older one. The
// process has one cache (`catalog_cache()`), reading `catalog.json` from `data_dir()`. No lock is held
// across file or network I/O. Nothing here throws except the built-in list failing its own parse, which
// cannot happen with a correct build and ends the program with "catalog.json 格式错误".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace quillark {

class CommandHost;

// One catalog model. Members in the order of its JSON form.
struct CatalogModel {
  std::string id;
  std::string name;
  std::string org;
  std::string repo;     // owner/name on the hub; owner__name is its folder in the models folder
  std::string release;  // "2026-08"; compared as text
  std::string desc;
  std::vector<std::string> tags;
  double params_b = 0.0;  // billions
  double active_b = 0.0;  // billions per token; 0 for dense models
  std::uint32_t layers = 0;
  std::uint32_t kv_layers = 0;  // 0: every layer keeps a KV cache
  std::uint32_t kv_heads = 0;
  std::uint32_t head_dim = 0;
  std::uint32_t experts = 0;
  std::uint32_t experts_used = 0;
  std::uint32_t ctx_max = 0;
  bool vision = false;
  std::vector<std::string> quants;        // in the order offered
  std::map<std::string, double> size_gb;  // exact quantisation text -> GiB

  bool operator==(const CatalogModel&) const = default;
};

struct CatalogFile {
  std::uint64_t version = 0;
  std::vector<CatalogModel> models;

  bool operator==(const CatalogFile&) const = default;
};

// The model's JSON form: all 19 keys in member order, defaults included; `size_gb` as an object; a
// float that is not finite as null.
Json catalog_model_json(const CatalogModel& model);

// The strict read of a catalog document (no acceptance checks): the reader's error text with its place.
Result<CatalogFile> parse_catalog_text(std::string_view text);

// The acceptance checks of a document from outside: at least one model; every `repo` owner/name with
// both parts of [A-Za-z0-9._-] and neither "." nor ".."; every `quants` list non-empty with every name
// of [A-Za-z0-9._-]+; every `layers` not 0. The error names the first broken rule.
Result<void> check_catalog(const CatalogFile& catalog);

// `parse_catalog_text` followed by `check_catalog`.
Result<CatalogFile> read_catalog_document(std::string_view text);

// The built-in list: its text, and the parsed catalog (parsed once; a parse failure ends the program
// with "catalog.json 格式错误").
std::string_view builtin_catalog_text();
const CatalogFile& builtin_catalog();

// The catalog for this run: `catalog.json` in `data_folder` when it is valid UTF-8, passes the reading
// and the checks and has a greater version than the built-in list; else the built-in list. Blocks on
// the file read; never fails.
CatalogFile load_catalog(const std::filesystem::path& data_folder);

// The catalog model whose repository id, with "/" replaced by "__", equals the name of the folder that
// holds `model_path` (byte for byte); nothing for a path without such a parent. First match in order.
std::optional<CatalogModel> catalog_model_for_file(const std::vector<CatalogModel>& models,
                                                   const std::filesystem::path& model_path);

class CatalogCache {
 public:
  // `data_folder` is asked for the folder of `catalog.json` when the cache is first filled.
  explicit CatalogCache(std::function<std::filesystem::path()> data_folder);

  // Copies of the cached catalog, its models and its version; the first call loads it.
  CatalogFile catalog();
  std::vector<CatalogModel> models();
  std::uint64_t version();

  // Stores `fetched` when its version is greater than the cached one (loading first when empty).
  // Answers whether it was stored.
  bool replace_if_newer(CatalogFile fetched);

 private:
  std::function<std::filesystem::path()> data_folder_;
  mutable std::shared_mutex mutex_;
  std::optional<CatalogFile> slot_;
};

// The process's cache, reading `catalog.json` from `data_dir()`.
CatalogCache& catalog_cache();

// Shorthands for the process's cache.
std::vector<CatalogModel> catalog_models();
std::uint64_t catalog_version();
std::optional<CatalogModel> catalog_model_for_file(const std::filesystem::path& model_path);

struct CatalogRefreshOptions {
  // Tried first, in order (the online catalog service; the application passes `kCatalogServiceBases`
  // of app/build_settings.h), then `line_addresses` (the download lines in
  // their order, preferred first); "/catalog.json" is appended to each.
  std::vector<std::string> service_bases;
  std::vector<std::string> line_addresses;
  std::chrono::milliseconds timeout{10000};  // a whole request
  std::filesystem::path data_folder;         // where `catalog.json` is written
};

// The start-up refresh: tries the addresses in order until one answers a document that passes the
// checks; when its version is greater than the cached one it writes the body as received to
// `catalog.json` (temporary file and rename; a failure is ignored), stores it in `cache` and emits
// "catalog-updated" with the new version. Every failure only moves on to the next address. Answers the
// version stored, or nothing. Blocks on the network; call it from a task of the runtime.
std::optional<std::uint64_t> refresh_catalog(CatalogCache& cache, const CatalogRefreshOptions& options,
                                             CommandHost& host);

}  // namespace quillark
