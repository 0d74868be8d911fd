#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: apt-get runs only when
# something is missing, and the package lists are refreshed at most once per call.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libre2-dev libcurl4-openssl-dev libasio-dev libfmt-dev
  libhowardhinnant-date-dev libssl-dev libcpp-httplib-dev
  iproute2 python3 procps
  # benchmark peer only, run inside the network-namespace lab
  nmap
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
