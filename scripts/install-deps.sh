#!/usr/bin/env bash
# Installs what building and testing duvuzo needs on Debian 12 (bookworm).
# Idempotent; runs as root or through sudo. libcurl 8.14 comes from the
# distribution's bookworm-backports suite, whose source entry is derived from
# the machine's own Debian apt source so that no mirror is named here.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

export DEBIAN_FRONTEND=noninteractive
backports_file=/etc/apt/sources.list.d/duvuzo-bookworm-backports.sources

# Prints "URI|Components|Signed-By" of the main Debian entry, read from the
# deb822 files or the one-line sources.list.
debian_entry() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    [ "$f" = "$backports_file" ] && continue
    awk '
      BEGIN { RS=""; FS="\n" }
      {
        uri=""; suites=""; comps=""; key=""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^URIs:/)       { uri=$i;   sub(/^URIs:[ \t]*/, "", uri) }
          if ($i ~ /^Suites:/)     { suites=$i; sub(/^Suites:[ \t]*/, "", suites) }
          if ($i ~ /^Components:/) { comps=$i;  sub(/^Components:[ \t]*/, "", comps) }
          if ($i ~ /^Signed-By:/)  { key=$i;    sub(/^Signed-By:[ \t]*/, "", key) }
        }
        n = split(suites, s, /[ \t]+/)
        for (j = 1; j <= n; j++) if (s[j] == "bookworm") { print uri "|" comps "|" key; exit }
      }' "$f" && return 0
  done
  if [ -f /etc/apt/sources.list ]; then
    awk '$1 == "deb" {
      i = 2; key = ""
      if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
      if ($(i+1) == "bookworm") {
        comps = ""; for (k = i + 2; k <= NF; k++) comps = comps (comps == "" ? "" : " ") $k
        print $i "|" comps "|"; exit
      }
    }' /etc/apt/sources.list
  fi
}

if [ ! -f "$backports_file" ]; then
  entry=$(debian_entry | head -n 1)
  if [ -z "$entry" ]; then
    echo "install-deps: no Debian bookworm apt source found to derive bookworm-backports from" >&2
    exit 1
  fi
  IFS='|' read -r uri comps key <<<"$entry"
  {
    echo "Types: deb"
    echo "URIs: $uri"
    echo "Suites: bookworm-backports"
    echo "Components: ${comps:-main}"
    [ -n "$key" ] && echo "Signed-By: $key"
  } >"$backports_file"
fi

# Packages; libcurl and its tools come from bookworm-backports.
packages=(build-essential g++ cmake pkg-config libjson-c-dev libgtest-dev googletest
  python3 python3-pytest python3-brotli python3-zstandard openssl iproute2 util-linux nginx-light procps
  clang libclang-rt-14-dev valgrind dpkg-dev man-db groff-base systemd)
curl_packages=(libcurl4-openssl-dev libcurl4-doc curl)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
curl_ok=1
for p in "${curl_packages[@]}"; do
  v=$(dpkg-query -W -f='${Version}' "$p" 2>/dev/null || true)
  if [ -z "$v" ] || ! dpkg --compare-versions "$v" ge 8.14; then curl_ok=0; fi
done

if [ ${#missing[@]} -gt 0 ] || [ $curl_ok -eq 0 ]; then
  apt-get update -q
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
  if [ $curl_ok -eq 0 ]; then
    apt-get install -y -q --no-install-recommends -t bookworm-backports "${curl_packages[@]}"
  fi
fi
# nginx is used only by the tests and benchmarks, inside private namespaces.
if systemctl is-enabled nginx >/dev/null 2>&1; then
  systemctl disable --now nginx >/dev/null 2>&1 || true
fi
exit 0
