#!/usr/bin/env bash
# Signs a Windows program or MSI package with the certificate TDL_SIGNING_CERT names (a
# PKCS#12 file; TDL_SIGNING_PASSWORD_FILE, if set, names a file holding its password).
# osslsigncode reads the password from that file itself: it is never on a command line
# or in a log. No timestamp: that would ask a server on the network.
#
#   windows-sign.sh IN OUT
set -euo pipefail
in=$1
out=$2
cert=${TDL_SIGNING_CERT:-}
[ -n "$cert" ] || { echo "windows-sign: TDL_SIGNING_CERT names no certificate" >&2; exit 1; }
[ -f "$cert" ] || { echo "windows-sign: no certificate file at $cert" >&2; exit 1; }
command -v osslsigncode >/dev/null || { echo "windows-sign: osslsigncode is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
password=()
if [ -n "${TDL_SIGNING_PASSWORD_FILE:-}" ]; then
  [ -r "$TDL_SIGNING_PASSWORD_FILE" ] || { echo "windows-sign: cannot read the password file $TDL_SIGNING_PASSWORD_FILE" >&2; exit 1; }
  password=(-readpass "$TDL_SIGNING_PASSWORD_FILE")
fi
# Written beside the output and moved into place: a failed signing leaves no half file.
tmp="$out.signing-$$"
trap 'rm -f "$tmp"' EXIT
rm -f "$tmp"
osslsigncode sign -pkcs12 "$cert" "${password[@]}" -h sha256 -n "TESK Device Locator" \
  -in "$in" -out "$tmp" >/dev/null
mv -f "$tmp" "$out"
