#!/usr/bin/env bash
# Checks the Debian packages the scripts install, on the machine that runs it.
#   packages_test.sh list   every line "COMMAND PACKAGE" of
#                           scripts/test-packages.txt: the command found on
#                           PATH (or the file named) belongs to PACKAGE, as
#                           dpkg -S says
#   packages_test.sh checker  the check of "list" on lines of the packages
#                           every Debian machine has, right and wrong
#   packages_test.sh apt    what scripts/deps.sh notes when an install
#                           fails, with apt-get and apt-cache stood in for
#   packages_test.sh i486   a compiler here links the freestanding 32-bit
#                           program that scripts/deps.sh builds for the
#                           emulated PC (g++-multilib on x86)
# Fails on a line whose package does not hold its command or file. A line
# whose package is not installed cannot be checked: the test then skips (77)
# and names the package; where apt has no candidate for it on this
# architecture that is said, and the line is passed over.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
. "$top/scripts/deps.sh"
arch=$(dpkg --print-architecture)

# installed PACKAGE: its files are on disk (configured or not yet).
installed() { [ -n "$(installed_version "$1")" ]; }

# owners PATH: the packages dpkg -S names for PATH, one a line, without
# architecture qualifiers and diversions.
owners() {
  LC_ALL=C dpkg -S "$1" 2>/dev/null | grep -v '^diversion by' |
    sed 's/: [^:]*$//' | tr ',' '\n' | sed 's/^ *//; s/:[a-z0-9-]*$//'
}

# belongs PATH PACKAGE: PATH, or a link on the way from PATH to the file it
# names, is PACKAGE's (usr-merged machines have /bin/x as /usr/bin/x).
belongs() {
  local path=$1 pkg=$2 step alt
  for step in 1 2 3 4 5 6 7 8; do
    for alt in "$path" "${path#/usr}" "/usr$path"; do
      owners "$alt" | grep -qxF "$pkg" && return 0
    done
    [ -L "$path" ] || return 1
    case $(readlink "$path") in
      /*) path=$(readlink "$path") ;;
      *) path=$(dirname "$path")/$(readlink "$path") ;;
    esac
  done
  return 1
}

check_list() {  # check_list FILE
  local list=$1 what pkg extra path failed=0 unchecked=()
  while read -r what pkg extra; do
    case $what in ''|'#'*) continue ;; esac
    if [ -z "$pkg" ] || [ -n "$extra" ]; then
      echo "FAIL: line \"$what $pkg $extra\": not COMMAND PACKAGE"
      failed=1
      continue
    fi
    if ! installed "$pkg"; then
      if [ -z "$(apt_candidate "$pkg")" ]; then
        echo "$what $pkg: not checked, apt has no candidate for $pkg on $arch"
      else
        unchecked+=("$pkg")
      fi
      continue
    fi
    case $what in
      /*) path=$what ;;
      *) path=$(command -v "$what") || path="" ;;
    esac
    if [ -z "$path" ] || [ ! -e "$path" ]; then
      echo "FAIL: $pkg is installed, but there is no ${what}"
      failed=1
    elif belongs "$path" "$pkg"; then
      echo "$what $pkg: $path"
    else
      echo "FAIL: $what is $path, which dpkg -S gives to $(owners "$path" | paste -sd, | sed 's/^$/no package/'), not $pkg"
      failed=1
    fi
  done <"$list"
  [ $failed = 0 ] || return 1
  if [ ${#unchecked[@]} -gt 0 ]; then
    local p
    for p in "${unchecked[@]}"; do
      echo "SKIP: $p is not installed, its line is not checked (Debian package $p)"
    done
    return 77
  fi
  return 0
}

# Lines of essential packages (and mawk, which the set-up scripts need as awk),
# each with the status "list" must give for a file of that line alone.
check_checker() {
  local cases=(
    "0|dpkg-deb dpkg"                           # a command on PATH
    "0|/usr/share/doc/dpkg/copyright dpkg"      # a file by its path
    "0|ls coreutils"                            # PATH finds /usr/bin/ls, the package has /bin/ls
    "0|sh dash"                                 # the same, beside dpkg -S's diversion lines
    "0|awk mawk"                                # a link through /etc/alternatives
    "0|vordaxil-no-such-command vordaxil-no-such-package"  # apt has no candidate: passed over
    "1|dpkg-deb bash"                           # another package's command
    "1|vordaxil-no-such-command dpkg"           # a package that lacks the command
    "1|/usr/share/doc/dpkg/no-such-file dpkg"   # or the file
    "1|dpkg-deb"                                # no package named
    "1|dpkg-deb dpkg dpkg-dev"                  # more than one
  )
  local c want line got dir failed=0
  dir=$(mktemp -d)
  for c in "${cases[@]}"; do
    want=${c%%|*} line=${c#*|}
    printf '# a comment\n\n%s\n' "$line" >"$dir/list"
    check_list "$dir/list" >"$dir/out" 2>&1
    got=$?
    if [ "$got" = "$want" ]; then
      echo "\"$line\": status $got, as it should"
    else
      echo "FAIL: \"$line\": status $got, not $want:"
      sed 's/^/  /' "$dir/out"
      failed=1
    fi
  done
  rm -rf "$dir"
  return $failed
}

# need_packages with stand-ins for apt-get (which logs its arguments and
# fails or succeeds as told) and apt-cache (which gives the candidate it is
# told), in a build root of its own: a package is noted as unavailable only
# when apt has no candidate after an update that worked, the note is said on
# every later run without a call to apt-get, and a noted package that apt
# has again is installed.
check_apt() {
  local dir failed=0
  dir=$(mktemp -d)
  mkdir "$dir/bin"
  cat >"$dir/bin/apt-get" <<'FAKE'
#!/bin/sh
echo "apt-get $*" >>"$FAKE_LOG"
case $* in
  *" update "*|*" update") [ "$FAKE_UPDATE" = ok ] ;;
  *) [ "$FAKE_INSTALL" = ok ] || { echo "E: Failed to fetch http://deb.debian.org/... Temporary failure resolving" >&2; exit 100; } ;;
esac
FAKE
  cat >"$dir/bin/apt-cache" <<'FAKE'
#!/bin/sh
case $FAKE_CANDIDATE in
  unknown) echo "N: Unable to locate package $2" >&2 ;;
  none) printf '%s:\n  Installed: (none)\n  Candidate: (none)\n' "$2" ;;
  *) printf '%s:\n  Installed: (none)\n  Candidate: %s\n' "$2" "$FAKE_CANDIDATE" ;;
esac
FAKE
  printf '#!/bin/sh\nexec "$@"\n' >"$dir/bin/sudo"
  chmod +x "$dir/bin/"*
  # run UPDATE INSTALL CANDIDATE: one run of a script that needs the package.
  run() {
    : >"$dir/log"
    FAKE_UPDATE=$1 FAKE_INSTALL=$2 FAKE_CANDIDATE=$3 FAKE_LOG=$dir/log PATH=$dir/bin:$PATH \
      VORDAXIL_BUILD_ROOT=$dir/root VORDAXIL_APT_UPDATED="" \
      bash -c '. "$1"; need_packages vordaxil-no-such-command:vordaxil-fake' run "$top/scripts/deps.sh" \
      >"$dir/out" 2>&1
  }
  expect() {  # expect WHAT CONDITION...
    local what=$1
    shift
    if "$@"; then
      echo "$what"
    else
      echo "FAIL: $what does not hold; the run said:"
      sed 's/^/  /' "$dir/out"
      sed 's/^/  /' "$dir/log"
      failed=1
    fi
  }
  noted() { grep -qxF vordaxil-fake "$dir/root/apt-unavailable" 2>/dev/null; }
  said() { grep -qF -e "$1" "$dir/out"; }
  called() { grep -qF -e "$1" "$dir/log"; }

  run ok fail 1.0-1
  expect "a failed download with a candidate is not noted" eval '! noted && said "not recorded"'
  expect "apt-get waits for the package manager's lock" called "-o DPkg::Lock::Timeout="
  run failed fail none
  expect "nothing is noted when apt-get update failed" eval '! noted'
  run ok fail none
  expect "no candidate after an update is noted" eval 'noted && said "apt has no candidate for vordaxil-fake"'
  run ok fail none
  expect "a later run says the note and asks apt-get for nothing" \
    eval 'said "apt has no candidate for vordaxil-fake" && ! called "apt-get"'
  run ok ok 1.0-1
  expect "a noted package that apt has again is installed and no longer noted" \
    eval 'called "install -y -qq --no-install-recommends vordaxil-fake" && ! noted'
  rm -rf "$dir/root"
  run ok fail unknown
  expect "a package apt does not know is noted" noted
  rm -rf "$dir"
  return $failed
}

check_i486() {
  local cxx
  if cxx=$(i486_compiler); then
    echo "$cxx links the freestanding 32-bit program for the emulated PC"
    return 0
  fi
  if [ -z "$(apt_candidate g++-multilib)" ] && ! compgen -G "/var/lib/apt/lists/*Packages*" >/dev/null; then
    echo "FAIL: no compiler here links the freestanding 32-bit program, and without package lists apt cannot say whether g++-multilib is there"
    return 1
  fi
  if [ -z "$(apt_candidate g++-multilib)" ]; then
    echo "SKIP: no compiler here links the freestanding 32-bit program, and apt has no candidate on $arch (Debian package g++-multilib)"
    return 77
  fi
  echo "FAIL: no compiler here links the freestanding 32-bit program for the emulated PC; apt has g++-multilib $(apt_candidate g++-multilib) for $arch (scripts/test.sh installs it)"
  return 1
}

case ${1:-} in
  list) check_list "$top/scripts/test-packages.txt" ;;
  checker) check_checker ;;
  apt) check_apt ;;
  i486) check_i486 ;;
  *) echo "usage: $0 list|checker|apt|i486" >&2; exit 2 ;;
esac
