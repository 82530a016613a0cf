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

# Packages that apt could not install on this machine: they are not asked for
# again, so that a second run makes no call to apt. Delete the file to retry.
unavailable_list() { echo "$(build_root)/apt-unavailable"; }

install_packages() {
  local sudo="" pkg list
  [ "$(id -u)" = 0 ] || sudo="sudo"
  echo "installing: $*"
  if [ -z "${VORDAXIL_APT_UPDATED:-}" ]; then
    $sudo apt-get update -qq >/dev/null || true
    VORDAXIL_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" \
    >/dev/null 2>&1 && return
  # One package this architecture lacks (grub-pc-bin is for x86 only) fails
  # the whole request: the others are installed one at a time, to learn which
  # of them this machine cannot have.
  list=$(unavailable_list)
  mkdir -p "$(dirname "$list")"
  for pkg; do
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$pkg" \
      >/dev/null 2>&1 && continue
    echo "warning: could not install $pkg; the tests that need it are skipped"
    echo "$pkg" >>"$list"
  done
}

present() {  # a command on PATH, or a file given by its absolute path
  case $1 in
    /*) [ -e "$1" ] ;;
    *) command -v "$1" >/dev/null 2>&1 ;;
  esac
}

# need_packages COMMAND:PACKAGE ...: installs each PACKAGE whose COMMAND is
# missing, unless apt could not install it here before.
need_packages() {
  local missing=() pair pkg list
  list=$(unavailable_list)
  for pair in "$@"; do
    present "${pair%%:*}" && continue
    pkg=${pair#*:}
    if [ -f "$list" ] && grep -qxF "$pkg" "$list"; then
      echo "note: $pkg could not be installed here before ($list); the tests that need it are skipped"
      continue
    fi
    missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] || install_packages "${missing[@]}"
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

# need_i486_compiler: g++-multilib where no compiler on PATH makes 32-bit
# freestanding code yet, for the programs that run on the emulated PC. The
# package exists for x86-64 only; elsewhere the install fails with a warning
# and the emulated-pc tests skip.
need_i486_compiler() {
  local lib
  present i686-linux-gnu-g++ && return
  lib=$(g++ -m32 -print-libgcc-file-name 2>/dev/null) || lib=""
  case $lib in
    /*) [ -e "$lib" ] && return ;;
  esac
  install_packages g++-multilib
}
