#!/bin/sh
# scripts/check-syscalls on a planted tree. It must pass a file that calls
# the kernel only through the table, and fail once a direct call is added.
#
#   check-syscalls-finds-direct-calls.sh CHECK FIXTURES WORK
set -eu
check=$1
fixtures=$2
work=$3

rm -rf "$work"
mkdir -p "$work/platform/posix" "$work/standins/tavcommon/posix"
cp "$fixtures/platform/posix/clean.cpp" "$work/platform/posix/"
bash "$check" "$work"

cp "$fixtures/standins/tavcommon/posix/direct.cpp" "$work/standins/tavcommon/posix/"
if bash "$check" "$work"; then
    echo "check-syscalls passed a direct kernel call" >&2
    exit 1
fi
