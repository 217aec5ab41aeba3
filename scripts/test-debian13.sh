#!/usr/bin/env bash
# Portability check on Debian 13 (trixie): in a minimal trixie root made with debootstrap from
# the machine's own Debian apt source, runs install-deps.sh, a Release build, the unit tests and
# the end-to-end tests (the slow ones only where trixie can differ) of a copy of this source
# tree.
#
# Usage: test-debian13.sh [--then COMMAND] [BUILD_DIR]      (as root; default build-debian13/)
#   --then COMMAND          one more stage: COMMAND run by bash inside the root, in the copy of the
#                           source tree, after the tests (e.g. a test file with other settings)
#   BUILD_DIR/root.tar.zst  the bootstrapped root, made on the first run and reused (made anew
#                           when older than 30 days; delete it to force a new one)
#   BUILD_DIR/apt-archives  the packages downloaded inside the root, kept for the next run
#   BUILD_DIR/root          the root of the last run, kept for a look inside
#                           (chroot BUILD_DIR/root); unpacked anew from the tarball every run
# Every run starts from the bare bootstrapped root, so install-deps.sh does a fresh install.
set -euo pipefail
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -E bash "$0" "$@"
fi
src=$(cd "$(dirname "$0")/.." && pwd)
then_command=
if [ "${1:-}" = --then ]; then
  then_command=${2:?--then needs a command}
  shift 2
fi
work=$(mkdir -p "${1:-$src/build-debian13}" && cd "${1:-$src/build-debian13}" && pwd)
rootfs=$work/root
tarball=$work/root.tar.zst
inside=/src/duvuzo

for tool in debootstrap zstd chroot unshare; do
  if ! command -v "$tool" >/dev/null; then
    echo "test-debian13: $tool is missing (bash scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done

exec 9>"$work/lock"
if ! flock -n 9; then
  echo "test-debian13: another run is using $work" >&2
  exit 1
fi

# Processes still running inside the root: killed by id, so that it can be unmounted.
kill_inside() {
  local p r
  for p in /proc/[0-9]*; do
    r=$(readlink "$p/root" 2>/dev/null) || continue
    if [ "$r" = "$rootfs" ] || [ "${r#"$rootfs"/}" != "$r" ]; then
      kill -KILL "${p#/proc/}" 2>/dev/null || true
    fi
  done
}
# Unmounts everything below (and including) the root, innermost first.
unmount_all() {
  local m
  kill_inside
  while read -r m; do
    umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true
  done < <(awk -v r="$rootfs" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo |
    sort -r)
}
trap unmount_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
unmount_all
if awk -v r="$rootfs" '$5 == r || index($5, r "/") == 1 { bad = 1 } END { exit !bad }' \
  /proc/self/mountinfo; then
  echo "test-debian13: cannot unmount what a previous run left mounted under $rootfs" >&2
  exit 1
fi

started=$SECONDS
elapsed() { echo "$((SECONDS - started)) s"; }

# ---- the bootstrapped root ------------------------------------------------------------------
if [ -f "$tarball" ] && [ -n "$(find "$tarball" -mtime +30)" ]; then
  rm -f "$tarball"
fi
rm -rf --one-file-system "$rootfs"
if [ ! -f "$tarball" ]; then
  # shellcheck source=scripts/debian-source.sh
  . "$src/scripts/debian-source.sh"
  # shellcheck source=/dev/null
  host_release=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  entry=$(debian_entry "$host_release" | head -n 1)
  if [ -z "$entry" ]; then
    echo "test-debian13: no Debian apt source of this machine found to bootstrap from" >&2
    exit 1
  fi
  IFS='|' read -r uri comps _ <<<"$entry"
  echo "== debian13: debootstrap --variant=minbase trixie (from this machine's Debian source)"
  rm -rf --one-file-system "$rootfs.new"
  debootstrap --variant=minbase --components="$(tr ' ' ',' <<<"${comps:-main}")" trixie \
    "$rootfs.new" "$uri" >"$work/debootstrap.log" 2>&1 || {
    tail -20 "$work/debootstrap.log" >&2
    echo "test-debian13: debootstrap failed (log: $work/debootstrap.log)" >&2
    exit 1
  }
  rm -rf "$rootfs.new/var/cache/apt/archives"/*.deb
  tar -C "$rootfs.new" --numeric-owner -cf - . | zstd -q -T2 -o "$tarball.tmp" -f
  mv "$tarball.tmp" "$tarball"
  mv "$rootfs.new" "$rootfs"
  echo "   bootstrapped and cached in $(elapsed)"
else
  mkdir "$rootfs"
  zstd -q -d -c "$tarball" | tar -C "$rootfs" --numeric-owner -xf -
  echo "== debian13: root unpacked from the cache in $(elapsed)"
fi

# ---- mounts ---------------------------------------------------------------------------------
# The root is made a mount point of its own: `unshare --mount` (the end-to-end tests) cannot
# change the propagation of a chroot's root otherwise.
mount --bind "$rootfs" "$rootfs"
mount --make-private "$rootfs"
mount -t proc proc "$rootfs/proc"
mount --rbind /sys "$rootfs/sys"
mount --make-rslave "$rootfs/sys"
mount --rbind /dev "$rootfs/dev"
mount --make-rslave "$rootfs/dev"
mkdir -p "$work/apt-archives/partial" "$rootfs/var/cache/apt/archives"
mount --bind "$work/apt-archives" "$rootfs/var/cache/apt/archives"
# Name resolution as on this machine, for apt inside the root.
cp -L /etc/resolv.conf "$rootfs/etc/resolv.conf"
cp -L /etc/hosts "$rootfs/etc/hosts"

# ---- the source tree ------------------------------------------------------------------------
mkdir -p "$rootfs$inside"
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked and new files as they are in the work tree; build folders are ignored by git.
  git -C "$src" ls-files -z --cached --others --exclude-standard |
    (cd "$src" && while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done) |
    tar -C "$src" --null -T - -cf - | tar -C "$rootfs$inside" -xf -
else
  tar -C "$src" --exclude=./build --exclude='./build-*' --exclude=./.git -cf - . |
    tar -C "$rootfs$inside" -xf -
fi

# ---- inside ---------------------------------------------------------------------------------
root_home=$(awk -F: '$1 == "root" { print $6 }' "$rootfs/etc/passwd")
in_root() {
  chroot "$rootfs" /usr/bin/env -i HOME="$root_home" LANG=C.UTF-8 TERM="${TERM:-dumb}" \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    bash -c "cd $inside && $1"
}
passed=0
failed=0
step() {  # NAME COMMAND: runs COMMAND inside the root and tallies it
  local t=$SECONDS
  echo "== debian13: $1"
  if in_root "$2"; then
    passed=$((passed + 1))
    echo "   $1 passed in $((SECONDS - t)) s"
  else
    failed=$((failed + 1))
    echo "   $1 FAILED after $((SECONDS - t)) s"
    return 1
  fi
}

# What differs here is the compiler (g++ 14, at -O3: the Release build, warnings as errors) and
# the libraries (libcurl, json-c, OpenSSL, Python): every functional end-to-end case runs
# against them, as do the package (its dependencies are named after trixie's packages) and the
# allocation-failure sweep (the libraries' failure paths differ). The load, soak and large-body
# tests exercise the daemon's own code, which the Debian 12 pass has already run.
# shellcheck disable=SC2016  # the $ expressions are expanded inside the root
# The client SDKs' tests are left out here: Node.js and the SDKs are no different on trixie.
if step "install-deps.sh" "DUVUZO_SKIP_SDKS=1 bash scripts/install-deps.sh >/var/log/duvuzo-install-deps.log 2>&1 ||
  { tail -30 /var/log/duvuzo-install-deps.log; exit 1; }" &&
  in_root '. /etc/os-release; echo "   $PRETTY_NAME; g++ $(g++ -dumpfullversion)," \
    "libcurl $(pkg-config --modversion libcurl), json-c $(pkg-config --modversion json-c)"' &&
  step "Release build" "bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release"; then
  step "unit tests" "ctest --test-dir build --output-on-failure -j2" || true
  step "end-to-end tests (not slow; beside them the package and allocation failures)" \
    "bash tests/e2e/run.sh build --two -q -m 'not slow' --also -q test_package.py \
      test_alloc_failures.py" || true
  if [ -n "$then_command" ]; then step "$then_command" "$then_command" || true; fi
fi

echo "debian13: $passed passed, $failed failed in $(elapsed)"
[ "$failed" -eq 0 ]
