/*
 * Turns catalog text into checked model lists and decides which list is in force. Text passes the
 * strict readers and then `check_catalog`; a list from the data folder or the network has to pass
 * both and carry a higher version than the list it would displace. The chosen list sits in the
 * cache's single slot, filled on first use and handed out as copies. A refresh downloads without
 * holding the slot's lock, so the version is compared again at the moment of storing.
 */
#include "catalog/catalog.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "commands/dispatch.h"
#include "settings/settings_dirs.h"
#include "util/atomic_file.h"
#include "util/file_read.h"
#include "util/http.h"
#include "util/json_reader.h"
#include "util/repo_id.h"
#include "util/text.h"

namespace quillark {

namespace {

namespace fs = std::filesystem;

constexpr const char* kCatalogFileName = "catalog.json";
constexpr const char* kCatalogUpdatedEvent = "catalog-updated";
constexpr const char* kBuiltinBrokenText = "catalog.json 格式错误";
constexpr mode_t kCatalogFileMode = 0644;
// A catalog is a few kilobytes; an answer far beyond that is not one and is not kept in memory.
constexpr std::uint64_t kMaxCatalogBytes = 16ull << 20;

// clang-format off
const RecordReader<CatalogModel>& model_reader() {
  // Built on the first call and shared afterwards; C++ makes that first construction thread-safe.
  // The key texts are the ones `catalog_model_json` writes, so a new member needs a line in both
  // places.
  static const RecordReader<CatalogModel> reader(
      "CatalogModel",
      {
          required_field("id", &CatalogModel::id),
          required_field("name", &CatalogModel::name),
          required_field("org", &CatalogModel::org),
          required_field("repo", &CatalogModel::repo),
          field("release", &CatalogModel::release),
          required_field("desc", &CatalogModel::desc),
          required_field("tags", &CatalogModel::tags),
          required_field("params_b", &CatalogModel::params_b),
          field("active_b", &CatalogModel::active_b),
          required_field("layers", &CatalogModel::layers),
          field("kv_layers", &CatalogModel::kv_layers),
          required_field("kv_heads", &CatalogModel::kv_heads),
          required_field("head_dim", &CatalogModel::head_dim),
          field("experts", &CatalogModel::experts),
          field("experts_used", &CatalogModel::experts_used),
          required_field("ctx_max", &CatalogModel::ctx_max),
          field("vision", &CatalogModel::vision),
          required_field("quants", &CatalogModel::quants),
          field("size_gb", &CatalogModel::size_gb),
      });
  return reader;
}
// clang-format on

const RecordReader<CatalogFile>& file_reader() {
  // Nests the model reader, so one malformed model fails the read of the whole document. `version`
  // is required because every choice between two catalogs compares it.
  static const RecordReader<CatalogFile> reader(
      "CatalogFile", {
                         required_field("version", &CatalogFile::version),
                         required_field("models", &CatalogFile::models, list_of(model_reader())),
                     });
  return reader;
}

}  // namespace

Json catalog_model_json(const CatalogModel& m) {
  Json out = Json::object();
  out["id"] = m.id;
  out["name"] = m.name;
  out["org"] = m.org;
  out["repo"] = m.repo;
  out["release"] = m.release;
  out["desc"] = m.desc;
  out["tags"] = m.tags;
  // JSON has no number for NaN or infinity, so each floating-point member goes through
  // `json_finite`; the integer members need no such step.
  out["params_b"] = json_finite(m.params_b);
  out["active_b"] = json_finite(m.active_b);
  out["layers"] = m.layers;
  out["kv_layers"] = m.kv_layers;
  out["kv_heads"] = m.kv_heads;
  out["head_dim"] = m.head_dim;
  out["experts"] = m.experts;
  out["experts_used"] = m.experts_used;
  out["ctx_max"] = m.ctx_max;
  out["vision"] = m.vision;
  out["quants"] = m.quants;
  // Starts as an object, so a model without sizes gives {} and not null.
  Json sizes = Json::object();
  for (const auto& [quant, gb] : m.size_gb) sizes[quant] = json_finite(gb);
  out["size_gb"] = std::move(sizes);
  return out;
}

Result<CatalogFile> parse_catalog_text(std::string_view text) { return read_json_text(text, file_reader()); }

// Stops at the first broken rule, taking models in document order and, within a model, the
// repository, the quantisations and then the layers.
Result<void> check_catalog(const CatalogFile& catalog) {
  if (catalog.models.empty()) return Err("the catalog lists no model");
  for (const CatalogModel& m : catalog.models) {
    if (!is_safe_repo_id(m.repo))
      return Err(fmt::format("model `{}`: repository id `{}` is not owner/name", m.id, m.repo));
    if (m.quants.empty()) return Err(fmt::format("model `{}` offers no quantisation", m.id));
    for (const std::string& quant : m.quants) {
      // The repository id test for a single name part is reused here, since a quantisation name
      // also ends up in paths and URLs.
      if (!is_valid_repo_id(quant))
        return Err(fmt::format("model `{}`: quantisation `{}` is not a plain name", m.id, quant));
    }
    if (m.layers == 0) return Err(fmt::format("model `{}` has 0 layers", m.id));
  }
  return {};
}

Result<CatalogFile> read_catalog_document(std::string_view text) {
  Result<CatalogFile> catalog = parse_catalog_text(text);
  if (!catalog) return catalog;
  if (Result<void> checked = check_catalog(*catalog); !checked) return Err(checked.error());
  return catalog;
}

// Only parsed, not passed through `check_catalog`. The reference stays valid for the rest of the
// process, so callers may keep it without copying.
const CatalogFile& builtin_catalog() {
  static const CatalogFile catalog = [] {
    Result<CatalogFile> parsed = parse_catalog_text(builtin_catalog_text());
    if (!parsed) {
      std::fprintf(stderr, "%s\n", kBuiltinBrokenText);
      // Callers receive a plain reference and have no way to take an error, so the program ends
      // here after naming the cause on stderr.
      std::abort();
    }
    return std::move(*parsed);
  }();
  return catalog;
}

CatalogFile load_catalog(const fs::path& data_folder) {
  const CatalogFile& builtin = builtin_catalog();
  std::optional<std::string> text = read_whole_file(data_folder / kCatalogFileName, kMaxCatalogBytes);
  // Every way the stored file can fail, from being absent to breaking a check, falls back to the
  // built-in list without reporting anything.
  if (!text || !is_valid_utf8(*text)) return builtin;
  Result<CatalogFile> stored = read_catalog_document(*text);
  // A tie goes to the built-in list: with built-in version 7, a stored 7 is passed over and a
  // stored 8 is used. A program update that ships a higher version thereby overrides an older
  // downloaded file.
  if (!stored || stored->version <= builtin.version) return builtin;
  return std::move(*stored);
}

std::optional<CatalogModel> catalog_model_for_file(const std::vector<CatalogModel>& models,
                                                   const fs::path& model_path) {
  const fs::path folder = model_path.parent_path();
  // A bare "tiny.gguf" has an empty parent, and "/tiny.gguf" has the root, which has no name of
  // its own; neither can match a repository.
  if (folder.empty() || !folder.has_filename()) return std::nullopt;
  const std::string folder_name = lossy_utf8(folder.filename().native());
  for (const CatalogModel& m : models) {
    // For "/models/acme__tiny/tiny.gguf" the folder name is "acme__tiny", which matches the
    // repository "acme/tiny". The file's own name plays no part.
    if (repo_folder_name(m.repo) == folder_name) return m;
  }
  return std::nullopt;
}

CatalogCache::CatalogCache(std::function<fs::path()> data_folder) : data_folder_(std::move(data_folder)) {}

CatalogFile CatalogCache::catalog() {
  {
    std::shared_lock lock(mutex_);
    if (slot_) return *slot_;
  }
  // Runs with no lock held, so slow file reading does not stall other threads; two threads may
  // both load, and one result is then dropped.
  CatalogFile loaded = load_catalog(data_folder_());
  std::unique_lock lock(mutex_);
  // Two first uses may race: the first store wins, and a catalog the refresh stored meanwhile stays.
  if (!slot_) slot_ = std::move(loaded);
  // The copy is made while the exclusive lock is still held, so a refresh cannot swap the slot
  // halfway through it.
  return *slot_;
}

// On a filled slot this copies only the models. The inner block ends the shared lock before
// `catalog()` runs, because that call locks the same non-recursive mutex.
std::vector<CatalogModel> CatalogCache::models() {
  {
    std::shared_lock lock(mutex_);
    if (slot_) return slot_->models;
  }
  return catalog().models;
}

std::uint64_t CatalogCache::version() {
  {
    std::shared_lock lock(mutex_);
    if (slot_) return slot_->version;
  }
  return catalog().version;
}

bool CatalogCache::replace_if_newer(CatalogFile fetched) {
  (void)version();  // fills the slot first, so the comparison below always has a catalog to beat
  // Comparison and store share one exclusive lock, so the order of arrival does not matter: with 5
  // in the slot, storing 7 and then offering 6 leaves 7 in place.
  std::unique_lock lock(mutex_);
  if (slot_ && fetched.version <= slot_->version) return false;
  slot_ = std::move(fetched);
  return true;
}

CatalogCache& catalog_cache() {
  // The folder is passed as a function, so `data_dir()` is first asked when the slot is filled,
  // not when the cache is constructed.
  static CatalogCache cache([] { return data_dir(); });
  return cache;
}

std::vector<CatalogModel> catalog_models() { return catalog_cache().models(); }
std::uint64_t catalog_version() { return catalog_cache().version(); }

std::optional<CatalogModel> catalog_model_for_file(const fs::path& model_path) {
  return catalog_model_for_file(catalog_models(), model_path);
}

std::optional<std::uint64_t> refresh_catalog(CatalogCache& cache, const CatalogRefreshOptions& options,
                                             CommandHost& host) {
  // Fills the cache if needed before any request. This is a snapshot: the slot may move on while
  // the downloads run.
  const std::uint64_t current = cache.version();

  std::vector<std::string> addresses;
  for (const std::string& base : options.service_bases) addresses.push_back(base + "/" + kCatalogFileName);
  for (const std::string& line : options.line_addresses) addresses.push_back(line + "/" + kCatalogFileName);

  HttpClientOptions client_options;
  // Applies to each request separately, so three silent addresses at the default 10 seconds can
  // hold the caller for about 30.
  client_options.total_timeout = options.timeout;
  const HttpClient client(client_options);

  for (const std::string& address : addresses) {
    HttpRequest request;
    request.url = address;
    request.max_body = kMaxCatalogBytes;
    HttpResult<HttpResponse> reply = client.fetch(request);
    // A transport failure and any status outside 200 to 299 are treated alike: the next address is
    // tried.
    if (!reply || reply->status < 200 || reply->status > 299) continue;
    Result<CatalogFile> fetched = read_catalog_document(reply->body);
    if (!fetched) continue;

    // The first acceptable answer ends the search, newer or not.
    if (fetched->version <= current) return std::nullopt;
    // A failed write only means the next start uses the older list; this run still gets the new one.
    (void)write_file_atomic(options.data_folder / kCatalogFileName, reply->body, kCatalogFileMode);
    // Another thread may have stored an equal or newer list since `current` was read; in that case
    // no event is sent.
    if (!cache.replace_if_newer(std::move(*fetched))) return std::nullopt;
    const std::uint64_t stored = cache.version();
    host.emit(kCatalogUpdatedEvent, Json(stored));
    return stored;
  }
  return std::nullopt;
}

}  // namespace quillark
