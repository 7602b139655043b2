// A stand-in for the program in portable-mode tests: copied into a fixture folder and run there, it
// prints what this process decided, as JSON: {"portable": <folder or null>, "data_dir": <folder>}.
#include <cstdio>

#include "settings/settings_dirs.h"
#include "util/json.h"

int main() {
  using namespace quillark;
  const auto& root = portable_root();
  Json out = Json::object();
  out["portable"] = root ? Json(root->string()) : Json(nullptr);
  out["data_dir"] = data_dir().string();
  std::puts(out.dump().c_str());
  return 0;
}
