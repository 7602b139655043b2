// HostHome: a fresh home for the test host (support/testhost_client.h), one per test.
//
// A temporary root holds the host's "home", "data", "config" and "cache". Before any host starts, a
// complete settings file is written with the models folder at `models()`, so the host's start chooses
// no models folder on a real disk. A test changes the settings with `write_settings`, reads back what
// the host stored with `stored_settings`, and adds variables for its hosts in `host_env_` (set in the
// fixture's constructor). Everything under the root is removed at the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "settings/settings.h"
#include "support/temp_dir.h"
#include "support/testhost_client.h"
#include "util/json.h"

namespace quillark::testing {

class HostHome : public ::testing::Test {
 protected:
  HostHome();

  // Writes the settings file: the defaults with the models folder at `models()`, then `change`.
  void write_settings(const std::function<void(Settings&)>& change);
  // The settings file as it stands now (empty settings when it cannot be read).
  Settings stored_settings() const;

  std::filesystem::path home() const { return temp_ / "home"; }
  // The program's own data folder (settings, records) under XDG_DATA_HOME.
  std::filesystem::path data() const { return temp_ / "data" / "Quillark"; }
  std::filesystem::path config() const { return temp_ / "config"; }
  std::filesystem::path models() const { return home() / "models"; }

  // The options of a host in this home, with `host_env_`.
  TestHostOptions host_options() const;
  // Runs one host in this home for `requests` (see `call_testhost`): the replies by request, in order.
  std::vector<Json> call(const std::vector<Json>& requests) const;

  TempDir temp_;
  // More variables for every host of the test (or replacements of the home's four).
  std::vector<std::pair<std::string, std::string>> host_env_;
};

}  // namespace quillark::testing
