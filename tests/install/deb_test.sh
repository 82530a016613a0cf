#!/usr/bin/env bash
# Builds the Debian package with cpack and checks its control fields and its
# contents list.
#   deb_test.sh BUILD-DIR VERSION SCRATCH-DIR
. "$(dirname "$0")/common.sh"
build=$1 version=$2 scratch=$3
need dpkg dpkg-deb dpkg-shlibdeps readelf
fresh "$scratch"

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
deb=$scratch/vordaxil_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(cd "$scratch" && ls)"

# ---- Control fields ---------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {  # expect_field NAME VALUE
  local got
  got=$(field "$1")
  [ "$got" = "$2" ] || fail "$1 is '$got', not '$2'"
}
expect_field Package vordaxil
expect_field Version "$version"
expect_field Architecture "$arch"
expect_field Section sound
expect_field Priority optional
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
  fail "Maintainer is not 'name <address>': $(field Maintainer)"
# dpkg-shlibdeps found the shared libraries the converter uses, with versions.
depends=$(field Depends)
for lib in libc6 libstdc++6; do
  [[ ", $depends" == *", $lib (>= "* ]] || fail "Depends lacks a versioned $lib: '$depends'"
done
# A synopsis line, then a long description.
description=$(field Description)
synopsis=$(head -n 1 <<<"$description")
[ -n "$synopsis" ] && [ ${#synopsis} -le 80 ] || fail "bad synopsis: '$synopsis'"
[ "$(wc -l <<<"$description")" -ge 3 ] || fail "no long description: '$description'"
long=$(dpkg-deb -f "$deb" | awk '/^Description:/ { on = 1; next } on && /^ / { print } on && !/^ / { on = 0 }')
wide=$(awk 'length > 80' <<<"$long")
[ -z "$wide" ] || fail "description lines wider than 80 columns:
$wide"

# ---- Contents ---------------------------------------------------------------
dpkg-deb -c "$deb" >"$scratch/contents"
notroot=$(awk '$2 != "root/root"' "$scratch/contents")
[ -z "$notroot" ] || fail "entries not owned by root:
$notroot"
awk '{ print $6 }' "$scratch/contents" >"$scratch/paths"
outside=$(grep -v -e '^\./$' -e '^\./usr/' "$scratch/paths" || true)
[ -z "$outside" ] || fail "entries outside /usr: $outside"
! grep -q '^\./usr/local/' "$scratch/paths" || fail "entries under /usr/local"

installed_files | sed 's|^|./usr/|' | sort >"$scratch/expected"
while read -r f; do
  grep -qxF "$f" "$scratch/paths" || fail "the package lacks $f"
done <"$scratch/expected"
# Every file in the package is one the installation is meant to hold: the
# model's headers and the build type's targets file come by pattern.
model="./usr/$VORDAXIL_INCLUDEDIR/vordaxil/model/"
targets="./usr/$VORDAXIL_LIBDIR/cmake/vordaxil_sb/vordaxil_sbTargets-"
while read -r mode _ _ _ _ path _; do
  [ "${mode:0:1}" = - ] || continue
  grep -qxF "$path" "$scratch/expected" && continue
  [[ $path == "$model"*.h || $path == "$targets"*.cmake ]] && continue
  fail "unexpected file in the package: $path"
done <"$scratch/contents"
grep -qE '^-rwxr-xr-x .* \./usr/'"$VORDAXIL_BINDIR"'/vordaxil$' "$scratch/contents" ||
  fail "vordaxil is not packed with mode 0755: $(grep '/vordaxil$' "$scratch/contents")"

# The packed converter is stripped of its debugging information.
dpkg-deb -x "$deb" "$scratch/unpacked"
if readelf -S --wide "$scratch/unpacked/usr/$VORDAXIL_BINDIR/vordaxil" | grep -q '\.debug_'; then
  fail "the packed vordaxil still carries debugging sections"
fi
echo "$(basename "$deb"): $(grep -c '^-' "$scratch/contents") files"
