#!/usr/bin/env bash
# Makes the Windows download from a built TESKDeviceLocator.exe: a zip with the one
# executable and a short README, and a per-user MSI package (wixl).
#
#   windows-package.sh PROGRAM.exe OUT_DIR        (TDL_PACKAGE_VERSION=X.Y.Z: package it as that version)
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
# Symbols are of no use to users; without them the download is a third smaller.
x86_64-w64-mingw32-strip --strip-all -o "$work/$name/TESKDeviceLocator.exe" "$exe"
# Windows line ends: older Notepads show a file with bare line feeds on one line.
sed 's/$/\r/' "$root/packaging/windows/README.txt" >"$work/$name/README.txt"
rm -f "$out/$name.zip"
(cd "$work" && zip -q -X -r "$out/$name.zip" "$name")

python3 "$here/png-to-ico.py" "$root/frontend/assets/app-icon.png" "$work/app.ico"
# wixl finds source files by paths relative to where it runs.
(cd "$work" && wixl --arch x64 -D "Version=$version" -D "ExeFile=$name/TESKDeviceLocator.exe" -D IconFile=app.ico \
  -o "$out/$name.msi" "$root/packaging/windows/TESKDeviceLocator.wxs")
echo "$out/$name.zip"
echo "$out/$name.msi"
