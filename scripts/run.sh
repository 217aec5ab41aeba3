#!/usr/bin/env bash
# Installs what is missing, builds, and starts the daemon in the foreground in debug mode
# (diagnostics on standard error). Extra arguments are passed to the daemon (e.g. -g).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  sudo bash "$root/scripts/install-deps.sh"
else
  bash "$root/scripts/install-deps.sh"
fi
# Built as the invoking user, so the socket lands in that user's home.
bash "$root/scripts/build.sh" "$root/build"
exec "$root/build/duvuzo" -d "$@"
