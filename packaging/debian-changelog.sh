#!/bin/sh
# Writes the Debian changelog of the package (debian/changelog format) from CHANGELOG.md to
# standard output: one entry per released version ("## [X.Y.Z] - YYYY-MM-DD"), newest first, each
# "### Group" heading a change line and its items below it; Unreleased is left out. Fails when
# the newest released version is not VERSION, so that a package never carries a version that its
# changelog does not describe.
# Usage: debian-changelog.sh CHANGELOG.md PACKAGE VERSION "NAME <EMAIL>"
set -eu
if [ $# -ne 4 ]; then
  echo "usage: $0 CHANGELOG.md PACKAGE VERSION 'NAME <EMAIL>'" >&2
  exit 2
fi
awk -v package="$2" -v version="$3" -v maintainer="$4" '
function close_entry() {
  if (!in_entry) return
  # Debian wants the date as in RFC 5322; the release day at midnight UTC.
  command = "LC_ALL=C date -u -R -d " date
  command | getline stamp
  close(command)
  printf "\n -- %s  %s\n", maintainer, stamp
  in_entry = 0
}
/^## \[/ {
  close_entry()
  heading = $0
  if (heading ~ /^## \[[0-9][0-9.]*\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$/) {
    released = heading
    sub(/^## \[/, "", released)
    date = released
    sub(/\].*$/, "", released)
    sub(/^.* - /, "", date)
    if (entries == 0 && released != version) {
      printf "%s: the newest release is %s, not %s\n", FILENAME, released, version > "/dev/stderr"
      failed = 1
      exit 1
    }
    if (entries > 0) printf "\n"
    printf "%s (%s) unstable; urgency=medium\n\n", package, released
    in_entry = 1
    entries++
  }
  next
}
/^## / { close_entry(); next }
!in_entry { next }
/^### / { group = $0; sub(/^### /, "", group); printf "  * %s:\n", group; next }
/^- / { item = $0; sub(/^- /, "", item); printf "    - %s\n", item; next }
/^  [^ ]/ { line = $0; sub(/^  /, "", line); printf "      %s\n", line; next }
/^$/ { next }
{ printf "%s: unexpected line %d: %s\n", FILENAME, FNR, $0 > "/dev/stderr"; failed = 1; exit 1 }
END {
  if (failed) exit 1
  close_entry()
  if (entries == 0) {
    printf "%s: no released version\n", FILENAME > "/dev/stderr"
    exit 1
  }
}
' "$1"
