#!/usr/bin/env bash
# Packs the Debian packages and runs Debian's checker on each, with the
# pedantic, info and experimental tags. Any error or warning fails the test,
# and so does any other tag that the list of accepted tags does not name.
#   lintian_test.sh BUILD-DIR BUILD-TYPE VERSION ACCEPTED-LIST SCRATCH-DIR
. "$(dirname "$0")/common.sh"
build=$1 build_type=$2 version=$3 accepted=$4 scratch=$5
need lintian:lintian dpkg:dpkg dpkg-shlibdeps:dpkg-dev
need_release_build "$build_type"
fresh "$scratch"

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; }
arch=$(dpkg --print-architecture)

# PACKAGE: TAG, one a line, from the list without its comments.
sed -e 's/#.*//' -e 's/[[:space:]]*$//' -e '/^$/d' "$accepted" >"$scratch/accepted"
while read -r line; do
  [[ $line =~ ^[a-z0-9][a-z0-9.+-]*:\ [a-z0-9][a-z0-9.+-]*$ ]] ||
    fail "$accepted: not 'PACKAGE: TAG': '$line'"
done <"$scratch/accepted"

status=0
for package in $packages; do
  deb=$scratch/${package}_${version}_${arch}.deb
  [ -f "$deb" ] || fail "cpack made no $(basename "$deb")"
  echo "\$ lintian --pedantic -I -E $(basename "$deb")"
  # --fail-on none: the tags are judged below; a failure is lintian's own.
  lintian --no-cfg --fail-on none --pedantic -I -E "$deb" >"$scratch/$package.tags" \
    2>"$scratch/$package.err" ||
    { cat "$scratch/$package.tags" "$scratch/$package.err"; fail "lintian failed on $package"; }
  cat "$scratch/$package.tags"
  # Lintian warns on its error stream when it runs as root; that is no tag.
  grep -vxF 'running with root privileges is not recommended!' "$scratch/$package.err" >&2 || true
  [ -s "$scratch/$package.tags" ] || echo "(no tags)"

  while read -r line; do
    # "X: PACKAGE: TAG [CONTEXT]"; "N:" lines are notes, not tags.
    [[ $line =~ ^([A-Z]):\ ([^:\ ]+):\ ([^ ]+) ]] || continue
    kind=${BASH_REMATCH[1]} tag="${BASH_REMATCH[2]}: ${BASH_REMATCH[3]}"
    case $kind in
      E|W) echo "FAIL: an error or warning: $line" >&2; status=1 ;;
      I|P|X)
        grep -qxF "$tag" "$scratch/accepted" ||
          { echo "FAIL: not in $(basename "$accepted"): $line" >&2; status=1; } ;;
      N|O|C|M) ;;
      *) echo "FAIL: a tag of an unknown kind: $line" >&2; status=1 ;;
    esac
  done <"$scratch/$package.tags"
done
[ "$status" -eq 0 ] || fail "lintian reports tags that are not accepted"
echo "lintian passes $packages"
