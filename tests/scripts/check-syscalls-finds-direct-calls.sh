#!/bin/sh
# SPDX-License-Identifier: MIT
# scripts/check-syscalls on planted trees. It must pass files that call the
# kernel only through the table, and the table's own file. It must fail a
# direct call in the stand-in, or in a wrapper beside the table.
#
#   check-syscalls-finds-direct-calls.sh CHECK FIXTURES WORK
set -eu
check=$1
fixtures=$2
work=$3

# expect pass|fail FIXTURE...: plants the fixture files alone and runs the check.
expect() {
    expected=$1
    shift
    rm -rf "$work"
    for file in "$@"; do
        mkdir -p "$work/$(dirname "$file")"
        cp "$fixtures/$file" "$work/$file"
    done
    if bash "$check" "$work"; then got=pass; else got=fail; fi
    if [ "$got" != "$expected" ]; then
        echo "check-syscalls: expected to $expected on $*, did $got" >&2
        exit 1
    fi
}

expect pass platform/posix/clean.cpp platform/syscalls/syscalls.cpp
expect fail platform/posix/clean.cpp standins/tavcommon/posix/direct.cpp
expect fail platform/posix/clean.cpp platform/syscalls/wrappers.cpp
