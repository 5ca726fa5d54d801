#!/bin/sh
# Makes sure the Debian packages named on the command line are installed.
# Missing ones are installed with apt-get when this runs as root; otherwise it
# stops at once with the command that installs them. On a system without dpkg
# it checks nothing and leaves the finding to the configure step.
#   ensure-packages.sh PACKAGE...
set -eu
command -v dpkg-query >/dev/null 2>&1 || exit 0
missing=""
for package in "$@"; do
  if ! dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $package"
  fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "Installing the missing packages:$missing"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
else
  echo "These packages are missing:$missing" >&2
  echo "Install them with: sudo apt-get update && sudo apt-get install -y$missing" >&2
  exit 1
fi
