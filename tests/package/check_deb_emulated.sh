#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A Debian package of another architecture than this machine's (arm64, say), which cannot be
# installed here: lintian finds no error or warning; it holds the files of its architecture
# in their places (the driver's folder is that architecture's multiarch one); unpacked, its
# tavres runs under qemu-user from the package's own paths alone (a clean environment, a
# fresh folder): it tells its version, loads the driver and its two libraries from the
# unpacked tree, and runs a copy and a probe as root and as nobody.
# Run as root (the requests as nobody): tests/package/check_deb_emulated.sh brackwater_<version>_<arch>.deb
set -euo pipefail
deb=$(realpath "$1")
package=$(dpkg-deb --field "$deb" Package)
version=$(dpkg-deb --field "$deb" Version)
architecture=$(dpkg-deb --field "$deb" Architecture)
multiarch=$(dpkg-architecture -a "$architecture" -qDEB_HOST_MULTIARCH 2>/dev/null)
machine=$(dpkg-architecture -a "$architecture" -qDEB_HOST_GNU_CPU 2>/dev/null)
# -L /: the target's C library from this machine's multiarch folders, and no other tree
# looked up first for an absolute path.
emulator=(qemu-"$machine" -L /)

failures=0
fail() {
    echo "check_deb_emulated: $*" >&2
    failures=$((failures + 1))
}
expect_equal() { # ACTUAL EXPECTED WHAT
    [ "$1" == "$2" ] || fail "$3: [$1], expected [$2]"
}

[ "$(id -u)" -eq 0 ] || { echo "check_deb_emulated: run as root: it runs requests as nobody" >&2; exit 2; }
[ "$architecture" != "$(dpkg --print-architecture)" ] ||
    { echo "check_deb_emulated: $deb is of this machine's architecture: tests/package/check_deb.sh installs it" >&2; exit 2; }
command -v "${emulator[0]}" >/dev/null || { echo "check_deb_emulated: no ${emulator[0]} here" >&2; exit 2; }

work=$(mktemp -d /tmp/brackwater-deb-emulated.XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

echo "check_deb_emulated: lintian $deb"
status=0
lintian --fail-on error,warning --display-info --pedantic "$deb" >"$work/lintian.txt" 2>&1 || status=$?
grep -v "running with root privileges" "$work/lintian.txt" || true
[ "$status" -eq 0 ] || fail "lintian reports an error or a warning ($status)"

# What the package holds: the tool, the driver and its libraries in the multiarch folder of
# the package's architecture, each a program of that architecture; the host's header with
# its pkg-config file and CMake package in that multiarch folder too.
driver_dir=usr/lib/$multiarch/brackwater
expected=$(printf '%s\n' usr/bin/tavres "$driver_dir"/Brackwater.so "$driver_dir"/libTavCommon.so \
    "$driver_dir"/libwin32layer.so usr/share/doc/brackwater/README.md.gz \
    usr/share/doc/brackwater/changelog.gz usr/share/doc/brackwater/copyright \
    usr/share/man/man1/tavres.1.gz usr/share/man/man3/brackwater.3.gz \
    usr/include/brackwater/Brackwater.h usr/lib/"$multiarch"/pkgconfig/brackwater.pc \
    usr/lib/"$multiarch"/cmake/Brackwater/BrackwaterConfig.cmake \
    usr/lib/"$multiarch"/cmake/Brackwater/BrackwaterConfigVersion.cmake | LC_ALL=C sort)
files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | LC_ALL=C sort)
expect_equal "$files" "$expected" "the package's files"

root=$work/root
dpkg-deb -x "$deb" "$root"
for file in usr/bin/tavres "$driver_dir"/Brackwater.so "$driver_dir"/libTavCommon.so \
    "$driver_dir"/libwin32layer.so; do
    description=$(file -b "$root/$file")
    case "$machine:$description" in
        aarch64:*"ARM aarch64"*) ;;
        *) fail "$file is no $machine program: $description" ;;
    esac
done

# tavres from the unpacked paths alone, run in the fresh folder under the emulator.
tavres() {
    (cd "$work" && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        "${emulator[@]}" "$root/usr/bin/tavres" "$@")
}
expect_equal "$(tavres --version | head -n 1)" "tavres (Brackwater) $version" "tavres --version"

# The loader's own report: the driver and both its libraries from the unpacked folder.
loaded=$(cd "$work" && env -i PATH=/usr/bin:/bin "${emulator[@]}" -E LD_DEBUG=libs \
    "$root/usr/bin/tavres" name 2>&1 >/dev/null |
    sed -n 's/.*calling init: //p' | grep -E 'Brackwater|TavCommon|win32layer' |
    xargs -r -n 1 realpath -m | LC_ALL=C sort | tr '\n' ' ')
expect_equal "$loaded" \
    "$root/$driver_dir/Brackwater.so $root/$driver_dir/libTavCommon.so $root/$driver_dir/libwin32layer.so " \
    "the libraries that the unpacked tavres loads"

echo "the source's content" >"$work/source.txt"
chmod 644 "$work/source.txt"
mkdir "$work/temp"
mkdir -m 1777 "$work/shared"

# expect_copy RESPONSE_TEXT FOLDER OWNER: two lines, the new QRX*.TMP file in FOLDER, the
# source's copy, owned by OWNER.
expect_copy() {
    local first second
    first=$(sed -n 1p <<<"$1")
    second=$(sed -n 2p <<<"$1")
    expect_equal "$(wc -l <<<"$1")|$second" "2|FileCopy.txt" "the response of a copy into $2"
    [[ "$first" =~ ^$2/QRX[0-9A-F]{16}\.TMP$ ]] || fail "the response names no new file in $2: $first"
    if [ -f "$first" ]; then
        cmp -s "$first" "$work/source.txt" || fail "the copy $first differs from its source"
        expect_equal "$(stat -c %U "$first")" "$3" "the owner of the copy $first"
    else
        fail "no copy at $first"
    fi
}

response=$(tavres copy source.txt --temp "$work/temp") || fail "tavres copy as root failed"
expect_copy "$response" "$work/temp" root
tavres probe "$work/probe" || fail "tavres probe as root failed"
[ ! -e "$work/probe" ] || fail "the probe as root left its file"

tavres copy source.txt --user nobody --temp "$work/shared" --response "$work/shared/response.txt" ||
    fail "tavres copy as nobody failed"
expect_copy "$(cat "$work/shared/response.txt" 2>/dev/null)" "$work/shared" nobody
tavres probe "$work/shared/probe" --user nobody || fail "tavres probe as nobody failed"
[ ! -e "$work/shared/probe" ] || fail "the probe as nobody left its file"
status=0
tavres probe "$work/temp/probe" --user nobody --log "$work/log" 2>"$work/denied" || status=$?
expect_equal "$status|$(cat "$work/denied")" \
    "1|tavres: FILECOPY request failed: error 5: Access is denied." \
    "a probe as nobody in root's folder"
grep -q "error=5 CreateFile(\"$work/temp/probe\"" "$work/log" ||
    fail "no log record of the refused probe: $(cat "$work/log" 2>/dev/null)"

if [ "$failures" -gt 0 ]; then
    echo "check_deb_emulated: $failures failures" >&2
    exit 1
fi
echo "check_deb_emulated: $package $version $architecture: lintian, files, version, libraries, copy and probe as root and nobody, under ${emulator[0]}"
