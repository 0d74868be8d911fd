#!/usr/bin/env bash
# Makes the Windows download from a built TESKDeviceLocator.exe: a zip with the one
# executable and a short README, and a per-user MSI package (wixl).
#
#   windows-package.sh PROGRAM.exe OUT_DIR        (TDL_PACKAGE_VERSION=X.Y.Z: package it as that version)
#
# With TDL_SIGNING_CERT naming a PKCS#12 certificate (TDL_SIGNING_PASSWORD_FILE: a file
# with its password), the program, the helper inside it and the MSI are signed
# (scripts/windows-sign.sh). The helper is signed before it is embedded, so the program
# is then built again from PROGRAM.exe's build tree (its target tesk-device-locator-signed).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
exe=$1
out=$(mkdir -p "$2" && cd "$2" && pwd)
[ -f "$exe" ] || { echo "windows-package: no program at $exe (make windows builds it)" >&2; exit 1; }

version=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["version"])' "$root/frontend/package.json")
# Another version for the package only (the upgrade tests make two of one program).
version=${TDL_PACKAGE_VERSION:-$version}
name=TESKDeviceLocator-$version-windows-x64
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir "$work/$name"
if [ -n "${TDL_SIGNING_CERT:-}" ]; then
  tree=$(cd "$(dirname "$exe")/.." && pwd)
  [ -f "$tree/CMakeCache.txt" ] || { echo "windows-package: signing needs $exe's build tree, and $tree is none" >&2; exit 1; }
  # Signed anew each time: the build cannot tell that the certificate changed.
  rm -f "$tree/app/signed/scanner-payload"
  cmake --build "$tree" -j 6 --target tesk-device-locator-signed >&2
  exe=$tree/app/signed/TESKDeviceLocator.exe
fi
# Symbols are of no use to users; without them the download is a third smaller.
x86_64-w64-mingw32-strip --strip-all -o "$work/$name/TESKDeviceLocator.exe" "$exe"
if [ -n "${TDL_SIGNING_CERT:-}" ]; then
  # After stripping, which would break the signature.
  bash "$here/windows-sign.sh" "$work/$name/TESKDeviceLocator.exe" "$work/$name/TESKDeviceLocator.exe"
fi
# Windows line ends: older Notepads show a file with bare line feeds on one line.
sed 's/$/\r/' "$root/packaging/windows/README.txt" >"$work/$name/README.txt"
rm -f "$out/$name.zip"
(cd "$work" && zip -q -X -r "$out/$name.zip" "$name")

python3 "$here/png-to-ico.py" "$root/frontend/assets/app-icon.png" "$work/app.ico"
# wixl finds source files by paths relative to where it runs.
(cd "$work" && wixl --arch x64 -D "Version=$version" -D "ExeFile=$name/TESKDeviceLocator.exe" -D IconFile=app.ico \
  -o "$work/$name.msi" "$root/packaging/windows/TESKDeviceLocator.wxs")
if [ -n "${TDL_SIGNING_CERT:-}" ]; then
  bash "$here/windows-sign.sh" "$work/$name.msi" "$work/$name.msi"
fi
mv -f "$work/$name.msi" "$out/$name.msi"
echo "$out/$name.zip"
echo "$out/$name.msi"
