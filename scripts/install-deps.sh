#!/usr/bin/env bash
# Installs what building and testing Ombrel needs on Debian 12, only what is
# missing, with apt-get (as root, or through sudo).
set -euo pipefail

packages=(cmake g++ make pkg-config locales libgtest-dev libgmock-dev libbenchmark-dev libxerces-c-dev libfftw3-dev)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi
