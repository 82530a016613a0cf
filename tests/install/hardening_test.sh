#!/usr/bin/env bash
# Installs the programs as a package holds them (stripped, under DESTDIR) and
# runs hardening-check on each.
#   hardening_test.sh BUILD-DIR BUILD-TYPE SCRATCH-DIR
. "$(dirname "$0")/common.sh"
build=$1 build_type=$2 scratch=$3
need hardening-check:devscripts
need_release_build "$build_type"
fresh "$scratch"
root=$scratch/root

DESTDIR=$root cmake --install "$build" --prefix /usr --component Runtime --strip \
  >"$scratch/install.log" 2>&1 || { cat "$scratch/install.log"; fail "cmake --install failed"; }
installed=$(cd "$root/usr/$VORDAXIL_BINDIR" && ls | sort | tr '\n' ' ')
[ "$installed" = "$(tr ' ' '\n' <<<"$programs" | sort | tr '\n' ' ')" ] ||
  fail "installed programs are '$installed', not '$programs'"

# Control-flow protection is not asked for: Debian 12 builds its own packages
# without it, and its C start-up files lack the IBT and SHSTK properties, so
# no program linked there can have them. hardening-check reports them all the
# same, as "ignored".
status=0
for p in $programs; do
  hardening-check --nocfprotection "$root/usr/$VORDAXIL_BINDIR/$p" || status=1
done
[ "$status" -eq 0 ] || fail "hardening-check finds programs that are not hardened"
