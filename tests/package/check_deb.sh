#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Debian packages as a user installs them, run as root: lintian finds no error or warning
# in brackwater or brackwater-dev; apt-get installs brackwater alone; from the installed paths
# alone (a clean environment, a fresh folder, nothing of the build tree on any path) tavres
# tells its version, shows its manual page, whose documents are installed, is completed
# through bash-completion's loader (which the package recommends), and runs a copy and a
# probe as root and as nobody; then apt-get installs brackwater-dev beside it, and the host of
# docs/protocol.md, built against the installed header with pkg-config (clean paths) and with
# find_package(Brackwater), loads the installed driver and copies; man 3 brackwater shows the
# protocol; then dpkg --purge leaves none of their files behind.
# Run as: tests/package/check_deb.sh brackwater_<version>_<arch>.deb
# (brackwater-dev_<version>_<arch>.deb beside it)
set -euo pipefail
deb=$(realpath "$1")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
package=$(dpkg-deb --field "$deb" Package)
version=$(dpkg-deb --field "$deb" Version)
architecture=$(dpkg-deb --field "$deb" Architecture)
dev_deb=$(dirname "$deb")/${package}-dev_${version}_${architecture}.deb
dev_package=${package}-dev
[ -f "$dev_deb" ] || { echo "check_deb: no $dev_deb beside $deb" >&2; exit 2; }

check_name=check_deb
. "$(dirname "$0")/package_checks.sh"

[ "$(id -u)" -eq 0 ] || { echo "check_deb: run as root: it installs and purges $package" >&2; exit 2; }

# The package goes into this machine's system: one check at a time (hang guard: 30 minutes),
# and never over a brackwater that someone installed.
exec 9>/tmp/brackwater-package-check.lock
flock --timeout 1800 9 || { echo "check_deb: hang guard: the lock was held for 30 minutes" >&2; exit 1; }
for name in "$package" "$dev_package"; do
    if dpkg-query --show --showformat='${Status}' "$name" 2>/dev/null | grep -q "ok installed"; then
        echo "check_deb: $name is installed here already; this check would replace it" >&2
        exit 1
    fi
done

work=$(mktemp -d /tmp/brackwater-deb-check.XXXXXX)
chmod 755 "$work"
installed=false
cleanup() {
    if $installed; then
        dpkg --purge "$dev_package" "$package" >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

echo "check_deb: lintian $deb $dev_deb"
status=0
lintian --fail-on error,warning --display-info --pedantic "$deb" "$dev_deb" >"$work/lintian.txt" 2>&1 ||
    status=$?
grep -v "running with root privileges" "$work/lintian.txt" || true
[ "$status" -eq 0 ] || fail "lintian reports an error or a warning ($status)"
expect_equal "$(dpkg-deb --field "$deb" Recommends)" bash-completion "$package's Recommends"
expect_equal "$(dpkg-deb --field "$dev_deb" Depends)" "$package (= $version)" "$dev_package's Depends"

# What the packages hold, and which of their folders were there before them (those stay).
paths=()
while read -r path; do
    paths+=("/${path#./}")
done < <(for file in "$deb" "$dev_deb"; do dpkg-deb --fsys-tarfile "$file" | tar -t; done |
    grep -v '^\./$' | sed 's|/$||' | LC_ALL=C sort -u)
existing_folders=()
for path in "${paths[@]}"; do
    [ -d "$path" ] && existing_folders+=("$path")
done

# apt_install DEB: apt-get installs the package file as a user does, or the check ends.
apt_install() {
    echo "check_deb: apt-get install $1"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        -o DPkg::Lock::Timeout=600 "$1" >"$work/apt.log" 2>&1 || {
        cat "$work/apt.log" >&2
        fail "apt-get install of $1 failed"
        exit 1
    }
}
installed=true # from here on, the cleanup purges whatever was installed
apt_install "$deb"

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
[ ! -e /usr/include/brackwater/Brackwater.h ] || fail "$package alone installs the header"
# Every document that the manual page names is installed (its source, without break points).
page=$(gzip -dc /usr/share/man/man1/tavres.1.gz | sed 's/\\://g')
while read -r document; do
    [ -f "$document" ] || fail "man tavres names $document, which is not installed"
done < <(grep -o '/usr/share/doc/[^ ]*' <<<"$page" | sort -u)
grep -q /usr/share/doc/brackwater/docs/accounts.md.gz <<<"$page" || fail "man tavres names no page on accounts"
# The completion as bash-completion loads it on demand, the way an interactive shell does.
# shellcheck disable=SC2016
completion='source /usr/share/bash-completion/bash_completion
complete -p tavres >/dev/null 2>&1 && echo "loaded before it was asked for" && exit 1
__load_completion tavres || exit 2
complete_words() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tavres; echo "${COMPREPLY[*]}"; }
complete_words tavres ""
complete_words tavres copy x --re'
completed=$(in_clean_environment bash -c "$completion") || fail "bash-completion does not load tavres's completion: $completed"
for command in copy probe help; do
    [[ " $(sed -n 1p <<<"$completed") " == *" $command "* ]] ||
        fail "the installed bash completion of the commands offers no $command: $(sed -n 1p <<<"$completed")"
done
expect_equal "$(sed -n 2p <<<"$completed")" "--response" "the installed bash completion of copy's options"

make_request_fixtures

tavres() { in_clean_environment tavres "$@"; }
check_requests_as_root_and_nobody
expect_equal "$(stat -c %U "$work/shared/response.txt" 2>/dev/null)" nobody "the response's owner"

# ---- The host of docs/protocol.md, built as a host author builds it against the packages.
apt_install "$dev_deb"
echo "check_deb: a host built with pkg-config and with find_package(Brackwater)"
expect_equal "$(in_clean_environment pkg-config --cflags brackwater | sed 's/ *$//')" "-I/usr/include/brackwater" \
    "pkg-config --cflags brackwater"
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
expect_equal "$driver" "$(dpkg -L "$package" | grep '/Brackwater\.so$')" "the driver that pkg-config names"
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

echo "check_deb: dpkg --purge $dev_package $package"
dpkg --purge "$dev_package" "$package" >"$work/purge.log" 2>&1 ||
    fail "dpkg --purge failed: $(cat "$work/purge.log")"
installed=false
for path in "${paths[@]}"; do
    if [ -e "$path" ] || [ -L "$path" ]; then
        [ -d "$path" ] && [[ " ${existing_folders[*]} " == *" $path "* ]] ||
            fail "the purge left $path behind"
    fi
done

finish_check "$package and $dev_package $version: lintian, install, version, manual and its documents, completion through bash-completion, copy and probe as root and nobody, hosts built with pkg-config and find_package, brackwater(3), purge"
