#!/usr/bin/env bash
# A Windows zip as an operator and a host author take it, unpacked into a fresh folder:
#   - it holds exactly Brackwater.dll at the top, tools/ with tavres.exe, brackwater-check.exe
#     and the stand-in TavCommon.dll, include/TavCommon.h, lib/ with TavCommon.def and the import library,
#     and README.txt with CR LF line ends;
#   - tools\tavres.exe, run there under Wine as it is, tells its version and runs a copy and
#     a probe through the zip's driver and stand-in;
#   - tools\brackwater-check.exe, run there as it is, fails no check and skips only for the
#     Wine limits of tests/check/wine-limits.txt;
#   - the DLL checks (tests/check_dll.cmake) pass on the zipped Brackwater.dll;
#   - a host's source that includes only TavCommon.h compiles, and links against the
#     import library.
# Run as: WINEPREFIX=... tests/package/check_zip.sh Brackwater-<version>-win32.zip|-win64.zip
set -euo pipefail
zip=$(realpath "$1")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
name=$(basename "$zip" .zip)
version=${name#Brackwater-}
version=${version%-win*}
case "$name" in
    *-win32) processor=i686 wine=$(command -v wine) ;;
    *-win64) processor=x86_64 wine=$(PATH=$PATH:/usr/lib/wine command -v wine64) ;;
    *) echo "check_zip: not a Brackwater zip: $zip" >&2; exit 2 ;;
esac
triplet=$processor-w64-mingw32
: "${WINEPREFIX:?the Wine prefix to run tavres.exe in}"
# A 64-bit program runs under the 64-bit loader, which Debian keeps in /usr/lib/wine.
[ "$processor" == i686 ] || export WINEARCH=win64 WINELOADER="$wine"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml,winemenubuilder.exe=d
unset DISPLAY WAYLAND_DISPLAY

failures=0
fail() {
    echo "check_zip: $*" >&2
    failures=$((failures + 1))
}
expect_equal() { # ACTUAL EXPECTED WHAT
    [ "$1" == "$2" ] || fail "$3: [$1], expected [$2]"
}

work=$(mktemp -d /tmp/brackwater-zip-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
unzip -q "$zip" -d "$work/unzipped"
cd "$work/unzipped"

expect_equal "$(unzip -Z1 "$zip" | tr '\n' ' ')" \
    "Brackwater.dll README.txt include/TavCommon.h lib/TavCommon.def lib/libTavCommon.dll.a tools/TavCommon.dll tools/brackwater-check.exe tools/tavres.exe " \
    "the zip's members, in order"
lines=$(grep -c '' README.txt)
expect_equal "$(grep -c $'\r$' README.txt)|$(tail -c 2 README.txt | od -An -c | tr -d ' ')" \
    "$lines|\r\n" "README.txt's CR LF line ends"

# ---- tavres.exe from the unzipped folder, with paths as the Windows program sees them.
windows_path() { echo "Z:${1//\//\\}"; }
tavres() { "$wine" 'tools\tavres.exe' "$@" 2>"$work/stderr" | tr -d '\r'; }
expect_equal "$(tavres --version)" "tavres (Brackwater) $version" "tools\\tavres.exe --version"

mkdir "$work/temp"
printf 'first line\nsecond line' >"$work/source.txt"
response=$(tavres copy "$(windows_path "$work/source.txt")" --temp "$(windows_path "$work/temp")") ||
    fail "tools\\tavres.exe copy failed: $(cat "$work/stderr")"
copy=$(sed -n 1p <<<"$response")
expect_equal "$(sed -n 2p <<<"$response")" FileCopy.txt "the response's second line"
copy=${copy#[Zz]:}
copy=${copy//\\//}
if [[ "$copy" == "$work/temp/QRX"* ]] && [ -f "$copy" ]; then
    cmp -s "$copy" "$work/source.txt" || fail "the copy $copy differs from its source"
else
    fail "the response names no new file in the temporary folder: $response"
fi
tavres probe "$(windows_path "$work/probe.txt")" >/dev/null ||
    fail "tools\\tavres.exe probe failed: $(cat "$work/stderr")"
[ ! -e "$work/probe.txt" ] || fail "the probe left its file"

# ---- tools\brackwater-check.exe against the zip's own driver and stand-in.
"$wine" 'tools\brackwater-check.exe' --allowed-skips "$source_dir/tests/check/wine-limits.txt" \
    >"$work/check.log" 2>&1 ||
    fail "tools\\brackwater-check.exe: $(tr -d '\r' <"$work/check.log" | grep -E '^FAIL|skipped')"

# ---- The zipped DLL as the service host and its installer see it.
cmake -DDLL="$work/unzipped/Brackwater.dll" -DDEF="$source_dir/Main/Brackwater.def" \
    -DOBJDUMP="$triplet-objdump" -DPROCESSOR="$processor" -DVERSION="$version" -P "$source_dir/tests/check_dll.cmake" \
    >"$work/check_dll.log" 2>&1 || fail "the DLL checks: $(cat "$work/check_dll.log")"

# ---- What a host author builds: only the zip's header and import library.
cat >"$work/host.c" <<'EOF'
#include "TavCommon.h"

int main(void) {
    UserTokenRequest request = {NULL, NULL, NULL, 0, 0, "HOST", 0};
    HANDLE token = NULL;
    if (!TavGetImpersonateUserToken(&request, &token))
        return TavLog("host.c", __LINE__, GetLastError(), "no token") ? 1 : 2;
    return TavCloseAndClearHandle(&token) ? 0 : 3;
}
EOF
for compiler in "$triplet-gcc -x c" "$triplet-g++ -x c++"; do
    $compiler -Wall -Wextra -Werror -I include "$work/host.c" -x none -L lib -lTavCommon \
        -o "$work/host.exe" 2>"$work/compile.log" ||
        fail "a host built with $compiler against the zip: $(cat "$work/compile.log")"
done

if [ "$failures" -gt 0 ]; then
    echo "check_zip: $failures failures in $zip" >&2
    exit 1
fi
echo "check_zip: $name: members, README.txt, tavres.exe's version, copy and probe, brackwater-check.exe, the DLL checks, a host's build"
