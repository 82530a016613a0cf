# Installs Debian packages that are missing. Sourced by the other scripts.
install_packages() {
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  echo "installing: $*"
  if [ -z "${VORDAXIL_APT_UPDATED:-}" ]; then
    $sudo apt-get update -qq >/dev/null || true
    VORDAXIL_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null &&
    return
  # One package this architecture lacks (grub-pc-bin is for x86 only) fails
  # the whole request: the others are installed one by one.
  local pkg
  for pkg in "$@"; do
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$pkg" >/dev/null 2>&1 ||
      echo "warning: could not install $pkg; tests that need it are skipped"
  done
}

present() {  # a command on PATH, or a file given by its absolute path
  case $1 in
    /*) [ -e "$1" ] ;;
    *) command -v "$1" >/dev/null 2>&1 ;;
  esac
}

# need_packages COMMAND:PACKAGE ...: installs each PACKAGE whose COMMAND is missing.
need_packages() {
  local missing=() pair
  for pair in "$@"; do
    present "${pair%%:*}" || missing+=("${pair#*:}")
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
