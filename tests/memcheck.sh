#!/usr/bin/env bash
# Runs a test program under valgrind's memcheck, following into every run of
# the converter it starts: no invalid access, no use of uninitialised memory,
# no leak. Skipped (77) when valgrind is not installed.
#   memcheck.sh PROGRAM GTEST-FILTER
set -uo pipefail
program=$1 filter=$2
command -v valgrind >/dev/null 2>&1 || { echo "SKIP: valgrind is not installed (Debian package valgrind)"; exit 77; }
exec valgrind -q --tool=memcheck --error-exitcode=99 --vgdb=no \
  --leak-check=full --errors-for-leak-kinds=definite,indirect \
  --show-leak-kinds=definite,indirect --trace-children=yes \
  "$program" --gtest_filter="$filter"
