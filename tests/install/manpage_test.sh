#!/usr/bin/env bash
# Each manual page renders without a single warning, through groff at the
# usual terminal width and at a narrow one and through man, and carries the
# project's version.
#   manpage_test.sh VERSION PAGE...
. "$(dirname "$0")/common.sh"
version=$1
shift
need groff:groff-base man:man-db

for page; do
  name=$(basename "$page")
  for width in 78n 40n; do
    warnings=$(groff -ww -man -Tutf8 -z -rLL=$width "$page" 2>&1) || fail "groff failed on $name: $warnings"
    [ -z "$warnings" ] || fail "groff warns on $name at line length $width:
$warnings"
  done
  # man prints its warnings on the error stream and exits 0 all the same.
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) ||
    fail "man failed on $name: $warnings"
  [ -z "$warnings" ] || fail "man --warnings warns on $name:
$warnings"
  grep '^\.TH ' "$page" | grep -qF "\"vordaxil $version\"" ||
    fail "the .TH line of $name does not name vordaxil $version: $(grep '^\.TH ' "$page")"
  echo "$name renders without warnings"
done
