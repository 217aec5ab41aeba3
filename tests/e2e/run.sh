#!/usr/bin/env bash
# Runs the end-to-end tests against BUILD_DIR/duvuzo inside private network and mount
# namespaces: loopback is the only interface, and every provider host name resolves to it
# through a private /etc/hosts, so the daemon can reach nothing but the tests' mock.
# Usage: run.sh BUILD_DIR [pytest arguments...]   (as root)
# The exit status is pytest's; a run that collects no test fails.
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
bin=$build/duvuzo
# CMake may leave the executable in the build directory's src/ folder.
if [ ! -x "$bin" ] && [ -x "$build/src/duvuzo" ]; then
  bin=$build/src/duvuzo
fi
exec unshare --net --mount --propagation private \
  bash "$here/run.sh" --inside-namespace "$bin" "$@"
