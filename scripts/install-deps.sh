#!/usr/bin/env bash
# Installs the Debian packages of the given sections of scripts/packages.txt that are missing.
# Usage: scripts/install-deps.sh build client peers ...   (no argument: every section)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
sections=("$@")
want=()
current=""
while IFS= read -r line; do
  line=${line%%#*}; line=${line//[[:space:]]/}
  [ -z "$line" ] && continue
  if [[ $line == \[*\] ]]; then current=${line:1:-1}; continue; fi
  if [ ${#sections[@]} -eq 0 ] || [[ " ${sections[*]} " == *" $current "* ]]; then want+=("$line"); fi
done < "$here/packages.txt"

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
# Keep the packages' own services from starting with their stock configurations.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
  $SUDO chmod +x /usr/sbin/policy-rc.d
  trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
fi
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
