#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tests. Idempotent; runs as root or through sudo
# (the end-to-end tests need namespaces).
#
#   test.sh           the full run: source format and shell lint; unit and end-to-end tests once
#                     plain (build/) and once under AddressSanitizer + UndefinedBehaviorSanitizer
#                     (build-asan/); a Release build (-O3, warnings as errors) with its unit
#                     tests; short fuzzing; a memcheck selection; with DUVUZO_TEST_DEBIAN13=1
#                     also Debian 13, in a root of its own (scripts/test-debian13.sh)
#   test.sh --quick   for everyday work: format and lint, the plain build, the unit tests and
#                     the end-to-end tests not marked slow
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi
quick=0
case "${1:-}" in
  --quick) quick=1 ;;
  "") ;;
  *)
    echo "usage: $0 [--quick]" >&2
    exit 2
    ;;
esac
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
finish() {
  echo "stages: $passed passed, $failed failed in $((SECONDS / 60)) min $((SECONDS % 60)) s"
  [ "$failed" -eq 0 ]
}

echo "== source format"
stage bash scripts/check-format.sh
echo "== shell lint"
stage bash scripts/lint.sh

if [ $quick = 1 ]; then
  echo "== plain build"
  bash scripts/build.sh build
  echo "== plain unit tests"
  stage ctest --test-dir build --output-on-failure -j"$(nproc)"
  echo "== plain end-to-end tests, not slow"
  stage bash tests/e2e/run.sh "$root/build" -q -m "not slow"
  finish
  exit
fi

for variant in plain asan; do
  if [ $variant = plain ]; then dir=build; extra=(); else dir=build-asan; extra=(-DDUVUZO_SANITIZE=ON); fi
  echo "== $variant build"
  bash scripts/build.sh "$dir" "${extra[@]}"
  echo "== $variant unit tests"
  stage ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
  echo "== $variant end-to-end tests (in two shards at once)"
  stage bash tests/e2e/run.sh "$root/$dir" --two --shard 0/2 --also --shard 1/2
done
# What packagers build: -O3 finds warnings that -O2 does not. The end-to-end tests would only
# repeat the plain pass; the unit tests are quick and run the pure code at that level.
echo "== Release build (-O3, warnings as errors) and its unit tests"
if bash scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DDUVUZO_BENCH=OFF; then
  stage ctest --test-dir build-release --output-on-failure -j"$(nproc)"
else
  failed=$((failed + 1))
fi
echo "== fuzzing (short run; scripts/fuzz.sh --time SECONDS for long runs)"
stage bash scripts/fuzz.sh
echo "== memcheck (a short selection; scripts/memcheck.sh for the representative run)"
stage bash scripts/memcheck.sh --quick "$root/build"
if [ "${DUVUZO_TEST_DEBIAN13:-0}" = 1 ]; then
  echo "== Debian 13 (install, Release build, unit and end-to-end tests in a debootstrapped root)"
  stage bash scripts/test-debian13.sh "$root/build-debian13"
fi
finish
