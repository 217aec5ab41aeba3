#!/usr/bin/env bash
# Configures and builds one build directory: build.sh DIR [extra cmake arguments].
# Warnings are errors here (DUVUZO_WERROR), as in CI; a later argument may turn that off.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDUVUZO_WERROR=ON "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
