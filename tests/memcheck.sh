#!/usr/bin/env bash
# Runs a test program under valgrind's memcheck, following into every run of
# the converter it starts: no invalid access, no use of uninitialised memory,
# no leak. The programs of the system (a shell, sox, ...) that the tests run
# are not followed: their own leaks are not the converter's. Skipped (77)
# when valgrind is not installed.
#   memcheck.sh PROGRAM GTEST-FILTER [SHARDS SHARD]
# With SHARDS and SHARD, only GoogleTest's shard SHARD (from 0) of SHARDS.
set -uo pipefail
program=$1 filter=$2
command -v valgrind >/dev/null 2>&1 || { echo "SKIP: valgrind is not installed (Debian package valgrind)"; exit 77; }
if [ $# -ge 4 ]; then
  export GTEST_TOTAL_SHARDS=$3 GTEST_SHARD_INDEX=$4
fi
exec valgrind -q --tool=memcheck --error-exitcode=99 --vgdb=no \
  --leak-check=full --errors-for-leak-kinds=definite,indirect \
  --show-leak-kinds=definite,indirect --trace-children=yes \
  --trace-children-skip='/bin/*,/sbin/*,/usr/bin/*,/usr/sbin/*,/usr/local/bin/*' \
  "$program" --gtest_filter="$filter"
