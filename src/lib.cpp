#include "lib.h"

#include <cstdio>

namespace quillark {

int run(int, char**) {
  AppState state{Settings{}};
  (void)state;
  std::puts("Quillark 3.2.0: the window is not built yet; use quillark-testhost to call commands.");
  return 0;
}

}  // namespace quillark
