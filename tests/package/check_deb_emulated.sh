#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages of another architecture than this machine's (arm64, say), which cannot be
# installed here: lintian finds no error or warning in brackwater or brackwater-dev (beside it);
# they hold the files of their architecture in their places (the driver's folder and the
# development files in that architecture's multiarch folder); unpacked, brackwater's
# tavres runs under qemu-user from the package's own paths alone (a clean environment, a
# fresh folder): it tells its version, loads the driver and its two libraries from the
# unpacked tree, and runs a copy and a probe as root and as nobody.
# Run as root (the requests as nobody): tests/package/check_deb_emulated.sh brackwater_<version>_<arch>.deb
set -euo pipefail
deb=$(realpath "$1")
package=$(dpkg-deb --field "$deb" Package)
version=$(dpkg-deb --field "$deb" Version)
architecture=$(dpkg-deb --field "$deb" Architecture)
dev_deb=$(dirname "$deb")/${package}-dev_${version}_${architecture}.deb
multiarch=$(dpkg-architecture -a "$architecture" -qDEB_HOST_MULTIARCH 2>/dev/null)
machine=$(dpkg-architecture -a "$architecture" -qDEB_HOST_GNU_CPU 2>/dev/null)
# -L /: the target's C library from this machine's multiarch folders, and no other tree
# looked up first for an absolute path.
emulator=(qemu-"$machine" -L /)

check_name=check_deb_emulated
. "$(dirname "$0")/package_checks.sh"

[ "$(id -u)" -eq 0 ] || { echo "check_deb_emulated: run as root: it runs requests as nobody" >&2; exit 2; }
[ "$architecture" != "$(dpkg --print-architecture)" ] ||
    { echo "check_deb_emulated: $deb is of this machine's architecture: tests/package/check_deb.sh installs it" >&2; exit 2; }
command -v "${emulator[0]}" >/dev/null || { echo "check_deb_emulated: no ${emulator[0]} here" >&2; exit 2; }
[ -f "$dev_deb" ] || { echo "check_deb_emulated: no $dev_deb beside $deb" >&2; exit 2; }

work=$(mktemp -d /tmp/brackwater-deb-emulated.XXXXXX)
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT

echo "check_deb_emulated: lintian $deb $dev_deb"
status=0
lintian --fail-on error,warning --display-info --pedantic "$deb" "$dev_deb" >"$work/lintian.txt" 2>&1 ||
    status=$?
grep -v "running with root privileges" "$work/lintian.txt" || true
[ "$status" -eq 0 ] || fail "lintian reports an error or a warning ($status)"

# What the packages hold: the tool, the driver and its libraries in the multiarch folder of
# the packages' architecture, each a program of that architecture, and the documents; in
# brackwater-dev the host's header with its pkg-config file and CMake package in that
# multiarch folder too.
driver_dir=usr/lib/$multiarch/brackwater
doc=usr/share/doc/brackwater
expected=$(printf '%s\n' usr/bin/tavres "$driver_dir"/Brackwater.so "$driver_dir"/libTavCommon.so \
    "$driver_dir"/libwin32layer.so $doc/README.md.gz $doc/SECURITY.md $doc/changelog.gz $doc/copyright \
    $doc/docs/accounts.md.gz $doc/docs/hardening.md.gz $doc/docs/install.md.gz $doc/docs/protocol.md.gz \
    $doc/docs/windows.md.gz usr/share/man/man1/tavres.1.gz usr/share/bash-completion/completions/tavres |
    LC_ALL=C sort)
expected_dev=$(printf '%s\n' usr/include/brackwater/Brackwater.h usr/lib/"$multiarch"/pkgconfig/brackwater.pc \
    usr/lib/"$multiarch"/cmake/Brackwater/BrackwaterConfig.cmake \
    usr/lib/"$multiarch"/cmake/Brackwater/BrackwaterConfigVersion.cmake \
    usr/share/doc/brackwater-dev/changelog.gz usr/share/doc/brackwater-dev/copyright \
    usr/share/man/man3/brackwater.3.gz | LC_ALL=C sort)
members() { dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sed 's|^\./||' | LC_ALL=C sort; }
expect_equal "$(members "$deb")" "$expected" "$package's files"
expect_equal "$(members "$dev_deb")" "$expected_dev" "$package-dev's files"
pc=$(dpkg-deb --fsys-tarfile "$dev_deb" | tar -xO ./usr/lib/"$multiarch"/pkgconfig/brackwater.pc)
# shellcheck disable=SC2016
grep -qxF 'driverdir=${prefix}/'"${driver_dir#usr/}" <<<"$pc" ||
    fail "the pkg-config file names no driver in /$driver_dir: $pc"
grep -qx "prefix=/usr" <<<"$pc" || fail "the pkg-config file's prefix is not /usr: $pc"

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

make_request_fixtures

check_requests_as_root_and_nobody

finish_check "$package and $package-dev $version $architecture: lintian, files, version, libraries, copy and probe as root and nobody, under ${emulator[0]}"
