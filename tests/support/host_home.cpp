/*
 * Keeps a settings file on disk that hosts and the test both work with: it exists once the fixture
 * is constructed, and every host runs with the same root.
 */
#include "support/host_home.h"

#include "util/file_read.h"

namespace quillark::testing {

HostHome::HostHome() {
  write_settings([](Settings&) {});
}

void HostHome::write_settings(const std::function<void(Settings&)>& change) {
  Settings settings = default_settings();
  settings.models_dir = models().string();
  // Runs last, so a test can replace even the models folder; a second call starts from the
  // defaults again and drops the first call's changes.
  change(settings);
  temp_.write("data/Quillark/settings.json", write_settings_text(settings));
}

Settings HostHome::stored_settings() const {
  const auto text = read_whole_file(data() / "settings.json");
  if (!text) return Settings{};
  const auto settings = read_settings_text(*text);
  return settings ? *settings : Settings{};
}

TestHostOptions HostHome::host_options() const { return {.root = temp_.path(), .env = host_env_}; }

std::vector<Json> HostHome::call(const std::vector<Json>& requests) const {
  return call_testhost(requests, host_options()).replies;
}

}  // namespace quillark::testing
