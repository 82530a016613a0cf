#!/usr/bin/env bash
# Installs the card library alone into a prefix and builds each installed
# example three ways: with the CMakeLists.txt installed beside them, with
# the README's pkg-config command line, and with nothing but the prefix on
# the compiler's system search paths (as /usr is for the Debian package),
# which the examples' <vordaxil/...> includes rely on; and guide.cpp, which
# checks the guide's answers to a first program's questions, the last way.
# Each build runs on the model of the PC and must exit 0.
#   examples_test.sh BUILD-DIR README SCRATCH-DIR CXX
. "$(dirname "$0")/common.sh"
build=$1 readme=$2 scratch=$3 cxx=$4
need pkg-config:pkgconf
fresh "$scratch"
prefix=$scratch/prefix
examples="single_block stream"

cmake --install "$build" --prefix "$prefix" --component Development >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "cmake --install of the Development component failed"; }
installed=$prefix/$VORDAXIL_DATAROOTDIR/doc/libvordaxil-sb-dev/examples

run() {  # run HOW PROGRAM
  local status=0
  "$2" >"$2.log" 2>&1 || status=$?
  echo "$1: $(basename "$2"): $(cat "$2.log")"
  [ "$status" -eq 0 ] || fail "$(basename "$2"), built $1, exited with $status"
}

# With CMake, from the installed folder, which stays untouched.
cmake -S "$installed" -B "$scratch/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; fail "configuring the installed examples failed"; }
cmake --build "$scratch/cmake" >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log"; fail "building the installed examples failed"; }
for e in $examples; do run "with CMake" "$scratch/cmake/$e"; done

# With the README's pkg-config line, the example in app.cpp's place.
line=$(grep -m 1 '^g++ .*pkg-config' "$readme") || fail "the README shows no pkg-config command line"
for e in $examples; do
  mkdir "$scratch/pc-$e"
  cp "$installed/$e.cpp" "$scratch/pc-$e/app.cpp"
  (cd "$scratch/pc-$e" && PKG_CONFIG_PATH=$prefix/$(pkgconfig_dir) bash -ec "$line") \
    >"$scratch/pc-$e.log" 2>&1 || { cat "$scratch/pc-$e.log"; fail "$e: the README's pkg-config line failed"; }
  run "with pkg-config, as $e" "$scratch/pc-$e/app"
done

# With the system search paths alone, warnings as errors.
mkdir "$scratch/system"
for e in $examples; do
  CPLUS_INCLUDE_PATH=$prefix/$VORDAXIL_INCLUDEDIR LIBRARY_PATH=$prefix/$VORDAXIL_LIBDIR \
    "$cxx" -std=c++20 -Wall -Wextra -Werror "$installed/$e.cpp" -lvordaxil_sb -lvordaxil_pcmodel \
    -o "$scratch/system/$e" >"$scratch/system/$e.build.log" 2>&1 ||
    { cat "$scratch/system/$e.build.log"; fail "$e does not build on the system search paths alone"; }
  run "on the system paths" "$scratch/system/$e"
done

# The guide's answers to a first program's questions (guide.cpp), built the
# same way against the installed headers alone.
CPLUS_INCLUDE_PATH=$prefix/$VORDAXIL_INCLUDEDIR LIBRARY_PATH=$prefix/$VORDAXIL_LIBDIR \
  "$cxx" -std=c++20 -Wall -Wextra -Werror "$(dirname "$0")/guide.cpp" -lvordaxil_sb -lvordaxil_pcmodel \
  -o "$scratch/system/guide" >"$scratch/system/guide.build.log" 2>&1 ||
  { cat "$scratch/system/guide.build.log"; fail "guide.cpp does not build against the installed headers"; }
run "against the installed headers, the guide's answers" "$scratch/system/guide"
