#!/usr/bin/env bash
# scripts/test-engine.cmake on a small real CMake project shaped like an engine (a kernel library, a
# cold library with a folder of model files behind one header, a server), configured and built with
# the settings scripts/test-engine passes: the cold targets get the flags after the build type's, the
# kernel keeps the build type's alone, the model files that include the header first compile against
# it precompiled and the others as before, and a target the project lacks stops the configure.
# Usage: test_engine_cmake_test.sh <scripts/test-engine.cmake>
set -euo pipefail
HOOK=$(realpath "$1")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

P=$WORK/engine
mkdir -p "$P/kernel" "$P/src/models"
cat >"$P/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(engine CXX)
add_subdirectory(kernel)
add_subdirectory(src)
add_executable(server server.cpp)
target_link_libraries(server PRIVATE model kernel)
CM
echo 'add_library(kernel STATIC kernel.cpp)' >"$P/kernel/CMakeLists.txt"
echo 'int kernel() { return 1; }' >"$P/kernel/kernel.cpp"
cat >"$P/src/CMakeLists.txt" <<'CM'
file(GLOB MODEL_SOURCES "models/*.cpp")
add_library(model STATIC loader.cpp ${MODEL_SOURCES})
CM
echo 'int loader() { return 2; }' >"$P/src/loader.cpp"
cat >"$P/src/models/models.h" <<'H'
#pragma once
inline int shared_value() { return 3; }
H
cat >"$P/src/models/first.cpp" <<'C'
// a model file: the header is its first include
#include "models.h"
int first() { return shared_value(); }
C
cat >"$P/src/models/second.cpp" <<'C'
#include "models.h"
int second() { return shared_value() + 1; }
C
cat >"$P/src/models/other.cpp" <<'C'
#include <cmath>
#include "models.h"
int other() { return shared_value() + static_cast<int>(std::sqrt(4.0)); }
C
echo 'int main() { return 0; }' >"$P/server.cpp"

configure() {  # configure <build folder> <cold targets>
  cmake -S "$P" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
    -DCMAKE_PROJECT_INCLUDE="$HOOK" -DQUILLARK_ENGINE_COLD_FLAGS="-O1;-g0" \
    -DQUILLARK_ENGINE_COLD_TARGETS="$2" -DQUILLARK_ENGINE_SHARED_HEADERS="model:models/models.h"
}
configure "$WORK/build" "model;server" >"$WORK/configure.log" 2>&1 || { cat "$WORK/configure.log" >&2; fail "configure failed"; }
cmake --build "$WORK/build" >"$WORK/build.log" 2>&1 || { cat "$WORK/build.log" >&2; fail "build failed"; }
grep -q "2 sources of model share models.h precompiled" "$WORK/configure.log" || fail "no line for the shared header: $(cat "$WORK/configure.log")"

# The compile command of the object named `object`, on one line.
command_of() {
  python3 - "$WORK/build/compile_commands.json" "$1" <<'PY'
import json, sys
hits = [e["command"] for e in json.load(open(sys.argv[1])) if e["file"].endswith("/" + sys.argv[2])]
print(hits[0] if len(hits) == 1 else "")
PY
}
for case in "kernel.cpp|-O3|no|no" "loader.cpp|-O3 .*-O1 -g0|no|yes" "server.cpp|-O3 .*-O1 -g0|no|yes" \
            "first.cpp|-O3 .*-O1 -g0|yes|yes" "second.cpp|-O3 .*-O1 -g0|yes|yes" "other.cpp|-O3 .*-O1 -g0|no|yes"; do
  IFS='|' read -r file flags pch cold <<<"$case"
  cmd=$(command_of "$file")
  [ -n "$cmd" ] || fail "$file: no compile command"
  [[ $cmd =~ $flags ]] || fail "$file: flags are not '$flags': $cmd"
  if [ "$cold" = no ] && [[ $cmd == *-O1* ]]; then fail "$file: compiled with the cold flags: $cmd"; fi
  if [ "$pch" = yes ]; then
    [[ $cmd == *cmake_pch* ]] || fail "$file: not compiled against the precompiled header: $cmd"
  else
    [[ $cmd != *cmake_pch* ]] || fail "$file: compiled against the precompiled header: $cmd"
  fi
done

# A cold target the project lacks (a renamed target in a newer engine) stops the configure.
if configure "$WORK/build-missing" "model;no-such-target" >"$WORK/missing.log" 2>&1; then
  fail "configure passed with a missing target"
fi
grep -q "the project has no target 'no-such-target'" "$WORK/missing.log" || fail "no word of the missing target: $(cat "$WORK/missing.log")"
echo "cold targets take the flags, the model files share their header precompiled, a missing target stops"
