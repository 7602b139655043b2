#!/usr/bin/env bash
# Checks C++ files against the repository's .clang-format without changing them.
#
#   tests/format/check_format.sh                 every .h and .cpp under src/, tests/ and bench/
#   tests/format/check_format.sh FILE...         only these files
#
# Prints each file that would change and exits 1 when there is one. To format files in place:
#   clang-format -i FILE...
set -euo pipefail
cd "$(dirname "$0")/../.."
command -v clang-format >/dev/null || { echo "clang-format is missing: run scripts/install-deps" >&2; exit 2; }
if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' 'bench/*.h' 'bench/*.cpp')
fi
status=0
for file in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "needs formatting: $file"
    status=1
  fi
done
exit "$status"
