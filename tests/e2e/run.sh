#!/usr/bin/env bash
# Runs the end-to-end tests against BUILD_DIR/duvuzo inside private network and mount
# namespaces: loopback is the only interface, and every provider host name resolves to it
# through a private /etc/hosts, so the daemon can reach nothing but the tests' mock.
# Usage: run.sh BUILD_DIR [pytest arguments...]   (as root)
#        run.sh BUILD_DIR --two ARGS... --also ARGS...
# The exit status is pytest's; a run that collects no test fails. With --two, two pytest
# processes run at once, each with its own arguments and namespaces, and their output is shown
# one after the other once both have ended; the run fails when either does. Most of the suite's
# time is spent waiting (time limits, slow readers, paced answers), so two halves of it (two
# shards, --shard 0/2 and 1/2, or the slow tests beside the rest) take little more than the
# longer one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = "--inside-namespace" ]; then
  shift
  bin=$1
  shift
  ip link set lo up
  hosts=$(mktemp)
  trap 'rm -f "$hosts"' EXIT
  {
    echo "127.0.0.1 localhost"
    echo "::1 localhost ip6-localhost ip6-loopback"
    cd "$here"
    for host in $(/usr/bin/python3 -c 'from harness.providers import TLS_HOSTS; print(*TLS_HOSTS)'); do
      echo "127.0.0.1 $host"
    done
  } >"$hosts"
  chmod 0644 "$hosts"
  mount --bind "$hosts" /etc/hosts
  cd "$here"
  status=0
  DUVUZO_BIN=$bin PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m pytest "$@" || status=$?
  if [ "$status" -eq 5 ]; then
    echo "run.sh: no tests were collected" >&2
    status=1
  fi
  exit "$status"
fi

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [pytest arguments...]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: needs root (it creates network and mount namespaces)" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
shift
if [ "${1:-}" = "--two" ]; then
  shift
  first=()
  while [ $# -gt 0 ] && [ "$1" != "--also" ]; do
    first+=("$1")
    shift
  done
  if [ $# -lt 2 ] || [ ${#first[@]} -eq 0 ]; then
    echo "usage: $0 BUILD_DIR --two ARGS... --also ARGS..." >&2
    exit 2
  fi
  shift
  logs=$(mktemp -d)
  trap 'rm -rf "$logs"' EXIT
  bash "$here/run.sh" "$build" "${first[@]}" >"$logs/first" 2>&1 &
  first_pid=$!
  bash "$here/run.sh" "$build" "$@" >"$logs/second" 2>&1 &
  second_pid=$!
  status=0
  wait "$first_pid" || status=1
  wait "$second_pid" || status=1
  echo "-- pytest ${first[*]}"
  cat "$logs/first"
  echo "-- pytest $*"
  cat "$logs/second"
  exit "$status"
fi
bin=$build/duvuzo
# CMake may leave the executable in the build directory's src/ folder.
if [ ! -x "$bin" ] && [ -x "$build/src/duvuzo" ]; then
  bin=$build/src/duvuzo
fi
exec unshare --net --mount --propagation private \
  bash "$here/run.sh" --inside-namespace "$bin" "$@"
