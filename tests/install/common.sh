# Shared by the install tests: failing, skipping, and the files an
# installation holds. The layout comes from the build in the environment:
# VORDAXIL_BINDIR, _MANDIR, _DOCDIR, _DATAROOTDIR, _LIBDIR, _INCLUDEDIR
# (relative to the prefix).
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

skip() {
  echo "SKIP: $*"
  exit 77
}

need() {  # need COMMAND:PACKAGE...: skips the test when a command is missing
  local pair
  for pair; do
    command -v "${pair%%:*}" >/dev/null 2>&1 ||
      skip "${pair%%:*} is not installed (Debian package ${pair#*:})"
  done
}

# A fresh scratch folder; everything the test writes goes there.
fresh() {
  rm -rf "$1"
  mkdir -p "$1"
}

# The Debian packages and the install component each is made of.
packages="vordaxil libvordaxil-sb-dev"
component_of() {
  case $1 in
    vordaxil) echo Runtime ;;
    libvordaxil-sb-dev) echo Development ;;
    *) fail "no package $1" ;;
  esac
}

# The programs of the Runtime component, each with a manual page.
programs="vordaxil tapdecode tapesynth"
[ -z "${VORDAXIL_TAPEPREP:-}" ] || programs="$programs tapeprep"  # built where libsndfile is

# The folder, relative to the prefix, where the card library's pkg-config
# files belong: the first under /usr that Debian's pkg-config searches (the
# multiarch one, which its cross wrappers search too).
pkgconfig_dir() {
  pkg-config --variable pc_path pkg-config | tr : '\n' | grep -v '^/usr/local/' |
    sed -n 's|^/usr/||p' | head -n 1
}

# The files of each component, relative to the prefix, one a line.
component_files() {
  local f doc
  case $1 in
    Runtime)
      for f in $programs; do
        echo "$VORDAXIL_BINDIR/$f"
        echo "$VORDAXIL_MANDIR/man1/$f.1.gz"
      done
      for f in README.md copyright changelog.gz examples/pilot.voc examples/demo.voc \
        examples/demo.prg examples/demo.bas; do
        echo "$VORDAXIL_DOCDIR/$f"
      done
      ;;
    Development)
      doc=$VORDAXIL_DATAROOTDIR/doc/libvordaxil-sb-dev
      for f in copyright changelog.gz README.md examples/CMakeLists.txt \
        examples/single_block.cpp examples/stream.cpp; do
        echo "$doc/$f"
      done
      echo "$VORDAXIL_MANDIR/man3/vordaxil-sb.3.gz"
      echo "$VORDAXIL_LIBDIR/libvordaxil_sb.a"
      echo "$VORDAXIL_LIBDIR/libvordaxil_pcmodel.a"
      echo "$VORDAXIL_INCLUDEDIR/vordaxil/sb.h"
      echo "$VORDAXIL_INCLUDEDIR/vordaxil/platform.h"
      echo "$VORDAXIL_INCLUDEDIR/vordaxil/model/pc.h"
      for f in vordaxil_sbConfig.cmake vordaxil_sbConfigVersion.cmake vordaxil_sbTargets.cmake; do
        echo "$VORDAXIL_LIBDIR/cmake/vordaxil_sb/$f"
      done
      for f in vordaxil-sb.pc vordaxil-pcmodel.pc; do
        echo "$(pkgconfig_dir)/$f"
      done
      ;;
  esac
}

# The files of a whole installation.
installed_files() {
  component_files Runtime
  component_files Development
}

# Packages and the hardening they check are made from release builds; a
# Debug build is neither optimised nor fortified.
need_release_build() {  # need_release_build BUILD-TYPE
  case $1 in
    Release|RelWithDebInfo|MinSizeRel) ;;
    *) skip "a ${1:-untyped} build is not hardened; packages are made from release builds" ;;
  esac
}
