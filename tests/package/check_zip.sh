#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A Windows zip as an operator and a host author take it, unpacked into a fresh folder:
#   - it holds exactly Brackwater.dll at the top, tools/ with tavres.exe, brackwater-check.exe
#     and the stand-in TavCommon.dll, include/ with Brackwater.h and TavCommon.h, lib/ with
#     TavCommon.def and the import library, docs/ with the protocol, the Windows page and the accounts, and
#     README.txt and LICENSE.txt with CR LF line ends;
#   - tools\tavres.exe, run there under Wine as it is, tells its version and runs a copy and
#     a probe through the zip's driver and stand-in;
#   - tools\brackwater-check.exe, run there as it is, fails no check and skips only for the
#     Wine limits that it lists itself (--wine-limits);
#   - the DLL checks (tests/check_dll.cmake) pass on the zipped Brackwater.dll, with the
#     version records of the zipped tavres.exe and TavCommon.dll;
#   - the host of docs/protocol.md, built against include\Brackwater.h alone, loads the
#     zip's driver from a service folder (with a TavCommon.dll beside it) and copies;
#   - a driver author's source that includes only TavCommon.h compiles, and links against
#     the import library.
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
    "Brackwater.dll LICENSE.txt README.txt docs/accounts.md docs/protocol.md docs/windows.md include/Brackwater.h include/TavCommon.h lib/TavCommon.def lib/libTavCommon.dll.a tools/TavCommon.dll tools/brackwater-check.exe tools/tavres.exe " \
    "the zip's members, in order"
for text in README.txt LICENSE.txt; do
    lines=$(grep -c '' "$text")
    expect_equal "$(grep -c $'\r$' "$text")|$(tail -c 2 "$text" | od -An -c | tr -d ' ')" \
        "$lines|\r\n" "$text's CR LF line ends"
done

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
"$wine" 'tools\brackwater-check.exe' --wine-limits >"$work/wine-limits.txt" ||
    fail "tools\\brackwater-check.exe --wine-limits failed"
"$wine" 'tools\brackwater-check.exe' --allowed-skips "$work/wine-limits.txt" \
    >"$work/check.log" 2>&1 ||
    fail "tools\\brackwater-check.exe: $(tr -d '\r' <"$work/check.log" | grep -E '^FAIL|skipped')"

# ---- The zipped DLL as the service host and its installer see it.
cmake -DDLL="$work/unzipped/Brackwater.dll" -DDEF="$source_dir/Main/Brackwater.def" \
    -DOBJDUMP="$triplet-objdump" -DPROCESSOR="$processor" -DVERSION="$version" \
    -DTAVRES="$work/unzipped/tools/tavres.exe" -DSTANDIN="$work/unzipped/tools/TavCommon.dll" \
    -P "$source_dir/tests/check_dll.cmake" \
    >"$work/check_dll.log" 2>&1 || fail "the DLL checks: $(cat "$work/check_dll.log")"

# ---- The host of docs/protocol.md, built against include\Brackwater.h alone, run from a
# folder of its own; the driver in a service folder with a TavCommon.dll beside it, loaded by
# its full path.
mkdir "$work/host" "$work/service"
sed -n '/^```c$/,/^```$/p' "$source_dir/docs/protocol.md" | sed '1d;$d' >"$work/host/host.c"
cp Brackwater.dll tools/TavCommon.dll "$work/service/"
if "$triplet-gcc" -Wall -Wextra -Werror -I include "$work/host/host.c" -o "$work/host/host.exe" \
    2>"$work/compile.log"; then
    response=$("$wine" "$work/host/host.exe" "$(windows_path "$work/service/Brackwater.dll")" \
        "$(windows_path "$work/source.txt")" "$(windows_path "$work/temp")" 2>"$work/stderr" |
        tr -d '\r') || fail "the host of docs/protocol.md failed: $(cat "$work/stderr")"
    copy=$(sed -n 1p <<<"$response")
    expect_equal "$(sed -n 2p <<<"$response")" FileCopy.txt "the host's response's second line"
    copy=${copy#[Zz]:}
    copy=${copy//\\//}
    if [[ "$copy" == "$work/temp/QRX"* ]] && [ -f "$copy" ]; then
        cmp -s "$copy" "$work/source.txt" || fail "the host's copy $copy differs from its source"
    else
        fail "the host's response names no new file in the temporary folder: $response"
    fi
else
    fail "the host of docs/protocol.md against include\\Brackwater.h: $(cat "$work/compile.log")"
fi

# ---- What a driver author builds: only the zip's TavCommon.h and import library.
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
echo "check_zip: $name: members, README.txt and LICENSE.txt, tavres.exe's version, copy and probe, the DLL checks, the host of docs/protocol.md, a driver author's build"
