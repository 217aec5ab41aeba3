#!/usr/bin/env bash
# Checks that every C++ source of the repository is formatted as .clang-format says; names the
# files that are not (fix them with clang-format -i). Exit status 1 when any is not.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if ! command -v clang-format >/dev/null; then
  echo "check-format: clang-format is not installed" >&2
  exit 1
fi
bad=()
while IFS= read -r -d '' f; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done < <(git ls-files -z -- '*.cc' '*.h')
if [ ${#bad[@]} -gt 0 ]; then
  echo "check-format: not formatted as .clang-format says:" >&2
  printf '  %s\n' "${bad[@]}" >&2
  exit 1
fi
echo "check-format: all sources formatted"
