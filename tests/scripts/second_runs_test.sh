#!/usr/bin/env bash
# second_runs.py against a real ctest run with `--repeat until-pass:2`: a test failing once then
# passing is named; a steady pass and a test failing twice are not.
set -euo pipefail
script=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/second-runs.XXXXXX")
trap 'rm -rf "$work"' EXIT
cat > "$work/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.20)
project(second_runs NONE)
enable_testing()
add_test(NAME flaky_once COMMAND sh -c "if [ -f '$work/marker' ]; then exit 0; fi; touch '$work/marker'; exit 1")
add_test(NAME steady COMMAND true)
add_test(NAME broken COMMAND false)
CMAKE
cmake -S "$work" -B "$work/build" >/dev/null
ctest --test-dir "$work/build" --repeat until-pass:2 --output-log "$work/log" >/dev/null 2>&1 || true
out=$("$script" "$work/log")
expected=$'Passed only on the second run (1):\n  flaky_once'
if [ "$out" != "$expected" ]; then
  printf 'expected:\n%s\ngot:\n%s\n' "$expected" "$out"
  exit 1
fi
echo "second runs named"
