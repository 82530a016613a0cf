#!/usr/bin/env bash
# Builds the Debian packages with cpack and checks each one's control fields,
# its contents list, its stripped binaries, its copyright file and its
# changelog.
#   deb_test.sh BUILD-DIR SOURCE-DIR VERSION SCRATCH-DIR
. "$(dirname "$0")/common.sh"
build=$1 source=$2 version=$3 scratch=$4
need dpkg:dpkg dpkg-deb:dpkg dpkg-shlibdeps:dpkg-dev dpkg-parsechangelog:dpkg-dev readelf:binutils pkg-config:pkgconf
fresh "$scratch"

cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log"; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
made=$(cd "$scratch" && ls ./*.deb | sed 's|^\./||' | sort)
expected=$(for p in $packages; do echo "${p}_${version}_${arch}.deb"; done | sort)
[ "$made" = "$expected" ] || fail "cpack made '$made', not '$expected'"

# The licence terms as LICENSE states them, from the grant to the end.
sed -n '/^Permission is hereby granted/,$p' "$source/LICENSE" >"$scratch/license-terms"
[ -s "$scratch/license-terms" ] || fail "LICENSE holds no MIT licence terms"

# check_package PACKAGE SECTION
check_package() {
  local package=$1 section=$2
  local deb=$scratch/${package}_${version}_${arch}.deb dir=$scratch/$package
  local component files
  component=$(component_of "$package")
  mkdir "$dir"

  # ---- Control fields -------------------------------------------------------
  field() { dpkg-deb -f "$deb" "$1"; }
  expect_field() {  # expect_field NAME VALUE
    local got
    got=$(field "$1")
    [ "$got" = "$2" ] || fail "$package: $1 is '$got', not '$2'"
  }
  expect_field Package "$package"
  expect_field Source vordaxil
  expect_field Version "$version"
  expect_field Architecture "$arch"
  expect_field Section "$section"
  expect_field Priority optional
  [[ $(field Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] ||
    fail "$package: Maintainer is not 'name <address>': $(field Maintainer)"
  # A synopsis line of its own, then a long description.
  local description synopsis long wide
  description=$(field Description)
  synopsis=$(head -n 1 <<<"$description")
  [ -n "$synopsis" ] && [ ${#synopsis} -le 80 ] || fail "$package: bad synopsis: '$synopsis'"
  [ "$(wc -l <<<"$description")" -ge 3 ] || fail "$package: no long description: '$description'"
  long=$(dpkg-deb -f "$deb" | awk '/^Description:/ { on = 1; next } on && /^ / { print } on && !/^ / { on = 0 }')
  wide=$(awk 'length > 80' <<<"$long")
  [ -z "$wide" ] || fail "$package: description lines wider than 80 columns:
$wide"
  echo "$synopsis" >"$scratch/synopses.$package"

  # ---- Contents -------------------------------------------------------------
  dpkg-deb -c "$deb" >"$dir/contents"
  local notroot outside
  notroot=$(awk '$2 != "root/root"' "$dir/contents")
  [ -z "$notroot" ] || fail "$package: entries not owned by root:
$notroot"
  awk '{ print $6 }' "$dir/contents" >"$dir/paths"
  outside=$(grep -v -e '^\./$' -e '^\./usr/' "$dir/paths" || true)
  [ -z "$outside" ] || fail "$package: entries outside /usr: $outside"
  ! grep -q '^\./usr/local/' "$dir/paths" || fail "$package: entries under /usr/local"

  component_files "$component" | sed 's|^|./usr/|' | sort >"$dir/expected"
  while read -r f; do
    grep -qxF "$f" "$dir/paths" || fail "$package lacks $f"
  done <"$dir/expected"
  # Every file in the package is one its component is meant to hold: the
  # model's headers and the build type's targets file come by pattern.
  local model="./usr/$VORDAXIL_INCLUDEDIR/vordaxil/model/"
  local targets="./usr/$VORDAXIL_LIBDIR/cmake/vordaxil_sb/vordaxil_sbTargets-"
  local mode path
  while read -r mode _ _ _ _ path _; do
    [ "${mode:0:1}" = - ] || continue
    echo "$path" >>"$dir/files"
    grep -qxF "$path" "$dir/expected" && continue
    [[ $component == Development && ($path == "$model"*.h || $path == "$targets"*.cmake) ]] &&
      continue
    fail "unexpected file in $package: $path"
  done <"$dir/contents"
  if [ "$component" = Runtime ]; then
    for p in $programs; do
      grep -qE '^-rwxr-xr-x .* \./usr/'"$VORDAXIL_BINDIR/$p"'$' "$dir/contents" ||
        fail "$p is not packed with mode 0755: $(grep "/$p\$" "$dir/contents")"
    done
  fi

  # ---- Stripped binaries ----------------------------------------------------
  # Neither the programs nor the objects in the static libraries carry
  # debugging sections or the compiler's .comment and .note sections.
  dpkg-deb -x "$deb" "$dir/root"
  local binaries=0 f left
  while read -r f; do
    case $(head -c 4 "$f" | od -An -tx1 | tr -d ' \n') in
      7f454c46|213c6172) ;;  # an ELF file or an archive of them
      *) continue ;;
    esac
    binaries=$((binaries + 1))
    left=$(readelf -S --wide "$f" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p' |
      grep -E '^(\.debug_.*|\.comment|\.note)$' | sort -u || true)
    [ -z "$left" ] || fail "$package: ${f#"$dir/root"} still carries $(echo $left)"
  done < <(find "$dir/root" -type f)
  case $component in
    Runtime) [ "$binaries" -eq "$(wc -w <<<"$programs")" ] ||
      fail "$package holds $binaries binaries, not one per program ($programs)" ;;
    Development) [ "$binaries" -eq 2 ] ||
      fail "$package holds $binaries binaries, not the card library and the model" ;;
  esac

  # ---- Copyright and changelog ----------------------------------------------
  local doc=$dir/root/usr/share/doc/$package copyright
  copyright=$doc/copyright
  head -n 1 "$copyright" | grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$package: the copyright file is not in the machine-readable format: $(head -n 1 "$copyright")"
  grep -qx 'Files: \*' "$copyright" || fail "$package: the copyright file has no 'Files: *' paragraph"
  grep -qxF "Copyright: $(sed -n 's/^Copyright (c) //p' "$source/LICENSE")" "$copyright" ||
    fail "$package: the copyright file does not name LICENSE's holder"
  grep -q 'MIT licence' "$copyright" || fail "$package: the copyright file does not name the MIT licence"
  # The stand-alone licence paragraph closes the file. Each of its lines is
  # a space and text, or " ." for an empty line; unfolded, it is LICENSE's
  # terms word for word.
  awk '/^License: Expat$/ { n++; if (n == 2) { on = 1; next } } on { print }' "$copyright" \
    >"$dir/copyright-paragraph"
  [ -s "$dir/copyright-paragraph" ] || fail "$package: the copyright file has no 'License: Expat' paragraph"
  local bad
  bad=$(grep -vnE '^ (\.|[^ ].*)$' "$dir/copyright-paragraph" || true)
  [ -z "$bad" ] || fail "$package: lines of the licence paragraph that are not ' text' or ' .':
$bad"
  sed -e 's/^ //' -e 's/^\.$//' "$dir/copyright-paragraph" >"$dir/copyright-terms"
  diff -u "$scratch/license-terms" "$dir/copyright-terms" ||
    fail "$package: the licence in the copyright file differs from LICENSE"

  gzip -t "$doc/changelog.gz" || fail "$package: changelog.gz is not a gzip file"
  gzip -dc "$doc/changelog.gz" | cmp -s - "$source/doc/changelog" ||
    fail "$package: changelog.gz is not doc/changelog"
  local latest
  latest=$(gzip -dc "$doc/changelog.gz" | dpkg-parsechangelog -l - -S Version)
  [ "$latest" = "$version" ] || fail "$package: the latest changelog entry is $latest, not $version"

  echo "$(basename "$deb"): $(wc -l <"$dir/files") files, $binaries binaries"
}

check_package vordaxil sound
# dpkg-shlibdeps found the shared libraries the programs use, with versions.
depends=$(dpkg-deb -f "$scratch/vordaxil_${version}_${arch}.deb" Depends)
for lib in libc6 libstdc++6; do
  [[ ", $depends" == *", $lib (>= "* ]] || fail "vordaxil: Depends lacks a versioned $lib: '$depends'"
done

check_package libvordaxil-sb-dev libdevel
# Both packages install side by side: no file is in both, and each says
# what it is in words of its own.
shared=$(sort "$scratch/vordaxil/files" "$scratch/libvordaxil-sb-dev/files" | uniq -d)
[ -z "$shared" ] || fail "files in both packages: $shared"
[ "$(cat "$scratch/synopses.vordaxil")" != "$(cat "$scratch/synopses.libvordaxil-sb-dev")" ] ||
  fail "both packages have the synopsis '$(cat "$scratch/synopses.vordaxil")'"
# The pkg-config files name the packages' prefix, and the folders and
# libraries they give are in the package.
root=$scratch/libvordaxil-sb-dev/root
for pc in vordaxil-sb vordaxil-pcmodel; do
  prefix=$(sed -n 's/^prefix=//p' "$root/usr/$(pkgconfig_dir)/$pc.pc")
  [ "$prefix" = /usr ] || fail "$pc.pc has the prefix '$prefix', not /usr"
done
flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/usr/$(pkgconfig_dir) \
  pkg-config --cflags --libs vordaxil-sb vordaxil-pcmodel) || fail "pkg-config cannot read the packed files"
libdirs=()
for flag in $flags; do
  case $flag in
    -I*) [ -f "${flag#-I}/sb.h" ] || [ -f "${flag#-I}/vordaxil/sb.h" ] ||
      fail "pkg-config gives $flag, which holds no sb.h" ;;
    -L*) libdirs+=("${flag#-L}") ;;
  esac
done
for flag in $flags; do
  case $flag in
    -l*) found=no
      for dir in "${libdirs[@]}"; do [ -f "$dir/lib${flag#-l}.a" ] && found=yes; done
      [ $found = yes ] || fail "pkg-config gives $flag, which no -L folder holds: $flags" ;;
  esac
done
