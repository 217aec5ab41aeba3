#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, and runs each of them.
#
# Usage: scripts/fuzz.sh [--time SECONDS] [--jobs N] [TARGET...]
#   without --time   a bounded number of inputs per target (the test command's short run,
#                    about a minute and a half for all of them after the build)
#   --time SECONDS   each target runs for SECONDS (long runs, e.g. --time 3600 per target)
#   --jobs N         with --time: N fuzzing processes per target (default 1)
#   TARGET           frame_reader, request_plan, provider_response, join_prompt, http_request,
#                    sse_stream, terminal_text, messages_stream, netdiag_answer,
#                    answer_usage, api_route (default: all)
#
# The seeds are fuzz/corpus/TARGET (regenerate with fuzz/make_seeds.py); inputs found on the
# way are kept in build-fuzz/corpus/TARGET, so later runs start from them. A finding stops its
# target, leaves the input in build-fuzz/findings/ and makes the script exit non-zero.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz

seconds=
jobs=1
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --time) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] ||
  targets=(frame_reader request_plan provider_response join_prompt http_request sse_stream
           terminal_text messages_stream netdiag_answer answer_usage api_route)

# Inputs per target in the short run, sized to take roughly 10 to 20 s each.
declare -A short_runs=([frame_reader]=15000 [request_plan]=150000 [provider_response]=60000
                       [join_prompt]=250000 [http_request]=100000 [sse_stream]=20000
                       [terminal_text]=100000 [messages_stream]=15000
                       [netdiag_answer]=300000 [answer_usage]=60000
                       [api_route]=300000)

CXX=clang++ cmake -S "$root" -B "$build" -DDUVUZO_FUZZ=ON -DDUVUZO_TESTS=OFF -DDUVUZO_WERROR=ON \
  -DDUVUZO_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/findings"
status=0
for t in "${targets[@]}"; do
  corpus=$build/corpus/$t
  mkdir -p "$corpus"
  args=(-max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$build/findings/$t-")
  if [ -n "$seconds" ]; then
    args+=(-max_total_time="$seconds")
    [ "$jobs" -gt 1 ] && args+=(-fork="$jobs" -ignore_crashes=0)
  else
    args+=(-runs="${short_runs[$t]}" -max_total_time=60)
  fi
  echo "== fuzz $t"
  log=$build/fuzz-$t.log
  if "$build/fuzz/fuzz_$t" "${args[@]}" "$corpus" "$root/fuzz/corpus/$t" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
  else
    status=1
    echo "fuzz_$t found a problem (log: $log):" >&2
    grep -E -A25 'ERROR|invariant broken|runtime error' "$log" | head -60 >&2 || tail -30 "$log" >&2
  fi
done
exit $status
