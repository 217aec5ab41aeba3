#!/usr/bin/env bash
# Runs end-to-end tests with every foreground daemon under valgrind's memcheck, and fails when
# any daemon run shows a memory error or a definite leak.
#
# Usage: memcheck.sh [--quick] [BUILD_DIR] [-- pytest arguments...]    (as root)
#   BUILD_DIR  a plain (not sanitizer) build; default build/ (scripts/build.sh build)
#   --quick    the short selection that CI runs (about a minute and a half)
#   default    the representative selection: framing, provider and client faults, secrets,
#              transfers, transfer faults, audit lines, signals (some twenty minutes)
#   -- ARGS    pytest arguments (test files, -k expressions) instead of a selection
#
# The daemon runs as `valgrind --tool=memcheck --leak-check=full
# --errors-for-leak-kinds=definite --error-exitcode=97`: a daemon with a finding exits with
# status 97, which fails the test that stopped it. The per-process logs are scanned as well,
# and the ones with findings are printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

quick=0
if [ "${1:-}" = "--quick" ]; then
  quick=1
  shift
fi
build=$root/build
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  build=$1
  shift
fi
custom=()
if [ "${1:-}" = "--" ]; then
  shift
  custom=("$@")
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "memcheck.sh: needs root (the end-to-end tests create namespaces)" >&2
  exit 2
fi
valgrind=$(command -v valgrind || true)
if [ -z "$valgrind" ]; then
  echo "memcheck.sh: valgrind is not installed (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
if grep -q __asan_init "$build/duvuzo" 2>/dev/null; then
  echo "memcheck.sh: $build/duvuzo is a sanitizer build; memcheck needs a plain one" >&2
  exit 2
fi

# Representative, and cheap enough for CI: faults on both sides, the secrets check, a
# shutdown with a transfer in flight.
quick_selection=(
  "test_provider_faults.py::test_reset_gives_the_failure_reply_never_a_partial_body[mid-body-own-chat]"
  "test_provider_faults.py::test_reset_gives_the_failure_reply_never_a_partial_body[mid-chunk-models]"
  "test_provider_faults.py::test_body_that_is_not_json[binary-as-json-chat]"
  "test_provider_faults.py::test_body_that_does_not_decode_gives_the_failure_reply[gzip-command]"
  "test_provider_faults.py::test_stalled_body_is_cancelled_by_the_client_hanging_up[chat-443]"
  "test_provider_faults.py::test_slow_drip_is_answered_whole_while_others_are_served[own-chat]"
  "test_provider_faults.py::test_tls_handshake_failure_gives_the_failure_reply[garbage]"
  "test_provider_faults.py::test_certificate_for_another_host_gives_the_failure_reply"
  "test_provider_faults.py::test_faults_in_flight_together_each_get_their_own_reply"
  "test_client_faults.py::test_clients_stopped_part_way_do_not_hold_up_others"
  "test_client_faults.py::test_clients_that_never_read_do_not_hold_up_others"
  "test_client_faults.py::test_clients_leaving_at_every_stage_while_others_are_served"
  "test_secrets.py::test_key_never_written_in_foreground_modes[both-request]"
  "test_secrets.py::test_key_never_written_in_foreground_modes[both-store]"
  "test_http.py::test_anthropic_is_translated_both_ways"
  "test_stream.py::test_anthropic_stream_is_translated[True]"
  "test_stream.py::test_hang_up_mid_stream_cancels_and_is_recorded"
  "test_skeleton.py::test_signal_with_a_transfer_in_flight"
)
# Everything with a foreground daemon that does not depend on the daemon's speed or on
# descriptor numbers, less the very large bodies (valgrind copies them slowly).
full_selection=(
  test_protocol.py test_provider_faults.py test_client_faults.py test_secrets.py
  test_transfers.py test_transfer_faults.py test_audit.py test_skeleton.py
  -k "not 50_mb and not 200_mb and not above_1023 and not idle_daemon and not unknown_options"
)
if [ ${#custom[@]} -gt 0 ]; then
  selection=("${custom[@]}")
elif [ $quick -eq 1 ]; then
  selection=("${quick_selection[@]}")
else
  selection=("${full_selection[@]}")
fi

logs=$(mktemp -d /tmp/duvuzo-memcheck.XXXXXX)
chmod 0777 "$logs"  # some tests run the daemon as another user
export DUVUZO_WRAPPER="$valgrind --tool=memcheck --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=97 --num-callers=40 --log-file=$logs/memcheck.%p.log"
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

status=0
bash "$root/tests/e2e/run.sh" "$build" -q "${selection[@]}" || status=$?

runs=0
bad=0
unfinished=0
for log in "$logs"/memcheck.*.log; do
  [ -e "$log" ] || continue
  runs=$((runs + 1))
  if ! grep -q "ERROR SUMMARY:" "$log"; then
    unfinished=$((unfinished + 1))  # killed before its exit: that test failed already
    continue
  fi
  if grep -q "ERROR SUMMARY: [1-9]" "$log" || grep -q "definitely lost: [1-9]" "$log"; then
    bad=$((bad + 1))
    echo "== memcheck findings: $log"
    cat "$log"
  fi
done
echo "memcheck: $runs daemon runs under valgrind, $bad with findings, $unfinished without an exit report"
if [ "$runs" -eq 0 ]; then
  echo "memcheck: no daemon ran under valgrind" >&2
  status=1
fi
if [ "$bad" -gt 0 ]; then
  status=1
else
  rm -rf "$logs"
fi
exit "$status"
