/*
 * Carries out a settings change as copy, edit, file write and swap, so readers see either the old
 * record or one whose write succeeded.
 */
#include "settings/settings_store.h"

#include "settings/settings_file.h"

namespace quillark {

SettingsStore::SettingsStore(Settings loaded, FileWriter write)
    : write_(write ? std::move(write) : FileWriter([](const Settings& settings, const DataDirs& dirs) {
        return save_settings_file(settings, dirs);
      })),
      data_(std::move(loaded)) {}

Settings settings_snapshot(const SettingsStore& store) {
  return store.read([](const Settings& settings) { return clone_settings(settings); });
}

Result<bool> update_settings(SettingsStore& store, const DataDirs& dirs, const std::function<bool(Settings&)>& change) {
  std::lock_guard writing(store.writer_);
  Settings next = settings_snapshot(store);
  if (!change(next)) return false;
  if (Result<void> written = store.write_(next, dirs); !written) return Err(written.error());
  if (!store.on_change_) {
    store.data_.set(std::move(next));
    return true;
  }
  // `writer_` is still held, so this is exactly the record `next` replaces. `next` is not moved
  // below because the listener needs it afterwards.
  Settings before = settings_snapshot(store);
  store.data_.set(next);
  store.on_change_(before, next);
  return true;
}

}  // namespace quillark
