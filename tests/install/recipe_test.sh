#!/usr/bin/env bash
# Installs the card library alone into a prefix and builds a small program
# against it by the README's recipes exactly as the README writes them: its
# CMakeLists.txt in a fresh folder, and its pkg-config command line. Neither
# gets a setting of its own beyond where the prefix is.
#   recipe_test.sh BUILD-DIR README PROGRAM SCRATCH-DIR CXX
. "$(dirname "$0")/common.sh"
build=$1 readme=$2 program=$3 scratch=$4 cxx=$5
need pkg-config:pkgconf
fresh "$scratch"
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" --component Development >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log"; fail "cmake --install of the Development component failed"; }
[ ! -e "$prefix/$VORDAXIL_BINDIR/vordaxil" ] || fail "the Development component installs the converter"

# The README's CMakeLists.txt: the cmake block that finds the library.
awk '/^```cmake$/ { on = 1; block = ""; next }
     on && /^```$/ { on = 0; if (block ~ /find_package\(vordaxil_sb/) { printf "%s", block; exit } }
     on { block = block $0 "\n" }' "$readme" >"$scratch/CMakeLists.txt"
grep -q '^add_executable(app app.cpp)$' "$scratch/CMakeLists.txt" ||
  fail "the README has no cmake block that builds app from app.cpp with find_package(vordaxil_sb)"
echo "--- the README's CMakeLists.txt"
cat "$scratch/CMakeLists.txt"
mkdir "$scratch/app"
cp "$scratch/CMakeLists.txt" "$scratch/app/CMakeLists.txt"
cp "$program" "$scratch/app/app.cpp"

cmake -S "$scratch/app" -B "$scratch/app/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; fail "configuring the README's recipe failed"; }
found=$(sed -n 's/^vordaxil_sb_DIR:PATH=//p' "$scratch/app/build/CMakeCache.txt")
[ "$found" = "$prefix/$VORDAXIL_LIBDIR/cmake/vordaxil_sb" ] ||
  fail "find_package took the library from '$found', not from the installed prefix"
cmake --build "$scratch/app/build" >"$scratch/build.log" 2>&1 ||
  { cat "$scratch/build.log"; fail "building the README's recipe failed"; }
status=0
"$scratch/app/build/app" >"$scratch/run.log" 2>&1 || status=$?
cat "$scratch/run.log"
[ "$status" -eq 0 ] || fail "the program built by the README's recipe exited with $status"

# The README's pkg-config line, run in a fresh folder that holds app.cpp.
line=$(grep -m 1 '^g++ .*pkg-config' "$readme") || fail "the README shows no pkg-config command line"
echo "--- the README's command line"
echo "$line"
mkdir "$scratch/pc"
cp "$program" "$scratch/pc/app.cpp"
(cd "$scratch/pc" && PKG_CONFIG_PATH=$prefix/$(pkgconfig_dir) bash -ec "$line") \
  >"$scratch/pc.log" 2>&1 || { cat "$scratch/pc.log"; fail "the README's pkg-config line failed"; }
status=0
"$scratch/pc/app" >"$scratch/pc-run.log" 2>&1 || status=$?
cat "$scratch/pc-run.log"
[ "$status" -eq 0 ] || fail "the program built by the README's pkg-config line exited with $status"
