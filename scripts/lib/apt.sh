# shellcheck shell=bash
# Debian packages for the scripts, installed one way everywhere. Source it
# (bash), then:
#   apt_install_missing PKG...  installs those of PKG... that dpkg does not
#                               list as installed; nothing when all are
#   apt_update                  apt-get update, tried again while it fails
#                               (once per script run)
#   "${apt_get[@]}" ARGS...     apt-get as root (sudo when not root),
#                               non-interactive, waiting for the package
#                               locks rather than failing on them
# apt's own output goes to standard error, so that a script whose standard
# output is read (scripts/wine-prefix) can install too.
# Settings: APT_LOCK_TIMEOUT (seconds, default 900) for the locks;
# APT_UPDATE_TRIES (default 60) and APT_UPDATE_PAUSE (seconds, default 10)
# for apt-get update.

apt_get=()
if [ "$(id -u)" -ne 0 ]; then
  apt_get=(sudo)
fi
# sudo resets the environment, so the front end is chosen past it.
apt_get+=(env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=${APT_LOCK_TIMEOUT:-900}")
apt_updated=

apt_update() {
  [ -z "$apt_updated" ] || return 0
  # Another install (the machine's own start-up, say) may hold the lists'
  # lock for minutes, and apt-get update fails at once when it cannot take
  # it: so it is tried again, a while apart.
  local tries=${APT_UPDATE_TRIES:-60} attempt
  for ((attempt = 1; ; attempt++)); do
    if "${apt_get[@]}" update -qq >&2; then
      apt_updated=1
      return 0
    fi
    if ((attempt >= tries)); then
      echo "apt-get update failed $attempt times; giving up" >&2
      return 1
    fi
    sleep "${APT_UPDATE_PAUSE:-10}"
  done
}

apt_install_missing() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null 2>&1; then
    echo "missing packages: ${missing[*]} (not root, and no sudo to install them)" >&2
    return 1
  fi
  echo "installing: ${missing[*]}" >&2
  apt_update || return 1
  "${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}" >&2
}
