# Installs Debian packages that are missing. Sourced by the other scripts.
install_packages() {
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  echo "installing: $*"
  if [ -z "${VORDAXIL_APT_UPDATED:-}" ]; then
    $sudo apt-get update -qq >/dev/null || true
    VORDAXIL_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null ||
    echo "warning: could not install $*; tests that need them are skipped"
}

# need_packages COMMAND:PACKAGE ...: installs each PACKAGE whose COMMAND is missing.
need_packages() {
  local missing=() pair
  for pair in "$@"; do
    command -v "${pair%%:*}" >/dev/null 2>&1 || missing+=("${pair#*:}")
  done
  [ ${#missing[@]} -eq 0 ] || install_packages "${missing[@]}"
}
