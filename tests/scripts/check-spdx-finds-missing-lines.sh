#!/bin/sh
# SPDX-License-Identifier: MIT
# scripts/check-spdx on planted trees. It must pass sources with their licence
# line at the top (after a "#!" line too) and a document without one. It must
# fail a source without it, and a script whose line is not at the top.
#
#   check-spdx-finds-missing-lines.sh CHECK FIXTURES WORK
set -eu
check=$1
fixtures=$2
work=$3

# expect pass|fail FIXTURE...: plants the fixture files alone and runs the check.
expect() {
    expected=$1
    shift
    rm -rf "$work"
    mkdir -p "$work"
    for file in "$@"; do
        cp -p "$fixtures/$file" "$work/$file"
    done
    if bash "$check" "$work" >/dev/null 2>&1; then got=pass; else got=fail; fi
    if [ "$got" != "$expected" ]; then
        echo "check-spdx: expected to $expected on $*, did $got" >&2
        exit 1
    fi
}

expect pass tagged.cpp tool notes.md
expect fail tagged.cpp untagged.cpp
expect fail tool untagged-tool
expect fail tool late-tool
