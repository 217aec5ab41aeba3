#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: unit and end to end, once plain
# (build/) and once under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/); with
# DUVUZO_TEST_DEBIAN13=1 also on Debian 13, in a root of its own (scripts/test-debian13.sh).
# Idempotent; runs as root or through sudo (the end-to-end tests need namespaces).
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=23
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

passed=0
failed=0
# Runs one stage of the suite and tallies it.
stage() {
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

echo "== source format"
stage bash scripts/check-format.sh

for variant in plain asan; do
  if [ $variant = plain ]; then dir=build; extra=(); else dir=build-asan; extra=(-DDUVUZO_SANITIZE=ON); fi
  echo "== $variant build"
  bash scripts/build.sh "$dir" "${extra[@]}"
  echo "== $variant unit tests"
  stage ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
  echo "== $variant end-to-end tests"
  stage bash tests/e2e/run.sh "$root/$dir"
done
echo "== fuzzing (short run; scripts/fuzz.sh --time SECONDS for long runs)"
stage bash scripts/fuzz.sh
echo "== memcheck (a short selection; scripts/memcheck.sh for the representative run)"
stage bash scripts/memcheck.sh --quick "$root/build"
if [ "${DUVUZO_TEST_DEBIAN13:-0}" = 1 ]; then
  echo "== Debian 13 (install, build, unit and end-to-end tests in a debootstrapped root)"
  stage bash scripts/test-debian13.sh "$root/build-debian13"
fi
echo "stages: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
