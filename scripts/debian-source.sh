# shellcheck shell=bash
# Sourced by scripts/install-deps.sh and scripts/test-debian13.sh: finds the machine's own
# Debian apt source, so that no mirror is ever named in this repository.

# Prints "URI|Components|Signed-By" of the Debian entry for suite $1, read from the deb822
# files or the one-line sources.list; prints nothing when there is none.
debian_entry() {
  local suite=$1 f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    [ "$(basename "$f")" = duvuzo-bookworm-backports.sources ] && continue
    awk -v want="$suite" '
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
        for (j = 1; j <= n; j++) if (s[j] == want) { print uri "|" comps "|" key; found = 1; exit }
      }
      END { exit !found }' "$f" && return 0
  done
  if [ -f /etc/apt/sources.list ]; then
    awk -v want="$suite" '$1 == "deb" {
      i = 2; key = ""
      if ($2 ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
      if ($(i+1) == want) {
        comps = ""; for (k = i + 2; k <= NF; k++) comps = comps (comps == "" ? "" : " ") $k
        print $i "|" comps "|"; exit
      }
    }' /etc/apt/sources.list
  fi
}
