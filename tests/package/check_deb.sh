#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian package as a user installs it, run as root: lintian finds no error or
# warning; apt-get installs it; from the installed paths alone (a clean environment, a
# fresh folder, nothing of the build tree on any path) tavres tells its version, shows
# its manual page, and runs a copy and a probe as root and as nobody; the host of
# docs/protocol.md, built against the installed header with pkg-config and with
# find_package(Brackwater), loads the installed driver and copies; man 3 brackwater shows
# the protocol; then dpkg --purge leaves none of its files behind.
# Run as: tests/package/check_deb.sh brackwater_<version>_<arch>.deb
set -euo pipefail
deb=$(realpath "$1")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
package=$(dpkg-deb --field "$deb" Package)
version=$(dpkg-deb --field "$deb" Version)

check_name=check_deb
. "$(dirname "$0")/package_checks.sh"

[ "$(id -u)" -eq 0 ] || { echo "check_deb: run as root: it installs and purges $package" >&2; exit 2; }

# The package goes into this machine's system: one check at a time (hang guard: 30 minutes),
# and never over a brackwater that someone installed.
exec 9>/tmp/brackwater-package-check.lock
flock --timeout 1800 9 || { echo "check_deb: hang guard: the lock was held for 30 minutes" >&2; exit 1; }
if dpkg-query --show --showformat='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
    echo "check_deb: $package is installed here already; this check would replace it" >&2
    exit 1
fi

work=$(mktemp -d /tmp/brackwater-deb-check.XXXXXX)
chmod 755 "$work"
installed=false
cleanup() {
    if $installed; then
        dpkg --purge "$package" >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

echo "check_deb: lintian $deb"
status=0
lintian --fail-on error,warning --display-info --pedantic "$deb" >"$work/lintian.txt" 2>&1 || status=$?
grep -v "running with root privileges" "$work/lintian.txt" || true
[ "$status" -eq 0 ] || fail "lintian reports an error or a warning ($status)"

# What the package holds, and which of its folders were there before it (those stay).
paths=()
while read -r path; do
    paths+=("/${path#./}")
done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '^\./$' | sed 's|/$||')
existing_folders=()
for path in "${paths[@]}"; do
    [ -d "$path" ] && existing_folders+=("$path")
done

echo "check_deb: apt-get install $deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "$deb" >"$work/apt.log" 2>&1 || {
    cat "$work/apt.log" >&2
    fail "apt-get install failed"
    exit 1
}
installed=true

# tavres from the installed paths alone, run in the fresh folder.
in_clean_environment() {
    (cd "$work" && env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@")
}
expect_equal "$(in_clean_environment tavres --version | head -n 1)" "tavres (Brackwater) $version" \
    "tavres --version"
expect_equal "$(in_clean_environment sh -c 'command -v tavres')" /usr/bin/tavres "the tavres on PATH"
expect_equal "$(in_clean_environment man -w tavres)" "/usr/share/man/man1/tavres.1.gz" "man -w tavres"
manual=$(in_clean_environment env MANWIDTH=80 man --warnings tavres 2>"$work/man.err") ||
    fail "man tavres failed"
[ ! -s "$work/man.err" ] || fail "man tavres warns: $(cat "$work/man.err")"
[[ "$manual" == "TAVRES(1)"*"EXIT STATUS"*"SEE ALSO"* ]] || fail "man tavres shows no page: $manual"
completed=$(in_clean_environment bash -c 'source /usr/share/bash-completion/completions/tavres &&
    COMP_WORDS=(tavres copy x --re) COMP_CWORD=3 && _tavres && echo "${COMPREPLY[*]}"') ||
    fail "the installed bash completion does not load"
expect_equal "$completed" "--response" "the installed bash completion of copy's options"

make_request_fixtures

tavres() { in_clean_environment tavres "$@"; }
check_requests_as_root_and_nobody
expect_equal "$(stat -c %U "$work/shared/response.txt" 2>/dev/null)" nobody "the response's owner"

# ---- The host of docs/protocol.md, built as a host author builds it against the package.
echo "check_deb: a host built with pkg-config and with find_package(Brackwater)"
mkdir "$work/host"
sed -n '/^```c$/,/^```$/p' "$source_dir/docs/protocol.md" | sed '1d;$d' >"$work/host/host.c"
cat >"$work/host/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(host C)
find_package(Brackwater 5 REQUIRED)
add_executable(host host.c)
target_link_libraries(host PRIVATE Brackwater::Brackwater)
file(WRITE ${CMAKE_BINARY_DIR}/driver.txt "${Brackwater_DRIVER}")
EOF
driver=$(in_clean_environment pkg-config --variable=driver brackwater) ||
    fail "pkg-config knows no brackwater"
expect_equal "$(realpath -m "$driver")" "$(dpkg -L "$package" | grep '/Brackwater\.so$')" \
    "the driver that pkg-config names"
# expect_host_copy HOST DRIVER HOW: the host copies the source into the temporary folder.
expect_host_copy() {
    local response
    response=$(in_clean_environment "$1" "$2" source.txt "$work/temp" 2>"$work/host.err") ||
        fail "the host built with $3 failed: $(cat "$work/host.err")"
    expect_copy "$response" "$work/temp" root
}
if in_clean_environment sh -c 'cc -Wall -Wextra -Werror $(pkg-config --cflags brackwater) \
        host/host.c $(pkg-config --libs brackwater) -o host/pkg-config-host' 2>"$work/cc.log"; then
    expect_host_copy "$work/host/pkg-config-host" "$driver" pkg-config
else
    fail "a host built with pkg-config: $(cat "$work/cc.log")"
fi
if in_clean_environment cmake -S host -B host/build -G Ninja -DCMAKE_C_FLAGS="-Wall -Wextra -Werror" \
        >"$work/cmake.log" 2>&1 && in_clean_environment cmake --build host/build >>"$work/cmake.log" 2>&1; then
    expect_equal "$(cat "$work/host/build/driver.txt")" "$(realpath -m "$driver")" \
        "the driver that find_package names"
    expect_host_copy "$work/host/build/host" "$(cat "$work/host/build/driver.txt")" find_package
else
    fail "a host built with find_package(Brackwater): $(tail -n 20 "$work/cmake.log")"
fi

# ---- The protocol's manual page.
expect_equal "$(in_clean_environment man -w 3 brackwater)" "/usr/share/man/man3/brackwater.3.gz" \
    "man -w 3 brackwater"
manual=$(in_clean_environment env MANWIDTH=80 man --warnings 3 brackwater 2>"$work/man.err") ||
    fail "man 3 brackwater failed"
[ ! -s "$work/man.err" ] || fail "man 3 brackwater warns: $(cat "$work/man.err")"
[[ "$manual" == "BRACKWATER(3)"*"RETURN VALUE"*"ERRORS"*"LOG"*"SEE ALSO"* ]] ||
    fail "man 3 brackwater shows no page: $manual"

echo "check_deb: dpkg --purge $package"
dpkg --purge "$package" >"$work/purge.log" 2>&1 || fail "dpkg --purge failed: $(cat "$work/purge.log")"
installed=false
for path in "${paths[@]}"; do
    if [ -e "$path" ] || [ -L "$path" ]; then
        [ -d "$path" ] && [[ " ${existing_folders[*]} " == *" $path "* ]] ||
            fail "the purge left $path behind"
    fi
done

finish_check "$package $version: lintian, install, version, manual, completion, copy and probe as root and nobody, hosts built with pkg-config and find_package, brackwater(3), purge"
