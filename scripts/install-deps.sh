#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent: apt-get runs only when
# something is missing, and the package lists are refreshed at most once per call.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang clang-format-14
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libre2-dev libcurl4-openssl-dev libasio-dev libfmt-dev
  libhowardhinnant-date-dev libssl-dev libcpp-httplib-dev
  iproute2 python3 procps util-linux
  # the IEEE registry listings the MAC vendor table is generated from
  ieee-data
  # the desktop window, and a display server for its tests on machines without one
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth x11-apps xdotool
  # the page's tests: Node.js for the logic, Debian's Chromium driven by Playwright
  nodejs chromium
  # self-signed certificates for the HTTPS page tests
  openssl
  # fuzzing: clang with libFuzzer (a clang that can build our C++23 code)
  clang-16 libclang-rt-16-dev
  # the Windows build: MinGW-w64, wine for its tests, and what builds RE2 from its
  # Debian source package (scripts/build-windows-deps.sh)
  g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev perl unicode-data python3-six
  # the Windows download: a zip and an MSI package (wixl), checked with msiinfo
  zip wixl msitools
  # signing the download when a certificate is given (scripts/windows-sign.sh)
  osslsigncode
  # real peers, only ever started inside the network-namespace lab
  nmap avahi-daemon avahi-utils dbus dnsmasq-base
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Debian's nodejs comes without npm; other builds of nodejs carry their own and refuse
# Debian's npm beside them.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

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

# Packages such as avahi-daemon start their service on install. On this machine that
# would announce on the real network: forbid service starts while apt runs. The lab
# starts its own copies inside network namespaces.
guard=/usr/sbin/policy-rc.d
made_guard=no
if [ ! -e "$guard" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$guard" >/dev/null
  $sudo chmod +x "$guard"
  made_guard=yes
fi
cleanup() { if [ "$made_guard" = yes ]; then $sudo rm -f "$guard"; fi; }
trap cleanup EXIT

$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
