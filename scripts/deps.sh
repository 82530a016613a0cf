# Sourced by the other scripts: where their build folders go, and the Debian
# packages they install when they are missing.

# build_root: the folder under which the scripts keep their build folders
# (test/, test-san/, example/, fuzz/), outside the checkout so that it stays
# as it was cloned: $VORDAXIL_BUILD_ROOT, or one per checkout under
# ~/.cache/vordaxil (named after the checkout's folder and a hash of its path).
build_root() {
  if [ -n "${VORDAXIL_BUILD_ROOT:-}" ]; then
    echo "$VORDAXIL_BUILD_ROOT"
    return
  fi
  local checkout sum
  checkout=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  sum=$(printf '%s' "$checkout" | cksum | cut -d' ' -f1)
  echo "${XDG_CACHE_HOME:-$HOME/.cache}/vordaxil/$(basename "$checkout")-$sum"
}

# Packages that apt has no candidate for on this machine's architecture (as
# apt-cache policy says after an apt-get update that worked): they are not
# asked for again, so that a second run makes no call to apt, and every run
# that goes without one says so. A failed download or a busy package manager
# is never recorded. Delete the file to retry.
unavailable_list() { echo "$(build_root)/apt-unavailable"; }

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# apt waits for another apt or dpkg run on the machine to finish instead of
# failing at once.
apt_get() {
  DEBIAN_FRONTEND=noninteractive as_root apt-get -o DPkg::Lock::Timeout=600 "$@"
}

# apt_update: one apt-get update per run of a script; fails when it failed.
apt_update() {
  if [ -z "${VORDAXIL_APT_UPDATED:-}" ]; then
    if apt_get update -qq >/dev/null 2>&1; then
      VORDAXIL_APT_UPDATED=ok
    else
      VORDAXIL_APT_UPDATED=failed
      echo "warning: apt-get update failed; packages are installed from the lists apt already has"
    fi
  fi
  [ "$VORDAXIL_APT_UPDATED" = ok ]
}

# apt_candidate PKG: the version apt would install, or nothing when it has
# none for this architecture (or does not know the package).
apt_candidate() {
  LC_ALL=C apt-cache policy "$1" 2>/dev/null |
    sed -n 's/^ *Candidate: *//p' | grep -vxF '(none)' || true
}

# no_candidate_note PKG: the line said on every run that goes without PKG.
no_candidate_note() {
  echo "note: apt has no candidate for $1 on $(dpkg --print-architecture 2>/dev/null || uname -m) ($(unavailable_list)); the tests that need it are skipped"
}

install_packages() {
  local pkg list log
  echo "installing: $*"
  apt_update
  log=$(mktemp)
  apt_get install -y -qq --no-install-recommends "$@" >"$log" 2>&1 && { rm -f "$log"; return 0; }
  # One package this architecture lacks (grub-pc-bin is for x86 only) fails
  # the whole request: the others are installed one at a time, to learn which
  # of them this machine cannot have.
  list=$(unavailable_list)
  for pkg; do
    apt_get install -y -qq --no-install-recommends "$pkg" >"$log" 2>&1 && continue
    if [ "$VORDAXIL_APT_UPDATED" = ok ] && [ -z "$(apt_candidate "$pkg")" ]; then
      mkdir -p "$(dirname "$list")"
      grep -qxF "$pkg" "$list" 2>/dev/null || echo "$pkg" >>"$list"
      no_candidate_note "$pkg"
    else
      echo "warning: could not install $pkg (not recorded: the next run tries again); apt said:"
      tail -n 5 "$log" | sed 's/^/  /'
    fi
  done
  rm -f "$log"
}

# still_unavailable PKG: PKG was recorded as having no candidate here, and
# apt still has none (the note is said); a package that apt has now, after a
# change of its sources, leaves the list and is installed again.
still_unavailable() {
  local list
  list=$(unavailable_list)
  [ -f "$list" ] && grep -qxF "$1" "$list" || return 1
  if [ -z "$(apt_candidate "$1")" ]; then
    no_candidate_note "$1"
    return 0
  fi
  grep -vxF "$1" "$list" >"$list.new" || true
  mv -f "$list.new" "$list"
  return 1
}

present() {  # a command on PATH, or a file given by its absolute path
  case $1 in
    /*) [ -e "$1" ] ;;
    *) command -v "$1" >/dev/null 2>&1 ;;
  esac
}

# need_packages COMMAND:PACKAGE ...: installs each PACKAGE whose COMMAND is
# missing, unless apt has no candidate for it here, and says which COMMAND
# is missing still after its PACKAGE was installed.
need_packages() {
  local missing=() pairs=() pair pkg
  for pair in "$@"; do
    present "${pair%%:*}" && continue
    pkg=${pair#*:}
    still_unavailable "$pkg" && continue
    missing+=("$pkg")
    pairs+=("$pair")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  install_packages "${missing[@]}"
  for pair in "${pairs[@]}"; do
    present "${pair%%:*}" && continue
    [ -n "$(installed_version "${pair#*:}")" ] &&
      echo "warning: ${pair#*:} is installed, but ${pair%%:*} is still missing"
  done
  return 0
}

# installed_version PKG: the version of PKG that dpkg has unpacked, if any.
installed_version() {
  dpkg-query -W -f='${db:Status-Status} ${Version}\n' "$1" 2>/dev/null |
    sed -n 's/^\(installed\|unpacked\|half-configured\|triggers-awaited\|triggers-pending\) //p'
}

# need_package_list FILE: the same for the lines "COMMAND PACKAGE" of FILE.
need_package_list() {
  local cmd pkg pairs=()
  while read -r cmd pkg; do
    case $cmd in ''|'#'*) continue ;; esac
    pairs+=("$cmd:$pkg")
  done <"$1"
  need_packages "${pairs[@]}"
}

# i486_links CXX: CXX compiles, assembles and links a tiny freestanding i486
# program the way sb/baremetal builds the emulated PC's programs (the same
# flags, its linker script, libgcc for 64-bit division), and the result is a
# 32-bit x86 ELF file. A compiler without 32-bit libraries fails here: it
# cannot link libgcc for -m32.
i486_links() {
  local cxx=$1 dir include status=1 header
  local sb
  sb=$(cd "$(dirname "${BASH_SOURCE[0]}")/../sb/baremetal" && pwd)
  dir=$(mktemp -d)
  cat >"$dir/probe.cpp" <<'PROBE'
#include <stdint.h>
volatile int64_t dividend = 3000000021LL, divisor = 7, quotient;
extern "C" void _start() {
  quotient = dividend / divisor;
  for (;;) {
  }
}
PROBE
  printf '.section .multiboot\n.long 0x1BADB002, 0, -0x1BADB002\n' >"$dir/header.S"
  if include=$("$cxx" -m32 -print-file-name=include 2>/dev/null) &&
    "$cxx" -m32 -march=i486 -O2 -ffreestanding -fno-pic -fno-pie -fno-stack-protector \
      -fno-asynchronous-unwind-tables -fno-exceptions -fno-rtti -nostdinc -nostdinc++ \
      -isystem "$include" -c "$dir/probe.cpp" -o "$dir/probe.o" >"$dir/log" 2>&1 &&
    "$cxx" -m32 -march=i486 -c "$dir/header.S" -o "$dir/header.o" >>"$dir/log" 2>&1 &&
    "$cxx" -m32 -march=i486 -nostdlib -no-pie -static -Wl,-T,"$sb/kernel.ld" \
      -Wl,-z,max-page-size=0x1000 -Wl,--build-id=none \
      "$dir/header.o" "$dir/probe.o" -lgcc -o "$dir/probe.elf" >>"$dir/log" 2>&1; then
    # ELF magic, class 1 (32-bit), little-endian, then e_machine 3 (i386).
    header=$(od -An -tx1 -N20 "$dir/probe.elf" | tr -d ' \n')
    case $header in
      7f454c460101*) [ "${header:36:4}" = 0300 ] && status=0 ;;
    esac
  fi
  rm -rf "$dir"
  return $status
}

# i486_compiler: prints the first compiler on PATH that passes i486_links, in
# the order the build searches (g++ with -m32, then a cross g++ for i686).
i486_compiler() {
  local cxx
  for cxx in g++ i686-linux-gnu-g++; do
    present "$cxx" && i486_links "$cxx" && { echo "$cxx"; return 0; }
  done
  return 1
}

# need_i486_compiler: g++-multilib where no compiler on PATH links 32-bit
# freestanding code yet, for the programs that run on the emulated PC. The
# package exists for x86 only; where apt has none, the note says so and the
# emulated-pc tests skip. Fails, saying why, when there is still no such
# compiler.
need_i486_compiler() {
  i486_compiler >/dev/null && return 0
  still_unavailable g++-multilib || install_packages g++-multilib
  i486_compiler >/dev/null && return 0
  echo "error: no compiler here links a freestanding 32-bit program for the emulated PC (tried g++ -m32 and i686-linux-gnu-g++; Debian package g++-multilib)" >&2
  return 1
}
