#!/usr/bin/env bash
# Installs what building and testing duvuzo needs on Debian 12 (bookworm) or Debian 13 (trixie).
# Idempotent; runs as root or through sudo. On Debian 13 everything comes from the release's own
# suites. On Debian 12 libcurl 8.14 comes from the distribution's bookworm-backports suite, whose
# source entry is derived from the machine's own Debian apt source so that no mirror is named here.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi

export DEBIAN_FRONTEND=noninteractive
backports_file=/etc/apt/sources.list.d/duvuzo-bookworm-backports.sources

# The release, from /etc/os-release (read in a subshell: it sets many variables).
# shellcheck source=/dev/null
os=$(. /etc/os-release 2>/dev/null && echo "${ID:-}|${VERSION_CODENAME:-}|${PRETTY_NAME:-}") || os="||"
IFS='|' read -r os_id release pretty <<<"$os"
if [ "$os_id" != debian ] || { [ "$release" != bookworm ] && [ "$release" != trixie ]; }; then
  echo "install-deps: this script supports Debian 12 (bookworm) and Debian 13 (trixie) only;" \
    "this machine runs ${pretty:-an unknown system}. Install the packages that README.md lists" \
    "under Dependencies by hand." >&2
  exit 1
fi

# Packages whose names differ between the releases.
#   what                           Debian 12 (bookworm)   Debian 13 (trixie)
release_names="
  clang's sanitizer/fuzzer runtime libclang-rt-14-dev     libclang-rt-19-dev
  nginx (HTTP/2 peer of the tests) nginx-light            nginx
"
# The Debian 12 name is the last field but one, the Debian 13 name the last.
mapfile -t named < <(awk -v last="$([ "$release" = trixie ] && echo 1 || echo 0)" \
  'NF { print last ? $NF : $(NF - 1) }' <<<"$release_names")

packages=(build-essential g++ cmake pkg-config libjson-c-dev libhttp-parser-dev libsystemd-dev
  libgtest-dev googletest python3 python3-pytest python3-httpx python3-brotli python3-zstandard openssl
  iproute2 util-linux procps clang valgrind dpkg-dev file man-db groff-base systemd debootstrap zstd
  shellcheck
  "${named[@]}")
# libcurl and its tools: 8.14 or later, from bookworm-backports on Debian 12.
curl_packages=(libcurl4-openssl-dev libcurl4-doc curl)

# shellcheck source=scripts/debian-source.sh
. "$(dirname "$0")/debian-source.sh"
entry=$(debian_entry "$release" | head -n 1)
if [ -z "$entry" ]; then
  echo "install-deps: no Debian $release apt source found (in /etc/apt/sources.list or" \
    "/etc/apt/sources.list.d/*.sources)" >&2
  exit 1
fi
curl_suite=()
if [ "$release" = bookworm ]; then
  curl_suite=(-t bookworm-backports)
  if [ ! -f "$backports_file" ]; then
    IFS='|' read -r uri comps key <<<"$entry"
    {
      echo "Types: deb"
      echo "URIs: $uri"
      echo "Suites: bookworm-backports"
      echo "Components: ${comps:-main}"
      [ -n "$key" ] && echo "Signed-By: $key"
    } >"$backports_file"
  fi
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js and npm run the providers' client SDKs in the end-to-end tests. A Node.js from
# elsewhere (with its own npm) is kept. DUVUZO_SKIP_SDKS=1 leaves them out (their tests are
# then skipped), for a root that tests only the compiler and the libraries.
skip_sdks=${DUVUZO_SKIP_SDKS:-0}
if [ "$skip_sdks" != 1 ]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi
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
    apt-get install -y -q --no-install-recommends "${curl_suite[@]}" "${curl_packages[@]}"
  fi
fi

# The client SDKs themselves (tests/e2e/sdk), installed again when the package files change.
# Without the registry they stay missing and the tests that use them are skipped.
sdk=$(cd "$(dirname "$0")/../tests/e2e/sdk" && pwd)
stamp=$sdk/node_modules/.duvuzo-installed
want=$(cat "$sdk/package.json" "$sdk/package-lock.json" | sha256sum | cut -d ' ' -f 1)
if [ "$skip_sdks" != 1 ] && [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  if (cd "$sdk" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error); then
    echo "$want" >"$stamp"
  else
    echo "install-deps: npm ci in tests/e2e/sdk failed; the SDK tests will be skipped" >&2
  fi
fi
exit 0
