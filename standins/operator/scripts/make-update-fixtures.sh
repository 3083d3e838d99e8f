#!/usr/bin/env bash
# Makes the signed update fixtures under a test key with minisign: a package and its signatures
# as the operator's packaging would make them, and the ones a tampered or careless release
# carries. The operator stand-in serves them; the update tests verify them. Idempotent: a
# complete set is kept.
#
#   make-update-fixtures.sh [DIR]   (default: run/update-fixtures at the top of the source tree)
#
# DIR receives test.pub, test.key (no password), package.bin and one .minisig per case:
#   signed        prehashed, trusted comment with version:3.0.4
#   legacy        the legacy form over the file itself, version:3.0.4
#   vprefixed     prehashed, version:v3.0.4
#   other         prehashed, version:3.0.5
#   current       prehashed, version:3.0.3 (the running version: not newer)
#   unversioned   prehashed, no version field
#   build         prehashed, version:3.0.4+build
# and test.pub.b64, the public-key file in base64 as a build carries it; besides, signed for
# version:3.0.4, the installer packages the installation starts:
#   installer.exe       an NSIS installer as the client recognises one (it begins with "MZ")
#   traversal.zip       an archive whose entry "../escaped.exe" would land outside its folder
# each with its .minisig.
set -euo pipefail

dir=${1:-$(cd "$(dirname "$0")/../../.." && pwd)/run/update-fixtures}
mkdir -p "$dir"
cd "$dir"
umask 077

cases=(signed legacy vprefixed other current unversioned build)
complete=1
for f in test.pub test.key test.pub.b64 package.bin "${cases[@]/%/.minisig}" \
  installer.exe installer.exe.minisig traversal.zip traversal.zip.minisig; do
  [[ -s $f ]] || complete=0
done
((complete)) && exit 0

rm -f test.pub test.key ./*.minisig installer.exe traversal.zip
minisign -G -W -f -p test.pub -s test.key >/dev/null
base64 -w0 test.pub > test.pub.b64
# A package of a few blocks, different on every machine: nothing may depend on its bytes.
head -c 70000 /dev/urandom > package.bin

sign() {  # name, trusted comment, extra flags
  minisign -S -s test.key -m package.bin -x "$1.minisig" -t "$2" ${3:-} >/dev/null
}
stamp="timestamp:1765843200	file:package.bin"
sign signed "$stamp	version:3.0.4"
sign legacy "$stamp	version:3.0.4" -l
sign vprefixed "$stamp	version:v3.0.4"
sign other "$stamp	version:3.0.5"
sign current "$stamp	version:3.0.3"
sign unversioned "$stamp"
sign build "$stamp	version:3.0.4+build"

{ printf 'MZ'; head -c 4000 /dev/urandom; } > installer.exe
python3 - <<'PY'
import zipfile
with zipfile.ZipFile("traversal.zip", "w") as z:
    z.writestr("readme.txt", "update")
    z.writestr("../escaped.exe", "MZ")
PY
for f in installer.exe traversal.zip; do
  minisign -S -s test.key -m "$f" -x "$f.minisig" -t "$stamp	version:3.0.4" >/dev/null
done
