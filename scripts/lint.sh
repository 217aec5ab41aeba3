#!/usr/bin/env bash
# Lints the shell scripts with shellcheck: scripts/, the end-to-end and benchmark runners and
# the CI entry point. Exit status 0 when they are clean.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v shellcheck >/dev/null; then
  echo "lint: shellcheck is missing (bash scripts/install-deps.sh installs it)" >&2
  exit 1
fi
# -x follows the files that a script sources, where a directive names them.
shellcheck -x scripts/*.sh tests/e2e/run.sh bench/run.sh .ci/run
echo "lint: shell scripts clean"
