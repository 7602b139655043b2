// The running program's settings record and its one writer.
//
// `SettingsStore` is the settings slot of AppState. Its data lock is held only while the record is
// copied in or out, so a reader (`settings_snapshot`, `read`) never waits for a disk, even while a
// write is under way. `update_settings` is the only way to change the record after start-up: writers
// run one at a time under the store's own writer lock, each changes a copy of the current record,
// writes it to "settings.json" (save_settings_file) and only after a successful write makes the copy
// the record. A failed write changes neither the record nor the file, and the caller applies its own
// side effects (caches, process-wide values) only after `update_settings` succeeded.
//
// One change listener, set at start-up before any writer runs, hears every stored change with the
// record before and after it.
//
// Safe from any thread. `update_settings` blocks on file I/O; never call it from inside `read`.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

#include "settings/settings.h"
#include "settings/settings_dirs.h"
#include "util/guarded.h"
#include "util/result.h"

namespace quillark {

class SettingsStore {
 public:
  // Writes a record to the settings file of `dirs`. The default is `save_settings_file`; tests put in
  // one that fails or waits.
  using FileWriter = std::function<Result<void>(const Settings&, const DataDirs&)>;

  explicit SettingsStore(Settings loaded, FileWriter write = {});
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // Runs after every stored change, on the writer's thread while the next writer waits: keep it short
  // (start a task for slow work) and never change the settings from it. Set it before any writer runs.
  using ChangeListener = std::function<void(const Settings& before, const Settings& after)>;
  void set_change_listener(ChangeListener listener) { on_change_ = std::move(listener); }

  // Runs fn(const Settings&) under the data lock and returns what it returns; keep it to a copy.
  template <class Fn>
  decltype(auto) read(Fn&& fn) const {
    return data_.with([&](const Settings& settings) -> decltype(auto) { return std::forward<Fn>(fn)(settings); });
  }

 private:
  friend Result<bool> update_settings(SettingsStore& store, const DataDirs& dirs,
                                      const std::function<bool(Settings&)>& change);

  FileWriter write_;
  ChangeListener on_change_;
  std::mutex writer_;  // one writer at a time, held across the file write
  Guarded<Settings> data_;
};

// An independent copy of the current record, taken under the data lock only.
Settings settings_snapshot(const SettingsStore& store);

// One change of the settings. `change` gets a copy of the current record (no other writer can change
// the record until this call ends) and answers whether there is anything to store: false leaves record
// and file alone and answers false. Otherwise the copy is written to the settings file of `dirs` and
// becomes the record only when that succeeded; the answer is true, or the writer's error text with the
// record unchanged. `change` runs without the data lock and must not call back into the store.
Result<bool> update_settings(SettingsStore& store, const DataDirs& dirs, const std::function<bool(Settings&)>& change);

}  // namespace quillark
