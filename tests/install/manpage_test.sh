#!/usr/bin/env bash
# The manual page renders without a single warning, at the usual terminal
# width and at a narrow one, and carries the project's version.
#   manpage_test.sh PAGE VERSION
. "$(dirname "$0")/common.sh"
page=$1 version=$2
need groff

for width in 78n 40n; do
  warnings=$(groff -ww -man -Tutf8 -z -rLL=$width "$page" 2>&1) || fail "groff failed: $warnings"
  [ -z "$warnings" ] || fail "groff warns at line length $width:
$warnings"
done
grep '^\.TH ' "$page" | grep -qF "\"vordaxil $version\"" ||
  fail "the .TH line does not name vordaxil $version: $(grep '^\.TH ' "$page")"
echo "renders without warnings"
