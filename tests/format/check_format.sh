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
# clang-format over batches of files, several batches at a time. Each batch turns its own report into
# the names of the files that would change, so the batches' short lines cannot interleave.
batch='clang-format --dry-run --Werror "$@" 2>&1 >/dev/null |
  sed -nE "s/^([^ :]+\.(h|cpp)):[0-9]+:[0-9]+: error: code should be clang-formatted.*/\1/p" | sort -u'
faults=$(printf '%s\0' "${files[@]}" | xargs -0 -P "$(nproc)" -n 20 sh -c "$batch" _ | sort -u)
[ -z "$faults" ] && exit 0
sed 's/^/needs formatting: /' <<< "$faults"
exit 1
