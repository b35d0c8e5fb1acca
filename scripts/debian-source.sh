# Sourced by the scripts that build libraries from Debian's source packages.
#   debian_sources_ready PACKAGE     adds deb-src entries for the machine's own Debian suites when
#                                    `apt-get source` cannot fetch PACKAGE yet, and dpkg-dev
#   debian_source_version PACKAGE    the version `apt-get source` would fetch
#   debian_reuse_or_lock PREFIX BASE prints PREFIX and ends the script when a build there is
#                                    complete; otherwise takes BASE's lock, so that one build
#                                    runs at a time on a machine (work trees share the folder),
#                                    and looks again: the build it waited for may have made it
# Only Debian's own archives get deb-src entries; other vendors' lists stay as they are.
debian_source_as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

debian_sources_ready() {
  local package=$1 list=/etc/apt/sources.list.d/quillet-deb-src.sources tmp f
  if ! apt-get source --print-uris "$package" >/dev/null 2>&1; then
    echo "adding deb-src entries for the machine's own suites ($list)" >&2
    tmp=$(mktemp)
    # Every "Types: deb" stanza of the deb822 files, and every "deb" line of the one-line lists,
    # again as deb-src.
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] && [ "$f" != "$list" ] || continue
      awk 'BEGIN { RS = ""; ORS = "\n\n" }
           /(^|\n)Types:[ \t]*deb([ \t]|\n|$)/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' "$f"
    done >"$tmp"
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      grep -E '^\s*deb\s' "$f" | sed -E 's/^\s*deb\s+(\[[^]]*\]\s*)?/deb-src /' |
        awk '{ printf "Types: deb-src\nURIs: %s\nSuites: %s\nComponents:", $2, $3
               for (i = 4; i <= NF; i++) printf " %s", $i
               printf "\n\n" }'
    done >>"$tmp"
    awk 'BEGIN { RS = ""; ORS = "\n\n" } /debian/' "$tmp" | debian_source_as_root tee "$list" >/dev/null
    rm -f "$tmp"
    debian_source_as_root apt-get update -qq
    apt-get source --print-uris "$package" >/dev/null 2>&1 ||
      { echo "no source package can be had (apt-get source $package)" >&2; return 1; }
  fi
  command -v dpkg-source >/dev/null ||
    debian_source_as_root apt-get install -y -qq --no-install-recommends dpkg-dev >/dev/null
}

debian_source_version() {
  local dsc v
  dsc=$(apt-get source --print-uris "$1" 2>/dev/null | grep -o "'[^']*\.dsc'" | head -1 | tr -d "'")
  [ -n "$dsc" ] || { echo "no source package for $1" >&2; return 1; }
  v=${dsc##*/}
  v=${v%.dsc}
  v=$(printf '%b' "${v//%/\\x}")  # the name is URL-encoded
  echo "${v#*_}"
}

debian_reuse_if_complete() {
  [ -f "$1/.complete" ] || return 0
  echo "reusing $1" >&2
  echo "$1"
  exit 0
}

debian_reuse_or_lock() {
  debian_reuse_if_complete "$1"
  mkdir -p "$2"
  exec 9>"$2/.lock"
  flock 9
  debian_reuse_if_complete "$1"
}
