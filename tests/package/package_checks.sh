# SPDX-License-Identifier: MIT
# What both package checks share, sourced by them: the failure count and its messages, and the
# requests that a package's tavres runs as root and as nobody. The sourcing script sets
# check_name and work, and defines tavres, the package's tool as it runs there.

failures=0
fail() {
    echo "$check_name: $*" >&2
    failures=$((failures + 1))
}
expect_equal() { # ACTUAL EXPECTED WHAT
    [ "$1" == "$2" ] || fail "$3: [$1], expected [$2]"
}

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

# The source, root's temporary folder and a shared (sticky) one, in the work folder.
make_request_fixtures() {
    echo "the source's content" >"$work/source.txt"
    chmod 644 "$work/source.txt"
    mkdir "$work/temp"
    mkdir -m 1777 "$work/shared"
}

# A copy and a probe as root, the same as nobody in the shared folder, and nobody's probe in
# root's folder refused with 5 and logged.
check_requests_as_root_and_nobody() {
    local response status=0
    response=$(tavres copy source.txt --temp "$work/temp") || fail "tavres copy as root failed"
    expect_copy "$response" "$work/temp" root
    tavres probe "$work/probe" || fail "tavres probe as root failed"
    [ ! -e "$work/probe" ] || fail "the probe as root left its file"

    tavres copy source.txt --user nobody --temp "$work/shared" \
        --response "$work/shared/response.txt" || fail "tavres copy as nobody failed"
    expect_copy "$(cat "$work/shared/response.txt" 2>/dev/null)" "$work/shared" nobody
    tavres probe "$work/shared/probe" --user nobody || fail "tavres probe as nobody failed"
    [ ! -e "$work/shared/probe" ] || fail "the probe as nobody left its file"
    tavres probe "$work/temp/probe" --user nobody --log "$work/log" 2>"$work/denied" || status=$?
    expect_equal "$status|$(cat "$work/denied")" \
        "1|tavres: a file cannot be created at $work/temp/probe: error 5: Access is denied." \
        "a probe as nobody in root's folder"
    grep -q "error=5 CreateFile(\"$work/temp/probe\"" "$work/log" ||
        fail "no log record of the refused probe: $(cat "$work/log" 2>/dev/null)"
}

# Ends the check: its failures counted, or its one line of what it checked.
finish_check() { # SUMMARY
    if [ "$failures" -gt 0 ]; then
        echo "$check_name: $failures failures" >&2
        exit 1
    fi
    echo "$check_name: $1"
}
