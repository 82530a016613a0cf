# Shared by the install tests: failing, skipping, and the files an
# installation holds. The layout comes from the build in the environment:
# VORDAXIL_BINDIR, _MANDIR, _DOCDIR, _LIBDIR, _INCLUDEDIR (relative to the
# prefix) and VORDAXIL_SB_TARGETS, the card library targets the build has
# ("sb", "pcmodel").
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

skip() {
  echo "SKIP: $*"
  exit 77
}

need() {  # need COMMAND...: skips the test when one is missing
  local c
  for c; do command -v "$c" >/dev/null 2>&1 || skip "$c is not installed"; done
}

# A fresh scratch folder; everything the test writes goes there.
fresh() {
  rm -rf "$1"
  mkdir -p "$1"
}

# The files of an installation, relative to its prefix, one a line.
installed_files() {
  local target
  echo "$VORDAXIL_BINDIR/vordaxil"
  echo "$VORDAXIL_MANDIR/man1/vordaxil.1.gz"
  echo "$VORDAXIL_DOCDIR/README.md"
  echo "$VORDAXIL_DOCDIR/examples/pilot.voc"
  for target in $VORDAXIL_SB_TARGETS; do
    case $target in
      sb)
        echo "$VORDAXIL_LIBDIR/libvordaxil_sb.a"
        echo "$VORDAXIL_INCLUDEDIR/vordaxil/sb.h"
        echo "$VORDAXIL_INCLUDEDIR/vordaxil/platform.h"
        echo "$VORDAXIL_LIBDIR/cmake/vordaxil_sb/vordaxil_sbConfig.cmake"
        echo "$VORDAXIL_LIBDIR/cmake/vordaxil_sb/vordaxil_sbConfigVersion.cmake"
        echo "$VORDAXIL_LIBDIR/cmake/vordaxil_sb/vordaxil_sbTargets.cmake"
        ;;
      pcmodel)
        echo "$VORDAXIL_LIBDIR/libvordaxil_pcmodel.a"
        echo "$VORDAXIL_INCLUDEDIR/vordaxil/model/pc.h"
        ;;
    esac
  done
}
