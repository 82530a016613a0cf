#!/usr/bin/env bash
# Installs the card library alone into a prefix and builds and runs a small
# program against it with find_package.
#   consumer_test.sh BUILD-DIR CONSUMER-SOURCE SCRATCH-DIR CXX VERSION
. "$(dirname "$0")/common.sh"
build=$1 consumer=$2 scratch=$3 cxx=$4 version=$5
fresh "$scratch"
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" --component Development >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "cmake --install of the Development component failed"; }
[ ! -e "$prefix/$VORDAXIL_BINDIR/vordaxil" ] || fail "the Development component installs the converter"

cmake -S "$consumer" -B "$scratch/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DVORDAXIL_VERSION="$version" >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; fail "configuring the consumer failed"; }
found=$(sed -n 's/^vordaxil_sb_DIR:PATH=//p' "$scratch/build/CMakeCache.txt")
[ "$found" = "$prefix/$VORDAXIL_LIBDIR/cmake/vordaxil_sb" ] ||
  fail "find_package took the library from '$found', not from the installed prefix"
cmake --build "$scratch/build" >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log"; fail "building the consumer failed"; }

status=0
"$scratch/build/sb_consumer" >"$scratch/run.log" 2>&1 || status=$?
cat "$scratch/run.log"
[ "$status" -eq 0 ] || fail "the consumer exited with $status"
