#!/usr/bin/env bash
# scripts/test-engine on one cache shared by several runs: two runs at once build each engine once (the
# second waits for the first and finds it built), `--exports` never starts a build and waits for one
# under way. The build tools are stand-ins on PATH (npm pack, git clone, cmake) that log each build's
# start and end and take a moment, so what is tested is the script's locking, not a real build; the
# cache is a scratch folder.
# Usage: test_engine_lock_test.sh <scripts/test-engine>
set -euo pipefail
SCRIPT=$(realpath "$1")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$WORK/bin" "$WORK/sd/stable-diffusion.cpp"
export BUILD_LOG=$WORK/builds.log
: >"$BUILD_LOG"
cat >"$WORK/bin/npm" <<'SH'
#!/bin/sh
# npm pack <package>@<version>: the package tarball, holding the source bundle.
[ "$1" = pack ] || exit 1
mkdir -p package/llama && echo bundle >package/llama/gitRelease.bundle
tar -czf node-llama-cpp-3.21.1.tgz package
SH
cat >"$WORK/bin/git" <<'SH'
#!/bin/sh
# git clone --quiet <bundle> <folder>: a source tree with the vocabulary file.
[ "$1" = clone ] || exit 1
mkdir -p "$4/models" && : >"$4/models/ggml-vocab-llama-spm.gguf"
SH
cat >"$WORK/bin/cmake" <<'SH'
#!/bin/sh
# Configure (-S ... -B <folder>) makes the folder; --build <folder> --target <name> logs its start and
# end around a pause and leaves bin/<name>.
if [ "$1" = --build ]; then
  echo "start $4" >>"$BUILD_LOG"
  sleep 1.5
  mkdir -p "$2/bin" && printf '#!/bin/sh\n' >"$2/bin/$4" && chmod +x "$2/bin/$4"
  echo "end $4" >>"$BUILD_LOG"
  exit 0
fi
while [ $# -gt 0 ]; do [ "$1" = -B ] && mkdir -p "$2"; shift; done
SH
chmod +x "$WORK/bin/"*
tar -cJf "$WORK/sd.tar.xz" -C "$WORK/sd" stable-diffusion.cpp
export PATH="$WORK/bin:$PATH" QUILLARK_SD_SOURCE=$WORK/sd.tar.xz QUILLARK_TEST_ENGINE_DIR=$WORK/cache

# --exports on an empty cache: nothing exported, nothing built.
"$SCRIPT" --exports >"$WORK/exports0" 2>"$WORK/exports0.err" || fail "--exports failed on an empty cache"
[ ! -s "$WORK/exports0" ] || fail "--exports exported an engine that is not built: $(cat "$WORK/exports0")"
[ ! -s "$BUILD_LOG" ] || fail "--exports started a build: $(cat "$BUILD_LOG")"
grep -q "llama-server is not built" "$WORK/exports0.err" || fail "--exports did not say the engine is missing"

# Two runs at once, and --exports while they build.
"$SCRIPT" >"$WORK/run1" 2>"$WORK/run1.err" &
first=$!
"$SCRIPT" >"$WORK/run2" 2>"$WORK/run2.err" &
second=$!
until grep -q "^start" "$BUILD_LOG"; do sleep 0.05; done
"$SCRIPT" --exports >"$WORK/exports1" 2>"$WORK/exports1.err" || fail "--exports failed during a build"
wait "$first" || { cat "$WORK/run1.err" >&2; fail "the first run failed"; }
wait "$second" || { cat "$WORK/run2.err" >&2; fail "the second run failed"; }

want=$'start llama-server\nend llama-server\nstart sd-server\nend sd-server'
[ "$(cat "$BUILD_LOG")" = "$want" ] || fail "builds were not one per engine, one after the other: $(tr '\n' ' ' <"$BUILD_LOG")"
for out in run1 run2; do
  grep -qx "llama-server=$WORK/cache/build/bin/llama-server" "$WORK/$out" || fail "$out: $(cat "$WORK/$out")"
  grep -qx "sd-server=$WORK/cache/sd-build/bin/sd-server" "$WORK/$out" || fail "$out: $(cat "$WORK/$out")"
done
# The --exports run waited for the llama-server build under way and exported it.
grep -q "^export QUILLARK_LLAMA_SERVER=" "$WORK/exports1" || fail "--exports during a build: $(cat "$WORK/exports1" "$WORK/exports1.err")"

# Built: a later run builds nothing and --exports exports both.
"$SCRIPT" >/dev/null 2>&1
"$SCRIPT" --exports >"$WORK/exports2"
[ "$(cat "$BUILD_LOG")" = "$want" ] || fail "a run on a built cache built again"
[ "$(grep -c '^export ' "$WORK/exports2")" -eq 3 ] || fail "--exports on a built cache: $(cat "$WORK/exports2")"
echo "one build per engine under the lock; --exports never builds"
